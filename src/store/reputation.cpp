#include "base/text.hpp"
#include "store/internal.hpp"

#include "base/text.hpp"
#include "domain/normalize.hpp"

namespace quorvane::store {

using base::ErrorKind;
using base::fail;
namespace d = domain;

namespace {

constexpr std::string_view kCols =
    "id, subject_type, subject_value, verdict, scope_kind, scope_value, confidence, source, evidence, hit_count, "
    "created_at, updated_at, expires_at";

d::Scope scopeToRow(const d::Scope& s) {
  if (s.Kind == d::scope_kind::Recipient || s.Kind == d::scope_kind::RecipientDomain) return s;
  return d::Scope{std::string(d::scope_kind::Global), ""};
}

d::Scope scopeFromRow(std::string kind, std::string value) {
  if (kind == d::scope_kind::Recipient || kind == d::scope_kind::RecipientDomain) return d::Scope{kind, value};
  return d::Scope{std::string(d::scope_kind::Global), ""};
}

Result<d::ReputationEntry> repEntryFromRow(const pg::Rows& rows, int i) {
  pg::RowReader rd(rows, i);
  d::ReputationEntry e;
  e.ID = rd.i64();
  e.SubjectType = rd.str();
  e.SubjectValue = rd.str();
  e.Verdict = rd.str();
  std::string kind = rd.str();
  std::string value = rd.str();
  e.Scope = scopeFromRow(std::move(kind), std::move(value));
  e.Confidence = rd.f64();
  e.Source = rd.str();
  e.Evidence = rd.str();
  e.HitCount = rd.i64();
  e.CreatedAt = rd.time();
  e.UpdatedAt = rd.time();
  e.ExpiresAt = rd.opt_time();
  if (auto s = rd.status(); !s) return fail(s.error());
  return e;
}

Result<std::vector<d::ReputationEntry>> repEntriesFromRow(const pg::Rows& rows) {
  std::vector<d::ReputationEntry> out;
  out.reserve(static_cast<size_t>(rows.size()));
  for (int i = 0; i < rows.size(); ++i) {
    auto e = repEntryFromRow(rows, i);
    if (!e) return fail(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

// The identity's row, or none.
Result<std::optional<int64_t>> find_identity(pg::Pool& db, const Context& ctx, const d::ReputationEntry& e) {
  auto rows =
      db.exec(ctx,
              "SELECT id FROM reputation_entries WHERE subject_type = $1 AND subject_value = $2 "
              "AND scope_kind = $3 AND scope_value = $4",
              {pg::text(e.SubjectType), pg::text(e.SubjectValue), pg::text(e.Scope.Kind), pg::text(e.Scope.Value)});
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::optional<int64_t>();
  if (rows->size() > 1) return fail("ReputationEntry not singular");
  pg::RowReader rd(*rows, 0);
  int64_t id = rd.i64();
  if (auto s = rd.status(); !s) return fail(s.error());
  return std::optional<int64_t>(id);
}

Result<d::ReputationEntry> update_row(pg::Pool& db, const Context& ctx, int64_t id, const d::ReputationEntry& e) {
  pg::Params p{pg::text(e.Verdict),       pg::f64(e.Confidence), pg::text(e.Source), pg::text(e.Evidence),
               pg::opt_time(e.ExpiresAt), pg::time(pg::now()),   pg::i64(id)};
  std::string sql =
      "UPDATE reputation_entries SET verdict = $1, confidence = $2, source = $3, evidence = $4, expires_at = $5, "
      "updated_at = $6";
  if (e.HitCount > 0) {
    p.push_back(pg::i64(e.HitCount));
    sql += ", hit_count = $8";
  }
  sql += fmt::format(" WHERE id = $7 RETURNING {}", kCols);
  auto rows = db.exec(ctx, sql, p);
  if (!rows) return fail(rows.error());
  if (rows->empty()) return fail(detail::not_found("ReputationEntry"));
  return repEntryFromRow(*rows, 0);
}

}  // namespace

Result<std::vector<d::ReputationEntry>> ReputationRepo::Lookup(const Context& ctx, const d::SenderID& sender,
                                                               std::string_view recipient) {
  if (!db_) return fail(not_implemented());
  if (sender.Address.empty() && sender.Domain.empty()) return std::vector<d::ReputationEntry>{};
  pg::Params p;
  std::string subj;
  // Entries are stored in lower case; a sender spelled otherwise matches them
  // too, and a row stored before that with its own spelling still matches it.
  auto subject_term = [&](std::string_view type, const std::string& value) {
    if (!subj.empty()) subj += " OR ";
    p.push_back(pg::text(value));
    subj += fmt::format("(subject_type = '{}' AND subject_value", type);
    std::string lower = base::to_lower_utf8(value);
    if (lower == value) {
      subj += " = " + detail::ph(p.size()) + ")";
      return;
    }
    p.push_back(pg::text(lower));
    subj += " IN (" + detail::ph(p.size() - 1) + ", " + detail::ph(p.size()) + "))";
  };
  if (!sender.Address.empty()) subject_term(d::subject_type::Address, sender.Address);
  if (!sender.Domain.empty()) subject_term(d::subject_type::Domain, sender.Domain);
  std::string scope = "scope_kind = 'global'";
  if (!recipient.empty()) {
    p.push_back(pg::text(recipient));
    scope += " OR (scope_kind = 'recipient' AND scope_value = " + detail::ph(p.size()) + ")";
    std::string dom = base::domain_of(recipient);
    if (!dom.empty()) {
      p.push_back(pg::text(dom));
      scope += " OR (scope_kind = 'recipient_domain' AND scope_value = " + detail::ph(p.size()) + ")";
    }
  }
  p.push_back(pg::time(pg::now()));
  std::string sql = fmt::format(
      "SELECT {} FROM reputation_entries WHERE ({}) AND ({}) AND (expires_at IS NULL OR "
      "expires_at > {})",
      kCols, subj, scope, detail::ph(p.size()));
  auto rows = db_->exec(ctx, sql, p);
  if (!rows) return fail(rows.error());
  return repEntriesFromRow(*rows);
}

Result<d::ReputationEntry> ReputationRepo::Upsert(const Context& ctx, const d::ReputationEntry& in) {
  if (!db_) return fail(not_implemented());
  d::ReputationEntry e = d::NormalizeEntry(in);
  if (e.Verdict.empty()) e.Verdict = d::verdict::Unknown;
  if (e.Source.empty()) e.Source = d::source::Auto;
  e.Scope = scopeToRow(e.Scope);
  for (auto [col, val] : {std::pair<std::string_view, const std::string*>{"subject_type", &e.SubjectType},
                          {"verdict", &e.Verdict},
                          {"scope_kind", &e.Scope.Kind},
                          {"source", &e.Source}}) {
    if (auto s = detail::check("reputation_entries", col, pg::db_text(*val)); !s) return fail(s.error());
  }

  auto id = find_identity(*db_, ctx, e);
  if (!id) return fail(id.error());
  if (*id) return update_row(*db_, ctx, **id, e);

  if (auto s = detail::check("reputation_entries", "subject_value", pg::db_text(e.SubjectValue)); !s)
    return fail(s.error());
  base::Time now = pg::now();
  auto rows = db_->exec(ctx,
                        fmt::format("INSERT INTO reputation_entries (subject_type, subject_value, verdict, scope_kind, "
                                    "scope_value, confidence, source, evidence, hit_count, expires_at, created_at, "
                                    "updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $11) "
                                    "RETURNING {}",
                                    kCols),
                        {pg::text(e.SubjectType), pg::text(e.SubjectValue), pg::text(e.Verdict), pg::text(e.Scope.Kind),
                         pg::text(e.Scope.Value), pg::f64(e.Confidence), pg::text(e.Source), pg::text(e.Evidence),
                         pg::i64(e.HitCount), pg::opt_time(e.ExpiresAt), pg::time(now)});
  if (rows) {
    if (rows->empty()) return fail("insert returned no row");
    return repEntryFromRow(*rows, 0);
  }
  if (!rows.error().is(ErrorKind::Constraint)) return fail(rows.error());
  // Another writer inserted the same identity first: continue with its row.
  auto again = find_identity(*db_, ctx, e);
  if (!again) return fail(again.error());
  if (!*again) return fail(detail::not_found("ReputationEntry"));
  return update_row(*db_, ctx, **again, e);
}

Result<std::vector<d::ReputationEntry>> ReputationRepo::List(const Context& ctx, const ports::ReputationFilter& f) {
  if (!db_) return fail(not_implemented());
  pg::Params p;
  std::string where;
  if (!f.SubjectType.empty()) {
    p.push_back(pg::text(f.SubjectType));
    detail::where_and(where, "subject_type = " + detail::ph(p.size()));
  }
  if (!f.Verdict.empty()) {
    p.push_back(pg::text(f.Verdict));
    detail::where_and(where, "verdict = " + detail::ph(p.size()));
  }
  if (f.Scope) {
    d::Scope s = scopeToRow(*f.Scope);
    p.push_back(pg::text(s.Kind));
    detail::where_and(where, "scope_kind = " + detail::ph(p.size()));
    p.push_back(pg::text(s.Value));
    detail::where_and(where, "scope_value = " + detail::ph(p.size()));
  }
  std::string sql = fmt::format("SELECT {} FROM reputation_entries{} ORDER BY updated_at DESC", kCols, where);
  detail::limit_offset(sql, p, f.Limit, f.Offset);
  auto rows = db_->exec(ctx, sql, p);
  if (!rows) return fail(rows.error());
  return repEntriesFromRow(*rows);
}

Status ReputationRepo::Delete(const Context& ctx, int64_t id) {
  if (!db_) return fail(not_implemented());
  auto r = db_->exec(ctx, "DELETE FROM reputation_entries WHERE id = $1", {pg::i64(id)});
  if (!r) return fail(r.error());
  if (r->affected() == 0) return fail(detail::not_found("ReputationEntry"));
  return {};
}

Status ReputationRepo::IncrHit(const Context& ctx, int64_t id) {
  if (!db_) return fail(not_implemented());
  auto r = db_->exec(ctx, "UPDATE reputation_entries SET hit_count = hit_count + 1, updated_at = $1 WHERE id = $2",
                     {pg::time(pg::now()), pg::i64(id)});
  if (!r) return fail(r.error());
  if (r->affected() == 0) return fail(detail::not_found("ReputationEntry"));
  return {};
}

}  // namespace quorvane::store
