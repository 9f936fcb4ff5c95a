/*
 * Implements the value types declared in http.hpp: header lookup over an ordered vector of fields,
 * path-parameter and query lookup on requests, response writing and reset, percent-decoding,
 * reason phrases and the shared plain-text 404 and 405 answers. Headers keep fields in insertion
 * order, so Get returns the earliest match and Set removes every match before appending one at the
 * end. Request::Query scans RawQuery again on each call, decoding keys and values through
 * PercentDecode with plus as space.
 */
#include <algorithm>

#include "base/text.hpp"
#include "http/http.hpp"

namespace quorvane::http {

namespace {

// Value of one hex digit in either case, or -1 for any other character, which PercentDecode treats
// as a malformed escape.
int Hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Linear scan using base::EqualFoldAscii; with duplicate fields the earliest one wins. The view
// points into a stored field, so a later Set, Add, Del or Clear may invalidate it.
std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (base::EqualFoldAscii(k, name)) return v;
  return {};
}

// Every matching value in arrival order; an empty vector when none match.
std::vector<std::string_view> Headers::GetAll(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_)
    if (base::EqualFoldAscii(k, name)) out.emplace_back(v);
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return base::EqualFoldAscii(f.first, name); });
}

// Deleting before appending moves the field to the end: Set("A", v) on fields [A, B, A] leaves [B,
// A].
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

// No check for an existing field, so repeated Add keeps duplicates, which GetAll then returns.
void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(name, value);
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return base::EqualFoldAscii(f.first, name); });
}

// Unlike header names, parameter names compare exactly and case-sensitively; the first match wins.
std::string_view Request::Param(std::string_view name) const {
  for (const auto& [k, v] : Params)
    if (k == name) return v;
  return {};
}

// Splits RawQuery on '&' and each pair on its first '='. For example, RawQuery "a=1&b=x%20y&b=2"
// and name "b" return "x y" and set found; the later "b" is never reached.
std::string Request::Query(std::string_view name, bool* found) const {
  if (found) *found = false;
  std::string_view q = RawQuery;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    // Empty pairs from "&&" or a trailing '&' are skipped.
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key;
    // Keys are compared after decoding, so "%61=1" matches "a". A key with a bad escape is skipped
    // rather than ending the lookup.
    if (!PercentDecode(pair.substr(0, eq), key, true) || key != name) continue;
    std::string value;
    // A pair without '=' ("flag") gives an empty value that still counts as found. A value with a
    // bad escape moves on to later pairs of the same name.
    if (eq != std::string_view::npos && !PercentDecode(pair.substr(eq + 1), value, true)) continue;
    if (found) *found = true;
    return value;
  }
  return {};
}

void Response::Write(int st, std::string_view text, std::string_view content_type) {
  Status = st;
  // Content-Type is the only header touched; an empty content_type leaves any existing one in
  // place.
  if (!content_type.empty()) Headers.Set("Content-Type", content_type);
  Body.assign(text);
}

void Response::Reset() {
  Status = 200;
  // Every header is cleared too, so the Recoverer's 500 carries nothing the failed handler set.
  Headers.Clear();
  Body.clear();
}

bool PercentDecode(std::string_view in, std::string& out, bool plus_as_space) {
  // out is cleared first, so on false it holds only a partial decode.
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // '%' needs two more characters: "ab%4" has i = 2 and size 4, so 4 - 2 = 2 < 3 and the
      // result is false.
      if (in.size() - i < 3) return false;
      int hi = Hexval(in[i + 1]);
      int lo = Hexval(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // For example, "%2F" gives hi 2 and lo 15, which is byte 47 ('/'). A decoded path can
      // therefore contain slashes that were escaped in the target.
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two hex digits; the loop's ++i steps past the second one.
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return {};
  }
}

void PlainNotFound(Request&, Response& res) {
  res.Write(404, "404 page not found\n", "text/plain; charset=utf-8");
  // Added after Write, so it joins the Content-Type that Write set.
  res.SetHeader("X-Content-Type-Options", "nosniff");
}

void PlainMethodNotAllowed(Request&, Response& res) {
  res.Write(405, "Method Not Allowed\n", "text/plain; charset=utf-8");
  res.SetHeader("X-Content-Type-Options", "nosniff");
}

}  // namespace quorvane::http
