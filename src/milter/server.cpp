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
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/mutex.hpp"
#include "base/netip.hpp"
#include "base/scope.hpp"
#include "milter/codec.hpp"
#include "milter/protocol.hpp"
#include "milter/session.hpp"

namespace quorvane::milter {

using base::Fail;
using base::Status;
using base::UniqueFd;
using Clock = std::chrono::steady_clock;

namespace {

// The most read from a connection at once; body packets reach the session in
// pieces of at most this size.
constexpr size_t ReadChunk = size_t{64} * 1024;

std::string ErrnoText(int e) {
  return std::strerror(e);
}

std::string SockaddrText(const sockaddr_storage& ss) {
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

// Whole milliseconds left before the deadline; 0 or less once it has passed.
long long MillisLeft(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
}

// Waits until fd is ready for events or the deadline passes. Returns 0 when
// ready, ETIMEDOUT, or an errno.
int WaitFd(int fd, short events, std::optional<Clock::time_point> deadline) {
  while (true) {
    int timeout_ms = -1;
    if (deadline) {
      auto left = MillisLeft(*deadline);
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

bool IsMessageChange(char reply_code) {
  switch (reply_code) {
    case reply::AddHeader:
    case reply::ChangeHeader:
    case reply::InsertHeader:
    case reply::Quarantine: return true;
    default: return false;
  }
}

class Conn {
 public:
  Conn(int fd, const Settings& s) : fd_(fd), s_(s) {}

  // Reads at most n bytes (n > 0) into buf. Ok with the count, or an error;
  // an orderly close by the peer reads as 0.
  // The socket is read first and waited for only when it has nothing; the
  // deadline is checked before every read as the wait checks it.
  base::Result<size_t> ReadSome(char* buf, size_t n, std::optional<Clock::time_point> deadline) {
    bool wait = false;
    for (;;) {
      if (wait) {
        if (int w = WaitFd(fd_, POLLIN, deadline); w != 0)
          return Fail(w == ETIMEDOUT ? "read timeout" : "read: " + ErrnoText(w));
      } else if (deadline && MillisLeft(*deadline) <= 0) {
        return Fail("read timeout");
      }
      ssize_t r = ::recv(fd_, buf, n, MSG_DONTWAIT);
      if (r >= 0) return size_t(r);
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait = true;
        continue;
      }
      if (errno == EINTR) continue;
      return Fail("read: " + ErrnoText(errno));
    }
  }

  // Reads the start of the next packet once everything before it has been
  // answered. The mail server sends it only after our answer, so the socket
  // is almost always empty here: one blocking read, limited by the socket's
  // receive timeout (the whole packet limit, which starts now), replaces a
  // read that finds nothing, a poll and a second read.
  base::Result<size_t> ReadNext(char* buf, size_t n, base::Duration limit, std::optional<Clock::time_point> deadline) {
    if (limit != rcv_limit_) {
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::max(limit, base::Duration::zero()));
      if (limit > base::Duration::zero() && us.count() == 0) us = std::chrono::microseconds(1);  // zero is none
      timeval tv{};
      tv.tv_sec = static_cast<time_t>(us.count() / 1'000'000);
      tv.tv_usec = static_cast<suseconds_t>(us.count() % 1'000'000);
      if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return ReadSome(buf, n, deadline);
      rcv_limit_ = limit;
    }
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r >= 0) return size_t(r);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Fail("read timeout");
    if (errno == EINTR) return ReadSome(buf, n, deadline);
    return Fail("read: " + ErrnoText(errno));
  }

  Status WriteAll(std::string_view data) {
    // A message change at end of message is always followed by the answer:
    // held back until then, the changes and the answer leave as one segment,
    // and the mail server is woken once for them.
    const bool more = data.size() > 4 && IsMessageChange(data[4]);
    const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0);
    // Written first and waited for only when the socket's buffer is full.
    auto deadline = Clock::now() + s_.WriteTimeout;
    bool wait = false;
    while (!data.empty()) {
      if (wait) {
        if (int w = WaitFd(fd_, POLLOUT, deadline); w != 0)
          return Fail(w == ETIMEDOUT ? "write timeout" : "write: " + ErrnoText(w));
      } else if (MillisLeft(deadline) <= 0) {
        return Fail("write timeout");
      }
      ssize_t r = ::send(fd_, data.data(), data.size(), flags);
      if (r < 0) {
        wait = errno == EAGAIN || errno == EWOULDBLOCK;
        if (wait || errno == EINTR) continue;
        return Fail("write: " + ErrnoText(errno));
      }
      wait = false;
      data.remove_prefix(size_t(r));
    }
    return {};
  }

  // Reads and handles packets until the mail server quits or the connection
  // fails. One read takes whatever the socket holds (a macro packet and its
  // command usually come together) and every whole packet in it is handled
  // before the next read. Each packet must arrive whole within the read
  // limit from the moment it is waited for.
  Status Run(Protocol& proto) {
    PacketReader reader;
    // A plain time point and a flag: GCC 12 misjudges an optional one here.
    Clock::time_point deadline{};
    bool limited = false;
    bool timed = false;  // the limit of the packet in hand has started
    while (!proto.Finished()) {
      auto item = reader.Next(proto.Negotiated());
      if (!item) return std::unexpected(item.error());
      if (*item) {
        const PacketReader::Item& it = **item;
        auto st = it.IsPiece ? proto.BodyPiece(it.Data) : proto.Handle(it.Command, it.Data);
        if (!st) return st;
        if (!it.IsPiece) timed = false;
        continue;
      }
      const base::Duration limit = proto.Negotiated() ? s_.ReadTimeout : s_.NegotiationTimeout;
      if (!timed) {
        timed = true;
        limited = !proto.Negotiated() || s_.ReadTimeout > base::Duration::zero();
        deadline = Clock::now() + limit;
      }
      const bool fresh = reader.AtPacketStart();
      char* space = reader.Space(ReadChunk);
      auto n = fresh ? ReadNext(space, ReadChunk, limited ? limit : base::Duration::zero(),
                                limited ? std::optional<Clock::time_point>(deadline) : std::nullopt)
                     : ReadSome(space, ReadChunk, limited ? std::optional<Clock::time_point>(deadline) : std::nullopt);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return fresh ? Status{} : Fail("connection closed by the mail server");
      reader.Commit(*n);
    }
    return {};
  }

 private:
  int fd_;
  const Settings& s_;
  // The socket's receive timeout as last set; zero: none.
  base::Duration rcv_limit_{};
};

struct ListenResult {
  UniqueFd Fd;
  std::string Bound;
  std::string UnixPath;
  dev_t Dev = 0;
  ino_t Ino = 0;
};

base::Result<ListenResult> ListenUnix(const std::string& path) {
  auto err = [&](std::string_view op, int e) {
    return Fail(fmt::format("listen unix {}: {}: {}", path, op, ErrnoText(e)));
  };
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(sa.sun_path))
    return Fail(fmt::format("listen unix {}: socket path is empty or too long", path));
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
  r.Fd = std::move(fd);
  r.Bound = path;
  r.UnixPath = path;
  if (::stat(path.c_str(), &st) == 0) {
    r.Dev = st.st_dev;
    r.Ino = st.st_ino;
  }
  return r;
}

base::Result<ListenResult> ListenTcp(const std::string& network, const std::string& address) {
  auto err_text = [&](std::string_view op, std::string_view why) {
    return fmt::format("listen {} {}: {}: {}", network, address, op, why);
  };
  auto hp = base::SplitHostPort(address);
  if (!hp) return Fail(err_text("address", base::HostPortErrorText(hp.error())));
  std::string host = std::move(hp->Host);
  std::string port = hp->Port.empty() ? "0" : std::move(hp->Port);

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
  if (gai != 0) return Fail(err_text("lookup", gai_strerror(gai)));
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
      last = ErrnoText(errno);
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
      last = ErrnoText(errno);
      continue;
    }
    if (::listen(fd.Get(), SOMAXCONN) != 0) {
      last_op = "listen";
      last = ErrnoText(errno);
      continue;
    }
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&ss), &sl);
    ListenResult r;
    r.Fd = std::move(fd);
    r.Bound = SockaddrText(ss);
    return r;
  }
  return Fail(err_text(last_op, last));
}

}  // namespace

struct Server::Impl {
  std::shared_ptr<ports::PolicyEngine> Policy;
  Settings Cfg;
  std::shared_ptr<ports::Logger> Log;
  std::string SubjectPrefix{DefaultSubjectPrefix};
  std::string TrustedAuthServId;
  std::shared_ptr<ports::Recorder> Rec = ports::NoRecorder();

  struct Running {
    // eventfd: stop request or a finished connection. The watcher may still
    // hold this record after Serve returns, so the eventfd lives exactly as
    // long as it does.
    UniqueFd Wake;
    std::atomic<bool> Stopping{false};
    base::Mutex Mu;
    std::map<uint64_t, int> Fds GUARDED_BY(Mu);  // open connection sockets
    std::map<uint64_t, std::thread> Threads GUARDED_BY(Mu);
    std::vector<uint64_t> Finished GUARDED_BY(Mu);
    std::string Bound;  // set before the record is published
  };
  // Published while serving, read by ListenAddress from any thread.
  mutable base::Mutex SrvMu;
  std::shared_ptr<Running> Srv GUARDED_BY(SrvMu);
  void Publish(std::shared_ptr<Running> r) {
    base::MutexLock lk(SrvMu);
    Srv = std::move(r);
  }
  std::atomic<bool> Serving{false};

  template <class... A>
  void Logf(ports::LogLevel lv, fmt::format_string<A...> f, A&&... a) {
    if (!Log || !Log->Enabled(lv)) return;
    Log->Log(lv, fmt::format(f, std::forward<A>(a)...));
  }

  static void Wake(Running& r) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(r.Wake.Get(), &one, sizeof one);
  }

  // Closes the listener's loop and cuts every open connection.
  static void Stop(Running& r) {
    r.Stopping = true;
    {
      base::MutexLock lk(r.Mu);
      for (auto& [id, fd] : r.Fds) ::shutdown(fd, SHUT_RDWR);
    }
    Wake(r);
  }

  milter::SessionConfig SessionConfig(const base::Context& ctx) const {
    milter::SessionConfig sc;
    sc.Serving = ctx;
    sc.Policy = Policy;
    sc.ReadTimeout = Cfg.ReadTimeout;
    sc.Log = Log;
    sc.SubjectPrefix = SubjectPrefix;
    sc.TrustedAuthServId = TrustedAuthServId;
    sc.Rec = Rec ? Rec : ports::NoRecorder();
    return sc;
  }

  Status RunConnection(const base::Context& ctx, int fd) const {
    Session s(SessionConfig(ctx));
    Conn c(fd, Cfg);
    Protocol proto(s, [&c](std::string_view bytes) { return c.WriteAll(bytes); });
    Status st = c.Run(proto);
    proto.Close();
    return st;
  }

  void ServeConnection(Running& r, const base::Context& ctx, uint64_t id, UniqueFd fd) {
    try {
      Status st = RunConnection(ctx, fd.Get());
      if (!st && !r.Stopping) Logf(ports::LogLevel::Warn, "milter: connection closed: {}", st.error().Text());
    } catch (const std::exception& e) {
      Logf(ports::LogLevel::Error, "milter: connection failed: {}", e.what());
    } catch (...) {
      Logf(ports::LogLevel::Error, "milter: connection failed");
    }
    {
      base::MutexLock lk(r.Mu);
      r.Fds.erase(id);
      r.Finished.push_back(id);
    }
    // Closed only once it is out of the table, so that stop() never shuts
    // down a descriptor number reused by someone else.
    fd.Close();
    Wake(r);
  }

  void Reap(Running& r) {
    std::vector<std::thread> done;
    {
      base::MutexLock lk(r.Mu);
      for (uint64_t id : r.Finished) {
        auto it = r.Threads.find(id);
        if (it != r.Threads.end()) {
          done.push_back(std::move(it->second));
          r.Threads.erase(it);
        }
      }
      r.Finished.clear();
    }
    for (auto& t : done) t.join();
  }

  Status Serve(const base::Context& ctx) {
    const std::string network = Cfg.Network.empty() ? std::string("tcp") : Cfg.Network;
    base::Result<ListenResult> lr;
    if (network == "unix") {
      lr = ListenUnix(Cfg.Address);
    } else if (network == "tcp" || network == "tcp4" || network == "tcp6") {
      lr = ListenTcp(network, Cfg.Address);
    } else {
      return Fail(fmt::format("listen {} {}: unknown network {}", network, Cfg.Address, network));
    }
    if (!lr) return std::unexpected(lr.error());
    const int lfd = lr->Fd.Get();

    auto run = std::make_shared<Running>();
    run->Wake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!run->Wake.Valid()) return Fail("eventfd: " + ErrnoText(errno));
    run->Bound = lr->Bound;
    Publish(run);

    // The watcher: the end of ctx stops the listener and cuts the connections.
    base::Registration watch = ctx.OnDone([run] { Stop(*run); });

    Status result;
    uint64_t next_id = 1;
    while (!run->Stopping) {
      pollfd p[2] = {{lfd, POLLIN, 0}, {run->Wake.Get(), POLLIN, 0}};
      int n = ::poll(p, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        result = Fail("poll: " + ErrnoText(errno));
        break;
      }
      if (p[1].revents) {
        uint64_t v;
        while (::read(run->Wake.Get(), &v, sizeof v) > 0) {
        }
        Reap(*run);
      }
      if (run->Stopping) break;
      if (!(p[0].revents & POLLIN)) continue;
      UniqueFd conn(::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn.Valid()) {
        int e = errno;
        if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == ECONNABORTED || e == EPROTO) continue;
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
          Logf(ports::LogLevel::Warn, "milter: accept: {}; retrying", ErrnoText(e));
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          continue;
        }
        result = Fail("accept: " + ErrnoText(e));
        break;
      }
      // Answers are small and a reply at end of message spans several
      // packets; waiting for the peer's delayed acknowledgement would add
      // tens of milliseconds to each message.
      if (lr->UnixPath.empty()) {
        int one = 1;
        ::setsockopt(conn.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      uint64_t id = next_id++;
      base::MutexLock lk(run->Mu);
      if (run->Stopping) break;
      run->Fds.emplace(id, conn.Get());
      try {
        // The thread owns the connection; when it cannot start, the
        // descriptor is closed with the callable it was moved into.
        run->Threads.emplace(id, std::thread([this, run, ctx, id, fd = std::move(conn)]() mutable {
                               ServeConnection(*run, ctx, id, std::move(fd));
                             }));
      } catch (const std::exception& e) {
        run->Fds.erase(id);
        Logf(ports::LogLevel::Error, "milter: cannot start connection thread: {}", e.what());
      }
    }

    watch.Reset();
    lr->Fd.Close();
    if (!lr->UnixPath.empty()) {
      struct stat st {};
      if (::stat(lr->UnixPath.c_str(), &st) == 0 && st.st_dev == lr->Dev && st.st_ino == lr->Ino)
        ::unlink(lr->UnixPath.c_str());
    }
    Stop(*run);
    std::map<uint64_t, std::thread> threads;
    {
      base::MutexLock lk(run->Mu);
      threads.swap(run->Threads);
    }
    for (auto& [id, t] : threads) t.join();
    Publish(nullptr);
    if (!result && ctx.Done()) return {};
    return result;
  }
};

Server::Server(std::shared_ptr<ports::PolicyEngine> policy, Settings cfg, std::shared_ptr<ports::Logger> log)
    : impl_(std::make_unique<Impl>()) {
  impl_->Policy = std::move(policy);
  impl_->Cfg = std::move(cfg);
  impl_->Log = std::move(log);
}

Server::~Server() = default;

void Server::SetSubjectPrefix(std::string prefix) {
  impl_->SubjectPrefix = std::move(prefix);
}

void Server::SetRecorder(std::shared_ptr<ports::Recorder> rec) {
  if (rec) impl_->Rec = std::move(rec);
}

void Server::SetTrustedAuthServID(std::string id) {
  impl_->TrustedAuthServId = std::move(id);
}

Status Server::Serve(const base::Context& ctx) {
  if (impl_->Serving.exchange(true)) return Fail("server is already serving");
  Status st = impl_->Serve(ctx);
  impl_->Serving = false;
  return st;
}

Status Server::ServeConnection(const base::Context& ctx, int fd) {
  try {
    return impl_->RunConnection(ctx, fd);
  } catch (const std::exception& e) {
    return Fail(std::string("connection failed: ") + e.what());
  } catch (...) {
    return Fail("connection failed");
  }
}

std::string Server::ListenAddress() const {
  base::MutexLock lk(impl_->SrvMu);
  return impl_->Srv ? impl_->Srv->Bound : std::string();
}

}  // namespace quorvane::milter
