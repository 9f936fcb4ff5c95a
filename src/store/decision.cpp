#include "store/internal.hpp"

namespace quorvane::store {

using base::fail;
namespace d = domain;

namespace {

constexpr std::string_view kCols =
    "id, queue_id, recipient, sender, subject, client_ip, stage, verdict, action, score, reason_code, reason_text, "
    "refs, greylist_state, created_at";

Result<d::Decision> decisionFromRow(const pg::Rows& rows, int i) {
  pg::RowReader rd(rows, i);
  d::Decision x;
  x.ID = rd.i64();
  x.QueueID = rd.str();
  x.Recipient = rd.str();
  x.Sender = rd.str();
  x.Subject = rd.str();
  x.ClientIP = rd.str();
  x.Stage = rd.str();
  x.Verdict = rd.str();
  x.Action = rd.str();
  x.Score = rd.f64();
  x.ReasonCode = rd.str();
  x.ReasonText = rd.str();
  auto refs = rd.opt_str();
  x.GreylistState = rd.str();
  x.CreatedAt = rd.time();
  if (auto s = rd.status(); !s) return fail(s.error());
  auto m = detail::text_map_from(refs);
  if (!m) return fail(m.error());
  x.Refs = std::move(*m);
  return x;
}

Result<std::vector<d::Decision>> decisionsFromRow(const pg::Rows& rows) {
  std::vector<d::Decision> out;
  out.reserve(static_cast<size_t>(rows.size()));
  for (int i = 0; i < rows.size(); ++i) {
    auto x = decisionFromRow(rows, i);
    if (!x) return fail(x.error());
    out.push_back(std::move(*x));
  }
  return out;
}

}  // namespace

Status DecisionRepo::Record(const Context& ctx, const d::Decision& dec) {
  if (!db_) return fail(not_implemented());
  // Stage, verdict and action are stored as given, so they are checked as given.
  for (auto [col, val] : {std::pair<std::string_view, const std::string*>{"stage", &dec.Stage},
                          {"verdict", &dec.Verdict},
                          {"action", &dec.Action}}) {
    if (auto s = detail::check("decisions", col, pg::db_text(*val)); !s) return s;
  }
  auto refs = detail::text_map_param(dec.Refs);
  if (!refs) return fail(refs.error());
  pg::Params p{pg::text(dec.QueueID),       pg::text(dec.Recipient),
               pg::text(dec.Sender),        pg::text(dec.Subject),
               pg::text(dec.ClientIP),      pg::text(dec.Stage),
               pg::text(dec.Verdict),       pg::text(dec.Action),
               pg::f64(dec.Score),          pg::text(dec.ReasonCode),
               pg::text(dec.ReasonText),    *refs,
               pg::text(dec.GreylistState), pg::time(dec.CreatedAt.is_zero() ? pg::now() : dec.CreatedAt)};
  auto r = db_->exec(ctx,
                     "INSERT INTO decisions (queue_id, recipient, sender, subject, client_ip, stage, verdict, action, "
                     "score, reason_code, reason_text, refs, greylist_state, created_at) "
                     "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14)",
                     p);
  if (!r) return fail(r.error());
  return {};
}

Result<std::vector<d::Decision>> DecisionRepo::ListByRecipient(const Context& ctx, std::string_view recipient,
                                                               base::Time since, int64_t limit) {
  if (!db_) return fail(not_implemented());
  pg::Params p{pg::text(recipient)};
  std::string where = " WHERE recipient = $1";
  if (!since.is_zero()) {
    p.push_back(pg::time(since));
    detail::where_and(where, "created_at >= " + detail::ph(p.size()));
  }
  std::string sql = fmt::format("SELECT {} FROM decisions{} ORDER BY created_at DESC", kCols, where);
  detail::limit_offset(sql, p, limit);
  auto rows = db_->exec(ctx, sql, p);
  if (!rows) return fail(rows.error());
  return decisionsFromRow(*rows);
}

Result<std::vector<d::Decision>> DecisionRepo::Search(const Context& ctx, const ports::DecisionFilter& f) {
  if (!db_) return fail(not_implemented());
  pg::Params p;
  std::string where;
  if (!f.Recipient.empty()) {
    p.push_back(pg::text(f.Recipient));
    detail::where_and(where, "recipient = " + detail::ph(p.size()));
  }
  if (!f.Sender.empty()) {
    p.push_back(pg::text(f.Sender));
    detail::where_and(where, "sender = " + detail::ph(p.size()));
  }
  if (!f.Since.is_zero()) {
    p.push_back(pg::time(f.Since));
    detail::where_and(where, "created_at >= " + detail::ph(p.size()));
  }
  if (!f.Until.is_zero()) {
    p.push_back(pg::time(f.Until));
    detail::where_and(where, "created_at < " + detail::ph(p.size()));
  }
  std::string sql = fmt::format("SELECT {} FROM decisions{} ORDER BY created_at DESC", kCols, where);
  detail::limit_offset(sql, p, f.Limit, f.Offset);
  auto rows = db_->exec(ctx, sql, p);
  if (!rows) return fail(rows.error());
  return decisionsFromRow(*rows);
}

Result<ports::DecisionCounts> DecisionRepo::CountSince(const Context& ctx, base::Time since) {
  if (!db_) return fail(not_implemented());
  // Counted by the server in one pass, however many rows the window holds.
  pg::Params p;
  std::string where;
  if (!since.is_zero()) {
    p.push_back(pg::time(since));
    detail::where_and(where, "created_at >= " + detail::ph(p.size()));
  }
  auto rows = db_->exec(
      ctx, fmt::format("SELECT action, verdict, count(*) FROM decisions{} GROUP BY action, verdict", where), p);
  if (!rows) return fail(rows.error());
  ports::DecisionCounts counts;
  for (int i = 0; i < rows->size(); ++i) {
    pg::RowReader rd(*rows, i);
    std::string action = rd.str();
    std::string verdict = rd.str();
    int64_t n = rd.i64();
    if (auto s = rd.status(); !s) return fail(s.error());
    counts.ByAction[action] += n;
    counts.ByVerdict[verdict] += n;
    counts.Total += n;
  }
  return counts;
}

}  // namespace quorvane::store
