#include "store/pg.hpp"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <thread>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/text.hpp"

namespace quorvane::store::pg {

using base::Error;
using base::ErrorKind;
using base::Fail;

// ---- Errors -------------------------------------------------------------------

namespace {

std::string TrimMsg(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A libpq text about the connection string may quote parts of it (a password
// included): quoted fragments are masked unless they name an option.
std::string ConninfoError(std::string msg) {
  msg = TrimMsg(std::move(msg));
  bool keep = msg.rfind("invalid connection option", 0) == 0 || msg.rfind("invalid URI query parameter", 0) == 0;
  if (!keep) {
    std::string out;
    bool in = false;
    for (char c : msg) {
      if (c == '"') {
        out.push_back(c);
        if (!in) out += "...";
        in = !in;
        continue;
      }
      if (!in) out.push_back(c);
    }
    msg = out;
  }
  return "invalid connection string: " + base::RedactSecrets(msg);
}

Error ConnError(pg_conn* c, std::string_view what, const std::vector<std::string>& secrets = {}) {
  std::string m = c ? TrimMsg(PQerrorMessage(c)) : std::string("out of memory");
  if (m.empty()) m = "connection failed";
  m = base::RedactSecrets(m);
  // A malformed URL (an unencoded "@" in the password) can make libpq quote
  // parts of the password as another field, the host name above all.
  for (const auto& secret : secrets) {
    if (secret.size() < 3) continue;
    for (size_t at = m.find(secret); at != std::string::npos; at = m.find(secret, at + 5))
      m.replace(at, secret.size(), "xxxxx");
  }
  return Error(fmt::format("{}{}", what, m));
}

Error ResultError(pg_result* r, pg_conn* c) {
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* sev = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (!sev) sev = PQresultErrorField(r, PG_DIAG_SEVERITY);
  ErrorKind kind = ErrorKind::Other;
  if (state && std::strcmp(state, "23505") == 0) kind = ErrorKind::Constraint;
  std::string text;
  if (primary) {
    // Only the primary text: DETAIL lines quote key values (token hashes, real values).
    text = fmt::format("{}: {}", sev ? sev : "ERROR", primary);
    if (state) text += fmt::format(" (SQLSTATE {})", state);
  } else {
    text = TrimMsg(PQresultErrorMessage(r));
    if (text.empty() && c) text = TrimMsg(PQerrorMessage(c));
    if (text.empty()) text = "database error";
  }
  return Error(base::RedactSecrets(text), kind);
}

Error CtxError(const Context& ctx) {
  if (auto e = ctx.Err()) return *e;
  // The deadline may have passed a moment before the context's timer ends it.
  if (auto left = ctx.Remaining(); left && left->count() <= 0) return base::DeadlineError();
  return base::CanceledError();
}

// Cancel requests go out from one background thread. PQcancel opens a
// connection of its own and waits for the server with no time limit, which
// must never hold up a caller whose deadline has passed. A hung server can
// keep that thread forever; requests beyond a small queue are then dropped,
// since the statement's own connection is closed in any case.
class Canceller {
 public:
  static Canceller& Instance() {
    // Never destroyed: its thread may be stuck in a server that hangs.
    static Canceller* c = new Canceller();
    return *c;
  }
  // Takes the request over.
  void Send(PGcancel* req) {
    if (!req) return;
    base::MutexLock lk(mu_);
    if (queue_.size() >= MaxQueued) {
      lk.Unlock();
      PQfreeCancel(req);
      return;
    }
    queue_.push_back(req);
    if (!started_) {
      started_ = true;
      std::thread([this] { Loop(); }).detach();
    }
    cv_.notify_one();
  }

 private:
  static constexpr size_t MaxQueued = 64;
  void Loop() {
    base::MutexLock lk(mu_);
    for (;;) {
      lk.Wait(cv_, [&]() REQUIRES(mu_) { return !queue_.empty(); });
      PGcancel* req = queue_.front();
      queue_.pop_front();
      lk.Unlock();
      char buf[256];
      PQcancel(req, buf, sizeof buf);
      PQfreeCancel(req);
      lk.Lock();
    }
  }
  base::Mutex mu_;
  std::condition_variable cv_;
  std::deque<PGcancel*> queue_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
};

}  // namespace

base::Error ClosedError() {
  return Error("database is closed");
}

// ---- Connections ------------------------------------------------------------

struct Waker {
  base::UniqueFd Fd{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
  void Wake() const {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(Fd.Get(), &one, sizeof one);
  }
  void Drain() const {
    uint64_t v;
    while (::read(Fd.Get(), &v, sizeof v) > 0) {
    }
  }
};

namespace {

// Waits until the socket is ready or the context ends. Returns 1 when ready,
// 0 when the context ended, -1 on a poll failure.
int WaitSocket(int sock, bool write, const Waker& w, const Context& ctx) {
  for (;;) {
    if (ctx.Done()) return 0;
    int timeout = -1;
    if (auto dl = ctx.Deadline()) {
      auto now = std::chrono::steady_clock::now();
      // Compared before rounding: with less than a millisecond left the
      // deadline has not passed yet and must still read as one, not as a cancel.
      if (*dl <= now) return 0;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - now).count();
      timeout = static_cast<int>(std::min<int64_t>(left + 1, 60000));
    }
    pollfd fds[2] = {{sock, static_cast<short>(write ? POLLOUT : POLLIN), 0}, {w.Fd.Get(), POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (fds[1].revents & POLLIN) w.Drain();
    if (fds[0].revents) return 1;
  }
}

}  // namespace

Conn::~Conn() {
  if (c_) PQfinish(c_);
}

Result<std::unique_ptr<Conn>> Conn::Connect(const Context& ctx, const std::string& dsn) {
  if (auto e = ctx.Err()) return Fail(*e);
  char* errmsg = nullptr;
  PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &errmsg);
  if (!opts) {
    std::string m = errmsg ? errmsg : "out of memory";
    if (errmsg) PQfreemem(errmsg);
    return Fail(ConninfoError(m));
  }
  std::vector<std::string> secrets;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (!o->val) continue;
    bool host = std::strcmp(o->keyword, "host") == 0 || std::strcmp(o->keyword, "hostaddr") == 0;
    if (std::strcmp(o->keyword, "password") == 0 || (host && std::strchr(o->val, '@'))) secrets.emplace_back(o->val);
  }
  PQconninfoFree(opts);

  std::unique_ptr<Conn> conn(new Conn());
  conn->waker_ = std::make_shared<Waker>();
  conn->created_ = std::chrono::steady_clock::now();
  conn->c_ = PQconnectStart(dsn.c_str());
  if (!conn->c_ || PQstatus(conn->c_) == CONNECTION_BAD) return Fail(ConnError(conn->c_, "", secrets));
  auto w = conn->waker_;
  base::Registration reg = ctx.OnDone([w] { w->Wake(); });
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  for (;;) {
    if (st == PGRES_POLLING_OK) break;
    if (st == PGRES_POLLING_FAILED) return Fail(ConnError(conn->c_, "", secrets));
    int r = WaitSocket(PQsocket(conn->c_), st == PGRES_POLLING_WRITING, *w, ctx);
    if (r == 0) return Fail(CtxError(ctx));
    if (r < 0) return Fail(Error(fmt::format("connect: poll: {}", std::strerror(errno))));
    st = PQconnectPoll(conn->c_);
  }
  reg.Reset();
  // Server notices (NOTICE, WARNING) would otherwise go to standard error,
  // outside the process logger's line format.
  PQsetNoticeProcessor(
      conn->c_, [](void*, const char*) {}, nullptr);
  if (PQsetnonblocking(conn->c_, 1) != 0) return Fail(ConnError(conn->c_, "connect: "));
  auto set =
      conn->ExecSimple(ctx, "SET DateStyle TO 'ISO'; SET extra_float_digits TO 3; SET client_encoding TO 'UTF8'");
  if (!set) return Fail(set.error());
  return conn;
}

bool Conn::Broken() const {
  return !c_ || cancel_sent_ || PQstatus(c_) != CONNECTION_OK;
}
bool Conn::IdleInTx() const {
  return c_ && PQtransactionStatus(c_) != PQTRANS_IDLE;
}
int Conn::ServerVersion() const {
  return c_ ? PQserverVersion(c_) : 0;
}

bool Conn::PeerClosed() const {
  if (!c_) return true;
  pollfd p{PQsocket(c_), POLLIN, 0};
  int n = ::poll(&p, 1, 0);
  return n != 0;
}

Result<Rows> Conn::Exec(const Context& ctx, std::string_view sql, const Params& params) {
  return Run(ctx, false, sql, &params);
}
Result<Rows> Conn::ExecUnprepared(const Context& ctx, std::string_view sql, const Params& params) {
  return Run(ctx, false, sql, &params, false);
}
Result<Rows> Conn::ExecSimple(const Context& ctx, std::string_view sql) {
  return Run(ctx, true, sql, nullptr);
}

Status Conn::WaitIo(const Context& ctx, bool want_write) {
  int r = WaitSocket(PQsocket(c_), want_write, *waker_, ctx);
  if (r == 1) return {};
  if (r == 0) {
    // The context ended: the server is asked to stop the statement, and the
    // caller has its answer now, whatever the server does. The connection,
    // its outcome unknown, is closed rather than reused.
    cancel_sent_ = true;
    Canceller::Instance().Send(PQgetCancel(c_));
    return Fail(CtxError(ctx));
  }
  return Fail(Error(fmt::format("poll: {}", std::strerror(errno))));
}

namespace {

// Statement texts kept per connection, and how many of them may be prepared.
constexpr size_t MaxStmtTexts = 512;
constexpr int MaxPrepared = 128;

// A statement's parameters as libpq takes them; the texts stay with the Params.
struct ParamArrays {
  explicit ParamArrays(const Params* params) {
    if (!params) return;
    Values.reserve(params->size());
    Lengths.reserve(params->size());
    Formats.reserve(params->size());
    for (const auto& p : *params) {
      Values.push_back(p.Value ? p.Value->data() : nullptr);
      Lengths.push_back(p.Value ? static_cast<int>(p.Value->size()) : 0);
      Formats.push_back(p.Binary ? 1 : 0);
    }
  }
  int Count() const { return static_cast<int>(Values.size()); }
  std::vector<const char*> Values;
  std::vector<int> Lengths, Formats;
};

bool SqlstateIs(const base::Error& e, std::string_view state) {
  return e.Text().find(fmt::format("(SQLSTATE {})", state)) != std::string::npos;
}

}  // namespace

Result<Rows> Conn::Run(const Context& ctx, bool simple, std::string_view sql, const Params* params, bool may_prepare) {
  if (!c_) return Fail(Error("connection closed"));
  if (auto e = ctx.Err()) return Fail(*e);
  waker_->Drain();
  auto w = waker_;
  base::Registration reg = ctx.OnDone([w] { w->Wake(); });

  std::string q(sql);
  if (simple) return Finish(ctx, PQsendQuery(c_, q.c_str()));

  const ParamArrays a(params);
  const int n = a.Count();
  auto plain = [&] {
    return Finish(ctx,
                  PQsendQueryParams(c_, q.c_str(), n, nullptr, a.Values.data(), a.Lengths.data(), a.Formats.data(), 0));
  };

  // Only outside a transaction: a statement the server no longer knows can
  // then be run again without an aborted transaction in the way.
  if (!may_prepare || no_prepare_ || PQtransactionStatus(c_) != PQTRANS_IDLE) return plain();
  auto it = stmts_.find(q);
  if (it == stmts_.end()) {
    if (stmts_.size() < MaxStmtTexts) stmts_.emplace(q, Stmt{1, {}});
    return plain();
  }
  Stmt& st = it->second;
  if (st.Name.empty()) {
    if (++st.Uses < 2 || prepared_ >= MaxPrepared) return plain();
    std::string name = fmt::format("qv_{}", ++next_stmt_);
    // A text that does not parse fails here as it would have run unprepared.
    auto r = Finish(ctx, PQsendPrepare(c_, name.c_str(), q.c_str(), n, nullptr));
    if (!r) return Fail(r.error());
    st.Name = std::move(name);
    ++prepared_;
  }
  auto r =
      Finish(ctx, PQsendQueryPrepared(c_, st.Name.c_str(), n, a.Values.data(), a.Lengths.data(), a.Formats.data(), 0));
  if (!r && !Broken() && PQtransactionStatus(c_) == PQTRANS_IDLE) {
    // Errors the statement fails with before it runs, so it runs again plainly.
    if (SqlstateIs(r.error(), "26000")) {
      // The server lost it (a pooler in between, DISCARD): prepare no more here.
      no_prepare_ = true;
      stmts_.clear();
      return plain();
    }
    if (SqlstateIs(r.error(), "0A000")) {
      // Its result columns changed under it (a migration); prepared anew later.
      st.Name.clear();
      st.Uses = 0;
      return plain();
    }
  }
  return r;
}

Status Conn::Flush(const Context& ctx) {
  for (;;) {
    int f = PQflush(c_);
    if (f == 0) return {};
    if (f < 0) return Fail(ConnError(c_, ""));
    if (auto s = WaitIo(ctx, true); !s) {
      cancel_sent_ = true;
      return Fail(s.error());
    }
    if (PQconsumeInput(c_) == 0) return Fail(ConnError(c_, ""));
  }
}

Result<pg_result*> Conn::NextResult(const Context& ctx) {
  while (PQisBusy(c_)) {
    if (auto s = WaitIo(ctx, false); !s) {
      cancel_sent_ = true;
      return Fail(s.error());
    }
    if (PQconsumeInput(c_) == 0) return Fail(ConnError(c_, ""));
  }
  return PQgetResult(c_);
}

Result<Rows> Conn::Finish(const Context& ctx, int ok) {
  if (!ok) return Fail(ConnError(c_, ""));
  if (auto f = Flush(ctx); !f) return Fail(f.error());

  std::optional<Error> first_err;
  Rows last;
  for (;;) {
    auto next = NextResult(ctx);
    if (!next) return Fail(next.error());
    pg_result* r = *next;
    if (!r) break;
    ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE || st == PGRES_NONFATAL_ERROR) {
      if (!first_err && st != PGRES_NONFATAL_ERROR) first_err = ResultError(r, c_);
      PQclear(r);
    } else if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) {
      PQclear(r);
      cancel_sent_ = true;  // not supported here; the connection is dropped
      return Fail(Error("COPY is not supported"));
    } else {
      last = Rows(r);
    }
  }
  if (first_err) return Fail(*first_err);
  return last;
}

// ---- Pipelines --------------------------------------------------------------------

namespace {}  // namespace

bool Conn::SendPiped(const Statement& st, std::vector<int>& prepared_here, bool prepare_ok) {
  const ParamArrays a(st.Args);
  const std::string q(st.Sql);
  const Stmt* known = nullptr;
  if (prepare_ok && !no_prepare_) {
    auto it = stmts_.find(q);
    if (it == stmts_.end()) {
      if (stmts_.size() < MaxStmtTexts) stmts_.emplace(q, Stmt{1, {}});
    } else {
      Stmt& s = it->second;
      if (s.Name.empty() && ++s.Uses >= 2 && prepared_ < MaxPrepared) {
        std::string name = fmt::format("qv_{}", ++next_stmt_);
        if (!PQsendPrepare(c_, name.c_str(), q.c_str(), a.Count(), nullptr)) return false;
        s.Name = std::move(name);
        ++prepared_;
        prepared_here.push_back(1);
        return PQsendQueryPrepared(c_, s.Name.c_str(), a.Count(), a.Values.data(), a.Lengths.data(), a.Formats.data(),
                                   0) != 0;
      }
      if (!s.Name.empty()) known = &s;
    }
  }
  prepared_here.push_back(0);
  if (known) {
    return PQsendQueryPrepared(c_, known->Name.c_str(), a.Count(), a.Values.data(), a.Lengths.data(), a.Formats.data(),
                               0) != 0;
  }
  return PQsendQueryParams(c_, q.c_str(), a.Count(), nullptr, a.Values.data(), a.Lengths.data(), a.Formats.data(), 0) !=
         0;
}

Result<std::vector<Result<Rows>>> Conn::Pipeline(const Context& ctx, std::span<const Statement> stmts) {
  auto r = RunPipeline(ctx, stmts, true);
  if (!r || Broken() || PQtransactionStatus(c_) != PQTRANS_IDLE) return r;
  // Errors a prepared statement fails with before it runs (see Run): the
  // whole pipeline was rolled back, so it runs again, plainly.
  bool again = false;
  for (size_t i = 0; i < r->size(); ++i) {
    const auto& one = (*r)[i];
    if (one) continue;
    if (SqlstateIs(one.error(), "26000")) {
      no_prepare_ = true;
      stmts_.clear();
      again = true;
    } else if (SqlstateIs(one.error(), "0A000")) {
      auto it = stmts_.find(std::string(stmts[i].Sql));
      if (it != stmts_.end()) {
        it->second.Name.clear();
        it->second.Uses = 0;
      }
      again = true;
    }
    break;  // the statements after the first error did not run
  }
  if (!again) return r;
  return RunPipeline(ctx, stmts, false);
}

Result<std::vector<Result<Rows>>> Conn::RunPipeline(const Context& ctx, std::span<const Statement> stmts,
                                                    bool prepare_ok) {
  if (!c_) return Fail(Error("connection closed"));
  if (auto e = ctx.Err()) return Fail(*e);
  if (PQtransactionStatus(c_) != PQTRANS_IDLE) return Fail(Error("a pipeline runs outside a transaction only"));
  waker_->Drain();
  auto w = waker_;
  base::Registration reg = ctx.OnDone([w] { w->Wake(); });

  // Any failure below leaves the connection in an unknown state within the
  // pipeline: it is dropped rather than reused.
  auto lost = [&](base::Error e) -> Result<std::vector<Result<Rows>>> {
    cancel_sent_ = true;
    return Fail(std::move(e));
  };
  if (!PQenterPipelineMode(c_)) return lost(ConnError(c_, ""));
  std::vector<int> prepared_here;
  prepared_here.reserve(stmts.size());
  for (const auto& st : stmts) {
    if (!SendPiped(st, prepared_here, prepare_ok)) return lost(ConnError(c_, ""));
  }
  if (!PQpipelineSync(c_)) return lost(ConnError(c_, ""));
  if (auto f = Flush(ctx); !f) return lost(f.error());

  std::vector<Result<Rows>> out;
  out.reserve(stmts.size());
  for (size_t i = 0; i < stmts.size(); ++i) {
    std::optional<Error> err;
    Rows last;
    // A prepare sent for this statement answers first, then its execution.
    for (int part = prepared_here[i] ? 0 : 1; part < 2; ++part) {
      for (;;) {
        auto next = NextResult(ctx);
        if (!next) return lost(next.error());
        pg_result* r = *next;
        if (!r) break;
        ExecStatusType st = PQresultStatus(r);
        if (part == 0 && st != PGRES_COMMAND_OK) {
          // Not prepared after all (it failed, or an earlier statement did):
          // it is neither named nor counted.
          auto it = stmts_.find(std::string(stmts[i].Sql));
          if (it != stmts_.end() && !it->second.Name.empty()) {
            it->second.Name.clear();
            it->second.Uses = 0;
            --prepared_;
          }
        }
        if (st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE) {
          if (!err) err = ResultError(r, c_);
          PQclear(r);
        } else if (st == PGRES_PIPELINE_ABORTED) {
          if (!err) err = Error("pipeline aborted: an earlier statement failed");
          PQclear(r);
        } else if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH || st == PGRES_PIPELINE_SYNC) {
          PQclear(r);
          return lost(Error("unexpected answer in a pipeline"));
        } else if (st == PGRES_NONFATAL_ERROR || part == 0) {
          PQclear(r);
        } else {
          last = Rows(r);
        }
      }
    }
    if (err) {
      out.emplace_back(Fail(*err));
    } else {
      out.emplace_back(std::move(last));
    }
  }
  auto sync = NextResult(ctx);
  if (!sync) return lost(sync.error());
  const bool synced = *sync && PQresultStatus(*sync) == PGRES_PIPELINE_SYNC;
  if (*sync) PQclear(*sync);
  if (!synced) return lost(Error("unexpected answer in a pipeline"));
  if (!PQexitPipelineMode(c_)) return lost(ConnError(c_, ""));
  return out;
}

Result<Rows> Conn::ExecAsyncCommit(const Context& ctx, std::string_view sql, const Params& params) {
  // A setting local to the transaction: the pipeline's statements are one
  // implicit transaction, so it holds for this statement's commit and ends
  // with it, leaving the session's own setting in force for what follows.
  const Statement stmts[] = {{"SELECT set_config('synchronous_commit', 'off', true)", nullptr}, {sql, &params}};
  auto r = Pipeline(ctx, stmts);
  if (!r) return Fail(r.error());
  if (!(*r)[0]) return Fail((*r)[0].error());
  return std::move((*r)[1]);
}

}  // namespace quorvane::store::pg
