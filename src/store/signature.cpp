/*
 * Stores named detection signatures, one row per unique name, and lists either all of them or only
 * the enabled ones, sorted by name. Upsert looks up the name, then updates or inserts. When a
 * concurrent insert of the same name hits the constraint, it updates the winner's row instead.
 * UpsertUnlessHuman does the same in one INSERT ... ON CONFLICT that leaves rows with a human
 * source untouched. Rows are read positionally through SignatureFromRow in the order fixed by
 * Cols.
 */
#include "store/internal.hpp"

namespace quorvane::store {

using base::ErrorKind;
using base::Fail;
namespace d = domain;

namespace {

// Column order read positionally by SignatureFromRow; the two must change together.
constexpr std::string_view Cols = "id, name, expr, weight, enabled, source, evidence, created_at, updated_at";

// Any field read error surfaces once through Status and fails the row.
Result<d::Signature> SignatureFromRow(const pg::Rows& rows, int i) {
  pg::RowReader rd(rows, i);
  d::Signature s;
  s.ID = rd.I64();
  s.Name = rd.Str();
  s.Expr = rd.Str();
  s.Weight = rd.F64();
  s.Enabled = rd.Boolean();
  s.Source = detail::EnumColumn<d::Source>(rd);
  s.Evidence = rd.Str();
  s.CreatedAt = rd.Time();
  s.UpdatedAt = rd.Time();
  if (auto st = rd.Status(); !st) return Fail(st.error());
  return s;
}

// The first bad row fails the whole list; no partial result is returned.
Result<std::vector<d::Signature>> SignaturesFromRow(const pg::Rows& rows) {
  std::vector<d::Signature> out;
  out.reserve(static_cast<size_t>(rows.size()));
  for (int i = 0; i < rows.size(); ++i) {
    auto s = SignatureFromRow(rows, i);
    if (!s) return Fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// Name lookup for Upsert; it returns no value when the name is unused.
Result<std::optional<int64_t>> FindName(pg::Pool& db, const Context& ctx, const std::string& name) {
  auto rows = db.Exec(ctx, "SELECT id FROM signatures WHERE name = $1", {pg::Text(name)});
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::optional<int64_t>();
  pg::RowReader rd(*rows, 0);
  int64_t id = rd.I64();
  if (auto s = rd.Status(); !s) return Fail(s.error());
  return std::optional<int64_t>(id);
}

// Overwrites everything except name and created_at and refreshes updated_at. No returned row means
// the row was removed after FindName found it.
Result<d::Signature> UpdateRow(pg::Pool& db, const Context& ctx, int64_t id, const d::Signature& s) {
  auto rows = db.Exec(ctx,
                      fmt::format("UPDATE signatures SET expr = $1, weight = $2, enabled = $3, source = $4, "
                                  "evidence = $5, updated_at = $6 WHERE id = $7 RETURNING {}",
                                  Cols),
                      {pg::Text(s.Expr), pg::F64(s.Weight), pg::Boolean(s.Enabled), pg::Text(s.Source.Text()),
                       pg::Text(s.Evidence), pg::Time(pg::Now()), pg::I64(id)});
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(detail::NotFound("Signature"));
  return SignatureFromRow(*rows, 0);
}

}  // namespace

Result<std::vector<d::Signature>> SignatureRepo::List(const Context& ctx) {
  if (!db_) return Fail(NotImplemented());
  auto rows = db_->Exec(ctx, fmt::format("SELECT {} FROM signatures ORDER BY name", Cols));
  if (!rows) return Fail(rows.error());
  return SignaturesFromRow(*rows);
}

Result<std::vector<d::Signature>> SignatureRepo::ListEnabled(const Context& ctx) {
  if (!db_) return Fail(NotImplemented());
  auto rows = db_->Exec(ctx, fmt::format("SELECT {} FROM signatures WHERE enabled = true ORDER BY name", Cols));
  if (!rows) return Fail(rows.error());
  return SignaturesFromRow(*rows);
}

Result<d::Signature> SignatureRepo::Upsert(const Context& ctx, const d::Signature& in) {
  if (!db_) return Fail(NotImplemented());
  d::Signature s = in;
  // A missing source defaults to automatic before it is checked and written.
  if (s.Source.Empty()) s.Source = d::Source::Auto;
  // expr and source are checked before the lookup because both are written on either path. The
  // name is checked only before an insert, because UpdateRow does not write it.
  if (auto st = detail::Check("signatures", "expr", pg::DbText(s.Expr)); !st) return Fail(st.error());
  if (auto st = detail::Check("signatures", "source", pg::DbText(s.Source.Text())); !st) return Fail(st.error());

  auto id = FindName(*db_, ctx, s.Name);
  if (!id) return Fail(id.error());
  if (*id) return UpdateRow(*db_, ctx, **id, s);

  if (auto st = detail::Check("signatures", "name", pg::DbText(s.Name)); !st) return Fail(st.error());
  auto rows =
      db_->Exec(ctx,
                fmt::format("INSERT INTO signatures (name, expr, weight, enabled, source, evidence, created_at, "
                            "updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $7) RETURNING {}",
                            Cols),
                {pg::Text(s.Name), pg::Text(s.Expr), pg::F64(s.Weight), pg::Boolean(s.Enabled),
                 pg::Text(s.Source.Text()), pg::Text(s.Evidence), pg::Time(pg::Now())});
  if (rows) {
    if (rows->empty()) return Fail("insert returned no row");
    return SignatureFromRow(*rows, 0);
  }
  // Only a constraint violation is taken as a lost race on the name; other errors are returned.
  if (!rows.error().Is(ErrorKind::Constraint)) return Fail(rows.error());
  // Another writer inserted the same name first: update its row instead.
  auto again = FindName(*db_, ctx, s.Name);
  if (!again) return Fail(again.error());
  if (!*again) return Fail(detail::NotFound("Signature"));
  return UpdateRow(*db_, ctx, **again, s);
}

Result<std::optional<d::Signature>> SignatureRepo::UpsertUnlessHuman(const Context& ctx, const d::Signature& in) {
  if (!db_) return Fail(NotImplemented());
  d::Signature s = in;
  if (s.Source.Empty()) s.Source = d::Source::Auto;
  // All three written text columns are checked up front, since this single statement may insert
  // the name.
  for (auto [col, val] :
       {std::pair<std::string_view, std::string_view>{"name", s.Name}, {"expr", s.Expr}, {"source", s.Source.Text()}}) {
    if (auto st = detail::Check("signatures", col, pg::DbText(val)); !st) return Fail(st.error());
  }
  // One statement: an operator's rule of the same name is left alone and
  // nothing is returned, so no check-then-write window exists.
  auto rows = db_->Exec(
      ctx,
      fmt::format("INSERT INTO signatures (name, expr, weight, enabled, source, evidence, created_at, updated_at) "
                  "VALUES ($1, $2, $3, $4, $5, $6, $7, $7) ON CONFLICT (name) DO UPDATE SET expr = EXCLUDED.expr, "
                  "weight = EXCLUDED.weight, enabled = EXCLUDED.enabled, source = EXCLUDED.source, "
                  "evidence = EXCLUDED.evidence, updated_at = EXCLUDED.updated_at WHERE signatures.source <> $8 "
                  "RETURNING {}",
                  Cols),
      {pg::Text(s.Name), pg::Text(s.Expr), pg::F64(s.Weight), pg::Boolean(s.Enabled), pg::Text(s.Source.Text()),
       pg::Text(s.Evidence), pg::Time(pg::Now()), pg::Text(ToText(d::Source::Human))});
  if (!rows) return Fail(rows.error());
  // $8 holds the human source text. When the stored row has that source, the WHERE clause is
  // false, PostgreSQL skips the update and RETURNING yields nothing, which gives the empty
  // optional.
  if (rows->empty()) return std::optional<d::Signature>();
  auto row = SignatureFromRow(*rows, 0);
  if (!row) return Fail(row.error());
  return std::optional<d::Signature>(std::move(*row));
}

Status SignatureRepo::Delete(const Context& ctx, int64_t id) {
  if (!db_) return Fail(NotImplemented());
  auto r = db_->Exec(ctx, "DELETE FROM signatures WHERE id = $1", {pg::I64(id)});
  if (!r) return Fail(r.error());
  // Zero affected rows means no signature had that id.
  if (r->Affected() == 0) return Fail(detail::NotFound("Signature"));
  return {};
}

}  // namespace quorvane::store
