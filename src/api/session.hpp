#pragma once
// Recipient sessions, sliding-window rate limiters, and the small helpers
// the API shares: tokens, their hash, the client address, the domain of an
// address and the session cookie.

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
// A full table makes room for a new key by dropping the keys whose last hit
// is oldest (the ones closest to leaving the window), so it never stops
// counting and never refuses a client only because others filled it.
// Thread-safe; each operation holds the lock for its own duration only.
class RateLimiter {
 public:
  RateLimiter(int64_t max, base::Duration window, size_t max_keys) : max_(max), max_keys_(max_keys), window_(window) {}

  // Records the hit and returns true when the key is within its limit.
  bool Allow(std::string_view key, base::Time now);
  // Whether the key has reached its limit; records nothing.
  bool Over(std::string_view key, base::Time now);
  // Check and count as one step: when every key is below its limit, records
  // one hit at now under each and returns true; otherwise records nothing.
  bool Take(std::initializer_list<std::string_view> keys, base::Time now);
  // Gives back one hit recorded at exactly that time (a Take that did not
  // end in a failure); nothing when there is none.
  void Release(std::string_view key, base::Time at);
  // Drops the keys with no hit left inside the window.
  void Sweep(base::Time now);

  size_t Keys() const;
  // The key's recorded hits (for tests and diagnostics).
  size_t Hits(std::string_view key) const;

 private:
  struct Entry {
    std::vector<base::Time> Hits;  // in the order recorded
    base::Time Last;               // the latest of Hits
  };
  using Table = std::unordered_map<std::string, Entry>;

  // The key's entry with its hits outside the window dropped; a key left
  // without hits is removed. End of the table when there is none.
  Table::iterator Pruned(std::string_view key, base::Time now) REQUIRES(mu_);
  // Appends the hit, adding the key (and making room for it) when new.
  void Record(Table::iterator it, std::string_view key, base::Time now) REQUIRES(mu_);
  void Erase(Table::iterator it) REQUIRES(mu_);

  const int64_t max_;
  const size_t max_keys_;
  const base::Duration window_;
  mutable base::Mutex mu_;
  Table hits_ GUARDED_BY(mu_);
  // (last hit, key) of every key: the first is the next to go when full.
  std::set<std::pair<base::Time, std::string>> by_last_ GUARDED_BY(mu_);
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

// The value of the named cookie, empty when absent.
std::string ReadCookie(const http::Request& req, std::string_view name);
// Opens the session cookie: Path=/, Expires, HttpOnly, Secure, SameSite=Lax.
void SetSessionCookie(http::Response& res, std::string_view token, base::Time expires);
// Clears it: empty value, Path=/, Max-Age=0.
void ClearSessionCookie(http::Response& res);

}  // namespace quorvane::api
