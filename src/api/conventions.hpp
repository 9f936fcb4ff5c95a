#pragma once
// How every handler of the API answers and reads: JSON answers with one
// trailing newline, the error record, request bodies with strict keys, query
// integers, and the JSON forms of decisions, stored messages and list entries.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/json_fields.hpp"
#include "domain/domain.hpp"
#include "http/http.hpp"

namespace quorvane::api {

// ---- Answers -------------------------------------------------------------

// Values written as JSON; records provide an EncodeJSON overload of their own.
inline void EncodeJSON(base::JsonWriter& w, std::string_view v) {
  w.String(v);
}
inline void EncodeJSON(base::JsonWriter& w, const std::string& v) {
  w.String(v);
}
inline void EncodeJSON(base::JsonWriter& w, const char* v) {
  w.String(v);
}
inline void EncodeJSON(base::JsonWriter& w, int64_t v) {
  w.Integer(v);
}
inline void EncodeJSON(base::JsonWriter& w, int v) {
  w.Integer(v);
}
inline void EncodeJSON(base::JsonWriter& w, double v) {
  w.Real(v);
}
inline void EncodeJSON(base::JsonWriter& w, bool v) {
  w.Boolean(v);
}

// A list is always an array, [] when empty.
template <class T>
void EncodeJSON(base::JsonWriter& w, const std::vector<T>& items) {
  w.BeginArray();
  for (const auto& item : items) EncodeJSON(w, item);
  w.EndArray();
}

// A key-value table: keys in ascending byte order.
template <class T>
void EncodeJSON(base::JsonWriter& w, const std::map<std::string, T, std::less<>>& table) {
  w.BeginObject();
  for (const auto& [k, v] : table) {
    w.Key(k);
    EncodeJSON(w, v);
  }
  w.EndObject();
}
template <class T>
void EncodeJSON(base::JsonWriter& w, const std::map<std::string, T>& table) {
  w.BeginObject();
  for (const auto& [k, v] : table) {
    w.Key(k);
    EncodeJSON(w, v);
  }
  w.EndObject();
}

// Content-Type application/json, the status, then the encoded document and a newline.
void WriteJSONText(http::Response& res, int status, std::string_view json);
// An absent value: the header and the status, no body.
void WriteJSON(http::Response& res, int status);

template <class T>
void WriteJSON(http::Response& res, int status, const T& value) {
  base::JsonWriter w;
  EncodeJSON(w, value);
  WriteJSONText(res, status, w.Str());
}

// The error record {"error","code","timestamp"}; the time is the system
// clock's, in UTC with whole seconds.
void WriteError(http::Response& res, int status, std::string_view message, std::string_view code);
void BadRequest(http::Response& res, std::string_view message);       // 400 BAD_REQUEST
void Unauthorized(http::Response& res, std::string_view message);     // 401 UNAUTHORIZED
void Forbidden(http::Response& res, std::string_view message);        // 403 FORBIDDEN
void NotFound(http::Response& res, std::string_view message);         // 404 NOT_FOUND
void TooManyRequests(http::Response& res, std::string_view message);  // 429 RATE_LIMITED
void ServerError(http::Response& res, std::string_view message);      // 500 INTERNAL

// The text every refused request body is answered with.
inline constexpr std::string_view InvalidBodyMessage = "invalid request body";

// ---- Request bodies ------------------------------------------------------

// The declared keys of a request record. A record type exposes them with
//   void BindJSON(api::JSONFields& f) { f.Text("name", Name); f.Int("id", ID); }
// Keys match without regard to letter case; a JSON null leaves the field as it is.
using JSONFields = base::JsonFields;

// Reads the request body into the declared fields: a JSON content type is
// required, at most 1 MiB is read, only the first JSON value counts, and an
// undeclared key, a value of the wrong type, a malformed, incomplete or empty
// body all fail. Callers answer any failure with BadRequest(InvalidBodyMessage).
base::Status DecodeJSONFields(const http::Request& req, const JSONFields& fields);

template <base::JsonBindable T>
base::Status DecodeJSON(const http::Request& req, T& target) {
  JSONFields f;
  target.BindJSON(f);
  return DecodeJSONFields(req, f);
}

inline constexpr size_t MaxBodyBytes = 1 << 20;

// The API's form of the HTTP server's own refusals (http::ServerOptions::Refusal):
// each keeps its status, so a client learns what to change: a body or head
// too large (413, 431), a transfer coding nothing here undoes (501), no room
// to run the request or hold its body (503 "server busy"); a body the server
// will not read for its framing is a refused body like any other (400
// "invalid request body").
void ShapeRefusal(http::Response& res);

// Whether the request's Content-Type names application/json.
bool HasJSONContentType(const http::Request& req);

// ---- Query integers ------------------------------------------------------

// The first value of the parameter as a signed 64-bit decimal; the default
// when missing, empty or not such a number.
int64_t QueryInt(const http::Request& req, std::string_view name, int64_t def);
// QueryInt, with the default for 0 or less and the maximum (when above 0) as a cap.
int64_t QueryIntClamped(const http::Request& req, std::string_view name, int64_t def, int64_t max);

// The path parameter "id" as a signed 64-bit decimal above 0; none otherwise.
std::optional<int64_t> PathID(const http::Request& req);

// ---- Record forms --------------------------------------------------------

struct DecisionDTO {
  int64_t ID = 0;
  std::string QueueID;
  std::string Recipient;
  std::string Sender;
  std::string Subject;
  std::string ClientIP;
  std::string Stage;
  std::string Verdict;
  std::string Action;
  double Score = 0;
  std::string ReasonCode;
  std::string ReasonText;
  domain::TextMap Refs;       // left out when empty
  std::string GreylistState;  // left out when empty
  std::string CreatedAt;
};

struct StoredMessageDTO {
  int64_t ID = 0;
  std::string QueueID;
  std::string Recipient;
  std::string Sender;
  std::string Subject;
  std::string Label;
  bool Quarantined = false;
  std::string CreatedAt;
};

struct ReputationDTO {
  int64_t ID = 0;
  std::string SubjectType;
  std::string SubjectValue;
  std::string Verdict;
  std::string ScopeKind;
  std::string ScopeValue;
  double Confidence = 0;
  std::string Source;
  std::string Evidence;
  int64_t HitCount = 0;
};

DecisionDTO ToDecisionDTO(const domain::Decision& d);
std::vector<DecisionDTO> ToDecisionDTOs(const std::vector<domain::Decision>& ds);
StoredMessageDTO ToStoredMessageDTO(const domain::StoredMessage& m);
ReputationDTO ToReputationDTO(const domain::ReputationEntry& e);

void EncodeJSON(base::JsonWriter& w, const DecisionDTO& v);
void EncodeJSON(base::JsonWriter& w, const StoredMessageDTO& v);
void EncodeJSON(base::JsonWriter& w, const ReputationDTO& v);

// A record time as the API writes it: RFC 3339, whole seconds, in the time's own offset.
std::string FormatAPITime(const base::Time& t);

}  // namespace quorvane::api
