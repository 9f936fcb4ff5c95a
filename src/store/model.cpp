/*
 * Saves and loads versioned model blobs, grouped by kind. Save numbers the version when the caller
 * gives none and then inserts; Latest returns the highest version of a kind. ModelFromRow reads
 * columns in the order of Cols.
 */
#include "store/internal.hpp"

namespace quorvane::store {

using base::Fail;
namespace d = domain;

namespace {

constexpr std::string_view Cols = "id, version, kind, blob, created_at";

Result<d::Model> ModelFromRow(const pg::Rows& rows, int i) {
  pg::RowReader rd(rows, i);
  d::Model m;
  m.ID = rd.I64();
  m.Version = rd.I64();
  m.Kind = rd.Str();
  m.Blob = rd.Bytes();
  m.CreatedAt = rd.Time();
  if (auto s = rd.Status(); !s) return Fail(s.error());
  return m;
}

}  // namespace

Result<std::optional<d::Model>> ModelRepo::Latest(const Context& ctx, std::string_view kind) {
  if (!db_) return Fail(NotImplemented());
  // Equal versions are ordered by created_at, newest first; a kind with no models gives an empty
  // optional.
  auto rows = db_->Exec(
      ctx, fmt::format("SELECT {} FROM models WHERE kind = $1 ORDER BY version DESC, created_at DESC LIMIT 1", Cols),
      {pg::Text(kind)});
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::optional<d::Model>();
  auto m = ModelFromRow(*rows, 0);
  if (!m) return Fail(m.error());
  return std::optional<d::Model>(std::move(*m));
}

Result<int64_t> ModelRepo::Save(const Context& ctx, const d::Model& m) {
  if (!db_) return Fail(NotImplemented());
  if (auto s = detail::Check("models", "kind", pg::DbText(m.Kind)); !s) return Fail(s.error());
  int64_t version = m.Version;
  // A version of 0 or less is assigned as one above the kind's highest: a highest of 3 gives 4,
  // and a kind with no rows starts at 1.
  if (version <= 0) {
    auto rows =
        db_->Exec(ctx, "SELECT version FROM models WHERE kind = $1 ORDER BY version DESC LIMIT 1", {pg::Text(m.Kind)});
    if (!rows) return Fail(rows.error());
    version = 1;
    if (!rows->empty()) {
      pg::RowReader rd(*rows, 0);
      version = rd.I64() + 1;
      if (auto s = rd.Status(); !s) return Fail(s.error());
    }
  }
  // A version taken meanwhile makes the insert fail on the unique index; the
  // caller decides whether to save again.
  auto rows = db_->Exec(
      ctx, "INSERT INTO models (version, kind, blob, created_at) VALUES ($1, $2, $3, $4) RETURNING id",
      {pg::I64(version), pg::Text(m.Kind), m.Blob.empty() ? pg::Null() : pg::Bytes(m.Blob), pg::Time(pg::Now())});
  if (!rows) return Fail(rows.error());
  // The id comes from RETURNING; the row's created_at was stamped with pg::Now(), whatever
  // m.CreatedAt holds, and an empty blob went in as NULL.
  pg::RowReader rd(*rows, 0);
  int64_t id = rd.I64();
  if (auto s = rd.Status(); !s) return Fail(s.error());
  return id;
}

}  // namespace quorvane::store
