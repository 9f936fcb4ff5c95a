// Transactions per second through the milter protocol layer: real loopback
// connections, a thread per connection on the server side, and a policy
// engine that decides nothing. Each iteration is one whole message (MAIL,
// RCPT, three headers, a 4 KiB body, end of message with spam headers).
//   milter_bench --benchmark_filter=Transactions

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "milter/codec.hpp"
#include "milter/server.hpp"

using namespace quorvane;
using namespace quorvane::milter;

namespace {

// Accepts at MAIL and RCPT and tags every message, always with the same score and reason, so end
// of message has a decision to act on.
class NoopPolicy final : public ports::PolicyEngine {
 public:
  ports::Evaluation EvaluateMail(const base::Context&, const domain::Envelope&) override {
    return Make(domain::Action::Accept);
  }
  ports::Evaluation EvaluateRcpt(const base::Context&, const domain::Envelope&, base::Time) override {
    return Make(domain::Action::Accept);
  }
  ports::Evaluation EvaluateMessage(const base::Context&, const domain::Message&) override {
    return Make(domain::Action::Tag);
  }

 private:
  static ports::Evaluation Make(domain::Action a) {
    ports::Evaluation ev;
    ev.Decision.Action = a;
    ev.Decision.Score = 6.5;
    ev.Decision.ReasonText = "delivered, tagged score 6.5 \u2192 likely in Junk";
    return ev;
  }
};

// Starts the server on a loopback port chosen by the system and learns that port. The destructor
// cancels the context and then waits for Serve to return.
struct Fixture {
  milter::Server Server{std::make_shared<NoopPolicy>(), Settings{"tcp", "127.0.0.1:0"}, nullptr};
  base::Context Ctx;
  base::CancelFunc Cancel;
  std::future<base::Status> Done;
  uint16_t Port = 0;

  Fixture() {
    std::tie(Ctx, Cancel) = base::Context::WithCancel(base::Context::Background());
    // Serve runs on its own thread until Ctx is cancelled; Done receives its status.
    Done = std::async(std::launch::async, [this] { return Server.Serve(Ctx); });
    std::string a;
    while ((a = Server.ListenAddress()).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Port = uint16_t(std::stoi(a.substr(a.rfind(':') + 1)));
  }
  ~Fixture() {
    Cancel();
    Done.wait();
  }
};

// A function-local static, so every benchmark thread shares one server, created on first use.
Fixture& SharedFixture() {
  static Fixture f;
  return f;
}

// Each part is followed by a NUL, so {"a", "b"} becomes "a\0b\0".
std::string Cstrs(std::initializer_list<std::string> parts) {
  std::string s;
  for (auto& p : parts) s += p + '\0';
  return s;
}

class Client {
 public:
  // Connects, then negotiates options and sends connect and HELO. Each step waits for its reply
  // before the next, so the connection is ready for transactions when the constructor returns.
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("connect");
    std::string neg;
    // Negotiation payload of three 32-bit fields, sent as 'O' and answered with 'O'.
    PutU32(neg, 6);
    PutU32(neg, 0x3f);
    PutU32(neg, 0);
    Send(Encode('O', neg));
    Until('O');
    // Connect payload: host name, family '4', the two port bytes in network order, then the
    // address.
    Send(Encode('C', Cstrs({"client"}) + "4" + std::string("\0\x19", 2) + Cstrs({"192.0.2.77"})));
    Until('c');
    Send(Encode('H', Cstrs({"client.example"})));
    Until('c');
    // The macro packet shares the first element with MAIL, so each element of txn_ waits for
    // exactly one reply.
    const std::string body(4096, 'b');
    // One message's packets, sent and answered one by one as a mail server does.
    txn_ = {Encode('D', "M" + Cstrs({"i", "QID"})) + Encode('M', Cstrs({"<sender@example.org>"})),
            Encode('R', Cstrs({"<user@example.net>"})),
            Encode('L', Cstrs({"From", "sender@example.org"})),
            Encode('L', Cstrs({"To", "user@example.net"})),
            Encode('L', Cstrs({"Subject", "offer"})),
            Encode('N'),
            Encode('B', body),
            Encode('E')};
  }
  ~Client() { ::close(fd_); }

  void Transaction() {
    // Every element but the last waits for 'c'. End of message waits for 'a', and Until skips any
    // packets that arrive before it.
    for (size_t i = 0; i + 1 < txn_.size(); ++i) {
      Send(txn_[i]);
      Until('c');
    }
    Send(txn_.back());
    Until('a');
  }

 private:
  void Send(std::string_view b) {
    while (!b.empty()) {
      // Partial sends are resumed from where they stopped. MSG_NOSIGNAL turns a closed peer into
      // an error return instead of a signal, and any result of zero or less throws.
      ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send");
      b.remove_prefix(size_t(n));
    }
  }
  // Reads packets until one with the given code.
  void Until(char code) {
    while (true) {
      while (true) {
        // Next fails on a malformed frame, is empty when more bytes are needed, and otherwise
        // yields a packet. Packets with any other code are discarded.
        auto p = framer_.Next();
        if (!p) throw std::runtime_error("bad frame");
        if (!*p) break;
        if ((*p)->Command == code) return;
      }
      char buf[8192];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) throw std::runtime_error("recv");
      framer_.Feed(std::string_view(buf, size_t(n)));
    }
  }
  int fd_ = -1;
  Framer framer_;
  std::vector<std::string> txn_;
};

void BmTransactions(benchmark::State& state) {
  Fixture& f = SharedFixture();
  // Each benchmark thread opens its own Client, so the 64-thread run drives 64 connections against
  // the one shared server.
  Client c(f.Port);
  for (auto _ : state) c.Transaction();
  state.SetItemsProcessed(state.iterations());
}
// Runs once with 1 thread and once with 64, measuring wall-clock time.
BENCHMARK(BmTransactions)->Threads(1)->Threads(64)->UseRealTime()->MinTime(2.0);

void BmFrameDecode(benchmark::State& state) {
  // A stream of 100 header packets is built once. Each iteration decodes it all with a fresh
  // Framer and counts the packets, so items processed is iterations times 100.
  std::string stream;
  for (int i = 0; i < 100; ++i) stream += Encode('L', Cstrs({"Received", std::string(200, 'r')}));
  for (auto _ : state) {
    Framer fr;
    fr.Feed(stream);
    int n = 0;
    while (true) {
      auto p = fr.Next();
      if (!p || !*p) break;
      ++n;
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BmFrameDecode);

}  // namespace
