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
#include <tuple>
#include <thread>

#include "fakes.hpp"
#include "support/files.hpp"
#include "milter/codec.hpp"
#include "milter/server.hpp"
#include "milter/session.hpp"

using namespace quorvane;
using namespace quorvane::milter;
using namespace quorvane::milter::testing;
using namespace std::chrono_literals;

namespace {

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
  bool Ok() const { return ok_; }
  bool SendRaw(std::string_view b) {
    while (!b.empty()) {
      ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      b.remove_prefix(size_t(n));
    }
    return true;
  }
  bool Send(char c, std::string data = {}) { return SendRaw(Encode(c, data)); }
  // The next packet, or nullopt on close or after the timeout.
  std::optional<Packet> Read(std::chrono::milliseconds timeout = 5000ms) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto p = framer_.Next();
      if (!p) return std::nullopt;
      if (*p) return **p;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd pf{fd_, POLLIN, 0};
      if (::poll(&pf, 1, int(left.count())) <= 0) return std::nullopt;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      framer_.Feed(std::string_view(buf, size_t(n)));
    }
  }
  // True when the server closed the connection within the timeout.
  bool Closed(std::chrono::milliseconds timeout = 5000ms) {
    pollfd pf{fd_, POLLIN, 0};
    if (::poll(&pf, 1, int(timeout.count())) <= 0) return false;
    char b;
    return ::recv(fd_, &b, 1, 0) <= 0;
  }
  char Reply(char c, std::string data = {}, std::chrono::milliseconds timeout = 5000ms) {
    if (!Send(c, std::move(data))) return 0;
    auto p = Read(timeout);
    return p ? p->Command : 0;
  }
  bool Negotiate(uint32_t version = 6, uint32_t actions = 0x3f) {
    if (!Send('O', U32(version) + U32(actions) + U32(0x1fffff))) return false;
    auto p = Read();
    return p && p->Command == 'O';
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  Framer framer_;
};

struct Running {
  std::shared_ptr<FakePolicy> Policy = std::make_shared<FakePolicy>();
  std::shared_ptr<CaptureLogger> Log = std::make_shared<CaptureLogger>();
  std::unique_ptr<milter::Server> Server;
  base::Context Ctx;
  base::CancelFunc Cancel;
  std::future<base::Status> Result;
  std::string Addr;

  explicit Running(Settings s = {}) {
    if (s.Address == ":8893") s.Address = "127.0.0.1:0";
    Server = std::make_unique<milter::Server>(Policy, s, Log);
    std::tie(Ctx, Cancel) = base::Context::WithCancel(base::Context::Background());
    Result = std::async(std::launch::async, [this] { return Server->Serve(Ctx); });
    // The serving thread may be slow to start on a busy machine; a server
    // that could not listen has returned already.
    for (auto end = std::chrono::steady_clock::now() + 30s; Addr.empty() && std::chrono::steady_clock::now() < end;) {
      Addr = Server->ListenAddress();
      if (!Addr.empty() || Result.wait_for(5ms) == std::future_status::ready) break;
    }
  }
  base::Status Stop() {
    Cancel();
    if (Result.wait_for(5s) != std::future_status::ready) return base::Fail("Serve did not return");
    return Result.get();
  }
  ~Running() {
    if (Result.valid()) (void)Stop();
  }
};

}  // namespace

TEST(Server, ServesATransactionOverTcp) {
  Running r;
  ASSERT_FALSE(r.Addr.empty());
  r.Policy->Message = [](const domain::Message&) { return Ok("tag", "unknown", 6.5, "spam"); };
  Client c(r.Addr);
  ASSERT_TRUE(c.Ok());
  ASSERT_TRUE(c.Negotiate());
  EXPECT_EQ(c.Reply('C', Cstrs({"h"}) + "4" + std::string("\0\x19", 2) + Cstrs({"192.0.2.77"})), 'c');
  EXPECT_EQ(c.Reply('H', Cstrs({"helo"})), 'c');
  ASSERT_TRUE(c.Send('D', "M" + Cstrs({"i", "QX"})));
  EXPECT_EQ(c.Reply('M', Cstrs({"<a@b.example>"})), 'c');
  EXPECT_EQ(c.Reply('R', Cstrs({"<x@y.example>"})), 'c');
  EXPECT_EQ(c.Reply('L', Cstrs({"Subject", "offer"})), 'c');
  EXPECT_EQ(c.Reply('N'), 'c');
  EXPECT_EQ(c.Reply('B', "body"), 'c');
  ASSERT_TRUE(c.Send('E'));
  std::string codes;
  std::vector<Packet> got;
  while (auto p = c.Read()) {
    codes.push_back(p->Command);
    got.push_back(*p);
    if (p->Command == 'a' || p->Command == 't') break;
  }
  EXPECT_EQ(codes, "hhhma");
  EXPECT_EQ(got[3].Data, U32(1) + Cstrs({"Subject", "[SPAM] offer"}));
  ASSERT_EQ(r.Policy->Messages.size(), 1u);
  EXPECT_EQ(r.Policy->Messages[0].Envelope.QueueID, "QX");
  ASSERT_TRUE(c.Send('Q'));
  EXPECT_TRUE(c.Closed());
  EXPECT_TRUE(r.Stop().has_value());
  EXPECT_TRUE(r.Server->ListenAddress().empty());
}

// A mail server that writes several packets before it reads (macros with
// their command, or a pipelining client) gets every one of them handled and
// answered in order, whatever way the bytes are cut into reads: whole, in
// one go with bodies larger than one read, or a few bytes at a time.
TEST(Server, PacketsThatArriveTogetherAreEachAnswered) {
  Running r;
  ASSERT_FALSE(r.Addr.empty());
  r.Policy->Message = [](const domain::Message&) { return Ok("accept", "unknown", 0.5, ""); };
  const std::string big(100 * 1024, 'b');
  std::string all = Encode('O', U32(6) + U32(0x3f) + U32(0x1fffff));
  all += Encode('D', "C" + Cstrs({"j", "mx"}));
  all += Encode('C', Cstrs({"h"}) + "4" + std::string("\0\x19", 2) + Cstrs({"192.0.2.77"}));
  all += Encode('H', Cstrs({"helo"}));
  std::string txn = Encode('D', "M" + Cstrs({"i", "QX"}));
  txn += Encode('M', Cstrs({"<a@b.example>"}));
  txn += Encode('R', Cstrs({"<x@y.example>"}));
  txn += Encode('L', Cstrs({"Subject", "offer"}));
  txn += Encode('N');
  txn += Encode('B', big);
  txn += Encode('B', "tail");
  txn += Encode('B', big);
  txn += Encode('E');
  all += txn;
  // Connect, helo, then mail, rcpt, header, end of headers and three body packets.
  const std::string want = "O" + std::string(9, 'c') + "a";

  struct Case {
    const char* Name;
    size_t Step;  // bytes per send; 0: all at once
  } cases[] = {{"all at once", 0}, {"three bytes at a time", 3}, {"4000 bytes at a time", 4000}};
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.Name);
    r.Policy->Messages.clear();
    Client c(r.Addr);
    ASSERT_TRUE(c.Ok());
    std::string_view rest = all;
    if (cs.Step == 0) {
      ASSERT_TRUE(c.SendRaw(rest));
    } else {
      // Sent from another thread: the answers are read meanwhile.
      std::thread writer([&c, rest, step = cs.Step]() mutable {
        while (!rest.empty()) {
          size_t n = std::min(step, rest.size());
          if (!c.SendRaw(rest.substr(0, n))) return;
          rest.remove_prefix(n);
        }
      });
      std::string codes;
      while (codes.size() < want.size()) {
        auto p = c.Read();
        if (!p) break;
        codes.push_back(p->Command);
      }
      writer.join();
      EXPECT_EQ(codes, want);
      ASSERT_EQ(r.Policy->Messages.size(), 1u);
      EXPECT_EQ(r.Policy->Messages[0].Raw, big + "tail" + big);
      continue;
    }
    std::string codes;
    while (codes.size() < want.size()) {
      auto p = c.Read();
      if (!p) break;
      codes.push_back(p->Command);
    }
    EXPECT_EQ(codes, want);
    ASSERT_EQ(r.Policy->Messages.size(), 1u);
    EXPECT_EQ(r.Policy->Messages[0].Envelope.QueueID, "QX");
    EXPECT_EQ(r.Policy->Messages[0].Raw, big + "tail" + big);
    // A second message on the same connection, with its quit, in one write.
    ASSERT_TRUE(c.SendRaw(txn + Encode('Q')));
    codes.clear();
    while (auto p = c.Read()) codes.push_back(p->Command);
    EXPECT_EQ(codes, std::string(7, 'c') + "a");
    EXPECT_EQ(r.Policy->Messages.size(), 2u);
  }
  EXPECT_TRUE(r.Stop().has_value());
}

TEST(Server, RefusedOrBrokenConnectionsEndAloneTheServerGoesOn) {
  Settings s;
  // Long enough that the good client below, which sends each packet at
  // once, keeps them on a busy machine; the refused ones wait them out.
  s.NegotiationTimeout = 1s;
  s.ReadTimeout = 1500ms;
  Running r(s);
  struct Case {
    const char* Name;
    std::function<void(Client&)> Act;
  } cases[] = {
      {"no quarantine action", [](Client& c) { c.Send('O', U32(6) + U32(0x11) + U32(0)); }},
      {"version 7", [](Client& c) { c.Send('O', U32(7) + U32(0x3f) + U32(0)); }},
      {"oversized packet",
       [](Client& c) {
         c.Negotiate();
         c.SendRaw(U32(MaxPacket + 1) + "B");
       }},
      {"garbage command",
       [](Client& c) {
         c.Negotiate();
         c.Send('Z');
       }},
      {"silent before negotiation", [](Client&) {}},
      {"idle after negotiation", [](Client& c) { c.Negotiate(); }},
      {"packet cut short",
       [](Client& c) {
         c.Negotiate();
         c.SendRaw(U32(100) + "Lpartial");
       }},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.Name);
    Client c(r.Addr);
    ASSERT_TRUE(c.Ok());
    cs.Act(c);
    EXPECT_TRUE(c.Closed(10000ms));
  }
  Client good(r.Addr);
  EXPECT_TRUE(good.Negotiate());
  EXPECT_EQ(good.Reply('H', Cstrs({"x"})), 'c');
  EXPECT_TRUE(r.Stop().has_value());
}

TEST(Server, ShutdownCutsOpenConnectionsAndReturns) {
  Settings s;
  s.ReadTimeout = 0s;  // no read limit: only the shutdown can end these connections
  Running r(s);
  std::vector<std::unique_ptr<Client>> cs;
  for (int i = 0; i < 8; ++i) {
    cs.push_back(std::make_unique<Client>(r.Addr));
    ASSERT_TRUE(cs.back()->Negotiate());
    ASSERT_EQ(cs.back()->Reply('M', Cstrs({"<a@b>"})), 'c');
  }
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(r.Stop().has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  for (auto& c : cs) EXPECT_TRUE(c->Closed(5000ms));
  Client late(r.Addr);
  EXPECT_FALSE(late.Ok() && late.Negotiate());
}

TEST(Server, LargeBodyPacketIsCappedWithOneWarning) {
  // Tens of MiB go through several fresh buffers on both sides: seconds under
  // the sanitizers on a busy machine. Neither the packet read limit nor the
  // time to answer is what this test is about, so neither may fail it.
  Settings s;
  s.ReadTimeout = 0s;
  Running r(s);
  Client c(r.Addr);
  ASSERT_TRUE(c.Negotiate());
  ASSERT_EQ(c.Reply('M', Cstrs({"<a@b>"})), 'c');
  ASSERT_EQ(c.Reply('R', Cstrs({"<x@y>"})), 'c');
  const auto slow = 120s;
  EXPECT_EQ(c.Reply('B', std::string(27 * 1024 * 1024, 'x'), slow), 'c');
  EXPECT_EQ(c.Reply('B', "more", slow), 'c');
  EXPECT_EQ(c.Reply('E', {}, slow), 'a');
  ASSERT_EQ(r.Policy->Messages.size(), 1u);
  EXPECT_EQ(r.Policy->Messages[0].Raw.size(), 26214400u);
  EXPECT_EQ(r.Log->At(ports::LogLevel::Warn),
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
    ASSERT_EQ(r.Addr, path);
    Client c(path);
    ASSERT_TRUE(c.Negotiate());
    EXPECT_EQ(c.Reply('C', Cstrs({"localhost"}) + "L" + std::string("\0\0", 2) + Cstrs({path})), 'c');
    // A second server on the live socket is refused.
    Server other(nullptr, s, nullptr);
    auto st = other.Serve(base::Context::Background());
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().Text().find("listen unix " + path + ": bind:"), std::string::npos) << st.error().Text();
    EXPECT_TRUE(r.Stop().has_value());
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(Server, ListeningErrors) {
  Running r;
  Settings s;
  s.Address = r.Addr;
  Server dup(nullptr, s, nullptr);
  auto st = dup.Serve(base::Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "listen tcp " + r.Addr + ": bind: Address already in use");

  s.Network = "udp";
  Server bad(nullptr, s, nullptr);
  st = bad.Serve(base::Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "listen udp " + r.Addr + ": unknown network udp");

  // Addresses split as everywhere else: a malformed one is refused before
  // any lookup, with the reason. The context has ended, so a server that
  // listens after all returns at once.
  auto [ended, end] = base::Context::WithCancel(base::Context::Background());
  end();
  struct Case {
    const char* Address;
    const char* Why;
  } cases[] = {
      {"no-port", "missing port in address"},
      {"[::1]", "missing port in address"},
      {"[::1]x:0", "missing port in address"},
      {"::1:0", "too many colons in address"},
      {"[::1]:0:0", "too many colons in address"},
      {"[127.0.0.1:0", "missing ']' in address"},
      {"127.0.0.1]:0", "unexpected bracket in address"},
      {"a[b:0", "unexpected bracket in address"},
  };
  for (const auto& c : cases) {
    s.Network = "";
    s.Address = c.Address;
    Server malformed(nullptr, s, nullptr);
    st = malformed.Serve(ended);
    ASSERT_FALSE(st.has_value()) << c.Address;
    EXPECT_EQ(st.error().Text(), std::string("listen tcp ") + c.Address + ": address: " + c.Why);
  }
}

TEST(Server, ListensOnTheHostOfEachAddressForm) {
  // An empty port is any free port; brackets may enclose any host.
  for (const char* address : {"127.0.0.1:", "[127.0.0.1]:0", "localhost:"}) {
    Settings s;
    s.Address = address;
    Running r(s);
    EXPECT_TRUE(r.Addr.starts_with("127.0.0.1:")) << address << " -> " << r.Addr;
    EXPECT_NE(r.Addr, "127.0.0.1:0") << address;
    EXPECT_TRUE(r.Stop().has_value()) << address;
  }
}

TEST(Server, SettingsFromTheConfiguration) {
  config::MilterConfig c;
  Settings d = SettingsFrom(c);
  EXPECT_EQ(d.Network, "tcp");
  EXPECT_EQ(d.Address, ":8893");
  EXPECT_EQ(d.ReadTimeout, 30s);
  EXPECT_EQ(d.WriteTimeout, 10s);
  EXPECT_EQ(d.NegotiationTimeout, 1s);
  // Settings and sessions made without a configuration take its defaults.
  Settings plain;
  EXPECT_EQ(std::tie(plain.Network, plain.Address, plain.ReadTimeout, plain.FailMode),
            std::tie(d.Network, d.Address, d.ReadTimeout, d.FailMode));
  EXPECT_EQ(SessionConfig{}.ReadTimeout, c.ReadTimeout);
  c.Network = "";  // empty also means tcp
  c.Address = "127.0.0.1:0";
  c.ReadTimeout = 0s;
  Server s(nullptr, c, nullptr);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto done = std::async(std::launch::async, [&] { return s.Serve(ctx); });
  std::string addr;
  for (int i = 0; i < 500 && (addr = s.ListenAddress()).empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(addr.starts_with("127.0.0.1:")) << addr;
  // Without a policy engine the stages fail safe.
  Client cl(addr);
  ASSERT_TRUE(cl.Negotiate());
  EXPECT_EQ(cl.Reply('M', Cstrs({"<a@b>"})), 't');
  cancel();
  EXPECT_TRUE(done.get().has_value());
}

TEST(Server, OversizedAnnouncementIsRefusedAtOnce) {
  Settings s;
  s.ReadTimeout = 0s;  // no read limit: only the length check can end the connection
  Running r(s);
  Client c(r.Addr);
  ASSERT_TRUE(c.Negotiate());
  ASSERT_TRUE(c.SendRaw(U32(MaxPacket + 1)));
  EXPECT_TRUE(c.Closed(5000ms));
  // A packet at the limit is not refused while its bytes are still coming.
  Client d(r.Addr);
  ASSERT_TRUE(d.Negotiate());
  ASSERT_TRUE(d.SendRaw(U32(MaxPacket) + "B" + std::string(1000, 'x')));
  EXPECT_FALSE(d.Closed(300ms));
  EXPECT_TRUE(r.Stop().has_value());
  EXPECT_TRUE(d.Closed(5000ms));
}

TEST(Server, HostNameListensOnItsIPv4Address) {
  // A mail server pointed at 127.0.0.1 must reach a milter told "localhost",
  // also where that name resolves to ::1 first.
  Settings s;
  s.Address = "localhost:0";
  Server srv(nullptr, s, nullptr);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto done = std::async(std::launch::async, [&] { return srv.Serve(ctx); });
  std::string addr;
  for (int i = 0; i < 500 && (addr = srv.ListenAddress()).empty(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(addr.starts_with("127.0.0.1:")) << addr;
  cancel();
  EXPECT_TRUE(done.get().has_value());
}
