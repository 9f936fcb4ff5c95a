#include "store/store.hpp"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "store/internal.hpp"

namespace quorvane::store {

using base::Error;
using base::ErrorKind;
using base::fail;

base::Error not_implemented() {
  return Error("store: not implemented");
}

Option WithPoolConfig(PoolConfig cfg) {
  return [cfg](Options& o) { o.pool = cfg; };
}
Option WithLogger(std::shared_ptr<ports::Logger> logger) {
  return [logger = std::move(logger)](Options& o) { o.logger = logger; };
}

void applyPoolConfig(pg::Pool& pool, int64_t max_open, int64_t max_idle, base::Duration lifetime) {
  if (max_open > 0) pool.set_max_open(max_open);
  if (max_idle > 0) pool.set_max_idle(max_idle);
  if (lifetime.count() > 0) pool.set_max_lifetime(lifetime);
}

Result<std::shared_ptr<Store>> Store::New(std::string dsn, int64_t dim, std::vector<Option> opts) {
  Options o;
  for (auto& fn : opts)
    if (fn) fn(o);
  auto st = std::make_shared<Store>();
  st->db_ = pg::Pool::create(std::move(dsn), o.logger);
  applyPoolConfig(*st->db_, o.pool.MaxOpenConns, o.pool.MaxIdleConns, o.pool.ConnMaxLifetime);
  st->dim_ = dim;
  return st;
}

Status Store::Close() {
  if (!db_) return {};
  return db_->close();
}

std::shared_ptr<ReputationRepo> Store::Reputation() const {
  return std::make_shared<ReputationRepo>(db_);
}
std::shared_ptr<GreylistRepo> Store::Greylist() const {
  return std::make_shared<GreylistRepo>(db_);
}
std::shared_ptr<SignatureRepo> Store::Signature() const {
  return std::make_shared<SignatureRepo>(db_);
}
std::shared_ptr<DecisionRepo> Store::Decision() const {
  return std::make_shared<DecisionRepo>(db_);
}
std::shared_ptr<MessageRepo> Store::Message() const {
  return std::make_shared<MessageRepo>(db_);
}
std::shared_ptr<ModelRepo> Store::Model() const {
  return std::make_shared<ModelRepo>(db_);
}
std::shared_ptr<EmbeddingRepo> Store::Embedding() const {
  return std::make_shared<EmbeddingRepo>();
}
std::shared_ptr<TrainingRepo> Store::Training() const {
  return std::make_shared<TrainingRepo>(db_);
}
std::shared_ptr<MagicLinkRepo> Store::MagicLink() const {
  return std::make_shared<MagicLinkRepo>(db_);
}
std::shared_ptr<PseudonymRepo> Store::Pseudonym() const {
  return std::make_shared<PseudonymRepo>(db_);
}

// ---- Migration ------------------------------------------------------------------

namespace {

// Serialises concurrent migrations of one database (held until commit or rollback).
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(7251093517730913)";

Result<schema::Catalogue> read_catalogue(const Context& ctx, pg::Tx& tx) {
  schema::Catalogue cat;
  auto v = tx.exec(ctx, "SELECT current_setting('server_version_num')::int, current_setting('server_version')");
  if (!v) return fail(v.error());
  {
    pg::RowReader rd(*v, 0);
    cat.server_version_num = static_cast<int>(rd.i64());
    cat.server_version = rd.str();
    if (auto s = rd.status(); !s) return fail(s.error());
  }
  if (cat.server_version_num < 100000) return cat;

  std::string names = "{";
  for (const auto& t : schema::tables()) {
    if (names.size() > 1) names += ",";
    names += t.name;
  }
  names += "}";

  auto cols = tx.exec(ctx,
                      "SELECT c.relname, a.attname, format_type(a.atttypid, a.atttypmod), a.attnotnull, "
                      "pg_get_expr(d.adbin, d.adrelid) "
                      "FROM pg_attribute a "
                      "JOIN pg_class c ON c.oid = a.attrelid "
                      "JOIN pg_namespace n ON n.oid = c.relnamespace "
                      "LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
                      "WHERE n.nspname = current_schema() AND c.relname = ANY ($1::text[]) "
                      "AND c.relkind IN ('r', 'p') AND a.attnum > 0 AND NOT a.attisdropped "
                      "ORDER BY c.relname, a.attnum",
                      {pg::raw(names)});
  if (!cols) return fail(cols.error());
  for (int i = 0; i < cols->size(); ++i) {
    pg::RowReader rd(*cols, i);
    std::string table = rd.str();
    schema::ColumnState c;
    c.name = rd.str();
    c.type = rd.str();
    c.not_null = rd.boolean();
    c.default_expr = rd.opt_str();
    if (auto s = rd.status(); !s) return fail(s.error());
    auto& ts = cat.tables[table];
    ts.name = table;
    ts.columns.push_back(std::move(c));
  }

  auto idx = tx.exec(ctx,
                     "SELECT t.relname, i.relname, ix.indisunique, ix.indisprimary, "
                     "array_to_string(ARRAY(SELECT a.attname FROM unnest(ix.indkey) WITH ORDINALITY AS k(attnum, ord) "
                     "JOIN pg_attribute a ON a.attrelid = t.oid AND a.attnum = k.attnum ORDER BY k.ord), ',') "
                     "FROM pg_index ix "
                     "JOIN pg_class t ON t.oid = ix.indrelid "
                     "JOIN pg_class i ON i.oid = ix.indexrelid "
                     "JOIN pg_namespace n ON n.oid = t.relnamespace "
                     "WHERE n.nspname = current_schema() AND t.relname = ANY ($1::text[]) "
                     "ORDER BY t.relname, i.relname",
                     {pg::raw(names)});
  if (!idx) return fail(idx.error());
  for (int i = 0; i < idx->size(); ++i) {
    pg::RowReader rd(*idx, i);
    std::string table = rd.str();
    schema::IndexState ix;
    ix.name = rd.str();
    ix.unique = rd.boolean();
    ix.primary = rd.boolean();
    std::string cols_text = rd.str();
    if (auto s = rd.status(); !s) return fail(s.error());
    size_t start = 0;
    while (start <= cols_text.size() && !cols_text.empty()) {
      size_t comma = cols_text.find(',', start);
      ix.columns.push_back(cols_text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    auto it = cat.tables.find(table);
    if (it != cat.tables.end()) it->second.indexes.push_back(std::move(ix));
  }
  return cat;
}

std::string short_statement(std::string_view s) {
  constexpr size_t kMax = 96;
  if (s.size() <= kMax) return std::string(s);
  return std::string(s.substr(0, kMax)) + "...";
}

}  // namespace

Result<std::vector<std::string>> Store::PlanMigration(const Context& ctx) {
  if (!db_) return fail(not_implemented());
  auto tx = db_->begin(ctx);
  if (!tx) return fail(tx.error());
  auto cat = read_catalogue(ctx, *tx);
  if (!cat) return fail(cat.error());
  return schema::plan(*cat);
}

Status Store::Migrate(const Context& ctx) {
  if (!db_) return fail(not_implemented());
  auto tx = db_->begin(ctx);
  if (!tx) return fail(tx.error());
  if (auto l = tx->exec(ctx, kMigrationLock); !l) return fail(l.error());
  auto cat = read_catalogue(ctx, *tx);
  if (!cat) return fail(cat.error());
  auto plan = schema::plan(*cat);
  if (!plan) return fail(plan.error());
  if (plan->empty()) return tx->rollback();
  for (const auto& stmt : *plan) {
    auto r = tx->exec(ctx, stmt);
    if (!r) {
      (void)tx->rollback();
      return fail(base::wrap(r.error(), fmt::format("schema: {}", short_statement(stmt))));
    }
  }
  if (auto c = tx->commit(ctx); !c) return fail(base::wrap(c.error(), "schema: commit"));
  return {};
}

// ---- Shared helpers ------------------------------------------------------------

namespace detail {

base::Status check(std::string_view table, std::string_view column, std::string_view value) {
  const schema::Table& t = schema::table(table);
  const schema::Field* f = t.field(column);
  if (!f) return {};
  return schema::check_value(t, *f, value);
}

namespace {
std::string clean(const std::string& s) {
  return pg::db_text(s);
}
}  // namespace

base::Result<pg::Param> text_map_param(const domain::TextMap& m) {
  if (m.empty()) return pg::null();
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : m) j[clean(k)] = clean(v);
  return pg::raw(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

base::Result<pg::Param> real_map_param(const domain::RealMap& m) {
  if (m.empty()) return pg::null();
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : m) {
    if (!std::isfinite(v)) {
      return fail(fmt::format("json: unsupported value: {}", v), ErrorKind::Validation);
    }
    j[clean(k)] = v;
  }
  return pg::raw(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

base::Result<domain::TextMap> text_map_from(const std::optional<std::string>& json) {
  domain::TextMap out;
  if (!json) return out;
  try {
    auto j = nlohmann::json::parse(*json);
    if (j.is_null()) return out;  // a JSON null, as another tool may write it, is no map
    if (!j.is_object()) return fail("json: cannot read a map from a non-object");
    for (auto it = j.begin(); it != j.end(); ++it) {
      out[it.key()] = it.value().is_string() ? it.value().get<std::string>() : it.value().dump();
    }
  } catch (const std::exception& e) {
    return fail(fmt::format("json: {}", e.what()));
  }
  return out;
}

base::Result<domain::RealMap> real_map_from(const std::optional<std::string>& json) {
  domain::RealMap out;
  if (!json) return out;
  try {
    auto j = nlohmann::json::parse(*json);
    if (j.is_null()) return out;  // a JSON null, as another tool may write it, is no map
    if (!j.is_object()) return fail("json: cannot read a map from a non-object");
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!it.value().is_number()) return fail(fmt::format("json: value of {:?} is not a number", it.key()));
      out[it.key()] = it.value().get<double>();
    }
  } catch (const std::exception& e) {
    return fail(fmt::format("json: {}", e.what()));
  }
  return out;
}

base::Time minus(const base::Time& t, base::Duration d) {
  constexpr int64_t kNs = 1000000000;
  int64_t ds = d.count() / kNs;
  int64_t dn = d.count() % kNs;
  base::Time r = t;
  r.unix_sec -= ds;
  int64_t n = static_cast<int64_t>(r.nsec) - dn;
  if (n < 0) {
    n += kNs;
    r.unix_sec -= 1;
  } else if (n >= kNs) {
    n -= kNs;
    r.unix_sec += 1;
  }
  r.nsec = static_cast<int32_t>(n);
  return r;
}

}  // namespace detail

}  // namespace quorvane::store
