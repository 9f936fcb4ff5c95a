// Release of a stored message end to end: an operator signs in against the
// private slapd, or a recipient through the link mailed to an SMTP sink; the
// API hands the message to the re-injector, which runs Postfix's own sendmail
// against a private instance (MAIL_CONFIG); Postfix passes the message through
// the running milter daemon, which applies the lists and the greylist but does
// not scan content marked as released. The real web daemon, with a sendmail
// of the test's own, stops promptly with a release in flight and leaves no
// sendmail behind, however it ends.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "api/api.hpp"
#include "api/harness.hpp"
#include "dbtest.hpp"
#include "mailer/mailer.hpp"
#include "mailer/smtp_sink.hpp"
#include "recipient.hpp"
#include "reinject/fake_sendmail.hpp"
#include "reinject/reinject.hpp"
#include "support/capture.hpp"
#include "support/directory.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/enums.hpp"
#include "support/http_client.hpp"

namespace {

using namespace qve2e;
using namespace std::chrono_literals;
namespace api = quorvane::api;
namespace d = quorvane::domain;
using quorvane::base::Time;

class ReleaseThroughPostfix : public DaemonDB {
 protected:
  void SetUp() override {
    postfix_ = qvtest::ReadEnvFile(QV_POSTFIX_RELEASE_ENV);
    ldap_ = qvtest::ReadEnvFile(QV_LDAP_TEST_ENV);
    if (postfix_.empty() || ldap_.empty()) GTEST_SKIP() << "no Postfix or slapd (run through ctest with the fixtures)";
    DaemonDB::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Migrate();
    qvtest::Shell("postsuper -c " + postfix_["QV_POSTFIX_CONFIG"] + " -d ALL");

    // A rule that would hold the message were its content scanned.
    Sql("INSERT INTO signatures (name, expr, weight, enabled, source, created_at, updated_at) VALUES "
        "('lottery', 'icontains(subject, ''lottery'')', 20, true, 'human', now(), now())");
    cfg_ = Config("127.0.0.1:" + postfix_["QV_POSTFIX_MILTER_PORT"], "greylist:\n  min_delay: 1s\n").string();
    StartMilter(cfg_);

    // Postfix's sendmail finds the private instance through the environment it inherits.
    ::setenv("MAIL_CONFIG", postfix_["QV_POSTFIX_CONFIG"].c_str(), 1);
    api::Deps deps;
    deps.Messages = store_->Message();
    deps.Decisions = store_->Decision();
    deps.Signatures = store_->Signature();
    deps.Reinjector = quorvane::reinject::New(
        "", {quorvane::reinject::WithLogger(log_), quorvane::reinject::WithMessageRepo(store_->Message())});
    deps.Authenticator = qvtest::Directory(ldap_);
    // Recipients of rcpt.example get their sign-in links through the sink.
    quorvane::config::WebConfig web;
    web.ProtectedDomains = {"rcpt.example"};
    web.OutboundMailer = "smtp";
    sink_.Start();
    deps.MagicLink = store_->MagicLink();
    deps.Mailer = quorvane::mailer::New(web, "quorvane@test.invalid", {quorvane::mailer::WithSMTPAddr(sink_.Addr())});
    deps.Log = log_;
    srv_ = api::New(deps, web);
    live_ = std::make_unique<api::LiveServer>(srv_->Router());
  }
  void TearDown() override {
    live_.reset();
    if (srv_) srv_->Close();
    ::unsetenv("MAIL_CONFIG");
    StopMilter();
    DaemonDB::TearDown();
  }

  qvtest::RawResponse Release(int64_t id, const std::string& user, const std::string& pw) {
    return live_->Do("POST", "/api/operator/quarantine/" + std::to_string(id) + "/release", "",
                     api::BasicHeader(user, pw));
  }

  // The queue entry (one line of postqueue -j) of the message to rcpt once it
  // has settled in the deferred or hold queue (nothing is ever delivered).
  std::string WaitQueued(const std::string& rcpt) {
    for (int i = 0; i < 150; ++i) {
      std::string all = qvtest::Shell("postqueue -c " + postfix_["QV_POSTFIX_CONFIG"] + " -j");
      size_t at = all.find("\"address\": \"" + rcpt + "\"");
      if (at != std::string::npos) {
        size_t start = all.rfind('\n', at);
        start = start == std::string::npos ? 0 : start + 1;
        std::string entry = all.substr(start, all.find('\n', at) - start);
        std::string queue = Field(entry, "queue_name");
        if (queue == "deferred" || queue == "hold") return entry;
      }
      std::this_thread::sleep_for(200ms);
    }
    return "";
  }
  static std::string Field(const std::string& entry, const std::string& key) {
    size_t at = entry.find("\"" + key + "\": \"");
    if (at == std::string::npos) return "";
    at += key.size() + 5;
    return entry.substr(at, entry.find('"', at) - at);
  }

  // A quarantined message stored for rcpt, as the test writes it.
  int64_t StoreQuarantined(const std::string& rcpt, const std::string& qid, const std::string& subject) {
    d::StoredMessage m;
    m.QueueID = qid;
    m.Recipient = rcpt;
    m.Sender = "alice@sender.example";
    m.Subject = subject;
    m.Label = d::Label::Spam;
    m.Quarantined = true;
    m.Raw = "From: alice@sender.example\r\nTo: " + rcpt + "\r\nSubject: " + subject + "\r\n\r\nClaim your prize.\r\n";
    auto id = store_->Message()->Store(ctx_, m);
    EXPECT_TRUE(id) << id.error().Text();
    return id ? *id : 0;
  }
  // Lets mail submitted on this host from alice@sender.example to rcpt pass the greylist.
  void GreylistPassed(const std::string& rcpt) {
    ASSERT_TRUE(store_->Greylist()->Upsert(ctx_, {"127.0.0.0/24", "sender.example", rcpt},
                                           Time::Now().Add(-std::chrono::duration_cast<quorvane::base::Duration>(1h))));
  }
  size_t QueuedFor(const std::string& rcpt) {
    std::string all = qvtest::Shell("postqueue -c " + postfix_["QV_POSTFIX_CONFIG"] + " -j");
    size_t n = 0;
    for (size_t at = all.find("\"" + rcpt + "\""); at != std::string::npos; at = all.find("\"" + rcpt + "\"", at + 1))
      ++n;
    return n;
  }

  std::map<std::string, std::string> postfix_, ldap_;
  qvtest::SmtpSink sink_;
  std::string cfg_;
  std::shared_ptr<qvtest::CaptureLogger> log_ = std::make_shared<qvtest::CaptureLogger>();
  std::shared_ptr<api::Server> srv_;
  std::unique_ptr<api::LiveServer> live_;
};

TEST_F(ReleaseThroughPostfix, OperatorReleaseReachesPostfixOnceWithTheMarker) {
  d::StoredMessage m;
  m.QueueID = "7F3A2B1C";
  m.Recipient = "bob@rcpt.example";
  m.Sender = "alice@sender.example";
  m.Subject = "You won the lottery";
  m.Label = d::Label::Spam;
  m.Quarantined = true;
  m.Raw =
      "From: alice@sender.example\r\nTo: bob@rcpt.example\r\nSubject: You won the lottery\r\n"
      "Message-ID: <r1@sender.example>\r\n\r\nClaim your prize.\r\n.\r\nThe line above is a lone dot.\r\n";
  auto id = store_->Message()->Store(ctx_, m);
  ASSERT_TRUE(id) << id.error().Text();
  // The triplet of mail submitted on this host has waited long enough already.
  ASSERT_TRUE(store_->Greylist()->Upsert(ctx_, {"127.0.0.0/24", "sender.example", "bob@rcpt.example"},
                                         Time::Now().Add(-std::chrono::duration_cast<quorvane::base::Duration>(1h))));

  // Sign-in is checked against the directory first.
  EXPECT_EQ(Release(*id, "alice", "wrong").Status, 401);
  EXPECT_EQ(Release(*id, "bob", "bob-pw").Status, 401);  // not in the administrators' group

  auto r = Release(*id, "alice", "alice-pw");
  ASSERT_EQ(r.Status, 200) << r.Body << "\n" << qvtest::Slurp(postfix_["QV_POSTFIX_LOG"]);
  EXPECT_EQ(r.Body, "{\"status\":\"released\"}\n");
  EXPECT_EQ(
      Count("SELECT count(*) FROM stored_messages WHERE id = " + std::to_string(*id) + " AND released_at IS NOT NULL"),
      1);

  std::string entry = WaitQueued("bob@rcpt.example");
  ASSERT_NE(entry, "") << qvtest::Slurp(postfix_["QV_POSTFIX_LOG"]) << daemon_->Err();
  EXPECT_EQ(Field(entry, "queue_name"), "deferred") << entry;
  EXPECT_EQ(Field(entry, "sender"), "alice@sender.example") << entry;
  std::string qid = Field(entry, "queue_id");
  std::string text = qvtest::Shell("postcat -c " + postfix_["QV_POSTFIX_CONFIG"] + " -h -b -q " + qid);
  EXPECT_NE(text.find("X-Quorvane-Released: "), std::string::npos) << text;
  EXPECT_NE(text.find("; queueid=7F3A2B1C"), std::string::npos) << text;
  EXPECT_NE(text.find("Subject: You won the lottery"), std::string::npos) << text;
  EXPECT_EQ(text.find("[SPAM]"), std::string::npos) << text;
  EXPECT_NE(text.find("Claim your prize.\n.\nThe line above is a lone dot."), std::string::npos) << text;

  // Lists and the greylist were consulted; content was not scanned.
  EXPECT_EQ(Count("SELECT count(*) FROM decisions WHERE stage = 'mail' AND sender = 'alice@sender.example'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM decisions WHERE stage = 'rcpt' AND recipient = 'bob@rcpt.example' AND "
                  "action = 'accept' AND greylist_state = 'passed:1'"),
            1);
  EXPECT_EQ(Count("SELECT count(*) FROM decisions WHERE stage = 'eom'"), 0);

  // A second release is refused and delivers nothing more.
  auto again = Release(*id, "alice", "alice-pw");
  EXPECT_EQ(again.Status, 500);
  EXPECT_NE(again.Body.find("\"release failed\""), std::string::npos) << again.Body;
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(QueuedFor("bob@rcpt.example"), 1u);
}

TEST_F(ReleaseThroughPostfix, RecipientListsAndReleasesOnlyTheirOwnMessage) {
  const int64_t bobs = StoreQuarantined("bob@rcpt.example", "B0B1", "You won the lottery");
  const int64_t daves = StoreQuarantined("dave@rcpt.example", "DA7E", "Dave's lottery");
  ASSERT_GT(bobs, 0);
  ASSERT_GT(daves, 0);
  GreylistPassed("bob@rcpt.example");
  GreylistPassed("dave@rcpt.example");

  // Bob asks for a link in his own spelling and opens what the sink received.
  auto asked = live_->Do("POST", "/api/recipient/magic-link", R"({"address":" Bob@rcpt.example "})",
                         "Content-Type: application/json\r\n");
  ASSERT_EQ(asked.Status, 200) << asked.Body;
  const std::string link = AwaitSignInPath([this] { return sink_.Data(); }, "bob@rcpt.example");
  ASSERT_NE(link, "") << sink_.Data();
  auto opened = live_->Do("GET", link);
  ASSERT_EQ(opened.Status, 200) << opened.Body;
  EXPECT_EQ(opened.Body, "{\"address\":\"bob@rcpt.example\",\"status\":\"authenticated\"}\n");
  const std::string bob = SessionCookieHeader(opened);
  ASSERT_NE(bob, "");

  auto release = [this](int64_t id, const std::string& cookie) {
    return live_->Do("POST", "/api/recipient/quarantine/" + std::to_string(id) + "/release", "", cookie);
  };
  EXPECT_EQ(release(bobs, "").Status, 401);

  // His list holds his message and not Dave's.
  auto listed = live_->Do("GET", "/api/recipient/quarantine", "", bob);
  ASSERT_EQ(listed.Status, 200) << listed.Body;
  EXPECT_NE(listed.Body.find("\"id\":" + std::to_string(bobs) + ","), std::string::npos) << listed.Body;
  EXPECT_EQ(listed.Body.find("\"id\":" + std::to_string(daves) + ","), std::string::npos) << listed.Body;
  EXPECT_EQ(listed.Body.find("dave@"), std::string::npos) << listed.Body;

  // Dave's message answers as if it did not exist, and nothing reaches Postfix.
  auto other = release(daves, bob);
  EXPECT_EQ(other.Status, 404);
  EXPECT_NE(other.Body.find("\"message not found\""), std::string::npos) << other.Body;

  auto own = release(bobs, bob);
  ASSERT_EQ(own.Status, 200) << own.Body << "\n" << qvtest::Slurp(postfix_["QV_POSTFIX_LOG"]);
  EXPECT_EQ(own.Body, "{\"status\":\"released\"}\n");
  std::string entry = WaitQueued("bob@rcpt.example");
  ASSERT_NE(entry, "") << qvtest::Slurp(postfix_["QV_POSTFIX_LOG"]) << daemon_->Err();
  EXPECT_EQ(Field(entry, "queue_name"), "deferred") << entry;
  std::string text =
      qvtest::Shell("postcat -c " + postfix_["QV_POSTFIX_CONFIG"] + " -h -b -q " + Field(entry, "queue_id"));
  EXPECT_NE(text.find("X-Quorvane-Released: "), std::string::npos) << text;
  EXPECT_NE(text.find("; queueid=B0B1"), std::string::npos) << text;
  EXPECT_NE(text.find("Subject: You won the lottery"), std::string::npos) << text;
  EXPECT_EQ(text.find("[SPAM]"), std::string::npos) << text;
  auto infos = log_->At(quorvane::ports::LogLevel::Info);
  EXPECT_NE(std::find(infos.begin(), infos.end(),
                      "recipient bob@rcpt.example released quarantined message " + std::to_string(bobs)),
            infos.end());

  EXPECT_EQ(release(bobs, bob).Status, 500);  // already released
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(QueuedFor("bob@rcpt.example"), 1u);
  EXPECT_EQ(QueuedFor("dave@rcpt.example"), 0u);
  EXPECT_EQ(Count("SELECT count(*) FROM stored_messages WHERE released_at IS NOT NULL"), 1);
  EXPECT_EQ(
      Count("SELECT count(*) FROM stored_messages WHERE id = " + std::to_string(bobs) + " AND released_at IS NOT NULL"),
      1);
}

// A sendmail that reads the message, writes its process id to "pid" and then
// waits for a "go" file before it writes "delivered": a delivery that takes
// as long as the test wants.
class HeldSendmail {
 public:
  HeldSendmail() {
    std::ofstream(dir_ / "sendmail") << "#!/bin/sh\n"
                                        "d=$(dirname \"$0\")\n"
                                        "cat >\"$d/stdin\"\n"
                                        "echo $$ >\"$d/pid.new\" && mv \"$d/pid.new\" \"$d/pid\"\n"
                                        "while [ ! -e \"$d/go\" ]; do sleep 0.05; done\n"
                                        "echo delivered >>\"$d/delivered\"\n";
    std::filesystem::permissions(dir_ / "sendmail", std::filesystem::perms::owner_all);
  }
  ~HeldSendmail() {
    // Whatever a failed test left running finishes at once.
    Go();
    if (pid_t p = Pid(); p > 0 && qvtest::Running(p)) ::kill(p, SIGKILL);
  }
  std::string Path() const { return (dir_ / "sendmail").string(); }
  void Go() const { std::ofstream(dir_ / "go") << "\n"; }
  bool Delivered() const { return std::filesystem::exists(dir_ / "delivered"); }
  // Its process id once it has read the whole message (up to 20 s); 0 if it has not.
  pid_t AwaitRead() const {
    for (int i = 0; i < 1000 && Pid() == 0; ++i) std::this_thread::sleep_for(20ms);
    return Pid();
  }

 private:
  pid_t Pid() const {
    const std::string text = qvtest::Slurp(dir_ / "pid");
    return text.empty() ? 0 : static_cast<pid_t>(std::atoi(text.c_str()));
  }
  qvtest::Scratch dir_;
};

// The web daemon as an operator runs it, signing operators in against the
// private slapd, with the held sendmail and a short drain.
class ReleaseByTheDaemon : public DaemonDB {
 protected:
  void SetUp() override {
    ldap_ = qvtest::ReadEnvFile(QV_LDAP_TEST_ENV);
    if (ldap_.empty()) GTEST_SKIP() << "no slapd (run through ctest with the fixtures)";
    DaemonDB::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Migrate();
    ::setenv("QV_RELEASE_LDAP_PW", ldap_["QV_TEST_LDAP_BIND_PW"].c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("QV_RELEASE_LDAP_PW");
    web_.reset();  // a release still waiting ends with its daemon
    if (release_.joinable()) release_.join();
    sendmail_.reset();
    DaemonDB::TearDown();
  }

  // A fresh sendmail, message and daemon.
  void StartWeb() {
    web_.reset();
    sendmail_ = std::make_unique<HeldSendmail>();
    auto id = store_->Message()->Store(ctx_, qvtest::QuarantinedMessage());
    ASSERT_TRUE(id) << id.error().Text();
    id_ = *id;
    listen_ = "127.0.0.1:" + std::to_string(FreePort());
    const fs::path cfg =
        Config("127.0.0.1:0",
               "web:\n  listen: \"" + listen_ + "\"\n  shutdown_timeout: 1s\n  sendmail_path: \"" + sendmail_->Path() +
                   "\"\n  ldap:\n    url: \"" + ldap_["QV_TEST_LDAP_URL"] + "\"\n    bind_dn: \"" +
                   ldap_["QV_TEST_LDAP_BIND_DN"] + "\"\n    bind_pass_env: QV_RELEASE_LDAP_PW\n    user_base_dn: \"" +
                   ldap_["QV_TEST_LDAP_USERS"] + "\"\n    admin_group: \"" + ldap_["QV_TEST_LDAP_ADMINS"] + "\"\n");
    web_ = std::make_unique<Proc>(std::vector<std::string>{"web", "-c", cfg.string()}, scratch_.Path(), "web");
    ASSERT_TRUE(web_->WaitForErr("web: listening on " + listen_)) << web_->Err();
    ASSERT_TRUE(qvtest::WaitAccepts(PortOf(listen_))) << web_->Err();
  }

  // Starts the operator's release on a thread of its own; the answer is in
  // answer_ once release_ is joined.
  void StartRelease() {
    release_ = std::thread([this] {
      answer_ = qvtest::SendRequest(listen_, "POST", "/api/operator/quarantine/" + std::to_string(id_) + "/release", "",
                                    api::BasicHeader("alice", "alice-pw"));
    });
  }
  // Whether the message's row meets the condition.
  bool RowIs(const std::string& cond) {
    return Count("SELECT count(*) FROM stored_messages WHERE id = " + std::to_string(id_) + " AND " + cond) == 1;
  }

  std::map<std::string, std::string> ldap_;
  std::unique_ptr<HeldSendmail> sendmail_;
  int64_t id_ = 0;
  std::string listen_;
  std::unique_ptr<Proc> web_;
  std::thread release_;
  qvtest::RawResponse answer_;
};

// A stop waits for a release's sendmail as long as for any request in flight
// (web.shutdown_timeout), then stops it. A sendmail that may have taken the
// message leaves its claim in place, and the log names the message for the
// operator to check before releasing it again.
TEST_F(ReleaseByTheDaemon, AStopEndsWithinItsLimitAndASendmailStillRunningIsStopped) {
  struct Case {
    std::string Name;
    bool EndsInTime;  // sendmail ends during the drain
  } cases[] = {{"sendmail ends during the drain", true}, {"sendmail still running at the limit", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    StartWeb();
    if (HasFatalFailure()) return;
    StartRelease();
    const pid_t sendmail = sendmail_->AwaitRead();
    ASSERT_GT(sendmail, 0) << web_->Err();
    const auto t0 = std::chrono::steady_clock::now();
    web_->Signal(SIGTERM);
    if (c.EndsInTime) sendmail_->Go();
    const int status = web_->Wait(10s);
    const auto took = std::chrono::steady_clock::now() - t0;
    release_.join();
    ASSERT_EQ(status, 0) << web_->Err();
    EXPECT_LT(took, 5s);  // 1 s of drain and a margin
    EXPECT_TRUE(web_->Err().ends_with("msg=\"web: shut down cleanly\"\n")) << web_->Err();
    EXPECT_TRUE(qvtest::AwaitEnd(sendmail, 5s));
    if (c.EndsInTime) {
      EXPECT_EQ(answer_.Status, 200) << answer_.Body;
      EXPECT_TRUE(RowIs("released_at IS NOT NULL AND release_claimed_at IS NULL"));
      EXPECT_TRUE(sendmail_->Delivered());
    } else {
      EXPECT_NE(answer_.Status, 200) << answer_.Body;
      EXPECT_TRUE(RowIs("released_at IS NULL AND release_claimed_at IS NOT NULL"));
      EXPECT_FALSE(sendmail_->Delivered());
      EXPECT_NE(web_->Err().find("reinject: sendmail may have taken the message id=" + std::to_string(id_) +
                                 " queueid=\\\"Q1\\\" recipient=\\\"bob@example.org\\\" before it was stopped"),
                std::string::npos)
          << web_->Err();
    }
  }
}

// Killed outright, the daemon takes its sendmail with it: nothing is
// delivered behind its back while the row stays unmarked.
TEST_F(ReleaseByTheDaemon, AKilledDaemonLeavesNoSendmailBehind) {
  StartWeb();
  if (HasFatalFailure()) return;
  StartRelease();
  const pid_t sendmail = sendmail_->AwaitRead();
  ASSERT_GT(sendmail, 0) << web_->Err();
  web_->Signal(SIGKILL);
  EXPECT_EQ(web_->Wait(10s), -SIGKILL);
  release_.join();
  EXPECT_TRUE(qvtest::AwaitEnd(sendmail, 5s));
  sendmail_->Go();
  std::this_thread::sleep_for(200ms);  // what a surviving sendmail would take to deliver
  EXPECT_FALSE(sendmail_->Delivered());
  EXPECT_TRUE(RowIs("released_at IS NULL"));
}

}  // namespace
