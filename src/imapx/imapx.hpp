#pragma once
// IMAP client of the training loop: reads the labelled folders of one
// account read-only (EXAMINE, BODY.PEEK[]) and parses each message into the
// shared Message record.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "config/config.hpp"
#include "domain/domain.hpp"
#include "ports/ports.hpp"

namespace quorvane::mime {
class LimitReport;
}  // namespace quorvane::mime

namespace quorvane::imapx {

class Session;

class Client;
using Option = std::function<void(Client&)>;

Option WithLogger(std::shared_ptr<ports::Logger> log);
// The time limit of each command once connected (5 minutes by default).
Option WithCommandTimeout(std::chrono::nanoseconds limit);
// The most bytes of parsed messages one fetch returns (domain::MessageBytes);
// the messages past it are read and dropped with one warning. None by default.
Option WithMaxFetchBytes(size_t limit);

// Not safe for use by two tasks at once: a training pass dials, fetches and
// closes it from its own task.
class Client final : public ports::IMAPClient {
 public:
  Client(std::string password, config::IMAPAccount acct);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  base::Status Close() override;
  base::Status Dial(const base::Context& ctx) override;
  base::Result<std::vector<domain::Message>> FetchMessages(const base::Context& ctx, std::string_view folder,
                                                           uint32_t since_uid) override;
  base::Result<std::vector<std::string>> ListFolders(const base::Context& ctx) override;

  // host:port, with IPv6 hosts in brackets; port 0 means 993 with TLS, 143 without.
  std::string Addr() const;

 private:
  friend Option WithLogger(std::shared_ptr<ports::Logger> log);
  friend Option WithCommandTimeout(std::chrono::nanoseconds limit);
  friend Option WithMaxFetchBytes(size_t limit);

  // The open session, or null. Waits first for a feeder left running by an
  // abandoned fetch to release it.
  std::shared_ptr<Session> Connected();
  // Joins the last feeder task once it has finished.
  void ReapFeeder();

  config::IMAPAccount acct_;
  std::string pass_;
  std::shared_ptr<ports::Logger> log_;
  std::chrono::nanoseconds cmd_timeout_;
  size_t max_fetch_bytes_ = SIZE_MAX;
  std::shared_ptr<Session> c_;
  std::thread feeder_;
};

std::shared_ptr<Client> New(std::string password, const config::IMAPAccount& acct,
                            const std::vector<Option>& opts = {});

// One raw message into the Message record (the envelope is taken as given).
// Fails only when the MIME layer finds no message in the bytes.
base::Result<domain::Message> ParseRawMessage(std::string_view raw, const domain::Envelope& env);
// What a training pass keeps of one message, which FetchMessages returns: the
// record of ParseRawMessage without the raw bytes, its text and HTML bodies
// together within domain::BodyCap (the text body first) and its URLs taken
// from what is kept. A folder of large messages then costs at most the cap
// per message, not twice its size. A message past the MIME layer's limits is
// reported to limits, when given.
base::Result<domain::Message> ParseFeatures(std::string_view raw, const domain::Envelope& env,
                                            mime::LimitReport* limits = nullptr);

}  // namespace quorvane::imapx
