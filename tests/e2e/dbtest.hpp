#pragma once
// A private schema in the test cluster of the "pg" fixture, and a
// configuration file that points the commands at it.

#include <memory>
#include <string>
#include <vector>

#include "proc.hpp"
#include "support/pg.hpp"
#include "support/process.hpp"

namespace qve2e {

using qvtest::FreePort;

class DaemonDB : public qvtest::PgTest {
 protected:
  DaemonDB() { dim_ = 8; }

  // The configuration the commands read: the test's own schema, loopback ports.
  fs::path Config(const std::string& milter_addr, const std::string& extra = "") {
    milter_port_ = PortOf(milter_addr);
    std::string text = "milter:\n  address: \"" + milter_addr + "\"\npostgres:\n  dsn: \"" +
                       qvtest::Dsn(schema_ + ",public") +
                       "\"\nmetrics:\n  listen: \"127.0.0.1:0\"\nlog:\n  format: text\n" + extra;
    return scratch_.Write("quorvane.yaml", text);
  }

  int64_t Tables() {
    return Count("SELECT count(*) FROM information_schema.tables WHERE table_schema = '" + schema_ + "'");
  }

  // Starts the milter daemon with the configuration file cfg and waits until
  // it takes connections on milter_port_ (what Config last wrote, or what a
  // test that writes its own file sets); tag names it in failure messages.
  void StartMilter(const std::string& cfg, const std::string& tag = "milter") {
    ASSERT_GT(milter_port_, 0) << "no milter port to wait on for " << cfg;
    daemon_ = std::make_unique<Proc>(std::vector<std::string>{"milter", "-c", cfg}, scratch_.Path(), tag);
    ASSERT_TRUE(daemon_->WaitForErr("milter: listening on")) << daemon_->Err();
    // The line comes just before the socket is bound.
    ASSERT_TRUE(qvtest::WaitAccepts(milter_port_)) << daemon_->Err();
  }

  // The port of a "host:port" address; 0 when there is none.
  static int PortOf(const std::string& addr) {
    const auto colon = addr.rfind(':');
    if (colon == std::string::npos) return 0;
    try {
      return std::stoi(addr.substr(colon + 1));
    } catch (...) {
      return 0;
    }
  }
  // Stops the milter daemon, if one was started: it must shut down cleanly.
  void StopMilter() {
    if (!daemon_) return;
    daemon_->Signal(SIGTERM);
    EXPECT_EQ(daemon_->Wait(), 0) << daemon_->Err();
    EXPECT_NE(daemon_->Err().find("milter: shut down cleanly"), std::string::npos) << daemon_->Err();
  }

  Scratch scratch_;
  std::unique_ptr<Proc> daemon_;
  int milter_port_ = 0;
};

}  // namespace qve2e
