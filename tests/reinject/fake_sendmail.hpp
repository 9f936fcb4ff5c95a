#pragma once
// Stand-ins for the release tests: a sendmail program and a stored message.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "domain/domain.hpp"
#include "support/files.hpp"

namespace qvtest {

// A sendmail that keeps the last run's arguments and (unless set not to read
// it) the message it reads, then appends one line per run to "runs", waits
// "delay" seconds and exits with "status".
class FakeSendmail {
 public:
  FakeSendmail() {
    std::ofstream(dir_.Path() / "sendmail") << "#!/bin/sh\n"
                                               "d=$(dirname \"$0\")\n"
                                               "printf '%s\\n' \"$@\" >\"$d/args\"\n"
                                               "if [ \"$(cat \"$d/reads\")\" = yes ]; then cat >\"$d/stdin\"; fi\n"
                                               "echo run >>\"$d/runs\"\n"
                                               "sleep \"$(cat \"$d/delay\")\"\n"
                                               "exit \"$(cat \"$d/status\")\"\n";
    std::filesystem::permissions(dir_.Path() / "sendmail", std::filesystem::perms::owner_all);
    Set(0, "0");
  }
  void Set(int status, const std::string& delay, bool reads = true) const {
    std::ofstream(dir_.Path() / "status") << status << "\n";
    std::ofstream(dir_.Path() / "delay") << delay << "\n";
    std::ofstream(dir_.Path() / "reads") << (reads ? "yes" : "no") << "\n";
  }
  std::string Path() const { return (dir_.Path() / "sendmail").string(); }
  std::string Args() const { return Slurp(dir_.Path() / "args"); }
  std::string Input() const { return Slurp(dir_.Path() / "stdin"); }
  int Runs() const {
    const std::string runs = Slurp(dir_.Path() / "runs");
    return static_cast<int>(std::count(runs.begin(), runs.end(), '\n'));
  }
  // Waits (up to 30 s) until n runs have read their message; whether they had.
  bool WaitForRuns(int n) const {
    for (int i = 0; i < 3000 && Runs() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Runs() >= n;
  }

 private:
  Scratch dir_;
};

// A quarantined message from alice to bob, as the milter stores one.
inline quorvane::domain::StoredMessage QuarantinedMessage() {
  quorvane::domain::StoredMessage m;
  m.QueueID = "Q1";
  m.Recipient = "bob@example.org";
  m.Sender = "alice@example.net";
  m.Quarantined = true;
  m.Raw = "Subject: hi\r\n\r\nbody\r\n";
  return m;
}

}  // namespace qvtest
