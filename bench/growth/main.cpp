// How the operator's queries, the list lookup and the mail path's statements
// behave as the decisions table grows. Seeds decisions in steps (10^5, 10^6
// and 10^7 rows by default) with the spread of a busy site's month: 100,000
// recipients, 10^6 senders, 30 days, a few senders and recipients far busier
// than the rest. After each step it times, through the store's own
// repositories, the sender search, the recipient + sender + window search, the
// recipient search, the trace, the list lookup at RCPT for a sender domain
// with 5,000 recipient-scoped entries, the mail path's statements, and the
// whole day's count of `stats`, and prints p50/p99 of each.
//
//   growth_bench DSN [ROWS...]      QV_BENCH_ITER runs per query (300)
//
// Works in the database it is given (a throwaway one: bench/run-growth).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "schema/schema.hpp"
#include "store/pg.hpp"
#include "store/store.hpp"

namespace {

namespace d = quorvane::domain;
namespace pg = quorvane::store::pg;
namespace store = quorvane::store;
using quorvane::base::Context;
using quorvane::base::Duration;
using quorvane::base::Time;
using Clock = std::chrono::steady_clock;

constexpr int64_t Recipients = 100000;
constexpr int64_t Senders = 1000000;
constexpr int BulkEntries = 5000;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "growth_bench: %s\n", what.c_str());
  std::exit(1);
}

template <class R>
R Must(R r, std::string_view what) {
  if (!r) Die(fmt::format("{}: {}", what, r.error().Text()));
  return r;
}

// Skewed as real mail is: rank k of n is drawn with probability growing
// towards 0 (floor(n * u^2)), so rank 0 holds about 1/sqrt(n) of the rows.
std::string RecipientOf(int64_t k) {
  return fmt::format("u{}@d{}.example.org", k, k % 500);
}
std::string SenderOf(int64_t k) {
  return fmt::format("s{}@m{}.example.net", k, k % 20000);
}

Duration Hours(int h) {
  return std::chrono::duration_cast<Duration>(std::chrono::hours(h));
}

void Exec(pg::Pool& db, const Context& ctx, const std::string& sql, const pg::Params& p = {}) {
  Must(db.Exec(ctx, sql, p), sql.substr(0, 60));
}

void SeedLists(pg::Pool& db, const Context& ctx) {
  const std::string ins =
      "INSERT INTO reputation_entries (subject_type, subject_value, verdict, scope_kind, scope_value, confidence, "
      "source, evidence, hit_count, created_at, updated_at) ";
  // The list at large: global allow and deny domains, denied addresses.
  Exec(db, ctx,
       ins +
           "SELECT 'domain', 'm' || i || '.example.net', CASE WHEN i % 2 = 0 THEN 'allow' ELSE 'deny' END, "
           "'global', '', 0.9, 'human', '', 0, now(), now() FROM generate_series(0, 89999) i");
  Exec(db, ctx,
       ins +
           "SELECT 'address', 's' || i || '@m' || (i % 20000) || '.example.net', 'deny', 'global', '', 0.9, "
           "'human', '', 0, now(), now() FROM generate_series(0, 9999) i");
  // One sender domain that recipients allowed one by one.
  Exec(db, ctx,
       ins +
           "SELECT 'domain', 'bulk.example.net', 'allow', 'recipient', 'u' || i || '@d' || (i % 500) || "
           "'.example.org', 0.9, 'human', '', 0, now(), now() FROM generate_series(0, " +
           std::to_string(BulkEntries - 1) + ") i");
  Exec(db, ctx, ins + "VALUES ('domain', 'bulk.example.net', 'watch', 'global', '', 0.5, 'auto', '', 0, now(), now())");
  Exec(db, ctx,
       "INSERT INTO greylist_triplets (net24, sender_domain, recipient, first_seen, last_seen, pass_count) "
       "SELECT '10.' || (i % 250) || '.' || (i / 250 % 250) || '.0/24', 'm' || (i % 20000) || '.example.net', "
       "'u' || i || '@d' || (i % 500) || '.example.org', now() - interval '1 hour', now(), i % 2 "
       "FROM generate_series(0, 99999) i");
  Exec(db, ctx, "ANALYZE reputation_entries");
  Exec(db, ctx, "ANALYZE greylist_triplets");
}

// Rows [from, to) of the month, written in order of time as the mail path
// writes them (so a day's rows lie together on disk). The secondary indexes are dropped first and
// built again by the migration afterwards: building an index over sorted rows
// is far faster than keeping it up to date row by row.
void SeedDecisions(store::Store& st, const Context& ctx, int64_t from, int64_t to) {
  auto& db = *st.DB();
  for (const auto& ix : quorvane::schema::TableNamed("decisions").Indexes) {
    Exec(db, ctx, "DROP INDEX IF EXISTS " + quorvane::schema::QuoteIdent(ix.Name));
  }
  constexpr int64_t Batch = 1000000;
  for (int64_t lo = from; lo < to; lo += Batch) {
    int64_t hi = std::min(to, lo + Batch);
    Exec(db, ctx,
         "INSERT INTO decisions (queue_id, recipient, sender, subject, client_ip, stage, verdict, action, score, "
         "reason_code, reason_text, greylist_state, created_at) "
         "SELECT upper(to_hex(i)), 'u' || r || '@d' || (r % 500) || '.example.org', "
         "'s' || s || '@m' || (s % 20000) || '.example.net', 'Subject line of message ' || i, "
         "'10.' || (s % 250) || '.' || (i % 250) || '.1', (ARRAY['mail', 'rcpt', 'eom', 'eom'])[1 + i % 4], "
         "(ARRAY['unknown', 'allow', 'deny', 'watch'])[1 + (i / 7) % 4], "
         "(ARRAY['accept', 'tag', 'quarantine', 'tempfail', 'reject'])[1 + (i / 3) % 5], (i % 100) / 10.0, "
         "'score', 'combined score below the threshold', (ARRAY['', 'pass', 'new'])[1 + i % 3], "
         "now() - interval '30 days' + (i - $5 + random()) * interval '30 days' / ($6 - $5) "
         "FROM (SELECT i, floor($3::float8 * random() ^ 2)::bigint AS r, "
         "floor($4::float8 * random() ^ 2)::bigint AS s FROM generate_series($1::bigint, $2::bigint - 1) i) g",
         {pg::I64(lo), pg::I64(hi), pg::I64(Recipients), pg::I64(Senders), pg::I64(from), pg::I64(to)});
  }
  Must(st.Migrate(ctx), "migrate");
  Exec(db, ctx, "VACUUM ANALYZE decisions");
}

struct Figure {
  std::string Name;
  double P50 = 0, P99 = 0, Max = 0;   // the second pass: the pages it needs are in memory
  double FirstP99 = 0, FirstMax = 0;  // the first pass over the same values
  int Runs = 0;
};

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Runs the same sequence of values twice: the first pass reads what is not in
// memory yet (as an operator's first look at a sender does), the second shows
// the query's own cost.
Figure Timed(const std::string& name, int runs, const std::function<void(int)>& once) {
  Figure f{name};
  f.Runs = runs;
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<double> ms;
    ms.reserve(static_cast<size_t>(runs));
    for (int i = 0; i < runs; ++i) {
      auto t0 = Clock::now();
      once(i);
      ms.push_back(Ms(Clock::now() - t0));
    }
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) {
      return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))];
    };
    if (pass == 0) {
      f.FirstP99 = at(0.99);
      f.FirstMax = ms.back();
    } else {
      f.P50 = at(0.50);
      f.P99 = at(0.99);
      f.Max = ms.back();
    }
  }
  return f;
}

std::vector<Figure> Measure(store::Store& st, const Context& ctx, int runs) {
  std::vector<Figure> out;
  auto dec = st.Decision();
  auto rep = st.Reputation();
  auto grey = st.Greylist();
  // The same values for the same run number, in both passes.
  auto skewed = [](int64_t n, int i, int salt) {
    std::mt19937_64 rng(static_cast<uint64_t>(i) * 1000003u + static_cast<uint64_t>(salt));
    double u = std::uniform_real_distribution<double>(0, 1)(rng);
    return static_cast<int64_t>(static_cast<double>(n) * u * u);
  };
  Time now = pg::Now();

  // The busiest senders and recipients are the searches that grew.
  out.push_back(Timed("search by sender (busiest 20), newest 50", runs, [&](int i) {
    quorvane::ports::DecisionFilter f;
    f.Sender = SenderOf(i % 20);
    f.Limit = 50;
    Must(dec->Search(ctx, f), "search by sender");
  }));
  out.push_back(Timed("search by recipient + sender + 7 days, newest 50", runs, [&](int i) {
    quorvane::ports::DecisionFilter f;
    f.Recipient = RecipientOf(i % 20);
    f.Sender = SenderOf(i / 20 % 20);
    f.Since = now.Add(-Hours(24 * 7));
    f.Until = now;
    f.Limit = 50;
    Must(dec->Search(ctx, f), "search by recipient and sender");
  }));
  out.push_back(Timed("search by recipient (busiest 20), newest 50", runs, [&](int i) {
    quorvane::ports::DecisionFilter f;
    f.Recipient = RecipientOf(i % 20);
    f.Limit = 50;
    Must(dec->Search(ctx, f), "search by recipient");
  }));
  out.push_back(Timed("trace: a recipient's last 7 days, newest 100", runs, [&](int i) {
    Must(dec->ListByRecipient(ctx, RecipientOf(skewed(Recipients, i, 1)), now.Add(-Hours(24 * 7)), 100), "trace");
  }));
  out.push_back(Timed("list lookup at RCPT, sender domain with 5,000 recipient entries", runs, [&](int i) {
    auto r = Must(rep->Lookup(ctx, d::SenderID{"news@bulk.example.net", "bulk.example.net"},
                              RecipientOf(skewed(Recipients, i, 2))),
                  "lookup");
    if (r->empty()) Die("lookup found no global entry");
  }));
  out.push_back(Timed("mail path: list lookup (address + domain + recipient)", runs, [&](int i) {
    int64_t s = skewed(Senders, i, 3);
    auto snd = SenderOf(s);
    Must(rep->Lookup(ctx, d::SenderID{snd, snd.substr(snd.find('@') + 1)}, RecipientOf(skewed(Recipients, i, 4))),
         "lookup");
  }));
  out.push_back(Timed("mail path: greylist get", runs, [&](int i) {
    int64_t k = (i + 1) * 7919 % 100000;
    d::GreylistKey key{fmt::format("10.{}.{}.0/24", k % 250, k / 250 % 250), fmt::format("m{}.example.net", k % 20000),
                       RecipientOf(k)};
    Must(grey->Get(ctx, key), "greylist get");
  }));
  out.push_back(Timed("mail path: decision insert", runs, [&](int i) {
    d::Decision x;
    x.QueueID = fmt::format("B{:X}", i + 100);
    x.Recipient = RecipientOf(skewed(Recipients, i, 5));
    x.Sender = SenderOf(skewed(Senders, i, 6));
    x.Subject = "Subject line of a benchmark message";
    x.ClientIP = "10.1.2.3";
    x.Stage = d::Stage::Rcpt;
    x.Verdict = d::Verdict::Unknown;
    x.Action = d::Action::Accept;
    x.ReasonCode = "score";
    Must(dec->Record(ctx, x), "record");
  }));
  out.push_back(Timed("stats: the last 24 hours counted", std::max(3, runs / 100),
                      [&](int) { Must(dec->CountSince(ctx, pg::Now().Add(-Hours(24))), "count"); }));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Die("usage: growth_bench DSN [ROWS...]");
  std::vector<int64_t> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::stoll(argv[i]));
  if (sizes.empty()) sizes = {100000, 1000000, 10000000};
  std::sort(sizes.begin(), sizes.end());
  int runs = 300;
  if (const char* it = std::getenv("QV_BENCH_ITER")) runs = std::max(20, std::atoi(it));

  Context ctx;
  auto st = Must(store::Store::New(argv[1], 768, {store::WithPoolConfig({4, 4, {}})}), "open store");
  auto& s = **st;
  Must(s.Migrate(ctx), "migrate");
  SeedLists(*s.DB(), ctx);

  std::printf(
      "| Rows | Query | p50 ms | p99 ms | max ms | first pass p99 ms | first pass max ms | runs |\n"
      "|---|---|---|---|---|---|---|---|\n");
  std::fflush(stdout);
  int64_t have = 0;
  for (int64_t n : sizes) {
    auto t0 = Clock::now();
    SeedDecisions(s, ctx, have, n);
    have = n;
    auto size = Must(s.DB()->Exec(ctx, "SELECT pg_size_pretty(pg_total_relation_size('decisions'))"), "size");
    std::fprintf(stderr, "growth_bench: %lld rows seeded and indexed in %.0f s, decisions take %s\n",
                 static_cast<long long>(n), Ms(Clock::now() - t0) / 1000, std::string(size->Value(0, 0)).c_str());
    for (const auto& f : Measure(s, ctx, runs)) {
      std::printf("| %lld | %s | %.2f | %.2f | %.2f | %.2f | %.2f | %d |\n", static_cast<long long>(n), f.Name.c_str(),
                  f.P50, f.P99, f.Max, f.FirstP99, f.FirstMax, f.Runs);
    }
    std::fflush(stdout);
  }
  (void)s.Close();
  return 0;
}
