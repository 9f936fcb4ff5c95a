/*
 * Records training runs in the training_runs table. StartRun inserts a row holding only the source
 * and a start time and returns the new id. FinishRun later fills in that row's counters, provider
 * and finish time. ListRuns reads the rows back, newest first. Each method first checks the pool
 * and reports NotImplemented when the store was built without one. Rows are read column by column
 * through a RowReader, so the column order in Cols and in TrainingRunFromRow must stay in step.
 */
#include "store/internal.hpp"

namespace quorvane::store {

using base::Fail;
namespace d = domain;

namespace {

// The column list for ListRuns. TrainingRunFromRow reads the columns by position, so a name added
// or moved here needs the same change there.
constexpr std::string_view Cols =
    "id, source, scanned, reinforced, escalated, new_entries, new_signatures, errors, provider, started_at, "
    "finished_at";

Result<d::TrainingRun> TrainingRunFromRow(const pg::Rows& rows, int i) {
  pg::RowReader rd(rows, i);
  d::TrainingRun r;
  r.ID = rd.I64();
  r.Source = rd.Str();
  r.Stats.Scanned = rd.I64();
  r.Stats.Reinforced = rd.I64();
  r.Stats.Escalated = rd.I64();
  r.Stats.NewEntries = rd.I64();
  r.Stats.NewSignatures = rd.I64();
  r.Stats.Errors = rd.I64();
  r.Stats.Provider = rd.Str();
  r.Stats.StartedAt = rd.Time();
  r.Stats.FinishedAt = rd.Time();  // null reads as the zero time
  // The reader's errors are checked once, after every column is read. A wrong type or a short row
  // anywhere above fails the whole row here.
  if (auto s = rd.Status(); !s) return Fail(s.error());
  return r;
}

}  // namespace

Result<int64_t> TrainingRepo::StartRun(const Context& ctx, std::string_view source) {
  if (!db_) return Fail(NotImplemented());
  // Only source and started_at are written, and the start time comes from pg::Now. The counters
  // and finished_at keep whatever the table gives them until FinishRun runs.
  auto rows = db_->Exec(ctx, "INSERT INTO training_runs (source, started_at) VALUES ($1, $2) RETURNING id",
                        {pg::Text(source), pg::Time(pg::Now())});
  if (!rows) return Fail(rows.error());
  // RETURNING id gives exactly one row for a successful insert, so the id is read from row 0.
  pg::RowReader rd(*rows, 0);
  int64_t id = rd.I64();
  if (auto s = rd.Status(); !s) return Fail(s.error());
  return id;
}

Status TrainingRepo::FinishRun(const Context& ctx, int64_t id, const d::TrainingStats& st) {
  if (!db_) return Fail(NotImplemented());
  // A zero FinishedAt stands for a finish time the caller left unset, and pg::Now is written in
  // its place. Any other value is written as given.
  auto r = db_->Exec(ctx,
                     "UPDATE training_runs SET scanned = $1, reinforced = $2, escalated = $3, new_entries = $4, "
                     "new_signatures = $5, errors = $6, provider = $7, finished_at = $8 WHERE id = $9",
                     {pg::I64(st.Scanned), pg::I64(st.Reinforced), pg::I64(st.Escalated), pg::I64(st.NewEntries),
                      pg::I64(st.NewSignatures), pg::I64(st.Errors), pg::Text(st.Provider),
                      pg::Time(st.FinishedAt.IsZero() ? pg::Now() : st.FinishedAt), pg::I64(id)});
  if (!r) return Fail(r.error());
  // An id that matches no row changes nothing. That case is reported as a not-found error, not as
  // success.
  if (r->Affected() == 0) return Fail(detail::NotFound("TrainingRun"));
  return {};
}

Result<std::vector<d::TrainingRun>> TrainingRepo::ListRuns(const Context& ctx, int64_t limit) {
  if (!db_) return Fail(NotImplemented());
  pg::Params p;
  std::string sql = fmt::format("SELECT {} FROM training_runs ORDER BY started_at DESC", Cols);
  // A limit of 0 or less lists every run. A positive limit is bound as the only parameter, so a
  // limit of 20 appends "LIMIT $1" with 20 bound to it.
  if (limit > 0) {
    p.push_back(pg::I64(limit));
    sql += " LIMIT $1";
  }
  auto rows = db_->Exec(ctx, sql, p);
  if (!rows) return Fail(rows.error());
  std::vector<d::TrainingRun> out;
  for (int i = 0; i < rows->size(); ++i) {
    auto r = TrainingRunFromRow(*rows, i);
    // One unreadable row fails the whole listing, and no partial list is returned.
    if (!r) return Fail(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace quorvane::store
