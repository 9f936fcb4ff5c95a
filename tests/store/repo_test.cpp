/*
 * Integration tests for the store's Postgres repositories, run by the PgTest fixture against a
 * freshly migrated schema. Tests write through a repository, then check the results both through
 * its own readers and with raw SQL via Count and Sql. Sql also plants rows no repository would
 * write, such as capitalised or out-of-set values. WatchDecisionInserts narrows the pool to one
 * connection and adds a trigger on decisions, so tests can observe commit settings, transaction
 * boundaries and server-side refusals. HotPathTest compares the server's scan counters before and
 * after the hot reads and writes.
 */
#include <algorithm>

#include "support/pg.hpp"
#include "support/enums.hpp"

namespace {

using quorvane::base::ErrorKind;
using quorvane::base::Time;
namespace pg = quorvane::store::pg;
namespace d = quorvane::domain;
using namespace std::chrono_literals;

// Builds a Time from whole seconds plus microseconds, with Nsec in nanoseconds: At(5, 3) gives
// UnixSec 5 and Nsec 3000. Tests use microsecond steps, which is the precision Postgres timestamps
// keep.
Time At(int64_t sec, int32_t usec = 0) {
  Time t;
  t.UnixSec = sec;
  t.Nsec = usec * 1000;
  return t;
}

// Fixture for all repository tests. The base provides store_ and ctx_, and SetUp migrates only
// when the base neither skipped nor failed fatally.
class RepoTest : public qvtest::PgTest {
 protected:
  void SetUp() override {
    qvtest::PgTest::SetUp();
    if (!IsSkipped() && !HasFatalFailure()) Migrate();
  }
  // One pooled connection whose session asks for durable commits (the test
  // cluster skips flushes altogether); every decision insert notes in `seen`
  // the commit setting it runs under, and the server refuses the row of
  // refused@example.net.
  void WatchDecisionInserts() {
    // With a single pooled connection, the SET below reaches every later statement of the store. A
    // larger pool could run a statement on a connection that never saw it.
    quorvane::store::ApplyPoolConfig(*store_->DB(), 1, 1, quorvane::base::Duration(0));
    ASSERT_TRUE(store_->DB()->Exec(ctx_, "SET synchronous_commit TO on"));
    Sql("CREATE TABLE seen (recipient text, sync text)");
    // The note is inserted in the same transaction as the decision row. An insert that rolls back
    // therefore leaves no seen row, and seen counts only inserts that committed.
    Sql("CREATE FUNCTION note_row() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "IF NEW.recipient = 'refused@example.net' THEN RAISE EXCEPTION 'refused here'; END IF; "
        "INSERT INTO seen VALUES (NEW.recipient, current_setting('synchronous_commit')); RETURN NEW; END $$");
    Sql("CREATE TRIGGER note BEFORE INSERT ON decisions FOR EACH ROW EXECUTE FUNCTION note_row()");
  }
};

// ---- Greylist -------------------------------------------------------------------

TEST_F(RepoTest, GreylistLifecycle) {
  auto g = store_->Greylist();
  d::GreylistKey k{"192.0.2", "example.org", "Bob@example.net"};
  // The outer result tells a failed read from a successful one; the inner optional is empty when
  // the triplet is absent.
  auto none = g->Get(ctx_, k);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // IncrPass on an unknown key succeeds with 0 and creates no row, as the count below shows.
  auto zero = g->IncrPass(ctx_, k);
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, 0);
  EXPECT_EQ(Count("SELECT count(*) FROM greylist_triplets"), 0);

  // The 123456 microseconds survive the round trip: FirstSeen and LastSeen compare equal to t1 in
  // full.
  Time t1 = At(1797400000, 123456);
  ASSERT_TRUE(g->Upsert(ctx_, k, t1));
  auto got = g->Get(ctx_, k);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->FirstSeen, t1);
  EXPECT_EQ((*got)->LastSeen, t1);
  EXPECT_EQ((*got)->PassCount, 0);
  EXPECT_EQ((*got)->Key, k);

  // Each IncrPass returns the count after its own increment: 1, 2 and then 3.
  for (int want = 1; want <= 3; ++want) {
    auto n = g->IncrPass(ctx_, k);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, want);
  }
  // An earlier time moves last_seen back; first_seen and the count stay.
  Time t0 = At(1797300000);
  ASSERT_TRUE(g->Upsert(ctx_, k, t0));
  got = g->Get(ctx_, k);
  EXPECT_EQ((*got)->LastSeen, t0);
  EXPECT_EQ((*got)->FirstSeen, t1);
  EXPECT_EQ((*got)->PassCount, 3);

  // A pass and the refresh in one write; none for a triplet that is not there,
  // and none is created.
  Time t2 = At(1797400200, 5);
  // The new count comes back inside an optional: 3 from the loop plus this pass gives 4.
  auto both = g->PassAndRefresh(ctx_, k, t2);
  ASSERT_TRUE(both && *both) << (both ? "no row" : both.error().Text());
  EXPECT_EQ(**both, 4);
  got = g->Get(ctx_, k);
  EXPECT_EQ((*got)->LastSeen, t2);
  EXPECT_EQ((*got)->FirstSeen, t1);
  EXPECT_EQ((*got)->PassCount, 4);
  // The stored key has Bob with a capital, so lower-case bob is missing. The result is success
  // with an empty optional, and the row count stays 1.
  auto missing = g->PassAndRefresh(ctx_, {"192.0.2", "example.org", "bob@example.net"}, t2);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_EQ(Count("SELECT count(*) FROM greylist_triplets"), 1);

  // Exact, case-sensitive key.
  auto other = g->Get(ctx_, {"192.0.2", "example.org", "bob@example.net"});
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
}

TEST_F(RepoTest, GreylistRefusesEmptyNetAndReportsLostRace) {
  auto g = store_->Greylist();
  // Only net24 has a minimum length. The error names the field and its rule, and its kind is
  // Validation.
  auto r = g->Upsert(ctx_, {"", "example.org", "a@example.net"}, At(1797400000));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Kind(), ErrorKind::Validation);
  EXPECT_EQ(r.error().Text(),
            "validator failed for field \"GreylistTriplet.net24\": value is less than the required length");
  // Empty sender domain and recipient pass validation and are stored.
  ASSERT_TRUE(g->Upsert(ctx_, {"192.0.2", "", ""}, At(1797400000)));
  EXPECT_EQ(Count("SELECT count(*) FROM greylist_triplets"), 1);

  // A second insert of a key (the loser of a race) gets the constraint error.
  Sql("INSERT INTO greylist_triplets (net24, first_seen, last_seen) VALUES ('198.51.100', now(), now())");
  // This raw insert repeats the key just planted, the same shape as a losing concurrent first
  // sight. The duplicate comes back as ErrorKind::Constraint.
  auto dup =
      store_->DB()->Exec(ctx_, "INSERT INTO greylist_triplets (net24, first_seen, last_seen) VALUES ($1, now(), now())",
                         {pg::Text("198.51.100")});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Kind(), ErrorKind::Constraint);
}

TEST_F(RepoTest, GreylistPurgeKeepsRowAtCutoff) {
  auto g = store_->Greylist();
  Time now = At(1797400000);
  ASSERT_TRUE(g->Upsert(ctx_, {"10.0.0", "a", "x"}, At(1797400000 - 3600)));          // at the cutoff
  ASSERT_TRUE(g->Upsert(ctx_, {"10.0.1", "a", "x"}, At(1797400000 - 3601, 999999)));  // a microsecond older
  // With a one-hour age the cutoff is 1797400000 - 3600 = 1797396400. The row seen at exactly
  // 1797396400 is kept, and the row at 1797396399.999999 is removed, so n is 1.
  auto n = g->PurgeExpired(ctx_, 1h, now);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  EXPECT_TRUE(*g->Get(ctx_, {"10.0.0", "a", "x"}));
}

// ---- Decisions ------------------------------------------------------------------

d::Decision Decision(std::string rcpt, Time t = {}) {
  // A row that passes validation, with Stage, Verdict and Action inside their sets. A zero
  // CreatedAt means the insert time, as DecisionRecordAndRead shows.
  d::Decision x;
  x.QueueID = "Q1";
  x.Recipient = std::move(rcpt);
  x.Sender = "s@example.org";
  x.Subject = "Hello";
  x.ClientIP = "192.0.2.7";
  x.Stage = d::Stage::Rcpt;
  x.Verdict = d::Verdict::Unknown;
  x.Action = d::Action::Accept;
  x.Score = 0.85;
  x.ReasonCode = "whatever";
  x.CreatedAt = t;
  return x;
}

// A pass written with its decision row: one statement, one durable commit,
// only when the triplet still has the count it was read with; otherwise, or
// when the row is refused, nothing at all is written.
TEST_F(RepoTest, GreylistPassAndRecordWriteBothOrNothing) {
  // Must run before any repository statement, so that every statement uses the single connection
  // with the session setting and the trigger.
  WatchDecisionInserts();
  // An ASSERT failure inside WatchDecisionInserts returns only from that helper, so the test has
  // to check for it and stop here.
  if (HasFatalFailure()) return;
  auto g = store_->Greylist();
  const d::GreylistKey k{"192.0.2.0/24", "example.org", "bob@example.net"};
  ASSERT_TRUE(g->Upsert(ctx_, k, At(1797400000)));
  // Every row carries CreatedAt 1797400100.000003 whatever the pass time, so the listed rows can
  // be compared with that exact value.
  auto row = [&](std::string rcpt, std::string state) {
    auto x = Decision(std::move(rcpt), At(1797400100, 3));
    x.GreylistState = std::move(state);
    x.Refs = {{"entry", "7"}};
    return x;
  };

  // seen is the pass count the caller read. PassAndRecord writes only while the stored count still
  // equals it, so each round expects seen + 1 back.
  for (int64_t seen = 0; seen < 3; ++seen) {  // prepared from the second run on
    SCOPED_TRACE(seen);
    auto n = g->PassAndRecord(ctx_, k, At(1797400100 + seen), seen,
                              row("bob@example.net", fmt::format("passed:{}", seen + 1)));
    ASSERT_TRUE(n) << n.error().Text();
    ASSERT_TRUE(*n);
    EXPECT_EQ(**n, seen + 1);
    auto got = g->Get(ctx_, k);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->PassCount, seen + 1);
    EXPECT_EQ((*got)->LastSeen, At(1797400100 + seen));
    EXPECT_EQ((*got)->FirstSeen, At(1797400000));
  }
  // A zero time and limit 0 list every row of the recipient. All three are there because each
  // round committed its row.
  auto rows = store_->Decision()->ListByRecipient(ctx_, "bob@example.net", Time{}, 0);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].CreatedAt, At(1797400100, 3));
  EXPECT_EQ((*rows)[0].Score, 0.85);
  EXPECT_EQ((*rows)[0].Refs, (d::TextMap{{"entry", "7"}}));
  EXPECT_EQ(Count("SELECT count(*) FROM decisions WHERE greylist_state IN ('passed:1', 'passed:2', 'passed:3')"), 3);
  EXPECT_EQ(Count("SELECT count(*) FROM seen WHERE sync = 'on'"), 3);  // the session's durable commit
  // The triplet's last update and the last row are one transaction.
  EXPECT_EQ(Count("SELECT count(*) FROM decisions d, greylist_triplets g WHERE d.greylist_state = 'passed:3' "
                  "AND d.xmin::text = g.xmin::text"),
            1);

  // The count has moved, the triplet is unknown, the row is refused by its
  // values or by the server: nothing of either is written.
  auto moved = g->PassAndRecord(ctx_, k, At(1797400200), 1, row("bob@example.net", "passed:2"));
  // The stored count is 3 but the caller claims 1. A stale read is reported as success with no
  // value, not as an error.
  ASSERT_TRUE(moved);
  EXPECT_FALSE(*moved);
  auto unknown = g->PassAndRecord(ctx_, d::GreylistKey{"192.0.2.0/24", "example.org", "carol@example.net"},
                                  At(1797400200), 0, row("carol@example.net", "passed:1"));
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
  // An empty Action fails validation before any statement. Unlike Record, PassAndRecord reports
  // this as an empty result rather than an error.
  auto invalid = row("bob@example.net", "passed:4");
  invalid.Action = {};
  auto refused_by_values = g->PassAndRecord(ctx_, k, At(1797400200), 3, invalid);
  ASSERT_TRUE(refused_by_values);
  EXPECT_FALSE(*refused_by_values);
  // The claimed count 3 is right, so the statement reaches the server and the trigger's exception
  // aborts it. The error carries the server's message text.
  auto refused = g->PassAndRecord(ctx_, k, At(1797400200), 3, row("refused@example.net", "passed:4"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("refused here"), std::string::npos) << refused.error().Text();
  // After the four refusals the triplet still has count 3 and the LastSeen of the last round,
  // 1797400100 + 2.
  EXPECT_EQ(g->Get(ctx_, k)->value().PassCount, 3);
  EXPECT_EQ(g->Get(ctx_, k)->value().LastSeen, At(1797400102));
  EXPECT_EQ(Count("SELECT count(*) FROM decisions"), 3);
  EXPECT_EQ(Count("SELECT count(*) FROM greylist_triplets"), 1);
}

// A first sight written with its deferral's row: both in one transaction, or
// nothing, with a lost race reported as the constraint error it is.
TEST_F(RepoTest, GreylistCreateAndRecordWriteBothOrNothing) {
  auto g = store_->Greylist();
  const d::GreylistKey k{"192.0.2.0/24", "example.org", "bob@example.net"};
  auto row = Decision("bob@example.net", At(1797400100, 3));
  row.GreylistState = "deferred";
  // Each round truncates both tables so the key is new again. The round offset in the time shows
  // that each row was written by its own round.
  for (int round = 0; round < 3; ++round) {  // prepared from the second run on
    SCOPED_TRACE(round);
    Sql("TRUNCATE decisions, greylist_triplets");
    auto made = g->CreateAndRecord(ctx_, k, At(1797400000 + round), row);
    ASSERT_TRUE(made) << made.error().Text();
    EXPECT_TRUE(*made);
    auto got = g->Get(ctx_, k);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->FirstSeen, At(1797400000 + round));
    EXPECT_EQ((*got)->LastSeen, At(1797400000 + round));
    EXPECT_EQ((*got)->PassCount, 0);
    // Rows written in one transaction share xmin, so one matching pair means the triplet and its
    // deferral row committed together.
    EXPECT_EQ(Count("SELECT count(*) FROM decisions d, greylist_triplets g WHERE d.greylist_state = 'deferred' "
                    "AND d.xmin::text = g.xmin::text"),
              1);
  }
  // Another first sight of the key won: the constraint error, no row.
  auto lost = g->CreateAndRecord(ctx_, k, At(1797400500), row);
  // The key is still there from the last round, so this first sight loses with
  // ErrorKind::Constraint. Its decision row goes with it, as the final count of 1 shows.
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().Kind(), ErrorKind::Constraint);
  // An empty network or a row refused by its values: nothing written, no error.
  auto no_net = g->CreateAndRecord(ctx_, d::GreylistKey{"", "example.org", "carol@example.net"}, At(1797400500), row);
  // An empty net24 fails the triplet's own validation, which CreateAndRecord reports as success
  // with a false value.
  ASSERT_TRUE(no_net);
  EXPECT_FALSE(*no_net);
  auto invalid = row;
  // Clearing Verdict makes the row invalid. The new carol key is not written either, so the
  // triplet count stays at 1.
  invalid.Verdict = {};
  auto refused = g->CreateAndRecord(ctx_, d::GreylistKey{"192.0.2.0/24", "example.org", "carol@example.net"},
                                    At(1797400500), invalid);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  EXPECT_EQ(Count("SELECT count(*) FROM decisions"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM greylist_triplets"), 1);
}

TEST_F(RepoTest, DecisionRecordAndRead) {
  auto r = store_->Decision();
  auto x = Decision("a@example.net", At(1797400000, 5));
  x.Refs = {{"entry", "42"}, {"sig", "x"}};
  x.GreylistState = "passed";
  ASSERT_TRUE(r->Record(ctx_, x));
  auto y = Decision("a@example.net");  // zero time: the insert time
  // before is read between the two inserts. y's insert-time CreatedAt must be at or after it,
  // which puts y first in the newest-first list.
  Time before = pg::Now();
  ASSERT_TRUE(r->Record(ctx_, y));

  auto list = r->ListByRecipient(ctx_, "a@example.net", Time{}, 0);
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_GE((*list)[0].CreatedAt, before);  // newest first
  EXPECT_TRUE((*list)[0].Refs.empty());
  // An empty Refs map is stored as SQL NULL. x has refs and y has none, so exactly one row is
  // null.
  EXPECT_EQ(Count("SELECT count(*) FROM decisions WHERE refs IS NULL"), 1);
  const auto& old = (*list)[1];
  EXPECT_EQ(old.CreatedAt, x.CreatedAt);
  EXPECT_EQ(old.Refs, x.Refs);
  EXPECT_EQ(old.Score, 0.85);
  EXPECT_EQ(old.GreylistState, "passed");
  EXPECT_EQ(old.ReasonCode, "whatever");
  EXPECT_GT(old.ID, 0);

  auto lower = r->ListByRecipient(ctx_, "A@example.net", Time{}, 0);
  ASSERT_TRUE(lower);
  EXPECT_TRUE(lower->empty());
  // The last argument limits the rows. 0 lists all of them, and 1 returns only the newest.
  auto one = r->ListByRecipient(ctx_, "a@example.net", Time{}, 1);
  EXPECT_EQ(one->size(), 1u);
}

// Rows written together commit once, durably (the session's own setting, not
// a local one); a row the server refuses costs only itself, with the error
// Record gives it, and a row refused by its values never reaches the server.
TEST_F(RepoTest, DecisionRowsRecordedTogetherCommitOnceAndFailOneByOne) {
  WatchDecisionInserts();
  if (HasFatalFailure()) return;
  auto r = store_->Decision();

  for (int round = 0; round < 3; ++round) {  // the insert is prepared from its second run
    SCOPED_TRACE(round);
    Sql("TRUNCATE decisions, seen");
    // RecordAll returns one status per input row, in input order.
    auto st = r->RecordAll(ctx_, {Decision("a@example.net"), Decision("b@example.net"), Decision("c@example.net")});
    ASSERT_EQ(st.size(), 3u);
    for (const auto& s : st) EXPECT_TRUE(s) << s.error().Text();
    EXPECT_EQ(Count("SELECT count(*) FROM decisions"), 3);
    EXPECT_EQ(Count("SELECT count(DISTINCT xmin::text) FROM decisions"), 1);  // one transaction
    EXPECT_EQ(Count("SELECT count(*) FROM seen WHERE sync = 'on'"), 3);

    // A lone Record of the refused row fixes the exact error text that RecordAll must give the
    // same row in a batch.
    auto refused = r->Record(ctx_, Decision("refused@example.net"));
    ASSERT_FALSE(refused);
    auto invalid = Decision("invalid@example.net");
    invalid.Stage = {};
    // The refused row and the invalid row fail on their own while d and e on either side commit.
    // Neither failed row leaves a seen entry.
    st = r->RecordAll(ctx_,
                      {Decision("d@example.net"), Decision("refused@example.net"), invalid, Decision("e@example.net")});
    ASSERT_EQ(st.size(), 4u);
    EXPECT_TRUE(st[0]);
    ASSERT_FALSE(st[1]);
    EXPECT_EQ(st[1].error().Text(), refused.error().Text());
    ASSERT_FALSE(st[2]);
    EXPECT_EQ(st[2].error().Kind(), ErrorKind::Validation);
    EXPECT_TRUE(st[3]);
    EXPECT_EQ(Count("SELECT count(*) FROM decisions WHERE recipient IN ('d@example.net', 'e@example.net')"), 2);
    EXPECT_EQ(Count("SELECT count(*) FROM decisions WHERE recipient IN ('refused@example.net', 'invalid@example.net')"),
              0);
    EXPECT_EQ(Count("SELECT count(*) FROM seen WHERE recipient IN ('d@example.net', 'e@example.net') AND sync = 'on'"),
              2);
  }
  // After three rounds of batches the pool still has its single open connection.
  EXPECT_EQ(store_->DB()->Stats().Open, 1);
}

TEST_F(RepoTest, DecisionRefusesValuesOutsideTheirSets) {
  auto r = store_->Decision();
  // Each case puts one value outside its set: an empty stage, an upper-case verdict, an unknown
  // action. The sets are matched with letter case.
  struct Case {
    std::string Stage, Verdict, Action, Want;
  } cases[] = {
      {"", "allow", "accept",
       "validator failed for field \"Decision.stage\": Decision: invalid enum value for stage field: \"\""},
      {"rcpt", "ALLOW", "accept",
       "validator failed for field \"Decision.verdict\": Decision: invalid enum value for verdict field: \"ALLOW\""},
      {"rcpt", "allow", "drop",
       "validator failed for field \"Decision.action\": Decision: invalid enum value for action field: \"drop\""},
  };
  for (const auto& c : cases) {
    auto x = Decision("a@example.net");
    x.Stage = qvtest::As<d::Stage>(c.Stage);
    x.Verdict = qvtest::As<d::Verdict>(c.Verdict);
    x.Action = qvtest::As<d::Action>(c.Action);
    auto s = r->Record(ctx_, x);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Kind(), ErrorKind::Validation);
    EXPECT_EQ(s.error().Text(), c.Want);
  }
  // None of the refused rows was written.
  EXPECT_EQ(Count("SELECT count(*) FROM decisions"), 0);
}

TEST_F(RepoTest, DecisionKeepsRawSubjectsTheServerWouldRefuse) {
  auto r = store_->Decision();
  auto x = Decision("a@example.net");
  x.Subject = std::string("Caf\xe9 deal\0!", 11);  // Latin-1 byte and a NUL
  x.Refs = {{std::string("k\0", 2), "v\xff"}};
  // Record must succeed although the subject holds a lone non-UTF-8 byte and a NUL. The Refs key
  // and value carry the same kinds of bytes.
  ASSERT_TRUE(r->Record(ctx_, x)) << "raw subject lost";
  auto y = Decision("a@example.net");
  y.Subject = "Grüße – 日本";  // valid UTF-8 stays byte for byte
  ASSERT_TRUE(r->Record(ctx_, y));
  // Surrogates, code points past U+10FFFF and overlong forms are refused by the server too.
  for (const char* raw : {"\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC0\xAF"}) {
    auto z = Decision("z@example.net");
    z.Subject = raw;
    // Each of these goes to its own z@ row, so only that it is accepted is checked, not how it
    // reads back.
    EXPECT_TRUE(r->Record(ctx_, z)) << "raw subject lost";
  }
  auto list = r->ListByRecipient(ctx_, "a@example.net", Time{}, 0);
  ASSERT_TRUE(list);
  std::set<std::string> subjects;
  for (const auto& z : *list) subjects.insert(z.Subject);
  // The first subject reads back changed: its invalid byte is replaced and its NUL is gone, while
  // the rest of the text is kept.
  EXPECT_TRUE(subjects.count("Caf\xEF\xBF\xBD deal!"));
  EXPECT_TRUE(subjects.count("Grüße – 日本"));
}

TEST_F(RepoTest, DecisionSearchWindowAndPaging) {
  auto r = store_->Decision();
  // Eight rows one second apart, alternating even and odd recipients. Only the last, i == 7 and
  // odd, has another sender.
  for (int i = 0; i < 8; ++i) {
    auto x = Decision(i % 2 ? "odd@example.net" : "even@example.net", At(1797400000 + i));
    if (i == 7) x.Sender = "other@example.org";
    ASSERT_TRUE(r->Record(ctx_, x));
  }
  quorvane::ports::DecisionFilter f;
  // An empty filter returns every row, newest first.
  auto all = r->Search(ctx_, f);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 8u);
  EXPECT_EQ((*all)[0].CreatedAt, At(1797400007));

  f.Since = At(1797400002);
  f.Until = At(1797400005);
  // Since 1797400002 is included and Until 1797400005 is not, which leaves i = 2, 3, 4. Newest
  // first puts 4 at the front and 2 at the back.
  auto win = r->Search(ctx_, f);
  ASSERT_EQ(win->size(), 3u);  // [Since, Until)
  EXPECT_EQ(win->back().CreatedAt, At(1797400002));
  EXPECT_EQ(win->front().CreatedAt, At(1797400004));

  quorvane::ports::DecisionFilter page;
  // Offset 5 skips the five newest of eight and leaves three. Limit 2 then caps them at two.
  page.Offset = 5;
  EXPECT_EQ(r->Search(ctx_, page)->size(), 3u);
  page.Limit = 2;
  EXPECT_EQ(r->Search(ctx_, page)->size(), 2u);

  quorvane::ports::DecisionFilter bysender;
  bysender.Sender = "other@example.org";
  ASSERT_EQ(r->Search(ctx_, bysender)->size(), 1u);
  // Filters combine with AND. The other sender's only row belongs to an odd recipient, so adding
  // the even recipient leaves none.
  bysender.Recipient = "even@example.net";
  EXPECT_EQ(r->Search(ctx_, bysender)->size(), 0u);
}

TEST_F(RepoTest, DecisionCountsCoverTheWholeWindow) {
  auto r = store_->Decision();
  // More rows than any listing limit would return, written in one statement.
  Sql("INSERT INTO decisions (queue_id, recipient, sender, subject, client_ip, stage, verdict, action, score, "
      "reason_code, reason_text, greylist_state, created_at) SELECT '', 'bob@example.net', '', '', '', 'rcpt', "
      "CASE WHEN g % 3 = 0 THEN 'deny' ELSE 'unknown' END, CASE WHEN g % 3 = 0 THEN 'reject' ELSE 'accept' END, "
      "0, '', '', '', to_timestamp(1797400000 + g) FROM generate_series(1, 12000) g");
  // One older row at 1797300000 with action tempfail, outside the first window.
  auto x = Decision("old@example.net", At(1797300000));
  x.Action = d::Action::Tempfail;
  ASSERT_TRUE(r->Record(ctx_, x));

  // The window takes the 12000 generated rows, created at +1 to +12000. The g divisible by 3 give
  // 4000 deny/reject rows, and the other 8000 are unknown/accept.
  auto c = r->CountSince(ctx_, At(1797400000));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Total, 12000);
  EXPECT_EQ(c->ByAction, (std::map<std::string, int64_t>{{"accept", 8000}, {"reject", 4000}}));
  EXPECT_EQ(c->ByVerdict, (std::map<std::string, int64_t>{{"deny", 4000}, {"unknown", 8000}}));

  // A zero time counts from the beginning, which adds the older tempfail row: 12001.
  auto all = r->CountSince(ctx_, Time{});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Total, 12001);
  EXPECT_EQ(all->ByAction["tempfail"], 1);

  // The newest generated row is at 1797412000, before 1797500000. Total is 0 and the maps stay
  // empty rather than zero-filled.
  auto none = r->CountSince(ctx_, At(1797500000));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Total, 0);
  EXPECT_TRUE(none->ByAction.empty());
}

// ---- Reputation -----------------------------------------------------------------

struct ScopeText {
  // Kind is text so a test can give kinds outside ScopeKind or in other letter cases. An empty
  // kind stores as global, as the upsert test shows.
  std::string Kind, Value;
};

// Builds an entry from text values, so tests can give types, verdicts and scope kinds that may be
// invalid or differently cased. Confidence, source, hits and expiry keep their defaults.
d::ReputationEntry Entry(std::string type, std::string value, std::string verdict, ScopeText scope = {}) {
  d::ReputationEntry e;
  e.SubjectType = qvtest::As<d::SubjectType>(type);
  e.SubjectValue = std::move(value);
  e.Verdict = qvtest::As<d::Verdict>(verdict);
  e.Scope = d::Scope{qvtest::As<d::ScopeKind>(scope.Kind), std::move(scope.Value)};
  return e;
}

TEST_F(RepoTest, ReputationUpsertNormalisesAndUpdatesInPlace) {
  auto r = store_->Reputation();
  // A GLOBAL kind with a value and an empty verdict come back as verdict unknown, source auto, and
  // a global scope with no value.
  auto e = Entry("address", "spam@example.org", "", {"GLOBAL", "ignored"});
  e.HitCount = 3;
  e.ExpiresAt = At(1997400000);
  auto first = r->Upsert(ctx_, e);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Verdict, "unknown");
  EXPECT_EQ(first->Source, "auto");
  EXPECT_EQ(first->Scope, (d::Scope{d::ScopeKind::Global, ""}));
  EXPECT_EQ(first->HitCount, 3);
  EXPECT_GT(first->ID, 0);

  // Same identity (an empty kind is global too): updated, count kept, expiry cleared.
  auto upd = Entry("address", "spam@example.org", "deny", {"", ""});
  // The input's ID is ignored: type, value and scope pick the row, so the first ID comes back.
  upd.ID = 999;
  upd.Source = d::Source::Human;
  upd.Confidence = 0.9;
  auto second = r->Upsert(ctx_, upd);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->ID, first->ID);
  EXPECT_EQ(second->Verdict, "deny");
  EXPECT_EQ(second->HitCount, 3);
  // The input has no expiry, so the stored one is cleared, while CreatedAt keeps the first
  // insert's value.
  EXPECT_FALSE(second->ExpiresAt);
  EXPECT_EQ(second->CreatedAt, first->CreatedAt);
  EXPECT_GE(second->UpdatedAt, first->UpdatedAt);
  // A nonzero HitCount replaces the stored count, whereas the zero above kept 3.
  upd.HitCount = 5;
  EXPECT_EQ(r->Upsert(ctx_, upd)->HitCount, 5);
  EXPECT_EQ(Count("SELECT count(*) FROM reputation_entries"), 1);

  // Another scope is another row.
  auto scoped = r->Upsert(ctx_, Entry("address", "spam@example.org", "allow", {"recipient", "bob@example.net"}));
  ASSERT_TRUE(scoped);
  EXPECT_NE(scoped->ID, first->ID);
}

TEST_F(RepoTest, ReputationRefusals) {
  auto r = store_->Reputation();
  // Each case breaks one rule: an unknown subject type, an unknown verdict, an empty subject
  // value. The message names the field.
  struct Case {
    d::ReputationEntry E;
    std::string Want;
  } cases[] = {
      {Entry("email", "a@b", "deny"),
       "validator failed for field \"ReputationEntry.subject_type\": ReputationEntry: invalid enum value for "
       "subject_type field: \"email\""},
      {Entry("address", "a@b", "block"),
       "validator failed for field \"ReputationEntry.verdict\": ReputationEntry: invalid enum value for verdict "
       "field: \"block\""},
      {Entry("address", "", "deny"),
       "validator failed for field \"ReputationEntry.subject_value\": value is less than the required length"},
  };
  for (auto& c : cases) {
    auto res = r->Upsert(ctx_, c.E);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Kind(), ErrorKind::Validation);
    EXPECT_EQ(res.error().Text(), c.Want);
  }
  auto bad_source = Entry("domain", "example.org", "deny");
  // Source is matched with its letter case, so Human is refused.
  bad_source.Source = qvtest::As<d::Source>("Human");
  EXPECT_FALSE(r->Upsert(ctx_, bad_source));
  // No refused entry was stored.
  EXPECT_EQ(Count("SELECT count(*) FROM reputation_entries"), 0);
}

TEST_F(RepoTest, ReputationLookupCandidates) {
  auto r = store_->Reputation();
  ASSERT_TRUE(r->Upsert(ctx_, Entry("address", "s@example.org", "deny")));
  ASSERT_TRUE(r->Upsert(ctx_, Entry("domain", "example.org", "watch")));
  ASSERT_TRUE(r->Upsert(ctx_, Entry("domain", "example.org", "allow", {"recipient_domain", "example.net"})));
  // Stored in lower case: the same entry as the one above.
  ASSERT_TRUE(r->Upsert(ctx_, Entry("domain", "example.org", "allow", {"recipient_domain", " Example.NET"})));
  ASSERT_TRUE(r->Upsert(ctx_, Entry("address", "s@example.org", "allow", {"recipient", "Bob@Example.NET"})));
  // A recipient scope without "@" is accepted as is.
  ASSERT_TRUE(r->Upsert(ctx_, Entry("address", "s@example.org", "allow", {"recipient", "nobody"})));
  ASSERT_TRUE(r->Upsert(ctx_, Entry("ip", "192.0.2.1", "deny")));
  // The expiry is long past. The entry is stored and listed, but Lookup skips it.
  auto expired = Entry("address", "old@example.org", "deny");
  expired.ExpiresAt = At(1000000000);
  ASSERT_TRUE(r->Upsert(ctx_, expired));

  // Returns the candidate count, or 99 when the lookup fails, so a failure cannot match any
  // expected count.
  auto n = [&](d::SenderID s, std::string_view rcpt) {
    auto res = r->Lookup(ctx_, s, rcpt);
    EXPECT_TRUE(res) << res.error().Text();
    return res ? res->size() : size_t(99);
  };
  // A SenderID has an address and a domain only, so the ip entry never counts here. The globals
  // for s are its address deny and the domain watch.
  d::SenderID s{"s@example.org", "example.org"};
  // An empty sender finds nothing, even though a recipient-scoped entry exists for bob.
  EXPECT_EQ(n({}, "Bob@Example.NET"), 0u);
  EXPECT_EQ(n(s, ""), 2u);                 // globals only
  EXPECT_EQ(n(s, "Bob@Example.NET"), 4u);  // + recipient + domain lower-cased
  EXPECT_EQ(n(s, "bob@example.net"), 4u);  // recipients stored and looked up in lower case
  EXPECT_EQ(n(s, "nobody"), 3u);           // no "@": recipient term only
  EXPECT_EQ(n(s, "x@y@EXAMPLE.net"), 3u);  // domain after the last "@"
  EXPECT_EQ(n(s, "bob@"), 2u);
  EXPECT_EQ(n({"S@Example.org", ""}, ""), 1u);  // the sender's letter case does not matter
  // old@'s only entry has expired, so it finds nothing.
  EXPECT_EQ(n({"old@example.org", ""}, ""), 0u);

  quorvane::ports::ReputationFilter f;
  // Seven rows: the two recipient_domain upserts merged into one.
  EXPECT_EQ(r->List(ctx_, f)->size(), 7u);  // expired entries are listed
  // A Global kind with a value filters as the global scope. That gives four: the s@ deny, the
  // domain watch, the ip and the expired entry.
  f.Scope = d::Scope{qvtest::As<d::ScopeKind>("Global"), "x"};
  EXPECT_EQ(r->List(ctx_, f)->size(), 4u);
  f = {};
  f.SubjectType = d::SubjectType::Domain;
  f.Verdict = d::Verdict::Allow;
  EXPECT_EQ(r->List(ctx_, f)->size(), 1u);
  f = {};
  // Offset 6 of seven leaves one row.
  f.Offset = 6;
  EXPECT_EQ(r->List(ctx_, f)->size(), 1u);
}

// The list lookup and the triplet's read travel together; each keeps its own
// answer and its own error, as Lookup and Get give them.
TEST_F(RepoTest, ReputationLookupWithTripletKeepsBothAnswersApart) {
  auto r = store_->Reputation();
  auto g = store_->Greylist();
  // For s and bob there are two candidates, the global domain watch and the recipient-scoped
  // allow. For carol there is only the global one.
  ASSERT_TRUE(r->Upsert(ctx_, Entry("domain", "example.org", "watch")));
  ASSERT_TRUE(r->Upsert(ctx_, Entry("address", "s@example.org", "allow", {"recipient", "bob@example.net"})));
  const d::GreylistKey known{"192.0.2.0/24", "example.org", "bob@example.net"};
  const d::GreylistKey unknown{"192.0.2.0/24", "example.org", "carol@example.net"};
  ASSERT_TRUE(g->Upsert(ctx_, known, At(1797400000, 7)));
  // One pass, so the triplet read back can be told apart by its count of 1.
  ASSERT_TRUE(g->IncrPass(ctx_, known));
  const d::SenderID s{"s@example.org", "example.org"};

  for (int round = 0; round < 3; ++round) {  // prepared from the second run on
    SCOPED_TRACE(round);
    // Triplet has three layers, and each is asserted in turn: present, read successfully, and the
    // row found.
    auto both = r->LookupWithTriplet(ctx_, s, "bob@example.net", known);
    ASSERT_TRUE(both) << both.error().Text();
    EXPECT_EQ(both->Candidates.size(), r->Lookup(ctx_, s, "bob@example.net")->size());
    EXPECT_EQ(both->Candidates.size(), 2u);
    ASSERT_TRUE(both->Triplet);
    ASSERT_TRUE(*both->Triplet);
    ASSERT_TRUE(**both->Triplet);
    EXPECT_EQ((**both->Triplet)->Key, known);
    EXPECT_EQ((**both->Triplet)->PassCount, 1);
    EXPECT_EQ((**both->Triplet)->FirstSeen, At(1797400000, 7));

    both = r->LookupWithTriplet(ctx_, s, "carol@example.net", unknown);
    ASSERT_TRUE(both);
    EXPECT_EQ(both->Candidates.size(), 1u);
    ASSERT_TRUE(both->Triplet && *both->Triplet);
    EXPECT_FALSE(**both->Triplet);

    // The null sender looks nothing up; its triplet is still read.
    both = r->LookupWithTriplet(ctx_, d::SenderID{}, "bob@example.net", known);
    ASSERT_TRUE(both);
    EXPECT_TRUE(both->Candidates.empty());
    ASSERT_TRUE(both->Triplet && *both->Triplet && **both->Triplet);
  }

  // The triplets gone: the lookup still answers, the read fails as Get fails.
  Sql("ALTER TABLE greylist_triplets RENAME TO greylist_gone");
  // With the table renamed every triplet read fails. Get's error text is what LookupWithTriplet
  // must carry.
  auto get = g->Get(ctx_, known);
  ASSERT_FALSE(get);
  // Both the real sender and the null sender, which looks nothing up, return a successful result
  // that holds the triplet's error.
  for (const auto& sender : {s, d::SenderID{}}) {
    auto both = r->LookupWithTriplet(ctx_, sender, "bob@example.net", known);
    ASSERT_TRUE(both) << both.error().Text();
    ASSERT_TRUE(both->Triplet);
    ASSERT_FALSE(*both->Triplet);
    EXPECT_EQ(both->Triplet->error().Text(), get.error().Text());
  }
  // The list gone: the whole read fails as Lookup fails.
  Sql("ALTER TABLE greylist_gone RENAME TO greylist_triplets");
  // The triplets are restored first so that only the reputation read fails. The whole call then
  // fails with Lookup's own text.
  Sql("ALTER TABLE reputation_entries RENAME TO entries_gone");
  auto looked = r->Lookup(ctx_, s, "bob@example.net");
  ASSERT_FALSE(looked);
  auto both = r->LookupWithTriplet(ctx_, s, "bob@example.net", known);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().Text(), looked.error().Text());
}

// Every writer stores an entry in its plain form; a row stored with capitals
// before still matches its own spelling, and a sender of any letter case
// matches the plain rows.
TEST_F(RepoTest, ReputationEntriesNormalisedAndMatchedWithoutLetterCase) {
  auto r = store_->Reputation();
  // The no-break space and the trailing space are trimmed, and the value is lower-cased.
  auto stored = r->Upsert(ctx_, Entry("domain", "\u00a0Bad.Example ", "deny"));
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(stored->SubjectValue, "bad.example");
  stored = r->Upsert(ctx_, Entry("address", " John@Deny.Example", "deny", {"recipient", " Bob@Rcpt.Example "}));
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(stored->SubjectValue, "john@deny.example");
  EXPECT_EQ(stored->Scope.Value, "bob@rcpt.example");
  stored = r->Upsert(ctx_, Entry("ip", " 192.0.2.1 ", "deny"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->SubjectValue, "192.0.2.1");
  // These two rows keep their capitals because raw SQL writes them without the repository's
  // normalisation.
  Sql("INSERT INTO reputation_entries (subject_type, subject_value, verdict, scope_kind, scope_value, confidence, "
      "source, evidence, hit_count, created_at, updated_at) VALUES ('address', 'Legacy@Old.Example', 'deny', "
      "'global', '', 1, 'human', '', 0, now(), now())");
  Sql("INSERT INTO reputation_entries (subject_type, subject_value, verdict, scope_kind, scope_value, confidence, "
      "source, evidence, hit_count, created_at, updated_at) VALUES ('domain', 'old.example', 'deny', "
      "'recipient', 'Carol@Rcpt.Example', 1, 'human', '', 0, now(), now())");

  auto n = [&](d::SenderID s, std::string_view rcpt = "") {
    auto res = r->Lookup(ctx_, s, rcpt);
    EXPECT_TRUE(res) << res.error().Text();
    return res ? res->size() : size_t(99);
  };
  // A sender domain in any letter case matches the lower-case domain entry.
  EXPECT_EQ(n({"x@bad.example", "bad.example"}), 1u);
  EXPECT_EQ(n({"", "BAD.example"}), 1u);
  // A recipient of any letter case meets the recipient's own entries.
  for (const char* rcpt : {"Bob@Rcpt.Example", "bob@rcpt.example", "BOB@RCPT.EXAMPLE"}) {
    EXPECT_EQ(n({"JOHN@deny.EXAMPLE", "deny.example"}, rcpt), 1u) << rcpt;
  }
  // Eve does not meet bob's recipient-scoped entry, and john has no global entry, so the count is
  // 0.
  EXPECT_EQ(n({"john@deny.example", "deny.example"}, "eve@rcpt.example"), 0u);
  // A recipient entry stored with capitals before still meets its own spelling.
  EXPECT_EQ(n({"", "old.example"}, "Carol@Rcpt.Example"), 1u);
  // The capitalised row is found by its own spelling, but the lower-case address does not reach
  // it.
  EXPECT_EQ(n({"Legacy@Old.Example", ""}), 1u);
  EXPECT_EQ(n({"legacy@old.example", ""}), 0u);
}

TEST_F(RepoTest, ReputationDeleteAndIncrHit) {
  auto r = store_->Reputation();
  auto e = r->Upsert(ctx_, Entry("domain", "example.org", "deny"));
  ASSERT_TRUE(e);
  // IncrHit adds one to hit_count, which starts at 0.
  ASSERT_TRUE(r->IncrHit(ctx_, e->ID));
  EXPECT_EQ(Count("SELECT hit_count FROM reputation_entries"), 1);
  ASSERT_TRUE(r->Delete(ctx_, e->ID));
  // After deletion, both Delete and IncrHit by that id report NotFound.
  for (auto s : {r->Delete(ctx_, e->ID), r->IncrHit(ctx_, e->ID)}) {
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Kind(), ErrorKind::NotFound);
  }
}

// ---- Signatures -----------------------------------------------------------------

TEST_F(RepoTest, SignatureUpsertListAndDelete) {
  auto r = store_->Signature();
  d::Signature s;
  s.Name = "b-rule";
  s.Expr = "subject contains \"x\"";
  s.Weight = 0;
  s.Enabled = true;
  s.Source = d::Source::Human;
  auto a = r->Upsert(ctx_, s);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->Weight, 0);  // not the table's default
  // An empty Source is stored as auto. The same name updates the row in place, keeping its ID and
  // CreatedAt.
  s.Source = {};
  s.Enabled = false;
  s.Weight = 2.5;
  auto b = r->Upsert(ctx_, s);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->ID, a->ID);
  EXPECT_EQ(b->Source, "auto");
  EXPECT_FALSE(b->Enabled);
  EXPECT_EQ(b->CreatedAt, a->CreatedAt);

  d::Signature other = s;
  // Names are case-sensitive, so B-rule is a second signature.
  other.Name = "B-rule";
  other.Enabled = true;
  ASSERT_TRUE(r->Upsert(ctx_, other));
  auto all = r->List(ctx_);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Name, "B-rule");
  // Only B-rule is enabled, because the update above disabled b-rule.
  auto enabled = r->ListEnabled(ctx_);
  ASSERT_EQ(enabled->size(), 1u);
  EXPECT_EQ((*enabled)[0].Name, "B-rule");

  d::Signature empty_expr = s;
  empty_expr.Expr = "";
  // An empty Expr is refused, and nothing is written.
  auto bad = r->Upsert(ctx_, empty_expr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "validator failed for field \"Signature.expr\": value is less than the required length");
  EXPECT_EQ(Count("SELECT count(*) FROM signatures WHERE expr = ''"), 0);

  ASSERT_TRUE(r->Delete(ctx_, a->ID));
  // A second Delete of the same id reports NotFound.
  auto gone = r->Delete(ctx_, a->ID);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Kind(), ErrorKind::NotFound);
}

// The conditional upserts of machine-made rows: an operator's row of the same
// identity is kept and reported as not written; any other row is replaced as
// Upsert replaces it, and a new identity is inserted.
TEST_F(RepoTest, UpsertsUnlessHumanKeepOperatorsRows) {
  struct Case {
    std::string Stored;  // source of the row already there; "" for none
    bool Written;
  } cases[] = {{"", true}, {"auto", true}, {"llm", true}, {"human", false}};
  auto reps = store_->Reputation();
  auto sigs = store_->Signature();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("stored source " + (c.Stored.empty() ? std::string("none") : c.Stored));
    // A fresh identity per case, s1@ to s4@ and rule-1 to rule-4, so the cases do not meet.
    const std::string who = "s" + std::to_string(++n) + "@example.org";
    std::optional<d::ReputationEntry> before_entry;
    std::optional<d::Signature> before_sig;
    d::Signature sig;
    sig.Name = "rule-" + std::to_string(n);
    // In the first case nothing is stored, so the proposal inserts a new identity.
    if (!c.Stored.empty()) {
      auto e = Entry("address", who, "deny");
      e.Source = qvtest::As<d::Source>(c.Stored);
      e.HitCount = 4;
      auto stored = reps->Upsert(ctx_, e);
      ASSERT_TRUE(stored) << stored.error().Text();
      before_entry = *stored;
      sig.Expr = "true";
      sig.Weight = 5;
      sig.Enabled = true;
      sig.Source = qvtest::As<d::Source>(c.Stored);
      auto s = sigs->Upsert(ctx_, sig);
      ASSERT_TRUE(s) << s.error().Text();
      before_sig = *s;
    }

    auto proposed = Entry("address", who, "allow");
    proposed.Source = d::Source::Llm;
    proposed.Confidence = 0.7;
    auto got = reps->UpsertUnlessHuman(ctx_, proposed);
    ASSERT_TRUE(got) << got.error().Text();
    // A value means the proposal was written. An empty result means an operator's row kept it out,
    // which is not an error.
    EXPECT_EQ(got->has_value(), c.Written);
    auto rows = reps->List(ctx_, {});
    ASSERT_TRUE(rows);
    auto row = std::find_if(rows->begin(), rows->end(), [&](const auto& e) { return e.SubjectValue == who; });
    ASSERT_NE(row, rows->end());
    EXPECT_EQ(row->Verdict, c.Written ? "allow" : "deny");
    EXPECT_EQ(row->Source, c.Written ? "llm" : "human");
    if (before_entry) {
      EXPECT_EQ(row->ID, before_entry->ID);
      EXPECT_EQ(row->HitCount, 4);  // a proposal without hits keeps the count
      EXPECT_EQ(row->CreatedAt, before_entry->CreatedAt);
    }
    if (c.Written) {
      EXPECT_EQ((*got)->ID, row->ID);
    }

    // Copying sig keeps its Name, so the proposal targets the signature stored above. Expr, Weight
    // and Enabled all differ from it, so a write is visible.
    d::Signature proposal = sig;
    proposal.Expr = "false";
    proposal.Weight = 1;
    proposal.Enabled = false;
    proposal.Source = d::Source::Llm;
    auto put = sigs->UpsertUnlessHuman(ctx_, proposal);
    ASSERT_TRUE(put) << put.error().Text();
    EXPECT_EQ(put->has_value(), c.Written);
    auto all = sigs->List(ctx_);
    ASSERT_TRUE(all);
    auto kept = std::find_if(all->begin(), all->end(), [&](const auto& s) { return s.Name == sig.Name; });
    ASSERT_NE(kept, all->end());
    EXPECT_EQ(kept->Expr, c.Written ? "false" : "true");
    EXPECT_EQ(kept->Weight, c.Written ? 1 : 5);
    // The stored signature was enabled and the proposal is not, so Enabled equals !Written.
    EXPECT_EQ(kept->Enabled, !c.Written);
    if (before_sig) {
      EXPECT_EQ(kept->ID, before_sig->ID);
      EXPECT_EQ(kept->CreatedAt, before_sig->CreatedAt);
    }
  }
  // The plain upserts still replace whatever is there, an operator's row included.
  auto over = Entry("address", "s4@example.org", "watch");
  // s4 is the human case's subject, so this shows that plain Upsert overwrites it.
  over.Source = d::Source::Llm;
  ASSERT_TRUE(reps->Upsert(ctx_, over));
  EXPECT_EQ(Count("SELECT count(*) FROM reputation_entries WHERE subject_value = 's4@example.org' AND "
                  "verdict = 'watch' AND source = 'llm'"),
            1);

  // Values the table refuses are refused before any statement.
  auto empty = reps->UpsertUnlessHuman(ctx_, Entry("address", "", "deny"));
  ASSERT_FALSE(empty);
  // A signature with only a name: its empty Expr is refused with the same text plain Upsert gives.
  d::Signature blank;
  blank.Name = "blank";
  auto refused = sigs->UpsertUnlessHuman(ctx_, blank);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "validator failed for field \"Signature.expr\": value is less than the required length");
}

// The conditional upsert of a promotion: any unexpired entry of the identity
// is kept as it is, whoever wrote it and whatever its verdict; an expired one
// gives way (its id, creation time and hits stay), and no entry is inserted.
TEST_F(RepoTest, UpsertUnlessInForceKeepsEveryUnexpiredEntry) {
  struct Case {
    const char* Name;
    const char* Source;  // of the stored row; nullptr for none
    const char* Verdict;
    // Hours from now: 2 puts the expiry in the future and -2 in the past.
    int ExpiresInHours;  // 0: no expiry
    bool Written;
  } cases[] = {
      {"no entry", nullptr, "", 0, true},
      {"operator's deny", "human", "deny", 0, false},
      {"promoted allow", "auto", "allow", 0, false},
      {"watch expiring later", "llm", "watch", 2, false},
      {"expired deny", "human", "deny", -2, true},
  };
  auto reps = store_->Reputation();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // d1.example to d5.example, one identity per case.
    const std::string domain = "d" + std::to_string(++n) + ".example";
    std::optional<d::ReputationEntry> before;
    if (c.Source) {
      auto e = Entry("domain", domain, c.Verdict);
      e.Source = qvtest::As<d::Source>(c.Source);
      e.HitCount = 3;
      // A 0 leaves ExpiresAt unset, so the entry never expires.
      if (c.ExpiresInHours) e.ExpiresAt = quorvane::store::pg::Now().Add(std::chrono::hours(c.ExpiresInHours));
      auto stored = reps->Upsert(ctx_, e);
      ASSERT_TRUE(stored) << stored.error().Text();
      before = *stored;
    }
    auto proposed = Entry("domain", domain, "allow");
    // Source is left unset, so a written proposal is stored as auto.
    proposed.Confidence = 0.5;
    auto got = reps->UpsertUnlessInForce(ctx_, proposed);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->has_value(), c.Written);
    auto rows = reps->List(ctx_, {});
    ASSERT_TRUE(rows);
    std::vector<d::ReputationEntry> mine;
    for (const auto& e : *rows) {
      if (e.SubjectValue == domain) mine.push_back(e);
    }
    // In every case exactly one row exists for the identity: the conditional upsert replaces a row
    // or inserts one, but never adds a second.
    ASSERT_EQ(mine.size(), 1u);
    const auto& row = mine[0];
    if (c.Written) {
      EXPECT_EQ((*got)->ID, row.ID);
      EXPECT_EQ(row.Verdict, "allow");
      EXPECT_EQ(row.Source, "auto");
      EXPECT_FALSE(row.ExpiresAt.has_value());
    } else {
      EXPECT_EQ(row.Verdict, before->Verdict);
      EXPECT_EQ(row.Source, before->Source);
      EXPECT_EQ(row.UpdatedAt, before->UpdatedAt);
      EXPECT_EQ(row.ExpiresAt, before->ExpiresAt);
    }
    if (before) {
      EXPECT_EQ(row.ID, before->ID);
      EXPECT_EQ(row.CreatedAt, before->CreatedAt);
      EXPECT_EQ(row.HitCount, 3);
    }
  }
  // An empty subject value is refused.
  EXPECT_FALSE(reps->UpsertUnlessInForce(ctx_, Entry("domain", "", "allow")));
}

TEST_F(RepoTest, ValuesWrittenByOtherToolsReadBackAsStored) {
  // Raw inserts with values outside the enums (source import, verdict block, scope kind tenant).
  // weight and enabled are left to the table's defaults.
  Sql("INSERT INTO signatures (name, expr, source, created_at, updated_at) VALUES ('x', 'true', 'import', now(), "
      "now())");
  Sql("INSERT INTO reputation_entries (subject_type, subject_value, verdict, scope_kind, scope_value, created_at, "
      "updated_at) VALUES ('domain', 'example.org', 'block', 'tenant', 't1', now(), now())");
  auto sigs = store_->Signature()->List(ctx_);
  ASSERT_TRUE(sigs);
  ASSERT_EQ(sigs->size(), 1u);
  EXPECT_EQ((*sigs)[0].Source, "import");
  EXPECT_EQ((*sigs)[0].Weight, 1);  // the table's default
  EXPECT_TRUE((*sigs)[0].Enabled);
  auto reps = store_->Reputation()->List(ctx_, {});
  ASSERT_TRUE(reps);
  ASSERT_EQ(reps->size(), 1u);
  EXPECT_EQ((*reps)[0].Verdict, "block");
  EXPECT_EQ((*reps)[0].Scope, (d::Scope{d::ScopeKind::Global, ""}));  // unknown kinds read as global

  // A JSON null in a map column reads as no map.
  Sql("INSERT INTO decisions (recipient, stage, verdict, action, refs, created_at) VALUES ('r', 'rcpt', 'unknown', "
      "'accept', 'null', now())");
  // features is a map column too, and its JSON null reads as an empty map.
  Sql("INSERT INTO stored_messages (quarantined, features, created_at) VALUES (true, 'null', now())");
  auto decs = store_->Decision()->ListByRecipient(ctx_, "r", {}, 0);
  ASSERT_TRUE(decs) << decs.error().Text();
  ASSERT_EQ(decs->size(), 1u);
  EXPECT_TRUE((*decs)[0].Refs.empty());
  // An empty recipient and limit 0 list every quarantined message.
  auto msgs = store_->Message()->ListQuarantined(ctx_, "", 0);
  ASSERT_TRUE(msgs) << msgs.error().Text();
  ASSERT_EQ(msgs->size(), 1u);
  EXPECT_TRUE((*msgs)[0].Features.empty());
}

// ---- Models ---------------------------------------------------------------------

TEST_F(RepoTest, ModelVersions) {
  auto r = store_->Model();
  // No model yet: success with an empty optional.
  EXPECT_FALSE(*r->Latest(ctx_, "bayes"));
  d::Model m;
  m.Kind = "bayes";
  m.Blob = std::string("\x00\x01\xff", 3);
  // The first save gives no version. The -1 save below is assigned 8, one past the 7 saved before
  // it.
  auto id1 = r->Save(ctx_, m);
  ASSERT_TRUE(id1) << id1.error().Text();
  m.Version = 7;
  ASSERT_TRUE(r->Save(ctx_, m));
  m.Version = -1;
  ASSERT_TRUE(r->Save(ctx_, m));  // 8
  m.Version = 2;
  ASSERT_TRUE(r->Save(ctx_, m));
  // Kind is case-sensitive. Bayes at version 100 leaves bayes's latest at 8, even though 2 was
  // saved after it.
  m.Kind = "Bayes";
  m.Version = 100;
  ASSERT_TRUE(r->Save(ctx_, m));
  auto latest = r->Latest(ctx_, "bayes");
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->Version, 8);
  EXPECT_EQ((*latest)->Blob, std::string("\x00\x01\xff", 3));

  d::Model dup;
  dup.Kind = "bayes";
  dup.Version = 7;
  // Same kind and version as a stored row gives ErrorKind::Constraint.
  auto e = r->Save(ctx_, dup);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Kind(), ErrorKind::Constraint);
  d::Model nokind;
  auto v = r->Save(ctx_, nokind);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Kind(), ErrorKind::Validation);
  // Five saves succeeded: four of bayes and one of Bayes.
  EXPECT_EQ(Count("SELECT count(*) FROM models"), 5);
}

// ---- Stored messages ------------------------------------------------------------

TEST_F(RepoTest, StoredMessages) {
  auto r = store_->Message();
  d::StoredMessage m;
  m.Recipient = "bob@example.net";
  m.Quarantined = true;
  // 1e-7 checks that small feature values come back exactly.
  m.Features = {{"score", 0.25}, {"len", 1e-7}};
  // 19 bytes of CRLF text ending in a NUL, kept byte for byte.
  m.Raw = std::string("Subject: x\r\n\r\nbody\0", 19);
  m.CreatedAt = At(1797400000);
  auto id = r->Store(ctx_, m);
  ASSERT_TRUE(id) << id.error().Text();
  auto got = r->Get(ctx_, *id);
  ASSERT_TRUE(got && *got);
  // An unset Label is stored as unknown.
  EXPECT_EQ((*got)->Label, "unknown");
  EXPECT_EQ((*got)->Features, m.Features);
  EXPECT_EQ((*got)->Raw, m.Raw);
  EXPECT_EQ((*got)->CreatedAt, m.CreatedAt);
  EXPECT_FALSE((*got)->ReleasedAt);

  d::StoredMessage newer = m;
  // newer takes the insert time, label spam and no features.
  newer.CreatedAt = {};
  newer.Label = d::Label::Spam;
  newer.Features.clear();
  ASSERT_TRUE(r->Store(ctx_, newer));
  d::StoredMessage free = m;
  // Not quarantined, so it is left out of every quarantine list below.
  free.Quarantined = false;
  ASSERT_TRUE(r->Store(ctx_, free));

  EXPECT_EQ(r->ListQuarantined(ctx_, "", 0)->size(), 2u);
  // The recipient filter is case-sensitive.
  EXPECT_EQ(r->ListQuarantined(ctx_, "Bob@example.net", 0)->size(), 0u);
  // With limit 1 the first row in list order is newer, labelled spam.
  auto one = r->ListQuarantined(ctx_, "bob@example.net", 1);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].Label, "spam");
  EXPECT_EQ((*one)[0].Raw, m.Raw);
  // Summaries: the same rows, in the same order, without raw text or features.
  auto all = r->ListQuarantined(ctx_, "bob@example.net", 0);
  auto summaries = r->ListQuarantinedSummaries(ctx_, "bob@example.net", 0);
  ASSERT_TRUE(all && summaries);
  ASSERT_EQ(summaries->size(), all->size());
  for (size_t i = 0; i < all->size(); ++i) {
    const auto& s = (*summaries)[i];
    const auto& w = (*all)[i];
    EXPECT_EQ(s.ID, w.ID);
    EXPECT_EQ(s.Recipient, w.Recipient);
    EXPECT_EQ(s.Label, w.Label);
    EXPECT_EQ(s.CreatedAt, w.CreatedAt);
    EXPECT_TRUE(s.Raw.empty());
    EXPECT_TRUE(s.Features.empty());
  }
  EXPECT_EQ(r->ListQuarantinedSummaries(ctx_, "", 1)->size(), 1u);
  EXPECT_EQ(r->ListQuarantinedSummaries(ctx_, "Bob@example.net", 0)->size(), 0u);

  // IsReleased is false for an unreleased id and for an unknown one, and Get of an unknown id is
  // empty. Only MarkReleased reports NotFound.
  EXPECT_FALSE(*r->IsReleased(ctx_, *id));
  ASSERT_TRUE(r->MarkReleased(ctx_, *id));
  EXPECT_TRUE(*r->IsReleased(ctx_, *id));
  EXPECT_FALSE(*r->IsReleased(ctx_, 999999));
  EXPECT_FALSE(*r->Get(ctx_, 999999));
  auto nf = r->MarkReleased(ctx_, 999999);
  ASSERT_FALSE(nf);
  EXPECT_EQ(nf.error().Kind(), ErrorKind::NotFound);

  // A claim takes only a message not marked released and not held by a
  // claim taken after the lapse time; only its own claim is given back, and
  // the final mark ends it.
  auto second = r->Store(ctx_, m);
  ASSERT_TRUE(second);
  const Time claim_at = At(1797400100);
  const Time long_ago = At(1797000000);
  // The first message is already marked released, so it cannot be claimed, and neither can an
  // unknown id.
  EXPECT_FALSE(*r->ClaimRelease(ctx_, *id, claim_at, long_ago));
  EXPECT_FALSE(*r->ClaimRelease(ctx_, 999999, claim_at, long_ago));
  EXPECT_TRUE(*r->ClaimRelease(ctx_, *second, claim_at, long_ago));
  // While the claim at claim_at is held and is later than long_ago, a second claim fails.
  EXPECT_FALSE(*r->ClaimRelease(ctx_, *second, At(1797400200), long_ago));
  // A claim is not a release: ReleasedAt stays unset.
  EXPECT_FALSE((*r->Get(ctx_, *second))->ReleasedAt);
  EXPECT_FALSE(*r->IsReleased(ctx_, *second));
  // ReturnRelease gives back only the claim made at the time it is passed. 1797400200 is not the
  // claim at 1797400100, so the message stays held.
  ASSERT_TRUE(r->ReturnRelease(ctx_, *second, At(1797400200)));
  EXPECT_FALSE(*r->ClaimRelease(ctx_, *second, At(1797400200), long_ago));  // still held
  // Taken again once the claim is at or before the lapse time.
  EXPECT_TRUE(*r->ClaimRelease(ctx_, *second, At(1797400900), claim_at));
  ASSERT_TRUE(r->ReturnRelease(ctx_, *second, claim_at));                   // no longer its claim
  EXPECT_FALSE(*r->ClaimRelease(ctx_, *second, At(1797400901), long_ago));  // still held
  // Giving back with the matching claim time frees the message, so a fresh claim succeeds.
  ASSERT_TRUE(r->ReturnRelease(ctx_, *second, At(1797400900)));
  EXPECT_TRUE(*r->ClaimRelease(ctx_, *second, At(1797401000), long_ago));
  ASSERT_TRUE(r->MarkReleased(ctx_, *second));
  EXPECT_TRUE(*r->IsReleased(ctx_, *second));
  // A released message cannot be claimed, even with a lapse time later than every claim.
  EXPECT_FALSE(*r->ClaimRelease(ctx_, *second, At(1897401000), At(1897400000)));
  EXPECT_TRUE(*r->IsReleased(ctx_, *id));

  d::StoredMessage bad = m;
  // Spam with a capital is refused, because labels are matched with their letter case.
  bad.Label = qvtest::As<d::Label>("Spam");
  EXPECT_FALSE(r->Store(ctx_, bad));
  bad.Label = d::Label::Spam;
  // A NaN feature is refused as well.
  bad.Features = {{"x", std::nan("")}};
  EXPECT_FALSE(r->Store(ctx_, bad));

  d::StoredMessage exp = m;
  exp.ExpiresAt = At(1797400000);
  ASSERT_TRUE(r->Store(ctx_, exp));
  // Only expiries strictly before the given time are purged. At 1797400000 none is, and one second
  // later the one is.
  EXPECT_EQ(*r->PurgeExpired(ctx_, At(1797400000)), 0);
  EXPECT_EQ(*r->PurgeExpired(ctx_, At(1797400001)), 1);
  ASSERT_TRUE(r->Delete(ctx_, *id));
  // A second Delete of the same id fails.
  EXPECT_FALSE(r->Delete(ctx_, *id));
}

// ---- Training runs --------------------------------------------------------------

TEST_F(RepoTest, TrainingRuns) {
  auto r = store_->Training();
  // An empty source is allowed, and it reads back as empty.
  auto a = r->StartRun(ctx_, "");
  ASSERT_TRUE(a) << a.error().Text();
  auto b = r->StartRun(ctx_, "imap:Spam,imap:Ham");
  ASSERT_TRUE(b);
  d::TrainingStats st;
  st.Scanned = 10;
  st.Errors = 2;
  st.Provider = "ollama";
  // FinishRun does not write StartedAt: the run keeps the start time set by StartRun, hence the NE
  // check below.
  st.StartedAt = At(1000);
  st.FinishedAt = At(1797400000);
  ASSERT_TRUE(r->FinishRun(ctx_, *b, st));
  auto runs = r->ListRuns(ctx_, 0);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 2u);
  // ListRuns order is not assumed; the two runs are told apart by ID.
  const auto& fin = (*runs)[0].ID == *b ? (*runs)[0] : (*runs)[1];
  const auto& open = (*runs)[0].ID == *b ? (*runs)[1] : (*runs)[0];
  EXPECT_EQ(fin.Stats.Scanned, 10);
  EXPECT_EQ(fin.Stats.FinishedAt, st.FinishedAt);
  EXPECT_NE(fin.Stats.StartedAt, st.StartedAt);
  // The unfinished run has a zero FinishedAt.
  EXPECT_TRUE(open.Stats.FinishedAt.IsZero());
  EXPECT_EQ(open.Source, "");
  EXPECT_EQ(r->ListRuns(ctx_, 1)->size(), 1u);
  auto nf = r->FinishRun(ctx_, 424242, st);
  ASSERT_FALSE(nf);
  EXPECT_EQ(nf.error().Kind(), ErrorKind::NotFound);
}

// ---- Sign-in links --------------------------------------------------------------

TEST_F(RepoTest, MagicLinks) {
  auto r = store_->MagicLink();
  d::MagicLinkToken t;
  t.TokenHash = std::string(64, 'a');
  t.Address = "bob@example.net";
  t.ExpiresAt = At(1797400100);
  t.RequestIP = "192.0.2.9";
  auto id = r->Create(ctx_, t);
  ASSERT_TRUE(id) << id.error().Text();
  auto dup = r->Create(ctx_, t);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Kind(), ErrorKind::Constraint);
  // The constraint error's text must not contain the token hash.
  EXPECT_EQ(dup.error().Text().find(t.TokenHash), std::string::npos);
  d::MagicLinkToken empty = t;
  empty.TokenHash = "";
  auto v = r->Create(ctx_, empty);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Kind(), ErrorKind::Validation);

  // An unknown hash gives success with an empty optional.
  EXPECT_FALSE(*r->Consume(ctx_, std::string(64, 'b'), At(1797400000)));
  EXPECT_FALSE(*r->Consume(ctx_, t.TokenHash, At(1797400100)));  // at the expiry
  // Both misses leave the token unused.
  EXPECT_EQ(Count("SELECT count(*) FROM magic_link_tokens WHERE used_at IS NULL"), 1);
  // Before expiry the token is consumed once, with UsedAt set to the given time. The next consume
  // finds nothing.
  auto ok = r->Consume(ctx_, t.TokenHash, At(1797400000, 5));
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ((*ok)->UsedAt, At(1797400000, 5));
  EXPECT_EQ((*ok)->Address, "bob@example.net");
  EXPECT_EQ((*ok)->ID, *id);
  EXPECT_FALSE(*r->Consume(ctx_, t.TokenHash, At(1797400001)));
}

// ---- Pseudonyms -----------------------------------------------------------------

TEST_F(RepoTest, Pseudonyms) {
  auto r = store_->Pseudonym();
  auto t1 = r->TokenFor(ctx_, "alice@example.org");
  ASSERT_TRUE(t1) << t1.error().Text();
  // Tokens are T- followed by a number. Repeating the same address returns the same token.
  EXPECT_EQ(*t1, "T-1");
  EXPECT_EQ(*r->TokenFor(ctx_, "alice@example.org"), "T-1");
  // Addresses are matched byte for byte, so a capital letter or a leading space is a new address
  // with its own token.
  EXPECT_EQ(*r->TokenFor(ctx_, "Alice@example.org"), "T-2");
  EXPECT_EQ(*r->TokenFor(ctx_, " alice@example.org"), "T-3");
  EXPECT_EQ(Count("SELECT count(*) FROM pseudonym_maps"), 3);

  auto back = r->Reverse(ctx_, "T-1");
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, "alice@example.org");
  EXPECT_FALSE(*r->Reverse(ctx_, "T-99"));

  auto empty = r->TokenFor(ctx_, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Kind(), ErrorKind::Validation);

  // A placeholder left behind is repaired on the next request.
  Sql("INSERT INTO pseudonym_maps (token, real, created_at) VALUES ('pending:carol@example.org', "
      "'carol@example.org', now())");
  // The repaired token is T- followed by the row's own id, read back below.
  auto healed = r->TokenFor(ctx_, "carol@example.org");
  ASSERT_TRUE(healed);
  EXPECT_EQ(Count("SELECT count(*) FROM pseudonym_maps WHERE token LIKE 'pending:%'"), 0);
  auto row = Sql("SELECT id FROM pseudonym_maps WHERE real = 'carol@example.org'");
  EXPECT_EQ(*healed, "T-" + std::string(row.Value(0, 0)));
}

}  // namespace

namespace {

// The milter's per-recipient reads and writes (reputation candidates, the
// greylist triplet) must be served by indexes. One pooled connection with
// sequential scans priced out runs the repositories' own statements; the
// server's scan counters then show which access paths they took.
class HotPathTest : public qvtest::PgTest {
 protected:
  void SetUp() override {
    // opts_ is filled before the base SetUp, so the store it creates starts with one connection.
    // The session SETs below then reach every repository statement.
    opts_.push_back(quorvane::store::WithPoolConfig({1, 1, {}}));
    qvtest::PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Migrate();
    // With enable_seqscan off, the planner takes an index wherever one fits rather than a
    // sequential scan.
    Sql("SET enable_seqscan = off");
    // With none, each read of the statistics views fetches current counters instead of reusing a
    // snapshot.
    Sql("SET stats_fetch_consistency = none");
  }
  // seq_scan and idx_scan of one table, as the server counts them now.
  std::pair<int64_t, int64_t> Scans(const std::string& table) {
    // Asks the server to flush this session's pending counters, so the statements just run show in
    // the view.
    Sql("SELECT pg_stat_force_next_flush()");
    auto r =
        Sql("SELECT COALESCE(seq_scan, 0), COALESCE(idx_scan, 0) FROM pg_stat_user_tables "
            "WHERE schemaname = current_schema() AND relname = '" +
            table + "'");
    // Returns -1, -1 when the table is not found in the current schema.
    if (r.size() != 1) return {-1, -1};
    return {std::stoll(std::string(r.Value(0, 0))), std::stoll(std::string(r.Value(0, 1)))};
  }
  // idx_scan of one index.
  int64_t IndexScans(const std::string& index) {
    Sql("SELECT pg_stat_force_next_flush()");
    auto r =
        Sql("SELECT COALESCE(idx_scan, 0) FROM pg_stat_user_indexes WHERE schemaname = current_schema() AND "
            "indexrelname = '" +
            index + "'");
    // Returns -1 when no index of that name exists in the current schema.
    return r.size() == 1 ? std::stoll(std::string(r.Value(0, 0))) : -1;
  }
};

TEST_F(HotPathTest, ReputationLookupAndGreylistUseIndexes) {
  auto rep = store_->Reputation();
  // A global entry (empty kind), a recipient entry and a recipient_domain entry.
  for (auto [type, value, kind, scope] :
       {std::tuple{"address", "a@example.org", "", ""}, std::tuple{"domain", "example.org", "recipient", "bob@x.net"},
        std::tuple{"domain", "example.org", "recipient_domain", "x.net"}}) {
    d::ReputationEntry e;
    e.SubjectType = qvtest::As<d::SubjectType>(type);
    e.SubjectValue = value;
    e.Verdict = d::Verdict::Deny;
    e.Scope = d::Scope{qvtest::As<d::ScopeKind>(kind), scope};
    ASSERT_TRUE(rep->Upsert(ctx_, e));
  }
  auto gl = store_->Greylist();
  d::GreylistKey k{"192.0.2", "example.org", "bob@x.net"};
  ASSERT_TRUE(gl->Upsert(ctx_, k, At(1797400000)));

  // These are the index names as stored. The reputation one is cut at Postgres's 63-byte
  // identifier limit.
  const std::string rep_key = "reputationentry_subject_type_subject_value_scope_kind_scope_val";
  const std::string gl_key = "greylisttriplet_net24_sender_domain_recipient";
  auto [rep_seq0, rep_idx0] = Scans("reputation_entries");
  auto [gl_seq0, gl_idx0] = Scans("greylist_triplets");
  // Baselines taken before the measured statements.
  int64_t rep_key0 = IndexScans(rep_key), gl_key0 = IndexScans(gl_key), gl_pk0 = IndexScans("greylist_triplets_pkey");
  // The recipient's domain is upper-cased, so the lookup must still match in lower case through
  // the index.
  auto found = rep->Lookup(ctx_, d::SenderID{"a@example.org", "example.org"}, "bob@X.net");
  ASSERT_TRUE(found) << found.error().Text();
  // The global, the recipient and the recipient-domain entry, whatever the recipient's letter case.
  EXPECT_EQ(found->size(), 3u);
  auto got = gl->Get(ctx_, k);
  ASSERT_TRUE(got && *got);
  auto n = gl->IncrPass(ctx_, k);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  ASSERT_TRUE(gl->Upsert(ctx_, k, At(1797400100)));
  auto both = gl->PassAndRefresh(ctx_, k, At(1797400200));
  ASSERT_TRUE(both && *both);
  auto [rep_seq1, rep_idx1] = Scans("reputation_entries");
  auto [gl_seq1, gl_idx1] = Scans("greylist_triplets");
  // Neither table saw a sequential scan during the measured calls.
  EXPECT_EQ(rep_seq1, rep_seq0);
  EXPECT_GT(rep_idx1, rep_idx0);
  EXPECT_EQ(gl_seq1, gl_seq0);
  // Get, the pass increment, the refresh and both at once: each finds the
  // triplet by its key.
  EXPECT_GE(gl_idx1 - gl_idx0, 4);
  // The candidates come from the identity index (one probe per subject term),
  // the triplet from its key's index in every statement, never by id.
  EXPECT_GE(IndexScans(rep_key) - rep_key0, 1);
  EXPECT_GE(IndexScans(gl_key) - gl_key0, 4);
  EXPECT_EQ(IndexScans("greylist_triplets_pkey"), gl_pk0);
}

}  // namespace
