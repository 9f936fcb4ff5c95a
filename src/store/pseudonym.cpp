/*
 * Maps each real value to a stable pseudonym token of the form T-<id>, and maps tokens back, using
 * the pseudonym_maps table. TokenFor first looks for an existing row. If there is none, Mint
 * inserts a placeholder and replaces it with the id-derived token in one transaction. A constraint
 * failure from a concurrent minter sends TokenFor back to read the winner's row. Every token it
 * returns passes through HealToken, so a placeholder left in a row is replaced before it reaches a
 * caller.
 */
#include "store/internal.hpp"

namespace quorvane::store {

using base::ErrorKind;
using base::Fail;

namespace {

// Prefix of the placeholder token that Mint writes before the row's id is known; HealToken
// recognises leftover placeholders by it.
constexpr std::string_view Pending = "pending:";

struct Row {
  int64_t Id = 0;
  std::string Token;
};

// Reads only the first matching row; an empty result is a success holding no value, distinct from
// a query failure.
Result<std::optional<Row>> ByReal(pg::Pool& db, const Context& ctx, const std::string& real) {
  auto rows = db.Exec(ctx, "SELECT id, token FROM pseudonym_maps WHERE real = $1", {pg::Raw(real)});
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::optional<Row>();
  pg::RowReader rd(*rows, 0);
  Row r;
  r.Id = rd.I64();
  r.Token = rd.Str();
  if (auto s = rd.Status(); !s) return Fail(s.error());
  return std::optional<Row>(std::move(r));
}

}  // namespace

// The token derives only from the row id, e.g. id 42 gives "T-42", so it can be computed only
// after the insert has returned the id.
std::string PseudonymToken(int64_t id) {
  return "T-" + std::to_string(id);
}

Result<std::string> PseudonymRepo::HealToken(const Context& ctx, int64_t id, const std::string& token) {
  // rfind at position 0 tests for the prefix: "pending:x" is healed, while "T-7" is returned
  // untouched with no statement run.
  if (token.rfind(Pending, 0) != 0) return token;
  // A placeholder that a minting transaction never replaced.
  std::string final_token = PseudonymToken(id);
  auto r = db_->Exec(ctx, "UPDATE pseudonym_maps SET token = $1 WHERE id = $2", {pg::Raw(final_token), pg::I64(id)});
  if (!r) return Fail(r.error());
  return final_token;
}

Result<std::string> PseudonymRepo::Mint(const Context& ctx, const std::string& real) {
  auto tx = db_->Begin(ctx);
  if (!tx) return Fail(tx.error());
  // The final token needs the id returned here, so a placeholder built from the prefix and the
  // real value fills the column until the update below. Both statements run in one transaction, so
  // a committed mint does not keep the placeholder.
  auto ins = tx->Exec(ctx, "INSERT INTO pseudonym_maps (token, real, created_at) VALUES ($1, $2, $3) RETURNING id",
                      {pg::Raw(std::string(Pending) + real), pg::Raw(real), pg::Time(pg::Now())});
  if (!ins) {
    (void)tx->Rollback();
    return Fail(ins.error());
  }
  pg::RowReader rd(*ins, 0);
  int64_t id = rd.I64();
  if (auto s = rd.Status(); !s) {
    (void)tx->Rollback();
    return Fail(s.error());
  }
  std::string token = PseudonymToken(id);
  auto upd = tx->Exec(ctx, "UPDATE pseudonym_maps SET token = $1 WHERE id = $2", {pg::Raw(token), pg::I64(id)});
  if (!upd) {
    (void)tx->Rollback();
    return Fail(upd.error());
  }
  if (auto c = tx->Commit(ctx); !c) return Fail(c.error());
  return token;
}

Result<std::string> PseudonymRepo::TokenFor(const Context& ctx, std::string_view real_in) {
  if (!db_) return Fail(NotImplemented());
  std::string real = pg::DbText(real_in);
  // Checked before any statement; the value itself never appears in an error.
  if (auto s = detail::Check("pseudonym_maps", "real", real); !s) return Fail(s.error());
  auto found = ByReal(*db_, ctx, real);
  if (!found) return Fail(found.error());
  if (*found) return HealToken(ctx, (*found)->Id, (*found)->Token);
  auto tok = Mint(ctx, real);
  if (tok) return tok;
  // Only a constraint violation is taken as a lost race; every other minting error is returned as
  // it is.
  if (!tok.error().Is(ErrorKind::Constraint)) return Fail(tok.error());
  // A concurrent call committed the same value first: use its row.
  auto again = ByReal(*db_, ctx, real);
  if (!again) return Fail(again.error());
  // If the re-read still finds no row, the call fails as not found rather than minting again.
  if (!*again) return Fail(detail::NotFound("PseudonymMap"));
  return HealToken(ctx, (*again)->Id, (*again)->Token);
}

// Inverse lookup by token; an unknown token yields an empty optional rather than an error.
Result<std::optional<std::string>> PseudonymRepo::Reverse(const Context& ctx, std::string_view token) {
  if (!db_) return Fail(NotImplemented());
  auto rows = db_->Exec(ctx, "SELECT real FROM pseudonym_maps WHERE token = $1", {pg::Text(token)});
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::optional<std::string>();
  pg::RowReader rd(*rows, 0);
  std::string real = rd.Str();
  if (auto s = rd.Status(); !s) return Fail(s.error());
  return std::optional<std::string>(std::move(real));
}

}  // namespace quorvane::store
