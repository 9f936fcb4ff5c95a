#pragma once
// A PostgreSQL cluster of one test's own (scripts/pg-test.sh), for tests that
// stop, restart or freeze the server under a running daemon and so must leave
// the shared test cluster alone. Removed on every way out.

#include <signal.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "postfix.hpp"

namespace qve2e {

inline const std::string PgTestScript = std::string(QV_SOURCE_DIR) + "/scripts/pg-test.sh";
inline const std::string PgBin = "/usr/lib/postgresql/15/bin";

// As the cluster's owner: postgres when run as root, as pg-test.sh does.
inline std::string AsPg(const std::string& cmd) {
  return ::getuid() == 0 ? "cd / && runuser -u postgres -- " + cmd : cmd;
}

class OwnCluster {
 public:
  // A port of 0 or less lets the script take a free one.
  OwnCluster(int port, std::string env_file) : env_file_(std::move(env_file)) {
    int st = 0;
    std::string fixed = port > 0 ? "QV_PG_TEST_PORT=" + std::to_string(port) + " " : "";
    start_out_ = Shell(fixed + PgTestScript + " start " + env_file_, &st);
    if (st == 0) env_ = ReadEnvFile(env_file_);
  }
  ~OwnCluster() {
    Thaw();
    Shell(PgTestScript + " stop " + env_file_);
  }
  OwnCluster(const OwnCluster&) = delete;
  OwnCluster& operator=(const OwnCluster&) = delete;

  bool Up() const { return env_.count("QV_TEST_PG_DIR") > 0; }
  std::string Password() const { return env_.at("QV_TEST_PG_PASSWORD"); }
  const std::string& StartOutput() const { return start_out_; }
  std::string Dsn() const {
    auto e = [&](const char* k) { return env_.at(k); };
    return "host=" + e("QV_TEST_PG_HOST") + " port=" + e("QV_TEST_PG_PORT") + " user=" + e("QV_TEST_PG_USER") +
           " password=" + e("QV_TEST_PG_PASSWORD") + " dbname=" + e("QV_TEST_PG_DB") + " sslmode=disable";
  }
  // Stops the server and keeps its data directory.
  std::string StopServer(int* st) const {
    return Shell(AsPg(PgBin + "/pg_ctl -D " + Dir() + "/data -m fast -w -t 30 stop"), st);
  }
  // Starts the stopped server again on the same data directory, port and socket.
  std::string StartServer(int* st) const {
    return Shell(
        AsPg(PgBin + "/pg_ctl -D " + Dir() + "/data -l " + Dir() + "/server.log -w -t 30 -o \"" +
             "-c listen_addresses=127.0.0.1 -p " + env_.at("QV_TEST_PG_PORT") + " -k " + Dir() +
             " -c fsync=off -c full_page_writes=off -c synchronous_commit=off -c max_connections=200\"" + " start"),
        st);
  }

  // Freezes the server and every backend (SIGSTOP): connections stay open
  // and accepted, and nothing is ever answered, as with a hung host.
  bool Freeze() {
    frozen_ = ServerPids();
    for (int pid : frozen_) ::kill(pid, SIGSTOP);
    return !frozen_.empty();
  }
  void Thaw() {
    for (int pid : frozen_) ::kill(pid, SIGCONT);
    frozen_.clear();
  }

 private:
  std::string Dir() const { return env_.at("QV_TEST_PG_DIR"); }
  // The postmaster (first line of postmaster.pid) and its children.
  std::vector<int> ServerPids() const {
    std::vector<int> pids;
    if (!Up()) return pids;
    std::string first = Shell("head -n 1 " + Dir() + "/data/postmaster.pid");
    int master = std::atoi(first.c_str());
    if (master <= 0) return pids;
    pids.push_back(master);
    std::istringstream kids(Shell("pgrep -P " + std::to_string(master)));
    for (int pid; kids >> pid;) pids.push_back(pid);
    return pids;
  }

  std::string env_file_;
  std::map<std::string, std::string> env_;
  std::string start_out_;
  std::vector<int> frozen_;
};

}  // namespace qve2e
