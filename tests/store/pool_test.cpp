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
  pool->set_max_open(1);
  // A text of its own: other tests on the same server sleep too.
  const char* sleeper = "SELECT pg_sleep(5) /* deadline test */";
  auto [ctx, cancel] = Context::with_timeout(ctx_, 300ms);
  auto t0 = std::chrono::steady_clock::now();
  auto r = pool->exec(ctx, sleeper);
  auto took = std::chrono::steady_clock::now() - t0;
  cancel();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::DeadlineExceeded) << r.error().text();
  EXPECT_EQ(r.error().text(), "context deadline exceeded");
  EXPECT_LT(took, 2s);

  // The one connection slot is free again, and the server stops sleeping
  // (well before the 5 s the statement asked for; the cancel is asynchronous).
  std::string active;
  for (auto until = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < until;) {
    auto ok = pool->exec(
        ctx_, fmt::format("SELECT count(*) FROM pg_stat_activity WHERE query = '{}' AND state = 'active'", sleeper));
    ASSERT_TRUE(ok) << ok.error().text();
    active = ok->value(0, 0);
    if (active == "0") break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(active, "0");
}

TEST_F(PoolTest, CancelEndsStatementWithCanceled) {
  auto pool = store_->DB();
  auto [ctx, cancel] = Context::with_cancel(ctx_);
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(200ms);
    c();
  });
  auto r = pool->exec(ctx, "SELECT pg_sleep(5)");
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Canceled);
  EXPECT_TRUE(pool->exec(ctx_, "SELECT 1"));
}

TEST_F(PoolTest, WaiterForBusyPoolGivesUpWhenItsContextEnds) {
  auto pool = store_->DB();
  store::applyPoolConfig(*pool, 1, 0, quorvane::base::Duration(0));
  auto held = pool->acquire(ctx_);
  ASSERT_TRUE(held);
  auto [ctx, cancel] = Context::with_timeout(ctx_, 150ms);
  auto t0 = std::chrono::steady_clock::now();
  auto r = pool->acquire(ctx);
  cancel();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::DeadlineExceeded);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

  // A waiter gets the connection once it is returned.
  std::thread t([&] {
    std::this_thread::sleep_for(100ms);
    held->release();
  });
  auto [ctx2, cancel2] = Context::with_timeout(ctx_, 5s);
  auto r2 = pool->exec(ctx2, "SELECT 1");
  cancel2();
  t.join();
  EXPECT_TRUE(r2);
  EXPECT_LE(pool->stats().open, 1);
}

TEST_F(PoolTest, OpenConnectionsNeverExceedTheLimit) {
  auto pool = store_->DB();
  store::applyPoolConfig(*pool, 3, 2, quorvane::base::Duration(0));
  std::atomic<int> peak{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 12; ++i) {
    ts.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        auto r = pool->exec(ctx_, "SELECT pg_sleep(0.01)");
        EXPECT_TRUE(r);
        int o = pool->stats().open;
        int p = peak.load();
        while (o > p && !peak.compare_exchange_weak(p, o)) {
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_LE(peak.load(), 3);
  EXPECT_LE(pool->stats().idle, 3);
}

// Connections returned above the idle limit are kept while the load goes on,
// so a steady load starts no new server sessions; once they have been idle
// for the grace time the surplus is closed down to the limit.
TEST_F(PoolTest, SteadyLoadOpensNoNewSessionsAndSurplusClosesAfterGrace) {
  auto pool = store_->DB();
  store::applyPoolConfig(*pool, 6, 1, quorvane::base::Duration(0));
  std::mutex mu;
  std::set<std::string> pids;
  auto run = [&](int rounds) {
    std::vector<std::thread> ts;
    for (int i = 0; i < 6; ++i) {
      ts.emplace_back([&] {
        for (int j = 0; j < rounds; ++j) {
          auto r = pool->exec(ctx_, "SELECT pg_backend_pid(), pg_sleep(0.002)");
          ASSERT_TRUE(r) << r.error().text();
          std::lock_guard g(mu);
          pids.insert(std::string(r->value(0, 0)));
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
      auto l = pool->acquire(ctx_);
      ASSERT_TRUE(l) << l.error().text();
      auto r = (*l)->exec(ctx_, "SELECT pg_backend_pid()");
      ASSERT_TRUE(r) << r.error().text();
      warm.insert(std::string(r->value(0, 0)));
      held.push_back(std::move(*l));
    }
  }
  ASSERT_EQ(warm.size(), 6u);
  EXPECT_EQ(pool->stats().idle, 6);
  for (int k = 0; k < 3; ++k) run(40);
  for (const auto& p : pids) EXPECT_TRUE(warm.count(p)) << "new server session " << p << " under steady load";
  EXPECT_LE(pool->stats().open, 6);

  // Idle past the grace time: the next statement leaves the limit's worth.
  pool->set_idle_grace(std::chrono::milliseconds(300));
  std::this_thread::sleep_for(400ms);
  auto r = pool->exec(ctx_, "SELECT pg_backend_pid()");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(warm.count(std::string(r->value(0, 0))));
  auto st = pool->stats();
  EXPECT_EQ(st.open, 1);
  EXPECT_EQ(st.idle, 1);
}

// Many callers on a small pool, some of them discarding their connection and
// some giving up early: every patient caller is served, nobody hangs, the
// limit holds, and waiters that leave do not take a hand-over with them.
TEST_F(PoolTest, ManyWaitersOnSmallPoolAreAllServed) {
  auto pool = store_->DB();
  store::applyPoolConfig(*pool, 2, 1, quorvane::base::Duration(0));
  std::atomic<int> peak{0}, served{0}, gave_up{0}, failed{0};
  auto note_open = [&] {
    int o = pool->stats().open;
    int p = peak.load();
    while (o > p && !peak.compare_exchange_weak(p, o)) {
    }
  };
  constexpr int kThreads = 48, kRounds = 6;
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i) {
    ts.emplace_back([&, i] {
      for (int j = 0; j < kRounds; ++j) {
        // Every fourth caller gives up after a few milliseconds.
        bool impatient = (i + j) % 4 == 0;
        auto [ctx, cancel] = Context::with_timeout(ctx_, impatient ? 3ms : 30s);
        auto l = pool->acquire(ctx);
        note_open();
        if (!l) {
          if (impatient && l.error().kind() == ErrorKind::DeadlineExceeded) {
            ++gave_up;
          } else {
            ++failed;
            ADD_FAILURE() << l.error().text();
          }
          cancel();
          continue;
        }
        auto r = (*l)->exec(ctx_, "SELECT pg_sleep(0.002)");
        if (!r) ++failed;
        if ((i + j) % 5 == 0) l->discard();  // a new connection replaces it
        l->release();
        ++served;
        cancel();
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(served.load() + gave_up.load(), kThreads * kRounds);
  EXPECT_GE(served.load(), kThreads * kRounds * 3 / 4 - 1);
  EXPECT_LE(peak.load(), 2);
  auto st = pool->stats();
  EXPECT_EQ(st.in_use, 0);
  EXPECT_LE(st.open, 2);
  EXPECT_GT(st.waits, 0);

  // Callers still queued when the pool closes leave at once.
  auto a = pool->acquire(ctx_);
  auto b = pool->acquire(ctx_);
  ASSERT_TRUE(a && b);
  std::vector<std::thread> late;
  std::atomic<int> closed_seen{0};
  for (int i = 0; i < 8; ++i) {
    late.emplace_back([&] {
      auto [ctx, cancel] = Context::with_timeout(ctx_, 30s);
      auto l = pool->acquire(ctx);
      cancel();
      if (!l && l.error().text() == "database is closed") ++closed_seen;
    });
  }
  while (pool->stats().waits < st.waits + 8) std::this_thread::sleep_for(1ms);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(pool->close());
  for (auto& t : late) t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(closed_seen.load(), 8);
  a->release();
  b->release();
  EXPECT_EQ(pool->stats().open, 0);
}

// A statement run again on a connection is prepared there; it keeps working
// when its table changes shape, when the server forgets it, and in a transaction.
TEST_F(PoolTest, PreparedStatementsStayCorrect) {
  auto pool = store_->DB();
  store::applyPoolConfig(*pool, 1, 1, quorvane::base::Duration(0));
  sql("CREATE TABLE prep (a int, t text)");
  sql("INSERT INTO prep VALUES (1, 'one'), (2, 'two')");
  const std::string q = "SELECT * FROM prep WHERE a = $1";
  auto run = [&](int a) { return pool->exec(ctx_, q, {pg::i64(a)}); };
  for (int i = 0; i < 4; ++i) {
    auto r = run(1 + i % 2);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->size(), 1);
    EXPECT_EQ(r->value(0, 1), i % 2 ? "two" : "one");
  }
  EXPECT_EQ(count("SELECT count(*) FROM pg_prepared_statements WHERE statement = 'SELECT * FROM prep WHERE a = $1'"),
            1);

  // The result columns change under the prepared statement.
  sql("ALTER TABLE prep ADD COLUMN b int DEFAULT 7");
  auto r = run(2);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->columns(), 3);
  EXPECT_EQ(r->value(0, 2), "7");

  // Inside a transaction the text runs as it is.
  {
    auto tx = pool->begin(ctx_);
    ASSERT_TRUE(tx);
    auto in = tx->exec(ctx_, q, {pg::i64(1)});
    ASSERT_TRUE(in) << in.error().text();
    EXPECT_EQ(in->value(0, 1), "one");
    ASSERT_TRUE(tx->commit(ctx_));
  }

  // The server forgets every prepared statement.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(1));
  {
    auto l = pool->acquire(ctx_);
    ASSERT_TRUE(l);
    ASSERT_TRUE((*l)->exec_simple(ctx_, "DEALLOCATE ALL"));
  }
  for (int i = 0; i < 3; ++i) {
    auto again = run(2);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->value(0, 1), "two");
  }
  EXPECT_EQ(pool->stats().open, 1);

  // A text that does not parse fails the same way every time.
  for (int i = 0; i < 3; ++i) {
    auto bad = pool->exec(ctx_, "SELEC a FROM prep WHERE a = $1", {pg::i64(1)});
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().text().find("syntax error"), std::string::npos) << bad.error().text();
  }
}

// The hot statements, once prepared, keep index plans when the server
// switches to a generic plan (it may after five runs).
TEST_F(PoolTest, PreparedHotStatementsUseIndexesWithGenericPlans) {
  migrate();
  auto pool = store_->DB();
  store::applyPoolConfig(*pool, 1, 1, quorvane::base::Duration(0));
  sql("INSERT INTO reputation_entries (subject_type, subject_value, verdict, scope_kind, scope_value, confidence, "
      "source, evidence, hit_count, created_at, updated_at) "
      "SELECT 'domain', 'd' || i || '.example.net', 'allow', 'global', '', 0.9, 'human', 'seed', 0, now(), now() "
      "FROM generate_series(1, 20000) i");
  sql("INSERT INTO greylist_triplets (net24, sender_domain, recipient, first_seen, last_seen, pass_count) "
      "SELECT '10.0.' || (i % 250) || '.0/24', 's' || i || '.example.com', 'u' || i || '@example.org', now(), now(), 0 "
      "FROM generate_series(1, 20000) i");
  sql("ANALYZE reputation_entries");
  sql("ANALYZE greylist_triplets");

  namespace d = quorvane::domain;
  auto rep = store_->Reputation();
  auto grey = store_->Greylist();
  for (int i = 1; i <= 8; ++i) {
    auto found = rep->Lookup(ctx_, d::SenderID{fmt::format("x@d{}.example.net", i), fmt::format("d{}.example.net", i)},
                             "bob@example.org");
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(found->size(), 1u);
    d::GreylistKey k{fmt::format("10.0.{}.0/24", i), fmt::format("s{}.example.com", i),
                     fmt::format("u{}@example.org", i)};
    auto g = grey->Get(ctx_, k);
    ASSERT_TRUE(g) << g.error().text();
    EXPECT_TRUE(g->has_value());
    ASSERT_TRUE(grey->Upsert(ctx_, k, pg::now()));
    auto n = grey->IncrPass(ctx_, k);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(*n, 1);
  }

  auto l = pool->acquire(ctx_);
  ASSERT_TRUE(l);
  auto stmts = (*l)->exec_simple(ctx_,
                                 "SELECT name, statement, cardinality(parameter_types) FROM pg_prepared_statements "
                                 "WHERE statement LIKE '%reputation_entries%' OR statement LIKE '%greylist_triplets%'");
  ASSERT_TRUE(stmts) << stmts.error().text();
  EXPECT_GE(stmts->size(), 4);  // lookup, get, the id look-up, the updates
  ASSERT_TRUE((*l)->exec_simple(ctx_, "SET plan_cache_mode = force_generic_plan"));
  for (int i = 0; i < stmts->size(); ++i) {
    std::string args;
    for (int k = std::stoi(std::string(stmts->value(i, 2))); k > 0; --k) args += args.empty() ? "NULL" : ", NULL";
    auto plan = (*l)->exec_simple(ctx_, "EXPLAIN EXECUTE " + std::string(stmts->value(i, 0)) + "(" + args + ")");
    ASSERT_TRUE(plan) << plan.error().text();
    std::string text;
    for (int j = 0; j < plan->size(); ++j) text += std::string(plan->value(j, 0)) + "\n";
    if (std::getenv("QV_SHOW_PLANS")) std::cerr << stmts->value(i, 1) << "\n" << text;
    EXPECT_EQ(text.find("Seq Scan"), std::string::npos) << stmts->value(i, 1) << "\n" << text;
    EXPECT_NE(text.find("Index"), std::string::npos) << stmts->value(i, 1) << "\n" << text;
  }
  ASSERT_TRUE((*l)->exec_simple(ctx_, "RESET plan_cache_mode"));
}

TEST_F(PoolTest, ConnectionLeftInTransactionIsNotReused) {
  auto pool = store_->DB();
  {
    auto l = pool->acquire(ctx_);
    ASSERT_TRUE(l);
    ASSERT_TRUE((*l)->exec_simple(ctx_, "BEGIN"));
    ASSERT_TRUE((*l)->exec(ctx_, "CREATE TABLE left_open (x int)"));
  }
  EXPECT_EQ(pool->stats().open, 0);
  // The open transaction was never committed.
  EXPECT_EQ(count("SELECT count(*) FROM pg_tables WHERE tablename = 'left_open'"), 0);

  // A transaction object rolls back when dropped.
  {
    auto tx = pool->begin(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->exec(ctx_, "CREATE TABLE dropped_tx (x int)"));
  }
  EXPECT_EQ(count("SELECT count(*) FROM pg_tables WHERE tablename = 'dropped_tx'"), 0);
  EXPECT_EQ(pool->stats().in_use, 0);
}

TEST_F(PoolTest, UniqueViolationIsConstraintKindAndQuotesNoValues) {
  sql("CREATE TABLE u (v text UNIQUE)");
  sql("INSERT INTO u VALUES ('secret-value-123')");
  auto r = store_->DB()->exec(ctx_, "INSERT INTO u VALUES ($1)", {pg::text("secret-value-123")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Constraint);
  EXPECT_NE(r.error().text().find("SQLSTATE 23505"), std::string::npos) << r.error().text();
  EXPECT_EQ(r.error().text().find("secret-value-123"), std::string::npos) << r.error().text();
}

TEST_F(PoolTest, SessionSettingsAndTimestampOffsets) {
  auto r =
      sql("SELECT current_setting('DateStyle'), current_setting('extra_float_digits'), "
          "'2026-12-16 10:00:00.5+05:30'::timestamptz AT TIME ZONE 'UTC', 0.1::float8");
  ASSERT_EQ(r.size(), 1);
  EXPECT_EQ(r.value(0, 0).substr(0, 3), "ISO");
  EXPECT_EQ(r.value(0, 1), "3");
  EXPECT_EQ(r.value(0, 3), "0.1");

  // The offset the server writes is kept; the instant is what was sent.
  auto l = store_->DB()->acquire(ctx_);
  ASSERT_TRUE(l);
  ASSERT_TRUE((*l)->exec(ctx_, "SET TIME ZONE 'Asia/Kolkata'"));
  quorvane::base::Time t;
  t.unix_sec = 1797400000;
  t.nsec = 123456000;
  auto back = (*l)->exec(ctx_, "SELECT $1::timestamptz", {pg::time(t)});
  ASSERT_TRUE(back);
  pg::RowReader rd(*back, 0);
  auto got = rd.time();
  ASSERT_TRUE(rd.status());
  EXPECT_EQ(got, t);
  EXPECT_EQ(got.offset, 19800);
  (void)(*l)->exec(ctx_, "RESET TIME ZONE");
}

TEST_F(PoolTest, BadPasswordErrorDoesNotShowIt) {
  auto e = qvtest::pg_env();
  std::string bad =
      "postgres://qv:Sup3rS3cretPw@" + e["QV_TEST_PG_HOST"] + ":" + e["QV_TEST_PG_PORT"] + "/qv?sslmode=disable";
  auto st = store::Store::New(bad, 0);
  ASSERT_TRUE(st);  // nothing is checked before the first statement
  auto r = (*st)->Greylist()->Get(ctx_, {"192.0.2", "example.org", "a@example.net"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().find("Sup3rS3cretPw"), std::string::npos) << r.error().text();
  EXPECT_NE(r.error().text().find("password authentication failed"), std::string::npos) << r.error().text();

  // An unencoded "@" in the password makes libpq read part of it as the host.
  auto odd = store::Store::New("postgres://qv:Sup3r@S3cretPw@127.0.0.1:" + e["QV_TEST_PG_PORT"] + "/qv", 0);
  ASSERT_TRUE(odd);
  auto r3 = (*odd)->Decision()->Search(ctx_, {});
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().text().find("S3cretPw"), std::string::npos) << r3.error().text();

  auto malformed = store::Store::New("host=127.0.0.1 password Sup3rS3cretPw", 0);
  ASSERT_TRUE(malformed);
  auto r2 = (*malformed)->Decision()->Search(ctx_, {});
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().text().find("Sup3rS3cretPw"), std::string::npos) << r2.error().text();
}

TEST_F(PoolTest, ExpiredAndTerminatedConnectionsAreReplaced) {
  auto pool = store_->DB();
  // Long enough that two statements in a row fit in it on a slow machine.
  store::applyPoolConfig(*pool, 0, 0, std::chrono::milliseconds(1000));
  auto pid = [&] {
    auto r = pool->exec(ctx_, "SELECT pg_backend_pid()");
    EXPECT_TRUE(r);
    return r ? std::string(r->value(0, 0)) : std::string();
  };
  std::string first = pid();
  EXPECT_EQ(pid(), first);  // reused while young
  std::this_thread::sleep_for(1050ms);
  std::string second = pid();
  EXPECT_NE(second, first);  // past its lifetime: replaced

  // A pooled connection that the server ended is noticed before use.
  auto kill = admin_->exec(ctx_, "SELECT pg_terminate_backend($1::int)", {pg::raw(second)});
  ASSERT_TRUE(kill) << kill.error().text();
  std::this_thread::sleep_for(50ms);
  auto after = pool->exec(ctx_, "SELECT 1");
  EXPECT_TRUE(after) << after.error().text();
}

TEST_F(PoolTest, UnreachableServerFailsAtFirstStatement) {
  auto st = store::Store::New("host=127.0.0.1 port=15449 user=qv password=x dbname=qv sslmode=disable", 0);
  ASSERT_TRUE(st);
  auto r = (*st)->Signature()->List(ctx_);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("15449"), std::string::npos) << r.error().text();
  EXPECT_EQ((*st)->DB()->stats().open, 0);
}

TEST_F(PoolTest, ClosedStoreRefusesLaterOperations) {
  migrate();
  ASSERT_TRUE(store_->Close());
  ASSERT_TRUE(store_->Close());  // twice is fine
  auto r = store_->Model()->Latest(ctx_, "bayes");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "database is closed");
}

}  // namespace
