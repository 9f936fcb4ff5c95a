// The sliding-window rate limiter.
#include "api/session.hpp"

#include <algorithm>

namespace quorvane::api {

RateLimiter::Table::iterator RateLimiter::Pruned(std::string_view key, base::Time now) {
  auto it = hits_.find(std::string(key));
  if (it == hits_.end()) return it;
  // A hit counts while it is strictly later than now minus the window.
  base::Time cutoff = now.Add(-window_);
  std::erase_if(it->second.Hits, [&](const base::Time& t) { return !(t > cutoff); });
  if (it->second.Hits.empty()) {
    Erase(it);
    return hits_.end();
  }
  return it;
}

void RateLimiter::Erase(Table::iterator it) {
  by_last_.erase({it->second.Last, it->first});
  hits_.erase(it);
}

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

bool RateLimiter::Allow(std::string_view key, base::Time now) {
  base::MutexLock lk(mu_);
  auto it = Pruned(key, now);
  if (it != hits_.end() && static_cast<int64_t>(it->second.Hits.size()) >= max_) {
    return false;  // the refused hit is not recorded
  }
  Record(it, key, now);
  return true;
}

bool RateLimiter::Over(std::string_view key, base::Time now) {
  base::MutexLock lk(mu_);
  auto it = Pruned(key, now);
  return it != hits_.end() && static_cast<int64_t>(it->second.Hits.size()) >= max_;
}

bool RateLimiter::Take(std::initializer_list<std::string_view> keys, base::Time now) {
  base::MutexLock lk(mu_);
  for (std::string_view key : keys) {
    auto it = Pruned(key, now);
    if (it != hits_.end() && static_cast<int64_t>(it->second.Hits.size()) >= max_) return false;
  }
  for (std::string_view key : keys) Record(hits_.find(std::string(key)), key, now);
  return true;
}

void RateLimiter::Release(std::string_view key, base::Time at) {
  base::MutexLock lk(mu_);
  auto it = hits_.find(std::string(key));
  if (it == hits_.end()) return;
  auto& hits = it->second.Hits;
  auto hit = std::find(hits.rbegin(), hits.rend(), at);
  if (hit == hits.rend()) return;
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
  base::MutexLock lk(mu_);
  // A key keeps a hit inside the window exactly when its latest one is.
  base::Time cutoff = now.Add(-window_);
  while (!by_last_.empty() && !(by_last_.begin()->first > cutoff)) Erase(hits_.find(by_last_.begin()->second));
}

size_t RateLimiter::Keys() const {
  base::MutexLock lk(mu_);
  return hits_.size();
}

size_t RateLimiter::Hits(std::string_view key) const {
  base::MutexLock lk(mu_);
  auto it = hits_.find(std::string(key));
  return it == hits_.end() ? 0 : it->second.Hits.size();
}

}  // namespace quorvane::api
