// The client's address as the limiters see it, and the domain of a mail address.
#include "api/session.hpp"

#include "base/netip.hpp"
#include "base/text.hpp"

namespace quorvane::api {

std::string ClientIP(const http::Request& req) {
  std::string_view addr = req.RemoteAddr;
  // "host:port", "[v6]:port": the host without brackets.
  if (auto hp = base::SplitHostPort(addr)) return std::move(hp->Host);
  // Not a host and port: the text with one leading "[" and one trailing "]" removed.
  if (addr.starts_with('[')) addr.remove_prefix(1);
  if (addr.ends_with(']')) addr.remove_suffix(1);
  return std::string(addr);
}

std::string LimiterClientKey(const http::Request& req) {
  std::string ip = ClientIP(req);
  if (auto addr = base::ParseIp(ip); addr && !addr->IsV4Like()) return base::ClientNet(*addr);
  return ip;
}

std::string EmailDomain(std::string_view address) {
  return base::DomainOf(base::TrimAsciiSpace(address));
}

}  // namespace quorvane::api
