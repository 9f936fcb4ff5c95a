/*
 * Opens and runs the byte stream under the IMAP session: Dial resolves the host, connects each
 * address in turn without blocking and can run a TLS client handshake, while Adopt wraps an
 * existing descriptor. Every descriptor is non-blocking, so ReadSome, WriteAll and the handshake
 * loop retry after Wait polls for readiness, each bounded by a caller's deadline. Abort sets
 * aborted_ and shuts the socket down, which wakes a poll in another thread, and every loop
 * re-checks aborted_ to report a closed connection. AbortOnDone ties Abort to a context's end
 * while the guard lives, and EndOf turns that end into the error reported.
 */
#include "imapx/conn.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace quorvane::imapx {

namespace {

// Formats the given code, not the current errno, so callers can pass a code read from SO_ERROR.
std::string SysError(std::string_view what, int err) {
  return fmt::format("{}: {}", what, std::strerror(err));
}

// The queued OpenSSL errors as one text, the queue emptied.
std::string TlsErrors() {
  std::string out;
  // ERR_get_error pops one code per call and returns 0 once the queue is empty, which ends the
  // loop; codes are joined with "; ".
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown TLS error" : out;
}

// Milliseconds left as a poll timeout: 0 once passed, at most 1000, otherwise one more than the
// truncated count, so 250.4 ms left gives 251 and 5 s left gives 1000.
int PollMillis(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  // A slice keeps a missed wake-up from outliving the deadline by much.
  return left > 1000 ? 1000 : static_cast<int>(left) + 1;
}

// True when host parses as an IPv4 or IPv6 address, which decides between an address check and a
// name check of the certificate.
bool IsIpLiteral(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// Connects one resolved address without blocking past the deadline.
base::Result<base::UniqueFd> ConnectOne(const addrinfo* ai, Clock::time_point deadline, const std::atomic<bool>& stop) {
  // Non-blocking, so connect returns EINPROGRESS instead of waiting on the kernel's own timeout.
  base::UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
  if (!fd.Valid()) return base::Fail(SysError("socket", errno));
  // An immediate success skips the wait.
  if (::connect(fd.Get(), ai->ai_addr, ai->ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS) return base::Fail(SysError("connect", errno));
  while (true) {
    if (stop.load()) return base::Fail("connect: interrupted");
    if (Clock::now() >= deadline) return base::Fail("connect: i/o timeout");
    pollfd p{fd.Get(), POLLOUT, 0};
    // Capped at 100 ms so a stop set by the context is noticed within a tenth of a second even
    // with a far deadline; EINTR just loops.
    int n = ::poll(&p, 1, std::min(PollMillis(deadline), 100));
    if (n < 0 && errno != EINTR) return base::Fail(SysError("poll", errno));
    if (n > 0) break;
  }
  // Writability only says the attempt ended; SO_ERROR tells whether it succeeded, for example
  // ECONNREFUSED.
  int soerr = 0;
  socklen_t len = sizeof soerr;
  ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
  if (soerr != 0) return base::Fail(SysError("connect", soerr));
  return fd;
}

}  // namespace

base::Result<std::unique_ptr<Conn>> Conn::Dial(const base::Context& ctx, const std::string& host, uint16_t port,
                                               bool tls) {
  // A context that has already ended fails before any lookup.
  if (auto st = ctx.Check(); !st) return std::unexpected(st.error());
  // Without a context deadline the connect still ends: the kernel's own limit applies,
  // here made explicit.
  Clock::time_point deadline = Clock::now() + std::chrono::minutes(2);
  // The earlier of the two limits wins.
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return base::Fail(fmt::format("lookup {}: {}", host, gai_strerror(rc)));
  }
  std::atomic<bool> stop{false};
  // Sets stop when the context ends so ConnectOne's loop gives up on the current address.
  base::Registration reg = ctx.OnDone([&stop] { stop.store(true); });
  base::UniqueFd fd;
  std::string last_err = "no address";
  // Tries addresses in resolver order and stops at the first that connects; only the last
  // failure's text is kept.
  for (addrinfo* ai = res; ai != nullptr && !fd.Valid(); ai = ai->ai_next) {
    auto r = ConnectOne(ai, deadline, stop);
    if (r)
      fd = std::move(*r);
    else
      last_err = r.error().Text();
  }
  ::freeaddrinfo(res);
  // Ends the registration before stop leaves scope; from here on the handshake is cut by
  // AbortOnDone instead.
  reg.Reset();
  if (!fd.Valid()) {
    // A context that ended, or whose deadline passed, is reported as such rather than as the last
    // socket error.
    if (auto e = EndOf(ctx)) return base::Fail(*e);
    return base::Fail(last_err);
  }
  int one = 1;
  ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::unique_ptr<Conn> conn(new Conn(std::move(fd), nullptr, nullptr));
  if (!tls) return conn;

  SSL_CTX* sctx = SSL_CTX_new(TLS_client_method());
  if (sctx == nullptr) return base::Fail("tls: " + TlsErrors());
  // Stored right after creation so the destructor frees it on every early return that follows;
  // ssl_ is stored the same way.
  conn->ssl_ctx_ = sctx;
  SSL_CTX_set_min_proto_version(sctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(sctx, SSL_VERIFY_PEER, nullptr);
  // The system's trust store; SSL_CERT_FILE and SSL_CERT_DIR override it.
  if (SSL_CTX_set_default_verify_paths(sctx) != 1) return base::Fail("tls: load trust store: " + TlsErrors());
  SSL* ssl = SSL_new(sctx);
  if (ssl == nullptr) return base::Fail("tls: " + TlsErrors());
  conn->ssl_ = ssl;
  // The socket is non-blocking, so SSL_connect reports WANT_READ or WANT_WRITE instead of waiting.
  SSL_set_fd(ssl, conn->fd_.Get());
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // Refuses certificate names whose wildcard covers only part of a label, such as
  // "w*.example.org".
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // SNI is sent only for names; an IP literal is checked against the certificate's address entries
  // instead.
  if (IsIpLiteral(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) return base::Fail("tls: bad server address");
  } else {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) return base::Fail("tls: bad server name");
  }
  // A shared_ptr whose deleter does nothing lets AbortOnDone hold a weak reference while conn
  // stays owned by the unique_ptr.
  std::shared_ptr<Conn> guard_target(conn.get(), [](Conn*) {});
  AbortOnDone guard(ctx, guard_target);
  while (true) {
    // Clears stale codes so SSL_get_error and the messages below describe only this attempt.
    ERR_clear_error();
    int rc = SSL_connect(ssl);
    if (rc == 1) break;
    int err = SSL_get_error(ssl, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      // Waits for the direction the handshake asked for, then retries SSL_connect.
      if (auto st = conn->Wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline); !st) {
        if (auto e = EndOf(ctx)) return base::Fail(*e);
        return base::FailWrap(st.error(), "tls handshake");
      }
      continue;
    }
    // An Abort during the handshake surfaces as an SSL failure; the context's end is then reported
    // as the cause.
    if (auto e = EndOf(ctx)) return base::Fail(*e);
    // A failed chain or host check is reported with its reason rather than as a generic handshake
    // error.
    long vr = SSL_get_verify_result(ssl);
    if (vr != X509_V_OK) {
      return base::Fail(fmt::format("tls handshake: certificate verify failed: {}", X509_verify_cert_error_string(vr)));
    }
    // SSL_ERROR_SYSCALL with no queued code means the peer closed the socket mid-handshake.
    if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return base::Fail("tls handshake: connection closed");
    return base::Fail("tls handshake: " + TlsErrors());
  }
  return conn;
}

std::unique_ptr<Conn> Conn::Adopt(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return std::unique_ptr<Conn>(new Conn(base::UniqueFd(fd), nullptr, nullptr));
}

Conn::~Conn() {
  // The SSL object goes before the context it was made from; fd_ is closed afterwards by its own
  // destructor.
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ssl_ctx_ != nullptr) SSL_CTX_free(ssl_ctx_);
}

void Conn::Abort() {
  base::MutexLock lk(abort_mu_);
  // The exchange under the lock lets only the first call shut down; aborted_ is set before the
  // shutdown, so a thread woken by it sees the flag.
  if (aborted_.exchange(true)) return;
  // shutdown, not close: another thread may be waiting on the descriptor.
  ::shutdown(fd_.Get(), SHUT_RDWR);
}

base::Status Conn::Wait(short events, Clock::time_point deadline) {
  while (true) {
    if (aborted_.load()) return base::Fail("use of closed network connection");
    if (Clock::now() >= deadline) return base::Fail("i/o timeout");
    pollfd p{fd_.Get(), events, 0};
    int n = ::poll(&p, 1, PollMillis(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(SysError("poll", errno));
    }
    if (n > 0) {
      // Shutdown makes the socket readable and writable, so readiness after Abort is turned into
      // the closed error rather than a retry.
      if (aborted_.load()) return base::Fail("use of closed network connection");
      return {};
    }
  }
}

base::Result<size_t> Conn::ReadSome(char* buf, size_t n, Clock::time_point deadline) {
  while (true) {
    if (aborted_.load()) return base::Fail("use of closed network connection");
    if (ssl_ != nullptr) {
      ERR_clear_error();
      // SSL_read takes an int length, so n is capped at 1 GiB per call.
      int rc = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
      if (rc > 0) return static_cast<size_t>(rc);
      int err = SSL_get_error(ssl_, rc);
      // TLS can need to write during a read or read during a write, so the wait follows the
      // direction SSL reports.
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        if (auto st = Wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline); !st)
          return std::unexpected(st.error());
        continue;
      }
      if (err == SSL_ERROR_ZERO_RETURN) return base::Fail("EOF");
      if (err == SSL_ERROR_SYSCALL) {
        if (aborted_.load()) return base::Fail("use of closed network connection");
        // A system error with no SSL code is a socket error in errno, or with errno 0 the peer
        // closing without close_notify, treated as EOF.
        if (ERR_peek_error() == 0) return base::Fail(errno != 0 ? SysError("read", errno) : std::string("EOF"));
      }
      return base::Fail("tls read: " + TlsErrors());
    }
    ssize_t rc = ::recv(fd_.Get(), buf, n, 0);
    if (rc > 0) return static_cast<size_t>(rc);
    // After Abort's shutdown recv returns 0, which is reported as the closed connection, not as
    // EOF.
    if (rc == 0) return base::Fail(aborted_.load() ? "use of closed network connection" : "EOF");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto st = Wait(POLLIN, deadline); !st) return std::unexpected(st.error());
      continue;
    }
    return base::Fail(SysError("read", errno));
  }
}

base::Status Conn::WriteAll(std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    if (aborted_.load()) return base::Fail("use of closed network connection");
    if (ssl_ != nullptr) {
      ERR_clear_error();
      int rc = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)));
      if (rc > 0) {
        data.remove_prefix(static_cast<size_t>(rc));
        continue;
      }
      int err = SSL_get_error(ssl_, rc);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        if (auto st = Wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline); !st) return st;
        continue;
      }
      if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return base::Fail(SysError("write", errno));
      return base::Fail("tls write: " + TlsErrors());
    }
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE; a
    // partial send leaves the rest for the next pass.
    ssize_t rc = ::send(fd_.Get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (rc >= 0) {
      data.remove_prefix(static_cast<size_t>(rc));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto st = Wait(POLLOUT, deadline); !st) return st;
      continue;
    }
    return base::Fail(SysError("write", errno));
  }
  return {};
}

bool Conn::PeerIsLoopback() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd_.Get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    return (ntohl(a->sin_addr.s_addr) >> 24) == 127;
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_LOOPBACK(&a->sin6_addr)) return true;
    // An IPv4-mapped address (::ffff:a.b.c.d) keeps the IPv4 octets in bytes 12 to 15, so byte 12
    // is the first octet.
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) return a->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

std::optional<base::Error> EndOf(const base::Context& ctx) {
  if (auto e = ctx.Err()) return e;
  if (auto d = ctx.Deadline(); d && Clock::now() >= *d) return base::DeadlineError();
  return std::nullopt;
}

AbortOnDone::AbortOnDone(const base::Context& ctx, const std::shared_ptr<Conn>& conn)
    : shared_(std::make_shared<Shared>()) {
  // A weak reference, so a callback that fires after conn is gone does nothing.
  std::weak_ptr<Conn> weak = conn;
  // The callback holds shared_ by value, so Mu and Armed outlive the guard if the callback runs
  // late.
  reg_ = ctx.OnDone([shared = shared_, weak] {
    base::MutexLock lk(shared->Mu);
    if (!shared->Armed) return;
    if (auto c = weak.lock()) c->Abort();
  });
}

AbortOnDone::~AbortOnDone() {
  {
    base::MutexLock lk(shared_->Mu);
    // Disarming under Mu means a concurrent callback has either finished its Abort already or will
    // see Armed false and return.
    shared_->Armed = false;
  }
  reg_.Reset();
}

}  // namespace quorvane::imapx
