/*
 * Stores and searches embedding vectors in a spam_embeddings table through pgvector. Every vector
 * goes to the server as text built by VectorText and AppendPlain, after CheckDim has refused
 * empty, wrongly sized or zero-magnitude input. MigrateEmbeddings compares the existing column's
 * declared dimension with the configured one before it runs any DDL. Nearest ranks rows by the
 * cosine distance operator. The EmbeddingRepo fallback finds nothing and refuses writes.
 */
#include <charconv>

#include "store/internal.hpp"

namespace quorvane::store {

using base::Error;
using base::Fail;
namespace d = domain;

std::shared_ptr<PgVectorEmbeddingRepo> NewPgVectorRepo(std::shared_ptr<pg::Pool> db, int64_t dim) {
  return std::make_shared<PgVectorEmbeddingRepo>(std::move(db), dim);
}

namespace {

// Shortest round-trip digits in plain decimal notation: the digits and
// exponent of the shortest scientific form, written out without an exponent.
void AppendPlain(std::string& out, float f) {
  char buf[64];
  // Example: 0.00125f gives "1.25e-03", so digits "125", exp -3 and point -2, written as
  // "0.00125".
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  if (ec != std::errc()) {
    out += "NaN";
    return;
  }
  std::string_view s(buf, static_cast<size_t>(p - buf));
  // Infinities and NaN are kept as to_chars spelled them, with no plain-decimal rewrite.
  if (s == "inf" || s == "-inf" || s.find("nan") != std::string_view::npos) {
    out.append(s);
    return;
  }
  bool neg = !s.empty() && s[0] == '-';
  if (neg) s.remove_prefix(1);
  size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp = 0;
  // A leading '+' is skipped because from_chars does not accept a plus sign.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), exp);
  // digits d1 d2 ... with the point after d1, times 10^exp.
  int point = 1 + exp;  // position of the decimal point within digits
  std::string r;
  if (point <= 0) {
    r = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    // Example: "1.5e+04" gives digits "15" and point 5, so three zeros are padded to make "15000".
    r = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    // Example: "1.2345e+03" gives point 4, written as "1234.5".
    r = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  if (neg) out.push_back('-');
  out += r;
}

}  // namespace

// pgvector's text form "[a,b,c]"; an empty vector yields "[]", though CheckDim refuses one before
// any statement uses this.
std::string VectorText(const std::vector<float>& vec) {
  std::string out = "[";
  for (size_t i = 0; i < vec.size(); ++i) {
    if (i) out.push_back(',');
    AppendPlain(out, vec[i]);
  }
  out.push_back(']');
  return out;
}

std::string BuildEmbeddingDdl(int64_t dim) {
  return fmt::format(
      "CREATE TABLE IF NOT EXISTS spam_embeddings (\n"
      "    id         BIGSERIAL PRIMARY KEY,\n"
      "    embedding  vector({}) NOT NULL,\n"
      "    label      TEXT NOT NULL DEFAULT 'unknown',\n"
      "    cluster    TEXT NOT NULL DEFAULT '',\n"
      "    created_at TIMESTAMPTZ NOT NULL DEFAULT now()\n"
      ")",
      dim);
}

namespace {

struct ColumnDim {
  int64_t Dim = 0;
  bool Found = false;
};

// Reads atttypmod, where a vector(n) column keeps n. Only schemas on the search path are looked
// at, so a same-named table elsewhere is ignored. A non-positive typmod counts as not found.
Result<ColumnDim> EmbeddingColumnDim(const Context& ctx, pg::Pool& db) {
  auto rows = db.Exec(ctx,
                      "SELECT a.atttypmod\n"
                      "FROM pg_attribute a\n"
                      "JOIN pg_class c ON c.oid = a.attrelid\n"
                      "JOIN pg_namespace n ON n.oid = c.relnamespace\n"
                      "WHERE c.relname = 'spam_embeddings'\n"
                      "  AND a.attname = 'embedding'\n"
                      "  AND a.attnum > 0\n"
                      "  AND NOT a.attisdropped\n"
                      "  AND n.nspname = ANY (current_schemas(true))");
  if (!rows) return Fail(rows.error());
  // No such column means nothing to compare, so the migration goes on and creates the table.
  if (rows->empty()) return ColumnDim{};
  pg::RowReader rd(*rows, 0);
  int64_t v = rd.I64();
  if (auto s = rd.Status(); !s) return Fail(s.error());
  if (v > 0) return ColumnDim{v, true};
  return ColumnDim{};
}

Result<std::vector<d::EmbeddingHit>> ScanHits(const pg::Rows& rows) {
  std::vector<d::EmbeddingHit> out;
  out.reserve(static_cast<size_t>(rows.size()));
  for (int i = 0; i < rows.size(); ++i) {
    pg::RowReader rd(rows, i);
    d::EmbeddingHit h;
    h.ID = rd.I64();
    h.Label = detail::EnumColumn<d::Label>(rd);
    h.Cluster = rd.Str();
    h.Distance = rd.F64();
    if (auto s = rd.Status(); !s) return Fail(s.error());
    out.push_back(std::move(h));
  }
  return out;
}

}  // namespace

Status Store::MigrateEmbeddings(const Context& ctx) {
  if (!db_) return Fail(NotImplemented());
  if (dim_ <= 0) {
    return Fail(
        fmt::format("store: embeddings migration needs a positive dimension (config.embed.dimensions), got {}", dim_));
  }
  auto existing = EmbeddingColumnDim(ctx, *db_);
  if (!existing) return Fail(base::Wrap(existing.error(), "store: inspect spam_embeddings dimension"));
  // This check must come before the DDL: CREATE TABLE IF NOT EXISTS would leave a table of another
  // width untouched.
  if (existing->Found && existing->Dim != dim_) {
    return Fail(fmt::format(
        "store: spam_embeddings.embedding is vector({}) but config.embed.dimensions={} \u2014 refusing to apply "
        "migration (drop/migrate the column to change dimension)",
        existing->Dim, dim_));
  }
  // The order matters: the extension supplies the vector type and the hnsw method that the later
  // statements use. Each statement runs on its own, the first error stops the rest, and IF NOT
  // EXISTS lets a rerun pass over what already exists.
  const std::string stmts[] = {
      "CREATE EXTENSION IF NOT EXISTS vector",
      BuildEmbeddingDdl(dim_),
      "CREATE INDEX IF NOT EXISTS spam_embeddings_hnsw ON spam_embeddings USING hnsw (embedding vector_cosine_ops)",
      "CREATE INDEX IF NOT EXISTS spam_embeddings_label_idx ON spam_embeddings (label)",
  };
  for (const auto& s : stmts) {
    auto r = db_->Exec(ctx, s);
    if (!r) return Fail(base::Wrap(r.error(), "store: apply embeddings migration"));
  }
  return {};
}

Status PgVectorEmbeddingRepo::CheckDim(const std::vector<float>& vec) const {
  if (vec.empty()) return Fail("store: empty embedding vector");
  // With a non-positive dim_, any length is accepted here.
  if (dim_ > 0 && static_cast<int64_t>(vec.size()) != dim_) {
    return Fail(fmt::format("store: embedding has {} dims, want {}", vec.size(), dim_));
  }
  double sum = 0;
  for (float f : vec) sum += static_cast<double>(f) * static_cast<double>(f);
  // Sums squares in double. Example: [0,0] sums to 0 and is refused, because cosine distance would
  // divide by zero magnitude.
  if (sum == 0) return Fail("store: zero-magnitude embedding vector (cosine distance undefined)");
  return {};
}

Result<int64_t> PgVectorEmbeddingRepo::Upsert(const Context& ctx, const std::vector<float>& vec,
                                              const d::Enum<d::Label>& label, std::string_view cluster) {
  if (!db_) return Fail(NotImplemented());
  if (auto s = CheckDim(vec); !s) return Fail(s.error());
  // An empty label is stored as the Unknown text rather than as the empty text.
  const std::string_view lbl = label.Empty() ? ToText(d::Label::Unknown) : label.Text();
  // Each call inserts a new row and returns its id; an equal vector already stored is not looked
  // for.
  auto rows = db_->Exec(ctx, "INSERT INTO spam_embeddings (embedding, label, cluster) VALUES ($1, $2, $3) RETURNING id",
                        {pg::Raw(VectorText(vec)), pg::Text(lbl), pg::Text(cluster)});
  if (!rows) return Fail(base::Wrap(rows.error(), "store: upsert embedding"));
  // On success, RETURNING yields exactly one row for the single inserted value.
  pg::RowReader rd(*rows, 0);
  int64_t id = rd.I64();
  if (auto s = rd.Status(); !s) return Fail(base::Wrap(s.error(), "store: upsert embedding"));
  return id;
}

Result<std::vector<d::EmbeddingHit>> PgVectorEmbeddingRepo::Nearest(const Context& ctx, const std::vector<float>& vec,
                                                                    int64_t k) {
  // With no pool or a non-positive k, the result is an empty list with no error, unlike Upsert,
  // which fails.
  if (!db_ || k <= 0) return std::vector<d::EmbeddingHit>{};
  if (auto s = CheckDim(vec); !s) return Fail(s.error());
  // $1 is used twice, for the reported distance and for the ordering, so hits come nearest first,
  // at most k of them.
  auto rows = db_->Exec(ctx,
                        "SELECT id, label, cluster, embedding <=> $1 AS distance FROM spam_embeddings "
                        "ORDER BY embedding <=> $1 LIMIT $2",
                        {pg::Raw(VectorText(vec)), pg::I64(k)});
  if (!rows) return Fail(base::Wrap(rows.error(), "store: nearest embedding"));
  auto hits = ScanHits(*rows);
  if (!hits) return Fail(base::Wrap(hits.error(), "store: scan nearest"));
  return hits;
}

Result<std::vector<d::EmbeddingHit>> EmbeddingRepo::Nearest(const Context&, const std::vector<float>&, int64_t) {
  return std::vector<d::EmbeddingHit>{};
}

Result<int64_t> EmbeddingRepo::Upsert(const Context&, const std::vector<float>&, const d::Enum<d::Label>&,
                                      std::string_view) {
  return Fail(NotImplemented());
}

}  // namespace quorvane::store
