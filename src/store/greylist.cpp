#include "store/internal.hpp"

namespace quorvane::store {

using base::fail;
namespace d = domain;

namespace {

constexpr std::string_view kCols = "net24, sender_domain, recipient, first_seen, last_seen, pass_count";
constexpr std::string_view kByKey = " WHERE net24 = $1 AND sender_domain = $2 AND recipient = $3";

pg::Params key_params(const d::GreylistKey& k) {
  return {pg::text(k.Net24), pg::text(k.SenderDomain), pg::text(k.Recipient)};
}

Result<d::GreylistRecord> greylistFromRow(const pg::Rows& rows, int i) {
  pg::RowReader rd(rows, i);
  d::GreylistRecord r;
  r.Key.Net24 = rd.str();
  r.Key.SenderDomain = rd.str();
  r.Key.Recipient = rd.str();
  r.FirstSeen = rd.time();
  r.LastSeen = rd.time();
  r.PassCount = rd.i64();
  if (auto s = rd.status(); !s) return fail(s.error());
  return r;
}

// The id of the key's row, or none.
Result<std::optional<int64_t>> find_id(pg::Pool& db, const Context& ctx, const d::GreylistKey& key) {
  auto rows = db.exec(ctx, fmt::format("SELECT id FROM greylist_triplets{}", kByKey), key_params(key));
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::optional<int64_t>();
  if (rows->size() > 1) return fail("GreylistTriplet not singular");
  pg::RowReader rd(*rows, 0);
  int64_t id = rd.i64();
  if (auto s = rd.status(); !s) return fail(s.error());
  return std::optional<int64_t>(id);
}

}  // namespace

Result<std::optional<d::GreylistRecord>> GreylistRepo::Get(const Context& ctx, const d::GreylistKey& key) {
  if (!db_) return fail(not_implemented());
  auto rows = db_->exec(ctx, fmt::format("SELECT {} FROM greylist_triplets{}", kCols, kByKey), key_params(key));
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::optional<d::GreylistRecord>();
  if (rows->size() > 1) return fail("GreylistTriplet not singular");
  auto r = greylistFromRow(*rows, 0);
  if (!r) return fail(r.error());
  return std::optional<d::GreylistRecord>(std::move(*r));
}

Status GreylistRepo::Upsert(const Context& ctx, const d::GreylistKey& key, base::Time now) {
  if (!db_) return fail(not_implemented());
  auto id = find_id(*db_, ctx, key);
  if (!id) return fail(id.error());
  if (!*id) {
    // First sight. A concurrent first sight of the same key makes this insert
    // fail on the unique index; that error goes back to the caller.
    if (auto s = detail::check("greylist_triplets", "net24", pg::db_text(key.Net24)); !s) return s;
    auto p = key_params(key);
    p.push_back(pg::time(now));
    auto r = db_->exec(ctx,
                       "INSERT INTO greylist_triplets (net24, sender_domain, recipient, first_seen, last_seen, "
                       "pass_count) VALUES ($1, $2, $3, $4, $4, 0)",
                       p);
    if (!r) return fail(r.error());
    return {};
  }
  auto r = db_->exec(ctx, "UPDATE greylist_triplets SET last_seen = $1 WHERE id = $2", {pg::time(now), pg::i64(**id)});
  if (!r) return fail(r.error());
  if (r->affected() == 0) return fail(detail::not_found("GreylistTriplet"));
  return {};
}

Result<int64_t> GreylistRepo::IncrPass(const Context& ctx, const d::GreylistKey& key) {
  if (!db_) return fail(not_implemented());
  auto id = find_id(*db_, ctx, key);
  if (!id) return fail(id.error());
  if (!*id) return 0;
  // The database adds one, so concurrent passes are never lost.
  auto r = db_->exec(ctx, "UPDATE greylist_triplets SET pass_count = pass_count + 1 WHERE id = $1 RETURNING pass_count",
                     {pg::i64(**id)});
  if (!r) return fail(r.error());
  if (r->empty()) return fail(detail::not_found("GreylistTriplet"));
  pg::RowReader rd(*r, 0);
  int64_t n = rd.i64();
  if (auto s = rd.status(); !s) return fail(s.error());
  return n;
}

Result<int64_t> GreylistRepo::PurgeExpired(const Context& ctx, base::Duration ttl, base::Time now) {
  if (!db_) return fail(not_implemented());
  auto r = db_->exec(ctx, "DELETE FROM greylist_triplets WHERE last_seen < $1", {pg::time(detail::minus(now, ttl))});
  if (!r) return fail(r.error());
  return r->affected();
}

}  // namespace quorvane::store
