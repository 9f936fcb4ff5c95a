// JSON answers and the error answers every route shares.
#include "api/conventions.hpp"

#include "base/time.hpp"

namespace quorvane::api {

// The body is replaced, not appended to: whatever a handler wrote before is lost, and exactly one
// newline follows the text.
void WriteJSONText(http::Response& res, int status, std::string_view json_text) {
  res.SetHeader("Content-Type", "application/json");
  res.Status = status;
  res.Body.assign(json_text);
  res.Body.push_back('\n');
}

// Clears any body written earlier, so the answer carries only the content type and the status.
void WriteJSON(http::Response& res, int status) {
  res.SetHeader("Content-Type", "application/json");
  res.Status = status;
  res.Body.clear();
}

// The code field is left out when code is empty; the timestamp is taken at the moment of the call.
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
  // The status is read before Reset starts the answer over, so the refusal's kind survives into
  // the rebuilt answer.
  const int status = res.Status;
  res.Reset();
  switch (status) {
    case 413: return WriteError(res, 413, "request body too large", "BODY_TOO_LARGE");
    case 431: return WriteError(res, 431, "request header fields too large", "HEADERS_TOO_LARGE");
    case 501: return WriteError(res, 501, "not implemented", "NOT_IMPLEMENTED");
    case 503: return WriteError(res, 503, "server busy", "UNAVAILABLE");
    // Every other refusal status, 400 among them, is answered as a refused body with status 400.
    default: return BadRequest(res, InvalidBodyMessage);
  }
}

}  // namespace quorvane::api
