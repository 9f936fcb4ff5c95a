#pragma once
// A thin RAII layer over libpq: connections that honour a Context (a deadline
// or cancellation cancels the statement on the server), a pool with limits on
// open and idle connections and on their lifetime, transactions that never
// return a connection to the pool while open, and typed access to results.
// Parameters are always bound ($1, $2, ...), never spliced into the text.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/mutex.hpp"
#include "base/time.hpp"
#include "ports/ports.hpp"

struct pg_conn;
struct pg_result;

namespace quorvane::store::pg {

using base::Context;
using base::Result;
using base::Status;

// ---- Parameters ------------------------------------------------------------

struct Param {
  std::optional<std::string> Value;  // nullopt sends NULL
  bool Binary = false;               // bytea travels in binary form
};
using Params = std::vector<Param>;

// What PostgreSQL accepts in a text column: NUL bytes dropped, invalid UTF-8
// sequences replaced by U+FFFD; valid text comes back byte for byte.
std::string DbText(std::string_view s);

Param Null();
Param Text(std::string_view s);  // through DbText
Param I64(int64_t v);
Param F64(double v);
Param Boolean(bool v);
Param Time(const base::Time& t);
Param OptTime(const std::optional<base::Time>& t);
Param Bytes(std::string_view b);
Param Raw(std::string s);  // sent as given (already a valid literal)

// Text form of a point in time that the server reads back as the same instant.
std::string FormatTime(const base::Time& t);
// Reads the server's ISO timestamptz text ("2026-12-16 13:31:12.123456+01",
// offsets "+05:30", "-03:00:00", suffix " BC"), keeping its offset.
Result<base::Time> ParseTime(std::string_view s);

// The current time of the process clock, in UTC.
base::Time Now();

// ---- Results ----------------------------------------------------------------

class Rows {
 public:
  Rows() = default;
  explicit Rows(pg_result* r);
  Rows(Rows&& o) noexcept;
  Rows& operator=(Rows&& o) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  ~Rows();

  int size() const;
  bool empty() const { return size() == 0; }
  int Columns() const;
  bool IsNull(int row, int col) const;
  std::string_view Value(int row, int col) const;
  // Rows changed by an INSERT/UPDATE/DELETE.
  int64_t Affected() const;

 private:
  pg_result* r_ = nullptr;
};

// Reads one row column by column in SELECT order; the first conversion
// failure is kept and later reads return zero values.
class RowReader {
 public:
  RowReader(const Rows& rows, int row) : rows_(rows), row_(row) {}
  bool Null();  // is the next column null (does not advance)
  std::string Str();
  int64_t I64();
  double F64();
  bool Boolean();
  base::Time Time();                    // null -> zero time
  std::optional<base::Time> OptTime();  // null -> absent
  std::string Bytes();                  // bytea; null -> empty
  std::optional<std::string> OptStr();  // null -> absent
  void Skip() { ++col_; }
  const std::optional<base::Error>& Error() const { return err_; }
  base::Status Status() const;

 private:
  void SetErr(std::string msg);
  const Rows& rows_;
  int row_;
  int col_ = 0;
  std::optional<base::Error> err_;
};

// ---- Connections --------------------------------------------------------------

struct Waker;

// One statement of a pipeline: its text and bound parameters.
struct Statement {
  std::string_view Sql;
  const Params* Args = nullptr;  // none: no parameters
};

class Conn {
 public:
  ~Conn();
  Conn(const pg::Conn&) = delete;
  pg::Conn& operator=(const pg::Conn&) = delete;

  // Connects under ctx, then sets DateStyle=ISO, extra_float_digits=3 and
  // client_encoding=UTF8 for the session.
  static Result<std::unique_ptr<pg::Conn>> Connect(const Context& ctx, const std::string& dsn);

  // One statement with bound parameters (untyped: the server infers the types).
  Result<Rows> Exec(const Context& ctx, std::string_view sql, const Params& params = {});
  // The same, never prepared: the server plans it for the values it is given
  // each time, where a generic plan kept by the plan cache could read far more
  // rows than the values need (searches over many rows with varying filters).
  Result<Rows> ExecUnprepared(const Context& ctx, std::string_view sql, const Params& params = {});
  // Several statements without parameters, in one round trip.
  Result<Rows> ExecSimple(const Context& ctx, std::string_view sql);
  // Statements with bound parameters sent together and answered together, in
  // one round trip (libpq's pipeline mode), as one transaction that commits
  // after the last of them. A statement that fails aborts that transaction:
  // the later ones do not run and answer "pipeline aborted". Each statement's
  // own answer or error, in order. Outside a transaction only.
  Result<std::vector<Result<Rows>>> Pipeline(const Context& ctx, std::span<const Statement> stmts);
  // One statement in a transaction of its own whose commit does not wait for
  // its WAL flush (synchronous_commit off for that transaction alone), in
  // one round trip. A crash may lose it; a durable commit made later on any
  // connection flushes it too.
  Result<Rows> ExecAsyncCommit(const Context& ctx, std::string_view sql, const Params& params = {});

  bool Broken() const;    // connection lost, or a cancel was sent
  bool IdleInTx() const;  // a transaction is open or failed
  bool InTx() const { return IdleInTx(); }
  bool PeerClosed() const;  // the idle socket is readable: EOF or a server notice
  int ServerVersion() const;
  std::chrono::steady_clock::time_point Created() const { return created_; }

 private:
  friend class Pool;
  Conn() = default;
  Result<Rows> Run(const Context& ctx, bool simple, std::string_view sql, const Params* params,
                   bool may_prepare = true);
  // Flushes what was sent (ok: the send call's result) and reads its results.
  Result<Rows> Finish(const Context& ctx, int ok);
  // Sends what libpq holds, waiting for room under ctx.
  Status Flush(const Context& ctx);
  // The next result once it has fully arrived (null: the current statement's
  // results are over), waiting under ctx.
  Result<pg_result*> NextResult(const Context& ctx);
  // Sends one statement of a pipeline, prepared when its text has been run
  // before; counts the results it will produce (prepare and execute).
  bool SendPiped(const Statement& st, std::vector<int>& results_per_stmt, bool prepare_ok);
  Result<std::vector<Result<Rows>>> RunPipeline(const Context& ctx, std::span<const Statement> stmts, bool prepare_ok);
  // Waits for the socket; when ctx ends first, sends the server a cancel in
  // the background and fails with ctx's error at once.
  Status WaitIo(const Context& ctx, bool want_write);
  // A statement text this connection has run with parameters. From its second
  // run outside a transaction it is prepared once under `name` (parsed and
  // planned by the server's plan cache) and later runs only bind and execute.
  struct Stmt {
    int Uses = 0;
    std::string Name;  // empty until prepared
  };
  std::unordered_map<std::string, Stmt> stmts_;
  uint64_t next_stmt_ = 0;
  int prepared_ = 0;
  bool no_prepare_ = false;  // the server lost a prepared statement: plain runs only
  pg_conn* c_ = nullptr;
  std::shared_ptr<Waker> waker_;
  bool cancel_sent_ = false;
  std::chrono::steady_clock::time_point created_;
  std::chrono::steady_clock::time_point idle_since_;  // set when the pool keeps it idle
};

// ---- Pool ------------------------------------------------------------------------

class Pool;

// A connection borrowed from the pool; returned (or closed) on destruction.
class Lease {
 public:
  Lease() = default;
  Lease(std::shared_ptr<Pool> p, std::unique_ptr<pg::Conn> c) : pool_(std::move(p)), c_(std::move(c)) {}
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&& o) noexcept;
  ~Lease();
  pg::Conn* operator->() { return c_.get(); }
  pg::Conn& operator*() { return *c_; }
  explicit operator bool() const { return c_ != nullptr; }
  void Discard() { discard_ = true; }
  void Release();

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<pg::Conn> c_;
  bool discard_ = false;
};

class Tx;

struct PoolStats {
  int Open = 0;
  int Idle = 0;
  int InUse = 0;
  int64_t Waits = 0;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Makes no connection; the text is checked and used at the first statement.
  static std::shared_ptr<Pool> Create(std::string dsn, std::shared_ptr<ports::Logger> logger = nullptr);
  ~Pool();

  // Each limit applies only when positive; otherwise the pool's default
  // (unlimited open connections, 2 idle, no lifetime limit).
  void SetMaxOpen(int64_t n);
  void SetMaxIdle(int64_t n);
  void SetMaxLifetime(base::Duration d);
  // How long a connection above the idle limit stays idle before it is
  // closed (default 30s); applies only when positive.
  void SetIdleGrace(base::Duration d);

  // Waits for a free connection until ctx ends.
  Result<Lease> Acquire(const Context& ctx);
  Result<Rows> Exec(const Context& ctx, std::string_view sql, const Params& params = {});
  Result<Rows> ExecUnprepared(const Context& ctx, std::string_view sql, const Params& params = {});
  // Conn::Pipeline on a leased connection.
  Result<std::vector<Result<Rows>>> Pipeline(const Context& ctx, std::span<const Statement> stmts);
  // Conn::ExecAsyncCommit on a leased connection.
  Result<Rows> ExecAsyncCommit(const Context& ctx, std::string_view sql, const Params& params = {});
  Result<Tx> Begin(const Context& ctx);

  // Closes the idle connections; busy ones close when returned. Later
  // operations fail. Closing twice succeeds.
  base::Status Close();
  bool Closed() const;
  PoolStats Stats() const;

 private:
  friend class Lease;
  Pool(std::string dsn, std::shared_ptr<ports::Logger> logger);
  // A caller queued for a connection. Put hands a returned connection (or,
  // when it was closed, the right to open one) to the oldest waiter and wakes
  // only that one; a waiter leaving with what it was handed passes it on.
  struct Waiter {
    std::condition_variable Cv;
    std::unique_ptr<pg::Conn> Conn;
    bool Slot = false;      // may open a connection; already counted in open_
    bool Canceled = false;  // its context ended
    bool Queued = false;
    std::list<Waiter*>::iterator Pos;
  };
  void Put(std::unique_ptr<pg::Conn> c, bool discard);
  bool Expired(const pg::Conn& c) const REQUIRES(mu_);
  // Gives up one counted connection, to a waiter if any.
  void ReleaseSlotLocked() REQUIRES(mu_);
  // A usable connection back, to a waiter or the idle list; returns it when
  // it must be closed (outside the lock).
  std::unique_ptr<Conn> GiveBackLocked(std::unique_ptr<Conn> c) REQUIRES(mu_);
  void DequeueLocked(Waiter& w) REQUIRES(mu_);
  // Moves to dead the idle connections above the idle limit that have been
  // idle for the grace time, longest idle first.
  void TrimIdleLocked(std::vector<std::unique_ptr<Conn>>& dead) REQUIRES(mu_);

  std::string dsn_;
  std::shared_ptr<ports::Logger> log_;
  // Also guards the fields of every queued Waiter.
  mutable base::Mutex mu_;
  std::list<Waiter*> waiters_ GUARDED_BY(mu_);  // oldest first
  std::deque<std::unique_ptr<pg::Conn>> idle_ GUARDED_BY(mu_);
  int open_ GUARDED_BY(mu_) = 0;
  int max_open_ GUARDED_BY(mu_) = 0;
  int max_idle_ GUARDED_BY(mu_) = 2;
  base::Duration lifetime_ GUARDED_BY(mu_){0};
  base::Duration idle_grace_ GUARDED_BY(mu_) = std::chrono::seconds(30);
  bool closed_ GUARDED_BY(mu_) = false;
  int64_t waits_ GUARDED_BY(mu_) = 0;
};

// A transaction on one leased connection; rolled back unless committed.
class Tx {
 public:
  Tx(Tx&&) noexcept = default;
  Tx& operator=(Tx&&) noexcept = default;
  ~Tx();
  Result<Rows> Exec(const Context& ctx, std::string_view sql, const Params& params = {});
  base::Status Commit(const Context& ctx);
  base::Status Rollback();

 private:
  friend class Pool;
  explicit Tx(Lease l) : lease_(std::move(l)) {}
  Lease lease_;
  bool done_ = false;
};

// The error for a closed pool.
base::Error ClosedError();

}  // namespace quorvane::store::pg
