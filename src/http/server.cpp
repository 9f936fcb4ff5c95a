/*
 * Implements the Server lifecycle on top of the Boost.Asio io_context and acceptor held in
 * Server::Impl. Listen resolves and binds the acceptor and moves the state from New to Listening.
 * Serve runs RunLoop on the caller's thread, while Start runs it on StartThread; both set Serving.
 * OnAccept checks each connection against the per-client and global limits, may mark one open
 * session for eviction near the cap, and answers a bare 503 when the server is full. Shutdown
 * closes the acceptor, posts PostShutdown to live sessions and waits up to its limit. It then
 * hard-closes what remains, cancels RootCtx and stores Result, which later calls return.
 */
#include "http/server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <vector>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "base/netip.hpp"
#include "base/text.hpp"
#include "http/server_impl.hpp"

namespace quorvane::http {

namespace {

std::string LowerFirstAsciiLetter(std::string s) {
  // Lowercases only the first character; it is applied to system error texts inside listen errors.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

void WriteStderr(std::string_view line) {
  std::string l(line);
  l += '\n';
  std::fwrite(l.data(), 1, l.size(), stderr);
}

}  // namespace

std::string FormatEndpoint(const Tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

// The key that per-client limits group by: the 4 address bytes for IPv4, including mapped
// addresses, and only the first 8 bytes for IPv6. All addresses in one IPv6 /64 therefore count as
// one client.
std::string ClientKey(const net::ip::address& addr) {
  if (addr.is_v4()) {
    auto b = addr.to_v4().to_bytes();
    return std::string(b.begin(), b.end());
  }
  auto v6 = addr.to_v6();
  if (v6.is_v4_mapped()) return ClientKey(net::ip::make_address_v4(net::ip::v4_mapped, v6));
  auto b = v6.to_bytes();
  return std::string(b.begin(), b.begin() + 8);
}

bool Positive(ServerOptions::Dur d) {
  return d.count() > 0;
}

Server::Impl::Impl(http::Handler h, const ServerOptions& o)
    : Handler(std::move(h)), Opts(o), Pool(o.MaxHandlerThreads, o.MaxQueuedRequests) {
  // An unset IdleTimeout falls back to ReadTimeout, and to ReadHeaderTimeout when that is unset
  // too.
  if (!Positive(Opts.IdleTimeout))
    Opts.IdleTimeout = Positive(Opts.ReadTimeout) ? Opts.ReadTimeout : Opts.ReadHeaderTimeout;
  // CancelAll cancels RootCtx; Shutdown calls it only when draining runs out of time.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  RootCtx = ctx;
  CancelAll = cancel;
}

void Server::Impl::Log(std::string_view line) const {
  // A throwing ErrorLog is swallowed, so logging cannot throw out of the accept handler or
  // Shutdown.
  try {
    if (Opts.ErrorLog) {
      Opts.ErrorLog(line);
    } else {
      WriteStderr(line);
    }
  } catch (...) {
  }
}

// Runs the network side on the calling thread (plus the extra ones) until shutdown.
void Server::Impl::RunLoop() {
  // Posted to AccStrand, the same strand that Shutdown posts the acceptor's close to.
  net::post(AccStrand, [this] { DoAccept(); });
  auto run = [this] {
    while (true) {
      try {
        // An exception escaping Ioc.run is logged and the loop resumes. run returns only when Ioc
        // has no work left, which first requires Shutdown to reset Work.
        Ioc.run();
        return;
      } catch (const std::exception& e) {
        LogThrottled(LoopLog, fmt::format("http: server loop: {}", e.what()));
      }
    }
  };
  std::vector<std::thread> extra;
  // ExtraIoThreads more threads run the same loop, and this thread joins them before setting
  // ServeDone.
  for (size_t i = 0; i < Opts.ExtraIoThreads; ++i) extra.emplace_back(run);
  run();
  for (auto& t : extra) t.join();
  base::MutexLock lk(Mu);
  // Shutdown waits for ServeDone before it joins StartThread and stops Pool.
  ServeDone = true;
  Cv.notify_all();
}

void Server::Impl::DoAccept() {
  // Each accepted socket gets a strand of its own, so handlers bound to that socket's executor do
  // not run concurrently.
  Acceptor.async_accept(net::make_strand(Ioc),
                        [this](beast::error_code ec, Tcp::socket socket) { OnAccept(ec, std::move(socket)); });
}

void Server::Impl::OnAccept(beast::error_code ec, Tcp::socket socket) {
  // Once Shutdown has begun or the acceptor is closed, the loop ends without re-arming; the
  // just-accepted socket closes when it leaves scope.
  if (Stopping.load() || !Acceptor.is_open()) return;
  if (ec) {
    if (ec == net::error::operation_aborted) return;
    // These errors concern a single peer, so accepting resumes at once.
    if (ec == net::error::connection_aborted || ec == net::error::connection_reset) return DoAccept();
    // Out of descriptors or memory: back off and try again rather than stop serving.
    using namespace std::chrono_literals;
    // The delay doubles from 5ms up to a 1s cap (5, 10, 20, ... 640, then 1000ms); a successful
    // accept resets it to zero.
    BackoffDelay =
        BackoffDelay == Clock::duration{} ? Clock::duration(5ms) : std::min<Clock::duration>(BackoffDelay * 2, 1s);
    Log(fmt::format("http: accept error: {}; retrying in {}ms", ec.message(),
                    std::chrono::duration_cast<std::chrono::milliseconds>(BackoffDelay).count()));
    Backoff.expires_after(BackoffDelay);
    Backoff.async_wait([this](beast::error_code tec) {
      if (!tec && !Stopping.load()) DoAccept();
    });
    return;
  }
  BackoffDelay = {};
  beast::error_code peer_ec;
  auto peer = socket.remote_endpoint(peer_ec);
  // A peer whose address cannot be read gets the empty key, so all such peers share one per-client
  // count.
  std::string client = peer_ec ? std::string() : ClientKey(peer.address());
  std::shared_ptr<Session> evict;
  Admission admitted = Admit(client, evict);
  if (evict) PostEvict(evict);
  // The eviction is posted after Admit has released Mu, and the reference is dropped at once so it
  // does not keep the session alive.
  evict.reset();
  if (admitted != Admission::Admit) {
    // Full: a bare answer the socket takes at once, no reading, no waiting.
    static constexpr std::string_view busy =
        "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    // Non-blocking, and MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE; if the send
    // buffer cannot take the reply, it is dropped.
    [[maybe_unused]] ssize_t n = ::send(socket.native_handle(), busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    beast::error_code ignore;
    socket.shutdown(Tcp::socket::shutdown_send, ignore);
    socket.close(ignore);
    if (admitted == Admission::ServerFull) {
      LogThrottled(ConnLog, fmt::format("http: {} connections open; refusing more", Opts.MaxConnections));
    } else {
      LogThrottled(ClientLog, fmt::format("http: {} connections open from {}; refusing more from there",
                                          Opts.MaxConnectionsPerClient, FormatEndpoint(peer)));
    }
    return DoAccept();
  }
  StartSession(std::move(socket), std::move(client));
  DoAccept();
}

namespace {

// What a connection is credited with besides what it has sent, so that one
// just opened ranks with a client sending at a fair pace.
constexpr double SentAllowance = 1024;

}  // namespace

// Whether `a` is closed for room before `b`: an idle connection before one
// whose request is arriving; then the one that has sent least for its age;
// then the older.
bool Server::Impl::GoesFirst(const Conn& a, const Conn& b, Clock::time_point now) {
  // Phase decides first: an Idle connection goes before one in any other state.
  if (a.State != b.State) return a.State == Phase::Idle;
  // a.sent / a.age < b.sent / b.age, without dividing by an age of zero.
  const double age_a = std::chrono::duration<double>(now - a.Opened).count();
  const double age_b = std::chrono::duration<double>(now - b.Opened).count();
  // Both sides are cross-multiplied by the ages. For a 10s-old connection that sent 0 bytes
  // against a 2s-old one that sent 4096, left = 1024 * 2 = 2048 and right = 5120 * 10 = 51200, so
  // the first one goes first.
  const double left = (static_cast<double>(a.Received) + SentAllowance) * age_b;
  const double right = (static_cast<double>(b.Received) + SentAllowance) * age_a;
  if (left != right) return left < right;
  return a.Opened < b.Opened;
}

Server::Impl::Admission Server::Impl::Admit(const std::string& client, std::shared_ptr<Session>& evict) {
  // Runs under Mu. Eviction starts once Sessions reaches the cap minus one eighth of it, at least
  // 1: cap 64 starts at 56 open sessions, cap 4 at 3. A cap of 0 admits everything.
  base::MutexLock lk(Mu);
  if (Opts.MaxConnectionsPerClient > 0) {
    auto it = PerClient.find(client);
    // A per-client limit of 0 turns this check off.
    if (it != PerClient.end() && it->second >= Opts.MaxConnectionsPerClient) return Admission::ClientFull;
  }
  const size_t cap = Opts.MaxConnections;
  if (cap == 0) return Admission::Admit;
  if (Sessions.size() >= cap - std::max<size_t>(1, cap / 8)) {
    // Only the choice is made here: a session whose last owner let go would
    // remove itself under this lock.
    const auto now = Clock::now();
    Conn* victim = nullptr;
    for (auto& [p, c] : Sessions) {
      // Sessions that are answering and ones already marked are skipped, so at most one new victim
      // is marked per call.
      if (c.State == Phase::Answering || c.Evicted) continue;
      if (!victim || GoesFirst(c, *victim, now)) victim = &c;
    }
    if (victim) {
      victim->Evicted = true;
      evict = victim->Self.lock();
    }
  }
  // The eviction has not happened yet, so a connection arriving at the cap is still refused while
  // room is freed for a later one.
  return Sessions.size() >= cap ? Admission::ServerFull : Admission::Admit;
}

base::Status Server::Impl::Shutdown(std::chrono::nanoseconds limit) {
  // ShutdownMu serializes Shutdown with other Shutdown calls and with Listen. Once Result is set,
  // every call returns that same status.
  base::MutexLock sl(ShutdownMu);
  RunState prev;
  {
    base::MutexLock lk(Mu);
    if (Result) return *Result;
    prev = State;
    State = RunState::Stopping;
    Stopping.store(true);
  }
  // Covers New and Listening: the state becomes Stopped without RunLoop ever running, so a later
  // Serve returns success at once.
  if (prev != RunState::Serving) {
    // Nothing runs yet: close what Listen opened.
    beast::error_code ec;
    Acceptor.close(ec);
    base::MutexLock lk(Mu);
    State = RunState::Stopped;
    Result = base::Status{};
    return *Result;
  }

  // A negative limit counts as zero, which Close also passes, so the wait ends immediately unless
  // Sessions is already empty or empties first.
  auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::max(limit, std::chrono::nanoseconds(0)));
  net::post(AccStrand, [this] {
    beast::error_code ec;
    Acceptor.close(ec);
    Backoff.cancel();
  });
  // Sessions are locked into shared_ptrs under Mu, but the posts happen after the lock is
  // released.
  std::vector<std::shared_ptr<Session>> live;
  auto collect = [&]() REQUIRES(Mu) {
    live.clear();
    for (auto& [p, c] : Sessions)
      if (auto s = c.Self.lock()) live.push_back(std::move(s));
  };
  {
    base::MutexLock lk(Mu);
    collect();
  }
  for (auto& s : live) PostShutdown(s);
  live.clear();

  bool drained;
  {
    base::MutexLock lk(Mu);
    // Force, set by Close, ends the wait early; drained still requires Sessions to be empty.
    drained = lk.WaitUntil(Cv, deadline, [&]() REQUIRES(Mu) { return Sessions.empty() || Force; }) && Sessions.empty();
    if (!drained) collect();
  }
  if (!drained) {
    // Out of time: cut what is left, then tell running handlers to stop (in
    // this order, so that an answer they still produce finds its connection cut).
    for (auto& s : live) PostHardClose(s);
    live.clear();
    CancelAll();
  }
  // Dropping the work guard lets Ioc.run return once the remaining work finishes.
  Work.reset();
  std::thread serving;
  {
    base::MutexLock lk(Mu);
    // Waits for RunLoop on whichever thread runs it, then takes StartThread, if any, so it can be
    // joined outside the lock.
    lk.Wait(Cv, [&]() REQUIRES(Mu) { return ServeDone; });
    serving.swap(StartThread);
  }
  if (serving.joinable()) serving.join();
  Pool.Stop();
  base::MutexLock lk(Mu);
  State = RunState::Stopped;
  // Running out of time reports a deadline error even though the server has stopped.
  Result = drained ? base::Status{} : base::Status(base::Fail(base::DeadlineError()));
  return *Result;
}

Server::Server(Handler handler, const ServerOptions& opts) : impl_(std::make_unique<Impl>(std::move(handler), opts)) {}

Server::~Server() {
  // Nothing may leave a destructor; a failed close here has no one left to tell.
  try {
    Close();
  } catch (...) {
  }
}

base::Status Server::Listen(std::string_view address) {
  auto& im = *impl_;
  base::MutexLock sl(im.ShutdownMu);  // a Shutdown meanwhile would race the acceptor
  {
    base::MutexLock lk(im.Mu);
    // A closed server reports Canceled, which ListenAndServe treats as success.
    if (im.State == Impl::RunState::Stopping || im.State == Impl::RunState::Stopped)
      return base::Fail("http: Server closed", base::ErrorKind::Canceled);
    if (im.State != Impl::RunState::New) return base::Fail("http: server is already listening");
  }
  // Closing on every failure leaves the state at New, so Listen can be called again.
  auto fail_listen = [&](std::string_view op, const beast::error_code& ec) {
    beast::error_code ignore;
    im.Acceptor.close(ignore);
    return base::Fail(fmt::format("listen tcp {}: {}: {}", address, op, LowerFirstAsciiLetter(ec.message())));
  };

  auto hp = base::SplitHostPort(address);
  if (!hp) return base::Fail(fmt::format("listen tcp: address {}: {}", address, base::HostPortErrorText(hp.error())));
  std::string host = std::move(hp->Host);
  // A missing port becomes "0", letting the system choose one; Address reports the port actually
  // bound.
  std::string port = hp->Port.empty() ? "0" : std::move(hp->Port);

  beast::error_code ec;
  std::vector<Tcp::endpoint> candidates;
  if (host.empty()) {
    unsigned long p = 0;
    bool numeric = std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (numeric) {
      // More than five digits is never parsed, so stoul cannot overflow: "123456" fails as an
      // invalid port, while "65535" passes.
      p = port.size() <= 5 ? std::stoul(port) : 70000;
      if (p > 65535) return base::Fail(fmt::format("listen tcp: address {}: invalid port", address));
    } else {
      Tcp::resolver r(im.Ioc);
      auto res = r.resolve("", port, Tcp::resolver::passive, ec);
      if (ec || res.empty()) return base::Fail(fmt::format("listen tcp: lookup port {}: unknown port", port));
      p = res.begin()->endpoint().port();
    }
    // With no host, a dual-stack IPv6 socket is tried first, then IPv4 alone.
    candidates.emplace_back(Tcp::v6(), static_cast<unsigned short>(p));
    candidates.emplace_back(Tcp::v4(), static_cast<unsigned short>(p));
  } else {
    Tcp::resolver r(im.Ioc);
    auto res = r.resolve(host, port, Tcp::resolver::passive, ec);
    if (ec || res.empty())
      return base::Fail(
          fmt::format("listen tcp: lookup {}: {}", host, LowerFirstAsciiLetter(ec ? ec.message() : "no such host")));
    // A name with both families ("localhost") listens on its first IPv4 address.
    auto pick = std::find_if(res.begin(), res.end(), [](const auto& e) { return e.endpoint().address().is_v4(); });
    candidates.push_back(pick != res.end() ? pick->endpoint() : res.begin()->endpoint());
  }

  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto& ep = candidates[i];
    bool last = i + 1 == candidates.size();
    im.Acceptor.open(ep.protocol(), ec);
    if (ec) {
      if (!last) continue;  // no IPv6 here: all IPv4 interfaces will do
      return fail_listen("socket", ec);
    }
    // Turning v6_only off lets the IPv6 socket take IPv4 peers as mapped addresses, which
    // FormatEndpoint and ClientKey unwrap.
    if (ep.protocol() == Tcp::v6() && host.empty()) im.Acceptor.set_option(net::ip::v6_only(false), ec);
    // Errors from both options are overwritten by bind's result and so go unreported.
    im.Acceptor.set_option(net::socket_base::reuse_address(true), ec);
    im.Acceptor.bind(ep, ec);
    if (ec) return fail_listen("bind", ec);
    im.Acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return fail_listen("listen", ec);
    // Only the first candidate that opens is used; a bind or listen failure is not retried on the
    // next one.
    break;
  }
  auto local = im.Acceptor.local_endpoint(ec);
  base::MutexLock lk(im.Mu);
  // Falls back to the address text as given if the local endpoint cannot be read.
  im.Bound = ec ? std::string(address) : FormatEndpoint(local);
  im.State = Impl::RunState::Listening;
  // The guard keeps Ioc.run from returning while no work is pending, until Shutdown drops it.
  im.Work.emplace(net::make_work_guard(im.Ioc));
  return {};
}

std::string Server::Address() const {
  base::MutexLock lk(impl_->Mu);
  return impl_->Bound;
}

base::Status Server::Serve() {
  auto& im = *impl_;
  {
    base::MutexLock lk(im.Mu);
    // Serve after Shutdown returns success without serving.
    if (im.State == Impl::RunState::Stopping || im.State == Impl::RunState::Stopped) return {};
    if (im.State != Impl::RunState::Listening) return base::Fail("http: serve: no listener");
    im.State = Impl::RunState::Serving;
  }
  im.RunLoop();
  return {};
}

base::Status Server::Start() {
  auto& im = *impl_;
  base::MutexLock lk(im.Mu);
  if (im.State != Impl::RunState::Listening) return base::Fail("http: serve: no listener");
  // Stored under the lock Shutdown takes before it joins: a Shutdown from
  // another thread, however soon, finds the thread to wait for.
  im.StartThread = std::thread([&im] { im.RunLoop(); });
  im.State = Impl::RunState::Serving;
  return {};
}

base::Status Server::ListenAndServe(std::string_view address) {
  if (auto st = Listen(address); !st) {
    if (st.error().Is(base::ErrorKind::Canceled)) return {};  // shut down before it began
    return st;
  }
  return Serve();
}

base::Status Server::Shutdown(std::chrono::nanoseconds limit) {
  return impl_->Shutdown(limit);
}

void Server::Close() {
  {
    base::MutexLock lk(impl_->Mu);
    // Force ends a Shutdown already waiting on another thread; this call's own zero-limit Shutdown
    // then returns the stored result or hard-closes what is left.
    impl_->Force = true;
    impl_->Cv.notify_all();
  }
  (void)impl_->Shutdown(std::chrono::nanoseconds(0));
}

size_t Server::ActiveRequests() const {
  base::MutexLock lk(impl_->Mu);
  // Read under Mu; the value may change as soon as the lock is released.
  return impl_->Active;
}

}  // namespace quorvane::http
