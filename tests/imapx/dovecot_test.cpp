// The client against a private Dovecot (fixture "dovecot", scripts/dovecot-test.sh)
// holding the folders of tests/imapx/maildir.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "imapx/imapx.hpp"
#include "support/dovecot.hpp"

namespace quorvane::imapx {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Fixture for tests against a live IMAP server whose connection details come from
// qvtest::DovecotEnv(). Because the skip happens in SetUp, every test in the suite is skipped,
// rather than failed, when that map is empty.
class DovecotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = qvtest::DovecotEnv();
    if (env_.empty()) GTEST_SKIP() << "no Dovecot (run through ctest with the dovecot fixture)";
    // The test CA is trusted the way an operator would: through OpenSSL's variable.
    ::setenv("SSL_CERT_FILE", env_["QV_TEST_IMAP_CA"].c_str(), 1);
  }
  // SSL_CERT_FILE is unset after each test so that neither the CA path from SetUp nor the
  // "/nonexistent" path set by the TLS test carries into later tests in the same process.
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  config::IMAPAccount Account(bool tls, const std::string& host = "") {
    return qvtest::FixtureAccount(env_, "", tls, host);
  }
  // A failed Dial is recorded with EXPECT, not ASSERT, so the client is still returned and the
  // caller's next call shows its own error as well.
  std::shared_ptr<Client> Connect(bool tls) {
    auto c = New(env_["QV_TEST_IMAP_PASSWORD"], Account(tls));
    auto st = c->Dial(ctx_);
    EXPECT_TRUE(st.has_value()) << st.error().Text();
    return c;
  }
  // Fixture variables keyed by the QV_TEST_ names used below: password, CA file, maildir path and
  // TLS port.
  std::map<std::string, std::string> env_;
  base::Context ctx_;
};

// A multiset makes comparisons ignore fetch order while still counting repeated subjects.
std::multiset<std::string> Subjects(const std::vector<domain::Message>& msgs) {
  std::multiset<std::string> s;
  for (const auto& m : msgs) s.insert(m.Subject);
  return s;
}

// Both transports run the same checks in one loop. The final check after the loop requires that no
// maildir file gained a flag over both passes, so listing and fetching must not change message
// state.
TEST_F(DovecotTest, PlainAndTlsReadEveryFolderWithoutTouchingFlags) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "implicit TLS" : "plain");
    auto c = Connect(tls);
    auto folders = c->ListFolders(ctx_);
    ASSERT_TRUE(folders.has_value()) << folders.error().Text();
    // Sorting makes the comparison independent of the order in which the server lists folders.
    std::sort(folders->begin(), folders->end());
    // "Archive" exists only as the \Noselect parent of "Archive.Spam".
    EXPECT_EQ(*folders,
              (std::vector<std::string>{"Archive.Spam", "Empty", "INBOX", "Junk", "Leak-Spam", "Spam-Geprüft"}));

    // A lower bound of 0 fetches the whole folder, since UidRange(0) is "1:*".
    auto inbox = c->FetchMessages(ctx_, "INBOX", 0);
    ASSERT_TRUE(inbox.has_value()) << inbox.error().Text();
    EXPECT_EQ(Subjects(*inbox), (std::multiset<std::string>{"Quarterly report", "Réunion demain", "Invoice attached"}));
    for (const auto& m : *inbox) {
      EXPECT_EQ(m.Envelope.QueueID, "fixture");
      // Messages read over IMAP have no SMTP envelope, so MailFrom stays empty.
      EXPECT_TRUE(m.Envelope.MailFrom.empty());
      EXPECT_TRUE(m.Raw.empty());  // a pass keeps the parsed record, not the bytes
      if (m.Subject == "Quarterly report") {
        EXPECT_EQ(m.AuthResults.SPF, "pass");
        EXPECT_EQ(m.AuthResults.DMARC, "pass");
        EXPECT_EQ(m.URLs, (std::vector<std::string>{"https://intranet.partner.example/q4"}));
      }
      if (m.Subject == "Réunion demain") {
        EXPECT_THAT(m.BodyText, HasSubstr("La réunion est demain à 10h."));
      }
      if (m.Subject == "Invoice attached") {
        ASSERT_EQ(m.Attachments.size(), 1u);
        EXPECT_EQ(m.Attachments[0].Filename, "invoice.pdf");
      }
    }
    auto junk = c->FetchMessages(ctx_, "Junk", 0);
    ASSERT_TRUE(junk.has_value()) << junk.error().Text();
    EXPECT_EQ(junk->size(), 3u);
    auto child = c->FetchMessages(ctx_, "Archive.Spam", 0);
    ASSERT_TRUE(child.has_value()) << child.error().Text();
    EXPECT_EQ(Subjects(*child), (std::multiset<std::string>{"Double your coins"}));
    // A non-ASCII name must reach the server in its modified UTF-7 wire form and still select the
    // folder.
    auto utf = c->FetchMessages(ctx_, "Spam-Geprüft", 0);
    ASSERT_TRUE(utf.has_value()) << utf.error().Text();
    EXPECT_EQ(Subjects(*utf), (std::multiset<std::string>{"Großer Rabatt"}));
    auto empty = c->FetchMessages(ctx_, "Empty", 0);
    ASSERT_TRUE(empty.has_value()) << empty.error().Text();
    EXPECT_TRUE(empty->empty());
    // "4:*" names UID 3 too when 3 is the highest; the client drops it.
    auto later = c->FetchMessages(ctx_, "INBOX", 3);
    ASSERT_TRUE(later.has_value()) << later.error().Text();
    EXPECT_TRUE(later->empty());
    // A missing folder is not an empty result: the server's NO to EXAMINE becomes the error, with
    // the folder name quoted.
    auto none = c->FetchMessages(ctx_, "Nope", 0);
    ASSERT_FALSE(none.has_value());
    EXPECT_THAT(none.error().Text(), StartsWith("imapx: examine \"Nope\": NO "));
    EXPECT_TRUE(c->Close().has_value());
  }
  EXPECT_THAT(qvtest::FlaggedMaildirFiles(env_), ::testing::IsEmpty());
}

TEST_F(DovecotTest, WrongPasswordIsALoginError) {
  auto c = New("not-the-password", Account(false));
  auto st = c->Dial(ctx_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "imapx: login trainer: NO [AUTHENTICATIONFAILED] Authentication failed.");
  // After a failed Dial the client stays unconnected, and later calls fail locally with this fixed
  // text.
  EXPECT_EQ(c->FetchMessages(ctx_, "INBOX", 0).error().Text(), "imapx: not connected (call Dial first)");
}

// Each name contains CR or LF, which would end the command line if sent raw. A later successful
// LIST shows that tags and responses still line up. The check against the maildir directory
// confirms that no folder was created.
TEST_F(DovecotTest, FolderNameCannotSmuggleACommand) {
  auto c = Connect(false);
  for (std::string evil :
       {"INBOX\r\nA0100 CREATE Injected", "INBOX\" \r\nA0101 CREATE Injected2 \"x", "INBOX\nA0102 CREATE Injected3"}) {
    auto r = c->FetchMessages(ctx_, evil, 0);
    ASSERT_FALSE(r.has_value()) << evil;
    EXPECT_THAT(r.error().Text(), StartsWith("imapx: examine "));
  }
  // The connection is still in step, and nothing was created.
  auto folders = c->ListFolders(ctx_);
  ASSERT_TRUE(folders.has_value()) << folders.error().Text();
  for (const auto& f : *folders) EXPECT_THAT(f, ::testing::Not(HasSubstr("Injected")));
  for (auto& e : fs::directory_iterator(env_["QV_TEST_IMAP_MAILDIR"]))
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(HasSubstr("Injected")));
  EXPECT_TRUE(c->Close().has_value());
}

TEST_F(DovecotTest, TlsDemandsATrustedCertificateForTheHost) {
  // localhost is named by the certificate.
  auto ok = New(env_["QV_TEST_IMAP_PASSWORD"], Account(true, "localhost"));
  auto st = ok->Dial(ctx_);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_TRUE(ok->Close().has_value());
  // 127.0.0.2 is served by the same server but is not named.
  auto other = New(env_["QV_TEST_IMAP_PASSWORD"], Account(true, "127.0.0.2"));
  // The same server reached through an address that the certificate does not name must fail the
  // handshake, and the error names the address and port.
  st = other->Dial(ctx_);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Text(), StartsWith("imapx: dial 127.0.0.2:" + env_["QV_TEST_IMAPS_PORT"] +
                                            ": tls handshake: certificate verify failed"));
  // Without the test CA the certificate is not trusted at all.
  ::setenv("SSL_CERT_FILE", "/nonexistent", 1);
  auto untrusted = New(env_["QV_TEST_IMAP_PASSWORD"], Account(true));
  st = untrusted->Dial(ctx_);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Text(), HasSubstr("certificate verify failed"));
}

}  // namespace
}  // namespace quorvane::imapx
