#pragma once
// The server's shared state, seen by the server and by its connections.
// Private to the http library.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/context.hpp"
#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"
#include "http/server.hpp"
#include "http/worker_pool.hpp"

namespace quorvane::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// "host:port", "[v6]:port"; a v4-mapped address as plain v4.
std::string FormatEndpoint(const Tcp::endpoint& ep);
// What counts as one client for the per-client cap: the IPv4 address (a
// v4-mapped one included), or the first 64 bits of an IPv6 address.
std::string ClientKey(const net::ip::address& addr);
bool Positive(ServerOptions::Dur d);

// One accepted client connection.
class Session;

struct Server::Impl {
  enum class RunState { New, Listening, Serving, Stopping, Stopped };

  Impl(http::Handler h, const ServerOptions& o);

  http::Handler Handler;
  ServerOptions Opts;
  base::Context RootCtx;
  base::CancelFunc CancelAll;

  base::Mutex ShutdownMu;  // one Shutdown at a time

  mutable base::Mutex Mu;
  std::condition_variable Cv;
  RunState State GUARDED_BY(Mu) = RunState::New;
  bool Force GUARDED_BY(Mu) = false;
  bool ServeDone GUARDED_BY(Mu) = false;
  std::optional<base::Status> Result GUARDED_BY(Mu);
  // What a connection is doing, for the choice of one to close for room.
  enum class Phase {
    Arriving,   // waiting for its first request, or reading a request
    Idle,       // kept alive between requests, or closing after a refusal
    Answering,  // a handler runs for it or its answer is being written
  };
  struct Conn {
    std::weak_ptr<Session> Self;
    std::string Client;  // ClientKey of the peer
    Clock::time_point Opened = Clock::now();
    Phase State = Phase::Arriving;
    uint64_t Received = 0;  // bytes of requests read on it
    bool Evicted = false;   // chosen to make room already (until its phase changes)
  };
  std::unordered_map<Session*, Conn> Sessions GUARDED_BY(Mu);
  std::unordered_map<std::string, size_t> PerClient GUARDED_BY(Mu);  // open connections by ClientKey
  size_t Active GUARDED_BY(Mu) = 0;
  std::atomic<bool> Stopping{false};
  std::string Bound;
  std::thread StartThread;

  // Bytes of request bodies counted against Opts.MaxPendingBodyBytes.
  // Declared before Pool, whose tasks give theirs back as they end.
  std::atomic<size_t> BodyBytes{0};
  // Counts `n` more bytes unless that would pass the limit.
  bool TakeBodyBytes(size_t n) {
    const size_t cap = Opts.MaxPendingBodyBytes;
    size_t used = BodyBytes.load();
    do {
      if (cap > 0 && (n > cap || used > cap - n)) return false;
    } while (!BodyBytes.compare_exchange_weak(used, used + n));
    return true;
  }
  // What one request's body counts, given back when the last owner lets go
  // (its connection, or the task running its handler).
  class BodyHold {
   public:
    BodyHold(std::atomic<size_t>& counted, size_t n) : counted_(counted), n_(n) {}
    ~BodyHold() { counted_.fetch_sub(n_); }
    BodyHold(const BodyHold&) = delete;
    BodyHold& operator=(const BodyHold&) = delete;

   private:
    std::atomic<size_t>& counted_;
    size_t n_;
  };

  WorkerPool Pool;

  // The io_context is destroyed after the objects bound to it and before the
  // members above, which queued sessions still touch when they go.
  net::io_context Ioc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> Work;
  net::strand<net::io_context::executor_type> AccStrand{net::make_strand(Ioc)};
  Tcp::acceptor Acceptor{AccStrand};
  net::steady_timer Backoff{AccStrand};
  Clock::duration BackoffDelay{};

  void AddSession(Session* s, std::weak_ptr<Session> w, std::string client) {
    base::MutexLock lk(Mu);
    ++PerClient[client];
    Sessions.emplace(s, Conn{std::move(w), std::move(client)});
  }
  void RemoveSession(Session* s) {
    base::MutexLock lk(Mu);
    if (auto it = Sessions.find(s); it != Sessions.end()) {
      if (auto pc = PerClient.find(it->second.Client); pc != PerClient.end() && --pc->second == 0) PerClient.erase(pc);
      Sessions.erase(it);
    }
    Cv.notify_all();
  }
  void MarkPhase(Session* s, Phase p) {
    base::MutexLock lk(Mu);
    if (auto it = Sessions.find(s); it != Sessions.end()) {
      it->second.State = p;
      it->second.Evicted = false;
    }
  }
  void MarkReceived(Session* s, size_t n) {
    base::MutexLock lk(Mu);
    if (auto it = Sessions.find(s); it != Sessions.end()) it->second.Received += n;
  }
  enum class Admission { Admit, ServerFull, ClientFull };
  // Whether a new connection from this client may be served; near the cap,
  // `evict` receives a connection to be closed: an idle one before one whose
  // request is arriving, and of those the one that has sent least for its
  // age; never one being answered.
  Admission Admit(const std::string& client, std::shared_ptr<Session>& evict);
  static bool GoesFirst(const Conn& a, const Conn& b, Clock::time_point now);
  void SetActive(bool on) {
    base::MutexLock lk(Mu);
    if (on) {
      ++Active;
    } else {
      --Active;
    }
    Cv.notify_all();
  }

  void Log(std::string_view line) const;
  // Lines about floods (refused connections and requests) at most once a
  // second each, so a flood does not also flood the log.
  struct Throttle {
    static constexpr int64_t Never = std::numeric_limits<int64_t>::min();
    std::atomic<int64_t> Last{Never};
    bool Allow() {
      int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
      int64_t last = Last.load();
      // Never is compared, not subtracted: now - Never would overflow.
      return (last == Never || now - last >= 1000) && Last.compare_exchange_strong(last, now);
    }
  };
  Throttle BusyLog, BodyLog, ConnLog, ClientLog, LoopLog;
  void LogThrottled(Throttle& t, std::string_view line) const {
    if (t.Allow()) Log(line);
  }
  size_t SessionCount() const {
    base::MutexLock lk(Mu);
    return Sessions.size();
  }

  void RunLoop();
  void DoAccept();
  void OnAccept(beast::error_code ec, Tcp::socket socket);
  base::Status Shutdown(std::chrono::nanoseconds limit);

  // Serves the accepted socket; the connection registers itself with the server.
  void StartSession(Tcp::socket socket, std::string client);
  // Shutdown has begun: an idle connection goes now, a busy one after its answer.
  static void PostShutdown(const std::shared_ptr<Session>& s);
  // Closes the connection whatever it is doing.
  static void PostHardClose(const std::shared_ptr<Session>& s);
  // Closes the connection unless a handler runs for it by now.
  static void PostEvict(const std::shared_ptr<Session>& s);
};

}  // namespace quorvane::http
