/*
 * Unit tests of the reinjector, run against an in-memory message repo and the fake sendmail
 * script. Each test builds a reinjector with r::New, passing options such as a logger, the repo, a
 * fixed clock, a delivery limit, a claim margin or a stop context. It then calls Reinject and
 * checks four things: the arguments and input sendmail got, how many times sendmail ran, the
 * repo's claim, return and mark counters, and the lines logged at Error level. By these
 * expectations a release checks the stored state, takes a claim, runs sendmail, and then either
 * marks the message released or gives the claim back.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "reinject/reinject.hpp"
#include "support/capture.hpp"
#include "fake_sendmail.hpp"

namespace {

using namespace std::chrono_literals;
using quorvane::base::Context;
using quorvane::base::Result;
using quorvane::base::Status;
using quorvane::base::Time;
using quorvane::domain::StoredMessage;
using quorvane::ports::LogLevel;
namespace r = quorvane::reinject;
using qvtest::FakeSendmail;

// 2024-03-05T14:07:09.8Z
const Time When = Time::FromUnix(1709647629, 800000000, 3600);

// Release state kept in memory, with failures on demand.
class FakeMessages final : public quorvane::ports::MessageRepo {
 public:
  // Members these tests do not expect the reinjector to call fail outright, so a stray call shows
  // up as an error rather than passing silently.
  Status Delete(const Context&, int64_t) override { return quorvane::base::Fail("not used"); }
  Result<std::optional<StoredMessage>> Get(const Context&, int64_t) override {
    return quorvane::base::Fail("not used");
  }
  // operator[] inserts false for an id never seen, so an unknown message reads as not released.
  Result<bool> IsReleased(const Context&, int64_t id) override {
    std::lock_guard lk(mu_);
    if (!IsReleasedError.empty()) return quorvane::base::Fail(IsReleasedError);
    return released_[id];
  }
  Result<std::vector<StoredMessage>> ListQuarantined(const Context&, std::string_view, int64_t) override {
    return quorvane::base::Fail("not used");
  }
  Result<std::vector<StoredMessage>> ListQuarantinedSummaries(const Context&, std::string_view, int64_t) override {
    return quorvane::base::Fail("not used");
  }
  // OnMark runs before the lock is taken, so a callback such as a stop's cancel can act without
  // holding mu_. Every attempt is counted, and attempt k fails while k <= MarkErrors. With
  // MarkErrors = 2, attempts 1 and 2 fail and attempt 3 succeeds.
  Status MarkReleased(const Context&, int64_t id) override {
    if (OnMark) OnMark();
    std::lock_guard lk(mu_);
    ++mark_attempts_;
    if (!MarkError.empty() && mark_attempts_ <= MarkErrors) return quorvane::base::Fail(MarkError, MarkErrorKind);
    // A successful mark drops the claim, so Claimed then reads false, as the final mark replaces
    // the claim.
    released_[id] = true;
    claimed_at_.erase(id);
    ++marks_;
    return {};
  }
  // Refusals are checked in order: the injected error, a claim taken elsewhere, a released
  // message, then a claim newer than "lapsed". A claim stamped exactly at "lapsed" counts as
  // lapsed, because the test is > and not >=. Only a granted claim is counted and stores its lapse
  // time.
  Result<bool> ClaimRelease(const Context&, int64_t id, Time at, Time lapsed) override {
    std::lock_guard lk(mu_);
    if (!ClaimError.empty()) return quorvane::base::Fail(ClaimError);
    // Another process on the same store got there between the check and the claim.
    if (ClaimedElsewhere) return false;
    if (released_[id]) return false;
    if (claimed_at_.contains(id) && claimed_at_[id] > lapsed) return false;
    claimed_at_[id] = at;
    lapsed_ = lapsed;
    ++claims_;
    return true;
  }
  // The claim is dropped only if its stamp equals "at", so a holder whose claim has since been
  // replaced by a newer one cannot free that newer claim. Every call is counted, matched or not.
  Status ReturnRelease(const Context&, int64_t id, Time at) override {
    std::lock_guard lk(mu_);
    if (claimed_at_.contains(id) && claimed_at_[id] == at) claimed_at_.erase(id);
    ++returns_;
    return {};
  }
  // Whether a claim holds the message.
  bool Claimed(int64_t id) {
    std::lock_guard lk(mu_);
    return claimed_at_.contains(id);
  }
  // The lapse time of the last claim taken.
  Time Lapsed() {
    std::lock_guard lk(mu_);
    return lapsed_;
  }
  Result<int64_t> PurgeExpired(const Context&, Time) override { return quorvane::base::Fail("not used"); }
  Result<int64_t> Store(const Context&, const StoredMessage&) override { return quorvane::base::Fail("not used"); }

  int Claims() {
    std::lock_guard lk(mu_);
    return claims_;
  }
  int Returns() {
    std::lock_guard lk(mu_);
    return returns_;
  }

  // Marks the message as a mark by another process would, without touching claims or counters.
  void SetReleased(int64_t id) {
    std::lock_guard lk(mu_);
    released_[id] = true;
  }
  bool Released(int64_t id) {
    std::lock_guard lk(mu_);
    return released_[id];
  }
  int Marks() {
    std::lock_guard lk(mu_);
    return marks_;
  }
  int MarkAttempts() {
    std::lock_guard lk(mu_);
    return mark_attempts_;
  }

  // Failure knobs: a non-empty string makes the matching call fail with that text.
  std::string IsReleasedError, MarkError, ClaimError;
  quorvane::base::ErrorKind MarkErrorKind = quorvane::base::ErrorKind::Other;
  // The default of max() makes every mark fail whenever MarkError is set.
  int MarkErrors = std::numeric_limits<int>::max();  // how many marks fail with MarkError
  std::function<void()> OnMark;                      // called as each mark begins
  bool ClaimedElsewhere = false;

 private:
  std::mutex mu_;
  // Missing ids read as false through operator[].
  std::map<int64_t, bool> released_;
  std::map<int64_t, Time> claimed_at_;
  // Default-constructed until the first granted claim sets it.
  Time lapsed_;
  int marks_ = 0;
  int mark_attempts_ = 0;
  int claims_ = 0;
  int returns_ = 0;
};

// The queue id is padded with spaces. The header trims it (queueid=Q1), while log lines quote it
// as stored (queueid=" Q1 ").
StoredMessage Stored(int64_t id, const std::string& raw) {
  StoredMessage m;
  m.ID = id;
  m.QueueID = " Q1 ";
  m.Recipient = "bob@rcpt.example";
  m.Sender = "alice@sender.example";
  m.Raw.assign(raw.begin(), raw.end());
  return m;
}

// Uses a fixed clock at When, so header stamps and lapse times can be predicted. The delivery
// limit and claim margin keep their defaults.
struct Fixture {
  FakeSendmail Sendmail;
  std::shared_ptr<FakeMessages> Messages = std::make_shared<FakeMessages>();
  std::shared_ptr<qvtest::CaptureLogger> Log = std::make_shared<qvtest::CaptureLogger>();
  std::shared_ptr<r::Reinjector> Reinjector =
      r::New(Sendmail.Path(), {r::WithLogger(Log), r::WithMessageRepo(Messages), r::WithClock([] { return When; })});
};

// The seconds are truncated: the .8 s in When does not appear. A blank queue id, or one of spaces
// only, drops the "; queueid=" part. CRLF raw text gets a CRLF header and LF-only text with a
// header line gets LF. Text with no line end, or text that starts with a bare LF, gets CRLF.
TEST(ReleasedHeader, TimeQueueIdAndTheRawTextsOwnLineEnd) {
  struct Case {
    std::string Raw, Qid, WantFirstLineAndEnd;
  } cases[] = {
      {"Subject: x\r\n\r\nbody\r\n", " Q1 ", "X-Quorvane-Released: 2024-03-05T14:07:09Z; queueid=Q1\r\n"},
      {"Subject: x\n\nbody\n", "Q1", "X-Quorvane-Released: 2024-03-05T14:07:09Z; queueid=Q1\n"},
      {"Subject: x", "", "X-Quorvane-Released: 2024-03-05T14:07:09Z\r\n"},
      {"\nSubject: x\n", "  ", "X-Quorvane-Released: 2024-03-05T14:07:09Z\r\n"},
  };
  // Only a header is prepended: the raw text must follow unchanged.
  for (const auto& c : cases) {
    EXPECT_EQ(r::PrependReleasedHeader(c.Raw, c.Qid, When), c.WantFirstLineAndEnd + c.Raw) << c.Raw;
  }
}

// The sender is blank and the recipient starts with '-', to show how both reach sendmail's
// argument list.
TEST(Reinject, RunsSendmailWithExactArgumentsAndMarksTheMessage) {
  Fixture f;
  auto msg = Stored(7, "Subject: hi\r\n\r\nbody\r\n");
  msg.Sender = "  ";
  msg.Recipient = "-bob@rcpt.example";
  auto st = f.Reinjector->Reinject(Context::Background(), msg);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(f.Sendmail.Args(), "-G\n-i\n-f\n<>\n--\n-bob@rcpt.example\n");
  EXPECT_EQ(f.Sendmail.Input(), "X-Quorvane-Released: 2024-03-05T14:07:09Z; queueid=Q1\r\nSubject: hi\r\n\r\nbody\r\n");
  EXPECT_TRUE(f.Messages->Released(7));
  // The info line quotes sender and recipient as stored, untrimmed.
  EXPECT_EQ(f.Log->At(LogLevel::Info),
            std::vector<std::string>{
                "reinject: released message queueid=\" Q1 \" recipient=\"-bob@rcpt.example\" sender=\"  \""});
}

// In every case here nothing runs and no claim or mark is made. Only failures of the store itself
// write an Error log line.
TEST(Reinject, RefusalsRunNothing) {
  struct Case {
    std::string Name;
    std::function<void(StoredMessage&, FakeMessages&)> Prep;
    std::string Want;
    std::string Logged;
  } cases[] = {
      {"no raw", [](StoredMessage& m, FakeMessages&) { m.Raw.clear(); },
       "reinject: stored message has no raw body to release", ""},
      {"blank recipient", [](StoredMessage& m, FakeMessages&) { m.Recipient = " \t"; },
       "reinject: stored message has no recipient", ""},
      {"recipient with a line break", [](StoredMessage& m, FakeMessages&) { m.Recipient = "bob@x\n-oQ/tmp"; },
       "reinject: stored recipient \"bob@x\\n-oQ/tmp\" contains CR, LF or NUL", ""},
      {"sender with NUL", [](StoredMessage& m, FakeMessages&) { m.Sender = std::string("a@x\0b", 5); },
       "reinject: stored sender \"a@x\\x00b\" contains CR, LF or NUL", ""},
      {"queue id with a line break", [](StoredMessage& m, FakeMessages&) { m.QueueID = "Q1\r\nBcc: eve@evil.test"; },
       "reinject: stored queue id \"Q1\\r\\nBcc: eve@evil.test\" contains CR, LF or NUL", ""},
      {"queue id with NUL", [](StoredMessage& m, FakeMessages&) { m.QueueID = std::string("Q1\0", 3); },
       "reinject: stored queue id \"Q1\\x00\" contains CR, LF or NUL", ""},
      {"record released", [](StoredMessage& m, FakeMessages&) { m.ReleasedAt = When; },
       "reinject: message already marked released", ""},
      {"store says released", [](StoredMessage&, FakeMessages& f) { f.SetReleased(7); },
       "reinject: message already marked released", ""},
      {"state check fails", [](StoredMessage&, FakeMessages& f) { f.IsReleasedError = "connection refused"; },
       "reinject: release-state check failed: connection refused",
       "reinject: IsReleased check for id=7 queueid=\" Q1 \" failed: connection refused"},
      // Another web daemon on the same database claimed it after the check.
      {"claimed elsewhere", [](StoredMessage&, FakeMessages& f) { f.ClaimedElsewhere = true; },
       "reinject: message already marked released", ""},
      {"claim fails", [](StoredMessage&, FakeMessages& f) { f.ClaimError = "connection reset"; },
       "reinject: release-state check failed: connection reset",
       "reinject: release claim for id=7 queueid=\" Q1 \" failed: connection reset"},
  };
  // A fresh fixture per case keeps repo state and sendmail run counts from leaking between cases.
  for (const auto& c : cases) {
    Fixture f;
    auto msg = Stored(7, "Subject: hi\r\n\r\nbody\r\n");
    c.Prep(msg, *f.Messages);
    auto st = f.Reinjector->Reinject(Context::Background(), msg);
    ASSERT_FALSE(st) << c.Name;
    EXPECT_EQ(st.error().Text(), c.Want) << c.Name;
    EXPECT_EQ(f.Sendmail.Runs(), 0) << c.Name;
    EXPECT_EQ(f.Messages->Marks(), 0) << c.Name;
    // "claimed elsewhere" still shows 0 claims, because the fake refuses before counting, yet the
    // caller reports the message as already released.
    EXPECT_EQ(f.Messages->Claims(), 0) << c.Name;
    auto errors = f.Log->At(LogLevel::Error);
    EXPECT_EQ(errors, c.Logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.Logged}) << c.Name;
  }
}

// A failed delivery gives the claim back only when sendmail cannot have
// taken the message: it did not start, or it ended before reading all of
// it. Otherwise the outcome is unknown, and a release before the claim
// lapses would risk a second delivery.
TEST(Reinject, AFailedDeliveryGivesTheClaimBackOnlyWhenSendmailCannotHaveTakenTheMessage) {
  // The command line as logged: the sender and recipient appear as arguments, and the queue id and
  // recipient are quoted.
  const std::string sent =
      "sendmail [-G -i -f alice@sender.example -- bob@rcpt.example] for queueid=\" Q1 \" "
      "recipient=\"bob@rcpt.example\" failed: ";
  // Claimed at When; the claim holds for the 2 s limit and the 3 min margin.
  const std::string kept =
      "reinject: sendmail may have taken the message id=7 queueid=\" Q1 \" recipient=\"bob@rcpt.example\" before it "
      "{}; its release claim is kept until 2024-03-05T14:10:11Z: check the mail log before releasing it again";
  // GivenBack marks the cases where sendmail cannot have taken the message: it never started, or
  // it ended or was stopped before reading stdin. KeptBecause is the wording the kept-claim log
  // line uses.
  struct Case {
    std::string Name;
    bool Missing;  // no program at the path
    int Status;
    std::string Delay;
    bool Reads;
    std::string Error;
    bool GivenBack;
    std::string KeptBecause;
  } cases[] = {
      {"cannot start", true, 0, "0", true, "start /nonexistent/sendmail: No such file or directory", true, ""},
      {"fails before reading", false, 75, "0", false, "exit status 75", true, ""},
      {"fails after reading", false, 75, "0", true, "exit status 75", false, "failed"},
      {"stopped at the limit before reading", false, 0, "30", false, "context deadline exceeded", true, ""},
      {"stopped at the limit after reading", false, 0, "30", true, "context deadline exceeded", false, "was stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FakeSendmail sendmail;
    sendmail.Set(c.Status, c.Delay, c.Reads);
    auto messages = std::make_shared<FakeMessages>();
    auto log = std::make_shared<qvtest::CaptureLogger>();
    const std::vector<r::Option> opts = {r::WithLogger(log), r::WithMessageRepo(messages),
                                         r::WithClock([] { return When; }), r::WithDeliveryLimit(2s)};
    // A path with no program behind it exercises the start failure.
    auto reinjector = r::New(c.Missing ? "/nonexistent/sendmail" : sendmail.Path(), opts);
    const auto msg = Stored(7, "Subject: hi\n\nbody\n");
    auto st = reinjector->Reinject(Context::Background(), msg);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "reinject: sendmail failed: " + c.Error);
    // Each case takes exactly one claim, then either returns it (1 return, no claim left) or keeps
    // it (0 returns, claim still held).
    EXPECT_EQ(messages->Claims(), 1);
    EXPECT_EQ(messages->Returns(), c.GivenBack ? 1 : 0);
    EXPECT_EQ(messages->Claimed(7), !c.GivenBack);
    EXPECT_FALSE(messages->Released(7));
    std::vector<std::string> logged{"reinject: " + sent + c.Error};
    // The expected stamp is When plus the 2 s limit plus the 3 min default margin: 14:07:09 plus 3
    // min 2 s gives 14:10:11. fmt::runtime is needed because "kept" is a runtime string, not a
    // compile-time format.
    if (!c.KeptBecause.empty()) logged.push_back(fmt::format(fmt::runtime(kept), c.KeptBecause));
    EXPECT_EQ(log->At(LogLevel::Error), logged);

    // The next release delivers only a message whose claim was given back.
    sendmail.Set(0, "0");
    const int runs = sendmail.Runs();
    // A new reinjector over the same repo has no in-process state from the first, so only the
    // repo's claim decides whether delivery happens.
    st = r::New(sendmail.Path(), opts)->Reinject(Context::Background(), msg);
    if (c.GivenBack) {
      EXPECT_TRUE(st) << st.error().Text();
      EXPECT_EQ(sendmail.Runs(), runs + 1);
      EXPECT_TRUE(messages->Released(7));
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), "reinject: message already marked released");
      EXPECT_EQ(sendmail.Runs(), runs);
    }
  }
}

// The client that asked for the release may go away while sendmail runs:
// the delivery goes on to its end and the message is marked, so that a
// retry does not deliver it again.
TEST(Reinject, ACallerWhoLeavesDuringDeliveryDoesNotStopIt) {
  // sendmail takes 2 s, well past the caller's 300 ms timeout.
  Fixture f;
  f.Sendmail.Set(0, "2");
  const auto msg = Stored(7, "Subject: hi\r\n\r\nb\r\n");
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 300ms);
  auto st = f.Reinjector->Reinject(ctx, msg);
  cancel();
  // The release still succeeds. No claim is given back and the mark lands, because the delivery
  // was not cut short by the caller's deadline.
  EXPECT_TRUE(st) << st.error().Text();
  EXPECT_EQ(f.Messages->Returns(), 0);
  EXPECT_TRUE(f.Messages->Released(7));
  EXPECT_EQ(f.Sendmail.Input(),
            "X-Quorvane-Released: 2024-03-05T14:07:09Z; queueid=Q1\r\n" + std::string("Subject: hi\r\n\r\nb\r\n"));

  // Refused by the mark, not by a claim: sendmail ran once in all.
  st = f.Reinjector->Reinject(Context::Background(), msg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "reinject: message already marked released");
  EXPECT_EQ(f.Sendmail.Runs(), 1);
}

// sendmail runs under a time limit, and a claim lapses only after that limit
// and a margin: until then it may belong to a delivery still running.
TEST(Reinject, DeliveryIsBoundedAndItsClaimLapsesAfterTheBound) {
  // Life is the delivery limit plus the claim margin. The claim's lapse argument must be When
  // minus Life, so any claim older than that counts as lapsed.
  struct Case {
    std::string Name;
    std::vector<r::Option> Limits;
    quorvane::base::Duration Life;
  } cases[] = {
      {"default margin", {r::WithDeliveryLimit(1500ms)}, 1500ms + 3min},
      {"margin set", {r::WithDeliveryLimit(1500ms), r::WithClaimMargin(10s)}, 1500ms + 10s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FakeSendmail sendmail;
    // A 30 s sendmail outlasts the 1.5 s limit, so each case ends at the deadline.
    sendmail.Set(0, "30");
    auto messages = std::make_shared<FakeMessages>();
    std::vector<r::Option> opts = {r::WithMessageRepo(messages), r::WithClock([] { return When; })};
    opts.insert(opts.end(), c.Limits.begin(), c.Limits.end());
    auto st = r::New(sendmail.Path(), opts)->Reinject(Context::Background(), Stored(7, "Subject: hi\r\n\r\nb\r\n"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "reinject: sendmail failed: context deadline exceeded");
    // Example: for 1.5 s plus 10 s, the lapse time passed to ClaimRelease is 11.5 s before When.
    EXPECT_EQ(messages->Lapsed(), When.Utc().Add(-c.Life));
  }

  // The default bound.
  Fixture f;
  ASSERT_TRUE(f.Reinjector->Reinject(Context::Background(), Stored(8, "Subject: hi\r\n\r\nb\r\n")));
  EXPECT_EQ(f.Messages->Lapsed(), When.Utc().Add(-(r::DefaultDeliveryLimit + r::DefaultClaimMargin)));
  EXPECT_FALSE(f.Messages->Claimed(8));  // the final mark replaced the claim
}

// A mark that fails after delivery is retried while the claim holds: a
// short hiccup of the database must not leave the message unmarked for a
// release after the claim has lapsed.
TEST(Reinject, AFailedMarkAfterDeliveryIsRetriedWhileTheClaimHolds) {
  // The clock is read under the same mutex the test holds to move it later, so the reinjector and
  // the test never race on "now".
  Time now = When;
  std::mutex mu;
  auto clock = [&] {
    std::lock_guard lk(mu);
    return now;
  };
  FakeSendmail sendmail;
  auto messages = std::make_shared<FakeMessages>();
  messages->MarkError = "store: connection refused";
  // Two failing marks and then a success: three attempts in all, with only the first failure
  // logged.
  messages->MarkErrors = 2;
  auto log = std::make_shared<qvtest::CaptureLogger>();
  auto reinjector = r::New(sendmail.Path(), {r::WithLogger(log), r::WithMessageRepo(messages), r::WithClock(clock)});
  const auto msg = Stored(7, "Subject: hi\r\n\r\nb\r\n");
  auto st = reinjector->Reinject(Context::Background(), msg);
  EXPECT_TRUE(st) << st.error().Text();
  EXPECT_EQ(messages->MarkAttempts(), 3);
  EXPECT_TRUE(messages->Released(7));
  EXPECT_EQ(log->At(LogLevel::Error),
            std::vector<std::string>{"reinject: MarkReleased for id=7 queueid=\" Q1 \" failed after delivery: store: "
                                     "connection refused"});

  // Long after the claim would have lapsed, the message is still not delivered again.
  {
    std::lock_guard lk(mu);
    // An hour on is well past the default limit plus margin, so a stale claim alone would not
    // block a new release here.
    now = now.Add(std::chrono::hours(1));
  }
  st = reinjector->Reinject(Context::Background(), msg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "reinject: message already marked released");
  EXPECT_EQ(sendmail.Runs(), 1);
}

// Retries end when the claim lapses; the release itself still succeeded.
TEST(Reinject, AMarkThatKeepsFailingIsGivenUpWhenTheClaimLapses) {
  // No clock option, so the real clock runs. With a 1 s limit and 1 s margin, retries last about 2
  // s, and the exact attempt count depends on timing.
  FakeSendmail sendmail;
  auto messages = std::make_shared<FakeMessages>();
  messages->MarkError = "store: row gone";
  auto log = std::make_shared<qvtest::CaptureLogger>();
  auto reinjector = r::New(sendmail.Path(), {r::WithLogger(log), r::WithMessageRepo(messages), r::WithDeliveryLimit(1s),
                                             r::WithClaimMargin(1s)});
  auto st = reinjector->Reinject(Context::Background(), Stored(7, "Subject: hi\r\n\r\nb\r\n"));
  EXPECT_TRUE(st) << st.error().Text();
  EXPECT_EQ(sendmail.Runs(), 1);
  const int attempts = messages->MarkAttempts();
  // Only a lower bound is checked, and the log line is built from the observed count.
  EXPECT_GE(attempts, 2);
  EXPECT_EQ(log->At(LogLevel::Error),
            (std::vector<std::string>{
                "reinject: MarkReleased for id=7 queueid=\" Q1 \" failed after delivery: store: row gone",
                fmt::format("reinject: gave up marking id=7 queueid=\" Q1 \" released after {} attempts: its release "
                            "claim lapses, and a later release would deliver it again; last error: store: row gone",
                            attempts)}));
}

// A mark that cannot succeed (the row is gone, or the store refuses it for
// good) is not retried for the life of the claim.
TEST(Reinject, AMarkThatCannotSucceedIsNotRetried) {
  using quorvane::base::ErrorKind;
  // Each of these error kinds stops retrying after the first attempt, and the log says "1 attempt"
  // in the singular.
  for (ErrorKind kind : {ErrorKind::NotFound, ErrorKind::Constraint, ErrorKind::Validation}) {
    SCOPED_TRACE(static_cast<int>(kind));
    FakeSendmail sendmail;
    auto messages = std::make_shared<FakeMessages>();
    messages->MarkError = "store: no such row";
    messages->MarkErrorKind = kind;
    auto log = std::make_shared<qvtest::CaptureLogger>();
    auto reinjector = r::New(sendmail.Path(), {r::WithLogger(log), r::WithMessageRepo(messages),
                                               r::WithDeliveryLimit(1s), r::WithClaimMargin(1s)});
    auto st = reinjector->Reinject(Context::Background(), Stored(7, "Subject: hi\r\n\r\nb\r\n"));
    EXPECT_TRUE(st) << st.error().Text();
    EXPECT_EQ(messages->MarkAttempts(), 1);
    EXPECT_EQ(log->At(LogLevel::Error),
              (std::vector<std::string>{
                  "reinject: MarkReleased for id=7 queueid=\" Q1 \" failed after delivery: store: no such row",
                  "reinject: gave up marking id=7 queueid=\" Q1 \" released after 1 attempt: retrying cannot "
                  "succeed; last error: store: no such row"}));
  }
}

// The daemon's stop ends the retries of a mark at once, after one last
// attempt, and the log says how long the claim still keeps the delivered
// message from a second release.
TEST(Reinject, MarkRetriesEndAtTheStop) {
  // In both cases the stop comes during the second failing attempt. They differ only in whether
  // the one attempt after the stop succeeds.
  struct Case {
    std::string Name;
    bool LastAttemptSucceeds;
  } cases[] = {{"the store stays out of reach", false}, {"the store answers again at the stop", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FakeSendmail sendmail;
    auto messages = std::make_shared<FakeMessages>();
    messages->MarkError = "store: connection refused";
    auto [stop, halt] = Context::WithCancel(Context::Background());
    // The stop comes while the second attempt fails.
    std::atomic<int> marks{0};
    // The second mark attempt cancels the stop context, so the retry loop sees the stop right
    // after that failure.
    messages->OnMark = [&, halt = halt] {
      if (++marks == 2) halt();
    };
    // MarkErrors = 2 lets attempt 3, the last one after the stop, succeed.
    if (c.LastAttemptSucceeds) messages->MarkErrors = 2;
    auto log = std::make_shared<qvtest::CaptureLogger>();
    // The claim would hold for a minute.
    auto reinjector =
        r::New(sendmail.Path(), {r::WithLogger(log), r::WithMessageRepo(messages), r::WithClock([] { return When; }),
                                 r::WithDeliveryLimit(30s), r::WithClaimMargin(30s), r::WithStop(stop)});
    const auto t0 = std::chrono::steady_clock::now();
    auto st = reinjector->Reinject(Context::Background(), Stored(7, "Subject: hi\r\n\r\nb\r\n"));
    // The claim would hold for 60 s, so finishing well under 10 s shows the stop ended the retries
    // and no wait ran out the claim.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_TRUE(st) << st.error().Text();
    EXPECT_EQ(messages->MarkAttempts(), 3);
    EXPECT_EQ(messages->Released(7), c.LastAttemptSucceeds);
    std::vector<std::string> logged{
        "reinject: MarkReleased for id=7 queueid=\" Q1 \" failed after delivery: store: connection refused"};
    if (!c.LastAttemptSucceeds) {
      // The stamp 14:08:09 is When plus the 30 s limit and the 30 s margin.
      logged.push_back(
          "reinject: gave up marking id=7 queueid=\" Q1 \" released after 3 attempts: the daemon is stopping; the "
          "message was delivered and its release claim keeps it from another release until 2024-03-05T14:08:09Z; "
          "last error: store: connection refused");
    }
    EXPECT_EQ(log->At(LogLevel::Error), logged);
    // An unmarked message keeps its claim. A marked one has it replaced by the mark.
    EXPECT_EQ(messages->Claimed(7), !c.LastAttemptSucceeds);
  }
}

// At the daemon's stop a sendmail still running is stopped rather than
// waited for up to its own limit. One that had read the message may have
// taken it: its claim stays and the log names the message, for the
// operator to check before releasing it again.
TEST(Reinject, TheStopEndsADeliveryStillRunning) {
  // The 30 s sendmail would run until the default limit unless the stop ends it.
  struct Case {
    std::string Name;
    bool Reads;
  } cases[] = {{"after reading the message", true}, {"before reading the message", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FakeSendmail sendmail;
    sendmail.Set(0, "30", c.Reads);
    auto messages = std::make_shared<FakeMessages>();
    auto log = std::make_shared<qvtest::CaptureLogger>();
    auto [stop, halt] = Context::WithCancel(Context::Background());
    auto reinjector = r::New(sendmail.Path(), {r::WithLogger(log), r::WithMessageRepo(messages),
                                               r::WithClock([] { return When; }), r::WithStop(stop)});
    // The script writes its run line after reading stdin when told to read, and at once when not.
    // So halt fires after the message was read in the first case and before it in the second.
    std::thread stopper([&sendmail, halt = halt] {
      sendmail.WaitForRuns(1);
      halt();
    });
    const auto t0 = std::chrono::steady_clock::now();
    auto st = reinjector->Reinject(Context::Background(), Stored(7, "Subject: hi\r\n\r\nb\r\n"));
    const auto took = std::chrono::steady_clock::now() - t0;
    stopper.join();
    EXPECT_LT(took, 10s);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "reinject: sendmail failed: context canceled");
    EXPECT_FALSE(messages->Released(7));
    // A claim stays only when sendmail had read the message, so it may have taken it.
    EXPECT_EQ(messages->Claimed(7), c.Reads);
    const auto errors = log->At(LogLevel::Error);
    ASSERT_EQ(errors.size(), c.Reads ? 2u : 1u);
    if (c.Reads) {
      // The stamp lies 5 min after When, which with the 3 min default margin leaves the default
      // delivery limit at 2 min.
      EXPECT_EQ(errors[1],
                "reinject: sendmail may have taken the message id=7 queueid=\" Q1 \" recipient=\"bob@rcpt.example\" "
                "before it was stopped at shutdown; its release claim is kept until 2024-03-05T14:12:09Z: check the "
                "mail log before releasing it again");
    }
  }
}

// Ten threads on one reinjector release the same message. sendmail takes 0.3 s, so the others
// arrive while the first delivery runs.
TEST(Reinject, SimultaneousReleasesOfOneMessageDeliverItOnce) {
  Fixture f;
  f.Sendmail.Set(0, "0.3");
  auto msg = Stored(7, "Subject: hi\r\n\r\nbody\r\n");
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<std::string> errors;
  std::atomic<int> ok{0};
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&] {
      auto st = f.Reinjector->Reinject(Context::Background(), msg);
      if (st) {
        ++ok;
        return;
      }
      std::lock_guard lk(mu);
      errors.push_back(st.error().Text());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(f.Sendmail.Runs(), 1);
  EXPECT_EQ(f.Messages->Marks(), 1);
  ASSERT_EQ(errors.size(), 9u);
  // The nine losers all see the final mark, not a wait timeout or a claim error.
  for (const auto& e : errors) EXPECT_EQ(e, "reinject: message already marked released");
}

// Two different ids with a 1 s sendmail each: finishing under 1.9 s shows the two deliveries
// overlapped rather than one waiting for the other.
TEST(Reinject, ReleasesOfDifferentMessagesDoNotWaitForEachOther) {
  Fixture f;
  f.Sendmail.Set(0, "1");
  auto t0 = std::chrono::steady_clock::now();
  std::thread other([&] { EXPECT_TRUE(f.Reinjector->Reinject(Context::Background(), Stored(8, "S: x\r\n"))); });
  EXPECT_TRUE(f.Reinjector->Reinject(Context::Background(), Stored(9, "S: y\r\n")));
  other.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1900ms);
  EXPECT_EQ(f.Sendmail.Runs(), 2);
}

// The second caller for the same id is started while the first is still delivering, and its 200 ms
// timeout is far shorter than the 1 s run.
TEST(Reinject, AWaiterWhoseCallerGivesUpLeavesTheQueue) {
  Fixture f;
  f.Sendmail.Set(0, "1");
  auto msg = Stored(7, "Subject: hi\r\n\r\nbody\r\n");
  std::thread first([&] { EXPECT_TRUE(f.Reinjector->Reinject(Context::Background(), msg)); });
  std::this_thread::sleep_for(200ms);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200ms);
  auto t0 = std::chrono::steady_clock::now();
  auto st = f.Reinjector->Reinject(ctx, msg);
  // The wait ends with the caller's deadline, about 200 ms in, instead of lasting until the first
  // delivery ends.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 700ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "reinject: wait for another release of the message: context deadline exceeded");
  first.join();
  cancel();
  // The caller that gave up never ran sendmail: only the first delivery did.
  EXPECT_EQ(f.Sendmail.Runs(), 1);
}

}  // namespace
