#include "store/internal.hpp"

namespace quorvane::store {

using base::fail;
namespace d = domain;

namespace {

constexpr std::string_view kCols = "id, version, kind, blob, created_at";

Result<d::Model> modelFromRow(const pg::Rows& rows, int i) {
  pg::RowReader rd(rows, i);
  d::Model m;
  m.ID = rd.i64();
  m.Version = rd.i64();
  m.Kind = rd.str();
  m.Blob = rd.bytes();
  m.CreatedAt = rd.time();
  if (auto s = rd.status(); !s) return fail(s.error());
  return m;
}

}  // namespace

Result<std::optional<d::Model>> ModelRepo::Latest(const Context& ctx, std::string_view kind) {
  if (!db_) return fail(not_implemented());
  auto rows = db_->exec(
      ctx, fmt::format("SELECT {} FROM models WHERE kind = $1 ORDER BY version DESC, created_at DESC LIMIT 1", kCols),
      {pg::text(kind)});
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::optional<d::Model>();
  auto m = modelFromRow(*rows, 0);
  if (!m) return fail(m.error());
  return std::optional<d::Model>(std::move(*m));
}

Result<int64_t> ModelRepo::Save(const Context& ctx, const d::Model& m) {
  if (!db_) return fail(not_implemented());
  if (auto s = detail::check("models", "kind", pg::db_text(m.Kind)); !s) return fail(s.error());
  int64_t version = m.Version;
  if (version <= 0) {
    auto rows =
        db_->exec(ctx, "SELECT version FROM models WHERE kind = $1 ORDER BY version DESC LIMIT 1", {pg::text(m.Kind)});
    if (!rows) return fail(rows.error());
    version = 1;
    if (!rows->empty()) {
      pg::RowReader rd(*rows, 0);
      version = rd.i64() + 1;
      if (auto s = rd.status(); !s) return fail(s.error());
    }
  }
  // A version taken meanwhile makes the insert fail on the unique index; the
  // caller decides whether to save again.
  auto rows = db_->exec(
      ctx, "INSERT INTO models (version, kind, blob, created_at) VALUES ($1, $2, $3, $4) RETURNING id",
      {pg::i64(version), pg::text(m.Kind), m.Blob.empty() ? pg::null() : pg::bytes(m.Blob), pg::time(pg::now())});
  if (!rows) return fail(rows.error());
  pg::RowReader rd(*rows, 0);
  int64_t id = rd.i64();
  if (auto s = rd.status(); !s) return fail(s.error());
  return id;
}

}  // namespace quorvane::store
