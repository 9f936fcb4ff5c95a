/*
 * Splits host:port text, parses IPv4 and IPv6 text through inet_pton with any IPv6 zone kept
 * apart, prints addresses back (dotted for IPv4 and IPv4-mapped, compressed hex for other IPv6)
 * and derives a client's /24 or /64 network. IsMapped and V4Bytes let IPv4 and IPv4-mapped
 * addresses share one path in IsLoopback, ToString and ClientNet.
 */
#include "base/netip.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace quorvane::base {

std::expected<HostPort, HostPortError> SplitHostPort(std::string_view addr) {
  // The last colon starts the port: "[::1]:25" gives close 4, colon 5, host "::1" and port "25".
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(HostPortError::MissingPort);
  std::string_view host;
  size_t host_end = 0;  // brackets are looked for from here on
  if (addr.starts_with('[')) {
    const size_t close = addr.find(']');
    if (close == std::string_view::npos) return std::unexpected(HostPortError::MissingBracket);
    if (close + 1 == addr.size()) return std::unexpected(HostPortError::MissingPort);
    if (close + 1 != colon) {
      // Whatever follows ']' must be the port's colon: "[a]:b:25" fails as TooManyColons, "[a]x25"
      // as MissingPort.
      return std::unexpected(addr[close + 1] == ':' ? HostPortError::TooManyColons : HostPortError::MissingPort);
    }
    host = addr.substr(1, close - 1);
    if (addr.find('[', 1) != std::string_view::npos) return std::unexpected(HostPortError::UnexpectedBracket);
    host_end = close + 1;
  } else {
    host = addr.substr(0, colon);
    // Unbracketed, the host runs up to the last colon, so "a:b:25" is refused here.
    if (host.find(':') != std::string_view::npos) return std::unexpected(HostPortError::TooManyColons);
    if (addr.find('[') != std::string_view::npos) return std::unexpected(HostPortError::UnexpectedBracket);
  }
  // Catches a ']' after the closing bracket, or anywhere in an unbracketed address.
  if (addr.find(']', host_end) != std::string_view::npos) return std::unexpected(HostPortError::UnexpectedBracket);
  return HostPort{std::string(host), std::string(addr.substr(colon + 1))};
}

std::string_view HostPortErrorText(HostPortError e) {
  switch (e) {
    case HostPortError::MissingPort: return "missing port in address";
    case HostPortError::TooManyColons: return "too many colons in address";
    case HostPortError::MissingBracket: return "missing ']' in address";
    case HostPortError::UnexpectedBracket: return "unexpected bracket in address";
  }
  // Reached only for a value outside the four named errors.
  return "invalid address";
}

namespace {

constexpr std::array<uint8_t, 12> V4MappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool IsMapped(const IpAddr& ip) {
  return ip.Family == IpAddr::Family::V6 && std::memcmp(ip.Bytes.data(), V4MappedPrefix.data(), 12) == 0;
}

// The four IPv4 bytes of an IPv4 or IPv4-mapped address.
const uint8_t* V4Bytes(const IpAddr& ip) {
  return ip.Family == IpAddr::Family::V4 ? ip.Bytes.data() : ip.Bytes.data() + 12;
}

void AppendDotted(std::string& out, const uint8_t* b) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out.push_back('.');
    out += std::to_string(b[i]);
  }
}

// RFC 5952 text: lower-case hex, the longest run of two or more zero groups
// (the first of equal runs) written as "::".
std::string FormatV6(const std::array<uint8_t, 16>& b) {
  uint16_t g[8];
  // Groups are built big-endian from byte pairs.
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(b[2 * size_t(i)] << 8 | b[2 * size_t(i) + 1]);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the first of equal runs, and a lone zero group is never
    // compressed: 2001:db8:0:0:1:0:0:1 gives "2001:db8::1:0:0:1".
    if (j - i >= 2 && j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char HexDigits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // Jumps past the run; the loop's increment lands on best + best_len.
      i += best_len - 1;
      continue;
    }
    // No separator right after "::", which already ends in one.
    if (i > 0 && i != best + best_len) out.push_back(':');
    uint16_t v = g[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int nib = (v >> shift) & 0xF;
      // Leading zero nibbles are dropped, but the last nibble always prints, so a zero group reads
      // "0".
      if (nib != 0 || started || shift == 0) {
        out.push_back(HexDigits[nib]);
        started = true;
      }
    }
  }
  return out;
}

}  // namespace

bool IpAddr::IsV4Like() const {
  return Family == Family::V4 || IsMapped(*this);
}

bool IpAddr::IsLoopback() const {
  if (IsV4Like()) return V4Bytes(*this)[0] == 127;
  if (Family != Family::V6) return false;
  // Only ::1 qualifies here; the zone is not looked at.
  for (int i = 0; i < 15; ++i) {
    if (Bytes[i] != 0) return false;
  }
  return Bytes[15] == 1;
}

std::string IpAddr::ToString() const {
  switch (Family) {
    case Family::None: return "";
    case Family::V4: {
      std::string out;
      AppendDotted(out, Bytes.data());
      return out;
    }
    case Family::V6: break;
  }
  std::string out;
  if (IsMapped(*this)) {
    out = "::ffff:";
    AppendDotted(out, Bytes.data() + 12);
  } else {
    out = FormatV6(Bytes);
  }
  if (!Zone.empty()) out += "%" + Zone;
  return out;
}

std::optional<IpAddr> ParseIp(std::string_view text) {
  if (text.empty() || text.size() > 200) return std::nullopt;
  IpAddr ip;
  const size_t colon = text.find(':');
  // Without a colon only IPv4 is tried, and a zone is refused.
  if (colon == std::string_view::npos) {
    // inet_pton refuses octets with leading zeros and anything but four
    // decimal fields, so "010.1.1.1" cannot be read as octal.
    const std::string s(text);
    if (s.find('%') != std::string::npos) return std::nullopt;
    if (inet_pton(AF_INET, s.c_str(), ip.Bytes.data()) != 1) return std::nullopt;
    ip.Family = IpAddr::Family::V4;
    return ip;
  }
  std::string_view addr = text;
  const size_t pct = text.find('%');
  if (pct != std::string_view::npos) {
    // A '%' before the first colon cannot mark an IPv6 zone, and an empty zone is refused.
    if (pct < colon) return std::nullopt;
    ip.Zone = std::string(text.substr(pct + 1));
    if (ip.Zone.empty()) return std::nullopt;
    addr = text.substr(0, pct);
  }
  const std::string s(addr);
  if (inet_pton(AF_INET6, s.c_str(), ip.Bytes.data()) != 1) return std::nullopt;
  ip.Family = IpAddr::Family::V6;
  return ip;
}

std::string ClientNet(const IpAddr& ip) {
  if (!ip.Valid()) return "";
  if (ip.IsV4Like()) {
    const uint8_t* b = V4Bytes(ip);
    const uint8_t masked[4] = {b[0], b[1], b[2], 0};
    std::string out;
    AppendDotted(out, masked);
    return out + "/24";
  }
  // Keeps the first 8 bytes, zeroes the rest and drops any zone.
  std::array<uint8_t, 16> masked{};
  std::memcpy(masked.data(), ip.Bytes.data(), 8);
  return FormatV6(masked) + "/64";
}

}  // namespace quorvane::base
