#pragma once
// The milter daemon's listener: one thread and one session per mail-server
// connection, read and write limits on every packet, and a shutdown that
// closes the listener and every open connection at once.

#include <chrono>
#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "config/config.hpp"
#include "ports/recorder.hpp"
#include "ports/ports.hpp"

namespace quorvane::milter {

// The listening settings, named as in the configuration's milter section
// and with its defaults.
struct Settings {
  std::string Network{config::MilterConfig{}.Network};  // "tcp" (also when empty), "tcp4", "tcp6" or "unix"
  std::string Address{config::MilterConfig{}.Address};
  // Limit for each packet after negotiation; zero or less: none.
  base::Duration ReadTimeout{config::MilterConfig{}.ReadTimeout};
  std::string FailMode{config::MilterConfig{}.FailMode};  // shown in the start-up line only
  // Limit for writing each answer.
  base::Duration WriteTimeout{std::chrono::seconds(10)};
  // Limit for the mail server's first (negotiation) packet.
  base::Duration NegotiationTimeout{std::chrono::seconds(1)};
};

// The configuration's milter section as listening settings (the write and
// negotiation limits keep their fixed values).
inline Settings SettingsFrom(const config::MilterConfig& c) {
  Settings s;
  s.Network = c.Network;
  s.Address = c.Address;
  s.ReadTimeout = c.ReadTimeout;
  s.FailMode = c.FailMode;
  return s;
}

class Server {
 public:
  // New: the subject prefix "[SPAM] " and the no-op recorder until set otherwise.
  Server(std::shared_ptr<ports::PolicyEngine> policy, Settings cfg, std::shared_ptr<ports::Logger> log);
  Server(std::shared_ptr<ports::PolicyEngine> policy, const config::MilterConfig& cfg,
         std::shared_ptr<ports::Logger> log)
      : Server(std::move(policy), SettingsFrom(cfg), std::move(log)) {}
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Empty turns the Subject change off.
  void SetSubjectPrefix(std::string prefix);
  // Null keeps the current recorder.
  void SetRecorder(std::shared_ptr<ports::Recorder> rec);
  void SetTrustedAuthServID(std::string id);

  // Listens and serves until ctx is done; then the listener and every open
  // connection are closed and all connection threads have ended before it
  // returns (without error). A listening failure is returned as it is.
  base::Status Serve(const base::Context& ctx);

  // Serves one connection that is open already (a socket pair's end) as a
  // connection accepted by Serve is served: until the mail server quits,
  // the connection fails or ctx ends the stages' work. The descriptor stays
  // the caller's.
  base::Status ServeConnection(const base::Context& ctx, int fd);

  // The bound address ("127.0.0.1:40123", "[::1]:8893" or the socket path)
  // once listening; empty before and after serving.
  std::string ListenAddress() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::milter
