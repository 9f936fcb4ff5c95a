// JSON answers and the error answers every route shares.
#include "api/conventions.hpp"

#include "base/time.hpp"

namespace quorvane::api {

void WriteJSONText(http::Response& res, int status, std::string_view json_text) {
  res.SetHeader("Content-Type", "application/json");
  res.Status = status;
  res.Body.assign(json_text);
  res.Body.push_back('\n');
}

void WriteJSON(http::Response& res, int status) {
  res.SetHeader("Content-Type", "application/json");
  res.Status = status;
  res.Body.clear();
}

void WriteError(http::Response& res, int status, std::string_view message, std::string_view code) {
  base::JsonWriter w;
  w.BeginObject();
  w.Field("error", message);
  if (!code.empty()) w.Field("code", code);
  w.Field("timestamp", base::FormatRfc3339(base::Time::Now().Utc()));
  w.EndObject();
  WriteJSONText(res, status, w.Str());
}

void BadRequest(http::Response& res, std::string_view message) {
  WriteError(res, 400, message, "BAD_REQUEST");
}
void Unauthorized(http::Response& res, std::string_view message) {
  WriteError(res, 401, message, "UNAUTHORIZED");
}
void NotFound(http::Response& res, std::string_view message) {
  WriteError(res, 404, message, "NOT_FOUND");
}
void Forbidden(http::Response& res, std::string_view message) {
  WriteError(res, 403, message, "FORBIDDEN");
}
void TooManyRequests(http::Response& res, std::string_view message) {
  WriteError(res, 429, message, "RATE_LIMITED");
}
void ServerError(http::Response& res, std::string_view message) {
  WriteError(res, 500, message, "INTERNAL");
}

void ShapeRefusal(http::Response& res) {
  if (res.Status == 503) {
    res.Reset();
    WriteError(res, 503, "server busy", "UNAVAILABLE");
    return;
  }
  res.Reset();
  BadRequest(res, InvalidBodyMessage);
}

}  // namespace quorvane::api
