/*
 * Builds the store's shared PostgreSQL pool from functional options, hands out repositories over
 * it, migrates the schema, and provides helpers used by the repository files. Migration runs in
 * one transaction under an advisory lock. It reads the live columns and indexes of the known
 * tables from the system catalogues, lets schema::Plan derive the needed statements, and runs
 * them, rolling back on the first failure. The helpers check column values against the schema,
 * convert text and number maps to and from JSON, read an optional single id, and subtract
 * durations from times.
 */
#include "store/store.hpp"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "store/internal.hpp"

namespace quorvane::store {

using base::Error;
using base::ErrorKind;
using base::Fail;

// The error that the methods here return when the store has no pool.
base::Error NotImplemented() {
  return Error("store: not implemented");
}

// Options are functions applied in order to one Options value, so a later option overrides an
// earlier one for the same field.
Option WithPoolConfig(PoolConfig cfg) {
  return [cfg](Options& o) { o.Pool = cfg; };
}
Option WithLogger(std::shared_ptr<ports::Logger> logger) {
  return [logger = std::move(logger)](Options& o) { o.Logger = logger; };
}

// Only positive limits are applied; zero or a negative value leaves the pool's own setting, e.g.
// max_open 0 changes nothing.
void ApplyPoolConfig(pg::Pool& pool, int64_t max_open, int64_t max_idle, base::Duration lifetime) {
  if (max_open > 0) pool.SetMaxOpen(max_open);
  if (max_idle > 0) pool.SetMaxIdle(max_idle);
  if (lifetime.count() > 0) pool.SetMaxLifetime(lifetime);
}

Result<std::shared_ptr<Store>> Store::New(std::string dsn, int64_t dim, const std::vector<Option>& opts) {
  Options o;
  // Empty option functions are skipped.
  for (auto& fn : opts)
    if (fn) fn(o);
  auto st = std::make_shared<Store>();
  st->db_ = pg::Pool::Create(std::move(dsn), o.Logger);
  ApplyPoolConfig(*st->db_, o.Pool.MaxOpenConns, o.Pool.MaxIdleConns, o.Pool.ConnMaxLifetime);
  st->dim_ = dim;
  return st;
}

Status Store::Close() {
  if (!db_) return {};
  return db_->Close();
}

// Each call builds a new repository object over the same pool, so all of these repositories share
// its connections.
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
constexpr const char* MigrationLock = "SELECT pg_advisory_xact_lock(7251093517730913)";

// Reads the server version, then the columns and indexes of the tables that schema::Tables lists,
// keyed by table name, for schema::Plan to compare against.
Result<schema::Catalogue> ReadCatalogue(const Context& ctx, pg::Tx& tx) {
  schema::Catalogue cat;
  auto v = tx.Exec(ctx, "SELECT current_setting('server_version_num')::int, current_setting('server_version')");
  if (!v) return Fail(v.error());
  {
    pg::RowReader rd(*v, 0);
    cat.ServerVersionNum = static_cast<int>(rd.I64());
    cat.ServerVersion = rd.Str();
    if (auto s = rd.Status(); !s) return Fail(s.error());
  }
  // When server_version_num is below 100000 (releases before 10), only the version is returned and
  // no tables are read, leaving the decision to schema::Plan.
  if (cat.ServerVersionNum < 100000) return cat;

  // Builds a PostgreSQL array literal such as {a,b}, which both catalogue queries cast to text[].
  std::string names = "{";
  for (const auto& t : schema::Tables()) {
    if (names.size() > 1) names += ",";
    names += t.Name;
  }
  names += "}";

  // attnum > 0 skips system columns and dropped columns are excluded; only ordinary and
  // partitioned tables in the current schema count, each with its columns in definition order.
  auto cols = tx.Exec(ctx,
                      "SELECT c.relname, a.attname, format_type(a.atttypid, a.atttypmod), a.attnotnull, "
                      "pg_get_expr(d.adbin, d.adrelid) "
                      "FROM pg_attribute a "
                      "JOIN pg_class c ON c.oid = a.attrelid "
                      "JOIN pg_namespace n ON n.oid = c.relnamespace "
                      "LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
                      "WHERE n.nspname = current_schema() AND c.relname = ANY ($1::text[]) "
                      "AND c.relkind IN ('r', 'p') AND a.attnum > 0 AND NOT a.attisdropped "
                      "ORDER BY c.relname, a.attnum",
                      {pg::Raw(names)});
  if (!cols) return Fail(cols.error());
  for (int i = 0; i < cols->size(); ++i) {
    pg::RowReader rd(*cols, i);
    std::string table = rd.Str();
    schema::ColumnState c;
    c.Name = rd.Str();
    c.Type = rd.Str();
    c.NotNull = rd.Boolean();
    c.DefaultExpr = rd.OptStr();
    if (auto s = rd.Status(); !s) return Fail(s.error());
    // A table's entry is created when its first column arrives.
    auto& ts = cat.Tables[table];
    ts.Name = table;
    ts.Columns.push_back(std::move(c));
  }

  // Each index's columns come back as one comma-joined string in key order.
  auto idx = tx.Exec(ctx,
                     "SELECT t.relname, i.relname, ix.indisunique, ix.indisprimary, "
                     "array_to_string(ARRAY(SELECT a.attname FROM unnest(ix.indkey) WITH ORDINALITY AS k(attnum, ord) "
                     "JOIN pg_attribute a ON a.attrelid = t.oid AND a.attnum = k.attnum ORDER BY k.ord), ',') "
                     "FROM pg_index ix "
                     "JOIN pg_class t ON t.oid = ix.indrelid "
                     "JOIN pg_class i ON i.oid = ix.indexrelid "
                     "JOIN pg_namespace n ON n.oid = t.relnamespace "
                     "WHERE n.nspname = current_schema() AND t.relname = ANY ($1::text[]) "
                     "ORDER BY t.relname, i.relname",
                     {pg::Raw(names)});
  if (!idx) return Fail(idx.error());
  for (int i = 0; i < idx->size(); ++i) {
    pg::RowReader rd(*idx, i);
    std::string table = rd.Str();
    schema::IndexState ix;
    ix.Name = rd.Str();
    ix.Unique = rd.Boolean();
    ix.Primary = rd.Boolean();
    std::string cols_text = rd.Str();
    if (auto s = rd.Status(); !s) return Fail(s.error());
    // Splits on commas: "a,b" gives a and b, and an empty string gives no columns.
    size_t start = 0;
    while (start <= cols_text.size() && !cols_text.empty()) {
      size_t comma = cols_text.find(',', start);
      ix.Columns.push_back(cols_text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    auto it = cat.Tables.find(table);
    // An index is kept only for a table already seen in the column query.
    if (it != cat.Tables.end()) it->second.Indexes.push_back(std::move(ix));
  }
  return cat;
}

// Keeps error text short: a statement longer than 96 characters becomes its first 96 characters
// followed by "...".
std::string ShortStatement(std::string_view s) {
  constexpr size_t Max = 96;
  if (s.size() <= Max) return std::string(s);
  return std::string(s.substr(0, Max)) + "...";
}

}  // namespace

// Reads and plans without the migration lock and runs nothing, so the plan shows what Migrate
// would do at that moment.
Result<std::vector<std::string>> Store::PlanMigration(const Context& ctx) {
  if (!db_) return Fail(NotImplemented());
  auto tx = db_->Begin(ctx);
  if (!tx) return Fail(tx.error());
  auto cat = ReadCatalogue(ctx, *tx);
  if (!cat) return Fail(cat.error());
  return schema::Plan(*cat);
}

Status Store::Migrate(const Context& ctx) {
  if (!db_) return Fail(NotImplemented());
  auto tx = db_->Begin(ctx);
  if (!tx) return Fail(tx.error());
  // The lock is taken first, so a second migrator waits and then reads the catalogue as the first
  // one left it.
  if (auto l = tx->Exec(ctx, MigrationLock); !l) return Fail(l.error());
  auto cat = ReadCatalogue(ctx, *tx);
  if (!cat) return Fail(cat.error());
  auto plan = schema::Plan(*cat);
  if (!plan) return Fail(plan.error());
  // Nothing to change: the rollback ends the transaction and releases the lock.
  if (plan->empty()) return tx->Rollback();
  // All statements run in the one transaction, so a failure also undoes the statements before it.
  for (const auto& stmt : *plan) {
    auto r = tx->Exec(ctx, stmt);
    if (!r) {
      (void)tx->Rollback();
      return Fail(base::Wrap(r.error(), fmt::format("schema: {}", ShortStatement(stmt))));
    }
  }
  if (auto c = tx->Commit(ctx); !c) return Fail(base::Wrap(c.error(), "schema: commit"));
  return {};
}

// ---- Shared helpers ------------------------------------------------------------

namespace detail {

// A column the schema does not describe passes unchecked; otherwise schema::CheckValue judges the
// value against its field.
base::Status Check(std::string_view table, std::string_view column, std::string_view value) {
  const schema::Table& t = schema::TableNamed(table);
  const schema::Field* f = t.Field(column);
  if (!f) return {};
  return schema::CheckValue(t, *f, value);
}

namespace {
std::string Clean(const std::string& s) {
  return pg::DbText(s);
}
}  // namespace

base::Result<pg::Param> TextMapParam(const domain::TextMap& m) {
  // An empty map is stored as SQL NULL rather than an empty object.
  if (m.empty()) return pg::Null();
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : m) j[Clean(k)] = Clean(v);
  // Keys and values pass through pg::DbText; the replace handler makes dump substitute invalid
  // UTF-8 instead of throwing.
  return pg::Raw(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

base::Result<pg::Param> RealMapParam(const domain::RealMap& m) {
  if (m.empty()) return pg::Null();
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : m) {
    // NaN and the infinities have no JSON form, so they fail validation with a message naming the
    // value.
    if (!std::isfinite(v)) {
      return Fail(fmt::format("json: unsupported value: {}", v), ErrorKind::Validation);
    }
    j[Clean(k)] = v;
  }
  return pg::Raw(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

base::Result<domain::TextMap> TextMapFrom(const std::optional<std::string>& json) {
  domain::TextMap out;
  // A missing column value gives an empty map.
  if (!json) return out;
  try {
    auto j = nlohmann::json::parse(*json);
    if (j.is_null()) return out;  // a JSON null, as another tool may write it, is no map
    if (!j.is_object()) return Fail("json: cannot read a map from a non-object");
    for (auto it = j.begin(); it != j.end(); ++it) {
      // Non-string values are kept as their JSON text, e.g. {"a": 1} gives a = "1".
      out[it.key()] = it.value().is_string() ? it.value().get<std::string>() : it.value().dump();
    }
  } catch (const std::exception& e) {
    // Parse failures and type errors thrown by the JSON library become ordinary errors.
    return Fail(fmt::format("json: {}", e.what()));
  }
  return out;
}

base::Result<domain::RealMap> RealMapFrom(const std::optional<std::string>& json) {
  domain::RealMap out;
  if (!json) return out;
  try {
    auto j = nlohmann::json::parse(*json);
    if (j.is_null()) return out;  // a JSON null, as another tool may write it, is no map
    if (!j.is_object()) return Fail("json: cannot read a map from a non-object");
    for (auto it = j.begin(); it != j.end(); ++it) {
      // Any non-number value fails the whole read, with the key quoted in the message.
      if (!it.value().is_number()) return Fail(fmt::format("json: value of {:?} is not a number", it.key()));
      out[it.key()] = it.value().get<double>();
    }
  } catch (const std::exception& e) {
    return Fail(fmt::format("json: {}", e.what()));
  }
  return out;
}

base::Result<std::optional<int64_t>> OptionalI64(const pg::Rows& rows, std::string_view entity) {
  if (rows.empty()) return std::optional<int64_t>();
  // More than one row is an error naming the entity, e.g. "ReputationEntry not singular".
  if (rows.size() > 1) return Fail(fmt::format("{} not singular", entity));
  pg::RowReader rd(rows, 0);
  int64_t v = rd.I64();
  if (auto s = rd.Status(); !s) return Fail(s.error());
  return std::optional<int64_t>(v);
}

// Subtracts d, taken as nanoseconds, by splitting it into whole seconds and leftover nanoseconds
// and keeping Nsec between 0 and 999999999.
base::Time Minus(const base::Time& t, base::Duration d) {
  constexpr int64_t NanosPerSecond = 1000000000;
  int64_t ds = d.count() / NanosPerSecond;
  int64_t dn = d.count() % NanosPerSecond;
  base::Time r = t;
  r.UnixSec -= ds;
  int64_t n = static_cast<int64_t>(r.Nsec) - dn;
  // Example: 10 s + 200 ns minus 1.5 s gives 9 s and n = -499999800, which borrows a second to
  // give 8 s + 500000200 ns. A negative d can push n to a billion or more, which the branch below
  // carries into the seconds.
  if (n < 0) {
    n += NanosPerSecond;
    r.UnixSec -= 1;
  } else if (n >= NanosPerSecond) {
    n -= NanosPerSecond;
    r.UnixSec += 1;
  }
  r.Nsec = static_cast<int32_t>(n);
  return r;
}

}  // namespace detail

}  // namespace quorvane::store
