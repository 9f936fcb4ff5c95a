#include "store/internal.hpp"

namespace quorvane::store {

using base::fail;
namespace d = domain;

namespace {

constexpr std::string_view kCols = "id, token_hash, address, expires_at, used_at, request_ip, created_at";

Result<d::MagicLinkToken> magicLinkFromRow(const pg::Rows& rows, int i) {
  pg::RowReader rd(rows, i);
  d::MagicLinkToken t;
  t.ID = rd.i64();
  t.TokenHash = rd.str();
  t.Address = rd.str();
  t.ExpiresAt = rd.time();
  t.UsedAt = rd.opt_time();
  t.RequestIP = rd.str();
  t.CreatedAt = rd.time();
  if (auto s = rd.status(); !s) return fail(s.error());
  return t;
}

}  // namespace

Result<int64_t> MagicLinkRepo::Create(const Context& ctx, const d::MagicLinkToken& t) {
  if (!db_) return fail(not_implemented());
  if (auto s = detail::check("magic_link_tokens", "token_hash", pg::db_text(t.TokenHash)); !s) return fail(s.error());
  if (auto s = detail::check("magic_link_tokens", "address", pg::db_text(t.Address)); !s) return fail(s.error());
  auto rows = db_->exec(ctx,
                        "INSERT INTO magic_link_tokens (token_hash, address, expires_at, used_at, request_ip, "
                        "created_at) VALUES ($1, $2, $3, $4, $5, $6) RETURNING id",
                        {pg::text(t.TokenHash), pg::text(t.Address), pg::time(t.ExpiresAt), pg::opt_time(t.UsedAt),
                         pg::text(t.RequestIP), pg::time(t.CreatedAt.is_zero() ? pg::now() : t.CreatedAt)});
  if (!rows) return fail(rows.error());
  pg::RowReader rd(*rows, 0);
  int64_t id = rd.i64();
  if (auto s = rd.status(); !s) return fail(s.error());
  return id;
}

Result<std::optional<d::MagicLinkToken>> MagicLinkRepo::Consume(const Context& ctx, std::string_view token_hash,
                                                                base::Time now) {
  if (!db_) return fail(not_implemented());
  // Test and mark in one statement: of concurrent consumers only the first
  // finds used_at still null.
  auto rows = db_->exec(ctx,
                        fmt::format("UPDATE magic_link_tokens SET used_at = $1 WHERE token_hash = $2 AND used_at IS "
                                    "NULL AND expires_at > $1 RETURNING {}",
                                    kCols),
                        {pg::time(now), pg::text(token_hash)});
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::optional<d::MagicLinkToken>();
  auto t = magicLinkFromRow(*rows, 0);
  if (!t) return fail(t.error());
  return std::optional<d::MagicLinkToken>(std::move(*t));
}

}  // namespace quorvane::store
