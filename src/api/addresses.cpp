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

std::string MailboxOf(std::string_view address, std::string_view delimiters) {
  const size_t at = address.rfind('@');
  if (at == std::string_view::npos || delimiters.empty()) return base::ToLowerUtf8(address);
  const std::string_view local = address.substr(0, at);
  // Characters, not bytes: a delimiter beyond ASCII never matches part of another character.
  auto delimiter = [&](char32_t r) {
    for (size_t i = 0; i < delimiters.size();)
      if (base::NextRune(delimiters, i) == r) return true;
    return false;
  };
  size_t end = local.size();
  for (size_t i = 0; i < local.size();) {
    const size_t start = i;
    if (delimiter(base::NextRune(local, i))) {
      end = start;
      break;
    }
  }
  // A local part that begins with a delimiter is a mailbox of its own.
  if (end == 0) end = local.size();
  return base::ToLowerUtf8(std::string(local.substr(0, end)) + std::string(address.substr(at)));
}

}  // namespace quorvane::api
