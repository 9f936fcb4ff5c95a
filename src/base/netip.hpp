#pragma once
// IP addresses and the client networks used as greylist keys.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::base {

struct IpAddr {
  enum class Family : uint8_t { None, V4, V6 };
  Family Family = Family::None;
  std::array<uint8_t, 16> Bytes{};  // V4 uses the first 4
  std::string Zone;                 // IPv6 zone, without "%"

  bool Valid() const { return Family != Family::None; }
  // An IPv4 address, or an IPv4-mapped IPv6 address.
  bool IsV4Like() const;
  bool IsLoopback() const;  // 127.0.0.0/8, ::1, ::ffff:127.0.0.0/104
  // Text form; empty for no address. IPv4-mapped IPv6 prints as ::ffff:a.b.c.d.
  std::string ToString() const;

  friend bool operator==(const IpAddr&, const IpAddr&) = default;
};

std::optional<IpAddr> ParseIp(std::string_view text);

// The client network in prefix notation: the /24 of an IPv4 (or IPv4-mapped)
// address ("192.0.2.0/24"), the /64 of any other ("2001:db8::/64"); empty for none.
std::string ClientNet(const IpAddr& ip);

// "host:port" and "[host]:port" split into the host (brackets removed) and the
// port; either may be empty. A host with a colon needs the brackets, and no
// other bracket may appear.
struct HostPort {
  std::string Host;
  std::string Port;
};
enum class HostPortError : uint8_t { MissingPort, TooManyColons, MissingBracket, UnexpectedBracket };
std::expected<HostPort, HostPortError> SplitHostPort(std::string_view addr);
// "missing port in address", "too many colons in address", ...
std::string_view HostPortErrorText(HostPortError e);

}  // namespace quorvane::base
