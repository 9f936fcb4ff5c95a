// The sliding-window rate limiter.
#include <algorithm>

#include "api/session.hpp"

namespace quorvane::api {

namespace {

// A long key keeps its start, for reading, and its digest, to stay distinct.
std::string BoundedKey(std::string_view key) {
  if (key.size() <= RateLimiter::MaxKeyBytes) return std::string(key);
  return std::string(key.substr(0, 64)) + "#sha256:" + HashToken(key);
}

std::vector<std::string> BoundedKeys(std::initializer_list<std::string_view> keys) {
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (std::string_view key : keys) out.push_back(BoundedKey(key));
  return out;
}

}  // namespace

void RateLimiter::Unlink(Table::iterator it) {
  const Entry& e = it->second;
  if (e.Hits.empty()) return;
  if (e.Full) {
    full_.erase({e.Hits.front(), it->first});
  } else {
    open_.erase({e.Hits.back(), it->first});
  }
}

void RateLimiter::Link(Table::iterator it) {
  Entry& e = it->second;
  e.Full = AtLimit(e);
  if (e.Full) {
    full_.emplace(e.Hits.front(), it->first);
  } else {
    open_.emplace(e.Hits.back(), it->first);
  }
}

void RateLimiter::Erase(Table::iterator it) {
  Unlink(it);
  hits_.erase(it);
}

RateLimiter::Table::iterator RateLimiter::Pruned(std::string_view key, base::Time now) {
  auto it = hits_.find(std::string(key));
  if (it == hits_.end()) return it;
  // A hit counts while it is strictly later than now minus the window.
  base::Time cutoff = now.Add(-window_);
  auto& hits = it->second.Hits;
  if (hits.empty() || hits.front() > cutoff) return it;
  Unlink(it);
  std::erase_if(hits, [&](const base::Time& t) { return !(t > cutoff); });
  if (hits.empty()) {
    hits_.erase(it);
    return hits_.end();
  }
  Link(it);
  return it;
}

void RateLimiter::MakeRoom(base::Time now) {
  if (hits_.size() < max_keys_) return;
  // Keys whose oldest hit has left the window are no longer at their limit.
  base::Time cutoff = now.Add(-window_);
  while (!full_.empty() && !(full_.begin()->first > cutoff)) Pruned(full_.begin()->second, now);
  while (hits_.size() >= max_keys_) {
    Queue& q = !open_.empty() ? open_ : full_;
    if (q.empty()) break;
    Erase(hits_.find(std::string(q.begin()->second)));
  }
}

RateLimiter::Table::iterator RateLimiter::Record(Table::iterator it, std::string_view key, base::Time now) {
  if (it == hits_.end()) {
    MakeRoom(now);
    it = hits_.emplace(std::string(key), Entry{}).first;
  } else {
    Unlink(it);
  }
  auto& hits = it->second.Hits;
  hits.insert(std::upper_bound(hits.begin(), hits.end(), now), now);
  Link(it);
  return it;
}

bool RateLimiter::Allow(std::string_view key, base::Time now) {
  const std::string k = BoundedKey(key);
  base::MutexLock lk(mu_);
  auto it = Pruned(k, now);
  if (it != hits_.end() && AtLimit(it->second)) return false;  // the refused hit is not recorded
  Record(it, k, now);
  return true;
}

bool RateLimiter::Over(std::string_view key, base::Time now) {
  const std::string k = BoundedKey(key);
  base::MutexLock lk(mu_);
  auto it = Pruned(k, now);
  return it != hits_.end() && AtLimit(it->second);
}

bool RateLimiter::Admit(base::MutexLock& lk, const std::vector<std::string>& keys, base::Time now,
                        std::optional<std::chrono::steady_clock::time_point> wait_until) {
  bool waiting = false;
  const bool admitted = [&]() REQUIRES(mu_) {
    for (;;) {
      bool wait = false;
      for (const auto& k : keys) {
        auto it = Pruned(k, now);
        if (it == hits_.end() || !AtLimit(it->second)) continue;
        const Entry& e = it->second;
        // Settled hits alone at the limit: refused whatever is in flight.
        if (static_cast<int64_t>(e.Hits.size()) - e.InFlight >= max_) return false;
        wait = true;
      }
      if (!wait) return true;
      if (!wait_until) return false;
      if (!waiting) {
        // Each waiter holds a request handler: past a handful under one
        // client or account, refuse rather than wait.
        for (const auto& k : keys) {
          if (auto it = waiting_.find(k); it != waiting_.end() && it->second >= MaxWaiting) return false;
        }
        for (const auto& k : keys) ++waiting_[k];
        waiting = true;
      }
      // After the time is up, one more look: the last attempt may have
      // settled just then.
      if (lk.WaitUntil(settled_, *wait_until) == std::cv_status::timeout) wait_until.reset();
    }
  }();
  if (waiting) {
    for (const auto& k : keys) {
      auto it = waiting_.find(k);
      if (--it->second == 0) waiting_.erase(it);
    }
  }
  return admitted;
}

bool RateLimiter::AllowAll(std::initializer_list<std::string_view> keys, base::Time now) {
  std::vector<std::string> ks = BoundedKeys(keys);
  base::MutexLock lk(mu_);
  if (!Admit(lk, ks, now, std::nullopt)) return false;
  for (const auto& k : ks) Record(hits_.find(k), k, now);
  return true;
}

bool RateLimiter::Take(std::initializer_list<std::string_view> keys, base::Time now,
                       std::optional<std::chrono::steady_clock::time_point> wait_until) {
  std::vector<std::string> ks = BoundedKeys(keys);
  base::MutexLock lk(mu_);
  if (!Admit(lk, ks, now, wait_until)) return false;
  for (const auto& k : ks) ++Record(hits_.find(k), k, now)->second.InFlight;
  return true;
}

void RateLimiter::Settle(std::initializer_list<std::string_view> keys, base::Time at, bool success) {
  {
    base::MutexLock lk(mu_);
    for (std::string_view key : keys) {
      auto it = hits_.find(BoundedKey(key));
      if (it == hits_.end()) continue;  // gone with its hits
      Entry& e = it->second;
      if (e.InFlight > 0) --e.InFlight;
      if (!success) continue;
      auto hit = std::find(e.Hits.rbegin(), e.Hits.rend(), at);
      if (hit == e.Hits.rend()) continue;
      Unlink(it);
      e.Hits.erase(std::next(hit).base());
      if (e.Hits.empty()) {
        hits_.erase(it);
      } else {
        Link(it);
      }
    }
  }
  settled_.notify_all();
}

void RateLimiter::Sweep(base::Time now) {
  base::MutexLock lk(mu_);
  base::Time cutoff = now.Add(-window_);
  // A key at its limit whose oldest hit has left the window is one below it;
  // a key below its limit keeps a hit inside the window exactly when its
  // latest one is.
  while (!full_.empty() && !(full_.begin()->first > cutoff)) Pruned(full_.begin()->second, now);
  while (!open_.empty() && !(open_.begin()->first > cutoff)) Erase(hits_.find(std::string(open_.begin()->second)));
}

size_t RateLimiter::Keys() const {
  base::MutexLock lk(mu_);
  return hits_.size();
}

int RateLimiter::Waiting(std::string_view key) const {
  const std::string k = BoundedKey(key);
  base::MutexLock lk(mu_);
  auto it = waiting_.find(k);
  return it == waiting_.end() ? 0 : it->second;
}

size_t RateLimiter::Hits(std::string_view key) const {
  const std::string k = BoundedKey(key);
  base::MutexLock lk(mu_);
  auto it = hits_.find(k);
  return it == hits_.end() ? 0 : it->second.Hits.size();
}

}  // namespace quorvane::api
