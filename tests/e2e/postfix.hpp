#pragma once
// Test support for mail through a private Postfix instance (scripts/postfix-test.sh)
// and for the daemon's metrics endpoint: settings files, shell commands made of
// fixed test strings, swaks, the instance's queue and a plain HTTP GET.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <map>
#include <string>

#include "support/files.hpp"
#include "support/process.hpp"

namespace qve2e {

using qvtest::ReadEnvFile;
using qvtest::Shell;

// The private Postfix instance named by a settings file.
class PostfixInstance {
 public:
  explicit PostfixInstance(const std::string& env_file) : env_(ReadEnvFile(env_file)) {}
  bool Present() const { return env_.count("QV_POSTFIX_CONFIG") > 0; }
  std::string Get(const std::string& key) const {
    auto it = env_.find(key);
    return it == env_.end() ? "" : it->second;
  }
  int MilterPort() const { return std::stoi(Get("QV_POSTFIX_MILTER_PORT")); }

  // One message through swaks; client is presented with XCLIENT (empty: loopback).
  std::string Swaks(const std::string& from, const std::string& to, const std::string& subject,
                    const std::string& client) const {
    std::string cmd = "swaks --server 127.0.0.1:" + Get("QV_POSTFIX_SMTP_PORT");
    if (!client.empty()) cmd += " --xclient-addr " + client;
    cmd += " --from '" + from + "' --to '" + to + "' --header 'Subject: " + subject + "'";
    return Shell(cmd + " --body 'Hello there, see you at the meeting' --timeout 30");
  }

  // The id from Postfix's "queued as" reply, empty when the message was not taken.
  static std::string QueueId(const std::string& swaks_out) {
    auto at = swaks_out.find("Ok: queued as ");
    if (at == std::string::npos) return "";
    at += 14;
    return swaks_out.substr(at, swaks_out.find_first_of("\r\n", at) - at);
  }

  // The queue entry (one JSON line of postqueue -j) of a message, empty when absent.
  std::string Queued(const std::string& id) const {
    if (id.empty()) return "";
    std::string all = Shell("postqueue -c " + Get("QV_POSTFIX_CONFIG") + " -j");
    size_t at = all.find("\"queue_id\": \"" + id + "\"");
    if (at == std::string::npos) return "";
    size_t start = all.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    return all.substr(start, all.find('\n', at) - start);
  }

  void PurgeQueue() const { Shell("postsuper -c " + Get("QV_POSTFIX_CONFIG") + " -d ALL"); }

 private:
  std::map<std::string, std::string> env_;
};

// Body of GET http://127.0.0.1:<port><path>; empty on any failure or non-200 answer.
inline std::string HttpGet(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "";
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string resp;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[8192];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) resp.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  // "HTTP/1.x 200 ..."
  if (resp.rfind("HTTP/1.", 0) != 0 || resp.compare(8, 4, " 200") != 0) return "";
  auto body = resp.find("\r\n\r\n");
  return body == std::string::npos ? "" : resp.substr(body + 4);
}

// Sum of the samples of one metric family whose lines hold every given label text
// (for example "stage=\"mail\""); -1 when no such sample exists.
inline double MetricSum(const std::string& exposition, const std::string& name,
                        std::initializer_list<std::string> labels = {}) {
  double sum = -1;
  size_t pos = 0;
  while (pos < exposition.size()) {
    size_t end = exposition.find('\n', pos);
    if (end == std::string::npos) end = exposition.size();
    std::string line = exposition.substr(pos, end - pos);
    pos = end + 1;
    if (line.rfind(name, 0) != 0) continue;
    char next = line.size() > name.size() ? line[name.size()] : '\0';
    if (next != '{' && next != ' ') continue;
    bool all = true;
    for (const auto& l : labels) all = all && line.find(l) != std::string::npos;
    if (!all) continue;
    auto sp = line.rfind(' ');
    if (sp == std::string::npos) continue;
    sum = (sum < 0 ? 0 : sum) + std::stod(line.substr(sp + 1));
  }
  return sum;
}

}  // namespace qve2e
