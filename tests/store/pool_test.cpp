#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "support/pg.hpp"

namespace {

using namespace std::chrono_literals;
using quorvane::base::Context;
using quorvane::base::ErrorKind;
namespace pg = quorvane::store::pg;
namespace store = quorvane::store;

class PoolTest : public qvtest::PgTest {};

TEST_F(PoolTest, DeadlineCancelsStatementOnServerAndPoolStaysUsable) {
  auto pool = store_->DB();
  pool->SetMaxOpen(1);
  // A text of its own: other tests on the same server sleep too.
  const char* sleeper = "SELECT pg_sleep(5) /* deadline test */";
  auto [ctx, cancel] = Context::WithTimeout(ctx_, 300ms);
  auto t0 = std::chrono::steady_clock::now();
  auto r = pool->Exec(ctx, sleeper);
  auto took = std::chrono::steady_clock::now() - t0;
  cancel();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Kind(), ErrorKind::DeadlineExceeded) << r.error().Text();
  EXPECT_EQ(r.error().Text(), "context deadline exceeded");
  EXPECT_LT(took, 2s);

  // The one connection slot is free again, and the server stops sleeping
  // (well before the 5 s the statement asked for; the cancel is asynchronous).
  std::string active;
  for (auto until = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < until;) {
    auto ok = pool->Exec(
        ctx_, fmt::format("SELECT count(*) FROM pg_stat_activity WHERE query = '{}' AND state = 'active'", sleeper));
    ASSERT_TRUE(ok) << ok.error().Text();
    active = ok->Value(0, 0);
    if (active == "0") break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(active, "0");
}

TEST_F(PoolTest, CancelEndsStatementWithCanceled) {
  auto pool = store_->DB();
  auto [ctx, cancel] = Context::WithCancel(ctx_);
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(200ms);
    c();
  });
  auto r = pool->Exec(ctx, "SELECT pg_sleep(5)");
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Kind(), ErrorKind::Canceled);
  EXPECT_TRUE(pool->Exec(ctx_, "SELECT 1"));
}

TEST_F(PoolTest, WaiterForBusyPoolGivesUpWhenItsContextEnds) {
  auto pool = store_->DB();
  store::ApplyPoolConfig(*pool, 1, 0, quorvane::base::Duration(0));
  auto held = pool->Acquire(ctx_);
  ASSERT_TRUE(held);
  auto [ctx, cancel] = Context::WithTimeout(ctx_, 150ms);
  auto t0 = std::chrono::steady_clock::now();
  auto r = pool->Acquire(ctx);
  cancel();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Kind(), ErrorKind::DeadlineExceeded);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

  // A waiter gets the connection once it is returned.
  std::thread t([&] {
    std::this_thread::sleep_for(100ms);
    held->Release();
  });
  auto [ctx2, cancel2] = Context::WithTimeout(ctx_, 5s);
  auto r2 = pool->Exec(ctx2, "SELECT 1");
  cancel2();
  t.join();
  EXPECT_TRUE(r2);
  EXPECT_LE(pool->Stats().Open, 1);
}

TEST_F(PoolTest, OpenConnectionsNeverExceedTheLimit) {
  auto pool = store_->DB();
  store::ApplyPoolConfig(*pool, 3, 2, quorvane::base::Duration(0));
  std::atomic<int> peak{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 12; ++i) {
    ts.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        auto r = pool->Exec(ctx_, "SELECT pg_sleep(0.01)");
        EXPECT_TRUE(r);
        int o = pool->Stats().Open;
        int p = peak.load();
        while (o > p && !peak.compare_exchange_weak(p, o)) {
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_LE(peak.load(), 3);
  EXPECT_LE(pool->Stats().Idle, 3);
}

// Connections returned above the idle limit are kept while the load goes on,
// so a steady load starts no new server sessions; once they have been idle
// for the grace time the surplus is closed down to the limit.
TEST_F(PoolTest, SteadyLoadOpensNoNewSessionsAndSurplusClosesAfterGrace) {
  auto pool = store_->DB();
  store::ApplyPoolConfig(*pool, 6, 1, quorvane::base::Duration(0));
  std::mutex mu;
  std::set<std::string> pids;
  auto run = [&](int rounds) {
    std::vector<std::thread> ts;
    for (int i = 0; i < 6; ++i) {
      ts.emplace_back([&] {
        for (int j = 0; j < rounds; ++j) {
          auto r = pool->Exec(ctx_, "SELECT pg_backend_pid(), pg_sleep(0.002)");
          ASSERT_TRUE(r) << r.error().Text();
          std::lock_guard g(mu);
          pids.insert(std::string(r->Value(0, 0)));
        }
      });
    }
    for (auto& t : ts) t.join();
  };
  // Warm-up: six connections at once, all returned above the idle limit of one.
  std::set<std::string> warm;
  {
    std::vector<pg::Lease> held;
    for (int i = 0; i < 6; ++i) {
      auto l = pool->Acquire(ctx_);
      ASSERT_TRUE(l) << l.error().Text();
      auto r = (*l)->Exec(ctx_, "SELECT pg_backend_pid()");
      ASSERT_TRUE(r) << r.error().Text();
      warm.insert(std::string(r->Value(0, 0)));
      held.push_back(std::move(*l));
    }
  }
  ASSERT_EQ(warm.size(), 6u);
  EXPECT_EQ(pool->Stats().Idle, 6);
  for (int k = 0; k < 3; ++k) run(40);
  for (const auto& p : pids) EXPECT_TRUE(warm.count(p)) << "new server session " << p << " under steady load";
  EXPECT_LE(pool->Stats().Open, 6);

  // Idle past the grace time: the next statement leaves the limit's worth.
  pool->SetIdleGrace(std::chrono::milliseconds(300));
  std::this_thread::sleep_for(400ms);
  auto r = pool->Exec(ctx_, "SELECT pg_backend_pid()");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(warm.count(std::string(r->Value(0, 0))));
  auto st = pool->Stats();
  EXPECT_EQ(st.Open, 1);
  EXPECT_EQ(st.Idle, 1);
}

// Many callers on a small pool, some of them discarding their connection and
// some giving up early: every patient caller is served, nobody hangs, the
// limit holds, and waiters that leave do not take a hand-over with them.
TEST_F(PoolTest, ManyWaitersOnSmallPoolAreAllServed) {
  auto pool = store_->DB();
  store::ApplyPoolConfig(*pool, 2, 1, quorvane::base::Duration(0));
  std::atomic<int> peak{0}, served{0}, gave_up{0}, failed{0};
  auto note_open = [&] {
    int o = pool->Stats().Open;
    int p = peak.load();
    while (o > p && !peak.compare_exchange_weak(p, o)) {
    }
  };
  constexpr int Threads = 48, Rounds = 6;
  std::vector<std::thread> ts;
  for (int i = 0; i < Threads; ++i) {
    ts.emplace_back([&, i] {
      for (int j = 0; j < Rounds; ++j) {
        // Every fourth caller gives up after a few milliseconds.
        bool impatient = (i + j) % 4 == 0;
        auto [ctx, cancel] = Context::WithTimeout(ctx_, impatient ? 3ms : 30s);
        auto l = pool->Acquire(ctx);
        note_open();
        if (!l) {
          if (impatient && l.error().Kind() == ErrorKind::DeadlineExceeded) {
            ++gave_up;
          } else {
            ++failed;
            ADD_FAILURE() << l.error().Text();
          }
          cancel();
          continue;
        }
        auto r = (*l)->Exec(ctx_, "SELECT pg_sleep(0.002)");
        if (!r) ++failed;
        if ((i + j) % 5 == 0) l->Discard();  // a new connection replaces it
        l->Release();
        ++served;
        cancel();
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(served.load() + gave_up.load(), Threads * Rounds);
  EXPECT_GE(served.load(), Threads * Rounds * 3 / 4 - 1);
  EXPECT_LE(peak.load(), 2);
  auto st = pool->Stats();
  EXPECT_EQ(st.InUse, 0);
  EXPECT_LE(st.Open, 2);
  EXPECT_GT(st.Waits, 0);

  // Callers still queued when the pool closes leave at once.
  auto a = pool->Acquire(ctx_);
  auto b = pool->Acquire(ctx_);
  ASSERT_TRUE(a && b);
  std::vector<std::thread> late;
  std::atomic<int> closed_seen{0};
  for (int i = 0; i < 8; ++i) {
    late.emplace_back([&] {
      auto [ctx, cancel] = Context::WithTimeout(ctx_, 30s);
      auto l = pool->Acquire(ctx);
      cancel();
      if (!l && l.error().Text() == "database is closed") ++closed_seen;
    });
  }
  while (pool->Stats().Waits < st.Waits + 8) std::this_thread::sleep_for(1ms);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(pool->Close());
  for (auto& t : late) t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(closed_seen.load(), 8);
  a->Release();
  b->Release();
  EXPECT_EQ(pool->Stats().Open, 0);
}

// A statement run again on a connection is prepared there; it keeps working
// when its table changes shape, when the server forgets it, and in a transaction.
TEST_F(PoolTest, PreparedStatementsStayCorrect) {
  auto pool = store_->DB();
  store::ApplyPoolConfig(*pool, 1, 1, quorvane::base::Duration(0));
  Sql("CREATE TABLE prep (a int, t text)");
  Sql("INSERT INTO prep VALUES (1, 'one'), (2, 'two')");
  const std::string q = "SELECT * FROM prep WHERE a = $1";
  auto run = [&](int a) { return pool->Exec(ctx_, q, {pg::I64(a)}); };
  for (int i = 0; i < 4; ++i) {
    auto r = run(1 + i % 2);
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->size(), 1);
    EXPECT_EQ(r->Value(0, 1), i % 2 ? "two" : "one");
  }
  EXPECT_EQ(Count("SELECT count(*) FROM pg_prepared_statements WHERE statement = 'SELECT * FROM prep WHERE a = $1'"),
            1);

  // The result columns change under the prepared statement.
  Sql("ALTER TABLE prep ADD COLUMN b int DEFAULT 7");
  auto r = run(2);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Columns(), 3);
  EXPECT_EQ(r->Value(0, 2), "7");

  // Inside a transaction the text runs as it is.
  {
    auto tx = pool->Begin(ctx_);
    ASSERT_TRUE(tx);
    auto in = tx->Exec(ctx_, q, {pg::I64(1)});
    ASSERT_TRUE(in) << in.error().Text();
    EXPECT_EQ(in->Value(0, 1), "one");
    ASSERT_TRUE(tx->Commit(ctx_));
  }

  // The server forgets every prepared statement.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(1));
  {
    auto l = pool->Acquire(ctx_);
    ASSERT_TRUE(l);
    ASSERT_TRUE((*l)->ExecSimple(ctx_, "DEALLOCATE ALL"));
  }
  for (int i = 0; i < 3; ++i) {
    auto again = run(2);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(again->Value(0, 1), "two");
  }
  EXPECT_EQ(pool->Stats().Open, 1);

  // A text that does not parse fails the same way every time.
  for (int i = 0; i < 3; ++i) {
    auto bad = pool->Exec(ctx_, "SELEC a FROM prep WHERE a = $1", {pg::I64(1)});
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().Text().find("syntax error"), std::string::npos) << bad.error().Text();
  }
}

// Statements sent together answer one by one and commit together: a failing
// one rolls back those before it, the later ones do not run, and the
// connection stays usable. Each round runs the texts again, so they are
// prepared on the connection, then forgotten by the server, then reshaped.
TEST_F(PoolTest, PipelineIsOneTransactionWithAnAnswerPerStatement) {
  auto pool = store_->DB();
  store::ApplyPoolConfig(*pool, 1, 1, quorvane::base::Duration(0));
  Sql("CREATE TABLE piped (v text UNIQUE, n int DEFAULT 1)");
  const std::string ins = "INSERT INTO piped (v) VALUES ($1) RETURNING v";
  const std::string sel = "SELECT * FROM piped WHERE v = $1";
  auto run = [&](const std::vector<std::pair<std::string, pg::Params>>& stmts) {
    std::vector<pg::Statement> st;
    for (const auto& [sql, p] : stmts) st.push_back({sql, &p});
    auto l = pool->Acquire(ctx_);
    EXPECT_TRUE(l);
    return (*l)->Pipeline(ctx_, st);
  };

  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    if (round == 2) {
      auto l = pool->Acquire(ctx_);
      ASSERT_TRUE(l);
      ASSERT_TRUE((*l)->ExecSimple(ctx_, "DEALLOCATE ALL"));
    }
    if (round == 3) Sql("ALTER TABLE piped ADD COLUMN extra int DEFAULT 7");
    const std::string a = fmt::format("a{}", round), b = fmt::format("b{}", round);

    auto ok = run({{ins, {pg::Text(a)}}, {ins, {pg::Text(b)}}, {sel, {pg::Text(a)}}});
    ASSERT_TRUE(ok) << ok.error().Text();
    ASSERT_EQ(ok->size(), 3u);
    for (const auto& r : *ok) ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ((*ok)[1]->Value(0, 0), b);
    ASSERT_EQ((*ok)[2]->size(), 1);
    EXPECT_EQ((*ok)[2]->Columns(), round == 3 ? 3 : 2);

    // The duplicate fails as a single statement would, quoting no value.
    auto bad = run({{ins, {pg::Text("c" + a)}}, {ins, {pg::Text(a)}}, {ins, {pg::Text("d" + a)}}});
    ASSERT_TRUE(bad) << bad.error().Text();
    ASSERT_EQ(bad->size(), 3u);
    EXPECT_TRUE((*bad)[0]);
    ASSERT_FALSE((*bad)[1]);
    EXPECT_EQ((*bad)[1].error().Kind(), ErrorKind::Constraint);
    EXPECT_NE((*bad)[1].error().Text().find("SQLSTATE 23505"), std::string::npos) << (*bad)[1].error().Text();
    EXPECT_EQ((*bad)[1].error().Text().find(a), std::string::npos) << (*bad)[1].error().Text();
    ASSERT_FALSE((*bad)[2]);
    EXPECT_NE((*bad)[2].error().Text().find("pipeline aborted"), std::string::npos) << (*bad)[2].error().Text();

    // A text that does not parse fails the same way every time.
    auto syntax = run({{"SELEC v FROM piped WHERE v = $1", {pg::Text(a)}}});
    ASSERT_TRUE(syntax) << syntax.error().Text();
    ASSERT_FALSE((*syntax)[0]);
    EXPECT_NE((*syntax)[0].error().Text().find("syntax error"), std::string::npos) << (*syntax)[0].error().Text();
  }
  // Only the rows of the pipelines that succeeded are there.
  EXPECT_EQ(Count("SELECT count(*) FROM piped"), 8);
  EXPECT_EQ(Count("SELECT count(*) FROM piped WHERE v LIKE 'c%' OR v LIKE 'd%'"), 0);
  EXPECT_EQ(pool->Stats().Open, 1);

  // Inside a transaction a pipeline is refused and the transaction goes on.
  auto tx_lease = pool->Acquire(ctx_);
  ASSERT_TRUE(tx_lease);
  ASSERT_TRUE((*tx_lease)->ExecSimple(ctx_, "BEGIN"));
  const pg::Params none;
  const pg::Statement one[] = {{"SELECT 1", &none}};
  EXPECT_FALSE((*tx_lease)->Pipeline(ctx_, one));
  EXPECT_TRUE((*tx_lease)->ExecSimple(ctx_, "ROLLBACK"));
}

// A write whose commit skips the WAL flush: the setting holds for that
// transaction alone, the session's own stays in force, the write is
// committed, and its errors read as they do from a plain statement.
TEST_F(PoolTest, AsyncCommitIsLocalToItsTransaction) {
  auto pool = store_->DB();
  store::ApplyPoolConfig(*pool, 1, 1, quorvane::base::Duration(0));
  Sql("CREATE TABLE lazy (v text UNIQUE)");
  // The test cluster skips flushes altogether; this session asks for them.
  ASSERT_TRUE(pool->Exec(ctx_, "SET synchronous_commit TO on"));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto in = pool->ExecAsyncCommit(ctx_, "SELECT current_setting('synchronous_commit'), $1::int", {pg::I64(i)});
    ASSERT_TRUE(in) << in.error().Text();
    EXPECT_EQ(in->Value(0, 0), "off");
    EXPECT_EQ(in->Value(0, 1), std::to_string(i));
    auto after = pool->Exec(ctx_, "SHOW synchronous_commit");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->Value(0, 0), "on");

    auto w = pool->ExecAsyncCommit(ctx_, "INSERT INTO lazy VALUES ($1)", {pg::Text(fmt::format("v{}", i))});
    ASSERT_TRUE(w) << w.error().Text();
    EXPECT_EQ(w->Affected(), 1);
    auto seen = admin_->Exec(ctx_, fmt::format("SELECT count(*) FROM {}.lazy WHERE v = $1", schema_),
                             {pg::Text(fmt::format("v{}", i))});
    ASSERT_TRUE(seen) << seen.error().Text();
    EXPECT_EQ(seen->Value(0, 0), "1");

    auto dup = pool->ExecAsyncCommit(ctx_, "INSERT INTO lazy VALUES ($1)", {pg::Text("v0")});
    auto plain = pool->Exec(ctx_, "INSERT INTO lazy VALUES ($1)", {pg::Text("v0")});
    ASSERT_FALSE(dup);
    ASSERT_FALSE(plain);
    EXPECT_EQ(dup.error().Kind(), ErrorKind::Constraint);
    EXPECT_EQ(dup.error().Text(), plain.error().Text());
  }
  EXPECT_EQ(pool->Stats().Open, 1);
}

// The hot statements, once prepared, keep index plans when the server
// switches to a generic plan (it may after five runs).
TEST_F(PoolTest, PreparedHotStatementsUseIndexesWithGenericPlans) {
  Migrate();
  auto pool = store_->DB();
  store::ApplyPoolConfig(*pool, 1, 1, quorvane::base::Duration(0));
  Sql("INSERT INTO reputation_entries (subject_type, subject_value, verdict, scope_kind, scope_value, confidence, "
      "source, evidence, hit_count, created_at, updated_at) "
      "SELECT 'domain', 'd' || i || '.example.net', 'allow', 'global', '', 0.9, 'human', 'seed', 0, now(), now() "
      "FROM generate_series(1, 20000) i");
  Sql("INSERT INTO greylist_triplets (net24, sender_domain, recipient, first_seen, last_seen, pass_count) "
      "SELECT '10.0.' || (i % 250) || '.0/24', 's' || i || '.example.com', 'u' || i || '@example.org', now(), now(), 0 "
      "FROM generate_series(1, 20000) i");
  Sql("ANALYZE reputation_entries");
  Sql("ANALYZE greylist_triplets");

  namespace d = quorvane::domain;
  auto rep = store_->Reputation();
  auto grey = store_->Greylist();
  for (int i = 1; i <= 8; ++i) {
    auto found = rep->Lookup(ctx_, d::SenderID{fmt::format("x@d{}.example.net", i), fmt::format("d{}.example.net", i)},
                             "bob@example.org");
    ASSERT_TRUE(found) << found.error().Text();
    EXPECT_EQ(found->size(), 1u);
    d::GreylistKey k{fmt::format("10.0.{}.0/24", i), fmt::format("s{}.example.com", i),
                     fmt::format("u{}@example.org", i)};
    auto g = grey->Get(ctx_, k);
    ASSERT_TRUE(g) << g.error().Text();
    EXPECT_TRUE(g->has_value());
    ASSERT_TRUE(grey->Upsert(ctx_, k, pg::Now()));
    auto n = grey->IncrPass(ctx_, k);
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(*n, 1);
  }

  auto l = pool->Acquire(ctx_);
  ASSERT_TRUE(l);
  auto stmts = (*l)->ExecSimple(ctx_,
                                "SELECT name, statement, cardinality(parameter_types) FROM pg_prepared_statements "
                                "WHERE statement LIKE '%reputation_entries%' OR statement LIKE '%greylist_triplets%'");
  ASSERT_TRUE(stmts) << stmts.error().Text();
  EXPECT_GE(stmts->size(), 4);  // lookup, get, the id look-up, the updates
  ASSERT_TRUE((*l)->ExecSimple(ctx_, "SET plan_cache_mode = force_generic_plan"));
  for (int i = 0; i < stmts->size(); ++i) {
    std::string args;
    for (int k = std::stoi(std::string(stmts->Value(i, 2))); k > 0; --k) args += args.empty() ? "NULL" : ", NULL";
    auto plan = (*l)->ExecSimple(ctx_, "EXPLAIN EXECUTE " + std::string(stmts->Value(i, 0)) + "(" + args + ")");
    ASSERT_TRUE(plan) << plan.error().Text();
    std::string text;
    for (int j = 0; j < plan->size(); ++j) text += std::string(plan->Value(j, 0)) + "\n";
    if (std::getenv("QV_SHOW_PLANS")) std::cerr << stmts->Value(i, 1) << "\n" << text;
    EXPECT_EQ(text.find("Seq Scan"), std::string::npos) << stmts->Value(i, 1) << "\n" << text;
    EXPECT_NE(text.find("Index"), std::string::npos) << stmts->Value(i, 1) << "\n" << text;
  }
  ASSERT_TRUE((*l)->ExecSimple(ctx_, "RESET plan_cache_mode"));
}

// The operator's decision search is planned for its values every time: a
// generic plan kept after a few runs does not know which of recipient, sender
// and window is narrow. The decision insert of the mail path stays prepared.
TEST_F(PoolTest, DecisionSearchIsNeverPreparedWhileTheInsertIs) {
  Migrate();
  auto pool = store_->DB();
  store::ApplyPoolConfig(*pool, 1, 1, quorvane::base::Duration(0));
  namespace d = quorvane::domain;
  auto dec = store_->Decision();
  for (int i = 0; i < 8; ++i) {
    d::Decision x;
    x.Recipient = "bob@example.org";
    x.Sender = fmt::format("s{}@example.net", i % 2);
    x.Stage = d::Stage::Rcpt;
    x.Verdict = d::Verdict::Unknown;
    x.Action = d::Action::Accept;
    ASSERT_TRUE(dec->Record(ctx_, x));
  }
  quorvane::ports::DecisionFilter f;
  f.Recipient = "bob@example.org";
  f.Sender = "s1@example.net";
  f.Since = pg::Now().Add(-std::chrono::duration_cast<quorvane::base::Duration>(std::chrono::hours(1)));
  f.Limit = 50;
  for (int i = 0; i < 8; ++i) {
    auto found = dec->Search(ctx_, f);
    ASSERT_TRUE(found) << found.error().Text();
    EXPECT_EQ(found->size(), 4u);
  }
  EXPECT_EQ(Count("SELECT count(*) FROM pg_prepared_statements WHERE statement LIKE 'SELECT%FROM decisions%'"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM pg_prepared_statements WHERE statement LIKE 'INSERT INTO decisions%'"), 1);
}

// The list lookup probes the identity index on subject and scope together, in
// the plan the server keeps for the prepared statement: a sender domain with
// thousands of recipient-scoped entries is not read whole for each recipient.
TEST_F(PoolTest, ListLookupProbesTheScopeAsIndexKey) {
  Migrate();
  auto pool = store_->DB();
  store::ApplyPoolConfig(*pool, 1, 1, quorvane::base::Duration(0));
  const std::string cols =
      "INSERT INTO reputation_entries (subject_type, subject_value, verdict, scope_kind, scope_value, confidence, "
      "source, evidence, hit_count, created_at, updated_at) ";
  Sql(cols +
      "SELECT 'domain', 'bulk.example.net', 'allow', 'recipient', 'u' || i || '@example.org', 0.9, 'human', '', 0, "
      "now(), now() FROM generate_series(1, 5000) i");
  Sql(cols +
      "SELECT 'domain', 'd' || i || '.example.net', 'deny', 'global', '', 0.9, 'human', '', 0, now(), now() "
      "FROM generate_series(1, 20000) i");
  Sql(cols +
      "VALUES ('domain', 'bulk.example.net', 'watch', 'global', '', 0.5, 'auto', '', 0, now(), now()), "
      "('domain', 'bulk.example.net', 'deny', 'recipient_domain', 'example.org', 0.5, 'auto', '', 0, now(), "
      "now()), ('address', 'x@bulk.example.net', 'allow', 'recipient', 'u9@example.org', 1, 'human', '', 0, "
      "now(), now())");
  Sql("ANALYZE reputation_entries");

  namespace d = quorvane::domain;
  auto rep = store_->Reputation();
  const d::SenderID sender{"x@bulk.example.net", "bulk.example.net"};
  // Found entries by recipient: own entry, domain entry, global entry; the
  // address entry only for its recipient.
  const std::vector<std::pair<std::string, size_t>> cases = {
      {"u7@example.org", 3}, {"u9@example.org", 4}, {"nobody@example.org", 2}, {"u7@other.example", 1}};
  for (int round = 0; round < 3; ++round) {
    for (const auto& [rcpt, want] : cases) {
      auto found = rep->Lookup(ctx_, sender, rcpt);
      ASSERT_TRUE(found) << found.error().Text();
      EXPECT_EQ(found->size(), want) << rcpt;
    }
  }

  auto l = pool->Acquire(ctx_);
  ASSERT_TRUE(l);
  auto stmt = (*l)->ExecSimple(ctx_,
                               "SELECT name FROM pg_prepared_statements WHERE statement LIKE "
                               "'%FROM reputation_entries%' AND cardinality(parameter_types) = 5");
  ASSERT_TRUE(stmt) << stmt.error().Text();
  ASSERT_EQ(stmt->size(), 1);
  ASSERT_TRUE((*l)->ExecSimple(ctx_, "SET plan_cache_mode = force_generic_plan"));
  auto plan = (*l)->ExecSimple(ctx_, "EXPLAIN ANALYZE EXECUTE " + std::string(stmt->Value(0, 0)) +
                                         "('x@bulk.example.net', 'bulk.example.net', 'u7@example.org', "
                                         "'example.org', now())");
  ASSERT_TRUE(plan) << plan.error().Text();
  ASSERT_TRUE((*l)->ExecSimple(ctx_, "RESET plan_cache_mode"));
  std::string text;
  int64_t removed = 0;
  for (int j = 0; j < plan->size(); ++j) {
    std::string line(plan->Value(j, 0));
    text += line + "\n";
    for (std::string_view key : {"Rows Removed by Filter: ", "Rows Removed by Index Recheck: "}) {
      if (auto at = line.find(key); at != std::string::npos) removed += std::stoll(line.substr(at + key.size()));
    }
  }
  EXPECT_NE(text.find("scope_value"), std::string::npos) << text;
  EXPECT_LT(removed, 10) << text;
  EXPECT_EQ(text.find("Seq Scan"), std::string::npos) << text;
}

TEST_F(PoolTest, ConnectionLeftInTransactionIsNotReused) {
  auto pool = store_->DB();
  {
    auto l = pool->Acquire(ctx_);
    ASSERT_TRUE(l);
    ASSERT_TRUE((*l)->ExecSimple(ctx_, "BEGIN"));
    ASSERT_TRUE((*l)->Exec(ctx_, "CREATE TABLE left_open (x int)"));
  }
  EXPECT_EQ(pool->Stats().Open, 0);
  // The open transaction was never committed.
  EXPECT_EQ(Count("SELECT count(*) FROM pg_tables WHERE tablename = 'left_open'"), 0);

  // A transaction object rolls back when dropped.
  {
    auto tx = pool->Begin(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(ctx_, "CREATE TABLE dropped_tx (x int)"));
  }
  EXPECT_EQ(Count("SELECT count(*) FROM pg_tables WHERE tablename = 'dropped_tx'"), 0);
  EXPECT_EQ(pool->Stats().InUse, 0);
}

TEST_F(PoolTest, UniqueViolationIsConstraintKindAndQuotesNoValues) {
  Sql("CREATE TABLE u (v text UNIQUE)");
  Sql("INSERT INTO u VALUES ('secret-value-123')");
  auto r = store_->DB()->Exec(ctx_, "INSERT INTO u VALUES ($1)", {pg::Text("secret-value-123")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Kind(), ErrorKind::Constraint);
  EXPECT_NE(r.error().Text().find("SQLSTATE 23505"), std::string::npos) << r.error().Text();
  EXPECT_EQ(r.error().Text().find("secret-value-123"), std::string::npos) << r.error().Text();
}

TEST_F(PoolTest, SessionSettingsAndTimestampOffsets) {
  auto r =
      Sql("SELECT current_setting('DateStyle'), current_setting('extra_float_digits'), "
          "'2026-12-16 10:00:00.5+05:30'::timestamptz AT TIME ZONE 'UTC', 0.1::float8");
  ASSERT_EQ(r.size(), 1);
  EXPECT_EQ(r.Value(0, 0).substr(0, 3), "ISO");
  EXPECT_EQ(r.Value(0, 1), "3");
  EXPECT_EQ(r.Value(0, 3), "0.1");

  // The offset the server writes is kept; the instant is what was sent.
  auto l = store_->DB()->Acquire(ctx_);
  ASSERT_TRUE(l);
  ASSERT_TRUE((*l)->Exec(ctx_, "SET TIME ZONE 'Asia/Kolkata'"));
  quorvane::base::Time t;
  t.UnixSec = 1797400000;
  t.Nsec = 123456000;
  auto back = (*l)->Exec(ctx_, "SELECT $1::timestamptz", {pg::Time(t)});
  ASSERT_TRUE(back);
  pg::RowReader rd(*back, 0);
  auto got = rd.Time();
  ASSERT_TRUE(rd.Status());
  EXPECT_EQ(got, t);
  EXPECT_EQ(got.Offset, 19800);
  (void)(*l)->Exec(ctx_, "RESET TIME ZONE");
}

TEST_F(PoolTest, BadPasswordErrorDoesNotShowIt) {
  auto e = qvtest::PgEnv();
  std::string bad =
      "postgres://qv:Sup3rS3cretPw@" + e["QV_TEST_PG_HOST"] + ":" + e["QV_TEST_PG_PORT"] + "/qv?sslmode=disable";
  auto st = store::Store::New(bad, 0);
  ASSERT_TRUE(st);  // nothing is checked before the first statement
  auto r = (*st)->Greylist()->Get(ctx_, {"192.0.2", "example.org", "a@example.net"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().find("Sup3rS3cretPw"), std::string::npos) << r.error().Text();
  EXPECT_NE(r.error().Text().find("password authentication failed"), std::string::npos) << r.error().Text();

  // An unencoded "@" in the password makes libpq read part of it as the host.
  auto odd = store::Store::New("postgres://qv:Sup3r@S3cretPw@127.0.0.1:" + e["QV_TEST_PG_PORT"] + "/qv", 0);
  ASSERT_TRUE(odd);
  auto r3 = (*odd)->Decision()->Search(ctx_, {});
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().Text().find("S3cretPw"), std::string::npos) << r3.error().Text();

  auto malformed = store::Store::New("host=127.0.0.1 password Sup3rS3cretPw", 0);
  ASSERT_TRUE(malformed);
  auto r2 = (*malformed)->Decision()->Search(ctx_, {});
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().Text().find("Sup3rS3cretPw"), std::string::npos) << r2.error().Text();
}

TEST_F(PoolTest, ExpiredAndTerminatedConnectionsAreReplaced) {
  auto pool = store_->DB();
  // Long enough that two statements in a row fit in it on a slow machine.
  store::ApplyPoolConfig(*pool, 0, 0, std::chrono::milliseconds(1000));
  auto pid = [&] {
    auto r = pool->Exec(ctx_, "SELECT pg_backend_pid()");
    EXPECT_TRUE(r);
    return r ? std::string(r->Value(0, 0)) : std::string();
  };
  std::string first = pid();
  EXPECT_EQ(pid(), first);  // reused while young
  std::this_thread::sleep_for(1050ms);
  std::string second = pid();
  EXPECT_NE(second, first);  // past its lifetime: replaced

  // A pooled connection that the server ended is noticed before use.
  auto kill = admin_->Exec(ctx_, "SELECT pg_terminate_backend($1::int)", {pg::Raw(second)});
  ASSERT_TRUE(kill) << kill.error().Text();
  std::this_thread::sleep_for(50ms);
  auto after = pool->Exec(ctx_, "SELECT 1");
  EXPECT_TRUE(after) << after.error().Text();
}

TEST_F(PoolTest, UnreachableServerFailsAtFirstStatement) {
  auto st = store::Store::New("host=127.0.0.1 port=15449 user=qv password=x dbname=qv sslmode=disable", 0);
  ASSERT_TRUE(st);
  auto r = (*st)->Signature()->List(ctx_);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("15449"), std::string::npos) << r.error().Text();
  EXPECT_EQ((*st)->DB()->Stats().Open, 0);
}

TEST_F(PoolTest, ClosedStoreRefusesLaterOperations) {
  Migrate();
  ASSERT_TRUE(store_->Close());
  ASSERT_TRUE(store_->Close());  // twice is fine
  auto r = store_->Model()->Latest(ctx_, "bayes");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "database is closed");
}

}  // namespace
