// One client connection: reading requests, running the handler, writing answers.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <limits>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/text.hpp"
#include "base/time.hpp"
#include "http/chunked.hpp"
#include "http/server_impl.hpp"

namespace quorvane::http {

namespace {

bool ValidFieldName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    if (c <= 32 || c >= 127 || c == ':' || c == '(' || c == ')' || c == ',' || c == ';' || c == '<' || c == '>' ||
        c == '@' || c == '[' || c == ']' || c == '\\' || c == '"' || c == '/' || c == '?' || c == '=' || c == '{' ||
        c == '}')
      return false;
  }
  return true;
}

// A header value may not break the response apart.
std::string CleanValue(std::string_view v) {
  std::string out(v);
  for (char& c : out)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  return out;
}

// Splits the request target into the decoded path and the raw query.
bool SplitTarget(std::string_view target, std::string& path, std::string& query) {
  if (target == "*") {
    path = "*";
    query.clear();
    return true;
  }
  if (!target.starts_with('/')) {
    // Absolute form, as proxies send it: drop scheme and authority.
    size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return false;
    target.remove_prefix(scheme + 3);
    size_t slash = target.find_first_of("/?");
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (target.starts_with('?')) {
      query.assign(target.substr(1));
      path = "/";
      return true;
    }
  }
  size_t q = target.find('?');
  query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  return PercentDecode(target.substr(0, q), path, false);
}

std::string_view Sv(beast::string_view v) {
  return {v.data(), v.size()};
}

}  // namespace

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Impl* srv, Tcp::socket socket, std::string client)
      : srv_(srv), stream_(std::move(socket)), client_(std::move(client)) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = FormatEndpoint(ep);
  }
  ~Session() {
    if (active_) srv_->SetActive(false);
    srv_->RemoveSession(this);
  }

  void Start() {
    srv_->AddSession(this, weak_from_this(), std::move(client_));
    req_start_ = Clock::now();
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      if (self->srv_->Stopping.load()) return self->Close();
      self->WaitRequest();
    });
  }

  // Shutdown has begun: an idle connection goes now, a busy one after its answer.
  void OnShutdown() {
    if (!active_) Close();
  }
  void HardClose() { Close(); }
  // Room is needed for a new connection: this one goes unless it is being
  // answered by now.
  void Evict() {
    if (phase_ != Phase::Answering) Close();
  }

  net::any_io_executor Executor() { return stream_.get_executor(); }

 private:
  using Phase = Server::Impl::Phase;
  void SetPhase(Phase p) {
    if (phase_ == p) return;
    phase_ = p;
    srv_->MarkPhase(this, p);
  }

  // Bytes of a request have arrived in the buffer.
  void Received(size_t n) {
    buf_.commit(n);
    srv_->MarkReceived(this, n);
  }

  void SetActive(bool on) {
    if (active_ == on) return;
    active_ = on;
    srv_->SetActive(on);
  }

  void ExpireAt(Clock::time_point t) {
    if (t == Clock::time_point::max()) {
      stream_.expires_never();
    } else {
      stream_.expires_at(t);
    }
  }
  void ExpireAfter(ServerOptions::Dur d) {
    if (Positive(d)) {
      stream_.expires_after(d);
    } else {
      stream_.expires_never();
    }
  }

  void WaitRequest() {
    if (closed_) return;
    if (buf_.size() > 0) return BeginRequest();
    // Waiting for the first byte of the next request counts as idle.
    ExpireAfter(first_ ? srv_->Opts.ReadHeaderTimeout : srv_->Opts.IdleTimeout);
    SetPhase(first_ ? Phase::Arriving : Phase::Idle);
    stream_.async_read_some(buf_.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec || self->closed_) return self->Close();
      self->Received(n);
      self->BeginRequest();
    });
  }

  void BeginRequest() {
    if (closed_) return;
    SetActive(true);
    SetPhase(Phase::Arriving);
    if (!first_) req_start_ = Clock::now();
    req_.reset();
    body_hold_.reset();
    line_taken_ = false;
    head_bytes_ = 0;
    chunked_.reset();
    chunked_body_.clear();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(srv_->Opts.MaxHeaderBytes, UINT32_MAX)));
    // The body limit depends on the route, known once the head is in.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    auto deadline = Clock::time_point::max();
    if (Positive(srv_->Opts.ReadHeaderTimeout)) deadline = req_start_ + srv_->Opts.ReadHeaderTimeout;
    if (Positive(srv_->Opts.ReadTimeout)) deadline = std::min(deadline, req_start_ + srv_->Opts.ReadTimeout);
    ExpireAt(deadline);
    Feed(true);
  }

  // Runs the parser over what has arrived and reads more until the head
  // (or the whole request) is in. The parser runs here, not inside Beast's
  // read operations, so that what it throws (a field longer than its field
  // table holds) is answered on this connection instead of leaving the
  // network loop with the connection unanswered.
  void Feed(bool head) {
    if (closed_) return;
    if (!head && chunked_) return FeedChunks();
    beast::error_code ec;
    bool done = false;
    try {
      while (!(done = head ? parser_->is_header_done() : parser_->is_done()) && buf_.size() > 0) {
        size_t used = parser_->put(buf_.data(), ec);
        buf_.consume(used);
        line_taken_ = line_taken_ || used > 0;
        if (head) head_bytes_ += used;
        if (ec == bhttp::error::need_more) {
          ec = {};
          break;
        }
        if (ec) break;
      }
    } catch (const std::length_error&) {
      return AnswerError(431);
    } catch (const std::exception& e) {
      srv_->LogThrottled(srv_->LoopLog, fmt::format("http: reading a request from {}: {}", remote_, e.what()));
      return AnswerError(400);
    }
    if (!done && !ec) return ReadMore(head);
    if (head) return OnHeader(ec);
    OnBody(ec);
  }

  // A chunked body goes through its own decoder rather than the parser's, so
  // that neither a chunk-size line nor the trailer can grow the read buffer
  // or the request past what a head may hold.
  void FeedChunks() {
    std::string_view in(static_cast<const char*>(buf_.data().data()), buf_.size());
    buf_.consume(chunked_->Put(in, chunked_body_));
    switch (chunked_->state()) {
      case ChunkedBody::State::More: return ReadMore(false);
      case ChunkedBody::State::Done: return OnBody({});
      case ChunkedBody::State::Malformed: return Refuse(400);
      case ChunkedBody::State::TooLarge: return Refuse(413);
      case ChunkedBody::State::HeadTooLarge: return Refuse(431);
    }
  }

  void ReadMore(bool head) {
    stream_.async_read_some(buf_.prepare(ReadChunk), [self = shared_from_this(), head](beast::error_code ec, size_t n) {
      if (self->closed_) return;
      if (ec == net::error::eof && !head && self->chunked_) {
        ec = bhttp::error::partial_message;
      } else if (ec == net::error::eof) {
        // As Beast's own read: an end before any byte is the client leaving;
        // after some, the message ends here or is cut short.
        ec = bhttp::error::end_of_stream;
        if (self->parser_->got_some()) {
          ec = {};
          self->parser_->put_eof(ec);
          if (!ec && !(head ? self->parser_->is_header_done() : self->parser_->is_done()))
            ec = bhttp::error::partial_message;
        }
      }
      if (ec) return head ? self->OnHeader(ec) : self->OnBody(ec);
      self->Received(n);
      self->Feed(head);
    });
  }

  bool ReadFailed(beast::error_code ec) {
    if (!ec) return false;
    if (ec == bhttp::error::header_limit) {
      AnswerError(LongMethod() ? 501 : 431);
    } else if (ec == bhttp::error::body_limit) {
      Refuse(413);
    } else if (ec.category() == beast::error_code(bhttp::error::end_of_stream).category() &&
               ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      AnswerError(400);  // malformed request
    } else {
      Close();  // timeout, reset, end of stream
    }
    return true;
  }

  // Whether the request still unparsed in the buffer starts with a method
  // longer than any this server knows, so that a head too large for the
  // limit because of its method is answered as an unknown method.
  bool LongMethod() const {
    if (line_taken_) return false;
    std::string_view head(static_cast<const char*>(buf_.data().data()), buf_.size());
    return head.substr(0, MaxMethodBytes + 1).find(' ') == std::string_view::npos && head.size() > MaxMethodBytes;
  }

  // 0 when the request's framing is one this server reads, else the status
  // that refuses it (RFC 9112 6.1, 6.3): a transfer coding that is not a
  // single final "chunked" leaves the body's end unknown.
  static int FramingRefusal(const bhttp::request<bhttp::string_body>& msg) {
    std::vector<std::string> codings;
    bool present = false;
    for (const auto& f : msg) {
      if (f.name() != bhttp::field::transfer_encoding) continue;
      present = true;
      std::string_view v = Sv(f.value());
      while (!v.empty()) {
        size_t comma = v.find(',');
        std::string_view item = base::TrimAsciiSpace(v.substr(0, comma));
        if (!item.empty()) codings.push_back(base::LowerAscii(item));
        v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
      }
    }
    if (!present) return 0;
    if (msg.version() < 11 || codings.empty() || codings.back() != "chunked" ||
        std::count(codings.begin(), codings.end(), "chunked") != 1)
      return 400;
    if (codings.size() > 1) return 501;  // codings under the chunks that nothing here undoes
    return 0;
  }

  void OnHeader(beast::error_code ec) {
    if (closed_ || ReadFailed(ec)) return;
    auto deadline = Positive(srv_->Opts.ReadTimeout) ? req_start_ + srv_->Opts.ReadTimeout : Clock::time_point::max();
    ExpireAt(deadline);
    const auto& msg = parser_->get();
    auto req = std::make_shared<Request>();
    req->Method = std::string(msg.method_string());
    req->Target = std::string(msg.target());
    req->Version = static_cast<int>(msg.version());
    version_ = req->Version;
    head_ = msg.method() == bhttp::verb::head;
    if (!SplitTarget(req->Target, req->Path, req->RawQuery)) return AnswerError(400);
    req->RemoteAddr = remote_;
    req_ = req;
    // No method is longer than a few letters; a long one is not worth
    // carrying to a handler that will not know it.
    if (req_->Method.size() > MaxMethodBytes) return Refuse(501);
    if (static_cast<size_t>(std::distance(msg.begin(), msg.end())) > srv_->Opts.MaxHeaderFields) return Refuse(431);
    for (const auto& f : msg) req->Headers.Add(Sv(f.name_string()), Sv(f.value()));

    // Which host is meant must be beyond doubt: HTTP/1.1 names it, and once.
    if (size_t hosts = req_->Headers.GetAll("Host").size(); hosts > 1 || (hosts == 0 && req_->Version >= 11))
      return Refuse(400);
    if (int status = FramingRefusal(msg); status != 0) return Refuse(status);
    size_t limit = srv_->Opts.MaxBodyBytes;
    if (srv_->Opts.BodyLimit) limit = std::min(limit, srv_->Opts.BodyLimit(*req_));
    auto declared = parser_->content_length();
    if (declared && *declared > limit) return Refuse(413);
    // What the body will hold, counted before any of it is read: a body
    // that does not fit is refused whole, and one taken in is never cut.
    if (size_t holds = parser_->chunked() ? limit : static_cast<size_t>(declared.value_or(0));
        holds > UncountedBodyBytes) {
      if (!srv_->TakeBodyBytes(holds)) {
        srv_->LogThrottled(srv_->BodyLog, fmt::format("http: request bodies hold {} bytes already; answering 503",
                                                      srv_->BodyBytes.load()));
        return Refuse(503);
      }
      body_hold_ = std::make_shared<Server::Impl::BodyHold>(srv_->BodyBytes, holds);
    }
    parser_->body_limit(static_cast<std::uint64_t>(limit));
    if (parser_->chunked())
      chunked_.emplace(ChunkedBody::Limits{.Body = limit,
                                           .HeadBytes = srv_->Opts.MaxHeaderBytes,
                                           .HeadFields = srv_->Opts.MaxHeaderFields,
                                           .UsedBytes = head_bytes_,
                                           .UsedFields = req_->Headers.Fields().size()});

    // Only a client still waiting to send its body is asked for it: one
    // whose body, or some of it, is here already does not wait.
    bool wants_continue = msg.version() >= 11 && base::EqualFoldAscii(Sv(msg[bhttp::field::expect]), "100-continue") &&
                          !parser_->is_done() && buf_.size() == 0;
    if (wants_continue) {
      static const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(stream_, net::buffer(cont), [self = shared_from_this()](beast::error_code ec2, size_t) {
        if (ec2 || self->closed_) return self->Close();
        self->ReadBody();
      });
      return;
    }
    ReadBody();
  }

  void ReadBody() { Feed(false); }

  void OnBody(beast::error_code ec) {
    if (closed_ || ReadFailed(ec)) return;
    stream_.expires_never();
    auto msg = parser_->release();
    parser_.reset();
    std::shared_ptr<Request> req = std::move(req_);
    req->Body = chunked_ ? std::move(chunked_body_) : std::move(msg.body());
    chunked_.reset();
    chunked_body_ = std::string();
    keep_alive_ = msg.keep_alive();
    // The request's own context also ends when the client goes away while
    // its handler runs (see WatchPeer).
    auto [req_ctx, req_cancel] = base::Context::WithCancel(srv_->RootCtx);
    req->Context = req_ctx;

    SetPhase(Phase::Answering);
    if (srv_->Opts.Inline && srv_->Opts.Inline(*req)) {
      Response res;
      RunHandler(srv_, *req, res);
      body_hold_.reset();
      return WriteResponse(res);
    }

    cancel_req_ = req_cancel;
    // The io_context must outlive the handler: its answer comes back here.
    auto guard = std::make_shared<net::executor_work_guard<net::io_context::executor_type>>(srv_->Ioc.get_executor());
    // The body stays counted until the handler is done with it.
    bool taken = srv_->Pool.Post([self = shared_from_this(), req, guard, hold = std::move(body_hold_)]() mutable {
      auto res = std::make_shared<Response>();
      // A request still queued when the server cut its connections is dropped.
      if (req->Context.Done()) return;
      RunHandler(self->srv_, *req, *res);
      // Its room comes back before the answer leaves, not when the task is
      // destroyed: a client that has its answer finds the room free.
      hold.reset();
      net::post(self->Executor(), [self, res] { self->WriteResponse(*res); });
      guard->reset();
    });
    if (!taken) {
      srv_->LogThrottled(srv_->BusyLog, "http: no room to run a handler; answering 503");
      cancel_req_ = nullptr;
      req_ = std::move(req);
      Refuse(503);
      return;
    }
    handling_ = true;
    WatchPeer();
  }

  static void RunHandler(Server::Impl* srv, Request& req, Response& res) {
    try {
      srv->Handler(req, res);
    } catch (const std::exception& e) {
      srv->Log(fmt::format("http: panic serving {} {} {}: {}", req.RemoteAddr, req.Method, req.Path, e.what()));
      res.Reset();
      res.Status = 500;
    } catch (...) {
      srv->Log(fmt::format("http: panic serving {} {} {}: unknown exception", req.RemoteAddr, req.Method, req.Path));
      res.Reset();
      res.Status = 500;
    }
  }

  // While a handler runs, reads on: bytes of a pipelined request are kept for
  // later, while the end of the stream or an error means the client went
  // away, and the handler's context is cancelled.
  void WatchPeer() {
    if (closed_ || peer_gone_ || buf_.size() >= MaxPipelined) return;
    watching_ = true;
    stream_.async_read_some(buf_.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->watching_ = false;
      if (!ec) {
        self->buf_.commit(n);
        if (self->handling_) return self->WatchPeer();
      } else if (ec != net::error::operation_aborted) {
        self->peer_gone_ = true;
        if (self->cancel_req_) self->cancel_req_();
      }
      if (self->resume_pending_) {
        self->resume_pending_ = false;
        self->AfterResponse();
      }
    });
  }

  void WriteResponse(Response& res) {
    handling_ = false;
    cancel_req_ = nullptr;
    if (closed_) return;
    // The watching read must end before the next request is read; the write
    // below is started after the cancel and is not affected by it.
    if (watching_) {
      beast::error_code ec;
      stream_.socket().cancel(ec);
    }
    std::shared_ptr<bhttp::response<bhttp::string_body>> out;
    try {
      out = BuildResponse(res);
    } catch (const std::exception& e) {
      // A field the response table cannot hold: the answer cannot be sent
      // as made; the client gets a bare 500 and the connection ends.
      srv_->LogThrottled(srv_->LoopLog, fmt::format("http: answering {}: {}", remote_, e.what()));
      keep_alive_ = false;
      Response bare;
      bare.Status = 500;
      out = BuildResponse(bare);
    }
    Send(out);
  }

  std::shared_ptr<bhttp::response<bhttp::string_body>> BuildResponse(Response& res) {
    int status = res.Status;
    if (status < 100 || status > 999) status = 500;
    auto out = std::make_shared<bhttp::response<bhttp::string_body>>();
    out->version(VersionOfRequest());
    out->result(static_cast<unsigned>(status));
    // The reason phrase the plain answers also print.
    if (auto reason = StatusText(status); !reason.empty()) out->reason({reason.data(), reason.size()});
    bool no_body = (status >= 100 && status < 200) || status == 204 || status == 304;
    for (const auto& [name, value] : res.Headers.Fields()) {
      if (!ValidFieldName(name) || base::EqualFoldAscii(name, "Content-Length") ||
          base::EqualFoldAscii(name, "Transfer-Encoding") || base::EqualFoldAscii(name, "Connection"))
        continue;
      out->insert(name, CleanValue(value));
    }
    if (!res.Headers.Has("Date")) out->set(bhttp::field::date, base::FormatHttpDate(base::Time::Now()));
    if (!no_body && !res.Body.empty() && !res.Headers.Has("Content-Type"))
      out->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    if (!no_body) {
      out->content_length(res.Body.size());
      if (!head_) out->body() = std::move(res.Body);
    }
    keep_alive_ = keep_alive_ && !srv_->Stopping.load();
    out->keep_alive(keep_alive_);
    return out;
  }

  // Next request on a kept-alive connection, unless the client has gone.
  void AfterResponse() {
    if (closed_) return;
    if (peer_gone_ && buf_.size() == 0) return Close();
    WaitRequest();
  }

  unsigned VersionOfRequest() const { return version_ == 10 ? 10 : 11; }

  void Send(const std::shared_ptr<bhttp::response<bhttp::string_body>>& out) {
    ExpireAfter(srv_->Opts.WriteTimeout);
    bhttp::async_write(stream_, *out, [self = shared_from_this(), out](beast::error_code ec, size_t) {
      self->SetActive(false);
      self->SetPhase(Phase::Idle);  // the answer is out
      if (!ec && !self->closed_ && self->linger_) return self->LingerClose();
      if (ec || !self->keep_alive_ || self->closed_ || self->srv_->Stopping.load()) return self->Close();
      self->first_ = false;
      if (self->watching_) {
        self->resume_pending_ = true;  // the watching read's end goes on
        return;
      }
      self->AfterResponse();
    });
  }

  // A request the server refuses before any handler sees it, and before it
  // could make sense of its head; the connection ends after the answer.
  void AnswerError(int status) {
    req_.reset();
    Refuse(status);
  }

  // The server's own refusal of a request, shaped by the Refusal option when
  // its head is known; the connection ends after the answer.
  void Refuse(int status) {
    SetActive(true);
    SetPhase(Phase::Answering);
    body_hold_.reset();
    keep_alive_ = false;
    linger_ = true;
    parser_.reset();
    Response res;
    res.Write(status, fmt::format("{} {}\n", status, StatusText(status)), "text/plain; charset=utf-8");
    if (req_ && srv_->Opts.Refusal) {
      try {
        srv_->Opts.Refusal(*req_, res);
      } catch (const std::exception& e) {
        srv_->Log(fmt::format("http: shaping a refusal: {}", e.what()));
        res.Reset();
        res.Write(status, fmt::format("{} {}\n", status, StatusText(status)), "text/plain; charset=utf-8");
      }
    }
    req_.reset();
    WriteResponse(res);
  }

  // After an early answer the client may still be sending. Closing with its
  // bytes unread would reset the connection, and the reset can destroy the
  // answer before the client reads it: stop sending, then read and drop what
  // still comes, for a bounded time and number of bytes, and close.
  void LingerClose() {
    if (closed_) return;
    beast::error_code ec;
    stream_.socket().shutdown(Tcp::socket::shutdown_send, ec);
    if (ec) return Close();
    linger_left_ = LingerBytes;
    stream_.expires_after(LingerTime);
    buf_.consume(buf_.size());
    Discard();
  }

  void Discard() {
    stream_.async_read_some(buf_.prepare(16384), [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec || self->closed_ || n >= self->linger_left_) return self->Close();
      self->linger_left_ -= n;
      self->Discard();
    });
  }

  void Close() {
    if (!closed_) {
      closed_ = true;
      beast::error_code ec;
      stream_.socket().shutdown(Tcp::socket::shutdown_send, ec);
      stream_.close();
    }
    body_hold_.reset();
    SetActive(false);
  }

  Server::Impl* srv_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::string remote_;
  std::string client_;  // ClientKey of the peer, handed to the server at Start
  Clock::time_point req_start_;
  bool first_ = true;
  bool active_ = false;
  bool closed_ = false;
  bool keep_alive_ = false;
  bool head_ = false;
  bool line_taken_ = false;             // the parser has consumed the request line
  size_t head_bytes_ = 0;               // of the request being read, taken by the parser
  std::optional<ChunkedBody> chunked_;  // a chunked body's decoder, once its head is in
  std::string chunked_body_;
  static constexpr size_t MaxPipelined = size_t{64} * 1024;
  static constexpr size_t ReadChunk = 16384;
  static constexpr size_t MaxMethodBytes = 32;
  base::CancelFunc cancel_req_;  // ends the running handler's context
  bool handling_ = false;        // a handler runs for this connection
  bool watching_ = false;        // WatchPeer's read is pending
  bool resume_pending_ = false;  // the answer is out; continue when that read ends
  bool peer_gone_ = false;       // the client closed or reset the connection
  int version_ = 11;
  std::shared_ptr<Request> req_;  // the request whose head is read and body is not yet
  bool linger_ = false;           // close by LingerClose after the answer
  static constexpr size_t LingerBytes = size_t{16} << 20;
  static constexpr auto LingerTime = std::chrono::seconds(2);
  size_t linger_left_ = 0;

  Phase phase_ = Phase::Arriving;                      // as the server sees it, for the choice of one to close for room
  std::shared_ptr<Server::Impl::BodyHold> body_hold_;  // what the body being read counts
};

void Server::Impl::StartSession(Tcp::socket socket, std::string client) {
  std::make_shared<Session>(this, std::move(socket), std::move(client))->Start();
}

void Server::Impl::PostShutdown(const std::shared_ptr<Session>& s) {
  net::post(s->Executor(), [s] { s->OnShutdown(); });
}

void Server::Impl::PostHardClose(const std::shared_ptr<Session>& s) {
  net::post(s->Executor(), [s] { s->HardClose(); });
}

void Server::Impl::PostEvict(const std::shared_ptr<Session>& s) {
  net::post(s->Executor(), [s] { s->Evict(); });
}

}  // namespace quorvane::http
