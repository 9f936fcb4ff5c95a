/*
 * Runs one background thread that accepts loopback connections one at a time, parses each request,
 * records it before calling the handler, and answers as the returned HttpReply says. The
 * constructor binds the first usable port of a fixed range and starts the thread; the destructor
 * sets stop_, shuts the socket down to wake accept, joins, then closes. Because connections are
 * served serially, a Hang or trickle reply holds up later clients until that client disconnects or
 * the server stops.
 */
#pragma once
// A tiny HTTP/1.1 server on a loopback port for provider tests: one request
// per connection, answered by a handler the test supplies. Besides ordinary
// answers it can stay silent or trickle a body that never ends, both until
// the client gives up (or the server is destroyed).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qvtest {

struct HttpRequest {
  std::string Method;
  std::string Target;
  std::map<std::string, std::string> Headers;                    // lower-cased names
  std::vector<std::pair<std::string, std::string>> HeaderLines;  // as sent, in order
  std::string Body;
};

struct HttpReply {
  int Status = 200;
  std::string Body;
  // Whole header lines without CRLF, such as "Retry-After: 1"; sent only with ordinary answers,
  // not with trickled ones.
  std::vector<std::string> ExtraHeaders;
  int DelayMs = 0;
  bool Hang = false;  // never answer
  int TrickleMs = 0;  // headers, then one body byte every so often, for ever
};

class FakeHttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  explicit FakeHttpServer(Handler h) : handler_(std::move(h)) {
    // Ports are tried in order and the first that binds and listens wins; a port already listening
    // fails and the next is tried, and if none works the constructor throws.
    for (int port = 18200; port < 18300; ++port) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 16) == 0) {
        fd_ = fd;
        port_ = port;
        break;
      }
      ::close(fd);
    }
    if (fd_ < 0) throw std::runtime_error("no free port in 18200-18299");
    thread_ = std::thread([this] { Loop(); });
  }

  ~FakeHttpServer() {
    stop_ = true;
    // Closed only after the join: the loop may be about to accept on it.
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

  std::string Url(const std::string& path = "/embed") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int Port() const { return port_; }

  std::vector<HttpRequest> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  void Loop() {
    while (!stop_) {
      // accept fails once the destructor's shutdown takes effect; stop_ tells that apart from any
      // other failure, which is simply retried.
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      Serve(c);
      ::close(c);
    }
  }

  static std::string Lower(std::string s) {
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  }

  void Serve(int c) {
    std::string buf;
    char tmp[65536];
    size_t head_end;
    // Reads until the blank line ending the headers; a client that closes first gets no reply and
    // its request is not recorded.
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
      if (n <= 0) return;
      buf.append(tmp, static_cast<size_t>(n));
    }
    HttpRequest req;
    std::string head = buf.substr(0, head_end);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    req.Method = first.substr(0, first.find(' '));
    // The target is the text between the first and last spaces, so "POST /embed HTTP/1.1" gives
    // "/embed".
    req.Target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        // Headers keeps the last value of a repeated name under its lower-cased form, while
        // HeaderLines keeps every line with its original case and order.
        req.Headers[Lower(line.substr(0, colon))] = v;
        req.HeaderLines.emplace_back(line.substr(0, colon), v);
      }
      pos = e + 2;
    }
    size_t len = 0;
    if (auto it = req.Headers.find("content-length"); it != req.Headers.end()) len = std::stoul(it->second);
    // Bytes read along with the headers already belong to the body; more is read only up to
    // Content-Length, and without that header the body is whatever arrived with the headers.
    req.Body = buf.substr(head_end + 4);
    while (req.Body.size() < len) {
      ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
      if (n <= 0) break;
      req.Body.append(tmp, static_cast<size_t>(n));
    }
    {
      std::lock_guard lk(mu_);
      requests_.push_back(req);
    }
    HttpReply r = handler_(req);
    if (r.Hang) {
      WaitForClose(c);
      return;
    }
    if (r.TrickleMs > 0) {
      // The trickle answer has no Content-Length, so the client keeps reading; a space is sent
      // repeatedly until a send fails or the server stops.
      SendAll(c, "HTTP/1.1 " + std::to_string(r.Status) +
                     " X\r\nContent-Type: application/json\r\n"
                     "Connection: close\r\n\r\n" +
                     r.Body);
      while (!stop_ && SendAll(c, " ")) std::this_thread::sleep_for(std::chrono::milliseconds(r.TrickleMs));
      return;
    }
    if (r.DelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(r.DelayMs));
    std::string out = "HTTP/1.1 " + std::to_string(r.Status) +
                      " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(r.Body.size()) +
                      "\r\nConnection: close\r\n";
    for (auto& h : r.ExtraHeaders) out += h + "\r\n";
    out += "\r\n";
    SendAll(c, out);
    SendAll(c, r.Body);
  }

  static bool SendAll(int c, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE, which
      // would end the test process.
      ssize_t n = ::send(c, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // Until the client hangs up or the server stops.
  void WaitForClose(int c) {
    char tmp[512];
    while (!stop_) {
      // The 50 ms poll timeout lets the loop notice stop_; recv returning 0 or an error means the
      // client hung up, while received bytes are discarded.
      pollfd p{c, POLLIN, 0};
      int n = ::poll(&p, 1, 50);
      if (n > 0 && ::recv(c, tmp, sizeof tmp, 0) <= 0) return;
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<HttpRequest> requests_;
};

}  // namespace qvtest
