#include "store/internal.hpp"

namespace quorvane::store {

using base::fail;
namespace d = domain;

namespace {

constexpr std::string_view kCols =
    "id, source, scanned, reinforced, escalated, new_entries, new_signatures, errors, provider, started_at, "
    "finished_at";

Result<d::TrainingRun> trainingRunFromRow(const pg::Rows& rows, int i) {
  pg::RowReader rd(rows, i);
  d::TrainingRun r;
  r.ID = rd.i64();
  r.Source = rd.str();
  r.Stats.Scanned = rd.i64();
  r.Stats.Reinforced = rd.i64();
  r.Stats.Escalated = rd.i64();
  r.Stats.NewEntries = rd.i64();
  r.Stats.NewSignatures = rd.i64();
  r.Stats.Errors = rd.i64();
  r.Stats.Provider = rd.str();
  r.Stats.StartedAt = rd.time();
  r.Stats.FinishedAt = rd.time();  // null reads as the zero time
  if (auto s = rd.status(); !s) return fail(s.error());
  return r;
}

}  // namespace

Result<int64_t> TrainingRepo::StartRun(const Context& ctx, std::string_view source) {
  if (!db_) return fail(not_implemented());
  auto rows = db_->exec(ctx, "INSERT INTO training_runs (source, started_at) VALUES ($1, $2) RETURNING id",
                        {pg::text(source), pg::time(pg::now())});
  if (!rows) return fail(rows.error());
  pg::RowReader rd(*rows, 0);
  int64_t id = rd.i64();
  if (auto s = rd.status(); !s) return fail(s.error());
  return id;
}

Status TrainingRepo::FinishRun(const Context& ctx, int64_t id, const d::TrainingStats& st) {
  if (!db_) return fail(not_implemented());
  auto r = db_->exec(ctx,
                     "UPDATE training_runs SET scanned = $1, reinforced = $2, escalated = $3, new_entries = $4, "
                     "new_signatures = $5, errors = $6, provider = $7, finished_at = $8 WHERE id = $9",
                     {pg::i64(st.Scanned), pg::i64(st.Reinforced), pg::i64(st.Escalated), pg::i64(st.NewEntries),
                      pg::i64(st.NewSignatures), pg::i64(st.Errors), pg::text(st.Provider),
                      pg::time(st.FinishedAt.is_zero() ? pg::now() : st.FinishedAt), pg::i64(id)});
  if (!r) return fail(r.error());
  if (r->affected() == 0) return fail(detail::not_found("TrainingRun"));
  return {};
}

Result<std::vector<d::TrainingRun>> TrainingRepo::ListRuns(const Context& ctx, int64_t limit) {
  if (!db_) return fail(not_implemented());
  pg::Params p;
  std::string sql = fmt::format("SELECT {} FROM training_runs ORDER BY started_at DESC", kCols);
  if (limit > 0) {
    p.push_back(pg::i64(limit));
    sql += " LIMIT $1";
  }
  auto rows = db_->exec(ctx, sql, p);
  if (!rows) return fail(rows.error());
  std::vector<d::TrainingRun> out;
  for (int i = 0; i < rows->size(); ++i) {
    auto r = trainingRunFromRow(*rows, i);
    if (!r) return fail(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace quorvane::store
