#pragma once
// One TCP connection, in plain text or wrapped in TLS, whose every read and
// write is bounded by a deadline and can be cut short from another thread.

#include <openssl/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/mutex.hpp"

namespace quorvane::imapx {

using Clock = std::chrono::steady_clock;

class Conn {
 public:
  // Connects to host:port before the context ends (its deadline bounds the
  // connect); with tls, completes an implicit-TLS handshake that demands a
  // certificate valid for host and TLS 1.2 or later.
  static base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, const std::string& host, uint16_t port,
                                                  bool tls);
  // Takes over a connected descriptor as a plain-text connection; scripted
  // tests and the fuzzer feed server bytes through one end of a socket pair.
  static std::unique_ptr<Conn> Adopt(int fd);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Reads at least one byte (up to n) before the deadline; the end of the
  // stream is an error.
  base::Result<size_t> ReadSome(char* buf, size_t n, Clock::time_point deadline);
  base::Status WriteAll(std::string_view data, Clock::time_point deadline);

  // Cuts the connection: blocked and later I/O fail at once. Safe from any thread.
  void Abort();
  bool Aborted() const { return aborted_.load(); }

  // Whether the peer's address is a loopback address.
  bool PeerIsLoopback() const;

 private:
  Conn(base::UniqueFd fd, SSL_CTX* ctx, SSL* ssl) : fd_(std::move(fd)), ssl_ctx_(ctx), ssl_(ssl) {}
  // Waits until the socket is ready for the given poll events or the deadline passes.
  base::Status Wait(short events, Clock::time_point deadline);

  base::UniqueFd fd_;
  SSL_CTX* ssl_ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::atomic<bool> aborted_{false};
  base::Mutex abort_mu_;  // one shutdown at a time
};

// The context's end error, also when its deadline has passed but its timer
// has not yet marked it ended.
std::optional<base::Error> EndOf(const base::Context& ctx);

// Cuts conn when ctx ends while this guard lives; the guard's end disarms it.
class AbortOnDone {
 public:
  AbortOnDone(const base::Context& ctx, const std::shared_ptr<Conn>& conn);
  ~AbortOnDone();
  AbortOnDone(const AbortOnDone&) = delete;
  AbortOnDone& operator=(const AbortOnDone&) = delete;

 private:
  struct Shared {
    base::Mutex Mu;
    bool Armed GUARDED_BY(Mu) = true;
  };
  std::shared_ptr<Shared> shared_;
  base::Registration reg_;
};

}  // namespace quorvane::imapx
