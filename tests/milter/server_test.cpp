#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "fakes.hpp"
#include "support/files.hpp"
#include "milter/codec.hpp"
#include "milter/server.hpp"

using namespace quorvane;
using namespace quorvane::milter;
using namespace quorvane::milter::testing;
using namespace std::chrono_literals;

namespace {

std::string u32(uint32_t v) {
  std::string s;
  put_u32(s, v);
  return s;
}

std::string cstrs(std::initializer_list<std::string> parts) {
  std::string s;
  for (auto& p : parts) s += p + '\0';
  return s;
}

// A minimal mail-server side of the protocol over a real socket.
class Client {
 public:
  explicit Client(const std::string& addr) {
    if (addr.starts_with("/")) {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      std::strncpy(sa.sun_path, addr.c_str(), sizeof sa.sun_path - 1);
      ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
      return;
    }
    auto colon = addr.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(std::stoi(addr.substr(colon + 1))));
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  bool send_raw(std::string_view b) {
    while (!b.empty()) {
      ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      b.remove_prefix(size_t(n));
    }
    return true;
  }
  bool send(char c, std::string data = {}) { return send_raw(encode(c, data)); }
  // The next packet, or nullopt on close or after the timeout.
  std::optional<Packet> read(std::chrono::milliseconds timeout = 5000ms) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto p = framer_.next();
      if (!p) return std::nullopt;
      if (*p) return **p;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd pf{fd_, POLLIN, 0};
      if (::poll(&pf, 1, int(left.count())) <= 0) return std::nullopt;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      framer_.feed(std::string_view(buf, size_t(n)));
    }
  }
  // True when the server closed the connection within the timeout.
  bool closed(std::chrono::milliseconds timeout = 5000ms) {
    pollfd pf{fd_, POLLIN, 0};
    if (::poll(&pf, 1, int(timeout.count())) <= 0) return false;
    char b;
    return ::recv(fd_, &b, 1, 0) <= 0;
  }
  char reply(char c, std::string data = {}) {
    if (!send(c, std::move(data))) return 0;
    auto p = read();
    return p ? p->command : 0;
  }
  bool negotiate(uint32_t version = 6, uint32_t actions = 0x3f) {
    if (!send('O', u32(version) + u32(actions) + u32(0x1fffff))) return false;
    auto p = read();
    return p && p->command == 'O';
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  Framer framer_;
};

struct Running {
  std::shared_ptr<FakePolicy> policy = std::make_shared<FakePolicy>();
  std::shared_ptr<CaptureLogger> log = std::make_shared<CaptureLogger>();
  std::unique_ptr<Server> server;
  base::Context ctx;
  base::CancelFunc cancel;
  std::future<base::Status> result;
  std::string addr;

  explicit Running(Settings s = {}) {
    if (s.Address == ":8893") s.Address = "127.0.0.1:0";
    server = std::make_unique<Server>(policy, s, log);
    std::tie(ctx, cancel) = base::Context::with_cancel(base::Context::background());
    result = std::async(std::launch::async, [this] { return server->Serve(ctx); });
    for (int i = 0; i < 500 && addr.empty(); ++i) {
      addr = server->ListenAddress();
      if (addr.empty()) std::this_thread::sleep_for(5ms);
    }
  }
  base::Status stop() {
    cancel();
    if (result.wait_for(5s) != std::future_status::ready) return base::fail("Serve did not return");
    return result.get();
  }
  ~Running() {
    if (result.valid()) (void)stop();
  }
};

}  // namespace

TEST(Server, ServesATransactionOverTcp) {
  Running r;
  ASSERT_FALSE(r.addr.empty());
  r.policy->message = [](const domain::Message&) { return ok("tag", "unknown", 6.5, "spam"); };
  Client c(r.addr);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.negotiate());
  EXPECT_EQ(c.reply('C', cstrs({"h"}) + "4" + std::string("\0\x19", 2) + cstrs({"192.0.2.77"})), 'c');
  EXPECT_EQ(c.reply('H', cstrs({"helo"})), 'c');
  ASSERT_TRUE(c.send('D', "M" + cstrs({"i", "QX"})));
  EXPECT_EQ(c.reply('M', cstrs({"<a@b.example>"})), 'c');
  EXPECT_EQ(c.reply('R', cstrs({"<x@y.example>"})), 'c');
  EXPECT_EQ(c.reply('L', cstrs({"Subject", "offer"})), 'c');
  EXPECT_EQ(c.reply('N'), 'c');
  EXPECT_EQ(c.reply('B', "body"), 'c');
  ASSERT_TRUE(c.send('E'));
  std::string codes;
  std::vector<Packet> got;
  while (auto p = c.read()) {
    codes.push_back(p->command);
    got.push_back(*p);
    if (p->command == 'a' || p->command == 't') break;
  }
  EXPECT_EQ(codes, "hhhma");
  EXPECT_EQ(got[3].data, u32(1) + cstrs({"Subject", "[SPAM] offer"}));
  ASSERT_EQ(r.policy->messages.size(), 1u);
  EXPECT_EQ(r.policy->messages[0].Envelope.QueueID, "QX");
  ASSERT_TRUE(c.send('Q'));
  EXPECT_TRUE(c.closed());
  EXPECT_TRUE(r.stop().has_value());
  EXPECT_TRUE(r.server->ListenAddress().empty());
}

TEST(Server, RefusedOrBrokenConnectionsEndAloneTheServerGoesOn) {
  Settings s;
  s.NegotiationTimeout = 200ms;
  s.ReadTimeout = 300ms;
  Running r(s);
  struct Case {
    const char* name;
    std::function<void(Client&)> act;
  } cases[] = {
      {"no quarantine action", [](Client& c) { c.send('O', u32(6) + u32(0x11) + u32(0)); }},
      {"version 7", [](Client& c) { c.send('O', u32(7) + u32(0x3f) + u32(0)); }},
      {"oversized packet",
       [](Client& c) {
         c.negotiate();
         c.send_raw(u32(kMaxPacket + 1) + "B");
       }},
      {"garbage command",
       [](Client& c) {
         c.negotiate();
         c.send('Z');
       }},
      {"silent before negotiation", [](Client&) {}},
      {"idle after negotiation", [](Client& c) { c.negotiate(); }},
      {"packet cut short",
       [](Client& c) {
         c.negotiate();
         c.send_raw(u32(100) + "Lpartial");
       }},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    Client c(r.addr);
    ASSERT_TRUE(c.ok());
    cs.act(c);
    EXPECT_TRUE(c.closed(3000ms));
  }
  Client good(r.addr);
  EXPECT_TRUE(good.negotiate());
  EXPECT_EQ(good.reply('H', cstrs({"x"})), 'c');
  EXPECT_TRUE(r.stop().has_value());
}

TEST(Server, ShutdownCutsOpenConnectionsAndReturns) {
  Settings s;
  s.ReadTimeout = 0s;  // no read limit: only the shutdown can end these connections
  Running r(s);
  std::vector<std::unique_ptr<Client>> cs;
  for (int i = 0; i < 8; ++i) {
    cs.push_back(std::make_unique<Client>(r.addr));
    ASSERT_TRUE(cs.back()->negotiate());
    ASSERT_EQ(cs.back()->reply('M', cstrs({"<a@b>"})), 'c');
  }
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(r.stop().has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  for (auto& c : cs) EXPECT_TRUE(c->closed(1000ms));
  Client late(r.addr);
  EXPECT_FALSE(late.ok() && late.negotiate());
}

TEST(Server, LargeBodyPacketIsCappedWithOneWarning) {
  Running r;
  Client c(r.addr);
  ASSERT_TRUE(c.negotiate());
  ASSERT_EQ(c.reply('M', cstrs({"<a@b>"})), 'c');
  ASSERT_EQ(c.reply('R', cstrs({"<x@y>"})), 'c');
  std::string big(27 * 1024 * 1024, 'x');
  EXPECT_EQ(c.reply('B', big), 'c');
  EXPECT_EQ(c.reply('B', "more"), 'c');
  EXPECT_EQ(c.reply('E'), 'a');
  ASSERT_EQ(r.policy->messages.size(), 1u);
  EXPECT_EQ(r.policy->messages[0].Raw.size(), 26214400u);
  EXPECT_EQ(r.log->At(ports::LogLevel::Warn),
            std::vector<std::string>{"body exceeded 26214400 bytes; classifying truncated prefix"});
}

TEST(Server, UnixSocketListenerReplacesAStaleSocketAndRemovesItsOwn) {
  qvtest::Scratch dir;
  std::string path = (dir / "m.sock").string();
  {
    // A socket file left behind by a dead process.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::close(fd);
  }
  Settings s;
  s.Network = "unix";
  s.Address = path;
  {
    Running r(s);
    ASSERT_EQ(r.addr, path);
    Client c(path);
    ASSERT_TRUE(c.negotiate());
    EXPECT_EQ(c.reply('C', cstrs({"localhost"}) + "L" + std::string("\0\0", 2) + cstrs({path})), 'c');
    // A second server on the live socket is refused.
    Server other(nullptr, s, nullptr);
    auto st = other.Serve(base::Context::background());
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().text().find("listen unix " + path + ": bind:"), std::string::npos) << st.error().text();
    EXPECT_TRUE(r.stop().has_value());
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(Server, ListeningErrors) {
  Running r;
  Settings s;
  s.Address = r.addr;
  Server dup(nullptr, s, nullptr);
  auto st = dup.Serve(base::Context::background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "listen tcp " + r.addr + ": bind: Address already in use");

  s.Network = "udp";
  Server bad(nullptr, s, nullptr);
  st = bad.Serve(base::Context::background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "listen udp " + r.addr + ": unknown network udp");

  s.Network = "";
  s.Address = "no-port";
  Server noport(nullptr, s, nullptr);
  EXPECT_FALSE(noport.Serve(base::Context::background()).has_value());
}

TEST(Server, SettingsFromTheConfiguration) {
  config::MilterConfig c;
  Settings d = settings_from(c);
  EXPECT_EQ(d.Network, "tcp");
  EXPECT_EQ(d.Address, ":8893");
  EXPECT_EQ(d.ReadTimeout, 30s);
  EXPECT_EQ(d.WriteTimeout, 10s);
  EXPECT_EQ(d.NegotiationTimeout, 1s);
  c.Network = "";  // empty also means tcp
  c.Address = "127.0.0.1:0";
  c.ReadTimeout = 0s;
  Server s(nullptr, c, nullptr);
  auto [ctx, cancel] = base::Context::with_cancel(base::Context::background());
  auto done = std::async(std::launch::async, [&] { return s.Serve(ctx); });
  std::string addr;
  for (int i = 0; i < 500 && (addr = s.ListenAddress()).empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(addr.starts_with("127.0.0.1:")) << addr;
  // Without a policy engine the stages fail safe.
  Client cl(addr);
  ASSERT_TRUE(cl.negotiate());
  EXPECT_EQ(cl.reply('M', cstrs({"<a@b>"})), 't');
  cancel();
  EXPECT_TRUE(done.get().has_value());
}

TEST(Server, OversizedAnnouncementIsRefusedAtOnce) {
  Settings s;
  s.ReadTimeout = 0s;  // no read limit: only the length check can end the connection
  Running r(s);
  Client c(r.addr);
  ASSERT_TRUE(c.negotiate());
  ASSERT_TRUE(c.send_raw(u32(kMaxPacket + 1)));
  EXPECT_TRUE(c.closed(2000ms));
  // A packet at the limit is not refused while its bytes are still coming.
  Client d(r.addr);
  ASSERT_TRUE(d.negotiate());
  ASSERT_TRUE(d.send_raw(u32(kMaxPacket) + "B" + std::string(1000, 'x')));
  EXPECT_FALSE(d.closed(300ms));
  EXPECT_TRUE(r.stop().has_value());
  EXPECT_TRUE(d.closed(1000ms));
}

TEST(Server, HostNameListensOnItsIPv4Address) {
  // A mail server pointed at 127.0.0.1 must reach a milter told "localhost",
  // also where that name resolves to ::1 first.
  Settings s;
  s.Address = "localhost:0";
  Server srv(nullptr, s, nullptr);
  auto [ctx, cancel] = base::Context::with_cancel(base::Context::background());
  auto done = std::async(std::launch::async, [&] { return srv.Serve(ctx); });
  std::string addr;
  for (int i = 0; i < 500 && (addr = srv.ListenAddress()).empty(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(addr.starts_with("127.0.0.1:")) << addr;
  cancel();
  EXPECT_TRUE(done.get().has_value());
}
