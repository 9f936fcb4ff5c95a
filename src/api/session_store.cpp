// Recipient sessions: the in-memory table by token.
#include "api/session.hpp"

namespace quorvane::api {

std::string SessionStore::Create(SessionKind kind, std::string_view subject, std::optional<api::Operator> op,
                                 base::Time now) {
  base::Time expires = now.Add(ttl_);
  std::string token = RandomToken();  // before the lock: it may be slow
  base::MutexLock lk(mu_);
  table_.insert_or_assign(token, Session{kind, std::string(subject), std::move(op), expires});
  return token;
}

std::optional<Session> SessionStore::Get(std::string_view token, base::Time now) {
  base::MutexLock lk(mu_);
  auto it = table_.find(std::string(token));
  if (it == table_.end()) return std::nullopt;
  if (now < it->second.Expires) return it->second;
  table_.erase(it);
  return std::nullopt;
}

void SessionStore::Destroy(std::string_view token) {
  base::MutexLock lk(mu_);
  table_.erase(std::string(token));
}

void SessionStore::Reap(base::Time now) {
  base::MutexLock lk(mu_);
  std::erase_if(table_, [&](const auto& kv) { return kv.second.Expires <= now; });
}

size_t SessionStore::Size() const {
  base::MutexLock lk(mu_);
  return table_.size();
}

}  // namespace quorvane::api
