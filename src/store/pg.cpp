/*
 * A thin layer over libpq: parameters are built as text or binary values, results are read column
 * by column, and statements run on nonblocking connections whose waits end when the caller's
 * context does. Conn::Run sends a statement, preparing it from its second run on, and Finish
 * collects its results; an ended context sends a cancel through a background thread and marks the
 * connection broken. Pool hands out connections as Leases, counting them against an open limit and
 * queueing callers beyond it; each Lease returns its connection through Put, and Tx runs BEGIN on
 * one and ends with COMMIT or ROLLBACK.
 */
#include "store/pg.hpp"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/text.hpp"

namespace quorvane::store::pg {

using base::Error;
using base::ErrorKind;
using base::Fail;

// ---- Text and times -----------------------------------------------------------

std::string DbText(std::string_view s) {
  // PostgreSQL text cannot hold a NUL byte, so NULs are dropped first; a result that is not valid
  // UTF-8 then goes through base::ValidUtf8, in line with the UTF8 client encoding set at connect.
  if (s.find('\0') == std::string_view::npos) {
    if (base::IsValidUtf8(s)) return std::string(s);
    return base::ValidUtf8(s);
  }
  std::string no_nul;
  no_nul.reserve(s.size());
  for (char c : s)
    if (c != '\0') no_nul.push_back(c);
  if (base::IsValidUtf8(no_nul)) return no_nul;
  return base::ValidUtf8(no_nul);
}

// A Param with no value is sent as SQL NULL.
Param Null() {
  return Param{};
}
Param Text(std::string_view s) {
  return Param{DbText(s), false};
}
Param I64(int64_t v) {
  return Param{std::to_string(v), false};
}
// NaN and the infinities use the spellings the server accepts as float input; other values get
// fmt's shortest text that reads back as the same double.
Param F64(double v) {
  if (v != v) return Param{std::string("NaN"), false};
  if (v == std::numeric_limits<double>::infinity()) return Param{std::string("Infinity"), false};
  if (v == -std::numeric_limits<double>::infinity()) return Param{std::string("-Infinity"), false};
  return Param{fmt::format("{}", v), false};
}
Param Boolean(bool v) {
  return Param{std::string(v ? "true" : "false"), false};
}
Param Time(const base::Time& t) {
  return Param{FormatTime(t), false};
}
Param OptTime(const std::optional<base::Time>& t) {
  return t ? Time(*t) : Null();
}
Param Bytes(std::string_view b) {
  return Param{std::string(b), true};
}
Param Raw(std::string s) {
  return Param{std::move(s), false};
}

// Always UTC with nine fraction digits. Years at or below zero are astronomical, so year 0 prints
// as 0001 BC and year -1 as 0002 BC. FloorDiv keeps times before the epoch on the right day:
// UnixSec -1 gives day -1 and 86399 seconds.
std::string FormatTime(const base::Time& t) {
  int64_t days = base::FloorDiv(t.UnixSec, 86400);
  int64_t secs = t.UnixSec - days * 86400;
  const base::Civil date = base::CivilFromDays(days);
  bool bc = date.Year <= 0;
  int64_t yy = bc ? 1 - date.Year : date.Year;
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:09d}+00{}", yy, date.Month, date.Day, secs / 3600,
                     secs / 60 % 60, secs % 60, t.Nsec, bc ? " BC" : "");
}

// Reads the ISO form the server sends under DateStyle ISO: a date, a space or T, a time, an
// optional fraction, an optional UTC offset and a trailing BC. Only the first 64 characters of a
// bad text go into the error.
Result<base::Time> ParseTime(std::string_view s) {
  auto bad = [&] { return Fail(fmt::format("cannot read timestamp {:?}", std::string(s.substr(0, 64)))); };
  std::string_view in = s;
  bool bc = false;
  if (in.size() > 3 && in.substr(in.size() - 3) == " BC") {
    bc = true;
    in.remove_suffix(3);
  }
  size_t pos = 0;
  auto num = [&](size_t min_digits, size_t max_digits, int64_t& out) {
    size_t start = pos;
    out = 0;
    while (pos < in.size() && pos - start < max_digits && in[pos] >= '0' && in[pos] <= '9')
      out = out * 10 + (in[pos++] - '0');
    return pos - start >= min_digits;
  };
  auto expect = [&](char c) {
    if (pos < in.size() && in[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  };
  int64_t y, mo, d, h, mi, se;
  if (!num(4, 9, y) || !expect('-') || !num(2, 2, mo) || !expect('-') || !num(2, 2, d)) return bad();
  if (!(expect(' ') || expect('T'))) return bad();
  if (!num(2, 2, h) || !expect(':') || !num(2, 2, mi) || !expect(':') || !num(2, 2, se)) return bad();
  int64_t nsec = 0;
  // Digits past the ninth are skipped, not rounded, and fewer digits are scaled up, so .5 gives
  // 500000000 nanoseconds.
  if (expect('.')) {
    size_t start = pos;
    int digits = 0;
    while (pos < in.size() && in[pos] >= '0' && in[pos] <= '9') {
      if (digits < 9) {
        nsec = nsec * 10 + (in[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (pos == start) return bad();
    for (; digits < 9; ++digits) nsec *= 10;
  }
  // The offset +HH, +HH:MM or +HH:MM:SS is kept in seconds: +05:30 gives 19800, which is
  // subtracted to reach UTC and also kept in Offset.
  int64_t off = 0;
  if (pos < in.size()) {
    int sign = 0;
    if (expect('+'))
      sign = 1;
    else if (expect('-'))
      sign = -1;
    else
      return bad();
    int64_t oh = 0, om = 0, os = 0;
    if (!num(2, 2, oh)) return bad();
    if (expect(':')) {
      if (!num(2, 2, om)) return bad();
      if (expect(':') && !num(2, 2, os)) return bad();
    }
    off = sign * (oh * 3600 + om * 60 + os);
  }
  // Text left over after the offset is refused; the day is checked only against 31, and hour 24
  // and second 60 pass this check.
  if (pos != in.size() || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 24 || mi > 59 || se > 60) return bad();
  if (bc) y = 1 - y;
  int64_t days = base::DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  base::Time t;
  t.UnixSec = days * 86400 + h * 3600 + mi * 60 + se - off;
  t.Nsec = static_cast<int32_t>(nsec);
  t.Offset = static_cast<int32_t>(off);
  return t;
}

// Truncated to whole microseconds, the resolution of a PostgreSQL timestamp; ns holds
// microseconds, and Nsec is always a multiple of 1000.
base::Time Now() {
  auto ns = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  base::Time t;
  t.UnixSec = base::FloorDiv(ns, 1000000);
  t.Nsec = static_cast<int32_t>((ns - t.UnixSec * 1000000) * 1000);
  t.Offset = 0;
  return t;
}

// ---- Results ------------------------------------------------------------------

Rows::Rows(pg_result* r) : r_(r) {}
// Rows owns one libpq result and is move-only; a moved-from Rows holds none, reads as empty and
// reports every cell as NULL.
Rows::Rows(Rows&& o) noexcept : r_(o.r_) {
  o.r_ = nullptr;
}
Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    if (r_) PQclear(r_);
    r_ = o.r_;
    o.r_ = nullptr;
  }
  return *this;
}
Rows::~Rows() {
  if (r_) PQclear(r_);
}
int Rows::size() const {
  return r_ ? PQntuples(r_) : 0;
}
int Rows::Columns() const {
  return r_ ? PQnfields(r_) : 0;
}
bool Rows::IsNull(int row, int col) const {
  return !r_ || PQgetisnull(r_, row, col);
}
std::string_view Rows::Value(int row, int col) const {
  if (!r_) return {};
  return std::string_view(PQgetvalue(r_, row, col), static_cast<size_t>(PQgetlength(r_, row, col)));
}
// The count from the command tag; 0 when there is no result or the tag carries no count.
int64_t Rows::Affected() const {
  if (!r_) return 0;
  const char* s = PQcmdTuples(r_);
  int64_t n = 0;
  std::from_chars(s, s + std::strlen(s), n);
  return n;
}

// Only the first error is kept, naming the 1-based column; typed reads made after it return
// defaults.
void RowReader::SetErr(std::string msg) {
  if (!err_) err_ = base::Error(fmt::format("read column {}: {}", col_ + 1, msg));
}
base::Status RowReader::Status() const {
  if (err_) return Fail(*err_);
  return {};
}
// A column past the last reads as NULL here, so the optional readers return none instead of
// failing.
bool RowReader::Null() {
  return col_ >= rows_.Columns() || rows_.IsNull(row_, col_);
}

// Each read moves one column on, so readers must follow the SELECT list's order; a missing column
// sets the error and does not move on.
std::string RowReader::Str() {
  if (col_ >= rows_.Columns()) {
    SetErr("no such column");
    return {};
  }
  std::string s(rows_.Value(row_, col_));
  ++col_;
  return s;
}
std::optional<std::string> RowReader::OptStr() {
  if (Null()) {
    ++col_;
    return std::nullopt;
  }
  return Str();
}
// The whole text must be an integer; trailing characters or an out-of-range value set the error.
int64_t RowReader::I64() {
  std::string s = Str();
  if (err_) return 0;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) SetErr(fmt::format("not an integer: {:?}", s));
  return v;
}
double RowReader::F64() {
  std::string s = Str();
  if (err_) return 0;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) {
    if (s == "Infinity") return std::numeric_limits<double>::infinity();
    if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
    SetErr(fmt::format("not a number: {:?}", s));
  }
  return v;
}
// Accepts the server's t/f output and the spelled-out words; anything else sets the error.
bool RowReader::Boolean() {
  std::string s = Str();
  if (err_) return false;
  if (s == "t" || s == "true") return true;
  if (s == "f" || s == "false") return false;
  SetErr(fmt::format("not a boolean: {:?}", s));
  return false;
}
// A NULL timestamp reads as a zero Time, not an error; OptTime keeps NULL apart.
base::Time RowReader::Time() {
  if (Null()) {
    ++col_;
    return base::Time{};
  }
  std::string s = Str();
  if (err_) return {};
  auto t = ParseTime(s);
  if (!t) {
    SetErr(t.error().Text());
    return {};
  }
  return *t;
}
std::optional<base::Time> RowReader::OptTime() {
  if (Null()) {
    ++col_;
    return std::nullopt;
  }
  return Time();
}
// A NULL reads as empty bytes; otherwise the server's bytea text is decoded by PQunescapeBytea,
// and its buffer is freed once copied.
std::string RowReader::Bytes() {
  if (Null()) {
    ++col_;
    return {};
  }
  std::string s = Str();
  if (err_) return {};
  size_t n = 0;
  unsigned char* b = PQunescapeBytea(reinterpret_cast<const unsigned char*>(s.c_str()), &n);
  if (!b) {
    SetErr("cannot decode bytea");
    return {};
  }
  std::string out(reinterpret_cast<const char*>(b), n);
  PQfreemem(b);
  return out;
}

// ---- Errors -------------------------------------------------------------------

namespace {

// Strips the trailing newlines and spaces that libpq messages end with.
std::string TrimMsg(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A libpq text about the connection string may quote parts of it (a password
// included): quoted fragments are masked unless they name an option.
std::string ConninfoError(std::string msg) {
  msg = TrimMsg(std::move(msg));
  // A message about an unknown option quotes only the option's name and is kept whole; any other
  // message has each quoted fragment replaced, so "abc" becomes "...".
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

// The message passes through RedactSecrets, then each given secret is masked wherever it appears;
// a null connection means libpq could not allocate one.
Error ConnError(pg_conn* c, std::string_view what, const std::vector<std::string>& secrets = {}) {
  std::string m = c ? TrimMsg(PQerrorMessage(c)) : std::string("out of memory");
  if (m.empty()) m = "connection failed";
  m = base::RedactSecrets(m);
  // A malformed URL (an unencoded "@" in the password) can make libpq quote
  // parts of the password as another field, the host name above all.
  for (const auto& secret : secrets) {
    // Secrets of fewer than three characters are not masked; the search resumes after the
    // five-character mask, so text already masked is not searched again.
    if (secret.size() < 3) continue;
    for (size_t at = m.find(secret); at != std::string::npos; at = m.find(secret, at + 5))
      m.replace(at, secret.size(), "xxxxx");
  }
  return Error(fmt::format("{}{}", what, m));
}

// Built from the result's fields when the server sent them, leaving out DETAIL; a unique violation
// (SQLSTATE 23505) becomes a Constraint error, all else Other.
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
    // With no primary field, as for a failure inside libpq, the result's full message is used,
    // else the connection's, else a fixed text.
    text = TrimMsg(PQresultErrorMessage(r));
    if (text.empty() && c) text = TrimMsg(PQerrorMessage(c));
    if (text.empty()) text = "database error";
  }
  return Error(base::RedactSecrets(text), kind);
}

// The context's own error when it has one; otherwise a deadline error when no time is left, else a
// cancel.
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
    // From here the request is owned by the queue, or freed at once when 64 are already waiting.
    if (!req) return;
    std::unique_lock lk(mu_);
    if (queue_.size() >= kMaxQueued) {
      lk.unlock();
      PQfreeCancel(req);
      return;
    }
    queue_.push_back(req);
    // The thread starts with the first request and is detached, as nothing joins it.
    if (!started_) {
      started_ = true;
      std::thread([this] { Loop(); }).detach();
    }
    cv_.notify_one();
  }

 private:
  static constexpr size_t kMaxQueued = 64;
  // The lock is released while PQcancel runs, so Send never waits on the server; the text PQcancel
  // writes into buf is not used.
  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return !queue_.empty(); });
      PGcancel* req = queue_.front();
      queue_.pop_front();
      lk.unlock();
      char buf[256];
      PQcancel(req, buf, sizeof buf);
      PQfreeCancel(req);
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<PGcancel*> queue_;
  bool started_ = false;
};

}  // namespace

base::Error ClosedError() {
  return Error("database is closed");
}

// ---- Connections ------------------------------------------------------------

struct Waker {
  // An eventfd counter that a context's end callback writes to; WaitSocket polls it beside the
  // socket, so an ended context stops the wait. It is nonblocking, so Drain stops once the counter
  // is empty.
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
      // Rounded up by a millisecond so poll does not return just short of the deadline: 0.4 ms
      // left casts to 0 and gives a timeout of 1. The cap of a minute only makes the loop check
      // again.
      timeout = static_cast<int>(std::min<int64_t>(left + 1, 60000));
    }
    pollfd fds[2] = {{sock, static_cast<short>(write ? POLLOUT : POLLIN), 0}, {w.Fd.Get(), POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // A wake is consumed and the loop goes round to test the context; error or hang-up flags on
    // the socket also count as ready, for libpq to report.
    if (fds[1].revents & POLLIN) w.Drain();
    if (fds[0].revents) return 1;
  }
}

}  // namespace

Conn::~Conn() {
  if (c_) PQfinish(c_);
}

// Connects without blocking, so the context can end the attempt at any wait. The DSN is parsed
// first only to collect the texts to mask in errors: the password and any host value holding "@".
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
  // Before the first PQconnectPoll call, libpq's protocol waits as if it had answered writing, so
  // the socket is awaited writable first.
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
  // ISO dates are what ParseTime reads, three extra float digits give doubles at full precision,
  // and UTF8 is the encoding DbText produces.
  auto set =
      conn->ExecSimple(ctx, "SET DateStyle TO 'ISO'; SET extra_float_digits TO 3; SET client_encoding TO 'UTF8'");
  if (!set) return Fail(set.error());
  return conn;
}

// A connection that had a cancel sent, or a statement stopped midway, counts as broken and is
// closed rather than reused.
bool Conn::Broken() const {
  return !c_ || cancel_sent_ || PQstatus(c_) != CONNECTION_OK;
}
bool Conn::IdleInTx() const {
  return c_ && PQtransactionStatus(c_) != PQTRANS_IDLE;
}
int Conn::ServerVersion() const {
  return c_ ? PQserverVersion(c_) : 0;
}

// An idle connection should have nothing to read; any input, such as the server closing the
// socket, or a poll error counts as closed.
bool Conn::PeerClosed() const {
  if (!c_) return true;
  pollfd p{PQsocket(c_), POLLIN, 0};
  int n = ::poll(&p, 1, 0);
  return n != 0;
}

Result<Rows> Conn::Exec(const Context& ctx, std::string_view sql, const Params& params) {
  return Run(ctx, false, sql, &params);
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
constexpr size_t kMaxStmtTexts = 512;
// Statements are prepared from their second run on this connection, and at most 128 of them; past
// 512 tracked texts, new ones always run plainly.
constexpr int kMaxPrepared = 128;

bool SqlstateIs(const base::Error& e, std::string_view state) {
  return e.Text().find(fmt::format("(SQLSTATE {})", state)) != std::string::npos;
}

}  // namespace

Result<Rows> Conn::Run(const Context& ctx, bool simple, std::string_view sql, const Params* params) {
  if (!c_) return Fail(Error("connection closed"));
  if (auto e = ctx.Err()) return Fail(*e);
  // A wake left over from an earlier statement would end this wait at once, so it is cleared
  // before the new callback is registered.
  waker_->Drain();
  auto w = waker_;
  base::Registration reg = ctx.OnDone([w] { w->Wake(); });

  std::string q(sql);
  // The simple protocol allows several statements in one text, as the session settings at connect
  // use; Finish returns the last result.
  if (simple) return Finish(ctx, PQsendQuery(c_, q.c_str()));

  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  values.reserve(params->size());
  lengths.reserve(params->size());
  formats.reserve(params->size());
  for (const auto& p : *params) {
    // A Param without a value is passed as a null pointer, which libpq sends as NULL; format 1
    // marks binary.
    values.push_back(p.Value ? p.Value->data() : nullptr);
    lengths.push_back(p.Value ? static_cast<int>(p.Value->size()) : 0);
    formats.push_back(p.Binary ? 1 : 0);
  }
  const int n = static_cast<int>(params->size());
  auto plain = [&] {
    return Finish(ctx, PQsendQueryParams(c_, q.c_str(), n, nullptr, values.data(), lengths.data(), formats.data(), 0));
  };

  // Only outside a transaction: a statement the server no longer knows can
  // then be run again without an aborted transaction in the way.
  if (no_prepare_ || PQtransactionStatus(c_) != PQTRANS_IDLE) return plain();
  auto it = stmts_.find(q);
  if (it == stmts_.end()) {
    if (stmts_.size() < kMaxStmtTexts) stmts_.emplace(q, Stmt{1, {}});
    return plain();
  }
  Stmt& st = it->second;
  if (st.Name.empty()) {
    // Trace: the first run of a text stores Uses 1 and runs plainly; the second raises Uses to 2
    // and prepares the text as qv_N, unless 128 are already prepared.
    if (++st.Uses < 2 || prepared_ >= kMaxPrepared) return plain();
    std::string name = fmt::format("qv_{}", ++next_stmt_);
    // A text that does not parse fails here as it would have run unprepared.
    auto r = Finish(ctx, PQsendPrepare(c_, name.c_str(), q.c_str(), n, nullptr));
    if (!r) return Fail(r.error());
    st.Name = std::move(name);
    ++prepared_;
  }
  // A failed prepared run is retried plainly only with the connection intact and no transaction
  // open.
  auto r = Finish(ctx, PQsendQueryPrepared(c_, st.Name.c_str(), n, values.data(), lengths.data(), formats.data(), 0));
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

// Sends what libpq has buffered, then reads every result of the statement. A wait that ends early
// marks the connection broken, since the statement's outcome is unknown.
Result<Rows> Conn::Finish(const Context& ctx, int ok) {
  if (!ok) return Fail(ConnError(c_, ""));

  // PQflush returns 1 while data remains; input is consumed during the wait so the server is not
  // stalled writing to a full socket.
  for (;;) {
    int f = PQflush(c_);
    if (f == 0) break;
    if (f < 0) return Fail(ConnError(c_, ""));
    if (auto s = WaitIo(ctx, true); !s) {
      cancel_sent_ = true;
      return Fail(s.error());
    }
    if (PQconsumeInput(c_) == 0) return Fail(ConnError(c_, ""));
  }

  // Results are taken until libpq returns null, since the connection takes no new statement before
  // then; the first error wins over later errors and over any rows.
  std::optional<Error> first_err;
  Rows last;
  for (;;) {
    if (!PQisBusy(c_)) {
      pg_result* r = PQgetResult(c_);
      if (!r) break;
      ExecStatusType st = PQresultStatus(r);
      if (st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE || st == PGRES_NONFATAL_ERROR) {
        // Nonfatal results are dropped; after a fatal error reading goes on, so the connection
        // ends at the statement's end.
        if (!first_err && st != PGRES_NONFATAL_ERROR) first_err = ResultError(r, c_);
        PQclear(r);
      } else if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) {
        PQclear(r);
        cancel_sent_ = true;  // not supported here; the connection is dropped
        return Fail(Error("COPY is not supported"));
      } else {
        // Each successful result replaces the one before, so a text of several statements returns
        // the last statement's rows.
        last = Rows(r);
      }
      continue;
    }
    if (auto s = WaitIo(ctx, false); !s) {
      cancel_sent_ = true;
      return Fail(s.error());
    }
    if (PQconsumeInput(c_) == 0) return Fail(ConnError(c_, ""));
  }
  if (first_err) return Fail(*first_err);
  return last;
}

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
  std::lock_guard lk(mu_);
  idle_.clear();
}

std::shared_ptr<Pool> Pool::Create(std::string dsn, std::shared_ptr<ports::Logger> logger) {
  return std::shared_ptr<Pool>(new Pool(std::move(dsn), std::move(logger)));
}

// Values of 0 or less are ignored, and the limit is capped at 1 << 20.
void Pool::SetMaxOpen(int64_t n) {
  if (n <= 0) return;
  std::lock_guard lk(mu_);
  max_open_ = static_cast<int>(std::min<int64_t>(n, 1 << 20));
  if (max_idle_ > max_open_) max_idle_ = max_open_;
  // A raised limit lets queued callers open connections now.
  while (!closed_ && !waiters_.empty() && open_ < max_open_) {
    // Each new slot goes straight to the first waiter: with waiters queued, ReleaseSlotLocked
    // hands it over and leaves open_ raised.
    ++open_;
    ReleaseSlotLocked();
  }
}
void Pool::SetMaxIdle(int64_t n) {
  if (n <= 0) return;
  std::lock_guard lk(mu_);
  max_idle_ = static_cast<int>(std::min<int64_t>(n, 1 << 20));
  if (max_open_ > 0 && max_idle_ > max_open_) max_idle_ = max_open_;
}
void Pool::SetMaxLifetime(base::Duration d) {
  if (d.count() <= 0) return;
  std::lock_guard lk(mu_);
  lifetime_ = d;
}

void Pool::SetIdleGrace(base::Duration d) {
  if (d.count() <= 0) return;
  std::lock_guard lk(mu_);
  idle_grace_ = d;
}

bool Pool::Expired(const Conn& c) const {
  return lifetime_.count() > 0 && std::chrono::steady_clock::now() - c.Created() >= lifetime_;
}

bool Pool::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

PoolStats Pool::Stats() const {
  std::lock_guard lk(mu_);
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

// A freed place in the open count goes to the first waiter as leave to connect, keeping open_
// unchanged; with no waiter, or a closed pool, the count drops.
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

// Returns the connection when it must be closed, which the caller does outside the lock; null when
// it was kept or handed to a waiter.
std::unique_ptr<Conn> Pool::GiveBackLocked(std::unique_ptr<Conn> c) {
  // Broken, transactional or expired connections, and any coming back to a closed pool, are not
  // kept, and their place is freed.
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

// Closes idle connections above the idle limit, oldest first, once each has been idle for the
// grace time; the caller closes them outside the lock.
void Pool::TrimIdleLocked(std::vector<std::unique_ptr<Conn>>& dead) {
  // Callers take from the back, so the front has been idle the longest.
  auto now = std::chrono::steady_clock::now();
  while (static_cast<int>(idle_.size()) > max_idle_ && now - idle_.front()->idle_since_ >= idle_grace_) {
    dead.push_back(std::move(idle_.front()));
    idle_.pop_front();
    --open_;
  }
}

// Takes, in order: a connection or slot handed to this caller, a live idle connection, a new
// connection within the open limit; otherwise it queues and waits. Connections to close collect in
// dead and are closed after the lock is released.
Result<Lease> Pool::Acquire(const Context& ctx) {
  auto self = shared_from_this();
  std::vector<std::unique_ptr<Conn>> dead;  // closed outside the lock
  std::shared_ptr<Waiter> w;                // made at the first wait
  base::Registration reg;
  std::unique_lock lk(mu_);
  for (;;) {
    if (w) {
      DequeueLocked(*w);
      // Whatever was handed over is passed on when this caller cannot use it,
      // so a waiter that gives up never swallows a connection.
      bool leaving = closed_ || ctx.Done();
      if (w->Conn) {
        std::unique_ptr<Conn> c = std::move(w->Conn);
        if (!leaving) {
          lk.unlock();
          dead.clear();
          return Lease(self, std::move(c));
        }
        if (auto d = GiveBackLocked(std::move(c))) dead.push_back(std::move(d));
      } else if (w->Slot) {
        w->Slot = false;
        if (!leaving) {
          lk.unlock();
          dead.clear();
          // A failed connect gives the slot back, to the next waiter or out of the count.
          auto c = Conn::Connect(ctx, dsn_);
          if (!c) {
            lk.lock();
            ReleaseSlotLocked();
            return Fail(c.error());
          }
          return Lease(self, std::move(*c));
        }
        ReleaseSlotLocked();
      }
    }
    if (closed_) return Fail(ClosedError());
    if (auto e = ctx.Err()) return Fail(*e);
    TrimIdleLocked(dead);
    // The newest idle connection is taken first; one past its lifetime, broken or closed by the
    // server is dropped and the next tried.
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
      lk.unlock();
      dead.clear();
      return Lease(self, std::move(c));
    }
    // A max_open_ of 0 or less means no limit. The slot is counted before connecting outside the
    // lock, so concurrent callers cannot exceed the limit.
    if (max_open_ <= 0 || open_ < max_open_) {
      ++open_;
      lk.unlock();
      dead.clear();
      auto c = Conn::Connect(ctx, dsn_);
      if (!c) {
        lk.lock();
        ReleaseSlotLocked();
        return Fail(c.error());
      }
      return Lease(self, std::move(*c));
    }
    if (!w) {
      // The end of ctx must wake this caller; registered outside the lock
      // because an ended context runs the callback at once.
      w = std::make_shared<Waiter>();
      ++waits_;
      lk.unlock();
      reg = ctx.OnDone([self, w] {
        std::lock_guard g(self->mu_);
        w->Canceled = true;
        w->Cv.notify_one();
      });
      lk.lock();
      continue;  // a connection may have come back meanwhile
    }
    // Queued at the back, so waiters are served in arrival order; the predicate covers spurious
    // wakeups.
    waiters_.push_back(w.get());
    w->Pos = std::prev(waiters_.end());
    w->Queued = true;
    w->Cv.wait(lk, [&] { return w->Conn || w->Slot || w->Canceled || closed_; });
  }
}

void Pool::Put(std::unique_ptr<Conn> c, bool discard) {
  std::vector<std::unique_ptr<Conn>> dead;  // closed outside the lock
  {
    std::lock_guard lk(mu_);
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
    // Trimming also runs on every return, so surplus idle connections go even when no caller
    // acquires.
    TrimIdleLocked(dead);
  }
}

// The lease returns the connection to the pool as this function returns; the Rows own their result
// and stay readable without it.
Result<Rows> Pool::Exec(const Context& ctx, std::string_view sql, const Params& params) {
  auto l = Acquire(ctx);
  if (!l) return Fail(l.error());
  return (*l)->Exec(ctx, sql, params);
}

Result<Tx> Pool::Begin(const Context& ctx) {
  auto l = Acquire(ctx);
  if (!l) return Fail(l.error());
  auto r = (*l)->ExecSimple(ctx, "BEGIN");
  if (!r) {
    // A connection whose BEGIN failed is closed, as its transaction state is unknown.
    l->Discard();
    return Fail(r.error());
  }
  return Tx(std::move(*l));
}

// Idle connections are closed when dead goes out of scope, after the lock is released; woken
// waiters see the pool closed, and leased connections are closed as they come back through Put.
Status Pool::Close() {
  std::deque<std::unique_ptr<Conn>> dead;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    dead.swap(idle_);
    for (Waiter* w : waiters_) w->Cv.notify_one();
  }
  return {};
}

// ---- Transactions ----------------------------------------------------------------

Tx::~Tx() {
  // A transaction neither committed nor rolled back is rolled back here, and its error is dropped.
  if (!done_ && lease_) (void)Rollback();
}

Result<Rows> Tx::Exec(const Context& ctx, std::string_view sql, const Params& params) {
  if (done_ || !lease_) return Fail(Error("transaction has already been committed or rolled back"));
  return lease_->Exec(ctx, sql, params);
}

Status Tx::Commit(const Context& ctx) {
  if (done_ || !lease_) return Fail(Error("transaction has already been committed or rolled back"));
  // Marked done before COMMIT, so a failed commit is not followed by the destructor's rollback;
  // the connection is then discarded.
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
  // A broken connection cannot run ROLLBACK; closing it ends the transaction on the server.
  if (lease_->Broken()) {
    lease_.Discard();
    lease_.Release();
    return {};
  }
  // A context of its own, five seconds long, since the destructor has no caller's context; a
  // failed ROLLBACK discards the connection.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
  auto r = lease_->ExecSimple(ctx, "ROLLBACK");
  cancel();
  if (!r) lease_.Discard();
  lease_.Release();
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace quorvane::store::pg
