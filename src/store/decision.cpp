#include "store/internal.hpp"

namespace quorvane::store {

using base::Fail;
namespace d = domain;

namespace {

constexpr std::string_view Cols =
    "id, queue_id, recipient, sender, subject, client_ip, stage, verdict, action, score, reason_code, reason_text, "
    "refs, greylist_state, created_at";

Result<d::Decision> DecisionFromRow(const pg::Rows& rows, int i) {
  pg::RowReader rd(rows, i);
  d::Decision x;
  x.ID = rd.I64();
  x.QueueID = rd.Str();
  x.Recipient = rd.Str();
  x.Sender = rd.Str();
  x.Subject = rd.Str();
  x.ClientIP = rd.Str();
  x.Stage = detail::EnumColumn<d::Stage>(rd);
  x.Verdict = detail::EnumColumn<d::Verdict>(rd);
  x.Action = detail::EnumColumn<d::Action>(rd);
  x.Score = rd.F64();
  x.ReasonCode = rd.Str();
  x.ReasonText = rd.Str();
  auto refs = rd.OptStr();
  x.GreylistState = rd.Str();
  x.CreatedAt = rd.Time();
  if (auto s = rd.Status(); !s) return Fail(s.error());
  auto m = detail::TextMapFrom(refs);
  if (!m) return Fail(m.error());
  x.Refs = std::move(*m);
  return x;
}

Result<std::vector<d::Decision>> DecisionsFromRow(const pg::Rows& rows) {
  std::vector<d::Decision> out;
  out.reserve(static_cast<size_t>(rows.size()));
  for (int i = 0; i < rows.size(); ++i) {
    auto x = DecisionFromRow(rows, i);
    if (!x) return Fail(x.error());
    out.push_back(std::move(*x));
  }
  return out;
}

}  // namespace

namespace detail {

constexpr std::string_view InsertInto =
    "INSERT INTO decisions (queue_id, recipient, sender, subject, client_ip, stage, verdict, action, score, "
    "reason_code, reason_text, refs, greylist_state, created_at) ";

const std::string InsertSql =
    fmt::format("{}VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14)", InsertInto);

std::string DecisionInsertFromSql(std::string_view source, size_t first) {
  // Selected values carry no column types of their own: the ones libpq
  // would send untyped are cast to their columns'.
  return fmt::format(
      "{}SELECT ${}, ${}, ${}, ${}, ${}, ${}, ${}, ${}, ${}::double precision, ${}, ${}, ${}::jsonb, ${}, "
      "${}::timestamptz FROM {}",
      InsertInto, first, first + 1, first + 2, first + 3, first + 4, first + 5, first + 6, first + 7, first + 8,
      first + 9, first + 10, first + 11, first + 12, first + 13, source);
}

Result<pg::Params> DecisionInsertParams(const d::Decision& dec) {
  // Stage, verdict and action are stored as given, so they are checked as given.
  for (auto [col, val] : {std::pair<std::string_view, std::string_view>{"stage", dec.Stage.Text()},
                          {"verdict", dec.Verdict.Text()},
                          {"action", dec.Action.Text()}}) {
    if (auto s = detail::Check("decisions", col, pg::DbText(val)); !s) return Fail(s.error());
  }
  auto refs = detail::TextMapParam(dec.Refs);
  if (!refs) return Fail(refs.error());
  return pg::Params{pg::Text(dec.QueueID),        pg::Text(dec.Recipient),
                    pg::Text(dec.Sender),         pg::Text(dec.Subject),
                    pg::Text(dec.ClientIP),       pg::Text(dec.Stage.Text()),
                    pg::Text(dec.Verdict.Text()), pg::Text(dec.Action.Text()),
                    pg::F64(dec.Score),           pg::Text(dec.ReasonCode),
                    pg::Text(dec.ReasonText),     *refs,
                    pg::Text(dec.GreylistState),  pg::Time(dec.CreatedAt.IsZero() ? pg::Now() : dec.CreatedAt)};
}

}  // namespace detail

using detail::InsertSql;

Status DecisionRepo::Record(const Context& ctx, const d::Decision& dec) {
  if (!db_) return Fail(NotImplemented());
  auto p = detail::DecisionInsertParams(dec);
  if (!p) return Fail(p.error());
  auto r = db_->Exec(ctx, InsertSql, *p);
  if (!r) return Fail(r.error());
  return {};
}

std::vector<Status> DecisionRepo::RecordAll(const Context& ctx, const std::vector<d::Decision>& decs) {
  std::vector<Status> out(decs.size());
  if (!db_) {
    for (auto& st : out) st = Fail(NotImplemented());
    return out;
  }
  // A row refused by its values never reaches the server; the others go
  // together as one transaction with one durable commit.
  std::vector<pg::Params> args;
  std::vector<size_t> sent;
  args.reserve(decs.size());
  for (size_t i = 0; i < decs.size(); ++i) {
    auto p = detail::DecisionInsertParams(decs[i]);
    if (!p) {
      out[i] = Fail(p.error());
      continue;
    }
    args.push_back(std::move(*p));
    sent.push_back(i);
  }
  if (sent.empty()) return out;
  if (sent.size() == 1) {
    if (auto r = db_->Exec(ctx, InsertSql, args[0]); !r) out[sent[0]] = Fail(r.error());
    return out;
  }
  std::vector<pg::Statement> stmts;
  stmts.reserve(sent.size());
  for (const auto& p : args) stmts.push_back({InsertSql, &p});
  auto answers = db_->Pipeline(ctx, stmts);
  if (!answers) {
    // No answer (time ran out, the connection was lost): whether the commit
    // happened is unknown, so nothing is written again.
    for (size_t i : sent) out[i] = Fail(answers.error());
    return out;
  }
  bool all = true;
  for (const auto& a : *answers) all = all && a.has_value();
  if (all) return out;
  // The server refused a row and rolled the others back with it: each row
  // on its own, so each fails or is written as Record would have it.
  for (size_t k = 0; k < sent.size(); ++k) {
    if (auto r = db_->Exec(ctx, InsertSql, args[k]); !r) out[sent[k]] = Fail(r.error());
  }
  return out;
}

Result<std::vector<d::Decision>> DecisionRepo::ListByRecipient(const Context& ctx, std::string_view recipient,
                                                               base::Time since, int64_t limit) {
  if (!db_) return Fail(NotImplemented());
  pg::Params p{pg::Text(recipient)};
  std::string where = " WHERE recipient = $1";
  if (!since.IsZero()) {
    p.push_back(pg::Time(since));
    detail::WhereAnd(where, "created_at >= " + detail::Ph(p.size()));
  }
  std::string sql = fmt::format("SELECT {} FROM decisions{} ORDER BY created_at DESC", Cols, where);
  detail::LimitOffset(sql, p, limit);
  auto rows = db_->Exec(ctx, sql, p);
  if (!rows) return Fail(rows.error());
  return DecisionsFromRow(*rows);
}

Result<std::vector<d::Decision>> DecisionRepo::Search(const Context& ctx, const ports::DecisionFilter& f) {
  if (!db_) return Fail(NotImplemented());
  pg::Params p;
  std::string where;
  if (!f.Recipient.empty()) {
    p.push_back(pg::Text(f.Recipient));
    detail::WhereAnd(where, "recipient = " + detail::Ph(p.size()));
  }
  if (!f.Sender.empty()) {
    p.push_back(pg::Text(f.Sender));
    detail::WhereAnd(where, "sender = " + detail::Ph(p.size()));
  }
  if (!f.Since.IsZero()) {
    p.push_back(pg::Time(f.Since));
    detail::WhereAnd(where, "created_at >= " + detail::Ph(p.size()));
  }
  if (!f.Until.IsZero()) {
    p.push_back(pg::Time(f.Until));
    detail::WhereAnd(where, "created_at < " + detail::Ph(p.size()));
  }
  std::string sql = fmt::format("SELECT {} FROM decisions{} ORDER BY created_at DESC", Cols, where);
  detail::LimitOffset(sql, p, f.Limit, f.Offset);
  // Planned for the filter's values: a generic plan cannot know whether the
  // recipient or the sender is the narrower key and may read a whole window.
  auto rows = db_->ExecUnprepared(ctx, sql, p);
  if (!rows) return Fail(rows.error());
  return DecisionsFromRow(*rows);
}

Result<ports::DecisionCounts> DecisionRepo::CountSince(const Context& ctx, base::Time since) {
  if (!db_) return Fail(NotImplemented());
  // Counted by the server in one pass, however many rows the window holds.
  pg::Params p;
  std::string where;
  if (!since.IsZero()) {
    p.push_back(pg::Time(since));
    detail::WhereAnd(where, "created_at >= " + detail::Ph(p.size()));
  }
  auto rows = db_->Exec(
      ctx, fmt::format("SELECT action, verdict, count(*) FROM decisions{} GROUP BY action, verdict", where), p);
  if (!rows) return Fail(rows.error());
  ports::DecisionCounts counts;
  for (int i = 0; i < rows->size(); ++i) {
    pg::RowReader rd(*rows, i);
    std::string action = rd.Str();
    std::string verdict = rd.Str();
    int64_t n = rd.I64();
    if (auto s = rd.Status(); !s) return Fail(s.error());
    counts.ByAction[action] += n;
    counts.ByVerdict[verdict] += n;
    counts.Total += n;
  }
  return counts;
}

}  // namespace quorvane::store
