#include "store/pg.hpp"

#include <algorithm>
#include <iterator>

namespace quorvane::store::pg {

using base::Error;
using base::Fail;

// ---- Pool -----------------------------------------------------------------------

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    Release();
    pool_ = std::move(o.pool_);
    c_ = std::move(o.c_);
    discard_ = o.discard_;
  }
  return *this;
}
Lease::~Lease() {
  Release();
}
void Lease::Release() {
  if (c_ && pool_) pool_->Put(std::move(c_), discard_);
  c_.reset();
  pool_.reset();
}

Pool::Pool(std::string dsn, std::shared_ptr<ports::Logger> logger) : dsn_(std::move(dsn)), log_(std::move(logger)) {
  if (!log_) log_ = ports::SilentLog();
}
Pool::~Pool() {
  base::MutexLock lk(mu_);
  idle_.clear();
}

std::shared_ptr<Pool> Pool::Create(std::string dsn, std::shared_ptr<ports::Logger> logger) {
  return std::shared_ptr<Pool>(new Pool(std::move(dsn), std::move(logger)));
}

void Pool::SetMaxOpen(int64_t n) {
  if (n <= 0) return;
  base::MutexLock lk(mu_);
  max_open_ = static_cast<int>(std::min<int64_t>(n, 1 << 20));
  if (max_idle_ > max_open_) max_idle_ = max_open_;
  // A raised limit lets queued callers open connections now.
  while (!closed_ && !waiters_.empty() && open_ < max_open_) {
    ++open_;
    ReleaseSlotLocked();
  }
}
void Pool::SetMaxIdle(int64_t n) {
  if (n <= 0) return;
  base::MutexLock lk(mu_);
  max_idle_ = static_cast<int>(std::min<int64_t>(n, 1 << 20));
  if (max_open_ > 0 && max_idle_ > max_open_) max_idle_ = max_open_;
}
void Pool::SetMaxLifetime(base::Duration d) {
  if (d.count() <= 0) return;
  base::MutexLock lk(mu_);
  lifetime_ = d;
}

void Pool::SetIdleGrace(base::Duration d) {
  if (d.count() <= 0) return;
  base::MutexLock lk(mu_);
  idle_grace_ = d;
}

bool Pool::Expired(const Conn& c) const {
  return lifetime_.count() > 0 && std::chrono::steady_clock::now() - c.Created() >= lifetime_;
}

bool Pool::Closed() const {
  base::MutexLock lk(mu_);
  return closed_;
}

PoolStats Pool::Stats() const {
  base::MutexLock lk(mu_);
  PoolStats s;
  s.Open = open_;
  s.Idle = static_cast<int>(idle_.size());
  s.InUse = open_ - s.Idle;
  s.Waits = waits_;
  return s;
}

void Pool::DequeueLocked(Waiter& w) {
  if (!w.Queued) return;
  waiters_.erase(w.Pos);
  w.Queued = false;
}

void Pool::ReleaseSlotLocked() {
  if (!closed_ && !waiters_.empty()) {
    Waiter* w = waiters_.front();
    DequeueLocked(*w);
    w->Slot = true;
    w->Cv.notify_one();
    return;
  }
  --open_;
}

std::unique_ptr<Conn> Pool::GiveBackLocked(std::unique_ptr<Conn> c) {
  if (closed_ || c->Broken() || c->InTx() || Expired(*c)) {
    ReleaseSlotLocked();
    return c;
  }
  if (!waiters_.empty()) {
    Waiter* w = waiters_.front();
    DequeueLocked(*w);
    w->Conn = std::move(c);
    w->Cv.notify_one();
    return nullptr;
  }
  // Kept even above the idle limit: closing it now would have the next burst
  // open a new server session, with its handshake, at once. The surplus goes
  // only after it has stayed idle for the grace time (TrimIdleLocked).
  c->idle_since_ = std::chrono::steady_clock::now();
  idle_.push_back(std::move(c));
  return nullptr;
}

void Pool::TrimIdleLocked(std::vector<std::unique_ptr<Conn>>& dead) {
  // Callers take from the back, so the front has been idle the longest.
  auto now = std::chrono::steady_clock::now();
  while (static_cast<int>(idle_.size()) > max_idle_ && now - idle_.front()->idle_since_ >= idle_grace_) {
    dead.push_back(std::move(idle_.front()));
    idle_.pop_front();
    --open_;
  }
}

Result<Lease> Pool::Acquire(const Context& ctx) {
  auto self = shared_from_this();
  std::vector<std::unique_ptr<Conn>> dead;  // closed outside the lock
  std::shared_ptr<Waiter> w;                // made at the first wait
  base::Registration reg;
  base::MutexLock lk(mu_);
  // Each way out of the loop but a return leaves this caller holding a slot.
  for (;;) {
    if (w) {
      DequeueLocked(*w);
      // Whatever was handed over is passed on when this caller cannot use it,
      // so a waiter that gives up never swallows a connection.
      bool leaving = closed_ || ctx.Done();
      if (w->Conn) {
        std::unique_ptr<Conn> c = std::move(w->Conn);
        if (!leaving) {
          lk.Unlock();
          dead.clear();
          return Lease(self, std::move(c));
        }
        if (auto d = GiveBackLocked(std::move(c))) dead.push_back(std::move(d));
      } else if (w->Slot) {
        w->Slot = false;
        if (!leaving) break;
        ReleaseSlotLocked();
      }
    }
    if (closed_) return Fail(ClosedError());
    if (auto e = ctx.Err()) return Fail(*e);
    TrimIdleLocked(dead);
    while (!idle_.empty()) {
      std::unique_ptr<Conn> c = std::move(idle_.back());
      idle_.pop_back();
      if (Expired(*c) || c->Broken() || c->PeerClosed()) {
        --open_;
        log_->Debugf("store: replacing an idle database connection ({})",
                     Expired(*c) ? "past its lifetime" : "closed by the server");
        dead.push_back(std::move(c));
        continue;
      }
      lk.Unlock();
      dead.clear();
      return Lease(self, std::move(c));
    }
    if (max_open_ <= 0 || open_ < max_open_) {
      ++open_;
      break;
    }
    if (!w) {
      // The end of ctx must wake this caller; registered outside the lock
      // because an ended context runs the callback at once.
      w = std::make_shared<Waiter>();
      ++waits_;
      lk.Unlock();
      reg = ctx.OnDone([self, w] {
        base::MutexLock g(self->mu_);
        w->Canceled = true;
        w->Cv.notify_one();
      });
      lk.Lock();
      continue;  // a connection may have come back meanwhile
    }
    waiters_.push_back(w.get());
    w->Pos = std::prev(waiters_.end());
    w->Queued = true;
    lk.Wait(w->Cv, [&]() REQUIRES(mu_) { return w->Conn || w->Slot || w->Canceled || closed_; });
  }
  // Opens a connection for the slot this caller holds, outside the lock; the
  // slot is given back when the server cannot be reached.
  lk.Unlock();
  dead.clear();
  auto c = Conn::Connect(ctx, dsn_);
  if (!c) {
    lk.Lock();
    ReleaseSlotLocked();
    return Fail(c.error());
  }
  return Lease(self, std::move(*c));
}

void Pool::Put(std::unique_ptr<Conn> c, bool discard) {
  std::vector<std::unique_ptr<Conn>> dead;  // closed outside the lock
  {
    base::MutexLock lk(mu_);
    if (c->Broken() || c->InTx()) {
      log_->Debugf("store: closing a database connection ({})",
                   c->Broken() ? "broken or cancelled" : "left inside a transaction");
    }
    if (discard) {
      ReleaseSlotLocked();
      dead.push_back(std::move(c));
    } else if (auto d = GiveBackLocked(std::move(c))) {
      dead.push_back(std::move(d));
    }
    TrimIdleLocked(dead);
  }
}

Result<Rows> Pool::Exec(const Context& ctx, std::string_view sql, const Params& params) {
  auto l = Acquire(ctx);
  if (!l) return Fail(l.error());
  return (*l)->Exec(ctx, sql, params);
}

Result<Rows> Pool::ExecUnprepared(const Context& ctx, std::string_view sql, const Params& params) {
  auto l = Acquire(ctx);
  if (!l) return Fail(l.error());
  return (*l)->ExecUnprepared(ctx, sql, params);
}

Result<std::vector<Result<Rows>>> Pool::Pipeline(const Context& ctx, std::span<const Statement> stmts) {
  auto l = Acquire(ctx);
  if (!l) return Fail(l.error());
  return (*l)->Pipeline(ctx, stmts);
}

Result<Rows> Pool::ExecAsyncCommit(const Context& ctx, std::string_view sql, const Params& params) {
  auto l = Acquire(ctx);
  if (!l) return Fail(l.error());
  return (*l)->ExecAsyncCommit(ctx, sql, params);
}

Result<Tx> Pool::Begin(const Context& ctx) {
  auto l = Acquire(ctx);
  if (!l) return Fail(l.error());
  auto r = (*l)->ExecSimple(ctx, "BEGIN");
  if (!r) {
    l->Discard();
    return Fail(r.error());
  }
  return Tx(std::move(*l));
}

Status Pool::Close() {
  std::deque<std::unique_ptr<Conn>> dead;
  {
    base::MutexLock lk(mu_);
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    dead.swap(idle_);
    for (Waiter* w : waiters_) w->Cv.notify_one();
  }
  return {};
}

// ---- Transactions ----------------------------------------------------------------

Tx::~Tx() {
  if (!done_ && lease_) (void)Rollback();
}

Result<Rows> Tx::Exec(const Context& ctx, std::string_view sql, const Params& params) {
  if (done_ || !lease_) return Fail(Error("transaction has already been committed or rolled back"));
  return lease_->Exec(ctx, sql, params);
}

Status Tx::Commit(const Context& ctx) {
  if (done_ || !lease_) return Fail(Error("transaction has already been committed or rolled back"));
  done_ = true;
  auto r = lease_->ExecSimple(ctx, "COMMIT");
  if (!r) {
    lease_.Discard();
    lease_.Release();
    return Fail(r.error());
  }
  lease_.Release();
  return {};
}

Status Tx::Rollback() {
  if (done_ || !lease_) return {};
  done_ = true;
  if (lease_->Broken()) {
    lease_.Discard();
    lease_.Release();
    return {};
  }
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
  auto r = lease_->ExecSimple(ctx, "ROLLBACK");
  cancel();
  if (!r) lease_.Discard();
  lease_.Release();
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace quorvane::store::pg
