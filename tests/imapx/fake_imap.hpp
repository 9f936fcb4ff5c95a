#pragma once
// A scripted IMAP server on a kernel-chosen loopback port: each accepted
// connection runs the test's script, which reads the client's lines and
// writes whatever answers the case needs, well-formed or not.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qvtest {

class FakeImapConn {
 public:
  explicit FakeImapConn(int fd) : fd_(fd) {}

  // One line without its CRLF; empty with ok()==false at the end of the stream.
  std::string ReadLine() {
    std::string line;
    while (true) {
      char c;
      if (!ReadByte(&c)) {
        ok_ = false;
        return line;
      }
      if (c == '\n') {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        raw_ += line + "\r\n";
        return line;
      }
      line += c;
    }
  }
  std::string ReadBytes(size_t n) {
    std::string out;
    char c;
    while (out.size() < n && ReadByte(&c)) out += c;
    raw_ += out;
    return out;
  }
  void Send(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  // The tag of a command line ("A0001 LOGIN ..." gives "A0001").
  static std::string Tag(const std::string& line) { return line.substr(0, line.find(' ')); }
  bool Ok() const { return ok_; }
  // Every byte the client sent so far.
  const std::string& Raw() const { return raw_; }
  // Waits until the client closes the connection or ms pass.
  bool WaitClosed(int ms) {
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, ms) > 0) {
      char c;
      if (::recv(fd_, &c, 1, 0) <= 0) return true;
    }
    return false;
  }

 private:
  bool ReadByte(char* c) {
    if (pos_ == len_) {
      ssize_t n = ::recv(fd_, buf_, sizeof buf_, 0);
      if (n <= 0) return false;
      len_ = static_cast<size_t>(n);
      pos_ = 0;
    }
    *c = buf_[pos_++];
    return true;
  }
  int fd_;
  char buf_[4096];
  size_t pos_ = 0, len_ = 0;
  bool ok_ = true;
  std::string raw_;
};

class FakeImapServer {
 public:
  using Script = std::function<void(FakeImapConn&)>;

  // Listens on ip (an IPv4 address of this machine), loopback by default.
  explicit FakeImapServer(Script script, const std::string& ip = "127.0.0.1") : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0)
      throw std::runtime_error("fake imap: bind");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~FakeImapServer() {
    stop_ = true;
    // Closed only after the join: the loop may be about to accept on it.
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    for (auto& t : conns_) t.join();
  }
  int Port() const { return port_; }
  // The bytes each finished connection received from the client.
  std::vector<std::string> Received() {
    std::lock_guard lk(mu_);
    return received_;
  }

 private:
  void Loop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      conns_.emplace_back([this, c] {
        FakeImapConn conn(c);
        script_(conn);
        {
          std::lock_guard lk(mu_);
          received_.push_back(conn.Raw());
        }
        ::shutdown(c, SHUT_RDWR);
        ::close(c);
      });
    }
  }
  Script script_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> conns_;
  std::mutex mu_;
  std::vector<std::string> received_;
};

// The usual opening: greeting, then LOGIN accepted.
inline void GreetAndLogin(FakeImapConn& c) {
  c.Send("* OK fake ready\r\n");
  std::string l = c.ReadLine();
  c.Send(FakeImapConn::Tag(l) + " OK logged in\r\n");
}

}  // namespace qvtest
