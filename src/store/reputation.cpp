/*
 * Stores reputation entries and reads them back for a sender and recipient. Each entry is
 * identified by its subject type, subject value, scope kind and scope value. Every write passes
 * through PrepareEntry, which normalizes the entry, fills defaults, collapses unsupported scopes
 * to global and checks the enumerated columns. Upsert then finds, updates or inserts, retrying
 * when a concurrent insert wins; UpsertWhere does the same in a single conditional INSERT ... ON
 * CONFLICT. Lookups build one UNION ALL query over the subject and scope combinations, filtered by
 * expiry against this process's clock, and every read maps rows through RepEntryFromRow.
 */
#include "base/text.hpp"
#include "store/internal.hpp"

#include "base/text.hpp"
#include "domain/normalize.hpp"

namespace quorvane::store {

using base::ErrorKind;
using base::Fail;
namespace d = domain;

namespace {

// Column list shared by every SELECT and RETURNING here; RepEntryFromRow reads positionally in
// exactly this order, so the two must change together.
constexpr std::string_view Cols =
    "id, subject_type, subject_value, verdict, scope_kind, scope_value, confidence, source, evidence, hit_count, "
    "created_at, updated_at, expires_at";

// Only recipient and recipient-domain scopes keep their value. Any other kind is stored and
// matched as global with an empty value, so two entries that differ only in an unsupported scope
// share one identity.
d::Scope ScopeToRow(const d::Scope& s) {
  if (s.Kind == d::ScopeKind::Recipient || s.Kind == d::ScopeKind::RecipientDomain) return s;
  return d::Scope{d::ScopeKind::Global, ""};
}

// Applies the same collapse on read, so a row whose kind is not one of the two recipient scopes
// comes back as global.
d::Scope ScopeFromRow(std::string_view kind, std::string value) {
  return ScopeToRow(d::Scope{d::Enum<d::ScopeKind>::FromText(kind), std::move(value)});
}

// Reads row i field by field in Cols order; read errors are checked once through Status at the
// end, so one bad column fails the whole entry.
Result<d::ReputationEntry> RepEntryFromRow(const pg::Rows& rows, int i) {
  pg::RowReader rd(rows, i);
  d::ReputationEntry e;
  e.ID = rd.I64();
  e.SubjectType = detail::EnumColumn<d::SubjectType>(rd);
  e.SubjectValue = rd.Str();
  e.Verdict = detail::EnumColumn<d::Verdict>(rd);
  std::string kind = rd.Str();
  std::string value = rd.Str();
  e.Scope = ScopeFromRow(std::move(kind), std::move(value));
  e.Confidence = rd.F64();
  e.Source = detail::EnumColumn<d::Source>(rd);
  e.Evidence = rd.Str();
  e.HitCount = rd.I64();
  e.CreatedAt = rd.Time();
  e.UpdatedAt = rd.Time();
  e.ExpiresAt = rd.OptTime();
  if (auto s = rd.Status(); !s) return Fail(s.error());
  return e;
}

// Stops at the first row that fails to convert and returns only that error, never a partial list.
Result<std::vector<d::ReputationEntry>> RepEntriesFromRow(const pg::Rows& rows) {
  std::vector<d::ReputationEntry> out;
  out.reserve(static_cast<size_t>(rows.size()));
  for (int i = 0; i < rows.size(); ++i) {
    auto e = RepEntryFromRow(rows, i);
    if (!e) return Fail(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

// The identity's row, or none.
Result<std::optional<int64_t>> FindIdentity(pg::Pool& db, const Context& ctx, const d::ReputationEntry& e) {
  // Matches on all four identity columns; detail::OptionalI64 turns more than one match into an
  // error.
  auto rows = db.Exec(ctx,
                      "SELECT id FROM reputation_entries WHERE subject_type = $1 AND subject_value = $2 "
                      "AND scope_kind = $3 AND scope_value = $4",
                      {pg::Text(e.SubjectType.Text()), pg::Text(e.SubjectValue), pg::Text(e.Scope.Kind.Text()),
                       pg::Text(e.Scope.Value)});
  if (!rows) return Fail(rows.error());
  return detail::OptionalI64(*rows, "ReputationEntry");
}

// Rewrites the mutable fields of row id; the identity columns and created_at are left unchanged.
Result<d::ReputationEntry> UpdateRow(pg::Pool& db, const Context& ctx, int64_t id, const d::ReputationEntry& e) {
  pg::Params p{pg::Text(e.Verdict.Text()),
               pg::F64(e.Confidence),
               pg::Text(e.Source.Text()),
               pg::Text(e.Evidence),
               pg::OptTime(e.ExpiresAt),
               pg::Time(pg::Now()),
               pg::I64(id)};
  std::string sql =
      "UPDATE reputation_entries SET verdict = $1, confidence = $2, source = $3, evidence = $4, expires_at = $5, "
      "updated_at = $6";
  // hit_count is written only for a positive count, so an entry with zero keeps the stored
  // counter. For example, HitCount 5 adds an eighth parameter and "hit_count = $8", while the
  // WHERE clause still names $7.
  if (e.HitCount > 0) {
    p.push_back(pg::I64(e.HitCount));
    sql += ", hit_count = $8";
  }
  sql += fmt::format(" WHERE id = $7 RETURNING {}", Cols);
  auto rows = db.Exec(ctx, sql, p);
  if (!rows) return Fail(rows.error());
  // No returned row means the id was deleted after it was found, and this is reported as not
  // found.
  if (rows->empty()) return Fail(detail::NotFound("ReputationEntry"));
  return RepEntryFromRow(*rows, 0);
}

// The entry as it is stored: normalized, defaults filled in, enumerations checked.
Result<d::ReputationEntry> PrepareEntry(const d::ReputationEntry& in) {
  d::ReputationEntry e = d::NormalizeEntry(in);
  if (e.Verdict.Empty()) e.Verdict = d::Verdict::Unknown;
  if (e.Source.Empty()) e.Source = d::Source::Auto;
  // The scope is collapsed before the checks below, so the scope kind that is validated is the one
  // that gets stored.
  e.Scope = ScopeToRow(e.Scope);
  for (auto [col, val] : {std::pair<std::string_view, std::string_view>{"subject_type", e.SubjectType.Text()},
                          {"verdict", e.Verdict.Text()},
                          {"scope_kind", e.Scope.Kind.Text()},
                          {"source", e.Source.Text()}}) {
    // The first failing column ends preparation with its error.
    if (auto s = detail::Check("reputation_entries", col, pg::DbText(val)); !s) return Fail(s.error());
  }
  return e;
}

}  // namespace

namespace {

// The lookup's statement and parameters; none when the sender has neither an
// address nor a domain, so nothing can match.
struct LookupQuery {
  std::string Sql;
  pg::Params Args;
};

std::optional<LookupQuery> BuildLookup(const d::SenderID& sender, std::string_view recipient) {
  if (sender.Address.empty() && sender.Domain.empty()) return std::nullopt;
  pg::Params p;
  std::vector<std::string> subjects;
  // Entries are stored in lower case; a sender spelled otherwise matches them
  // too, and a row stored before that with its own spelling still matches it.
  auto subject_term = [&](std::string_view type, const std::string& value) {
    // The original value is pushed first. If it is already lower case, its own placeholder is
    // used; otherwise the lower-case form follows it and both placeholders go into one IN list.
    p.push_back(pg::Text(value));
    // The type text comes from the enum's fixed text and is formatted into the SQL, while subject
    // values always go as parameters.
    std::string term = fmt::format("subject_type = '{}' AND subject_value", type);
    std::string lower = base::ToLowerUtf8(value);
    if (lower == value) {
      // p.size() right after a push is the position of the value just added, which is what Ph
      // receives here and below.
      subjects.push_back(term + " = " + detail::Ph(p.size()));
      return;
    }
    p.push_back(pg::Text(lower));
    subjects.push_back(term + " IN (" + detail::Ph(p.size() - 1) + ", " + detail::Ph(p.size()) + ")");
  };
  if (!sender.Address.empty()) subject_term(ToText(d::SubjectType::Address), sender.Address);
  if (!sender.Domain.empty()) subject_term(ToText(d::SubjectType::Domain), sender.Domain);
  // Global entries apply to every recipient, so the global scope is always present, even when
  // there is no recipient.
  std::vector<std::string> scopes{"scope_kind = 'global'"};
  if (!recipient.empty()) {
    // Recipient entries are stored in lower case too; one stored before that
    // with its own spelling still meets a recipient spelled the same way.
    p.push_back(pg::Text(recipient));
    if (std::string lower = base::ToLowerUtf8(recipient); lower == recipient) {
      scopes.push_back("scope_kind = 'recipient' AND scope_value = " + detail::Ph(p.size()));
    } else {
      p.push_back(pg::Text(std::move(lower)));
      scopes.push_back("scope_kind = 'recipient' AND scope_value IN (" + detail::Ph(p.size() - 1) + ", " +
                       detail::Ph(p.size()) + ")");
    }
    // A recipient-domain branch is added only when DomainOf yields a non-empty domain; that value
    // is not lower-cased here.
    std::string dom = base::DomainOf(recipient);
    if (!dom.empty()) {
      p.push_back(pg::Text(dom));
      scopes.push_back("scope_kind = 'recipient_domain' AND scope_value = " + detail::Ph(p.size()));
    }
  }
  // One branch per subject and scope, each a probe of the identity index on
  // all its keys: a sender with thousands of recipient-scoped entries costs a
  // few index pages per recipient, not a read of all its entries. (Written as
  // one OR, the planner may scan the expiry index instead on a small table.)
  p.push_back(pg::Time(pg::Now()));
  // The current time is the last parameter and is shared by every branch's expiry test. Two
  // subjects and three scopes give six SELECTs. Each row has one subject type and one scope kind,
  // so it matches at most one branch, and UNION ALL returns no duplicates without a de-duplicating
  // step.
  std::string sql;
  for (const auto& s : subjects) {
    for (const auto& c : scopes) {
      if (!sql.empty()) sql += " UNION ALL ";
      sql +=
          fmt::format("SELECT {} FROM reputation_entries WHERE {} AND {} AND (expires_at IS NULL OR expires_at > {})",
                      Cols, s, c, detail::Ph(p.size()));
    }
  }
  return LookupQuery{std::move(sql), std::move(p)};
}

}  // namespace

Result<std::vector<d::ReputationEntry>> ReputationRepo::Lookup(const Context& ctx, const d::SenderID& sender,
                                                               std::string_view recipient) {
  if (!db_) return Fail(NotImplemented());
  auto q = BuildLookup(sender, recipient);
  // A sender with neither an address nor a domain yields an empty list without any query.
  if (!q) return std::vector<d::ReputationEntry>{};
  auto rows = db_->Exec(ctx, q->Sql, q->Args);
  if (!rows) return Fail(rows.error());
  return RepEntriesFromRow(*rows);
}

Result<ports::ReputationRepo::CandidatesAndTriplet> ReputationRepo::LookupWithTriplet(const Context& ctx,
                                                                                      const d::SenderID& sender,
                                                                                      std::string_view recipient,
                                                                                      const d::GreylistKey& key) {
  if (!db_) return Fail(NotImplemented());
  // The key parameters are built before either path because both paths read the triplet with them.
  const pg::Params key_args = detail::GreylistKeyParams(key);
  auto q = BuildLookup(sender, recipient);
  if (!q) {
    // Nothing to look up: the triplet alone.
    auto rows = db_->Exec(ctx, detail::GreylistGetSql(), key_args);
    // A failed triplet read is stored inside the result rather than failing the call.
    ports::TripletRead triplet = rows ? detail::GreylistFromRows(*rows) : Fail(rows.error());
    return CandidatesAndTriplet{{}, std::move(triplet)};
  }
  // Both reads in one round trip. The lookup goes first: when it fails, the
  // triplet's read does not run and the lookup's error is the answer.
  const pg::Statement stmts[] = {{q->Sql, &q->Args}, {detail::GreylistGetSql(), &key_args}};
  auto answers = db_->Pipeline(ctx, stmts);
  if (!answers) return Fail(answers.error());
  // Each pipelined answer carries its own result; the first is the lookup, and its failure fails
  // the whole call.
  auto& looked = (*answers)[0];
  if (!looked) return Fail(looked.error());
  auto candidates = RepEntriesFromRow(*looked);
  if (!candidates) return Fail(candidates.error());
  auto& read = (*answers)[1];
  // As in the no-lookup path, the triplet's failure is carried in the returned value while the
  // candidates still come back.
  ports::TripletRead triplet = read ? detail::GreylistFromRows(*read) : Fail(read.error());
  return CandidatesAndTriplet{std::move(*candidates), std::move(triplet)};
}

Result<d::ReputationEntry> ReputationRepo::Upsert(const Context& ctx, const d::ReputationEntry& in) {
  if (!db_) return Fail(NotImplemented());
  auto prepared = PrepareEntry(in);
  if (!prepared) return Fail(prepared.error());
  const d::ReputationEntry& e = *prepared;

  // Find, then update or insert: the gap between these steps is covered by the constraint retry
  // below rather than by a lock.
  auto id = FindIdentity(*db_, ctx, e);
  if (!id) return Fail(id.error());
  if (*id) return UpdateRow(*db_, ctx, **id, e);

  // The subject value is checked only on the insert path, because UpdateRow never writes it.
  if (auto s = detail::Check("reputation_entries", "subject_value", pg::DbText(e.SubjectValue)); !s)
    return Fail(s.error());
  base::Time now = pg::Now();
  // $11 fills both created_at and updated_at, so a new row starts with equal timestamps.
  auto rows = db_->Exec(
      ctx,
      fmt::format("INSERT INTO reputation_entries (subject_type, subject_value, verdict, scope_kind, "
                  "scope_value, confidence, source, evidence, hit_count, expires_at, created_at, "
                  "updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $11) "
                  "RETURNING {}",
                  Cols),
      {pg::Text(e.SubjectType.Text()), pg::Text(e.SubjectValue), pg::Text(e.Verdict.Text()),
       pg::Text(e.Scope.Kind.Text()), pg::Text(e.Scope.Value), pg::F64(e.Confidence), pg::Text(e.Source.Text()),
       pg::Text(e.Evidence), pg::I64(e.HitCount), pg::OptTime(e.ExpiresAt), pg::Time(now)});
  if (rows) {
    // A successful insert that returns no row is reported as a plain failure.
    if (rows->empty()) return Fail("insert returned no row");
    return RepEntryFromRow(*rows, 0);
  }
  if (!rows.error().Is(ErrorKind::Constraint)) return Fail(rows.error());
  // Another writer inserted the same identity first: continue with its row.
  auto again = FindIdentity(*db_, ctx, e);
  if (!again) return Fail(again.error());
  if (!*again) return Fail(detail::NotFound("ReputationEntry"));
  // The other writer's row is then overwritten with this entry's fields, exactly as an existing
  // row would have been.
  return UpdateRow(*db_, ctx, **again, e);
}

namespace {

// Upsert in one statement, where a stored row of the identity is updated
// only when update_if holds for it ($12 and on: extra): the row written, or
// none when the stored one was kept. No check-then-write window exists.
Result<std::optional<d::ReputationEntry>> UpsertWhere(pg::Pool& db, const Context& ctx, const d::ReputationEntry& in,
                                                      std::string_view update_if, pg::Params extra) {
  auto prepared = PrepareEntry(in);
  if (!prepared) return Fail(prepared.error());
  const d::ReputationEntry& e = *prepared;
  // Checked on every call here, since the insert half of the statement always carries the subject
  // value.
  if (auto s = detail::Check("reputation_entries", "subject_value", pg::DbText(e.SubjectValue)); !s)
    return Fail(s.error());
  // There are eleven base parameters and the extra ones are appended after them, so the first
  // extra is $12, which update_if must assume.
  pg::Params p{pg::Text(e.SubjectType.Text()), pg::Text(e.SubjectValue), pg::Text(e.Verdict.Text()),
               pg::Text(e.Scope.Kind.Text()),  pg::Text(e.Scope.Value),  pg::F64(e.Confidence),
               pg::Text(e.Source.Text()),      pg::Text(e.Evidence),     pg::I64(e.HitCount),
               pg::OptTime(e.ExpiresAt),       pg::Time(pg::Now())};
  for (auto& v : extra) p.push_back(std::move(v));
  // EXCLUDED names the proposed row. When update_if is false, PostgreSQL updates nothing and
  // RETURNING yields no row, which becomes the empty optional below. As in UpdateRow, hit_count is
  // overwritten only for a positive count.
  auto rows = db.Exec(
      ctx,
      fmt::format("INSERT INTO reputation_entries (subject_type, subject_value, verdict, scope_kind, "
                  "scope_value, confidence, source, evidence, hit_count, expires_at, created_at, "
                  "updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $11) "
                  "ON CONFLICT (subject_type, subject_value, scope_kind, scope_value) DO UPDATE SET "
                  "verdict = EXCLUDED.verdict, confidence = EXCLUDED.confidence, source = EXCLUDED.source, "
                  "evidence = EXCLUDED.evidence, expires_at = EXCLUDED.expires_at, updated_at = EXCLUDED.updated_at{} "
                  "WHERE {} RETURNING {}",
                  e.HitCount > 0 ? ", hit_count = EXCLUDED.hit_count" : "", update_if, Cols),
      p);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::optional<d::ReputationEntry>();
  auto row = RepEntryFromRow(*rows, 0);
  if (!row) return Fail(row.error());
  return std::optional<d::ReputationEntry>(std::move(*row));
}

}  // namespace

Result<std::optional<d::ReputationEntry>> ReputationRepo::UpsertUnlessHuman(const Context& ctx,
                                                                            const d::ReputationEntry& in) {
  if (!db_) return Fail(NotImplemented());
  // A stored row whose source is human is kept; a row with any other source is replaced.
  return UpsertWhere(*db_, ctx, in, "reputation_entries.source <> $12", {pg::Text(ToText(d::Source::Human))});
}

Result<std::optional<d::ReputationEntry>> ReputationRepo::UpsertUnlessInForce(const Context& ctx,
                                                                              const d::ReputationEntry& in) {
  // A stored row with no expiry never counts as expired, so it is never replaced here; a new
  // identity is still inserted.
  if (!db_) return Fail(NotImplemented());
  // Only an expired row gives way; the expiry is judged by this process's
  // clock ($11), as the lookup judges it.
  return UpsertWhere(*db_, ctx, in,
                     "reputation_entries.expires_at IS NOT NULL AND reputation_entries.expires_at <= $11", {});
}

Result<std::vector<d::ReputationEntry>> ReputationRepo::List(const Context& ctx, const ports::ReputationFilter& f) {
  if (!db_) return Fail(NotImplemented());
  pg::Params p;
  std::string where;
  // Each filter is optional; an empty enum or an absent scope adds no condition, and with no
  // filters every entry is listed.
  if (!f.SubjectType.Empty()) {
    p.push_back(pg::Text(f.SubjectType.Text()));
    detail::WhereAnd(where, "subject_type = " + detail::Ph(p.size()));
  }
  if (!f.Verdict.Empty()) {
    p.push_back(pg::Text(f.Verdict.Text()));
    detail::WhereAnd(where, "verdict = " + detail::Ph(p.size()));
  }
  if (f.Scope) {
    // The filter scope is collapsed the same way stored scopes are, so asking for an unsupported
    // kind lists global entries.
    d::Scope s = ScopeToRow(*f.Scope);
    p.push_back(pg::Text(s.Kind.Text()));
    detail::WhereAnd(where, "scope_kind = " + detail::Ph(p.size()));
    p.push_back(pg::Text(s.Value));
    detail::WhereAnd(where, "scope_value = " + detail::Ph(p.size()));
  }
  // Newest updates come first; LimitOffset then adds paging from the filter.
  std::string sql = fmt::format("SELECT {} FROM reputation_entries{} ORDER BY updated_at DESC", Cols, where);
  detail::LimitOffset(sql, p, f.Limit, f.Offset);
  auto rows = db_->Exec(ctx, sql, p);
  if (!rows) return Fail(rows.error());
  return RepEntriesFromRow(*rows);
}

Status ReputationRepo::Delete(const Context& ctx, int64_t id) {
  if (!db_) return Fail(NotImplemented());
  auto r = db_->Exec(ctx, "DELETE FROM reputation_entries WHERE id = $1", {pg::I64(id)});
  if (!r) return Fail(r.error());
  // Zero affected rows means no entry had that id.
  if (r->Affected() == 0) return Fail(detail::NotFound("ReputationEntry"));
  return {};
}

Status ReputationRepo::IncrHit(const Context& ctx, int64_t id) {
  if (!db_) return Fail(NotImplemented());
  // The increment happens inside the statement, so concurrent hits each count without a read
  // beforehand.
  auto r = db_->Exec(ctx, "UPDATE reputation_entries SET hit_count = hit_count + 1, updated_at = $1 WHERE id = $2",
                     {pg::Time(pg::Now()), pg::I64(id)});
  if (!r) return Fail(r.error());
  if (r->Affected() == 0) return Fail(detail::NotFound("ReputationEntry"));
  return {};
}

}  // namespace quorvane::store
