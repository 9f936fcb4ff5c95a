/*
 * Implements the API's shared answers, request-body reading, query and path integers, and record
 * forms. A request body passes through DecodeJSONFields: ParseMediaType checks the content type,
 * the capped body is parsed as JSON, and each top-level key is matched to a declared JSONFields
 * entry and written through its pointer by ApplyField. Domain records become DTOs with their enums
 * as text, and the EncodeJSON overloads write those DTOs with a fixed key order.
 */
#include "api/conventions.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cmath>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/time.hpp"

namespace quorvane::api {

namespace {

using Json = nlohmann::ordered_json;

// A token character as in HTTP and MIME headers: visible ASCII only, so space, controls, DEL and
// bytes above 127 are refused, and so are the separators listed below.
bool IsTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 32 || u >= 127) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// Consumes a token at the front of s; empty when there is none.
std::string_view ConsumeToken(std::string_view& s) {
  // Advances s past the token, so the caller continues at the first non-token character.
  size_t n = 0;
  while (n < s.size() && IsTokenChar(s[n])) ++n;
  std::string_view tok = s.substr(0, n);
  s.remove_prefix(n);
  return tok;
}

// A media type with optional parameters: type "/" subtype *(";" name "=" value).
// Returns the lower-cased type/subtype, or nothing when the text does not parse.
std::optional<std::string> ParseMediaType(std::string_view v) {
  // Only the text before the first semicolon is the type; it is trimmed and lower-cased before it
  // is checked, so " Application/JSON ; x=1" yields "application/json".
  size_t semi = v.find(';');
  std::string mt = base::LowerAscii(base::TrimAsciiSpace(v.substr(0, semi)));
  std::string_view rest = mt;
  if (ConsumeToken(rest).empty()) return std::nullopt;
  // A type with no "/" is accepted as it stands; a slash must be followed by a token that ends the
  // text.
  if (!rest.empty()) {
    if (rest.front() != '/') return std::nullopt;
    rest.remove_prefix(1);
    if (ConsumeToken(rest).empty() || !rest.empty()) return std::nullopt;
  }
  if (semi == std::string_view::npos) return mt;
  std::string_view params = v.substr(semi);
  // Each round consumes one ";name=value" pair; whitespace may surround the semicolon and the
  // equals sign.
  while (!base::TrimAsciiSpace(params).empty()) {
    params = base::TrimAsciiSpace(params);
    if (params.front() != ';') return std::nullopt;
    params.remove_prefix(1);
    params = base::TrimAsciiSpace(params);
    if (params.empty()) break;  // a trailing semicolon
    if (ConsumeToken(params).empty()) return std::nullopt;
    params = base::TrimAsciiSpace(params);
    if (params.empty() || params.front() != '=') return std::nullopt;
    params.remove_prefix(1);
    params = base::TrimAsciiSpace(params);
    // A quoted value runs to the next quote; a backslash skips the character after it, so an
    // escaped quote does not close the value.
    if (!params.empty() && params.front() == '"') {
      size_t i = 1;
      for (; i < params.size() && params[i] != '"'; ++i)
        if (params[i] == '\\') ++i;
      // An unterminated quoted value makes the whole media type unparseable.
      if (i >= params.size()) return std::nullopt;
      params.remove_prefix(i + 1);
    } else if (ConsumeToken(params).empty()) {
      return std::nullopt;
    }
  }
  return mt;
}

base::Status ApplyField(const JSONFields::Field& f, const Json& v) {
  // Null returns before any type check, so it is accepted for a field of any kind.
  if (v.is_null()) return {};  // null leaves the field as it is
  auto wrong = [&](std::string_view want) {
    // For example "json: cannot unmarshal number into field name of type string".
    return base::Fail(fmt::format("json: cannot unmarshal {} into field {} of type {}", v.type_name(), f.Key, want));
  };
  switch (f.Kind) {
    case JSONFields::Kind::Text:
      if (!v.is_string()) return wrong("string");
      *static_cast<std::string*>(f.Out) = v.get<std::string>();
      return {};
    case JSONFields::Kind::Int: {
      // Only integral JSON numbers count: 1.0 is a float and is refused.
      if (v.is_number_integer() && !v.is_number_unsigned()) {
        *static_cast<int64_t*>(f.Out) = v.get<int64_t>();
        return {};
      }
      constexpr auto max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
      // Positive integers may arrive as unsigned values; those up to 9223372036854775807 are
      // stored, and 9223372036854775808 is refused.
      if (v.is_number_unsigned() && v.get<uint64_t>() <= max) {
        *static_cast<int64_t*>(f.Out) = static_cast<int64_t>(v.get<uint64_t>());
        return {};
      }
      return wrong("int64");
    }
    case JSONFields::Kind::Real:
      // Integers are accepted too and converted to double.
      if (!v.is_number() || !std::isfinite(v.get<double>())) return wrong("float64");
      *static_cast<double*>(f.Out) = v.get<double>();
      return {};
    case JSONFields::Kind::Bool:
      if (!v.is_boolean()) return wrong("bool");
      *static_cast<bool*>(f.Out) = v.get<bool>();
      return {};
    case JSONFields::Kind::TextList: {
      if (!v.is_array()) return wrong("[]string");
      // Items are gathered locally and assigned only after all pass, so a bad item leaves the
      // field unchanged.
      std::vector<std::string> out;
      out.reserve(v.size());
      for (const auto& item : v) {
        // A null item becomes an empty string, keeping the list's positions.
        if (item.is_null()) {
          out.emplace_back();
        } else if (item.is_string()) {
          out.push_back(item.get<std::string>());
        } else {
          return wrong("[]string");
        }
      }
      *static_cast<std::vector<std::string>*>(f.Out) = std::move(out);
      return {};
    }
  }
  return wrong("unknown");
}

}  // namespace

// ---- Answers -------------------------------------------------------------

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

// ---- Request bodies ------------------------------------------------------

void JSONFields::Text(std::string_view key, std::string& out) {
  // Each binder stores the address of out, so the bound variables must outlive every
  // DecodeJSONFields call that uses these fields.
  fields_.push_back(Field{std::string(key), Kind::Text, &out});
}
void JSONFields::Int(std::string_view key, int64_t& out) {
  fields_.push_back(Field{std::string(key), Kind::Int, &out});
}
void JSONFields::Real(std::string_view key, double& out) {
  fields_.push_back(Field{std::string(key), Kind::Real, &out});
}
void JSONFields::Bool(std::string_view key, bool& out) {
  fields_.push_back(Field{std::string(key), Kind::Bool, &out});
}
void JSONFields::TextList(std::string_view key, std::vector<std::string>& out) {
  fields_.push_back(Field{std::string(key), Kind::TextList, &out});
}

bool HasJSONContentType(const http::Request& req) {
  std::string_view ct = req.Header("Content-Type");
  if (ct.empty()) return false;
  // A parsed type must equal application/json, parameters ignored; text that does not parse falls
  // back to a prefix test, so "application/json;;" still counts.
  if (auto mt = ParseMediaType(ct)) return *mt == "application/json";
  return base::LowerAscii(base::TrimAsciiSpace(ct)).starts_with("application/json");
}

base::Status DecodeJSONFields(const http::Request& req, const JSONFields& fields) {
  if (!HasJSONContentType(req)) return base::Fail("api: content-type must be application/json");
  // Only what fits under the cap is read: a first value that does not end
  // inside it is incomplete.
  std::string_view body = std::string_view(req.Body).substr(0, MaxBodyBytes);
  // A cut at the cap can split a character, so invalid UTF-8 is passed through base::ValidUtf8
  // before parsing.
  std::string text = base::IsValidUtf8(body) ? std::string(body) : base::ValidUtf8(body);
  Json doc;
  try {
    std::istringstream in(text);
    in >> doc;  // the first value only
  } catch (const Json::exception& e) {
    // The decoder quotes the token it stopped at, which can be most of the body.
    return base::Fail("api: decode body: " + base::Excerpt(e.what()));
  }
  // A body that is the literal null decodes to nothing and leaves every field as it was.
  if (doc.is_null()) return {};
  if (!doc.is_object()) return base::Fail(fmt::format("json: cannot unmarshal {} into a record", doc.type_name()));
  // Keys are applied in document order and a failure returns at once, so fields written before a
  // bad key keep their new values.
  for (const auto& [key, value] : doc.items()) {
    const JSONFields::Field* match = nullptr;
    // Exact matches come first; with no break, the last field declared with that key wins.
    for (const auto& f : fields.Fields())
      if (f.Key == key) match = &f;
    // Only then a case-insensitive match, taking the first declared field, so "ID" reaches a field
    // declared as "id".
    if (!match)
      for (const auto& f : fields.Fields())
        if (base::EqualFoldAscii(f.Key, key)) {
          match = &f;
          break;
        }
    if (!match) return base::Fail(fmt::format("json: unknown field {}", base::Quote(base::Excerpt(key))));
    if (auto st = ApplyField(*match, value); !st) return st;
  }
  return {};
}

// ---- Query integers ------------------------------------------------------

int64_t QueryInt(const http::Request& req, std::string_view name, int64_t def) {
  std::string v = req.Query(name);
  if (v.empty()) return def;
  // One leading sign is allowed; a second sign, a space or any other non-digit gives the default.
  std::string_view digits = v;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return def;
  uint64_t mag = 0;
  // The magnitude is read unsigned so that the most negative int64 can be formed; a magnitude
  // beyond uint64 sets ec and gives the default.
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return def;
  constexpr auto max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (mag > max + 1) return def;
    // Negating max + 1 as int64 would overflow, so "-9223372036854775808" maps straight to the
    // minimum, while "9223372036854775808" gives the default.
    return mag == max + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
  }
  if (mag > max) return def;
  return static_cast<int64_t>(mag);
}

int64_t QueryIntClamped(const http::Request& req, std::string_view name, int64_t def, int64_t max) {
  int64_t v = QueryInt(req, name, def);
  // Zero or less means the default, which is not itself checked; a max of 0 or less means no cap.
  // With def 50 and max 500, "0" gives 50 and "9999" gives 500.
  if (v <= 0) v = def;
  if (max > 0 && v > max) return max;
  return v;
}

std::optional<int64_t> PathID(const http::Request& req) {
  std::string s(req.Param("id"));
  if (s.empty()) return std::nullopt;
  // Only an optional sign and ASCII digits pass, so leading spaces or trailing text that strtoll
  // would tolerate are refused.
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  for (size_t j = i; j < s.size(); ++j) {
    if (s[j] < '0' || s[j] > '9') return std::nullopt;
  }
  // strtoll sets errno only on failure, so it is cleared first; an id above the int64 range
  // becomes ERANGE and none.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  // Zero and negative ids are refused: "-5" gives none, while "+7" and "007" give 7.
  if (errno == ERANGE || v <= 0) return std::nullopt;
  return static_cast<int64_t>(v);
}

// ---- Record forms --------------------------------------------------------

std::string FormatAPITime(const base::Time& t) {
  // The time is written as given, without the UTC conversion that WriteError applies.
  return base::FormatRfc3339(t);
}

DecisionDTO ToDecisionDTO(const domain::Decision& d) {
  // Stage, verdict and action become their domain::ToText names; the other fields are copied.
  return DecisionDTO{d.ID,
                     d.QueueID,
                     d.Recipient,
                     d.Sender,
                     d.Subject,
                     d.ClientIP,
                     std::string(domain::ToText(d.Stage)),
                     std::string(domain::ToText(d.Verdict)),
                     std::string(domain::ToText(d.Action)),
                     d.Score,
                     d.ReasonCode,
                     d.ReasonText,
                     d.Refs,
                     d.GreylistState,
                     FormatAPITime(d.CreatedAt)};
}

std::vector<DecisionDTO> ToDecisionDTOs(const std::vector<domain::Decision>& ds) {
  std::vector<DecisionDTO> out;
  out.reserve(ds.size());
  for (const auto& d : ds) out.push_back(ToDecisionDTO(d));
  return out;
}

StoredMessageDTO ToStoredMessageDTO(const domain::StoredMessage& m) {
  return StoredMessageDTO{m.ID,          m.QueueID,
                          m.Recipient,   m.Sender,
                          m.Subject,     std::string(domain::ToText(m.Label)),
                          m.Quarantined, FormatAPITime(m.CreatedAt)};
}

ReputationDTO ToReputationDTO(const domain::ReputationEntry& e) {
  return ReputationDTO{e.ID,
                       std::string(domain::ToText(e.SubjectType)),
                       e.SubjectValue,
                       std::string(domain::ToText(e.Verdict)),
                       std::string(domain::ToText(e.Scope.Kind)),
                       e.Scope.Value,
                       e.Confidence,
                       std::string(domain::ToText(e.Source)),
                       e.Evidence,
                       e.HitCount};
}

// Keys are written in this fixed order; every key is always present except refs and
// greylist_state.
void EncodeJSON(base::JsonWriter& w, const DecisionDTO& v) {
  w.BeginObject();
  w.Field("id", v.ID);
  w.Field("queue_id", v.QueueID);
  w.Field("recipient", v.Recipient);
  w.Field("sender", v.Sender);
  w.Field("subject", v.Subject);
  w.Field("client_ip", v.ClientIP);
  w.Field("stage", v.Stage);
  w.Field("verdict", v.Verdict);
  w.Field("action", v.Action);
  w.Field("score", v.Score);
  w.Field("reason_code", v.ReasonCode);
  w.Field("reason_text", v.ReasonText);
  if (!v.Refs.empty()) {
    // Refs become a nested object with one member per entry, in the map's own order.
    w.Key("refs").BeginObject();
    for (const auto& [k, val] : v.Refs) w.Field(k, val);
    w.EndObject();
  }
  if (!v.GreylistState.empty()) w.Field("greylist_state", v.GreylistState);
  w.Field("created_at", v.CreatedAt);
  w.EndObject();
}

void EncodeJSON(base::JsonWriter& w, const StoredMessageDTO& v) {
  w.BeginObject();
  w.Field("id", v.ID);
  w.Field("queue_id", v.QueueID);
  w.Field("recipient", v.Recipient);
  w.Field("sender", v.Sender);
  w.Field("subject", v.Subject);
  w.Field("label", v.Label);
  w.Field("quarantined", v.Quarantined);
  w.Field("created_at", v.CreatedAt);
  w.EndObject();
}

void EncodeJSON(base::JsonWriter& w, const ReputationDTO& v) {
  w.BeginObject();
  w.Field("id", v.ID);
  w.Field("subject_type", v.SubjectType);
  w.Field("subject_value", v.SubjectValue);
  w.Field("verdict", v.Verdict);
  w.Field("scope_kind", v.ScopeKind);
  w.Field("scope_value", v.ScopeValue);
  w.Field("confidence", v.Confidence);
  w.Field("source", v.Source);
  w.Field("evidence", v.Evidence);
  w.Field("hit_count", v.HitCount);
  w.EndObject();
}

}  // namespace quorvane::api
