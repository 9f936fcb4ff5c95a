#include "store/internal.hpp"

namespace quorvane::store {

using base::ErrorKind;
using base::fail;

namespace {

constexpr std::string_view kPending = "pending:";

struct Row {
  int64_t id = 0;
  std::string token;
};

Result<std::optional<Row>> by_real(pg::Pool& db, const Context& ctx, const std::string& real) {
  auto rows = db.exec(ctx, "SELECT id, token FROM pseudonym_maps WHERE real = $1", {pg::raw(real)});
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::optional<Row>();
  pg::RowReader rd(*rows, 0);
  Row r;
  r.id = rd.i64();
  r.token = rd.str();
  if (auto s = rd.status(); !s) return fail(s.error());
  return std::optional<Row>(std::move(r));
}

}  // namespace

std::string pseudonymToken(int64_t id) {
  return "T-" + std::to_string(id);
}

Result<std::string> PseudonymRepo::healToken(const Context& ctx, int64_t id, const std::string& token) {
  if (token.rfind(kPending, 0) != 0) return token;
  // A placeholder that a minting transaction never replaced.
  std::string final_token = pseudonymToken(id);
  auto r = db_->exec(ctx, "UPDATE pseudonym_maps SET token = $1 WHERE id = $2", {pg::raw(final_token), pg::i64(id)});
  if (!r) return fail(r.error());
  return final_token;
}

Result<std::string> PseudonymRepo::mint(const Context& ctx, const std::string& real) {
  auto tx = db_->begin(ctx);
  if (!tx) return fail(tx.error());
  auto ins = tx->exec(ctx, "INSERT INTO pseudonym_maps (token, real, created_at) VALUES ($1, $2, $3) RETURNING id",
                      {pg::raw(std::string(kPending) + real), pg::raw(real), pg::time(pg::now())});
  if (!ins) {
    (void)tx->rollback();
    return fail(ins.error());
  }
  pg::RowReader rd(*ins, 0);
  int64_t id = rd.i64();
  if (auto s = rd.status(); !s) {
    (void)tx->rollback();
    return fail(s.error());
  }
  std::string token = pseudonymToken(id);
  auto upd = tx->exec(ctx, "UPDATE pseudonym_maps SET token = $1 WHERE id = $2", {pg::raw(token), pg::i64(id)});
  if (!upd) {
    (void)tx->rollback();
    return fail(upd.error());
  }
  if (auto c = tx->commit(ctx); !c) return fail(c.error());
  return token;
}

Result<std::string> PseudonymRepo::TokenFor(const Context& ctx, std::string_view real_in) {
  if (!db_) return fail(not_implemented());
  std::string real = pg::db_text(real_in);
  // Checked before any statement; the value itself never appears in an error.
  if (auto s = detail::check("pseudonym_maps", "real", real); !s) return fail(s.error());
  auto found = by_real(*db_, ctx, real);
  if (!found) return fail(found.error());
  if (*found) return healToken(ctx, (*found)->id, (*found)->token);
  auto tok = mint(ctx, real);
  if (tok) return tok;
  if (!tok.error().is(ErrorKind::Constraint)) return fail(tok.error());
  // A concurrent call committed the same value first: use its row.
  auto again = by_real(*db_, ctx, real);
  if (!again) return fail(again.error());
  if (!*again) return fail(detail::not_found("PseudonymMap"));
  return healToken(ctx, (*again)->id, (*again)->token);
}

Result<std::optional<std::string>> PseudonymRepo::Reverse(const Context& ctx, std::string_view token) {
  if (!db_) return fail(not_implemented());
  auto rows = db_->exec(ctx, "SELECT real FROM pseudonym_maps WHERE token = $1", {pg::text(token)});
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::optional<std::string>();
  pg::RowReader rd(*rows, 0);
  std::string real = rd.str();
  if (auto s = rd.status(); !s) return fail(s.error());
  return std::optional<std::string>(std::move(real));
}

}  // namespace quorvane::store
