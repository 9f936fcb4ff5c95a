#pragma once
// An HTTP/1.1 server: keep-alive, per-phase timeouts, handlers run on a pool
// of worker threads (so a slow handler never stalls the network side), and a
// graceful shutdown that stops accepting, closes idle connections and lets
// the requests in flight finish within a limit.
//
//   Server srv(handler, opts);
//   if (auto st = srv.Listen(":9090"); !st) ...      // binds now: errors show here
//   std::thread t([&] { srv.Serve(); });              // or srv.Start()
//   ...
//   srv.Shutdown(std::chrono::seconds(5));            // from any thread
//
// Every thread the server starts is joined before Shutdown/Close return (or
// by the destructor). A handler is expected to return soon after its
// request's context ends; the server waits for it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "http/http.hpp"

namespace quorvane::http {

// Bodies this large or smaller are not counted against
// ServerOptions::MaxPendingBodyBytes.
inline constexpr size_t UncountedBodyBytes = 16u << 10;

struct ServerOptions {
  using Dur = std::chrono::nanoseconds;
  // Zero or less: no limit.
  Dur ReadHeaderTimeout = std::chrono::seconds(5);  // from the start of a request to its last header line
  Dur ReadTimeout = std::chrono::seconds(10);       // from the start of a request to the end of its body
  Dur WriteTimeout = std::chrono::seconds(10);      // for writing one response (the handler's time not counted)
  Dur IdleTimeout{0};  // between requests on a kept-alive connection; zero: ReadTimeout, else ReadHeaderTimeout
  // The request line and header fields together, and the number of fields;
  // either beyond its limit is answered 431. Each field costs far more held
  // than sent, so both stay small.
  size_t MaxHeaderBytes = 32u << 10;
  size_t MaxHeaderFields = 100;
  size_t MaxBodyBytes = 32u << 20;
  // The body limit of one request, chosen from its head (method, path and
  // header fields; the body is empty). Unset: MaxBodyBytes for every request;
  // never more than that. A larger declared length is refused before any of
  // the body is read, a chunked body as soon as it grows past the limit.
  std::function<size_t(const Request&)> BodyLimit;
  // Connections open at once (those being closed included); one more is
  // answered a bare 503 and closed at once. Zero: no limit. Near the limit
  // (its last eighth), each new connection first closes another: a
  // kept-alive one waiting for its next request before one whose request is
  // still arriving, and among those the one that has sent least for its age
  // (each counted with a small allowance, so that one just opened is not
  // taken for a slow one). A connection whose handler runs or whose answer
  // is being written is never closed for room, so neither idle connections
  // nor clients sending slowly can keep others out, and no answer is cut.
  size_t MaxConnections = 512;
  // Connections open at once from one client: one IPv4 address, or one IPv6
  // /64 (what one host is usually given); one more is answered like the
  // above. Zero: no limit.
  size_t MaxConnectionsPerClient = 0;
  // Threads that run handlers; more requests than this wait for a free one.
  size_t MaxHandlerThreads = 64;
  // Requests that may wait for a handler thread; one more is refused with 503.
  size_t MaxQueuedRequests = 256;
  // Requests answered on the network thread at once, without a handler thread
  // (cheap probes that must answer while every handler waits). The handler
  // must not block for them.
  std::function<bool(const Request&)> Inline;
  // Memory that request bodies hold together, from before the first byte of
  // one is read until its handler has returned. A body of at most
  // UncountedBodyBytes is not counted (every connection may hold as much,
  // as it may for its head); a larger one counts its declared length, a
  // chunked one its limit, and is answered 503 before any of it is read
  // when that would pass this. Zero: no limit.
  size_t MaxPendingBodyBytes = 64u << 20;
  // Shapes the server's own refusal of a request whose head it has read (413
  // body too large, 431 head and trailer too large, 400 or 501 framing it
  // will not read, 503 no room to run it or to hold its body): the response
  // arrives with that status and a plain-text body, and may be rewritten.
  // The connection is closed after it whatever it says.
  std::function<void(const Request&, Response&)> Refusal;
  // Network threads besides the one calling Serve.
  size_t ExtraIoThreads = 0;
  // Where the server reports what it cannot answer for (a handler's exception,
  // accept failures); standard error when empty.
  std::function<void(std::string_view)> ErrorLog;
};

class Server {
 public:
  Server(Handler handler, const ServerOptions& opts = {});
  ~Server();  // Close()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener on "host:port" (":port" for all interfaces, "[::1]:port"
  // for IPv6; port 0 picks a free one). Errors read like
  // "listen tcp 127.0.0.1:80: bind: permission denied". After Shutdown or
  // Close it fails with "http: Server closed" (kind Canceled).
  base::Status Listen(std::string_view address);
  // The address actually bound, as "ip:port" ("[v6]:port"); empty before Listen.
  std::string Address() const;

  // Serves on the calling thread until Shutdown or Close; fails when Listen
  // was not called (or failed) or the server has already been stopped.
  base::Status Serve();
  // Serve on a background thread; returns at once.
  base::Status Start();
  // Listen, then Serve; ok when the server was shut down, even before it began.
  base::Status ListenAndServe(std::string_view address);

  // Stops accepting (new connections are refused), closes idle connections,
  // lets requests in flight finish and waits at most the limit for them. On
  // the limit, the rest are cut (their contexts end) and the error is
  // "context deadline exceeded". Returns once everything has stopped. Safe to
  // call from any thread but a handler's, and more than once.
  base::Status Shutdown(std::chrono::nanoseconds limit);
  // Stops at once: the listener and every connection are closed and running
  // handlers' contexts end.
  void Close();

  // Requests being read, handled or answered right now (for tests and logs).
  size_t ActiveRequests() const;

 private:
  friend class Session;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::http
