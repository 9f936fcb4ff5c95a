// Store throughput and latency against a live PostgreSQL (see CMakeLists.txt).
// Each benchmark works in a schema of its own, dropped at exit.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>

#include "store/pg.hpp"
#include "store/store.hpp"

namespace {

namespace d = quorvane::domain;
namespace pg = quorvane::store::pg;
namespace store = quorvane::store;
using quorvane::base::Context;

// Reads KEY=VALUE lines from the file named by QV_PG_TEST_ENV, or from the built-in QV_PG_TEST_ENV
// path when that variable is unset. Lines without '=' are skipped, a repeated key keeps its last
// value, and the value is everything after the first '=', so "a=b=c" maps a to "b=c". A missing
// file gives an empty map.
std::map<std::string, std::string> EnvFile() {
  std::map<std::string, std::string> env;
  const char* path = std::getenv("QV_PG_TEST_ENV");
  std::ifstream in(path ? path : QV_PG_TEST_ENV);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

// Ok turns true only after the schema exists and migrations have run; every benchmark checks it
// before touching St or Admin.
struct Db {
  std::string Schema;
  std::shared_ptr<pg::Pool> Admin;
  std::shared_ptr<store::Store> St;
  bool Ok = false;
};

// Builds the Db once, under thread-safe static initialization, and never frees it, so the atexit
// handler can still reach it at shutdown. A DSN in QV_TEST_PG_DSN wins over the settings file;
// with neither, the Db stays not Ok and every benchmark skips.
Db& SharedDb() {
  static Db* inst = [] {
    auto* x = new Db();
    auto e = EnvFile();
    std::string base;
    if (const char* dsn = std::getenv("QV_TEST_PG_DSN")) {
      base = dsn;
    } else if (!e.empty()) {
      base = "host=" + e["QV_TEST_PG_HOST"] + " port=" + e["QV_TEST_PG_PORT"] + " user=" + e["QV_TEST_PG_USER"] +
             " password=" + e["QV_TEST_PG_PASSWORD"] + " dbname=" + e["QV_TEST_PG_DB"] + " sslmode=disable";
    } else {
      std::fprintf(stderr, "store_bench: no database (set QV_TEST_PG_DSN or QV_PG_TEST_ENV)\n");
      return x;
    }
    Context ctx;
    // The process id keeps simultaneous runs apart: pid 4242 gives schema bench_4242.
    x->Schema = "bench_" + std::to_string(::getpid());
    x->Admin = pg::Pool::Create(base);
    if (auto r = x->Admin->Exec(ctx, "CREATE SCHEMA " + x->Schema); !r) {
      std::fprintf(stderr, "store_bench: %s\n", r.error().Text().c_str());
      return x;
    }
    // Putting the bench schema first on the search path makes the migrated tables land there,
    // while objects in public stay reachable.
    std::string dsn = base + " options='-c search_path=" + x->Schema + ",public'";
    // The vector width of 768 matches the embeddings that BmNearest seeds and queries.
    auto st = store::Store::New(dsn, 768, {store::WithPoolConfig({32, 32, {}})});
    x->St = *st;
    if (auto m = x->St->Migrate(ctx); !m) {
      std::fprintf(stderr, "store_bench: %s\n", m.error().Text().c_str());
      return x;
    }
    x->Ok = true;
    // Registered only after a successful migration; it closes the store first, then drops the
    // schema with CASCADE, which removes every table created in it.
    std::atexit([] {
      Context c;
      (void)SharedDb().St->Close();
      (void)SharedDb().Admin->Exec(c, "DROP SCHEMA " + SharedDb().Schema + " CASCADE");
    });
    return x;
  }();
  return *inst;
}

// Prints the first column of each plan row, cut to 200 characters, to stderr; a failed EXPLAIN
// prints nothing.
void Explain(const std::string& sql, const pg::Params& p) {
  Context ctx;
  auto r = SharedDb().St->DB()->Exec(ctx, "EXPLAIN " + sql, p);
  if (!r) return;
  std::fprintf(stderr, "-- EXPLAIN %s\n", sql.c_str());
  for (int i = 0; i < r->size(); ++i) {
    std::string line(r->Value(i, 0).substr(0, 200));
    std::fprintf(stderr, "   %s\n", line.c_str());
  }
}

// Records the same decision on every iteration; with 16 threads they share one repo, and real time
// measures wall clock rather than CPU time.
void BmDecisionRecord(benchmark::State& state) {
  if (!SharedDb().Ok) return state.SkipWithError("no database");
  auto repo = SharedDb().St->Decision();
  Context ctx;
  d::Decision x;
  x.QueueID = "4Xyz";
  x.Recipient = "bob@example.net";
  x.Sender = "spam@example.org";
  x.Subject = "Cheap watches";
  x.ClientIP = "192.0.2.7";
  x.Stage = d::Stage::Rcpt;
  x.Verdict = d::Verdict::Unknown;
  x.Action = d::Action::Accept;
  x.ReasonCode = "default";
  x.Refs = {{"entry", "12"}};
  for (auto _ : state) {
    auto s = repo->Record(ctx, x);
    if (!s) state.SkipWithError(s.error().Text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BmDecisionRecord)->Threads(1)->Threads(16)->UseRealTime();

void BmReputationLookup(benchmark::State& state) {
  if (!SharedDb().Ok) return state.SkipWithError("no database");
  Context ctx;
  // call_once seeds the table once per process, although the benchmark function runs again for
  // each repetition and thread count.
  static std::once_flag once;
  std::call_once(once, [&] {
    // 10^5 entries: addresses and domains, a third of them scoped to recipients.
    auto r = SharedDb().St->DB()->Exec(
        ctx,
        "INSERT INTO reputation_entries (subject_type, subject_value, verdict, scope_kind, scope_value, created_at, "
        "updated_at) SELECT CASE WHEN g % 2 = 0 THEN 'address' ELSE 'domain' END, "
        "CASE WHEN g % 2 = 0 THEN 'user' || g || '@d' || (g % 5000) || '.example' ELSE 'd' || g || '.example' END, "
        "'deny', CASE WHEN g % 3 = 0 THEN 'recipient' ELSE 'global' END, "
        "CASE WHEN g % 3 = 0 THEN 'rcpt' || (g % 100) || '@example.net' ELSE '' END, now(), now() "
        "FROM generate_series(1, 100000) AS g");
    if (!r) std::fprintf(stderr, "seed: %s\n", r.error().Text().c_str());
    (void)SharedDb().St->DB()->Exec(ctx, "ANALYZE reputation_entries");
    Explain(
        "SELECT id FROM reputation_entries WHERE ((subject_type = 'address' AND subject_value = $1) OR (subject_type "
        "= 'domain' AND subject_value = $2)) AND (scope_kind = 'global' OR (scope_kind = 'recipient' AND scope_value "
        "= $3) OR (scope_kind = 'recipient_domain' AND scope_value = $4)) AND (expires_at IS NULL OR expires_at > "
        "now())",
        {pg::Text("user42@d42.example"), pg::Text("d43.example"), pg::Text("rcpt42@example.net"),
         pg::Text("example.net")});
  });
  auto repo = SharedDb().St->Reputation();
  std::mt19937 rng(42);
  for (auto _ : state) {
    int g = static_cast<int>(rng() % 100000);
    d::SenderID s{"user" + std::to_string(g & ~1) + "@d" + std::to_string((g & ~1) % 5000) + ".example",
                  "d" + std::to_string(g | 1) + ".example"};
    auto r = repo->Lookup(ctx, s, "rcpt" + std::to_string(g % 100) + "@example.net");
    if (!r) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BmReputationLookup)->UseRealTime();

void BmGreylistGetUpsert(benchmark::State& state) {
  if (!SharedDb().Ok) return state.SkipWithError("no database");
  auto repo = SharedDb().St->Greylist();
  Context ctx;
  std::mt19937 rng(7);
  for (auto _ : state) {
    // Keys come from 256 addresses times 1000 users, so after a short warm-up most Upserts touch
    // existing rows; a Constraint error from racing inserts is tolerated.
    d::GreylistKey k{"192.0." + std::to_string(rng() % 256), "example.org", "u" + std::to_string(rng() % 1000) + "@x"};
    auto g = repo->Get(ctx, k);
    if (!g) state.SkipWithError(g.error().Text().c_str());
    auto u = repo->Upsert(ctx, k, pg::Now());
    if (!u && u.error().Kind() != quorvane::base::ErrorKind::Constraint) state.SkipWithError(u.error().Text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BmGreylistGetUpsert)->UseRealTime();

void BmNearest(benchmark::State& state) {
  if (!SharedDb().Ok) return state.SkipWithError("no database");
  Context ctx;
  static std::once_flag once;
  // Seeds 10000 random 768-value vectors, alternately labelled spam and ham. The "WHERE g > 0"
  // ties the inner subquery to the outer row, so PostgreSQL computes fresh random values for each
  // row instead of one array shared by all.
  std::call_once(once, [&] {
    if (auto m = SharedDb().St->MigrateEmbeddings(ctx); !m) {
      std::fprintf(stderr, "embeddings: %s\n", m.error().Text().c_str());
      return;
    }
    auto r =
        SharedDb().St->DB()->Exec(ctx,
                                  "INSERT INTO spam_embeddings (embedding, label) SELECT ARRAY(SELECT random() - 0.5 "
                                  "FROM generate_series(1, 768) WHERE g > 0)::vector(768), "
                                  "CASE WHEN g % 2 = 0 THEN 'spam' ELSE 'ham' END FROM generate_series(1, 10000) AS g");
    if (!r) std::fprintf(stderr, "seed: %s\n", r.error().Text().c_str());
    (void)SharedDb().St->DB()->Exec(ctx, "ANALYZE spam_embeddings");
    // A constant probe is enough here, because only the shape of the plan is printed.
    std::vector<float> probe(768, 0.01f);
    Explain(
        "SELECT id, label, cluster, embedding <=> $1 AS distance FROM spam_embeddings ORDER BY embedding <=> $1 "
        "LIMIT $2",
        {pg::Raw(store::VectorText(probe)), pg::I64(5)});
  });
  // The repo's width of 768 must equal the vector(768) column, or every query fails.
  auto repo = store::NewPgVectorRepo(SharedDb().St->DB(), 768);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-0.5f, 0.5f);
  std::vector<float> v(768);
  for (auto _ : state) {
    for (auto& f : v) f = u(rng);
    auto r = repo->Nearest(ctx, v, 5);
    if (!r) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BmNearest)->UseRealTime();

}  // namespace
