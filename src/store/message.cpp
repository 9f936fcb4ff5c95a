/*
 * Keeps received messages with their raw text and feature map, lists the quarantined ones and
 * tracks their release. Every read goes through StoredMessageFromRow, which reads columns in the
 * order of Cols or SummaryCols. Release works through a claim column: ClaimRelease takes it,
 * ReturnRelease gives it back, and MarkReleased sets released_at and clears it; a claim older than
 * the lapsed time passed to ClaimRelease can be taken over.
 */
#include "store/internal.hpp"

namespace quorvane::store {

using base::Fail;
namespace d = domain;

namespace {

constexpr std::string_view Cols =
    "id, queue_id, recipient, sender, subject, label, quarantined, features, raw, released_at, expires_at, created_at";
// The same row without the raw text and the features, which a listing does
// not show and which would make it as large as the messages themselves.
constexpr std::string_view SummaryCols =
    "id, queue_id, recipient, sender, subject, label, quarantined, NULL, NULL, released_at, expires_at, created_at";

// Reads one row in Cols order; with SummaryCols the NULL features read back as an empty map and
// the NULL raw text as empty bytes.
Result<d::StoredMessage> StoredMessageFromRow(const pg::Rows& rows, int i) {
  pg::RowReader rd(rows, i);
  d::StoredMessage m;
  m.ID = rd.I64();
  m.QueueID = rd.Str();
  m.Recipient = rd.Str();
  m.Sender = rd.Str();
  m.Subject = rd.Str();
  m.Label = detail::EnumColumn<d::Label>(rd);
  m.Quarantined = rd.Boolean();
  // Held as text until the whole row has read without error, then parsed; NULL gives an empty map.
  auto features = rd.OptStr();
  m.Raw = rd.Bytes();
  m.ReleasedAt = rd.OptTime();
  m.ExpiresAt = rd.OptTime();
  m.CreatedAt = rd.Time();
  if (auto s = rd.Status(); !s) return Fail(s.error());
  auto f = detail::RealMapFrom(features);
  if (!f) return Fail(f.error());
  m.Features = std::move(*f);
  return m;
}

Result<std::vector<d::StoredMessage>> StoredMessagesFromRow(const pg::Rows& rows) {
  std::vector<d::StoredMessage> out;
  // The first row that fails to read ends the loop, and only its error is returned.
  out.reserve(static_cast<size_t>(rows.size()));
  for (int i = 0; i < rows.size(); ++i) {
    auto m = StoredMessageFromRow(rows, i);
    if (!m) return Fail(m.error());
    out.push_back(std::move(*m));
  }
  return out;
}

Result<std::vector<d::StoredMessage>> ListQuarantinedRows(pg::Pool& db, const Context& ctx, std::string_view cols,
                                                          std::string_view recipient, int64_t limit) {
  pg::Params p;
  // The clause starts with its own condition, so WhereAnd adds the recipient filter with AND; an
  // empty recipient lists every recipient's messages.
  std::string where = " WHERE quarantined = true";
  if (!recipient.empty()) {
    p.push_back(pg::Text(recipient));
    detail::WhereAnd(where, "recipient = " + detail::Ph(p.size()));
  }
  std::string sql = fmt::format("SELECT {} FROM stored_messages{} ORDER BY created_at DESC", cols, where);
  // Newest first; a limit of 0 or less leaves the listing unbounded.
  detail::LimitOffset(sql, p, limit);
  auto rows = db.Exec(ctx, sql, p);
  if (!rows) return Fail(rows.error());
  return StoredMessagesFromRow(*rows);
}

}  // namespace

Result<int64_t> MessageRepo::Store(const Context& ctx, const d::StoredMessage& in) {
  if (!db_) return Fail(NotImplemented());
  // An empty label is stored as the Unknown label's text, so the column never holds an empty
  // label.
  const std::string_view label = in.Label.Empty() ? ToText(d::Label::Unknown) : in.Label.Text();
  if (auto s = detail::Check("stored_messages", "label", pg::DbText(label)); !s) return Fail(s.error());
  auto features = detail::RealMapParam(in.Features);
  if (!features) return Fail(features.error());
  // An empty feature map (through RealMapParam) and empty raw text go in as NULL; a zero CreatedAt
  // becomes the current time.
  auto rows = db_->Exec(ctx,
                        "INSERT INTO stored_messages (queue_id, recipient, sender, subject, label, quarantined, "
                        "features, raw, released_at, expires_at, created_at) "
                        "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) RETURNING id",
                        {pg::Text(in.QueueID), pg::Text(in.Recipient), pg::Text(in.Sender), pg::Text(in.Subject),
                         pg::Text(label), pg::Boolean(in.Quarantined), *features,
                         in.Raw.empty() ? pg::Null() : pg::Bytes(in.Raw), pg::OptTime(in.ReleasedAt),
                         pg::OptTime(in.ExpiresAt), pg::Time(in.CreatedAt.IsZero() ? pg::Now() : in.CreatedAt)});
  if (!rows) return Fail(rows.error());
  pg::RowReader rd(*rows, 0);
  int64_t id = rd.I64();
  if (auto s = rd.Status(); !s) return Fail(s.error());
  return id;
}

Result<std::optional<d::StoredMessage>> MessageRepo::Get(const Context& ctx, int64_t id) {
  if (!db_) return Fail(NotImplemented());
  auto rows = db_->Exec(ctx, fmt::format("SELECT {} FROM stored_messages WHERE id = $1", Cols), {pg::I64(id)});
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::optional<d::StoredMessage>();
  auto m = StoredMessageFromRow(*rows, 0);
  if (!m) return Fail(m.error());
  return std::optional<d::StoredMessage>(std::move(*m));
}

Result<bool> MessageRepo::IsReleased(const Context& ctx, int64_t id) {
  if (!db_) return Fail(NotImplemented());
  auto rows = db_->Exec(ctx, "SELECT released_at IS NOT NULL FROM stored_messages WHERE id = $1", {pg::I64(id)});
  if (!rows) return Fail(rows.error());
  // An id with no row reads as not released rather than as an error.
  if (rows->empty()) return false;
  pg::RowReader rd(*rows, 0);
  bool released = rd.Boolean();
  if (auto s = rd.Status(); !s) return Fail(s.error());
  return released;
}

Result<std::vector<d::StoredMessage>> MessageRepo::ListQuarantined(const Context& ctx, std::string_view recipient,
                                                                   int64_t limit) {
  if (!db_) return Fail(NotImplemented());
  return ListQuarantinedRows(*db_, ctx, Cols, recipient, limit);
}

Result<std::vector<d::StoredMessage>> MessageRepo::ListAfter(const Context& ctx, int64_t after_id, int64_t limit) {
  if (!db_) return Fail(NotImplemented());
  // Paging by id: the caller passes the last id it has seen as after_id. A limit of 0 or less
  // becomes LIMIT 0 and returns no rows, unlike ListQuarantined.
  auto rows = db_->Exec(ctx, fmt::format("SELECT {} FROM stored_messages WHERE id > $1 ORDER BY id LIMIT $2", Cols),
                        {pg::I64(after_id), pg::I64(std::max<int64_t>(limit, 0))});
  if (!rows) return Fail(rows.error());
  return StoredMessagesFromRow(*rows);
}

Result<std::vector<d::StoredMessage>> MessageRepo::ListQuarantinedSummaries(const Context& ctx,
                                                                            std::string_view recipient, int64_t limit) {
  if (!db_) return Fail(NotImplemented());
  return ListQuarantinedRows(*db_, ctx, SummaryCols, recipient, limit);
}

Status MessageRepo::MarkReleased(const Context& ctx, int64_t id) {
  if (!db_) return Fail(NotImplemented());
  // The release claim is cleared along with recording the release.
  auto r = db_->Exec(ctx, "UPDATE stored_messages SET released_at = $1, release_claimed_at = NULL WHERE id = $2",
                     {pg::Time(pg::Now()), pg::I64(id)});
  if (!r) return Fail(r.error());
  if (r->Affected() == 0) return Fail(detail::NotFound("StoredMessage"));
  return {};
}

Result<bool> MessageRepo::ClaimRelease(const Context& ctx, int64_t id, base::Time at, base::Time lapsed) {
  if (!db_) return Fail(NotImplemented());
  // Only a message not yet released and either unclaimed or claimed at or before lapsed can be
  // claimed, so a claim left by a caller that stopped is taken over; of two concurrent callers
  // with the same lapsed time, only the first updates the row and gets true.
  auto r = db_->Exec(ctx,
                     "UPDATE stored_messages SET release_claimed_at = $1 WHERE id = $2 AND released_at IS NULL "
                     "AND (release_claimed_at IS NULL OR release_claimed_at <= $3)",
                     {pg::Time(at), pg::I64(id), pg::Time(lapsed)});
  if (!r) return Fail(r.error());
  return r->Affected() == 1;
}

Status MessageRepo::ReturnRelease(const Context& ctx, int64_t id, base::Time at) {
  if (!db_) return Fail(NotImplemented());
  // Matching on the claim time clears only the caller's own claim and keeps one another caller has
  // taken since; no matching row is not an error.
  auto r =
      db_->Exec(ctx, "UPDATE stored_messages SET release_claimed_at = NULL WHERE id = $1 AND release_claimed_at = $2",
                {pg::I64(id), pg::Time(at)});
  if (!r) return Fail(r.error());
  return {};
}

Result<int64_t> MessageRepo::PurgeExpired(const Context& ctx, base::Time now) {
  if (!db_) return Fail(NotImplemented());
  // Messages with a NULL expires_at are never purged; the count of deleted rows is returned.
  auto r =
      db_->Exec(ctx, "DELETE FROM stored_messages WHERE expires_at IS NOT NULL AND expires_at < $1", {pg::Time(now)});
  if (!r) return Fail(r.error());
  return r->Affected();
}

Status MessageRepo::Delete(const Context& ctx, int64_t id) {
  if (!db_) return Fail(NotImplemented());
  auto r = db_->Exec(ctx, "DELETE FROM stored_messages WHERE id = $1", {pg::I64(id)});
  if (!r) return Fail(r.error());
  if (r->Affected() == 0) return Fail(detail::NotFound("StoredMessage"));
  return {};
}

}  // namespace quorvane::store
