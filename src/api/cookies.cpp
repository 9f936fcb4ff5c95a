// Reading cookies and setting or clearing the session cookie.
#include "api/session.hpp"

#include <fmt/format.h>

namespace quorvane::api {

namespace {

bool ValidCookieValueByte(char c) {
  auto b = static_cast<unsigned char>(c);
  return 0x20 <= b && b < 0x7f && b != '"' && b != ';' && b != '\\';
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string ReadCookie(const http::Request& req, std::string_view name) {
  for (std::string_view line : req.Headers.GetAll("Cookie")) {
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = TrimBlanks(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view{} : line.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || TrimBlanks(part.substr(0, eq)) != name) continue;
      std::string_view value = part.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      bool ok = true;
      for (char c : value) ok = ok && ValidCookieValueByte(c);
      if (ok) return std::string(value);
    }
  }
  return {};
}

void SetSessionCookie(http::Response& res, std::string_view token, base::Time expires) {
  res.Headers.Add("Set-Cookie", fmt::format("{}={}; Path=/; Expires={}; HttpOnly; Secure; SameSite=Lax",
                                            SessionCookieName, token, base::FormatHttpDate(expires)));
}

void ClearSessionCookie(http::Response& res) {
  // With the session cookie's own attributes, so that no browser keeps the
  // old one for want of a match and the clearing one is as guarded.
  res.Headers.Add("Set-Cookie",
                  fmt::format("{}=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax", SessionCookieName));
}

}  // namespace quorvane::api
