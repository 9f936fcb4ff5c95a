#include "store/internal.hpp"

namespace quorvane::store {

using base::Fail;
namespace d = domain;

namespace {

constexpr std::string_view Cols = "net24, sender_domain, recipient, first_seen, last_seen, pass_count";
constexpr std::string_view ByKey = " WHERE net24 = $1 AND sender_domain = $2 AND recipient = $3";

pg::Params KeyParams(const d::GreylistKey& k) {
  return {pg::Text(k.Net24), pg::Text(k.SenderDomain), pg::Text(k.Recipient)};
}

// A pass must not be written once its caller has given up: a database that
// stalls (a hung host, a frozen server) would otherwise run the statement
// when it wakes, counting a pass and writing a "passed" row for a recipient
// already answered with a temporary failure. The caller's deadline, as a
// point in time, goes with the statement and the server compares it with
// its own clock when it reaches the row; NULL without a deadline.
pg::Param DeadlineParam(const Context& ctx) {
  auto left = ctx.Remaining();
  if (!left) return pg::Null();
  return pg::Time(pg::Now().Add(*left));
}

// The condition on the deadline parameter $n.
std::string InTime(int n) {
  return fmt::format(" AND (${0}::timestamptz IS NULL OR clock_timestamp() < ${0})", n);
}

Result<d::GreylistRecord> GreylistFromRow(const pg::Rows& rows, int i) {
  pg::RowReader rd(rows, i);
  d::GreylistRecord r;
  r.Key.Net24 = rd.Str();
  r.Key.SenderDomain = rd.Str();
  r.Key.Recipient = rd.Str();
  r.FirstSeen = rd.Time();
  r.LastSeen = rd.Time();
  r.PassCount = rd.I64();
  if (auto s = rd.Status(); !s) return Fail(s.error());
  return r;
}

}  // namespace

namespace detail {

const std::string& GreylistGetSql() {
  static const std::string get = fmt::format("SELECT {} FROM greylist_triplets{}", Cols, ByKey);
  return get;
}

pg::Params GreylistKeyParams(const d::GreylistKey& key) {
  return KeyParams(key);
}

Result<std::optional<d::GreylistRecord>> GreylistFromRows(const pg::Rows& rows) {
  if (rows.empty()) return std::optional<d::GreylistRecord>();
  if (rows.size() > 1) return Fail("GreylistTriplet not singular");
  auto r = GreylistFromRow(rows, 0);
  if (!r) return Fail(r.error());
  return std::optional<d::GreylistRecord>(std::move(*r));
}

}  // namespace detail

Result<std::optional<d::GreylistRecord>> GreylistRepo::Get(const Context& ctx, const d::GreylistKey& key) {
  if (!db_) return Fail(NotImplemented());
  auto rows = db_->Exec(ctx, detail::GreylistGetSql(), KeyParams(key));
  if (!rows) return Fail(rows.error());
  return detail::GreylistFromRows(*rows);
}

// Each write finds its row by the key (one probe of the key's unique index)
// in the statement that changes it: one round trip and one commit each. The
// commits do not wait for their WAL flush: every write here is followed in
// its stage by the decision row's durable commit, which flushes it too, and a
// write lost in a crash before that only repeats a greylist deferral.
Status GreylistRepo::Upsert(const Context& ctx, const d::GreylistKey& key, base::Time now) {
  if (!db_) return Fail(NotImplemented());
  if (auto s = detail::Check("greylist_triplets", "net24", pg::DbText(key.Net24)); !s) return s;
  auto p = KeyParams(key);
  p.push_back(pg::Time(now));
  static const std::string refresh = fmt::format("UPDATE greylist_triplets SET last_seen = $4{}", ByKey);
  auto r = db_->ExecAsyncCommit(ctx, refresh, p);
  if (!r) return Fail(r.error());
  if (r->Affected() > 0) return {};
  // First sight. A concurrent first sight of the same key makes this insert
  // fail on the unique index; that error goes back to the caller.
  r = db_->ExecAsyncCommit(ctx,
                           "INSERT INTO greylist_triplets (net24, sender_domain, recipient, first_seen, last_seen, "
                           "pass_count) VALUES ($1, $2, $3, $4, $4, 0)",
                           p);
  if (!r) return Fail(r.error());
  return {};
}

Result<int64_t> GreylistRepo::IncrPass(const Context& ctx, const d::GreylistKey& key) {
  if (!db_) return Fail(NotImplemented());
  // The database adds one, so concurrent passes are never lost; no row, no pass.
  static const std::string incr =
      fmt::format("UPDATE greylist_triplets SET pass_count = pass_count + 1{} RETURNING pass_count", ByKey);
  auto r = db_->ExecAsyncCommit(ctx, incr, KeyParams(key));
  if (!r) return Fail(r.error());
  auto n = detail::OptionalI64(*r, "GreylistTriplet");
  if (!n) return Fail(n.error());
  return n->value_or(0);
}

Result<std::optional<int64_t>> GreylistRepo::PassAndRefresh(const Context& ctx, const d::GreylistKey& key,
                                                            base::Time now) {
  if (!db_) return Fail(NotImplemented());
  // Past the deadline nothing is written: none, as for a missing triplet,
  // and the caller's own writes then fail on its ended context.
  static const std::string both =
      fmt::format("UPDATE greylist_triplets SET pass_count = pass_count + 1, last_seen = $4{}{} RETURNING pass_count",
                  ByKey, InTime(5));
  auto p = KeyParams(key);
  p.push_back(pg::Time(now));
  p.push_back(DeadlineParam(ctx));
  auto r = db_->ExecAsyncCommit(ctx, both, p);
  if (!r) return Fail(r.error());
  return detail::OptionalI64(*r, "GreylistTriplet");
}

Result<std::optional<int64_t>> GreylistRepo::PassAndRecord(const Context& ctx, const d::GreylistKey& key,
                                                           base::Time now, int64_t seen, const d::Decision& row) {
  if (!db_) return Fail(NotImplemented());
  // A row refused by its values is left to the caller's own write of it.
  auto dec = detail::DecisionInsertParams(row);
  if (!dec) return std::optional<int64_t>{};
  // The row is inserted only when the update found the triplet with the
  // count it was read with, so its count is the one the pass made; both
  // commit together, durably, as the decision row must.
  // Nor when the statement reaches the row after the caller's deadline.
  static const std::string both = fmt::format(
      "WITH pass AS (UPDATE greylist_triplets SET pass_count = pass_count + 1, last_seen = $4{} AND pass_count = $5{} "
      "RETURNING pass_count) {}",
      ByKey, InTime(6), detail::DecisionInsertFromSql("pass", 7));
  auto p = KeyParams(key);
  p.push_back(pg::Time(now));
  p.push_back(pg::I64(seen));
  p.push_back(DeadlineParam(ctx));
  for (auto& v : *dec) p.push_back(std::move(v));
  auto r = db_->Exec(ctx, both, p);
  if (!r) return Fail(r.error());
  if (r->Affected() != 1) return std::optional<int64_t>{};
  return std::optional<int64_t>(seen + 1);
}

Result<bool> GreylistRepo::CreateAndRecord(const Context& ctx, const d::GreylistKey& key, base::Time now,
                                           const d::Decision& row) {
  if (!db_) return Fail(NotImplemented());
  // A key or a row refused by its values is left to the caller's own writes.
  if (!detail::Check("greylist_triplets", "net24", pg::DbText(key.Net24))) return false;
  auto dec = detail::DecisionInsertParams(row);
  if (!dec) return false;
  static const std::string both =
      "WITH seen AS (INSERT INTO greylist_triplets (net24, sender_domain, recipient, first_seen, last_seen, "
      "pass_count) VALUES ($1, $2, $3, $4, $4, 0) RETURNING 1) " +
      detail::DecisionInsertFromSql("seen", 5);
  auto p = KeyParams(key);
  p.push_back(pg::Time(now));
  for (auto& v : *dec) p.push_back(std::move(v));
  auto r = db_->Exec(ctx, both, p);
  if (!r) return Fail(r.error());
  return r->Affected() == 1;
}

Result<int64_t> GreylistRepo::PurgeExpired(const Context& ctx, base::Duration ttl, base::Time now) {
  if (!db_) return Fail(NotImplemented());
  auto r = db_->Exec(ctx, "DELETE FROM greylist_triplets WHERE last_seen < $1", {pg::Time(detail::Minus(now, ttl))});
  if (!r) return Fail(r.error());
  return r->Affected();
}

}  // namespace quorvane::store
