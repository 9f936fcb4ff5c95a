#pragma once
// A small SMTP server on a kernel-chosen loopback port that answers from a
// script and records what it was sent, one connection at a time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvtest {

class SmtpSink {
 public:
  // Replies by command verb ("EHLO", "HELO", "MAIL", "RCPT", "DATA", "." for
  // the end of data, "QUIT"); a verb mapped to "" gets no answer at all (the
  // relay stalls there). Greeting "" means the relay never greets.
  std::map<std::string, std::string> Replies = {
      {"GREETING", "220 sink.test ESMTP\r\n"},
      {"EHLO", "250-sink.test\r\n250-PIPELINING\r\n250-8BITMIME\r\n250 SMTPUTF8\r\n"},
      {"HELO", "250 sink.test\r\n"},
      {"MAIL", "250 2.1.0 Ok\r\n"},
      {"RCPT", "250 2.1.5 Ok\r\n"},
      {"DATA", "354 End data with <CR><LF>.<CR><LF>\r\n"},
      {".", "250 2.0.0 Ok: queued as ABC123\r\n"},
      {"QUIT", "221 2.0.0 Bye\r\n"},
      {"RSET", "250 2.0.0 Ok\r\n"},
      {"NOOP", "250 2.0.0 Ok\r\n"},
  };

  // port 0: the kernel chooses (the usual case); a fixed port serves as the
  // next hop of a mail server configured before the test starts.
  explicit SmtpSink(int port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (port != 0) {
      int one = 1;
      ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SmtpSink() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  void Start() {
    thread_ = std::thread([this] { Serve(); });
  }

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }

  // Command lines received, in order (data lines excluded).
  std::vector<std::string> Commands() {
    std::lock_guard lk(mu_);
    return commands_;
  }
  // The message as the relay stores it: dot transparency undone.
  std::string Data() {
    std::lock_guard lk(mu_);
    return data_;
  }
  // Each message taken, dot transparency undone, in order of arrival.
  std::vector<std::string> Messages() {
    std::lock_guard lk(mu_);
    return messages_;
  }
  // The data lines exactly as they came over the wire.
  std::string WireData() {
    std::lock_guard lk(mu_);
    return wire_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      Handle(c);
      ::close(c);
    }
  }

  bool ReadLine(int c, std::string& buf, std::string& line) {
    for (;;) {
      auto eol = buf.find("\r\n");
      if (eol != std::string::npos) {
        line = buf.substr(0, eol);
        buf.erase(0, eol + 2);
        return true;
      }
      pollfd p{c, POLLIN, 0};
      while (!stop_) {
        if (::poll(&p, 1, 100) > 0) break;
      }
      if (stop_) return false;
      char tmp[4096];
      ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
    }
  }

  // Sends the scripted reply; false when the script stalls here.
  bool Reply(int c, const std::string& verb) {
    const std::string& r = Replies[verb];
    if (r.empty()) {
      // Hold the connection open without a word until the test ends or the client leaves.
      char tmp[256];
      pollfd p{c, POLLIN, 0};
      while (!stop_) {
        if (::poll(&p, 1, 100) > 0 && ::recv(c, tmp, sizeof tmp, 0) <= 0) break;
      }
      return false;
    }
    ::send(c, r.data(), r.size(), MSG_NOSIGNAL);
    return true;
  }

  void Handle(int c) {
    if (!Reply(c, "GREETING")) return;
    std::string buf, line;
    while (ReadLine(c, buf, line)) {
      std::string verb = line.substr(0, line.find_first_of(" :"));
      for (auto& ch : verb) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      {
        std::lock_guard lk(mu_);
        commands_.push_back(line);
      }
      if (!Reply(c, verb)) return;
      if (verb == "QUIT") return;
      if (verb == "DATA" && Replies["DATA"].rfind("354", 0) == 0) {
        std::string message;
        bool ended = false;
        while (ReadLine(c, buf, line)) {
          if (line == ".") {
            ended = true;
            break;
          }
          std::lock_guard lk(mu_);
          wire_ += line + "\r\n";
          message += (line.rfind('.', 0) == 0 ? line.substr(1) : line) + "\r\n";
          data_ += (line.rfind('.', 0) == 0 ? line.substr(1) : line) + "\r\n";
        }
        if (ended) {
          std::lock_guard lk(mu_);
          messages_.push_back(message);
        }
        if (!Reply(c, ".")) return;
      }
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> commands_;
  std::vector<std::string> messages_;
  std::string data_, wire_;
};

}  // namespace qvtest
