/*
 * Stores single-use login tokens, kept by hash, and consumes them. Create checks the two texts
 * against their column rules, inserts the row and returns its id. Consume marks a token used and
 * returns its row through MagicLinkFromRow, whose read order must follow Cols.
 */
#include "store/internal.hpp"

namespace quorvane::store {

using base::Fail;
namespace d = domain;

namespace {

// Column order read by MagicLinkFromRow; Consume's RETURNING list uses it too.
constexpr std::string_view Cols = "id, token_hash, address, expires_at, used_at, request_ip, created_at";

Result<d::MagicLinkToken> MagicLinkFromRow(const pg::Rows& rows, int i) {
  pg::RowReader rd(rows, i);
  d::MagicLinkToken t;
  t.ID = rd.I64();
  t.TokenHash = rd.Str();
  t.Address = rd.Str();
  t.ExpiresAt = rd.Time();
  t.UsedAt = rd.OptTime();
  t.RequestIP = rd.Str();
  t.CreatedAt = rd.Time();
  if (auto s = rd.Status(); !s) return Fail(s.error());
  return t;
}

}  // namespace

Result<int64_t> MagicLinkRepo::Create(const Context& ctx, const d::MagicLinkToken& t) {
  if (!db_) return Fail(NotImplemented());
  // The value is checked after DbText, in the form it is stored in, since pg::Text applies the
  // same conversion.
  if (auto s = detail::Check("magic_link_tokens", "token_hash", pg::DbText(t.TokenHash)); !s) return Fail(s.error());
  if (auto s = detail::Check("magic_link_tokens", "address", pg::DbText(t.Address)); !s) return Fail(s.error());
  // A zero CreatedAt is stamped with the current time; a missing UsedAt goes in as NULL.
  auto rows = db_->Exec(ctx,
                        "INSERT INTO magic_link_tokens (token_hash, address, expires_at, used_at, request_ip, "
                        "created_at) VALUES ($1, $2, $3, $4, $5, $6) RETURNING id",
                        {pg::Text(t.TokenHash), pg::Text(t.Address), pg::Time(t.ExpiresAt), pg::OptTime(t.UsedAt),
                         pg::Text(t.RequestIP), pg::Time(t.CreatedAt.IsZero() ? pg::Now() : t.CreatedAt)});
  if (!rows) return Fail(rows.error());
  pg::RowReader rd(*rows, 0);
  int64_t id = rd.I64();
  if (auto s = rd.Status(); !s) return Fail(s.error());
  return id;
}

Result<std::optional<d::MagicLinkToken>> MagicLinkRepo::Consume(const Context& ctx, std::string_view token_hash,
                                                                base::Time now) {
  if (!db_) return Fail(NotImplemented());
  // Test and mark in one statement: of concurrent consumers only the first
  // finds used_at still null.
  auto rows = db_->Exec(ctx,
                        fmt::format("UPDATE magic_link_tokens SET used_at = $1 WHERE token_hash = $2 AND used_at IS "
                                    "NULL AND expires_at > $1 RETURNING {}",
                                    Cols),
                        {pg::Time(now), pg::Text(token_hash)});
  if (!rows) return Fail(rows.error());
  // No row covers an unknown hash, a token already used, and one whose expires_at is not after now
  // ($1 serves both the mark and the expiry test), so the caller cannot tell these apart.
  if (rows->empty()) return std::optional<d::MagicLinkToken>();
  auto t = MagicLinkFromRow(*rows, 0);
  if (!t) return Fail(t.error());
  return std::optional<d::MagicLinkToken>(std::move(*t));
}

}  // namespace quorvane::store
