// Requests that change state under ambient credentials (the session cookie,
// or Basic credentials a browser remembers) are refused when a browser says
// they were started by a page of another origin. SameSite=Lax alone lets any
// host of the same site post a form with the cookie.

#include <optional>
#include <string>
#include <string_view>

#include "api/api.hpp"
#include "api/conventions.hpp"
#include "base/text.hpp"

namespace quorvane::api {

namespace {

struct Authority {
  std::string Host;  // lower-cased, an IPv6 literal without brackets
  std::string Port;  // empty when none was written
};

// host[:port], the host possibly a bracketed IPv6 literal. None when the
// text is not of that form.
std::optional<Authority> ParseAuthority(std::string_view s) {
  Authority a;
  std::string_view host = s;
  std::string_view port;
  if (s.starts_with('[')) {
    const size_t close = s.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = s.substr(1, close - 1);
    std::string_view rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (const size_t colon = s.rfind(':'); colon != std::string_view::npos) {
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (host.empty() || host.find_first_of("/?#@ \t") != std::string_view::npos) return std::nullopt;
  if (port.empty() && s.ends_with(':')) return std::nullopt;
  if (port.find_first_not_of("0123456789") != std::string_view::npos || port.size() > 5) return std::nullopt;
  a.Host = base::LowerAscii(host);
  a.Port = std::string(port);
  return a;
}

std::string_view DefaultPort(std::string_view scheme) {
  if (scheme == "https") return "443";
  if (scheme == "http") return "80";
  return {};
}

// Whether an Origin value names the origin the request was sent to, as its
// Host header gives it. The scheme is not compared with the connection's: a
// TLS front may have ended HTTPS before the request reached us. A Host
// without a port stands for the origin scheme's default port.
bool SameAsHost(std::string_view origin, std::string_view host_header) {
  const size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;  // "null" and anything else opaque
  const std::string scheme = base::LowerAscii(origin.substr(0, sep));
  auto from = ParseAuthority(origin.substr(sep + 3));
  auto to = ParseAuthority(base::TrimAsciiSpace(host_header));
  if (!from || !to || from->Host != to->Host) return false;
  const std::string_view def = DefaultPort(scheme);
  const std::string_view from_port = from->Port.empty() ? def : std::string_view(from->Port);
  const std::string_view to_port = to->Port.empty() ? def : std::string_view(to->Port);
  return !from_port.empty() && from_port == to_port;
}

bool ChangesState(std::string_view method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

}  // namespace

bool FromAnotherOrigin(const http::Request& req) {
  if (!ChangesState(req.Method)) return false;
  const std::string_view origin = base::TrimAsciiSpace(req.Header("Origin"));
  if (!origin.empty()) return !SameAsHost(origin, req.Header("Host"));
  // Without Origin, a browser's own word on where the request came from;
  // a client that sends neither (a script, curl) is no browser.
  const std::string site = base::LowerAscii(base::TrimAsciiSpace(req.Header("Sec-Fetch-Site")));
  return !site.empty() && site != "same-origin" && site != "none";
}

http::Handler RefuseCrossOrigin(http::Handler next) {
  return [next = std::move(next)](http::Request& req, http::Response& res) {
    if (FromAnotherOrigin(req)) return Forbidden(res, "cross-origin request refused");
    next(req, res);
  };
}

}  // namespace quorvane::api
