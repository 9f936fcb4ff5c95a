/*
 * Keeps recipient sessions in a mutex-guarded map keyed by random token. Expiry is checked on
 * lookup and reaped in bulk. RateLimiter holds, per key, the times of hits inside a sliding window
 * plus a (last hit, key) ordered set; eviction of a full table and sweeping both take keys from
 * that set's front, so every change to an entry's Last must re-key the set. The remaining helpers
 * produce and read the session cookie and derive client keys. RecipientAuth ties them together: it
 * reads the cookie, looks the token up and places the recipient's address on the request.
 */
#include "api/session.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "api/api.hpp"
#include "api/conventions.hpp"
#include "base/base64.hpp"
#include "base/netip.hpp"
#include "base/text.hpp"

namespace quorvane::api {

// ---- Sessions ------------------------------------------------------------

std::string SessionStore::Create(SessionKind kind, std::string_view subject, std::optional<api::Operator> op,
                                 base::Time now) {
  // Expiry comes from the caller's now, not the clock, so sessions follow the server's injected
  // time source.
  base::Time expires = now.Add(ttl_);
  std::string token = RandomToken();  // before the lock: it may be slow
  std::lock_guard lk(mu_);
  // insert_or_assign means a repeated token would replace the earlier session rather than fail.
  table_.insert_or_assign(token, Session{kind, std::string(subject), std::move(op), expires});
  return token;
}

std::optional<Session> SessionStore::Get(std::string_view token, base::Time now) {
  std::lock_guard lk(mu_);
  auto it = table_.find(std::string(token));
  if (it == table_.end()) return std::nullopt;
  // Expiry is strict: at now == Expires the session is already gone, matching Reap's <=. The
  // caller receives a copy.
  if (now < it->second.Expires) return it->second;
  // Expired entries are also dropped here, lazily, between janitor runs.
  table_.erase(it);
  return std::nullopt;
}

void SessionStore::Destroy(std::string_view token) {
  std::lock_guard lk(mu_);
  table_.erase(std::string(token));
}

void SessionStore::Reap(base::Time now) {
  std::lock_guard lk(mu_);
  std::erase_if(table_, [&](const auto& kv) { return kv.second.Expires <= now; });
}

size_t SessionStore::Size() const {
  std::lock_guard lk(mu_);
  return table_.size();
}

// ---- Rate limiter --------------------------------------------------------

RateLimiter::Table::iterator RateLimiter::Pruned(std::string_view key, base::Time now) {
  // Example with a 1h window and now at 12:00: a hit at exactly 11:00 is dropped, while one at
  // 11:00:01 still counts.
  auto it = hits_.find(std::string(key));
  if (it == hits_.end()) return it;
  // A hit counts while it is strictly later than now minus the window.
  base::Time cutoff = now.Add(-window_);
  std::erase_if(it->second.Hits, [&](const base::Time& t) { return !(t > cutoff); });
  if (it->second.Hits.empty()) {
    // A key with no hits left is removed completely, so callers must use the returned end() rather
    // than the old iterator.
    Erase(it);
    return hits_.end();
  }
  return it;
}

void RateLimiter::Erase(Table::iterator it) {
  // The pair is found by the entry's own Last and key, so it must be removed while the map node
  // still exists.
  by_last_.erase({it->second.Last, it->first});
  hits_.erase(it);
}

// A new key is inserted with Last = now. For an existing key Last only moves forward, so a call
// with an earlier now never moves it back in by_last_.
void RateLimiter::Record(Table::iterator it, std::string_view key, base::Time now) {
  if (it == hits_.end()) {
    // Room for the new key: the keys closest to leaving the window go first.
    while (!by_last_.empty() && hits_.size() >= max_keys_) Erase(hits_.find(by_last_.begin()->second));
    it = hits_.emplace(std::string(key), Entry{{}, now}).first;
    by_last_.emplace(now, it->first);
  } else if (now > it->second.Last) {
    by_last_.erase({it->second.Last, it->first});
    it->second.Last = now;
    by_last_.emplace(now, it->first);
  }
  it->second.Hits.push_back(now);
}

// Example with max 10: ten hits inside the window make the eleventh call return false, and that
// refusal does not extend the block.
bool RateLimiter::Allow(std::string_view key, base::Time now) {
  std::lock_guard lk(mu_);
  auto it = Pruned(key, now);
  if (it != hits_.end() && static_cast<int64_t>(it->second.Hits.size()) >= max_) {
    return false;  // the refused hit is not recorded
  }
  Record(it, key, now);
  return true;
}

// Records nothing, but pruning can still drop stale hits and even remove the key.
bool RateLimiter::Over(std::string_view key, base::Time now) {
  std::lock_guard lk(mu_);
  auto it = Pruned(key, now);
  return it != hits_.end() && static_cast<int64_t>(it->second.Hits.size()) >= max_;
}

// All keys are checked before any is recorded, so a refusal on the second key leaves the first
// key's count unchanged.
bool RateLimiter::Take(std::initializer_list<std::string_view> keys, base::Time now) {
  std::lock_guard lk(mu_);
  for (std::string_view key : keys) {
    auto it = Pruned(key, now);
    if (it != hits_.end() && static_cast<int64_t>(it->second.Hits.size()) >= max_) return false;
  }
  // Keys are looked up again because recording one key can insert or evict entries, which
  // invalidates iterators kept from the check loop.
  for (std::string_view key : keys) Record(hits_.find(std::string(key)), key, now);
  return true;
}

// Gives back one hit recorded at exactly `at`, searching from the newest. An unknown key or time
// does nothing. Last is recomputed from the remaining hits so by_last_ stays ordered.
void RateLimiter::Release(std::string_view key, base::Time at) {
  std::lock_guard lk(mu_);
  auto it = hits_.find(std::string(key));
  if (it == hits_.end()) return;
  auto& hits = it->second.Hits;
  auto hit = std::find(hits.rbegin(), hits.rend(), at);
  if (hit == hits.rend()) return;
  // next(hit).base() turns the reverse iterator into the forward one for the same element.
  hits.erase(std::next(hit).base());
  if (hits.empty()) return Erase(it);
  base::Time last = *std::max_element(hits.begin(), hits.end());
  if (last != it->second.Last) {
    by_last_.erase({it->second.Last, it->first});
    it->second.Last = last;
    by_last_.emplace(last, it->first);
  }
}

void RateLimiter::Sweep(base::Time now) {
  std::lock_guard lk(mu_);
  // A key keeps a hit inside the window exactly when its latest one is.
  base::Time cutoff = now.Add(-window_);
  while (!by_last_.empty() && !(by_last_.begin()->first > cutoff)) Erase(hits_.find(by_last_.begin()->second));
}

size_t RateLimiter::Keys() const {
  std::lock_guard lk(mu_);
  return hits_.size();
}

// Counts stored hits without pruning, so hits past the window still count until the next Pruned or
// Sweep.
size_t RateLimiter::Hits(std::string_view key) const {
  std::lock_guard lk(mu_);
  auto it = hits_.find(std::string(key));
  return it == hits_.end() ? 0 : it->second.Hits.size();
}

// ---- Tokens and small helpers --------------------------------------------

std::string RandomToken() {
  unsigned char buf[32];
  // A failed read throws rather than handing out a predictable token. The message carries
  // OpenSSL's first queued error, or "unknown error" when the queue is empty.
  if (RAND_bytes(buf, sizeof buf) != 1) {
    char err[256] = "unknown error";
    if (unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, err, sizeof err);
    throw std::runtime_error(std::string("api: crypto/rand failed: ") + err);
  }
  return base::Base64urlEncode(std::string_view(reinterpret_cast<const char*>(buf), sizeof buf));
}

std::string HashToken(std::string_view token) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof digest);
  // Each byte becomes two digits, high nibble first: 0xa5 is written as "a5".
  for (unsigned char c : digest) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

std::string ClientIP(const http::Request& req) {
  std::string_view addr = req.RemoteAddr;
  // "host:port", "[v6]:port": the host without brackets.
  if (auto hp = base::SplitHostPort(addr)) return std::move(hp->Host);
  // Not a host and port: the text with one leading "[" and one trailing "]" removed.
  if (addr.starts_with('[')) addr.remove_prefix(1);
  if (addr.ends_with(']')) addr.remove_suffix(1);
  return std::string(addr);
}

std::string LimiterClientKey(const http::Request& req) {
  std::string ip = ClientIP(req);
  // Addresses for which IsV4Like holds, and text that does not parse, are used as they are. Other
  // IPv6 addresses become their network key, so one client cannot escape a limit by rotating
  // addresses in it.
  if (auto addr = base::ParseIp(ip); addr && !addr->IsV4Like()) return base::ClientNet(*addr);
  return ip;
}

std::string EmailDomain(std::string_view address) {
  return base::DomainOf(base::TrimAsciiSpace(address));
}

namespace {

// Accepts printable ASCII except the double quote, semicolon and backslash; space is accepted.
bool ValidCookieValueByte(char c) {
  auto b = static_cast<unsigned char>(c);
  return 0x20 <= b && b < 0x7f && b != '"' && b != ';' && b != '\\';
}

// Only spaces and tabs are trimmed, not other whitespace.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Scans every Cookie header, splitting pairs on ";" and names at the first "=". A value may
// therefore contain "=". Names match case-sensitively after trimming. The first matching pair with
// a valid value wins; one with bad bytes is skipped and the search goes on. An empty value is
// indistinguishable from absence.
std::string ReadCookie(const http::Request& req, std::string_view name) {
  for (std::string_view line : req.Headers.GetAll("Cookie")) {
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = TrimBlanks(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view{} : line.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || TrimBlanks(part.substr(0, eq)) != name) continue;
      std::string_view value = part.substr(eq + 1);
      // Only one enclosing pair of quotes is stripped. A lone '"' is too short to strip and then
      // fails validation.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      bool ok = true;
      for (char c : value) ok = ok && ValidCookieValueByte(c);
      if (ok) return std::string(value);
    }
  }
  return {};
}

// The cookie's Expires is the session's own expiry, so browser and store drop it at the same
// moment.
void SetSessionCookie(http::Response& res, std::string_view token, base::Time expires) {
  res.Headers.Add("Set-Cookie", fmt::format("{}={}; Path=/; Expires={}; HttpOnly; Secure; SameSite=Lax",
                                            SessionCookieName, token, base::FormatHttpDate(expires)));
}

void ClearSessionCookie(http::Response& res) {
  // Max-Age=0 asks the browser to delete the cookie. Path=/ must match the path used when it was
  // set, or a different cookie would be targeted.
  res.Headers.Add("Set-Cookie", fmt::format("{}=; Path=/; Max-Age=0", SessionCookieName));
}

// ---- Session check -------------------------------------------------------

http::Handler Server::RecipientAuth(http::Handler next) {
  // The handler captures this raw, so the Server must outlive the router that holds it. A missing
  // cookie and an unknown, expired or wrong-kind session are both refused, with different
  // messages, before next runs.
  return [this, next = std::move(next)](http::Request& req, http::Response& res) {
    std::string token = ReadCookie(req, SessionCookieName);
    if (token.empty()) return Unauthorized(res, "recipient session required");
    auto s = sessions_.Get(token, now_());
    if (!s || s->Kind != SessionKind::Recipient || s->Subject.empty())
      return Unauthorized(res, "session expired or invalid");
    // The address is stored as std::string, which is the type RecipientFrom casts back to.
    req.Values["recipient"] = s->Subject;  // the session's expiry is not extended by use
    next(req, res);
  };
}

// Empty on routes without RecipientAuth, or when "recipient" holds some other type. Callers must
// treat empty as no recipient.
std::string RecipientFrom(const http::Request& req) {
  auto it = req.Values.find("recipient");
  if (it == req.Values.end()) return {};
  if (const auto* s = std::any_cast<std::string>(&it->second)) return *s;
  return {};
}

}  // namespace quorvane::api
