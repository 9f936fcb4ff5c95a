#include "http/server.hpp"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

namespace quorvane::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Handler threads, started as requests need them up to a maximum; beyond it
// requests queue. stop() lets queued work run, then joins every thread.
class WorkerPool {
 public:
  explicit WorkerPool(size_t max) : max_(std::max<size_t>(max, 1)) {}
  ~WorkerPool() { stop(); }

  // False when no thread can take the task (none could be started).
  bool post(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    tasks_.push_back(std::move(fn));
    if (idle_ == 0 && threads_.size() < max_) {
      try {
        threads_.emplace_back([this] { loop(); });
        return true;
      } catch (const std::exception&) {
        // Out of threads: a running one takes it when free.
        if (threads_.empty()) {
          tasks_.pop_back();
          return false;
        }
      }
    }
    cv_.notify_one();
    return true;
  }

  void stop() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads) t.join();
    std::lock_guard lk(mu_);
    stopping_ = false;
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    while (true) {
      while (tasks_.empty() && !stopping_) {
        ++idle_;
        cv_.wait(lk);
        --idle_;
      }
      if (tasks_.empty()) return;
      {
        auto fn = std::move(tasks_.front());
        tasks_.pop_front();
        lk.unlock();
        fn();
      }  // the task's captures go before the lock is taken again
      lk.lock();
    }
  }

  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

std::string lower_first(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string format_endpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

std::string http_date() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

bool valid_field_name(std::string_view n) {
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
std::string clean_value(std::string_view v) {
  std::string out(v);
  for (char& c : out)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  return out;
}

// Splits the request target into the decoded path and the raw query.
bool split_target(std::string_view target, std::string& path, std::string& query) {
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
  return percent_decode(target.substr(0, q), path, false);
}

void write_stderr(std::string_view line) {
  std::string l(line);
  l += '\n';
  std::fwrite(l.data(), 1, l.size(), stderr);
}

bool positive(ServerOptions::Dur d) {
  return d.count() > 0;
}

std::string_view sv(beast::string_view v) {
  return {v.data(), v.size()};
}

}  // namespace

class Session;

struct Server::Impl {
  enum class State { New, Listening, Serving, Stopping, Stopped };

  Impl(Handler h, ServerOptions o) : handler(std::move(h)), opts(o), pool(o.max_handler_threads) {
    if (!positive(opts.idle_timeout))
      opts.idle_timeout = positive(opts.read_timeout) ? opts.read_timeout : opts.read_header_timeout;
    auto [ctx, cancel] = base::Context::with_cancel(base::Context::background());
    root_ctx = ctx;
    cancel_all = cancel;
  }

  Handler handler;
  ServerOptions opts;
  base::Context root_ctx;
  base::CancelFunc cancel_all;

  std::mutex shutdown_mu;  // one Shutdown at a time

  mutable std::mutex mu;
  std::condition_variable cv;
  State state = State::New;
  bool force = false;
  bool serve_done = false;
  std::optional<base::Status> result;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  size_t active = 0;
  std::atomic<bool> stopping{false};
  std::string bound;
  std::thread start_thread;

  WorkerPool pool;

  // The io_context is destroyed after the objects bound to it and before the
  // members above, which queued sessions still touch when they go.
  net::io_context ioc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  net::strand<net::io_context::executor_type> acc_strand{net::make_strand(ioc)};
  tcp::acceptor acceptor{acc_strand};
  net::steady_timer backoff{acc_strand};
  Clock::duration backoff_delay{};

  void add_session(Session* s, std::weak_ptr<Session> w) {
    std::lock_guard lk(mu);
    sessions.emplace(s, std::move(w));
  }
  void remove_session(Session* s) {
    std::lock_guard lk(mu);
    sessions.erase(s);
    cv.notify_all();
  }
  void set_active(bool on) {
    std::lock_guard lk(mu);
    if (on) {
      ++active;
    } else {
      --active;
    }
    cv.notify_all();
  }

  void log(std::string_view line) const {
    try {
      if (opts.error_log) {
        opts.error_log(line);
      } else {
        write_stderr(line);
      }
    } catch (...) {
    }
  }
  void run_loop();
  void do_accept();
  void on_accept(beast::error_code ec, tcp::socket socket);
  base::Status shutdown(std::chrono::nanoseconds limit);
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Impl* srv, tcp::socket socket) : srv_(srv), stream_(std::move(socket)) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = format_endpoint(ep);
  }
  ~Session() {
    if (active_) srv_->set_active(false);
    srv_->remove_session(this);
  }

  void start() {
    srv_->add_session(this, weak_from_this());
    req_start_ = Clock::now();
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      if (self->srv_->stopping.load()) return self->close();
      self->wait_request();
    });
  }

  // Shutdown has begun: an idle connection goes now, a busy one after its answer.
  void on_shutdown() {
    if (!active_) close();
  }
  void hard_close() { close(); }

  net::any_io_executor executor() { return stream_.get_executor(); }

 private:
  void set_active(bool on) {
    if (active_ == on) return;
    active_ = on;
    srv_->set_active(on);
  }

  void expire_at(Clock::time_point t) {
    if (t == Clock::time_point::max()) {
      stream_.expires_never();
    } else {
      stream_.expires_at(t);
    }
  }
  void expire_after(ServerOptions::Dur d) {
    if (positive(d)) {
      stream_.expires_after(d);
    } else {
      stream_.expires_never();
    }
  }

  void wait_request() {
    if (closed_) return;
    if (buf_.size() > 0) return begin_request();
    // Waiting for the first byte of the next request counts as idle.
    expire_after(first_ ? srv_->opts.read_header_timeout : srv_->opts.idle_timeout);
    stream_.async_read_some(buf_.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec || self->closed_) return self->close();
      self->buf_.commit(n);
      self->begin_request();
    });
  }

  void begin_request() {
    if (closed_) return;
    set_active(true);
    if (!first_) req_start_ = Clock::now();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(srv_->opts.max_header_bytes, UINT32_MAX)));
    parser_->body_limit(static_cast<std::uint64_t>(srv_->opts.max_body_bytes));
    auto deadline = Clock::time_point::max();
    if (positive(srv_->opts.read_header_timeout)) deadline = req_start_ + srv_->opts.read_header_timeout;
    if (positive(srv_->opts.read_timeout)) deadline = std::min(deadline, req_start_ + srv_->opts.read_timeout);
    expire_at(deadline);
    bhttp::async_read_header(stream_, buf_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, size_t) { self->on_header(ec); });
  }

  bool read_failed(beast::error_code ec) {
    if (!ec) return false;
    if (ec == bhttp::error::header_limit) {
      answer_error(431);
    } else if (ec == bhttp::error::body_limit) {
      answer_error(413);
    } else if (ec.category() == beast::error_code(bhttp::error::end_of_stream).category() &&
               ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      answer_error(400);  // malformed request
    } else {
      close();  // timeout, reset, end of stream
    }
    return true;
  }

  void on_header(beast::error_code ec) {
    if (closed_ || read_failed(ec)) return;
    auto deadline = positive(srv_->opts.read_timeout) ? req_start_ + srv_->opts.read_timeout : Clock::time_point::max();
    expire_at(deadline);
    const auto& msg = parser_->get();
    bool wants_continue =
        msg.version() >= 11 && iequals(sv(msg[bhttp::field::expect]), "100-continue") && !parser_->is_done();
    if (wants_continue) {
      static const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(stream_, net::buffer(cont), [self = shared_from_this()](beast::error_code ec2, size_t) {
        if (ec2 || self->closed_) return self->close();
        self->read_body();
      });
      return;
    }
    read_body();
  }

  void read_body() {
    bhttp::async_read(stream_, buf_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, size_t) { self->on_body(ec); });
  }

  void on_body(beast::error_code ec) {
    if (closed_ || read_failed(ec)) return;
    stream_.expires_never();
    auto msg = parser_->release();
    parser_.reset();

    auto req = std::make_shared<Request>();
    req->method = std::string(msg.method_string());
    req->target = std::string(msg.target());
    if (!split_target(req->target, req->path, req->raw_query)) return answer_error(400);
    req->version = static_cast<int>(msg.version());
    for (const auto& f : msg) req->headers.add(sv(f.name_string()), sv(f.value()));
    req->body = std::move(msg.body());
    req->remote_addr = remote_;
    // The request's own context also ends when the client goes away while
    // its handler runs (see watch_peer).
    auto [req_ctx, req_cancel] = base::Context::with_cancel(srv_->root_ctx);
    req->context = req_ctx;
    cancel_req_ = req_cancel;
    keep_alive_ = msg.keep_alive();
    head_ = msg.method() == bhttp::verb::head;

    // The io_context must outlive the handler: its answer comes back here.
    version_ = req->version;
    auto guard = std::make_shared<net::executor_work_guard<net::io_context::executor_type>>(srv_->ioc.get_executor());
    bool taken = srv_->pool.post([self = shared_from_this(), req, guard] {
      auto res = std::make_shared<Response>();
      try {
        // A request still queued when the server cut its connections is dropped.
        if (req->context.done()) return;
        self->srv_->handler(*req, *res);
      } catch (const std::exception& e) {
        self->srv_->log(
            fmt::format("http: panic serving {} {} {}: {}", req->remote_addr, req->method, req->path, e.what()));
        res->reset();
        res->status = 500;
      } catch (...) {
        self->srv_->log(
            fmt::format("http: panic serving {} {} {}: unknown exception", req->remote_addr, req->method, req->path));
        res->reset();
        res->status = 500;
      }
      net::post(self->executor(), [self, res] { self->write_response(*res); });
      guard->reset();
    });
    if (!taken) {
      srv_->log("http: no thread to run a handler on; answering 503");
      cancel_req_ = nullptr;
      answer_error(503);
      return;
    }
    handling_ = true;
    watch_peer();
  }

  // While a handler runs, reads on: bytes of a pipelined request are kept for
  // later, while the end of the stream or an error means the client went
  // away, and the handler's context is cancelled.
  void watch_peer() {
    if (closed_ || peer_gone_ || buf_.size() >= kMaxPipelined) return;
    watching_ = true;
    stream_.async_read_some(buf_.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->watching_ = false;
      if (!ec) {
        self->buf_.commit(n);
        if (self->handling_) return self->watch_peer();
      } else if (ec != net::error::operation_aborted) {
        self->peer_gone_ = true;
        if (self->cancel_req_) self->cancel_req_();
      }
      if (self->resume_pending_) {
        self->resume_pending_ = false;
        self->after_response();
      }
    });
  }

  void write_response(Response& res) {
    handling_ = false;
    cancel_req_ = nullptr;
    if (closed_) return;
    // The watching read must end before the next request is read; the write
    // below is started after the cancel and is not affected by it.
    if (watching_) {
      beast::error_code ec;
      stream_.socket().cancel(ec);
    }
    int status = res.status;
    if (status < 100 || status > 999) status = 500;
    auto out = std::make_shared<bhttp::response<bhttp::string_body>>();
    out->version(version_of_request());
    out->result(static_cast<unsigned>(status));
    bool no_body = (status >= 100 && status < 200) || status == 204 || status == 304;
    for (const auto& [name, value] : res.headers.fields()) {
      if (!valid_field_name(name) || iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") ||
          iequals(name, "Connection"))
        continue;
      out->insert(name, clean_value(value));
    }
    if (!res.headers.has("Date")) out->set(bhttp::field::date, http_date());
    if (!no_body && !res.body.empty() && !res.headers.has("Content-Type"))
      out->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    if (!no_body) {
      out->content_length(res.body.size());
      if (!head_) out->body() = std::move(res.body);
    }
    keep_alive_ = keep_alive_ && !srv_->stopping.load();
    out->keep_alive(keep_alive_);
    send(std::move(out));
  }

  // Next request on a kept-alive connection, unless the client has gone.
  void after_response() {
    if (closed_) return;
    if (peer_gone_ && buf_.size() == 0) return close();
    wait_request();
  }

  unsigned version_of_request() const { return version_ == 10 ? 10 : 11; }

  void send(std::shared_ptr<bhttp::response<bhttp::string_body>> out) {
    expire_after(srv_->opts.write_timeout);
    bhttp::async_write(stream_, *out, [self = shared_from_this(), out](beast::error_code ec, size_t) {
      self->set_active(false);
      if (ec || !self->keep_alive_ || self->closed_ || self->srv_->stopping.load()) return self->close();
      self->first_ = false;
      if (self->watching_) {
        self->resume_pending_ = true;  // the watching read's end goes on
        return;
      }
      self->after_response();
    });
  }

  // A request the server refuses before any handler sees it; the connection ends after it.
  void answer_error(int status) {
    set_active(true);
    keep_alive_ = false;
    auto out = std::make_shared<bhttp::response<bhttp::string_body>>();
    out->version(11);
    out->result(static_cast<unsigned>(status));
    out->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    out->set(bhttp::field::date, http_date());
    out->body() = fmt::format("{} {}", status, status_text(status));
    out->prepare_payload();
    out->keep_alive(false);
    send(std::move(out));
  }

  void close() {
    if (!closed_) {
      closed_ = true;
      beast::error_code ec;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      stream_.close();
    }
    set_active(false);
  }

  Server::Impl* srv_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::string remote_;
  Clock::time_point req_start_;
  bool first_ = true;
  bool active_ = false;
  bool closed_ = false;
  bool keep_alive_ = false;
  bool head_ = false;
  static constexpr size_t kMaxPipelined = 64 * 1024;
  base::CancelFunc cancel_req_;  // ends the running handler's context
  bool handling_ = false;        // a handler runs for this connection
  bool watching_ = false;        // watch_peer's read is pending
  bool resume_pending_ = false;  // the answer is out; continue when that read ends
  bool peer_gone_ = false;       // the client closed or reset the connection
  int version_ = 11;
};

// Runs the network side on the calling thread (plus the extra ones) until shutdown.
void Server::Impl::run_loop() {
  net::post(acc_strand, [this] { do_accept(); });
  auto run = [this] {
    while (true) {
      try {
        ioc.run();
        return;
      } catch (const std::exception& e) {
        log(fmt::format("http: server loop: {}", e.what()));
      }
    }
  };
  std::vector<std::thread> extra;
  for (size_t i = 0; i < opts.extra_io_threads; ++i) extra.emplace_back(run);
  run();
  for (auto& t : extra) t.join();
  std::lock_guard lk(mu);
  serve_done = true;
  cv.notify_all();
}

void Server::Impl::do_accept() {
  acceptor.async_accept(net::make_strand(ioc),
                        [this](beast::error_code ec, tcp::socket socket) { on_accept(ec, std::move(socket)); });
}

void Server::Impl::on_accept(beast::error_code ec, tcp::socket socket) {
  if (stopping.load() || !acceptor.is_open()) return;
  if (ec) {
    if (ec == net::error::operation_aborted) return;
    if (ec == net::error::connection_aborted || ec == net::error::connection_reset) return do_accept();
    // Out of descriptors or memory: back off and try again rather than stop serving.
    using namespace std::chrono_literals;
    backoff_delay =
        backoff_delay == Clock::duration{} ? Clock::duration(5ms) : std::min<Clock::duration>(backoff_delay * 2, 1s);
    log(fmt::format("http: accept error: {}; retrying in {}ms", ec.message(),
                    std::chrono::duration_cast<std::chrono::milliseconds>(backoff_delay).count()));
    backoff.expires_after(backoff_delay);
    backoff.async_wait([this](beast::error_code tec) {
      if (!tec && !stopping.load()) do_accept();
    });
    return;
  }
  backoff_delay = {};
  std::make_shared<Session>(this, std::move(socket))->start();
  do_accept();
}

base::Status Server::Impl::shutdown(std::chrono::nanoseconds limit) {
  std::lock_guard sl(shutdown_mu);
  State prev;
  {
    std::lock_guard lk(mu);
    if (result) return *result;
    prev = state;
    state = State::Stopping;
    stopping.store(true);
  }
  if (prev != State::Serving) {
    // Nothing runs yet: close what Listen opened.
    beast::error_code ec;
    acceptor.close(ec);
    std::lock_guard lk(mu);
    state = State::Stopped;
    result = base::Status{};
    return *result;
  }

  auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::max(limit, std::chrono::nanoseconds(0)));
  net::post(acc_strand, [this] {
    beast::error_code ec;
    acceptor.close(ec);
    backoff.cancel();
  });
  std::vector<std::shared_ptr<Session>> live;
  auto collect = [&] {
    live.clear();
    for (auto& [p, w] : sessions)
      if (auto s = w.lock()) live.push_back(std::move(s));
  };
  {
    std::lock_guard lk(mu);
    collect();
  }
  for (auto& s : live) net::post(s->executor(), [s] { s->on_shutdown(); });
  live.clear();

  bool drained;
  {
    std::unique_lock lk(mu);
    drained = cv.wait_until(lk, deadline, [&] { return sessions.empty() || force; }) && sessions.empty();
    if (!drained) collect();
  }
  if (!drained) {
    // Out of time: cut what is left, then tell running handlers to stop (in
    // this order, so that an answer they still produce finds its connection cut).
    for (auto& s : live) net::post(s->executor(), [s] { s->hard_close(); });
    live.clear();
    cancel_all();
  }
  work.reset();
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return serve_done; });
  }
  if (start_thread.joinable()) start_thread.join();
  pool.stop();
  std::lock_guard lk(mu);
  state = State::Stopped;
  result = drained ? base::Status{} : base::Status(base::fail(base::deadline_error()));
  return *result;
}

Server::Server(Handler handler, ServerOptions opts) : impl_(std::make_unique<Impl>(std::move(handler), opts)) {}

Server::~Server() {
  Close();
}

base::Status Server::Listen(std::string_view address) {
  auto& im = *impl_;
  std::lock_guard sl(im.shutdown_mu);  // a Shutdown meanwhile would race the acceptor
  {
    std::lock_guard lk(im.mu);
    if (im.state == Impl::State::Stopping || im.state == Impl::State::Stopped)
      return base::fail("http: Server closed", base::ErrorKind::Canceled);
    if (im.state != Impl::State::New) return base::fail("http: server is already listening");
  }
  auto fail_listen = [&](std::string_view op, const beast::error_code& ec) {
    beast::error_code ignore;
    im.acceptor.close(ignore);
    return base::fail(fmt::format("listen tcp {}: {}: {}", address, op, lower_first(ec.message())));
  };

  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return base::fail(fmt::format("listen tcp: address {}: missing port in address", address));
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.empty()) port = "0";

  beast::error_code ec;
  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    unsigned long p = 0;
    bool numeric = std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (numeric) {
      p = port.size() <= 5 ? std::stoul(port) : 70000;
      if (p > 65535) return base::fail(fmt::format("listen tcp: address {}: invalid port", address));
    } else {
      tcp::resolver r(im.ioc);
      auto res = r.resolve("", port, tcp::resolver::passive, ec);
      if (ec || res.empty()) return base::fail(fmt::format("listen tcp: lookup port {}: unknown port", port));
      p = res.begin()->endpoint().port();
    }
    candidates.emplace_back(tcp::v6(), static_cast<unsigned short>(p));
    candidates.emplace_back(tcp::v4(), static_cast<unsigned short>(p));
  } else {
    tcp::resolver r(im.ioc);
    auto res = r.resolve(host, port, tcp::resolver::passive, ec);
    if (ec || res.empty())
      return base::fail(
          fmt::format("listen tcp: lookup {}: {}", host, lower_first(ec ? ec.message() : "no such host")));
    // A name with both families ("localhost") listens on its first IPv4 address.
    auto pick = std::find_if(res.begin(), res.end(), [](const auto& e) { return e.endpoint().address().is_v4(); });
    candidates.push_back(pick != res.end() ? pick->endpoint() : res.begin()->endpoint());
  }

  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto& ep = candidates[i];
    bool last = i + 1 == candidates.size();
    im.acceptor.open(ep.protocol(), ec);
    if (ec) {
      if (!last) continue;  // no IPv6 here: all IPv4 interfaces will do
      return fail_listen("socket", ec);
    }
    if (ep.protocol() == tcp::v6() && host.empty()) im.acceptor.set_option(net::ip::v6_only(false), ec);
    im.acceptor.set_option(net::socket_base::reuse_address(true), ec);
    im.acceptor.bind(ep, ec);
    if (ec) return fail_listen("bind", ec);
    im.acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return fail_listen("listen", ec);
    break;
  }
  auto local = im.acceptor.local_endpoint(ec);
  std::lock_guard lk(im.mu);
  im.bound = ec ? std::string(address) : format_endpoint(local);
  im.state = Impl::State::Listening;
  im.work.emplace(net::make_work_guard(im.ioc));
  return {};
}

std::string Server::address() const {
  std::lock_guard lk(impl_->mu);
  return impl_->bound;
}

base::Status Server::Serve() {
  auto& im = *impl_;
  {
    std::lock_guard lk(im.mu);
    if (im.state == Impl::State::Stopping || im.state == Impl::State::Stopped) return {};
    if (im.state != Impl::State::Listening) return base::fail("http: serve: no listener");
    im.state = Impl::State::Serving;
  }
  im.run_loop();
  return {};
}

base::Status Server::Start() {
  auto& im = *impl_;
  {
    std::lock_guard lk(im.mu);
    if (im.state != Impl::State::Listening) return base::fail("http: serve: no listener");
    im.state = Impl::State::Serving;
  }
  im.start_thread = std::thread([&im] { im.run_loop(); });
  return {};
}

base::Status Server::ListenAndServe(std::string_view address) {
  if (auto st = Listen(address); !st) {
    if (st.error().is(base::ErrorKind::Canceled)) return {};  // shut down before it began
    return st;
  }
  return Serve();
}

base::Status Server::Shutdown(std::chrono::nanoseconds limit) {
  return impl_->shutdown(limit);
}

void Server::Close() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->force = true;
    impl_->cv.notify_all();
  }
  (void)impl_->shutdown(std::chrono::nanoseconds(0));
}

size_t Server::active_requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->active;
}

}  // namespace quorvane::http
