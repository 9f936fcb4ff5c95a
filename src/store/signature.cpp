#include "store/internal.hpp"

namespace quorvane::store {

using base::ErrorKind;
using base::fail;
namespace d = domain;

namespace {

constexpr std::string_view kCols = "id, name, expr, weight, enabled, source, evidence, created_at, updated_at";

Result<d::Signature> signatureFromRow(const pg::Rows& rows, int i) {
  pg::RowReader rd(rows, i);
  d::Signature s;
  s.ID = rd.i64();
  s.Name = rd.str();
  s.Expr = rd.str();
  s.Weight = rd.f64();
  s.Enabled = rd.boolean();
  s.Source = rd.str();
  s.Evidence = rd.str();
  s.CreatedAt = rd.time();
  s.UpdatedAt = rd.time();
  if (auto st = rd.status(); !st) return fail(st.error());
  return s;
}

Result<std::vector<d::Signature>> signaturesFromRow(const pg::Rows& rows) {
  std::vector<d::Signature> out;
  out.reserve(static_cast<size_t>(rows.size()));
  for (int i = 0; i < rows.size(); ++i) {
    auto s = signatureFromRow(rows, i);
    if (!s) return fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

Result<std::optional<int64_t>> find_name(pg::Pool& db, const Context& ctx, const std::string& name) {
  auto rows = db.exec(ctx, "SELECT id FROM signatures WHERE name = $1", {pg::text(name)});
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::optional<int64_t>();
  pg::RowReader rd(*rows, 0);
  int64_t id = rd.i64();
  if (auto s = rd.status(); !s) return fail(s.error());
  return std::optional<int64_t>(id);
}

Result<d::Signature> update_row(pg::Pool& db, const Context& ctx, int64_t id, const d::Signature& s) {
  auto rows = db.exec(ctx,
                      fmt::format("UPDATE signatures SET expr = $1, weight = $2, enabled = $3, source = $4, "
                                  "evidence = $5, updated_at = $6 WHERE id = $7 RETURNING {}",
                                  kCols),
                      {pg::text(s.Expr), pg::f64(s.Weight), pg::boolean(s.Enabled), pg::text(s.Source),
                       pg::text(s.Evidence), pg::time(pg::now()), pg::i64(id)});
  if (!rows) return fail(rows.error());
  if (rows->empty()) return fail(detail::not_found("Signature"));
  return signatureFromRow(*rows, 0);
}

}  // namespace

Result<std::vector<d::Signature>> SignatureRepo::List(const Context& ctx) {
  if (!db_) return fail(not_implemented());
  auto rows = db_->exec(ctx, fmt::format("SELECT {} FROM signatures ORDER BY name", kCols));
  if (!rows) return fail(rows.error());
  return signaturesFromRow(*rows);
}

Result<std::vector<d::Signature>> SignatureRepo::ListEnabled(const Context& ctx) {
  if (!db_) return fail(not_implemented());
  auto rows = db_->exec(ctx, fmt::format("SELECT {} FROM signatures WHERE enabled = true ORDER BY name", kCols));
  if (!rows) return fail(rows.error());
  return signaturesFromRow(*rows);
}

Result<d::Signature> SignatureRepo::Upsert(const Context& ctx, const d::Signature& in) {
  if (!db_) return fail(not_implemented());
  d::Signature s = in;
  if (s.Source.empty()) s.Source = d::source::Auto;
  if (auto st = detail::check("signatures", "expr", pg::db_text(s.Expr)); !st) return fail(st.error());
  if (auto st = detail::check("signatures", "source", pg::db_text(s.Source)); !st) return fail(st.error());

  auto id = find_name(*db_, ctx, s.Name);
  if (!id) return fail(id.error());
  if (*id) return update_row(*db_, ctx, **id, s);

  if (auto st = detail::check("signatures", "name", pg::db_text(s.Name)); !st) return fail(st.error());
  auto rows =
      db_->exec(ctx,
                fmt::format("INSERT INTO signatures (name, expr, weight, enabled, source, evidence, created_at, "
                            "updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $7) RETURNING {}",
                            kCols),
                {pg::text(s.Name), pg::text(s.Expr), pg::f64(s.Weight), pg::boolean(s.Enabled), pg::text(s.Source),
                 pg::text(s.Evidence), pg::time(pg::now())});
  if (rows) {
    if (rows->empty()) return fail("insert returned no row");
    return signatureFromRow(*rows, 0);
  }
  if (!rows.error().is(ErrorKind::Constraint)) return fail(rows.error());
  // Another writer inserted the same name first: update its row instead.
  auto again = find_name(*db_, ctx, s.Name);
  if (!again) return fail(again.error());
  if (!*again) return fail(detail::not_found("Signature"));
  return update_row(*db_, ctx, **again, s);
}

Status SignatureRepo::Delete(const Context& ctx, int64_t id) {
  if (!db_) return fail(not_implemented());
  auto r = db_->exec(ctx, "DELETE FROM signatures WHERE id = $1", {pg::i64(id)});
  if (!r) return fail(r.error());
  if (r->affected() == 0) return fail(detail::not_found("Signature"));
  return {};
}

}  // namespace quorvane::store
