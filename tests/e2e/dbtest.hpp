#pragma once
// A private schema in the test cluster of the "pg" fixture, and a
// configuration file that points the commands at it.

#include <string>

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
    std::string text = "milter:\n  address: \"" + milter_addr + "\"\npostgres:\n  dsn: \"" +
                       qvtest::Dsn(schema_ + ",public") +
                       "\"\nmetrics:\n  listen: \"127.0.0.1:0\"\nlog:\n  format: text\n" + extra;
    return scratch_.Write("quorvane.yaml", text);
  }

  int64_t Tables() {
    return Count("SELECT count(*) FROM information_schema.tables WHERE table_schema = '" + schema_ + "'");
  }

  Scratch scratch_;
};

}  // namespace qve2e
