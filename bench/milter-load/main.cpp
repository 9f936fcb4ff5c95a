// milter_load: drives a running milter daemon the way a mail server does.
//
// Each of N connections negotiates (version 6, every action offered), sends
// the client's connect and HELO, then runs several transactions: MAIL, one or
// more RCPT, DATA, headers, end of headers, the body in chunks, end of
// message. The sender of each transaction is drawn from a mix of kinds:
//   new     a sender domain never seen, from the connection's network
//   passed  a greylist triplet that has already passed (from the seed file)
//   allow   a globally allow-listed sender domain (from the seed file)
//   deny    a globally deny-listed sender domain (from the seed file)
// It reports transactions per second, p50/p99/max latency per stage, the
// distribution of answers, errors and the daemon's peak RSS.
//
// It only talks to loopback addresses and always stops by itself: after the
// given transactions per connection, the given duration, or --max-time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "milter/codec.hpp"
#include "wire.hpp"

namespace milter = quorvane::milter;
namespace wire = quorvane::milterload;
using Clock = std::chrono::steady_clock;

namespace {

// ---- options -----------------------------------------------------------------

struct Options {
  std::string address = "127.0.0.1:8893";
  int connections = 1;
  int transactions = 100;  // per connection; 0 = until the duration ends
  double duration = 0;     // seconds; 0 = by count only
  double max_time = 900;   // hard limit on the whole run
  size_t body_size = 10240;
  int recipients = 1;
  std::array<double, 4> mix{100, 0, 0, 0};  // new, passed, allow, deny
  std::string seeds;
  long pid = 0;
  bool reset_hwm = false;
  std::string json;
  uint64_t seed = 1;
  double timeout = 30;  // per reply
  std::string label;
};

enum Kind { kNew = 0, kPassed = 1, kAllow = 2, kDeny = 3 };
constexpr std::array<const char*, 4> kKindNames{"new", "passed", "allow", "deny"};

[[noreturn]] void usage(const std::string& err = {}) {
  if (!err.empty()) std::fprintf(stderr, "milter_load: %s\n", err.c_str());
  std::fprintf(stderr,
               "usage: milter_load [options]\n"
               "  --address HOST:PORT     the daemon's milter socket (loopback only; default 127.0.0.1:8893)\n"
               "  --connections N         concurrent connections (default 1)\n"
               "  --transactions N        transactions per connection (default 100; 0 with --duration)\n"
               "  --duration SECONDS      run for this long (stops earlier when the count is reached)\n"
               "  --max-time SECONDS      hard limit on the whole run (default 900)\n"
               "  --body-size BYTES       body size (default 10240; suffixes k and m)\n"
               "  --recipients N          recipients per message (default 1)\n"
               "  --mix new=W,passed=W,allow=W,deny=W   weights of the sender kinds (default new=1)\n"
               "  --seeds FILE            known senders: lines 'kind ip sender rcpt[,rcpt...]' ('-' for none)\n"
               "  --pid PID               the daemon's process id, for its peak RSS\n"
               "  --reset-hwm             reset the daemon's peak RSS before the run (needs privilege)\n"
               "  --json FILE             also write the results as JSON\n"
               "  --label TEXT            a label carried into the JSON\n"
               "  --seed N                random seed (default 1)\n"
               "  --timeout SECONDS       limit for each reply (default 30)\n");
  std::exit(2);
}

size_t parse_size(const std::string& s) {
  size_t pos = 0;
  double v = std::stod(s, &pos);
  std::string suf = s.substr(pos);
  if (suf == "k" || suf == "K")
    v *= 1024;
  else if (suf == "m" || suf == "M")
    v *= 1024 * 1024;
  else if (!suf.empty())
    throw std::invalid_argument("bad size suffix");
  if (v < 0) throw std::invalid_argument("negative size");
  return size_t(v);
}

Options parse(int argc, char** argv) {
  Options o;
  auto need = [&](int& i) -> std::string {
    if (i + 1 >= argc) usage(std::string(argv[i]) + " needs a value");
    return argv[++i];
  };
  try {
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      if (a == "--address")
        o.address = need(i);
      else if (a == "--connections")
        o.connections = std::stoi(need(i));
      else if (a == "--transactions")
        o.transactions = std::stoi(need(i));
      else if (a == "--duration")
        o.duration = std::stod(need(i));
      else if (a == "--max-time")
        o.max_time = std::stod(need(i));
      else if (a == "--body-size")
        o.body_size = parse_size(need(i));
      else if (a == "--recipients")
        o.recipients = std::stoi(need(i));
      else if (a == "--seeds")
        o.seeds = need(i);
      else if (a == "--pid")
        o.pid = std::stol(need(i));
      else if (a == "--reset-hwm")
        o.reset_hwm = true;
      else if (a == "--json")
        o.json = need(i);
      else if (a == "--label")
        o.label = need(i);
      else if (a == "--seed")
        o.seed = std::stoull(need(i));
      else if (a == "--timeout")
        o.timeout = std::stod(need(i));
      else if (a == "--mix") {
        o.mix = {0, 0, 0, 0};
        std::stringstream ss(need(i));
        std::string item;
        while (std::getline(ss, item, ',')) {
          auto eq = item.find('=');
          if (eq == std::string::npos) usage("--mix wants kind=weight pairs");
          std::string k = item.substr(0, eq);
          auto it = std::find(kKindNames.begin(), kKindNames.end(), k);
          if (it == kKindNames.end()) usage("unknown kind in --mix: " + k);
          double w = std::stod(item.substr(eq + 1));
          if (w < 0) usage("negative weight in --mix");
          o.mix[size_t(it - kKindNames.begin())] = w;
        }
      } else if (a == "-h" || a == "--help")
        usage();
      else
        usage("unknown option " + a);
    }
  } catch (const std::exception& e) {
    usage(std::string("bad option value: ") + e.what());
  }
  if (o.connections < 1 || o.connections > 10000) usage("--connections must be 1..10000");
  if (o.transactions < 0) usage("--transactions must not be negative");
  if (o.transactions == 0 && o.duration <= 0) usage("give --transactions or --duration");
  if (o.max_time <= 0) usage("--max-time must be positive");
  if (o.recipients < 1 || o.recipients > 1000) usage("--recipients must be 1..1000");
  if (o.mix[0] + o.mix[1] + o.mix[2] + o.mix[3] <= 0) usage("--mix has no positive weight");
  if (o.timeout <= 0) usage("--timeout must be positive");
  return o;
}

// ---- target address (loopback only) -----------------------------------------

struct Target {
  sockaddr_storage sa{};
  socklen_t len = 0;
};

Target resolve_loopback(const std::string& addr) {
  std::string host, port;
  if (!addr.empty() && addr[0] == '[') {
    auto close = addr.find(']');
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':') usage("bad --address");
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) usage("--address wants HOST:PORT");
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  if (host.empty() || host == "localhost") host = "127.0.0.1";
  int p = 0;
  try {
    p = std::stoi(port);
  } catch (...) {
    usage("bad port in --address");
  }
  if (p < 1 || p > 65535) usage("bad port in --address");
  Target t;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&t.sa);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&t.sa);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    if ((ntohl(v4->sin_addr.s_addr) >> 24) != 127) usage("--address must be a loopback address");
    v4->sin_family = AF_INET;
    v4->sin_port = htons(uint16_t(p));
    t.len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) usage("--address must be a loopback address");
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(uint16_t(p));
    t.len = sizeof(sockaddr_in6);
  } else {
    usage("--address must be a numeric loopback address or localhost");
  }
  return t;
}

// ---- seeds --------------------------------------------------------------------

struct Seed {
  std::string ip;
  std::string sender;
  std::vector<std::string> rcpts;
};

struct Seeds {
  std::array<std::vector<Seed>, 4> by_kind;
  // Passed triplets grouped by client address, so a connection's
  // transactions come from its own network as a real client's do.
  std::vector<std::string> passed_ips;
  std::unordered_map<std::string, std::vector<size_t>> passed_by_ip;
};

Seeds load_seeds(const std::string& path) {
  Seeds s;
  if (path.empty()) return s;
  std::ifstream in(path);
  if (!in) usage("cannot read the seed file " + path);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::string kind, ip, sender, rcpts;
    if (!(ls >> kind >> ip >> sender >> rcpts)) usage(fmt::format("{}:{}: want 'kind ip sender rcpts'", path, n));
    auto it = std::find(kKindNames.begin(), kKindNames.end(), kind);
    if (it == kKindNames.end()) usage(fmt::format("{}:{}: unknown kind {}", path, n, kind));
    Seed sd;
    sd.ip = ip == "-" ? "" : ip;
    sd.sender = sender == "-" ? "" : sender;
    if (rcpts != "-") {
      std::stringstream rs(rcpts);
      std::string r;
      while (std::getline(rs, r, ',')) sd.rcpts.push_back(r);
    }
    size_t k = size_t(it - kKindNames.begin());
    if (k == kPassed) {
      if (sd.ip.empty() || sd.rcpts.empty())
        usage(fmt::format("{}:{}: a passed seed needs an ip and recipients", path, n));
      auto& v = s.passed_by_ip[sd.ip];
      if (v.empty()) s.passed_ips.push_back(sd.ip);
      v.push_back(s.by_kind[k].size());
    }
    s.by_kind[k].push_back(std::move(sd));
  }
  return s;
}

// ---- statistics ----------------------------------------------------------------

enum Stage { sNegotiate, sConnect, sHelo, sMail, sRcpt, sData, sHeader, sEoh, sBody, sEom, sTxn, kStages };
constexpr std::array<const char*, kStages> kStageNames{"negotiate", "connect", "helo", "mail", "rcpt", "data",
                                                       "header",    "eoh",     "body", "eom",  "txn"};

struct Stats {
  std::array<std::vector<float>, kStages> lat_us;
  std::map<std::string, uint64_t> answers;   // "stage:answer"
  std::map<std::string, uint64_t> outcomes;  // "kind:outcome"
  std::map<std::string, uint64_t> errors;    // error text
  uint64_t txns = 0;                         // transactions that got their last answer
  uint64_t eoms = 0;                         // of which reached end of message
  uint64_t connections = 0;                  // connections opened (reconnects included)

  void merge(const Stats& o) {
    for (size_t i = 0; i < kStages; ++i) lat_us[i].insert(lat_us[i].end(), o.lat_us[i].begin(), o.lat_us[i].end());
    for (auto& [k, v] : o.answers) answers[k] += v;
    for (auto& [k, v] : o.outcomes) outcomes[k] += v;
    for (auto& [k, v] : o.errors) errors[k] += v;
    txns += o.txns;
    eoms += o.eoms;
    connections += o.connections;
  }
};

double pct(std::vector<float>& v, double p) {
  if (v.empty()) return 0;
  size_t idx = size_t(std::min<double>(double(v.size() - 1), p / 100.0 * double(v.size() - 1) + 0.5));
  std::nth_element(v.begin(), v.begin() + long(idx), v.end());
  return v[idx];
}

// ---- the connection ------------------------------------------------------------

struct ProtoError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Conn {
 public:
  Conn(const Target& t, double timeout) {
    fd_ = ::socket(t.sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw ProtoError(fmt::format("socket: {}", std::strerror(errno)));
    timeval tv{};
    tv.tv_sec = time_t(timeout);
    tv.tv_usec = suseconds_t((timeout - double(tv.tv_sec)) * 1e6);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&t.sa), t.len) != 0) {
      int e = errno;
      ::close(fd_);
      fd_ = -1;
      throw ProtoError(fmt::format("connect: {}", std::strerror(e)));
    }
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw ProtoError(errno == EAGAIN ? "write timeout" : fmt::format("write: {}", std::strerror(errno)));
      }
      bytes.remove_prefix(size_t(n));
    }
  }

  wire::Reply read() {
    for (;;) {
      auto p = framer_.next();
      if (!p) throw ProtoError("bad frame: " + p.error().text());
      if (*p) {
        auto r = wire::decode_reply(**p);
        if (!r) throw ProtoError(r.error().text());
        return std::move(*r);
      }
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) throw ProtoError("connection closed by the daemon");
      if (n < 0) {
        if (errno == EINTR) continue;
        throw ProtoError(errno == EAGAIN ? "read timeout" : fmt::format("read: {}", std::strerror(errno)));
      }
      framer_.feed(std::string_view(buf, size_t(n)));
    }
  }

  // The final answer to a stage; modification requests may come first.
  char answer(std::vector<wire::Reply>* mods = nullptr) {
    for (;;) {
      wire::Reply r = read();
      if (r.code == 'p') continue;  // progress: keep waiting
      if (wire::is_final(r.code)) return r.code;
      if (!mods) throw ProtoError(fmt::format("modification request '{}' outside end of message", r.code));
      mods->push_back(std::move(r));
    }
  }

 private:
  int fd_ = -1;
  milter::Framer framer_;
};

// ---- message content -----------------------------------------------------------

// Body text: words of the statistical model's vocabulary (w<n>), a few words
// the signatures look for, a link, CRLF line ends.
std::string make_body(size_t size, std::mt19937_64& rng) {
  static const char* spam_words[] = {"free",  "winner",      "offer",   "viagra", "lottery",
                                     "click", "unsubscribe", "invoice", "urgent", "bitcoin"};
  std::string b;
  b.reserve(size + 100);
  std::uniform_int_distribution<int> word(1, 200000);
  std::uniform_int_distribution<int> spam(0, 9);
  std::uniform_int_distribution<int> pick(0, 39);
  size_t line = 0;
  while (b.size() < size) {
    std::string w;
    int p = pick(rng);
    if (p == 0)
      w = spam_words[spam(rng)];
    else if (p == 1)
      w = fmt::format("https://shop{}.example.com/p?id={}", spam(rng), word(rng));
    else
      w = fmt::format("w{}", word(rng));
    if (line + w.size() + 1 > 76) {
      b.append("\r\n");
      line = 0;
    } else if (line > 0) {
      b.push_back(' ');
      ++line;
    }
    b.append(w);
    line += w.size();
  }
  b.resize(size);
  return b;
}

struct Shared {
  Options opt;
  Target target;
  Seeds seeds;
  std::atomic<bool> stop{false};
  Clock::time_point deadline;
};

class Worker {
 public:
  Worker(Shared& sh, int id) : sh_(sh), id_(id), rng_(sh.opt.seed * 1000003 + uint64_t(id)) {
    std::discrete_distribution<int> d(sh.opt.mix.begin(), sh.opt.mix.end());
    kind_ = d;
  }

  void run() {
    int done = 0;
    const int want = sh_.opt.transactions;
    while (!stopping() && (want == 0 || done < want)) {
      try {
        open();
        while (!stopping() && (want == 0 || done < want)) {
          transaction();
          ++done;
        }
        conn_->send(milter::encode(milter::cmd::Quit));
        conn_.reset();
      } catch (const ProtoError& e) {
        ++st.errors[e.what()];
        conn_.reset();
        ++done;  // a failed transaction counts against the budget, so a dead daemon ends the run
        if (!stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }

  Stats st;

 private:
  bool stopping() const { return sh_.stop.load(std::memory_order_relaxed) || Clock::now() >= sh_.deadline; }

  template <class F>
  char timed(Stage s, F&& f) {
    auto t0 = Clock::now();
    char c = f();
    st.lat_us[s].push_back(float(std::chrono::duration<double, std::micro>(Clock::now() - t0).count()));
    return c;
  }

  void count(Stage s, char code) { ++st.answers[fmt::format("{}:{}", kStageNames[s], wire::reply_name(code))]; }

  void open() {
    conn_ = std::make_unique<Conn>(sh_.target, sh_.opt.timeout);
    ++st.connections;
    // The connection's client address: a network that has passed triplets
    // when there are any, otherwise a random documentation-range address.
    if (!sh_.seeds.passed_ips.empty()) {
      std::uniform_int_distribution<size_t> d(0, sh_.seeds.passed_ips.size() - 1);
      ip_ = sh_.seeds.passed_ips[d(rng_)];
    } else {
      std::uniform_int_distribution<int> o(1, 254);
      ip_ = fmt::format("198.51.{}.{}", o(rng_), o(rng_));
    }
    // Postfix with milter_protocol = 6 offers every action and every protocol step flag it knows.
    char c = timed(sNegotiate, [&] {
      conn_->send(milter::encode_optneg(6, 0x1ff, 0x1fffff));
      wire::Reply r = conn_->read();
      if (r.code != milter::reply::OptNeg) throw ProtoError(fmt::format("negotiation answered '{}'", r.code));
      return milter::reply::Continue;
    });
    (void)c;
    c = timed(sConnect, [&] {
      conn_->send(wire::encode_macros(milter::cmd::Connect, {{"j", "mx.example.org"},
                                                             {"{daemon_name}", "mx.example.org"},
                                                             {"v", "Postfix 3.7.11"},
                                                             {"_", fmt::format("client.example [{}]", ip_)},
                                                             {"{client_addr}", ip_}}));
      conn_->send(wire::encode_connect("client.example", ip_, 40000));
      return conn_->answer();
    });
    count(sConnect, c);
    if (c != milter::reply::Continue) throw ProtoError("connect not continued");
    c = timed(sHelo, [&] {
      conn_->send(wire::encode_helo("client.example"));
      return conn_->answer();
    });
    count(sHelo, c);
    if (c != milter::reply::Continue) throw ProtoError("HELO not continued");
  }

  std::string new_rcpt() {
    std::uniform_int_distribution<int> u(0, 4999);
    return fmt::format("user{}@example.org", u(rng_));
  }

  void transaction() {
    const int kind = kind_(rng_);
    std::string sender;
    std::vector<std::string> rcpts;
    auto pick = [&](const std::vector<Seed>& v) -> const Seed& {
      std::uniform_int_distribution<size_t> d(0, v.size() - 1);
      return v[d(rng_)];
    };
    switch (kind) {
      case kNew: sender = fmt::format("bulk@n{:x}.new.example", rng_()); break;
      case kPassed: {
        const auto& idx = sh_.seeds.passed_by_ip.at(ip_);
        std::uniform_int_distribution<size_t> d(0, idx.size() - 1);
        const Seed& s = sh_.seeds.by_kind[kPassed][idx[d(rng_)]];
        sender = s.sender;
        for (const auto& r : s.rcpts)
          if (int(rcpts.size()) < sh_.opt.recipients) rcpts.push_back(r);
        break;
      }
      default: sender = pick(sh_.seeds.by_kind[size_t(kind)]).sender; break;
    }
    while (int(rcpts.size()) < sh_.opt.recipients) rcpts.push_back(new_rcpt());
    const std::string qid = fmt::format("{:X}{:06X}", id_ + 0x100, ++serial_);
    const std::string kname = kKindNames[size_t(kind)];
    auto t0 = Clock::now();
    auto finish = [&](const std::string& outcome) {
      st.lat_us[sTxn].push_back(float(std::chrono::duration<double, std::micro>(Clock::now() - t0).count()));
      ++st.outcomes[kname + ":" + outcome];
      ++st.txns;
    };

    char c = timed(sMail, [&] {
      conn_->send(wire::encode_macros(milter::cmd::Mail, {{"i", qid}, {"{mail_addr}", sender}}));
      conn_->send(wire::encode_address(milter::cmd::Mail, sender, {fmt::format("SIZE={}", sh_.opt.body_size + 600)}));
      return conn_->answer();
    });
    count(sMail, c);
    if (c != milter::reply::Continue) {
      conn_->send(milter::encode(milter::cmd::Abort));
      finish(fmt::format("mail-{}", wire::reply_name(c)));
      return;
    }
    int accepted = 0;
    char last_refusal = 0;
    for (const auto& r : rcpts) {
      c = timed(sRcpt, [&] {
        conn_->send(wire::encode_macros(milter::cmd::Rcpt, {{"{rcpt_addr}", r}}));
        conn_->send(wire::encode_address(milter::cmd::Rcpt, r));
        return conn_->answer();
      });
      count(sRcpt, c);
      if (c == milter::reply::Continue)
        ++accepted;
      else
        last_refusal = c;
    }
    if (accepted == 0) {
      conn_->send(milter::encode(milter::cmd::Abort));
      finish(fmt::format("rcpt-{}", wire::reply_name(last_refusal)));
      return;
    }
    c = timed(sData, [&] {
      conn_->send(milter::encode(milter::cmd::Data));
      return conn_->answer();
    });
    count(sData, c);
    if (c != milter::reply::Continue) throw ProtoError(fmt::format("DATA answered {}", wire::reply_name(c)));

    std::uniform_int_distribution<int> subj(0, 9);
    static const char* subjects[] = {
        "Quarterly report",  "Meeting tomorrow",    "Your invoice 4411", "FREE offer inside", "Re: lunch",
        "Winner! claim now", "Newsletter December", "Password reset",    "Shipping update",   "Limited time offer"};
    const std::vector<std::pair<std::string, std::string>> headers{
        {"Received",
         fmt::format("from client.example (client.example [{}]) by mx.example.org (Postfix) with ESMTPS id {}", ip_,
                     qid)},
        {"Authentication-Results", "mx.example.org; spf=pass smtp.mailfrom=" + sender + "; dkim=none; dmarc=none"},
        {"From", fmt::format("Sender <{}>", sender)},
        {"To", rcpts.front()},
        {"Subject", subjects[subj(rng_)]},
        {"Date", "Wed, 16 Dec 2026 14:00:00 +0000"},
        {"Message-ID", fmt::format("<{}@client.example>", qid)},
        {"MIME-Version", "1.0"},
        {"Content-Type", "text/plain; charset=utf-8"},
        {"X-Mailer", "MassMailer 2.1"},
    };
    for (const auto& [n, v] : headers) {
      c = timed(sHeader, [&] {
        conn_->send(wire::encode_header(n, v));
        return conn_->answer();
      });
      if (c != milter::reply::Continue) throw ProtoError(fmt::format("header answered {}", wire::reply_name(c)));
    }
    c = timed(sEoh, [&] {
      conn_->send(milter::encode(milter::cmd::EndHeaders));
      return conn_->answer();
    });
    if (c != milter::reply::Continue) throw ProtoError(fmt::format("end of headers answered {}", wire::reply_name(c)));
    // A few different bodies per connection (one for large bodies, to keep
    // the generator's own memory small), so the scores vary.
    if (bodies_.empty()) {
      size_t n = sh_.opt.body_size > 256 * 1024 ? 1 : 4;
      for (size_t i = 0; i < n; ++i) bodies_.push_back(make_body(sh_.opt.body_size, rng_));
    }
    const std::string& body = bodies_[std::uniform_int_distribution<size_t>(0, bodies_.size() - 1)(rng_)];
    // Postfix sends the body in chunks of at most 65535 bytes.
    for (size_t off = 0; off < body.size(); off += 65535) {
      std::string_view chunk = std::string_view(body).substr(off, 65535);
      c = timed(sBody, [&] {
        conn_->send(milter::encode(milter::cmd::Body, chunk));
        return conn_->answer();
      });
      if (c != milter::reply::Continue) throw ProtoError(fmt::format("body answered {}", wire::reply_name(c)));
    }
    std::vector<wire::Reply> mods;
    c = timed(sEom, [&] {
      conn_->send(wire::encode_macros(milter::cmd::BodyEnd, {{"i", qid}}));
      conn_->send(milter::encode(milter::cmd::BodyEnd));
      return conn_->answer(&mods);
    });
    count(sEom, c);
    ++st.eoms;
    std::string outcome(wire::reply_name(c));
    if (c == milter::reply::Accept || c == milter::reply::Continue) {
      bool quarantined = false, tagged = false;
      for (const auto& m : mods) {
        if (m.code == milter::reply::Quarantine) quarantined = true;
        if (m.code == milter::reply::AddHeader && m.name == "X-Spam-Status") tagged = true;
      }
      outcome = quarantined ? "quarantine" : tagged ? "tag" : "accept";
    }
    for (const auto& m : mods) ++st.answers[fmt::format("eom-mod:{}", m.code)];
    finish("eom-" + outcome);
  }

  Shared& sh_;
  int id_;
  std::mt19937_64 rng_;
  std::discrete_distribution<int> kind_;
  std::unique_ptr<Conn> conn_;
  std::string ip_;
  std::vector<std::string> bodies_;
  uint64_t serial_ = 0;
};

// ---- the daemon's memory -------------------------------------------------------

long status_kib(long pid, const char* key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  size_t klen = std::strlen(key);
  while (std::getline(in, line))
    if (line.compare(0, klen, key) == 0 && line.size() > klen && line[klen] == ':')
      return std::stol(line.substr(klen + 1));
  return -1;
}

std::string json_str(std::string_view s) {
  std::string o = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') o.push_back('\\');
    if (uint8_t(c) < 0x20) {
      o += fmt::format("\\u{:04x}", unsigned(uint8_t(c)));
      continue;
    }
    o.push_back(c);
  }
  o.push_back('"');
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Shared sh;
  sh.opt = parse(argc, argv);
  const Options& o = sh.opt;
  sh.target = resolve_loopback(o.address);
  sh.seeds = load_seeds(o.seeds);
  if (o.mix[kPassed] > 0 && sh.seeds.by_kind[kPassed].empty())
    usage("the mix asks for passed senders; the seed file has none");
  if (o.mix[kAllow] > 0 && sh.seeds.by_kind[kAllow].empty())
    usage("the mix asks for allow senders; the seed file has none");
  if (o.mix[kDeny] > 0 && sh.seeds.by_kind[kDeny].empty())
    usage("the mix asks for deny senders; the seed file has none");
  if (o.pid > 0 && status_kib(o.pid, "VmRSS") < 0) usage(fmt::format("no process {}", o.pid));

  long rss_before = -1;
  if (o.pid > 0) {
    if (o.reset_hwm) {
      std::ofstream cr(fmt::format("/proc/{}/clear_refs", o.pid));
      cr << "5";
      cr.flush();
      if (!cr) std::fprintf(stderr, "milter_load: cannot reset the peak RSS of %ld\n", o.pid);
    }
    rss_before = status_kib(o.pid, "VmRSS");
  }

  auto start = Clock::now();
  double limit = o.max_time;
  if (o.duration > 0) limit = std::min(limit, o.duration);
  sh.deadline = start + std::chrono::microseconds(int64_t(limit * 1e6));

  // Samples the daemon's resident size while the load runs.
  std::atomic<long> rss_peak_sampled{-1};
  std::atomic<bool> sampling{true};
  std::thread sampler;
  if (o.pid > 0) {
    sampler = std::thread([&] {
      while (sampling.load()) {
        long v = status_kib(o.pid, "VmRSS");
        if (v > rss_peak_sampled.load()) rss_peak_sampled.store(v);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }

  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<std::thread> threads;
  for (int i = 0; i < o.connections; ++i) workers.push_back(std::make_unique<Worker>(sh, i));
  for (int i = 0; i < o.connections; ++i) threads.emplace_back([w = workers[size_t(i)].get()] { w->run(); });
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  sampling.store(false);
  if (sampler.joinable()) sampler.join();

  Stats total;
  for (auto& w : workers) total.merge(w->st);
  uint64_t nerr = 0;
  for (auto& [k, v] : total.errors) nerr += v;

  long hwm = o.pid > 0 ? status_kib(o.pid, "VmHWM") : -1;
  long rss_after = o.pid > 0 ? status_kib(o.pid, "VmRSS") : -1;

  const double tps = elapsed > 0 ? double(total.txns) / elapsed : 0;
  const double eom_ps = elapsed > 0 ? double(total.eoms) / elapsed : 0;
  std::printf(
      "milter_load %s: %d connection(s), body %zu bytes, %d recipient(s), mix new=%g passed=%g allow=%g deny=%g\n",
      o.label.c_str(), o.connections, o.body_size, o.recipients, o.mix[0], o.mix[1], o.mix[2], o.mix[3]);
  std::printf(
      "  %llu transactions in %.2f s: %.1f tps (%.1f messages/s reached end of message); %llu connection(s) opened; "
      "%llu error(s)\n",
      (unsigned long long)total.txns, elapsed, tps, eom_ps, (unsigned long long)total.connections,
      (unsigned long long)nerr);
  std::printf("  %-10s %9s %10s %10s %10s\n", "stage", "count", "p50 ms", "p99 ms", "max ms");
  std::array<std::array<double, 3>, kStages> q{};
  for (size_t i = 0; i < kStages; ++i) {
    auto& v = total.lat_us[i];
    if (v.empty()) continue;
    q[i] = {pct(v, 50) / 1000, pct(v, 99) / 1000, double(*std::max_element(v.begin(), v.end())) / 1000};
    std::printf("  %-10s %9zu %10.3f %10.3f %10.3f\n", kStageNames[i], v.size(), q[i][0], q[i][1], q[i][2]);
  }
  std::printf("  answers:");
  for (auto& [k, v] : total.answers) std::printf(" %s=%llu", k.c_str(), (unsigned long long)v);
  std::printf("\n  outcomes:");
  for (auto& [k, v] : total.outcomes) std::printf(" %s=%llu", k.c_str(), (unsigned long long)v);
  std::printf("\n");
  for (auto& [k, v] : total.errors) std::printf("  error x%llu: %s\n", (unsigned long long)v, k.c_str());
  if (o.pid > 0)
    std::printf("  daemon %ld: RSS %ld KiB before, %ld KiB after, sampled peak %ld KiB, VmHWM %ld KiB%s\n", o.pid,
                rss_before, rss_after, rss_peak_sampled.load(), hwm, o.reset_hwm ? " (reset before the run)" : "");

  if (!o.json.empty()) {
    std::string j = "{";
    j += fmt::format("\"label\":{},\"connections\":{},\"body_size\":{},\"recipients\":{},", json_str(o.label),
                     o.connections, o.body_size, o.recipients);
    j += fmt::format("\"mix\":{{\"new\":{},\"passed\":{},\"allow\":{},\"deny\":{}}},", o.mix[0], o.mix[1], o.mix[2],
                     o.mix[3]);
    j += fmt::format("\"elapsed_s\":{:.3f},\"transactions\":{},\"tps\":{:.2f},\"eom_per_s\":{:.2f},\"errors\":{},",
                     elapsed, total.txns, tps, eom_ps, nerr);
    j += "\"stages\":{";
    bool first = true;
    for (size_t i = 0; i < kStages; ++i) {
      if (total.lat_us[i].empty()) continue;
      if (!first) j += ",";
      first = false;
      j += fmt::format("\"{}\":{{\"count\":{},\"p50_ms\":{:.3f},\"p99_ms\":{:.3f},\"max_ms\":{:.3f}}}", kStageNames[i],
                       total.lat_us[i].size(), q[i][0], q[i][1], q[i][2]);
    }
    j += "},\"answers\":{";
    first = true;
    for (auto& [k, v] : total.answers) {
      j += fmt::format("{}{}:{}", first ? "" : ",", json_str(k), v);
      first = false;
    }
    j += "},\"outcomes\":{";
    first = true;
    for (auto& [k, v] : total.outcomes) {
      j += fmt::format("{}{}:{}", first ? "" : ",", json_str(k), v);
      first = false;
    }
    j += "},\"error_texts\":{";
    first = true;
    for (auto& [k, v] : total.errors) {
      j += fmt::format("{}{}:{}", first ? "" : ",", json_str(k), v);
      first = false;
    }
    j += fmt::format("}},\"rss_before_kib\":{},\"rss_after_kib\":{},\"rss_peak_sampled_kib\":{},\"vmhwm_kib\":{}}}\n",
                     rss_before, rss_after, rss_peak_sampled.load(), hwm);
    std::ofstream out(o.json);
    out << j;
    if (!out) {
      std::fprintf(stderr, "milter_load: cannot write %s\n", o.json.c_str());
      return 1;
    }
  }
  return nerr > 0 ? 3 : 0;
}
