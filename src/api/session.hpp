#pragma once
// Recipient sessions, sliding-window rate limiters, and the small helpers
// the API shares: tokens, their hash, the client address, the domain of an
// address and the session cookie.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/auth.hpp"
#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"
#include "base/time.hpp"
#include "http/http.hpp"

namespace quorvane::api {

inline constexpr std::string_view SessionCookieName = "quorvane_session";

enum class SessionKind : int { Recipient = 1 };

struct Session {
  SessionKind Kind = SessionKind::Recipient;
  std::string Subject;  // the recipient's address
  std::optional<api::Operator> Operator;
  base::Time Expires;
};

// Sessions by token, in memory only. Thread-safe.
class SessionStore {
 public:
  explicit SessionStore(base::Duration ttl) : ttl_(ttl) {}

  base::Duration TTL() const { return ttl_; }
  // The new session's token; the session ends at now + TTL.
  std::string Create(SessionKind kind, std::string_view subject, std::optional<api::Operator> op, base::Time now);
  // The session when it exists and now is before its expiry; an expired one is removed.
  std::optional<Session> Get(std::string_view token, base::Time now);
  void Destroy(std::string_view token);
  // Removes every session whose expiry is at or before now.
  void Reap(base::Time now);
  size_t Size() const;

 private:
  const base::Duration ttl_;
  mutable base::Mutex mu_;
  std::unordered_map<std::string, Session> table_ GUARDED_BY(mu_);
};

// At most max hits per key inside a sliding window, at most max_keys keys.
// A full table makes room for a new key by dropping a key below its limit,
// the one whose last hit is oldest; a key at its limit goes only when no
// other key is left, the one whose oldest hit is closest to leaving the
// window. So a flood of fresh keys never flushes a count that holds someone
// back, unless it brings more keys at their limit than the table holds.
// Keys longer than MaxKeyBytes are kept as a digest, so a key costs the table
// little whatever a client sends.
// Thread-safe; each operation holds the lock for its own duration only (Take
// may wait on it for attempts in flight).
class RateLimiter {
 public:
  static constexpr size_t MaxKeyBytes = 320;
  // How many Take calls may wait at once under one key (one client, one
  // account); beyond that Take refuses at once. Enough for a console's
  // parallel views, few enough that one client's guesses leave the request
  // handlers to everyone else.
  static constexpr int MaxWaiting = 8;

  RateLimiter(int64_t max, base::Duration window, size_t max_keys) : max_(max), max_keys_(max_keys), window_(window) {}

  // Records the hit and returns true when the key is within its limit.
  bool Allow(std::string_view key, base::Time now);
  // The same for several keys as one step: when every key is within its
  // limit, records one hit under each; otherwise records nothing.
  bool AllowAll(std::initializer_list<std::string_view> keys, base::Time now);
  // Whether the key has reached its limit; records nothing.
  bool Over(std::string_view key, base::Time now);
  // Check and count as one step, for attempts whose outcome is not known yet:
  // when every key is below its limit, records one hit at now under each,
  // marked in flight, and returns true; otherwise records nothing and
  // returns false. A key at its limit only through hits still in flight is
  // waited for, until `wait_until` at the latest, since those may be given
  // back; without `wait_until` nothing is waited for. When MaxWaiting calls
  // already wait under one of the keys, the call is refused at once.
  bool Take(std::initializer_list<std::string_view> keys, base::Time now,
            std::optional<std::chrono::steady_clock::time_point> wait_until = std::nullopt);
  // Ends an attempt that Take counted at `at`: a success gives its hit back,
  // a failure keeps it as an ordinary hit.
  void Settle(std::initializer_list<std::string_view> keys, base::Time at, bool success);
  // Drops the keys with no hit left inside the window.
  void Sweep(base::Time now);

  size_t Keys() const;
  // The key's recorded hits (for tests and diagnostics).
  size_t Hits(std::string_view key) const;
  // The Take calls waiting under the key (for tests).
  int Waiting(std::string_view key) const;

 private:
  struct Entry {
    std::vector<base::Time> Hits;  // oldest first
    int64_t InFlight = 0;          // hits of attempts not settled yet
    bool Full = false;             // in full_ rather than open_
  };
  using Table = std::unordered_map<std::string, Entry>;
  // (time, key): a key below its limit by its last hit, a key at its limit by
  // its oldest. The key text is the table's own (its nodes do not move).
  using Queue = std::set<std::pair<base::Time, std::string_view>>;

  // The key's entry with its hits outside the window dropped; a key left
  // without hits is removed. End of the table when there is none.
  Table::iterator Pruned(std::string_view key, base::Time now) REQUIRES(mu_);
  // Adds the hit (and the key, making room for it, when new).
  Table::iterator Record(Table::iterator it, std::string_view key, base::Time now) REQUIRES(mu_);
  // Whether every key is below its limit, waiting as Take describes.
  bool Admit(base::MutexLock& lk, const std::vector<std::string>& keys, base::Time now,
             std::optional<std::chrono::steady_clock::time_point> wait_until) REQUIRES(mu_);
  // Makes room for one more key.
  void MakeRoom(base::Time now) REQUIRES(mu_);
  // Takes the entry out of its queue before a change, and puts it back after.
  void Unlink(Table::iterator it) REQUIRES(mu_);
  void Link(Table::iterator it) REQUIRES(mu_);
  void Erase(Table::iterator it) REQUIRES(mu_);
  bool AtLimit(const Entry& e) const { return static_cast<int64_t>(e.Hits.size()) >= max_; }

  const int64_t max_;
  const size_t max_keys_;
  const base::Duration window_;
  mutable base::Mutex mu_;
  std::condition_variable settled_;
  Table hits_ GUARDED_BY(mu_);
  // Take calls waiting, by key; a key leaves with its last one.
  std::unordered_map<std::string, int> waiting_ GUARDED_BY(mu_);
  Queue open_ GUARDED_BY(mu_);  // keys below their limit
  Queue full_ GUARDED_BY(mu_);  // keys at their limit
};

// The client's key in the limiters: its address, or for IPv6 its /64
// ("2001:db8::/64"), since one subscriber usually holds a whole /64.
std::string LimiterClientKey(const http::Request& req);

// 32 random bytes in unpadded URL-safe Base64 (43 characters). A failure of
// the random source throws (the request then ends with an empty 500).
std::string RandomToken();
// SHA-256 of the token text as 64 lower-case hexadecimal characters.
std::string HashToken(std::string_view token);
// The socket peer's address without port or brackets; proxy headers are never read.
std::string ClientIP(const http::Request& req);
// The address trimmed and lower-cased, after its last "@"; empty without one.
std::string EmailDomain(std::string_view address);
// The mailbox an address reaches, as mail systems split an address
// extension off: the local part (before the last "@") ends at the first of
// the delimiter characters, each one a delimiter, unless that would leave it
// empty; then "@" and the domain as given. Lower-cased. Without delimiters,
// or without "@", the address lower-cased.
std::string MailboxOf(std::string_view address, std::string_view delimiters);

// The value of the named cookie, empty when absent.
std::string ReadCookie(const http::Request& req, std::string_view name);
// Opens the session cookie: Path=/, Expires, HttpOnly, Secure, SameSite=Lax.
void SetSessionCookie(http::Response& res, std::string_view token, base::Time expires);
// Clears it: empty value, Path=/, Max-Age=0, HttpOnly, Secure, SameSite=Lax.
void ClearSessionCookie(http::Response& res);

}  // namespace quorvane::api
