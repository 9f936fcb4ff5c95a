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
  // The default target; it has to be a loopback address because ResolveLoopback rejects anything
  // else.
  std::string Address = "127.0.0.1:8893";
  // Each connection gets its own Worker and thread; Parse allows 1 to 10000.
  int Connections = 1;
  int Transactions = 100;  // per connection; 0 = until the duration ends
  double Duration = 0;     // seconds; 0 = by count only
  double MaxTime = 900;    // hard limit on the whole run
  // Body bytes per message; it also sets the SIZE parameter on MAIL and decides how many bodies a
  // worker prepares.
  size_t BodySize = 10240;
  bool BodyFF = false;  // bodies of 0xFF bytes (no UTF-8) instead of words
  // Recipients per transaction, 1 to 1000; a passed seed supplies some of them and NewRcpt fills
  // the rest.
  int Recipients = 1;
  std::array<double, 4> Mix{100, 0, 0, 0};  // new, passed, allow, deny
  // Path of the seed file; when it is empty no file is read, so every kind but new must then have
  // weight 0.
  std::string Seeds;
  // Process id of the daemon whose memory is read from /proc; 0 turns memory reporting off.
  long Pid = 0;
  // Whether to write to the daemon's clear_refs before the run, so that VmHWM covers this run
  // only.
  bool ResetHwm = false;
  // Output path for the JSON results; when it is empty no JSON is written.
  std::string Json;
  // Base of each worker's random seed; the same value repeats the same senders, recipients,
  // subjects and bodies for each worker.
  uint64_t Seed = 1;
  double Timeout = 30;  // per reply
  std::string Label;
};

// The values index Mix, KindNames and Seeds::ByKind, so this order must match the order of those
// arrays.
enum Kind { KNew = 0, KPassed = 1, KAllow = 2, KDeny = 3 };
constexpr std::array<const char*, 4> KindNames{"new", "passed", "allow", "deny"};

// Prints err when one is given, then the option list, and ends the process with status 2; callers
// inside Parse rely on it never returning.
[[noreturn]] void Usage(const std::string& err = {}) {
  if (!err.empty()) std::fprintf(stderr, "milter_load: %s\n", err.c_str());
  std::fprintf(stderr,
               "usage: milter_load [options]\n"
               "  --address HOST:PORT     the daemon's milter socket (loopback only; default 127.0.0.1:8893)\n"
               "  --connections N         concurrent connections (default 1)\n"
               "  --transactions N        transactions per connection (default 100; 0 with --duration)\n"
               "  --duration SECONDS      run for this long (stops earlier when the count is reached)\n"
               "  --max-time SECONDS      hard limit on the whole run (default 900)\n"
               "  --body-size BYTES       body size (default 10240; suffixes k and m)\n"
               "  --body-kind words|ff    body of words (default) or of 0xFF bytes, which are no UTF-8\n"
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

// Reads a number with an optional k or m suffix in powers of 1024: "10k" gives 10240 and "1.5m"
// gives 1572864. Other suffixes and negative values throw invalid_argument, which Parse turns into
// a usage error; a fractional byte count is truncated.
size_t ParseSize(const std::string& s) {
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

// Reads the options in order, so a later option overrides an earlier one, then checks ranges and
// combinations; every failure goes through Usage and exits.
Options Parse(int argc, char** argv) {
  Options o;
  // Returns the value after option i and advances i past it, so the loop goes on at the next
  // option; an option at the end of argv with no value is a usage error.
  auto need = [&](int& i) -> std::string {
    if (i + 1 >= argc) Usage(std::string(argv[i]) + " needs a value");
    return argv[++i];
  };
  // std::stoi, std::stod and ParseSize throw on text that is not a number; the catch below turns
  // that into a usage error.
  try {
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      if (a == "--address")
        o.Address = need(i);
      else if (a == "--connections")
        o.Connections = std::stoi(need(i));
      else if (a == "--transactions")
        o.Transactions = std::stoi(need(i));
      else if (a == "--duration")
        o.Duration = std::stod(need(i));
      else if (a == "--max-time")
        o.MaxTime = std::stod(need(i));
      else if (a == "--body-size")
        o.BodySize = ParseSize(need(i));
      else if (a == "--body-kind") {
        const std::string k = need(i);
        if (k != "words" && k != "ff") Usage("--body-kind wants words or ff");
        o.BodyFF = k == "ff";
      } else if (a == "--recipients")
        o.Recipients = std::stoi(need(i));
      else if (a == "--seeds")
        o.Seeds = need(i);
      else if (a == "--pid")
        o.Pid = std::stol(need(i));
      else if (a == "--reset-hwm")
        o.ResetHwm = true;
      else if (a == "--json")
        o.Json = need(i);
      else if (a == "--label")
        o.Label = need(i);
      else if (a == "--seed")
        o.Seed = std::stoull(need(i));
      else if (a == "--timeout")
        o.Timeout = std::stod(need(i));
      else if (a == "--mix") {
        // Kinds not named in --mix get weight 0 instead of keeping the default new=100. For
        // example "--mix new=3,deny=1" sends about three new senders for each deny sender. A kind
        // given twice keeps its last weight.
        o.Mix = {0, 0, 0, 0};
        std::stringstream ss(need(i));
        std::string item;
        while (std::getline(ss, item, ',')) {
          auto eq = item.find('=');
          if (eq == std::string::npos) Usage("--mix wants kind=weight pairs");
          std::string k = item.substr(0, eq);
          auto it = std::find(KindNames.begin(), KindNames.end(), k);
          if (it == KindNames.end()) Usage("unknown kind in --mix: " + k);
          double w = std::stod(item.substr(eq + 1));
          if (w < 0) Usage("negative weight in --mix");
          o.Mix[size_t(it - KindNames.begin())] = w;
        }
      } else if (a == "-h" || a == "--help")
        Usage();
      else
        Usage("unknown option " + a);
    }
  } catch (const std::exception& e) {
    Usage(std::string("bad option value: ") + e.what());
  }
  if (o.Connections < 1 || o.Connections > 10000) Usage("--connections must be 1..10000");
  if (o.Transactions < 0) Usage("--transactions must not be negative");
  // A --transactions of 0 means run until the deadline, so it needs a positive --duration.
  if (o.Transactions == 0 && o.Duration <= 0) Usage("give --transactions or --duration");
  if (o.MaxTime <= 0) Usage("--max-time must be positive");
  if (o.Recipients < 1 || o.Recipients > 1000) Usage("--recipients must be 1..1000");
  // The discrete_distribution in Worker needs at least one positive weight.
  if (o.Mix[0] + o.Mix[1] + o.Mix[2] + o.Mix[3] <= 0) Usage("--mix has no positive weight");
  if (o.Timeout <= 0) Usage("--timeout must be positive");
  return o;
}

// ---- target address (loopback only) -----------------------------------------

struct Target {
  sockaddr_storage Sa{};
  socklen_t Len = 0;
};

Target ResolveLoopback(const std::string& addr) {
  std::string host, port;
  if (!addr.empty() && addr[0] == '[') {
    auto close = addr.find(']');
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':') Usage("bad --address");
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) Usage("--address wants HOST:PORT");
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  if (host.empty() || host == "localhost") host = "127.0.0.1";
  int p = 0;
  try {
    p = std::stoi(port);
  } catch (...) {
    Usage("bad port in --address");
  }
  if (p < 1 || p > 65535) Usage("bad port in --address");
  Target t;
  // Both pointers view the same zeroed storage, and only the one for the family that parsed gets
  // filled in.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&t.Sa);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&t.Sa);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    // The address is stored in network order, so after ntohl the top byte is the first octet,
    // which must be 127.
    if ((ntohl(v4->sin_addr.s_addr) >> 24) != 127) Usage("--address must be a loopback address");
    v4->sin_family = AF_INET;
    v4->sin_port = htons(uint16_t(p));
    t.Len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) Usage("--address must be a loopback address");
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(uint16_t(p));
    t.Len = sizeof(sockaddr_in6);
  } else {
    Usage("--address must be a numeric loopback address or localhost");
  }
  return t;
}

// ---- seeds --------------------------------------------------------------------

struct Seed {
  std::string Ip;
  std::string Sender;
  std::vector<std::string> Rcpts;
};

// ByKind holds every seed line, indexed by Kind; passed seeds are also indexed by client address
// so that a connection can pick triplets for its own address.
struct Seeds {
  std::array<std::vector<Seed>, 4> ByKind;
  // Passed triplets grouped by client address, so a connection's
  // transactions come from its own network as a real client's do.
  std::vector<std::string> PassedIps;
  // Maps a client address to positions in ByKind[KPassed].
  std::unordered_map<std::string, std::vector<size_t>> PassedByIp;
};

// Parses lines of kind, address, sender and comma-separated recipients. Blank lines and lines
// starting with # are skipped, a - field means empty, and fields after the fourth are ignored.
// Errors give the file and line number and exit through Usage.
Seeds LoadSeeds(const std::string& path) {
  Seeds s;
  if (path.empty()) return s;
  std::ifstream in(path);
  if (!in) Usage("cannot read the seed file " + path);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::string kind, ip, sender, rcpts;
    if (!(ls >> kind >> ip >> sender >> rcpts)) Usage(fmt::format("{}:{}: want 'kind ip sender rcpts'", path, n));
    auto it = std::find(KindNames.begin(), KindNames.end(), kind);
    if (it == KindNames.end()) Usage(fmt::format("{}:{}: unknown kind {}", path, n, kind));
    Seed sd;
    sd.Ip = ip == "-" ? "" : ip;
    sd.Sender = sender == "-" ? "" : sender;
    if (rcpts != "-") {
      std::stringstream rs(rcpts);
      std::string r;
      while (std::getline(rs, r, ',')) sd.Rcpts.push_back(r);
    }
    size_t k = size_t(it - KindNames.begin());
    if (k == KPassed) {
      if (sd.Ip.empty() || sd.Rcpts.empty())
        Usage(fmt::format("{}:{}: a passed seed needs an ip and recipients", path, n));
      // The recorded position is ByKind[k].size() before the push below, which is the index the
      // seed is about to get; the push must stay after this block.
      auto& v = s.PassedByIp[sd.Ip];
      // The first seed seen for an address adds that address to PassedIps, so each address appears
      // there once.
      if (v.empty()) s.PassedIps.push_back(sd.Ip);
      v.push_back(s.ByKind[k].size());
    }
    s.ByKind[k].push_back(std::move(sd));
  }
  return s;
}

// ---- statistics ----------------------------------------------------------------

enum Stage { SNegotiate, SConnect, SHelo, SMail, SRcpt, SData, SHeader, SEoh, SBody, SEom, STxn, StageCount };
// Indexed by Stage, so its order must follow the enum.
constexpr std::array<const char*, StageCount> StageNames{"negotiate", "connect", "helo", "mail", "rcpt", "data",
                                                         "header",    "eoh",     "body", "eom",  "txn"};

// Per-worker counters. One thread owns them while the load runs, and main combines them after
// every thread has joined, so no locking is needed.
struct Stats {
  // Latency in microseconds for each stage, one entry per timed call; STxn holds whole
  // transactions.
  std::array<std::vector<float>, StageCount> LatUs;
  std::map<std::string, uint64_t> Answers;   // "stage:answer"
  std::map<std::string, uint64_t> Outcomes;  // "kind:outcome"
  std::map<std::string, uint64_t> Errors;    // error text
  uint64_t Txns = 0;                         // transactions that got their last answer
  uint64_t Eoms = 0;                         // of which reached end of message
  uint64_t Connections = 0;                  // connections opened (reconnects included)

  // Appends the other worker's latency samples and adds its counts key by key, so percentiles are
  // taken over all connections together.
  void Merge(const Stats& o) {
    for (size_t i = 0; i < StageCount; ++i) LatUs[i].insert(LatUs[i].end(), o.LatUs[i].begin(), o.LatUs[i].end());
    for (auto& [k, v] : o.Answers) Answers[k] += v;
    for (auto& [k, v] : o.Outcomes) Outcomes[k] += v;
    for (auto& [k, v] : o.Errors) Errors[k] += v;
    Txns += o.Txns;
    Eoms += o.Eoms;
    Connections += o.Connections;
  }
};

// Returns the p-th percentile by nearest rank: the index p/100 × (n − 1), rounded to nearest. For
// n = 1000 and p = 99 that is 989.51, giving index 989. nth_element reorders v in place, which
// does not affect a later max_element call.
double Pct(std::vector<float>& v, double p) {
  if (v.empty()) return 0;
  size_t idx = size_t(std::min<double>(double(v.size() - 1), p / 100.0 * double(v.size() - 1) + 0.5));
  std::nth_element(v.begin(), v.begin() + long(idx), v.end());
  return v[idx];
}

// ---- the connection ------------------------------------------------------------

struct ProtoError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Owns one TCP socket to the daemon and a framer that cuts the byte stream into replies; it cannot
// be copied because the destructor closes the socket.
class Conn {
 public:
  Conn(const Target& t, double timeout) {
    fd_ = ::socket(t.Sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw ProtoError(fmt::format("socket: {}", std::strerror(errno)));
    timeval tv{};
    // The timeout is split into seconds and microseconds for timeval, so 2.5 gives 2 s and 500000
    // µs. A send or receive that waits longer fails with EAGAIN, which Send and Read report as a
    // timeout.
    tv.tv_sec = time_t(timeout);
    tv.tv_usec = suseconds_t((timeout - double(tv.tv_sec)) * 1e6);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&t.Sa), t.Len) != 0) {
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

  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      // send may write only part of the buffer, so the loop goes on from where it stopped;
      // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw ProtoError(errno == EAGAIN ? "write timeout" : fmt::format("write: {}", std::strerror(errno)));
      }
      bytes.remove_prefix(size_t(n));
    }
  }

  // Returns the next complete reply and reads from the socket only while the framer holds no whole
  // frame; bytes beyond that frame stay in the framer for the next call.
  wire::Reply Read() {
    for (;;) {
      // An error means the bytes cannot be framed, and an empty result means more bytes are
      // needed.
      auto p = framer_.Next();
      if (!p) throw ProtoError("bad frame: " + p.error().Text());
      if (*p) {
        auto r = wire::DecodeReply(**p);
        if (!r) throw ProtoError(r.error().Text());
        return std::move(*r);
      }
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // recv returns 0 when the daemon has closed its end.
      if (n == 0) throw ProtoError("connection closed by the daemon");
      if (n < 0) {
        if (errno == EINTR) continue;
        throw ProtoError(errno == EAGAIN ? "read timeout" : fmt::format("read: {}", std::strerror(errno)));
      }
      framer_.Feed(std::string_view(buf, size_t(n)));
    }
  }

  // The final answer to a stage; modification requests may come first.
  char Answer(std::vector<wire::Reply>* mods = nullptr) {
    for (;;) {
      wire::Reply r = Read();
      if (r.Code == 'p') continue;  // progress: keep waiting
      // Only end of message passes mods, so at any other stage a modification request is a
      // protocol error.
      if (wire::IsFinal(r.Code)) return r.Code;
      if (!mods) throw ProtoError(fmt::format("modification request '{}' outside end of message", r.Code));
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
std::string MakeBody(size_t size, std::mt19937_64& rng) {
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

// State shared by all workers. Options, target, seeds and Deadline are set before the threads
// start and are only read afterwards.
struct Shared {
  Options Opt;
  ::Target Target;
  ::Seeds Seeds;
  std::atomic<bool> Stop{false};
  Clock::time_point Deadline;
};

class Worker {
 public:
  // Seeding with Seed × 1000003 + id gives each connection its own random stream, which repeats
  // for the same --seed.
  Worker(Shared& sh, int id) : sh_(sh), id_(id), rng_(sh.Opt.Seed * 1000003 + uint64_t(id)) {
    // Draws kinds in proportion to the Mix weights, so new=3, deny=1 gives new about 75% of the
    // time. A kind with weight 0 is never drawn, so its empty seed list is never indexed.
    std::discrete_distribution<int> d(sh.Opt.Mix.begin(), sh.Opt.Mix.end());
    kind_ = d;
  }

  // Runs transactions until the budget is spent or the deadline passes, reopening the connection
  // after a protocol error; the connection is closed when Run returns.
  void Run() {
    // A few different bodies per connection (one for large bodies, to keep
    // the generator's own memory small), so the scores vary; made before the
    // first connection, so no read limit of the daemon runs out meanwhile.
    const size_t n = sh_.Opt.BodySize > 256 * 1024 ? 1 : 4;
    for (size_t i = 0; i < n; ++i)
      bodies_.push_back(sh_.Opt.BodyFF ? std::string(sh_.Opt.BodySize, '\xff') : MakeBody(sh_.Opt.BodySize, rng_));
    int done = 0;
    const int want = sh_.Opt.Transactions;
    // The outer loop reopens the connection after an error, and the inner loop reuses an open
    // connection for as many transactions as remain.
    while (!Stopping() && (want == 0 || done < want)) {
      try {
        Open();
        while (!Stopping() && (want == 0 || done < want)) {
          Transaction();
          ++done;
        }
        // A run that ends without error sends Quit before the socket is closed.
        conn_->Send(milter::Encode(milter::cmd::Quit));
        conn_.reset();
      } catch (const ProtoError& e) {
        // Errors are keyed by their text, so repeated failures of one kind add up under one entry.
        ++St.Errors[e.what()];
        conn_.reset();
        ++done;  // a failed transaction counts against the budget, so a dead daemon ends the run
        if (!Stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }

  Stats St;

 private:
  // The deadline is checked only between transactions, so a transaction already under way
  // finishes, or times out, after the deadline.
  bool Stopping() const { return sh_.Stop.load(std::memory_order_relaxed) || Clock::now() >= sh_.Deadline; }

  // Times f, which sends a command and waits for its final answer, and stores the time in
  // microseconds under stage s.
  template <class F>
  char Timed(Stage s, F&& f) {
    auto t0 = Clock::now();
    char c = f();
    St.LatUs[s].push_back(float(std::chrono::duration<double, std::micro>(Clock::now() - t0).count()));
    return c;
  }

  // Counts answers under keys of the form "stage:answer name". The header, eoh and body stages are
  // timed but not counted.
  void Count(Stage s, char code) { ++St.Answers[fmt::format("{}:{}", StageNames[s], wire::ReplyName(code))]; }

  // Opens a connection and runs negotiation, connect and HELO; any refusal throws, and Run counts
  // it as an error.
  void Open() {
    conn_ = std::make_unique<Conn>(sh_.Target, sh_.Opt.Timeout);
    ++St.Connections;
    // The connection's client address: a network that has passed triplets
    // when there are any, otherwise a random documentation-range address.
    if (!sh_.Seeds.PassedIps.empty()) {
      std::uniform_int_distribution<size_t> d(0, sh_.Seeds.PassedIps.size() - 1);
      // An address that has passed seeds lets KPassed transactions find entries for ip_ in
      // PassedByIp.
      ip_ = sh_.Seeds.PassedIps[d(rng_)];
    } else {
      std::uniform_int_distribution<int> o(1, 254);
      // With no passed seeds the address is random within 198.51.x.y, each octet from 1 to 254.
      ip_ = fmt::format("198.51.{}.{}", o(rng_), o(rng_));
    }
    // Postfix with milter_protocol = 6 offers every action and every protocol step flag it knows.
    char c = Timed(SNegotiate, [&] {
      conn_->Send(milter::EncodeOptneg(6, 0x1ff, 0x1fffff));
      wire::Reply r = conn_->Read();
      if (r.Code != milter::reply::OptNeg) throw ProtoError(fmt::format("negotiation answered '{}'", r.Code));
      // The negotiation reply carries no verdict; Continue is returned only to fit Timed's char
      // result and is not counted.
      return milter::reply::Continue;
    });
    (void)c;
    c = Timed(SConnect, [&] {
      conn_->Send(wire::EncodeMacros(milter::cmd::Connect, {{"j", "mx.example.org"},
                                                            {"{daemon_name}", "mx.example.org"},
                                                            {"v", "Postfix 3.7.11"},
                                                            {"_", fmt::format("client.example [{}]", ip_)},
                                                            {"{client_addr}", ip_}}));
      conn_->Send(wire::EncodeConnect("client.example", ip_, 40000));
      return conn_->Answer();
    });
    Count(SConnect, c);
    if (c != milter::reply::Continue) throw ProtoError("connect not continued");
    c = Timed(SHelo, [&] {
      conn_->Send(wire::EncodeHelo("client.example"));
      return conn_->Answer();
    });
    Count(SHelo, c);
    if (c != milter::reply::Continue) throw ProtoError("HELO not continued");
  }

  // Recipients come from 5000 addresses, so they repeat across transactions.
  std::string NewRcpt() {
    std::uniform_int_distribution<int> u(0, 4999);
    return fmt::format("user{}@example.org", u(rng_));
  }

  // Runs one mail transaction: it picks a sender kind and recipients, then sends MAIL, each RCPT,
  // DATA, the headers, end of headers, the body and end of message, timing each step. A refusal at
  // MAIL, or at every RCPT, aborts the transaction and records an outcome; a refusal after that
  // throws and ends the connection.
  void Transaction() {
    const int kind = kind_(rng_);
    std::string sender;
    std::vector<std::string> rcpts;
    auto pick = [&](const std::vector<Seed>& v) -> const Seed& {
      std::uniform_int_distribution<size_t> d(0, v.size() - 1);
      return v[d(rng_)];
    };
    switch (kind) {
      case KNew: sender = fmt::format("bulk@n{:x}.new.example", rng_()); break;
      case KPassed: {
        // at() finds ip_: a KPassed draw needs a positive passed weight, main then requires passed
        // seeds, and Open picks ip_ from PassedIps whenever that list is not empty.
        const auto& idx = sh_.Seeds.PassedByIp.at(ip_);
        std::uniform_int_distribution<size_t> d(0, idx.size() - 1);
        const Seed& s = sh_.Seeds.ByKind[KPassed][idx[d(rng_)]];
        sender = s.Sender;
        // A passed seed's recipients are used up to --recipients; any beyond that are dropped.
        for (const auto& r : s.Rcpts)
          if (int(rcpts.size()) < sh_.Opt.Recipients) rcpts.push_back(r);
        break;
      }
      default: sender = pick(sh_.Seeds.ByKind[size_t(kind)]).Sender; break;
    }
    while (int(rcpts.size()) < sh_.Opt.Recipients) rcpts.push_back(NewRcpt());
    // The queue id joins the worker's id plus 0x100 in hex with a six-digit hex serial, so worker
    // 5's first transaction is "105000001".
    const std::string qid = fmt::format("{:X}{:06X}", id_ + 0x100, ++serial_);
    const std::string kname = KindNames[size_t(kind)];
    // t0 is taken after the sender and recipients are chosen, so STxn covers only the exchange
    // with the daemon.
    auto t0 = Clock::now();
    // Records the transaction's total time and an outcome keyed "kind:outcome". It is called once
    // for each transaction that ends with an answer and never for one that throws.
    auto finish = [&](const std::string& outcome) {
      St.LatUs[STxn].push_back(float(std::chrono::duration<double, std::micro>(Clock::now() - t0).count()));
      ++St.Outcomes[kname + ":" + outcome];
      ++St.Txns;
    };

    char c = Timed(SMail, [&] {
      conn_->Send(wire::EncodeMacros(milter::cmd::Mail, {{"i", qid}, {"{mail_addr}", sender}}));
      conn_->Send(wire::EncodeAddress(milter::cmd::Mail, sender, {fmt::format("SIZE={}", sh_.Opt.BodySize + 600)}));
      return conn_->Answer();
    });
    Count(SMail, c);
    // A refused MAIL aborts only this transaction; the connection stays open for the next one.
    if (c != milter::reply::Continue) {
      conn_->Send(milter::Encode(milter::cmd::Abort));
      finish(fmt::format("mail-{}", wire::ReplyName(c)));
      return;
    }
    int accepted = 0;
    char last_refusal = 0;
    for (const auto& r : rcpts) {
      c = Timed(SRcpt, [&] {
        conn_->Send(wire::EncodeMacros(milter::cmd::Rcpt, {{"{rcpt_addr}", r}}));
        conn_->Send(wire::EncodeAddress(milter::cmd::Rcpt, r));
        return conn_->Answer();
      });
      Count(SRcpt, c);
      // Some recipients may be refused while the transaction goes on with the accepted ones.
      if (c == milter::reply::Continue)
        ++accepted;
      else
        last_refusal = c;
    }
    if (accepted == 0) {
      conn_->Send(milter::Encode(milter::cmd::Abort));
      // The outcome names the last refusal, so with several refused recipients only the final
      // answer's name appears.
      finish(fmt::format("rcpt-{}", wire::ReplyName(last_refusal)));
      return;
    }
    c = Timed(SData, [&] {
      conn_->Send(milter::Encode(milter::cmd::Data));
      return conn_->Answer();
    });
    Count(SData, c);
    // From DATA on there is no abort path: any answer but Continue throws, drops the connection
    // and is counted as an error.
    if (c != milter::reply::Continue) throw ProtoError(fmt::format("DATA answered {}", wire::ReplyName(c)));

    std::uniform_int_distribution<int> subj(0, 9);
    static const char* subjects[] = {
        "Quarterly report",  "Meeting tomorrow",    "Your invoice 4411", "FREE offer inside", "Re: lunch",
        "Winner! claim now", "Newsletter December", "Password reset",    "Shipping update",   "Limited time offer"};
    // Sent in this order, one command per header; they reuse the connection's address, the sender,
    // the first recipient and the queue id.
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
      c = Timed(SHeader, [&] {
        conn_->Send(wire::EncodeHeader(n, v));
        return conn_->Answer();
      });
      // Header answers are timed under SHeader but not counted.
      if (c != milter::reply::Continue) throw ProtoError(fmt::format("header answered {}", wire::ReplyName(c)));
    }
    c = Timed(SEoh, [&] {
      conn_->Send(milter::Encode(milter::cmd::EndHeaders));
      return conn_->Answer();
    });
    if (c != milter::reply::Continue) throw ProtoError(fmt::format("end of headers answered {}", wire::ReplyName(c)));
    // Picks one of the prepared bodies at random, so scores vary without generating a body for
    // each transaction.
    const std::string& body = bodies_[std::uniform_int_distribution<size_t>(0, bodies_.size() - 1)(rng_)];
    // Postfix sends the body in chunks of at most 65535 bytes.
    for (size_t off = 0; off < body.size(); off += 65535) {
      // Offsets step by 65535 and the last chunk holds the rest, so a 200,000-byte body goes as
      // three chunks of 65535 and one of 3395. An empty body sends no chunk.
      std::string_view chunk = std::string_view(body).substr(off, 65535);
      c = Timed(SBody, [&] {
        conn_->Send(milter::Encode(milter::cmd::Body, chunk));
        return conn_->Answer();
      });
      if (c != milter::reply::Continue) throw ProtoError(fmt::format("body answered {}", wire::ReplyName(c)));
    }
    std::vector<wire::Reply> mods;
    c = Timed(SEom, [&] {
      // The i macro carries the queue id again at end of message, as it did at MAIL.
      conn_->Send(wire::EncodeMacros(milter::cmd::BodyEnd, {{"i", qid}}));
      conn_->Send(milter::Encode(milter::cmd::BodyEnd));
      return conn_->Answer(&mods);
    });
    Count(SEom, c);
    // Counts every transaction whose end of message got a final answer, whatever that answer was.
    ++St.Eoms;
    std::string outcome(wire::ReplyName(c));
    // For accepting answers the outcome comes from the modifications: a Quarantine request beats
    // an X-Spam-Status header, and with neither the outcome is accept. Any other final answer
    // keeps its reply name.
    if (c == milter::reply::Accept || c == milter::reply::Continue) {
      bool quarantined = false, tagged = false;
      for (const auto& m : mods) {
        if (m.Code == milter::reply::Quarantine) quarantined = true;
        if (m.Code == milter::reply::AddHeader && m.Name == "X-Spam-Status") tagged = true;
      }
      outcome = quarantined ? "quarantine" : tagged ? "tag" : "accept";
    }
    // Modification requests are tallied by their one-character code under "eom-mod:".
    for (const auto& m : mods) ++St.Answers[fmt::format("eom-mod:{}", m.Code)];
    finish("eom-" + outcome);
  }

  Shared& sh_;
  int id_;
  std::mt19937_64 rng_;
  // Drawn once per transaction to pick the sender kind.
  std::discrete_distribution<int> kind_;
  // Null between connections; Open replaces it and an error resets it.
  std::unique_ptr<Conn> conn_;
  // The client address of the current connection, used in the macros, the connect command and the
  // Received header.
  std::string ip_;
  std::vector<std::string> bodies_;
  // Goes up by one per transaction for the queue id and keeps counting across reconnects.
  uint64_t serial_ = 0;
};

// ---- the daemon's memory -------------------------------------------------------

long StatusKib(long pid, const char* key) {
  // Returns the number after "key:" in /proc/<pid>/status; for "VmRSS:   51200 kB" it gives 51200,
  // because std::stol skips the spaces and stops at " kB". Returns -1 when the file cannot be read
  // or the key is absent.
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  size_t klen = std::strlen(key);
  while (std::getline(in, line))
    if (line.compare(0, klen, key) == 0 && line.size() > klen && line[klen] == ':')
      return std::stol(line.substr(klen + 1));
  return -1;
}

std::string JsonStr(std::string_view s) {
  std::string o = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') o.push_back('\\');
    // The uint8_t cast matters: where char is signed, bytes from 0x80 up would be negative and
    // fall into this branch.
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

// Exit status is 2 for a usage error, 1 when the JSON file cannot be written, 3 when any protocol
// error occurred, and 0 otherwise.
int main(int argc, char** argv) {
  Shared sh;
  sh.Opt = Parse(argc, argv);
  const Options& o = sh.Opt;
  sh.Target = ResolveLoopback(o.Address);
  sh.Seeds = LoadSeeds(o.Seeds);
  // Checked here so that a mix drawing a kind with no seeds fails before any connection opens,
  // instead of indexing an empty list inside a worker.
  if (o.Mix[KPassed] > 0 && sh.Seeds.ByKind[KPassed].empty())
    Usage("the mix asks for passed senders; the seed file has none");
  if (o.Mix[KAllow] > 0 && sh.Seeds.ByKind[KAllow].empty())
    Usage("the mix asks for allow senders; the seed file has none");
  if (o.Mix[KDeny] > 0 && sh.Seeds.ByKind[KDeny].empty())
    Usage("the mix asks for deny senders; the seed file has none");
  // Reading VmRSS doubles as a check that the process exists and its status can be read.
  if (o.Pid > 0 && StatusKib(o.Pid, "VmRSS") < 0) Usage(fmt::format("no process {}", o.Pid));

  long rss_before = -1;
  if (o.Pid > 0) {
    if (o.ResetHwm) {
      std::ofstream cr(fmt::format("/proc/{}/clear_refs", o.Pid));
      // Writing 5 to clear_refs resets the process's peak RSS, so the VmHWM read at the end covers
      // this run; a failure is reported but does not stop the run.
      cr << "5";
      cr.flush();
      if (!cr) std::fprintf(stderr, "milter_load: cannot reset the peak RSS of %ld\n", o.Pid);
    }
    rss_before = StatusKib(o.Pid, "VmRSS");
  }

  auto start = Clock::now();
  double limit = o.MaxTime;
  if (o.Duration > 0) limit = std::min(limit, o.Duration);
  // The deadline is the shorter of --duration and --max-time, so --duration 60 with the default
  // 900 stops at 60 s.
  sh.Deadline = start + std::chrono::microseconds(int64_t(limit * 1e6));

  // Samples the daemon's resident size while the load runs.
  std::atomic<long> rss_peak_sampled{-1};
  std::atomic<bool> sampling{true};
  std::thread sampler;
  if (o.Pid > 0) {
    // Polls every 50 ms and keeps the largest reading, so a short peak between samples can be
    // missed; the VmHWM read at the end is the kernel's own high-water mark.
    sampler = std::thread([&] {
      while (sampling.load()) {
        long v = StatusKib(o.Pid, "VmRSS");
        // Only this thread writes the value, so a plain load and store are enough.
        if (v > rss_peak_sampled.load()) rss_peak_sampled.store(v);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }

  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<std::thread> threads;
  // All workers exist before any thread starts; each thread gets a raw pointer to its own Worker,
  // which the vector keeps alive until after join.
  for (int i = 0; i < o.Connections; ++i) workers.push_back(std::make_unique<Worker>(sh, i));
  for (int i = 0; i < o.Connections; ++i) threads.emplace_back([w = workers[size_t(i)].get()] { w->Run(); });
  for (auto& t : threads) t.join();
  // Measured after the last worker finishes, so the elapsed time includes the slowest connection's
  // tail.
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  // The sampler stops only after every worker has finished, so the sampled peak spans the whole
  // load.
  sampling.store(false);
  if (sampler.joinable()) sampler.join();

  Stats total;
  // Merged only after join, when no worker writes its Stats any more.
  for (auto& w : workers) total.Merge(w->St);
  uint64_t nerr = 0;
  for (auto& [k, v] : total.Errors) nerr += v;

  long hwm = o.Pid > 0 ? StatusKib(o.Pid, "VmHWM") : -1;
  long rss_after = o.Pid > 0 ? StatusKib(o.Pid, "VmRSS") : -1;

  // tps counts every transaction that got an outcome, refused ones included; eom_ps counts only
  // those that reached end of message.
  const double tps = elapsed > 0 ? double(total.Txns) / elapsed : 0;
  const double eom_ps = elapsed > 0 ? double(total.Eoms) / elapsed : 0;
  std::printf(
      "milter_load %s: %d connection(s), body %zu bytes%s, %d recipient(s), mix new=%g passed=%g allow=%g deny=%g\n",
      o.Label.c_str(), o.Connections, o.BodySize, o.BodyFF ? " of 0xFF" : "", o.Recipients, o.Mix[0], o.Mix[1],
      o.Mix[2], o.Mix[3]);
  std::printf(
      "  %llu transactions in %.2f s: %.1f tps (%.1f messages/s reached end of message); %llu connection(s) opened; "
      "%llu error(s)\n",
      (unsigned long long)total.Txns, elapsed, tps, eom_ps, (unsigned long long)total.Connections,
      (unsigned long long)nerr);
  std::printf("  %-10s %9s %10s %10s %10s\n", "stage", "count", "p50 ms", "p99 ms", "max ms");
  // Percentiles are kept per stage so the JSON below reuses them; stages with no samples stay at
  // zero and are skipped in both outputs.
  std::array<std::array<double, 3>, StageCount> q{};
  for (size_t i = 0; i < StageCount; ++i) {
    auto& v = total.LatUs[i];
    if (v.empty()) continue;
    // Latencies are stored in microseconds and divided by 1000 to give milliseconds.
    q[i] = {Pct(v, 50) / 1000, Pct(v, 99) / 1000, double(*std::max_element(v.begin(), v.end())) / 1000};
    std::printf("  %-10s %9zu %10.3f %10.3f %10.3f\n", StageNames[i], v.size(), q[i][0], q[i][1], q[i][2]);
  }
  std::printf("  answers:");
  for (auto& [k, v] : total.Answers) std::printf(" %s=%llu", k.c_str(), (unsigned long long)v);
  std::printf("\n  outcomes:");
  for (auto& [k, v] : total.Outcomes) std::printf(" %s=%llu", k.c_str(), (unsigned long long)v);
  std::printf("\n");
  for (auto& [k, v] : total.Errors) std::printf("  error x%llu: %s\n", (unsigned long long)v, k.c_str());
  if (o.Pid > 0)
    std::printf("  daemon %ld: RSS %ld KiB before, %ld KiB after, sampled peak %ld KiB, VmHWM %ld KiB%s\n", o.Pid,
                rss_before, rss_after, rss_peak_sampled.load(), hwm, o.ResetHwm ? " (reset before the run)" : "");

  // Builds the JSON by hand with fmt; doubled braces in the format strings are literal braces, and
  // the label and every counter key pass through JsonStr.
  if (!o.Json.empty()) {
    std::string j = "{";
    j += fmt::format("\"label\":{},\"connections\":{},\"body_size\":{},\"recipients\":{},", JsonStr(o.Label),
                     o.Connections, o.BodySize, o.Recipients);
    j += fmt::format("\"mix\":{{\"new\":{},\"passed\":{},\"allow\":{},\"deny\":{}}},", o.Mix[0], o.Mix[1], o.Mix[2],
                     o.Mix[3]);
    j += fmt::format("\"elapsed_s\":{:.3f},\"transactions\":{},\"tps\":{:.2f},\"eom_per_s\":{:.2f},\"errors\":{},",
                     elapsed, total.Txns, tps, eom_ps, nerr);
    j += "\"stages\":{";
    bool first = true;
    for (size_t i = 0; i < StageCount; ++i) {
      if (total.LatUs[i].empty()) continue;
      if (!first) j += ",";
      first = false;
      j += fmt::format("\"{}\":{{\"count\":{},\"p50_ms\":{:.3f},\"p99_ms\":{:.3f},\"max_ms\":{:.3f}}}", StageNames[i],
                       total.LatUs[i].size(), q[i][0], q[i][1], q[i][2]);
    }
    j += "},\"answers\":{";
    first = true;
    for (auto& [k, v] : total.Answers) {
      j += fmt::format("{}{}:{}", first ? "" : ",", JsonStr(k), v);
      first = false;
    }
    j += "},\"outcomes\":{";
    first = true;
    for (auto& [k, v] : total.Outcomes) {
      j += fmt::format("{}{}:{}", first ? "" : ",", JsonStr(k), v);
      first = false;
    }
    j += "},\"error_texts\":{";
    first = true;
    for (auto& [k, v] : total.Errors) {
      j += fmt::format("{}{}:{}", first ? "" : ",", JsonStr(k), v);
      first = false;
    }
    j += fmt::format("}},\"rss_before_kib\":{},\"rss_after_kib\":{},\"rss_peak_sampled_kib\":{},\"vmhwm_kib\":{}}}\n",
                     rss_before, rss_after, rss_peak_sampled.load(), hwm);
    std::ofstream out(o.Json);
    out << j;
    // Checked after the write, so a path that cannot be opened or written ends the run with status
    // 1 after the text report has been printed.
    if (!out) {
      std::fprintf(stderr, "milter_load: cannot write %s\n", o.Json.c_str());
      return 1;
    }
  }
  // Status 3 marks a run with any protocol error, so a script can tell it apart from a clean run
  // (0) and a usage error (2).
  return nerr > 0 ? 3 : 0;
}
