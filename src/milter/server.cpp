#include "milter/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/scope.hpp"
#include "milter/codec.hpp"
#include "milter/protocol.hpp"
#include "milter/session.hpp"

namespace quorvane::milter {

using base::fail;
using base::Status;
using base::UniqueFd;
using Clock = std::chrono::steady_clock;

namespace {

// The most read from a connection at once; body packets reach the session in
// pieces of at most this size.
constexpr size_t kReadChunk = 64 * 1024;

std::string errno_text(int e) {
  return std::strerror(e);
}

std::string sockaddr_text(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    return fmt::format("[{}]:{}", buf, ntohs(a->sin6_port));
  }
  return {};
}

// Waits until fd is ready for events or the deadline passes. Returns 0 when
// ready, ETIMEDOUT, or an errno.
int wait_fd(int fd, short events, std::optional<Clock::time_point> deadline) {
  while (true) {
    int timeout_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return ETIMEDOUT;
      timeout_ms = int(std::min<long long>(left + 1, 1'000'000'000));
    }
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) continue;  // re-check the deadline
    return 0;
  }
}

class Conn {
 public:
  Conn(int fd, const Settings& s) : fd_(fd), s_(s) {}

  // Reads at most n bytes (n > 0) into buf. Ok with the count, or an error;
  // an orderly close by the peer reads as 0.
  base::Result<size_t> read_some(char* buf, size_t n, std::optional<Clock::time_point> deadline) {
    for (;;) {
      if (int w = wait_fd(fd_, POLLIN, deadline); w != 0)
        return fail(w == ETIMEDOUT ? "read timeout" : "read: " + errno_text(w));
      ssize_t r = ::recv(fd_, buf, n, 0);
      if (r >= 0) return size_t(r);
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return fail("read: " + errno_text(errno));
    }
  }

  Status write_all(std::string_view data) {
    auto deadline = Clock::now() + s_.WriteTimeout;
    while (!data.empty()) {
      if (int w = wait_fd(fd_, POLLOUT, deadline); w != 0)
        return fail(w == ETIMEDOUT ? "write timeout" : "write: " + errno_text(w));
      ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (r < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return fail("write: " + errno_text(errno));
      }
      data.remove_prefix(size_t(r));
    }
    return {};
  }

  // Reads and handles packets until the mail server quits or the connection
  // fails. Reads never go past the packet in hand, and each packet must
  // arrive whole within the read limit from its first byte.
  Status run(Protocol& proto) {
    PacketReader reader;
    // A plain time point and a flag: GCC 12 misjudges an optional one here.
    Clock::time_point deadline{};
    bool limited = false;
    char buf[kReadChunk];
    while (!proto.finished()) {
      auto item = reader.Next(proto.negotiated());
      if (!item) return std::unexpected(item.error());
      if (*item) {
        auto st = (*item)->is_piece ? proto.BodyPiece((*item)->piece) : proto.Handle((*item)->packet);
        if (!st) return st;
        continue;
      }
      const bool fresh = reader.AtPacketStart();
      if (fresh) {
        limited = !proto.negotiated() || s_.ReadTimeout > base::Duration::zero();
        deadline = Clock::now() + (proto.negotiated() ? s_.ReadTimeout : s_.NegotiationTimeout);
      }
      auto n = read_some(buf, std::min(reader.Want(), sizeof buf),
                         limited ? std::optional<Clock::time_point>(deadline) : std::nullopt);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return fresh ? Status{} : fail("connection closed by the mail server");
      reader.Feed(std::string_view(buf, *n));
    }
    return {};
  }

 private:
  int fd_;
  const Settings& s_;
};

struct ListenResult {
  UniqueFd fd;
  std::string bound;
  std::string unix_path;
  dev_t dev = 0;
  ino_t ino = 0;
};

base::Result<ListenResult> listen_unix(const std::string& path) {
  auto err = [&](std::string_view op, int e) {
    return fail(fmt::format("listen unix {}: {}: {}", path, op, errno_text(e)));
  };
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(sa.sun_path))
    return fail(fmt::format("listen unix {}: socket path is empty or too long", path));
  std::memcpy(sa.sun_path, path.data(), path.size());

  // A socket file left by a process that died is removed; a live one is not.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (probe.Valid()) {
      int rc = ::connect(probe.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      int e = errno;
      probe.Close();
      if (rc != 0 && e == ECONNREFUSED) ::unlink(path.c_str());
    }
  }

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return err("socket", errno);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return err("bind", errno);
  if (::listen(fd.Get(), SOMAXCONN) != 0) {
    int e = errno;
    fd.Close();
    ::unlink(path.c_str());
    return err("listen", e);
  }
  ListenResult r;
  r.fd = std::move(fd);
  r.bound = path;
  r.unix_path = path;
  if (::stat(path.c_str(), &st) == 0) {
    r.dev = st.st_dev;
    r.ino = st.st_ino;
  }
  return r;
}

base::Result<ListenResult> listen_tcp(const std::string& network, const std::string& address) {
  auto err_text = [&](std::string_view op, std::string_view why) {
    return fmt::format("listen {} {}: {}: {}", network, address, op, why);
  };
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return fail(err_text("address", "missing port"));
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.empty()) port = "0";

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = network == "tcp4" ? AF_INET : network == "tcp6" ? AF_INET6 : AF_UNSPEC;
  // All interfaces: one dual-stack socket unless only one family is asked for.
  bool any = host.empty();
  if (any && hints.ai_family == AF_UNSPEC) hints.ai_family = AF_INET6;
  addrinfo* res = nullptr;
  int gai = ::getaddrinfo(any ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0 && any && network != "tcp6") {
    hints.ai_family = AF_INET;
    gai = ::getaddrinfo(nullptr, port.c_str(), &hints, &res);
  }
  if (gai != 0) return fail(err_text("lookup", gai_strerror(gai)));
  base::ScopeExit free_res([res] { ::freeaddrinfo(res); });

  // A host name with both families (localhost) binds its IPv4 address, the
  // one a mail server configured with that name most likely connects to.
  std::vector<addrinfo*> candidates;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) candidates.push_back(ai);
  std::stable_partition(candidates.begin(), candidates.end(),
                        [](const addrinfo* ai) { return ai->ai_family == AF_INET; });

  std::string last = "no address";
  std::string last_op = "lookup";
  for (addrinfo* ai : candidates) {
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd.Valid()) {
      last_op = "socket";
      last = errno_text(errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6) {
      int v6only = network == "tcp6" ? 1 : 0;
      ::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    }
    if (::bind(fd.Get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      last_op = "bind";
      last = errno_text(errno);
      continue;
    }
    if (::listen(fd.Get(), SOMAXCONN) != 0) {
      last_op = "listen";
      last = errno_text(errno);
      continue;
    }
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&ss), &sl);
    ListenResult r;
    r.fd = std::move(fd);
    r.bound = sockaddr_text(ss);
    return r;
  }
  return fail(err_text(last_op, last));
}

}  // namespace

struct Server::Impl {
  std::shared_ptr<ports::PolicyEngine> policy;
  Settings cfg;
  std::shared_ptr<ports::Logger> log;
  std::string subjectPrefix{kDefaultSubjectPrefix};
  std::string trustedAuthServID;
  std::shared_ptr<metrics::Recorder> rec = metrics::Nop();

  struct Running {
    // eventfd: stop request or a finished connection. The watcher may still
    // hold this record after Serve returns, so the eventfd lives exactly as
    // long as it does.
    UniqueFd wake;
    std::atomic<bool> stopping{false};
    std::mutex mu;
    std::map<uint64_t, int> fds;  // open connection sockets
    std::map<uint64_t, std::thread> threads;
    std::vector<uint64_t> finished;
    std::string bound;
  };
  // Published while serving, read by ListenAddress from any thread.
  mutable std::mutex srv_mu;
  std::shared_ptr<Running> srv;
  void publish(std::shared_ptr<Running> r) {
    std::lock_guard lk(srv_mu);
    srv = std::move(r);
  }
  std::atomic<bool> serving{false};

  template <class... A>
  void logf(ports::LogLevel lv, fmt::format_string<A...> f, A&&... a) {
    if (!log || !log->enabled(lv)) return;
    log->log(lv, fmt::format(f, std::forward<A>(a)...));
  }

  static void wake(Running& r) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(r.wake.Get(), &one, sizeof one);
  }

  // Closes the listener's loop and cuts every open connection.
  static void stop(Running& r) {
    r.stopping = true;
    {
      std::lock_guard lk(r.mu);
      for (auto& [id, fd] : r.fds) ::shutdown(fd, SHUT_RDWR);
    }
    wake(r);
  }

  SessionConfig session_config(const base::Context& ctx) const {
    SessionConfig sc;
    sc.serving = ctx;
    sc.policy = policy;
    sc.ReadTimeout = cfg.ReadTimeout;
    sc.log = log;
    sc.subjectPrefix = subjectPrefix;
    sc.trustedAuthServID = trustedAuthServID;
    sc.rec = rec ? rec : metrics::Nop();
    return sc;
  }

  void serve_connection(Running& r, const base::Context& ctx, uint64_t id, UniqueFd fd) {
    try {
      session s(session_config(ctx));
      Conn c(fd.Get(), cfg);
      Protocol proto(s, [&c](std::string_view bytes) { return c.write_all(bytes); });
      Status st = c.run(proto);
      proto.Close();
      if (!st && !r.stopping) logf(ports::LogLevel::Warn, "milter: connection closed: {}", st.error().text());
    } catch (const std::exception& e) {
      logf(ports::LogLevel::Error, "milter: connection failed: {}", e.what());
    } catch (...) {
      logf(ports::LogLevel::Error, "milter: connection failed");
    }
    {
      std::lock_guard lk(r.mu);
      r.fds.erase(id);
      r.finished.push_back(id);
    }
    // Closed only once it is out of the table, so that stop() never shuts
    // down a descriptor number reused by someone else.
    fd.Close();
    wake(r);
  }

  void reap(Running& r) {
    std::vector<std::thread> done;
    {
      std::lock_guard lk(r.mu);
      for (uint64_t id : r.finished) {
        auto it = r.threads.find(id);
        if (it != r.threads.end()) {
          done.push_back(std::move(it->second));
          r.threads.erase(it);
        }
      }
      r.finished.clear();
    }
    for (auto& t : done) t.join();
  }

  Status serve(const base::Context& ctx) {
    const std::string network = cfg.Network.empty() ? std::string("tcp") : cfg.Network;
    base::Result<ListenResult> lr;
    if (network == "unix") {
      lr = listen_unix(cfg.Address);
    } else if (network == "tcp" || network == "tcp4" || network == "tcp6") {
      lr = listen_tcp(network, cfg.Address);
    } else {
      return fail(fmt::format("listen {} {}: unknown network {}", network, cfg.Address, network));
    }
    if (!lr) return std::unexpected(lr.error());
    const int lfd = lr->fd.Get();

    auto run = std::make_shared<Running>();
    run->wake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!run->wake.Valid()) return fail("eventfd: " + errno_text(errno));
    run->bound = lr->bound;
    publish(run);

    // The watcher: the end of ctx stops the listener and cuts the connections.
    base::Registration watch = ctx.on_done([run] { stop(*run); });

    Status result;
    uint64_t next_id = 1;
    while (!run->stopping) {
      pollfd p[2] = {{lfd, POLLIN, 0}, {run->wake.Get(), POLLIN, 0}};
      int n = ::poll(p, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        result = fail("poll: " + errno_text(errno));
        break;
      }
      if (p[1].revents) {
        uint64_t v;
        while (::read(run->wake.Get(), &v, sizeof v) > 0) {
        }
        reap(*run);
      }
      if (run->stopping) break;
      if (!(p[0].revents & POLLIN)) continue;
      UniqueFd conn(::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn.Valid()) {
        int e = errno;
        if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == ECONNABORTED || e == EPROTO) continue;
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
          logf(ports::LogLevel::Warn, "milter: accept: {}; retrying", errno_text(e));
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          continue;
        }
        result = fail("accept: " + errno_text(e));
        break;
      }
      // Answers are small and a reply at end of message spans several
      // packets; waiting for the peer's delayed acknowledgement would add
      // tens of milliseconds to each message.
      if (lr->unix_path.empty()) {
        int one = 1;
        ::setsockopt(conn.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      uint64_t id = next_id++;
      std::lock_guard lk(run->mu);
      if (run->stopping) break;
      run->fds.emplace(id, conn.Get());
      try {
        // The thread owns the connection; when it cannot start, the
        // descriptor is closed with the callable it was moved into.
        run->threads.emplace(id, std::thread([this, run, ctx, id, fd = std::move(conn)]() mutable {
                               serve_connection(*run, ctx, id, std::move(fd));
                             }));
      } catch (const std::exception& e) {
        run->fds.erase(id);
        logf(ports::LogLevel::Error, "milter: cannot start connection thread: {}", e.what());
      }
    }

    watch.reset();
    lr->fd.Close();
    if (!lr->unix_path.empty()) {
      struct stat st {};
      if (::stat(lr->unix_path.c_str(), &st) == 0 && st.st_dev == lr->dev && st.st_ino == lr->ino)
        ::unlink(lr->unix_path.c_str());
    }
    stop(*run);
    std::map<uint64_t, std::thread> threads;
    {
      std::lock_guard lk(run->mu);
      threads.swap(run->threads);
    }
    for (auto& [id, t] : threads) t.join();
    publish(nullptr);
    if (!result && ctx.done()) return {};
    return result;
  }
};

Server::Server(std::shared_ptr<ports::PolicyEngine> policy, Settings cfg, std::shared_ptr<ports::Logger> log)
    : impl_(std::make_unique<Impl>()) {
  impl_->policy = std::move(policy);
  impl_->cfg = std::move(cfg);
  impl_->log = std::move(log);
}

Server::~Server() = default;

void Server::SetSubjectPrefix(std::string prefix) {
  impl_->subjectPrefix = std::move(prefix);
}

void Server::SetRecorder(std::shared_ptr<metrics::Recorder> rec) {
  if (rec) impl_->rec = std::move(rec);
}

void Server::SetTrustedAuthServID(std::string id) {
  impl_->trustedAuthServID = std::move(id);
}

Status Server::Serve(const base::Context& ctx) {
  if (impl_->serving.exchange(true)) return fail("server is already serving");
  Status st = impl_->serve(ctx);
  impl_->serving = false;
  return st;
}

std::string Server::ListenAddress() const {
  std::lock_guard lk(impl_->srv_mu);
  return impl_->srv ? impl_->srv->bound : std::string();
}

}  // namespace quorvane::milter
