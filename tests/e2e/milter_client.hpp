#pragma once
// The mail server's side of the milter protocol, written out by hand so the
// tests speak to the daemon the way an outside client does (hostile ones
// included): frames, the packets of one transaction, and the answers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace qve2e {

inline std::string Frame(char command, std::string_view data = {}) {
  uint32_t len = uint32_t(data.size() + 1);
  std::string out;
  out.push_back(char(len >> 24));
  out.push_back(char(len >> 16));
  out.push_back(char(len >> 8));
  out.push_back(char(len));
  out.push_back(command);
  out.append(data);
  return out;
}

inline std::string U32(uint32_t v) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(char(v >> shift));
  return s;
}

inline std::string Cstrings(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (auto p : parts) {
    s.append(p);
    s.push_back('\0');
  }
  return s;
}

struct Answer {
  char Code = 0;  // 0: the connection ended or no answer in time
  std::string Data;
};

class MilterClient {
 public:
  explicit MilterClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~MilterClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  MilterClient(const MilterClient&) = delete;
  MilterClient& operator=(const MilterClient&) = delete;

  bool Connected() const { return fd_ >= 0; }

  // Writes all of data; false once the daemon has closed the connection.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(size_t(n));
      sent_ += size_t(n);
    }
    return true;
  }
  size_t Sent() const { return sent_; }

  // The next frame from the daemon, or code 0 when it closed the connection
  // or sent nothing within the limit.
  Answer Read(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::string head;
    if (!ReadN(head, 5, limit)) return {};
    uint32_t len = (uint32_t(uint8_t(head[0])) << 24) | (uint32_t(uint8_t(head[1])) << 16) |
                   (uint32_t(uint8_t(head[2])) << 8) | uint32_t(uint8_t(head[3]));
    Answer a;
    a.Code = head[4];
    if (len > 1 && !ReadN(a.Data, len - 1, limit)) return {};
    return a;
  }
  // Answers up to the final one of a stage (modification requests come first).
  std::vector<Answer> ReadUntilFinal(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::vector<Answer> all;
    for (;;) {
      Answer a = Read(limit);
      all.push_back(a);
      if (a.Code == 0 || std::string_view("acrtd").find(a.Code) != std::string_view::npos) return all;
    }
  }
  // Whether the daemon has closed the connection (within the limit).
  bool ClosedByPeer(std::chrono::milliseconds limit) {
    char c;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(limit.count())) <= 0) return false;
    ssize_t n = ::recv(fd_, &c, 1, MSG_DONTWAIT);
    return n <= 0;
  }

  // Negotiation as Postfix offers it (version 6, every action).
  bool Negotiate() {
    if (!Send(Frame('O', U32(6) + U32(0x1ff) + U32(0)))) return false;
    return Read().Code == 'O';
  }
  char Stage(char command, std::string_view data) {
    if (!Send(Frame(command, data))) return 0;
    return Read().Code;
  }
  char ConnectInfo(std::string_view ip) {
    return Stage('C', Cstrings({"client.example"}) + "4" + std::string("\x30\x39", 2) + Cstrings({ip}));
  }
  char Helo(std::string_view name) { return Stage('H', Cstrings({name})); }
  char Mail(std::string_view from) { return Stage('M', Cstrings({"<" + std::string(from) + ">"})); }
  char Rcpt(std::string_view to) { return Stage('R', Cstrings({"<" + std::string(to) + ">"})); }
  char Header(std::string_view name, std::string_view value) { return Stage('L', Cstrings({name, value})); }
  char EndHeaders() { return Stage('N', {}); }
  char Body(std::string_view bytes) { return Stage('B', bytes); }
  std::vector<Answer> EndOfMessage() {
    if (!Send(Frame('E'))) return {Answer{}};
    return ReadUntilFinal();
  }

 private:
  bool ReadN(std::string& out, size_t n, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    size_t start = out.size();
    while (out.size() - start < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - (out.size() - start)), 0);
      if (r <= 0) return false;
      out.append(buf, size_t(r));
    }
    return true;
  }

  int fd_ = -1;
  size_t sent_ = 0;
};

// The peak resident size of a process so far (VmHWM), in KiB.
inline long PeakRssKib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace qve2e
