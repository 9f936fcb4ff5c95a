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

class NoopPolicy final : public ports::PolicyEngine {
 public:
  ports::Evaluation EvaluateMail(const base::Context&, const domain::Envelope&) override { return make("accept"); }
  ports::Evaluation EvaluateRcpt(const base::Context&, const domain::Envelope&, base::Time) override {
    return make("accept");
  }
  ports::Evaluation EvaluateMessage(const base::Context&, const domain::Message&) override { return make("tag"); }

 private:
  static ports::Evaluation make(const char* a) {
    ports::Evaluation ev;
    ev.action = a;
    ev.decision.Action = a;
    ev.decision.Score = 6.5;
    ev.decision.ReasonText = "delivered, tagged score 6.5 \u2192 likely in Junk";
    return ev;
  }
};

struct Fixture {
  Server server{std::make_shared<NoopPolicy>(), Settings{"tcp", "127.0.0.1:0"}, nullptr};
  base::Context ctx;
  base::CancelFunc cancel;
  std::future<base::Status> done;
  uint16_t port = 0;

  Fixture() {
    std::tie(ctx, cancel) = base::Context::with_cancel(base::Context::background());
    done = std::async(std::launch::async, [this] { return server.Serve(ctx); });
    std::string a;
    while ((a = server.ListenAddress()).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    port = uint16_t(std::stoi(a.substr(a.rfind(':') + 1)));
  }
  ~Fixture() {
    cancel();
    done.wait();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

std::string cstrs(std::initializer_list<std::string> parts) {
  std::string s;
  for (auto& p : parts) s += p + '\0';
  return s;
}

class Client {
 public:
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
    put_u32(neg, 6);
    put_u32(neg, 0x3f);
    put_u32(neg, 0);
    send(encode('O', neg));
    until('O');
    send(encode('C', cstrs({"client"}) + "4" + std::string("\0\x19", 2) + cstrs({"192.0.2.77"})));
    until('c');
    send(encode('H', cstrs({"client.example"})));
    until('c');
    const std::string body(4096, 'b');
    // One message's packets, sent and answered one by one as a mail server does.
    txn_ = {encode('D', "M" + cstrs({"i", "QID"})) + encode('M', cstrs({"<sender@example.org>"})),
            encode('R', cstrs({"<user@example.net>"})),
            encode('L', cstrs({"From", "sender@example.org"})),
            encode('L', cstrs({"To", "user@example.net"})),
            encode('L', cstrs({"Subject", "offer"})),
            encode('N'),
            encode('B', body),
            encode('E')};
  }
  ~Client() { ::close(fd_); }

  void transaction() {
    for (size_t i = 0; i + 1 < txn_.size(); ++i) {
      send(txn_[i]);
      until('c');
    }
    send(txn_.back());
    until('a');
  }

 private:
  void send(std::string_view b) {
    while (!b.empty()) {
      ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send");
      b.remove_prefix(size_t(n));
    }
  }
  // Reads packets until one with the given code.
  void until(char code) {
    while (true) {
      while (true) {
        auto p = framer_.next();
        if (!p) throw std::runtime_error("bad frame");
        if (!*p) break;
        if ((*p)->command == code) return;
      }
      char buf[8192];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) throw std::runtime_error("recv");
      framer_.feed(std::string_view(buf, size_t(n)));
    }
  }
  int fd_ = -1;
  Framer framer_;
  std::vector<std::string> txn_;
};

void BM_Transactions(benchmark::State& state) {
  Fixture& f = fixture();
  Client c(f.port);
  for (auto _ : state) c.transaction();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Transactions)->Threads(1)->Threads(64)->UseRealTime()->MinTime(2.0);

void BM_FrameDecode(benchmark::State& state) {
  std::string stream;
  for (int i = 0; i < 100; ++i) stream += encode('L', cstrs({"Received", std::string(200, 'r')}));
  for (auto _ : state) {
    Framer fr;
    fr.feed(stream);
    int n = 0;
    while (true) {
      auto p = fr.next();
      if (!p || !*p) break;
      ++n;
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_FrameDecode);

}  // namespace
