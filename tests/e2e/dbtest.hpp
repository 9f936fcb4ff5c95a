#pragma once
// A private schema in the test cluster of the "pg" fixture, and a
// configuration file that points the commands at it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "proc.hpp"
#include "store/pgtest.hpp"

namespace qve2e {

class DaemonDB : public qvtest::PgTest {
 protected:
  DaemonDB() { dim_ = 8; }

  // The configuration the commands read: the test's own schema, loopback ports.
  fs::path config(const std::string& milter_addr, const std::string& extra = "") {
    std::string text = "milter:\n  address: \"" + milter_addr + "\"\npostgres:\n  dsn: \"" +
                       qvtest::dsn(schema_ + ",public") +
                       "\"\nmetrics:\n  listen: \"127.0.0.1:0\"\nlog:\n  format: text\n" + extra;
    return scratch_.write("quorvane.yaml", text);
  }

  int64_t tables() {
    return count("SELECT count(*) FROM information_schema.tables WHERE table_schema = '" + schema_ + "'");
  }

  Scratch scratch_;
};

inline int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace qve2e
