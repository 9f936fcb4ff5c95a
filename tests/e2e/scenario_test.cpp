// The whole system as a site runs it, every peer real and on loopback: mail
// arrives through a private Postfix whose milter is the daemon, which tags it
// or holds it; `quorvane web` releases stored messages for an operator signed
// in against slapd and for a recipient signed in through the link mailed to an
// SMTP sink; Postfix delivers the released mail, with its marker, to a second
// sink; the recipient's trace tells the story; a training pass run through the
// operator API reads Dovecot, asks a model server of the test's own, writes
// signatures back, and the daemon's classifier scores with them at once.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/harness.hpp"
#include "dbtest.hpp"
#include "mailer/smtp_sink.hpp"
#include "postfix.hpp"
#include "recipient.hpp"
#include "support/fake_http.hpp"
#include "support/http_client.hpp"
#include "training/training_fixture.hpp"
#include "support/enums.hpp"

namespace {

using namespace qve2e;
using namespace std::chrono_literals;
using nlohmann::json;
using quorvane::api::BasicHeader;

const std::string Bob = "bob@rcpt.example";
const std::string Dave = "dave@rcpt.example";
const std::string SenderAddress = "alice@sender.example";
const std::string JsonContentType = "Content-Type: application/json\r\n";

class WholeSystem : public DaemonDB {
 protected:
  void SetUp() override {
    ldap_ = qvtest::ReadEnvFile(QV_LDAP_TEST_ENV);
    imap_ = qvtest::ReadEnvFile(QV_DOVECOT_TEST_ENV);
    if (!postfix_.Present() || ldap_.empty() || imap_.empty())
      GTEST_SKIP() << "no Postfix, slapd or Dovecot (run through ctest with the fixtures)";
    DaemonDB::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Migrate();
    postfix_.PurgeQueue();
    delivered_.Start();
    signin_.Start();

    // What the milter daemon's classifier holds at start: one rule that tags,
    // one that quarantines.
    Sql("INSERT INTO signatures (name, expr, weight, enabled, source, created_at, updated_at) VALUES "
        "('sale', 'icontains(subject, ''sale'')', 6, true, 'human', now(), now()), "
        "('lottery', 'icontains(subject, ''lottery'')', 20, true, 'human', now(), now())");

    // Secrets reach the daemons through the variables the file names; Postfix's
    // sendmail, run by the re-injector, finds the private instance through MAIL_CONFIG.
    ::setenv("QV_SCENARIO_LDAP_PW", ldap_["QV_TEST_LDAP_BIND_PW"].c_str(), 1);
    ::setenv("QV_SCENARIO_IMAP_PW", imap_["QV_TEST_IMAP_PASSWORD"].c_str(), 1);
    ::setenv("MAIL_CONFIG", postfix_.Get("QV_POSTFIX_CONFIG").c_str(), 1);
    listen_ = "127.0.0.1:" + std::to_string(FreePort());
    cfg_ = Config("127.0.0.1:" + postfix_.Get("QV_POSTFIX_MILTER_PORT"),
                  "greylist:\n  min_delay: 1s\n"
                  "llm:\n  provider: ollama\n  endpoint: \"" +
                      model_.Url("/api/chat") +
                      "\"\n  model: llama3\n"
                      "imap:\n  accounts:\n    - name: fixture\n      host: \"" +
                      imap_["QV_TEST_IMAP_HOST"] + "\"\n      port: " + imap_["QV_TEST_IMAP_PORT"] +
                      "\n      username: \"" + imap_["QV_TEST_IMAP_USER"] +
                      "\"\n      password_env: QV_SCENARIO_IMAP_PW\n"
                      "web:\n  listen: \"" +
                      listen_ + "\"\n  outbound_mailer: smtp\n  outbound_smtp_addr: \"" + signin_.Addr() +
                      "\"\n  protected_domains: [\"rcpt.example\"]\n  ldap:\n    url: \"" + ldap_["QV_TEST_LDAP_URL"] +
                      "\"\n    bind_dn: \"" + ldap_["QV_TEST_LDAP_BIND_DN"] +
                      "\"\n    bind_pass_env: QV_SCENARIO_LDAP_PW\n    user_base_dn: \"" + ldap_["QV_TEST_LDAP_USERS"] +
                      "\"\n    admin_group: \"" + ldap_["QV_TEST_LDAP_ADMINS"] + "\"\n")
               .string();
    milter_ = std::make_unique<Proc>(std::vector<std::string>{"milter", "-c", cfg_}, scratch_.Path(), "milter");
    ASSERT_TRUE(milter_->WaitForErr("milter: listening on")) << milter_->Err();
    ASSERT_TRUE(qvtest::WaitAccepts(milter_port_)) << milter_->Err();
  }
  void TearDown() override {
    for (const char* v : {"QV_SCENARIO_LDAP_PW", "QV_SCENARIO_IMAP_PW", "MAIL_CONFIG"}) ::unsetenv(v);
    if (web_) {
      web_->Signal(SIGTERM);
      EXPECT_EQ(web_->Wait(), 0) << web_->Err();
    }
    if (milter_) {
      milter_->Signal(SIGTERM);
      EXPECT_EQ(milter_->Wait(), 0) << milter_->Err();
    }
    DaemonDB::TearDown();
  }

  void StartWeb() {
    web_ = std::make_unique<Proc>(std::vector<std::string>{"web", "-c", cfg_}, scratch_.Path(), "web");
    ASSERT_TRUE(web_->WaitForErr("web: listening on " + listen_)) << web_->Err();
    // The line comes just before the socket is bound.
    ASSERT_TRUE(qvtest::WaitAccepts(PortOf(listen_))) << "web daemon not accepting on " << listen_ << "\n"
                                                      << web_->Err();
  }

  qvtest::RawResponse Web(const std::string& method, const std::string& path, const std::string& body = "",
                          const std::string& headers = "") {
    return qvtest::SendRequest(listen_, method, path, body, headers);
  }
  qvtest::RawResponse Operator(const std::string& method, const std::string& path, const std::string& body = "") {
    return Web(method, path, body, BasicHeader("alice", "alice-pw") + (body.empty() ? "" : JsonContentType));
  }

  // The message the sink received holding text, waiting for Postfix's delivery.
  std::string AwaitDelivered(const std::string& text) {
    for (int i = 0; i < 300; ++i) {
      for (const auto& m : delivered_.Messages())
        if (m.find(text) != std::string::npos) return m;
      std::this_thread::sleep_for(50ms);
    }
    return "";
  }
  // A released message comes back from this host with a triplet the greylist
  // has not seen: Postfix leaves it in the maildrop ("try again later") and
  // its pickup service tries again, here kicked once the delay has passed
  // instead of after pickup's own minute.
  std::string AwaitReleasedDelivery(const std::string& queue_id, size_t refusals_before) {
    for (int i = 0; i < 200 && Refusals() == refusals_before; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(Refusals(), refusals_before + 1) << Diagnostics();
    std::this_thread::sleep_for(1200ms);
    qvtest::Shell("postkick -c " + postfix_.Get("QV_POSTFIX_CONFIG") + " public pickup W");
    return AwaitDelivered("queueid=" + queue_id);
  }
  // Submissions on this host that the milter deferred so far.
  size_t Refusals() {
    const std::string log = qvtest::Slurp(postfix_.Get("QV_POSTFIX_LOG"));
    size_t n = 0;
    for (size_t at = log.find("message not accepted, try again later"); at != std::string::npos;
         at = log.find("message not accepted, try again later", at + 1))
      ++n;
    return n;
  }
  std::string Diagnostics() {
    return "\n--- maillog\n" + qvtest::Slurp(postfix_.Get("QV_POSTFIX_LOG")) + "\n--- milter\n" + milter_->Err() +
           (web_ ? "\n--- web\n" + web_->Err() : "");
  }

  // The raw text of a quarantined message, stored as a site's own tooling
  // would store it: no component of this system writes the store's messages.
  int64_t StoreHeld(const std::string& rcpt, const std::string& queue_id, const std::string& subject) {
    quorvane::domain::StoredMessage m;
    m.QueueID = queue_id;
    m.Recipient = rcpt;
    m.Sender = SenderAddress;
    m.Subject = subject;
    m.Label = quorvane::domain::Label::Spam;
    m.Quarantined = true;
    m.Raw = "From: " + SenderAddress + "\r\nTo: " + rcpt + "\r\nSubject: " + subject + "\r\nMessage-ID: <" + queue_id +
            "@sender.example>\r\n\r\nHello there, see you at the meeting\r\n";
    auto id = store_->Message()->Store(ctx_, m);
    EXPECT_TRUE(id) << id.error().Text();
    return id ? *id : 0;
  }

  PostfixInstance postfix_{QV_POSTFIX_SCENARIO_ENV};
  std::map<std::string, std::string> ldap_, imap_;
  qvtest::SmtpSink delivered_{QV_SCENARIO_RELAY_PORT};  // where Postfix delivers
  qvtest::SmtpSink signin_;                             // the web daemon's outbound relay
  qvtest::FakeHttpServer model_{qvtest::ModelServer()};
  std::string listen_, cfg_;
  std::unique_ptr<Proc> milter_, web_;
};

TEST_F(WholeSystem, MailReleaseTraceAndTraining) {
  // 1. Mail through Postfix: the first attempt of a new triplet is deferred,
  // the retry tagged; lottery mail is held in Postfix's hold queue.
  std::string first = postfix_.Swaks(SenderAddress, Bob, "Summer sale", "192.0.2.7");
  EXPECT_NE(first.find("<** 451 4.7.1"), std::string::npos) << first;
  std::this_thread::sleep_for(1200ms);
  std::string tagged = postfix_.Swaks(SenderAddress, Bob, "Summer sale", "192.0.2.7");
  ASSERT_NE(PostfixInstance::QueueId(tagged), "") << tagged << Diagnostics();
  std::string tagged_mail = AwaitDelivered("Summer sale");
  ASSERT_NE(tagged_mail, "") << Diagnostics();
  EXPECT_NE(tagged_mail.find("Subject: [SPAM] Summer sale"), std::string::npos) << tagged_mail;
  EXPECT_NE(tagged_mail.find("X-Spam-Score: "), std::string::npos) << tagged_mail;

  std::string bobs_qid =
      PostfixInstance::QueueId(postfix_.Swaks(SenderAddress, Bob, "You won the lottery", "192.0.2.7"));
  std::string daves_qid =
      PostfixInstance::QueueId(postfix_.Swaks(SenderAddress, Dave, "Dave, the lottery", "192.0.2.7"));
  // Dave's triplet is new: his message comes on the retry.
  if (daves_qid.empty()) {
    std::this_thread::sleep_for(1200ms);
    daves_qid = PostfixInstance::QueueId(postfix_.Swaks(SenderAddress, Dave, "Dave, the lottery", "192.0.2.7"));
  }
  ASSERT_NE(bobs_qid, "") << Diagnostics();
  ASSERT_NE(daves_qid, "") << Diagnostics();
  EXPECT_NE(postfix_.Queued(bobs_qid).find("\"queue_name\": \"hold\""), std::string::npos) << postfix_.Queued(bobs_qid);
  EXPECT_NE(postfix_.Queued(daves_qid).find("\"queue_name\": \"hold\""), std::string::npos);

  const int64_t bobs = StoreHeld(Bob, bobs_qid, "You won the lottery");
  const int64_t daves = StoreHeld(Dave, daves_qid, "Dave, the lottery");
  StartWeb();
  if (HasFatalFailure()) return;

  // 2. The operator signs in against the directory and releases Dave's message.
  EXPECT_EQ(Web("GET", "/api/operator/whoami", "", BasicHeader("alice", "wrong")).Status, 401);
  auto who = Operator("GET", "/api/operator/whoami");
  ASSERT_EQ(who.Status, 200) << who.Body << web_->Err();
  EXPECT_EQ(json::parse(who.Body)["UID"], "alice");
  auto op_release = Operator("POST", "/api/operator/quarantine/" + std::to_string(daves) + "/release");
  ASSERT_EQ(op_release.Status, 200) << op_release.Body << Diagnostics();
  std::string daves_mail = AwaitReleasedDelivery(daves_qid, 0);
  ASSERT_NE(daves_mail, "") << Diagnostics();
  EXPECT_TRUE(daves_mail.starts_with("X-Quorvane-Released: ") ||
              daves_mail.find("\r\nX-Quorvane-Released: ") != std::string::npos)
      << daves_mail;
  EXPECT_NE(daves_mail.find("Subject: Dave, the lottery\r\n"), std::string::npos) << daves_mail;

  // 3. Bob signs in through the link mailed to him, sees only his own
  // message and releases it; Dave's stays out of his reach.
  auto asked = Web("POST", "/api/recipient/magic-link", "{\"address\":\"" + Bob + "\"}", JsonContentType);
  ASSERT_EQ(asked.Status, 200) << asked.Body;
  const std::string link = AwaitSignInPath([this] { return signin_.Data(); }, Bob);
  ASSERT_NE(link, "") << signin_.Data() << web_->Err();
  auto opened = Web("GET", link);
  ASSERT_EQ(opened.Status, 200) << opened.Body;
  const std::string bob = SessionCookieHeader(opened);
  ASSERT_NE(bob, "");
  EXPECT_EQ(Web("GET", link).Status, 401);  // single use

  auto listed = Web("GET", "/api/recipient/quarantine", "", bob);
  ASSERT_EQ(listed.Status, 200) << listed.Body;
  auto rows = json::parse(listed.Body);
  ASSERT_EQ(rows.size(), 1u) << listed.Body;
  EXPECT_EQ(rows[0]["id"], bobs);
  EXPECT_EQ(rows[0]["queue_id"], bobs_qid);
  EXPECT_EQ(Web("POST", "/api/recipient/quarantine/" + std::to_string(daves) + "/release", "", bob).Status, 404);

  auto own = Web("POST", "/api/recipient/quarantine/" + std::to_string(bobs) + "/release", "", bob);
  ASSERT_EQ(own.Status, 200) << own.Body << Diagnostics();
  std::string bobs_mail = AwaitReleasedDelivery(bobs_qid, 1);
  ASSERT_NE(bobs_mail, "") << Diagnostics();
  // Delivered as it was stored: the milter neither scanned nor marked it again.
  EXPECT_NE(bobs_mail.find("Subject: You won the lottery\r\n"), std::string::npos) << bobs_mail;
  EXPECT_EQ(bobs_mail.find("X-Spam-"), std::string::npos) << bobs_mail;
  EXPECT_EQ(Web("POST", "/api/recipient/quarantine/" + std::to_string(bobs) + "/release", "", bob).Status, 500);
  EXPECT_EQ(Count("SELECT count(*) FROM stored_messages WHERE released_at IS NOT NULL"), 2);

  // 4. Bob's trace, newest first, in plain words; nothing of Dave's.
  auto trace = Web("GET", "/api/recipient/trace", "", bob);
  ASSERT_EQ(trace.Status, 200) << trace.Body;
  std::vector<std::string> reasons;
  for (const auto& e : json::parse(trace.Body)) {
    EXPECT_EQ(e["recipient"], Bob) << e.dump();
    reasons.push_back(e["stage"].get<std::string>() + " " + e["reason"].get<std::string>());
  }
  // Scores in the words come from the decision rows, one decimal.
  auto score = [this](const std::string& action) {
    auto r = Sql("SELECT score FROM decisions WHERE stage = 'eom' AND action = '" + action + "'");
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", r.empty() ? -1.0 : std::stod(std::string(r.Value(0, 0))));
    return std::string(buf);
  };
  const std::string passed = "rcpt Delivered: accepted after greylist retry.";
  const std::string deferred = "rcpt greylisted, will accept on retry after 1s";
  const std::vector<std::string> story = {
      passed,  // the release, back through Postfix, not scanned at end of message
      deferred,
      "eom Delivered to quarantine: classified as likely spam (score " + score("quarantine") +
          "); awaiting review or release.",
      passed,
      "eom Delivered, tagged as suspicious (score " + score("tag") + ") \u2014 likely sorted into Junk.",
      passed,
      deferred,
  };
  EXPECT_EQ(reasons, story) << trace.Body;

  // 5. A training pass through the operator API over Dovecot's Junk folder:
  // the classifier knows none of it, so each message goes to the model, whose
  // rules are written back; a second look scores them with those rules.
  auto pass = Operator("POST", "/api/operator/train", R"({"sources":["Junk"],"max_escalations":5})");
  ASSERT_EQ(pass.Status, 200) << pass.Body << web_->Err();
  auto stats = json::parse(pass.Body);
  EXPECT_EQ(stats["Scanned"], 3) << pass.Body;
  EXPECT_EQ(stats["Escalated"], 3) << pass.Body;
  EXPECT_EQ(stats["NewSignatures"], 3) << pass.Body;
  EXPECT_EQ(stats["Provider"], "ollama");
  EXPECT_EQ(model_.Requests().size(), 3u);
  for (const auto& r : model_.Requests()) EXPECT_EQ(r.Target, "/api/chat");
  auto sigs = Operator("GET", "/api/operator/signatures");
  ASSERT_EQ(sigs.Status, 200);
  std::vector<std::string> learnt;
  for (const auto& s : json::parse(sigs.Body))
    if (s["source"] == "llm") learnt.push_back(s["name"]);
  EXPECT_EQ(learnt, (std::vector<std::string>{"notice", "pills", "prize"})) << sigs.Body;

  auto again = Operator("POST", "/api/operator/train", R"({"sources":["Junk"],"max_escalations":5,"dry_run":true})");
  ASSERT_EQ(again.Status, 200) << again.Body;
  auto second = json::parse(again.Body);
  EXPECT_EQ(second["Reinforced"], 3) << again.Body;
  EXPECT_EQ(second["Escalated"], 0) << again.Body;
  EXPECT_EQ(model_.Requests().size(), 3u);

  // 6. The daemon stops cleanly (the drain with a request in flight is
  // WebDaemon.RequestInFlightFinishesAndASecondSignalDoesNotCutTheDrain).
  web_->Signal(SIGTERM);
  EXPECT_EQ(web_->Wait(), 0) << web_->Err();
  EXPECT_TRUE(web_->Err().ends_with("msg=\"web: shut down cleanly\"\n")) << web_->Err();
  web_.reset();
}

}  // namespace
