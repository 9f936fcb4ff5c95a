// Content types: whether a request says its body is JSON.
#include "api/conventions.hpp"

#include "base/text.hpp"

namespace quorvane::api {

namespace {

bool IsTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 32 || u >= 127) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// Consumes a token at the front of s; empty when there is none.
std::string_view ConsumeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && IsTokenChar(s[n])) ++n;
  std::string_view tok = s.substr(0, n);
  s.remove_prefix(n);
  return tok;
}

// A media type with optional parameters: type "/" subtype *(";" name "=" value).
// Returns the lower-cased type/subtype, or nothing when the text does not parse.
std::optional<std::string> ParseMediaType(std::string_view v) {
  size_t semi = v.find(';');
  std::string mt = base::LowerAscii(base::TrimAsciiSpace(v.substr(0, semi)));
  std::string_view rest = mt;
  if (ConsumeToken(rest).empty()) return std::nullopt;
  if (!rest.empty()) {
    if (rest.front() != '/') return std::nullopt;
    rest.remove_prefix(1);
    if (ConsumeToken(rest).empty() || !rest.empty()) return std::nullopt;
  }
  if (semi == std::string_view::npos) return mt;
  std::string_view params = v.substr(semi);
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
    if (!params.empty() && params.front() == '"') {
      size_t i = 1;
      for (; i < params.size() && params[i] != '"'; ++i)
        if (params[i] == '\\') ++i;
      if (i >= params.size()) return std::nullopt;
      params.remove_prefix(i + 1);
    } else if (ConsumeToken(params).empty()) {
      return std::nullopt;
    }
  }
  return mt;
}

}  // namespace

bool HasJSONContentType(const http::Request& req) {
  std::string_view ct = req.Header("Content-Type");
  if (ct.empty()) return false;
  if (auto mt = ParseMediaType(ct)) return *mt == "application/json";
  return base::LowerAscii(base::TrimAsciiSpace(ct)).starts_with("application/json");
}

}  // namespace quorvane::api
