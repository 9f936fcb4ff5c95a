#include "store/internal.hpp"

namespace quorvane::store {

using base::fail;
namespace d = domain;

namespace {

constexpr std::string_view kCols =
    "id, queue_id, recipient, sender, subject, label, quarantined, features, raw, released_at, expires_at, created_at";

Result<d::StoredMessage> storedMessageFromRow(const pg::Rows& rows, int i) {
  pg::RowReader rd(rows, i);
  d::StoredMessage m;
  m.ID = rd.i64();
  m.QueueID = rd.str();
  m.Recipient = rd.str();
  m.Sender = rd.str();
  m.Subject = rd.str();
  m.Label = rd.str();
  m.Quarantined = rd.boolean();
  auto features = rd.opt_str();
  m.Raw = rd.bytes();
  m.ReleasedAt = rd.opt_time();
  m.ExpiresAt = rd.opt_time();
  m.CreatedAt = rd.time();
  if (auto s = rd.status(); !s) return fail(s.error());
  auto f = detail::real_map_from(features);
  if (!f) return fail(f.error());
  m.Features = std::move(*f);
  return m;
}

Result<std::vector<d::StoredMessage>> storedMessagesFromRow(const pg::Rows& rows) {
  std::vector<d::StoredMessage> out;
  out.reserve(static_cast<size_t>(rows.size()));
  for (int i = 0; i < rows.size(); ++i) {
    auto m = storedMessageFromRow(rows, i);
    if (!m) return fail(m.error());
    out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace

Result<int64_t> MessageRepo::Store(const Context& ctx, const d::StoredMessage& in) {
  if (!db_) return fail(not_implemented());
  std::string label = in.Label.empty() ? std::string(d::label::Unknown) : in.Label;
  if (auto s = detail::check("stored_messages", "label", pg::db_text(label)); !s) return fail(s.error());
  auto features = detail::real_map_param(in.Features);
  if (!features) return fail(features.error());
  auto rows = db_->exec(ctx,
                        "INSERT INTO stored_messages (queue_id, recipient, sender, subject, label, quarantined, "
                        "features, raw, released_at, expires_at, created_at) "
                        "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) RETURNING id",
                        {pg::text(in.QueueID), pg::text(in.Recipient), pg::text(in.Sender), pg::text(in.Subject),
                         pg::text(label), pg::boolean(in.Quarantined), *features,
                         in.Raw.empty() ? pg::null() : pg::bytes(in.Raw), pg::opt_time(in.ReleasedAt),
                         pg::opt_time(in.ExpiresAt), pg::time(in.CreatedAt.is_zero() ? pg::now() : in.CreatedAt)});
  if (!rows) return fail(rows.error());
  pg::RowReader rd(*rows, 0);
  int64_t id = rd.i64();
  if (auto s = rd.status(); !s) return fail(s.error());
  return id;
}

Result<std::optional<d::StoredMessage>> MessageRepo::Get(const Context& ctx, int64_t id) {
  if (!db_) return fail(not_implemented());
  auto rows = db_->exec(ctx, fmt::format("SELECT {} FROM stored_messages WHERE id = $1", kCols), {pg::i64(id)});
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::optional<d::StoredMessage>();
  auto m = storedMessageFromRow(*rows, 0);
  if (!m) return fail(m.error());
  return std::optional<d::StoredMessage>(std::move(*m));
}

Result<bool> MessageRepo::IsReleased(const Context& ctx, int64_t id) {
  if (!db_) return fail(not_implemented());
  auto rows = db_->exec(ctx, "SELECT released_at IS NOT NULL FROM stored_messages WHERE id = $1", {pg::i64(id)});
  if (!rows) return fail(rows.error());
  if (rows->empty()) return false;
  pg::RowReader rd(*rows, 0);
  bool released = rd.boolean();
  if (auto s = rd.status(); !s) return fail(s.error());
  return released;
}

Result<std::vector<d::StoredMessage>> MessageRepo::ListQuarantined(const Context& ctx, std::string_view recipient,
                                                                   int64_t limit) {
  if (!db_) return fail(not_implemented());
  pg::Params p;
  std::string where = " WHERE quarantined = true";
  if (!recipient.empty()) {
    p.push_back(pg::text(recipient));
    detail::where_and(where, "recipient = " + detail::ph(p.size()));
  }
  std::string sql = fmt::format("SELECT {} FROM stored_messages{} ORDER BY created_at DESC", kCols, where);
  detail::limit_offset(sql, p, limit);
  auto rows = db_->exec(ctx, sql, p);
  if (!rows) return fail(rows.error());
  return storedMessagesFromRow(*rows);
}

Status MessageRepo::MarkReleased(const Context& ctx, int64_t id) {
  if (!db_) return fail(not_implemented());
  auto r =
      db_->exec(ctx, "UPDATE stored_messages SET released_at = $1 WHERE id = $2", {pg::time(pg::now()), pg::i64(id)});
  if (!r) return fail(r.error());
  if (r->affected() == 0) return fail(detail::not_found("StoredMessage"));
  return {};
}

Result<int64_t> MessageRepo::PurgeExpired(const Context& ctx, base::Time now) {
  if (!db_) return fail(not_implemented());
  auto r =
      db_->exec(ctx, "DELETE FROM stored_messages WHERE expires_at IS NOT NULL AND expires_at < $1", {pg::time(now)});
  if (!r) return fail(r.error());
  return r->affected();
}

Status MessageRepo::Delete(const Context& ctx, int64_t id) {
  if (!db_) return fail(not_implemented());
  auto r = db_->exec(ctx, "DELETE FROM stored_messages WHERE id = $1", {pg::i64(id)});
  if (!r) return fail(r.error());
  if (r->affected() == 0) return fail(detail::not_found("StoredMessage"));
  return {};
}

}  // namespace quorvane::store
