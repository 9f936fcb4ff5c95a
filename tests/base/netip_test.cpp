/*
 * Checks the address helpers: SplitHostPort's split of host:port text and its error kinds,
 * ParseIp's reading of IPv4 and IPv6 text with ToString's canonical form, ClientNet's grouping
 * into a /24 or /64 network, and the V4-like and loopback tests, including those of a default
 * IpAddr that holds no address.
 */
#include <gtest/gtest.h>

#include "base/netip.hpp"

using namespace quorvane::base;

namespace {

// One address case: the input text, its canonical text, the network ClientNet groups it into, and
// the two expected flags.
struct IpCase {
  const char* In;
  const char* Text;  // to_string
  const char* Net;   // client_net
  bool V4Like;
  bool Loopback;
};

TEST(NetIp, SplitsHostAndPort) {
  struct Case {
    const char* In;
    const char* Host;  // nullptr: refused with Err
    const char* Port;
    HostPortError Err;
  };
  // Host and port may each be empty; brackets enclose an IPv6 host and are stripped, and outside
  // them only the one colon before the port may appear.
  const Case cases[] = {
      {"mail.example:25", "mail.example", "25", {}},
      {"192.0.2.1:8080", "192.0.2.1", "8080", {}},
      {"[2001:db8::1]:587", "2001:db8::1", "587", {}},
      {"[::1]:", "::1", "", {}},
      {":0", "", "0", {}},
      {"host:", "host", "", {}},
      {"[]:25", "", "25", {}},
      {"no-port", nullptr, nullptr, HostPortError::MissingPort},
      {"[::1]", nullptr, nullptr, HostPortError::MissingPort},
      {"[::1]x:25", nullptr, nullptr, HostPortError::MissingPort},
      {"::1:25", nullptr, nullptr, HostPortError::TooManyColons},
      {"[::1]:2:5", nullptr, nullptr, HostPortError::TooManyColons},
      {"[::1:25", nullptr, nullptr, HostPortError::MissingBracket},
      {"a[b:25", nullptr, nullptr, HostPortError::UnexpectedBracket},
      {"a]:25", nullptr, nullptr, HostPortError::UnexpectedBracket},
      {"[[a]:25", nullptr, nullptr, HostPortError::UnexpectedBracket},
      {"[a]:2]5", nullptr, nullptr, HostPortError::UnexpectedBracket},
  };
  for (const auto& c : cases) {
    auto hp = SplitHostPort(c.In);
    // For a refusal, only the error kind is compared.
    if (c.Host == nullptr) {
      ASSERT_FALSE(hp.has_value()) << c.In;
      EXPECT_EQ(hp.error(), c.Err) << c.In;
      continue;
    }
    ASSERT_TRUE(hp.has_value()) << c.In;
    EXPECT_EQ(hp->Host, c.Host) << c.In;
    EXPECT_EQ(hp->Port, c.Port) << c.In;
  }
  EXPECT_EQ(HostPortErrorText(HostPortError::MissingPort), "missing port in address");
}

TEST(NetIp, ParsesFormatsAndGroups) {
  const IpCase cases[] = {
      {"192.0.2.17", "192.0.2.17", "192.0.2.0/24", true, false},
      {"127.0.0.1", "127.0.0.1", "127.0.0.0/24", true, true},
      {"127.255.1.2", "127.255.1.2", "127.255.1.0/24", true, true},
      {"0.0.0.0", "0.0.0.0", "0.0.0.0/24", true, false},
      {"::1", "::1", "::/64", false, true},
      {"::", "::", "::/64", false, false},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64", false, false},
      {"2001:DB8::A", "2001:db8::a", "2001:db8::/64", false, false},
      {"2001:0db8:0000:0000:0001:0000:0000:0001", "2001:db8::1:0:0:1", "2001:db8::/64", false, false},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1", "2001:db8:0:1::/64", false, false},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", "2001:db8:0:1::/64", false, false},
      {"1:0:0:1:0:0:0:0", "1:0:0:1::", "1:0:0:1::/64", false, false},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1", "192.0.2.0/24", true, false},
      {"::ffff:c000:0201", "::ffff:192.0.2.1", "192.0.2.0/24", true, false},
      {"::ffff:127.0.0.2", "::ffff:127.0.0.2", "127.0.0.0/24", true, true},
      {"::1.2.3.4", "::102:304", "::/64", false, false},
      {"fe80::1%eth0", "fe80::1%eth0", "fe80::/64", false, false},
  };
  for (const auto& c : cases) {
    auto ip = ParseIp(c.In);
    ASSERT_TRUE(ip.has_value()) << c.In;
    EXPECT_EQ(ip->ToString(), c.Text) << c.In;
    EXPECT_EQ(ClientNet(*ip), c.Net) << c.In;
    EXPECT_EQ(ip->IsV4Like(), c.V4Like) << c.In;
    EXPECT_EQ(ip->IsLoopback(), c.Loopback) << c.In;
  }
}

TEST(NetIp, KeepsZoneAndFamily) {
  auto ip = ParseIp("fe80::1%eth0");
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->Zone, "eth0");
  EXPECT_EQ(ip->Family, IpAddr::Family::V6);
  auto v4 = ParseIp("10.1.2.3");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->Family, IpAddr::Family::V4);
  // Bytes holds the address first octet first.
  EXPECT_EQ(v4->Bytes[0], 10);
  EXPECT_EQ(v4->Bytes[3], 3);
}

// Refused: an empty string, leading zeros, out-of-range octets, surrounding blanks, brackets, a
// zone on IPv4 or an empty zone, a second ::, groups past four hex digits, and an attached port.
TEST(NetIp, RefusesJunk) {
  const char* cases[] = {
      "",      "junk",     "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4",     "1.2.3.4%eth0", " 1.2.3.4", "1.2.3.4 ",
      "[::1]", "fe80::1%", "%eth0", "1::2::3",   "12345::",   "::ffff:1.2.3", "1.2.3.4:25",   "unknown",
  };
  for (const char* text : cases) EXPECT_FALSE(ParseIp(text).has_value()) << text;
}

// A default IpAddr is invalid, gives empty text and an empty network, and fails both tests.
TEST(NetIp, NoAddress) {
  IpAddr none;
  EXPECT_FALSE(none.Valid());
  EXPECT_EQ(none.ToString(), "");
  EXPECT_EQ(ClientNet(none), "");
  EXPECT_FALSE(none.IsLoopback());
  EXPECT_FALSE(none.IsV4Like());
}

}  // namespace
