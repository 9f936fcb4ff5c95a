#pragma once
// Shell commands and loopback ports for tests that drive other programs.

#include <chrono>
#include <string>

namespace qvtest {

// Standard output and error of a shell command line made of fixed test
// strings; its exit status (-1 when it did not exit normally) in *status.
std::string Shell(const std::string& cmd, int* status = nullptr);

// A loopback TCP port free at the time of the call.
int FreePort();

// Whether a loopback TCP listener accepts on port within about ten seconds:
// a daemon may say it listens just before its socket is bound.
bool WaitAccepts(int port);

// Whether the process is alive: neither ended nor a zombie (an orphan stays
// one where nothing reaps it).
bool Running(int pid);
// Waits up to `limit` for the process to end; whether it did.
bool AwaitEnd(int pid, std::chrono::milliseconds limit);

// A loopback listener holding a kernel-chosen port until released.
class HeldPort {
 public:
  HeldPort();
  ~HeldPort() { Release(); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  void Release();
  int Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace qvtest
