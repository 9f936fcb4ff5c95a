#pragma once
// A deliberately small HTTP/1.1 client over POSIX sockets, so the server is
// tested against bytes on the wire rather than against itself.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qvtest {

struct RawResponse {
  bool Ok = false;  // a whole response was read
  int Status = 0;
  std::map<std::string, std::string> Headers;  // names lower-cased
  std::string Body;
};

// Connects to "ip:port" (IPv4) from the given loopback source address
// (127.0.0.n; empty: the kernel's choice), so that a server sees each
// caller as a client of its own; -1 on failure. Reads time out after
// timeout_ms.
inline int DialFrom(const std::string& source, std::string_view addr, int timeout_ms = 10000) {
  auto colon = addr.rfind(':');
  std::string host(addr.substr(0, colon));
  int port = std::atoi(std::string(addr.substr(colon + 1)).c_str());
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  bool ok = true;
  if (!source.empty()) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &src.sin_addr);
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0;
  }
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &dst.sin_addr);
  if (!ok || ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline int Dial(std::string_view addr, int timeout_ms = 10000) {
  return DialFrom("", addr, timeout_ms);
}

inline bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads one response; `pending` keeps bytes read past it (pipelining).
inline RawResponse ReadResponse(int fd, std::string& pending, bool head = false) {
  RawResponse r;
  char chunk[4096];
  size_t end;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return r;
    pending.append(chunk, static_cast<size_t>(n));
  }
  std::string head_text = pending.substr(0, end);
  pending.erase(0, end + 4);
  size_t line_end = head_text.find("\r\n");
  std::string status_line = head_text.substr(0, line_end);
  if (status_line.size() < 12) return r;
  r.Status = std::atoi(status_line.c_str() + 9);
  size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
  while (pos < head_text.size()) {
    size_t e = head_text.find("\r\n", pos);
    if (e == std::string::npos) e = head_text.size();
    std::string line = head_text.substr(pos, e - pos);
    pos = e + 2;
    auto c = line.find(':');
    if (c == std::string::npos) continue;
    std::string name = line.substr(0, c);
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string value = line.substr(c + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.Headers[name] = value;
  }
  size_t len = 0;
  if (auto it = r.Headers.find("content-length"); it != r.Headers.end()) len = std::stoul(it->second);
  if (head) len = 0;
  while (pending.size() < len) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return r;
    pending.append(chunk, static_cast<size_t>(n));
  }
  r.Body = pending.substr(0, len);
  pending.erase(0, len);
  r.Ok = true;
  return r;
}

// One request on a fresh connection.
inline RawResponse SendRequest(std::string_view addr, std::string_view method, std::string_view path,
                               std::string_view body = {}, std::string_view extra_headers = {}) {
  int fd = Dial(addr);
  if (fd < 0) return {};
  std::string req = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: test\r\nConnection: close\r\n";
  req += extra_headers;
  if (!body.empty() || method == "POST" || method == "PUT")
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n";
  req += body;
  RawResponse r;
  if (SendAll(fd, req)) {
    std::string pending;
    r = ReadResponse(fd, pending, method == "HEAD");
  }
  ::close(fd);
  return r;
}

// Reads one answer from each connection in `open` as answers come, until
// `want` of them had the status or `limit` has passed; returns how many had
// it. The connections that answered leave `open`.
inline int CountAnswers(std::vector<int>& open, int status, int want, std::chrono::steady_clock::duration limit) {
  int got = 0;
  for (auto t = std::chrono::steady_clock::now(); got < want && std::chrono::steady_clock::now() - t < limit;) {
    std::vector<pollfd> ps;
    for (int fd : open) ps.push_back({fd, POLLIN, 0});
    if (::poll(ps.data(), ps.size(), 1000) <= 0) continue;
    for (const auto& p : ps) {
      if (!(p.revents & (POLLIN | POLLHUP))) continue;
      std::string pending;
      got += ReadResponse(p.fd, pending).Status == status ? 1 : 0;
      std::erase(open, p.fd);
    }
  }
  return got;
}

// True when the peer closed the connection (recv returns 0) within the read timeout.
inline bool ClosedByPeer(int fd) {
  char c;
  return ::recv(fd, &c, 1, 0) == 0;
}

}  // namespace qvtest
