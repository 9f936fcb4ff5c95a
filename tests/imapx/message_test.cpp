// Message parsing of training mail and the wire encodings of the IMAP client.

#include <gtest/gtest.h>

#include <algorithm>

#include "imapx/imapx.hpp"
#include "imapx/protocol.hpp"

namespace quorvane::imapx {
namespace {

// Parses with an envelope whose QueueID is "acct", so tests can see that the envelope is passed
// through. On failure it records the error and returns an empty Message, so the caller's checks
// fail instead of dereferencing an error.
domain::Message MustParse(const std::string& raw) {
  domain::Envelope env;
  env.QueueID = "acct";
  auto m = ParseRawMessage(raw, env);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().Text());
  return m ? *m : domain::Message{};
}

// For each method the first match across the headers, in order, is kept. spf=pass beats the later
// spf=neutral, and the dkim=fail inside the parenthesised comment beats dkim=pass. "DMARC =
// Quarantine1" shows that keys match in any case with spaces around '=', and that the value is
// lower-cased and stops before the digit.
TEST(ParseRawMessage, AuthResultsCountEveryMatchCommentsIncluded) {
  auto m = MustParse(
      "Subject: x\r\n"
      "Authentication-Results: mx.example; spf=pass (dkim=fail in comment) dkim=pass\r\n"
      "Authentication-Results: mx2.example; DMARC = Quarantine1 spf=neutral\r\n"
      "\r\nbody\r\n");
  EXPECT_EQ(m.AuthResults.SPF, "pass");
  EXPECT_EQ(m.AuthResults.DKIM, "fail");
  EXPECT_EQ(m.AuthResults.DMARC, "quarantine");
}

TEST(ParseRawMessage, FillsRecordFromMime) {
  auto m = MustParse(
      "From: a@b.example\r\n"
      "subject: =?UTF-8?Q?Caf=C3=A9?=\r\n"
      "Subject: second\r\n"
      "x-custom-header: one\r\n"
      "X-CUSTOM-HEADER: two\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"m\"\r\n"
      "\r\n"
      "--m\r\n"
      "Content-Type: text/html; charset=utf-8\r\n\r\n"
      "<p>See <a href=\"https://a.example/x]\">x</a> and https://b.example/y).</p>\r\n"
      "--m\r\n"
      "Content-Type: application/octet-stream; name=\"a.bin\"\r\n"
      "Content-Disposition: attachment; filename=\"a.bin\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n"
      "AAECAw==\r\n"
      "--m--\r\n");
  // The first Subject is used, after its encoded word is decoded.
  EXPECT_EQ(m.Subject, "Café");
  EXPECT_EQ(m.Envelope.QueueID, "acct");
  // The envelope is never filled from the From header: MailFrom and SenderDomain stay as passed
  // in.
  EXPECT_TRUE(m.Envelope.MailFrom.empty());
  EXPECT_TRUE(m.Envelope.SenderDomain.empty());
  // Header keys are stored in one capitalisation whatever case they arrived in, with values in
  // arrival order and decoded.
  EXPECT_EQ(m.Headers["X-Custom-Header"], (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(m.Headers["Subject"], (std::vector<std::string>{"Café", "second"}));
  ASSERT_EQ(m.Attachments.size(), 1u);
  EXPECT_EQ(m.Attachments[0].Filename, "a.bin");
  EXPECT_EQ(m.Attachments[0].ContentType, "application/octet-stream");
  // Size counts the decoded attachment bytes, not the eight base64 characters.
  EXPECT_EQ(m.Attachments[0].Size, 4);
  EXPECT_NE(m.BodyText.find("See"), std::string::npos);  // derived from the HTML
  // The attribute pass keeps the bracket, the bare pass over the HTML stops
  // before it; the bare URL loses ")." only.
  EXPECT_EQ(m.URLs, (std::vector<std::string>{"https://a.example/x", "https://a.example/x]", "https://b.example/y"}));
  // ParseRawMessage keeps the original bytes, CR included.
  EXPECT_EQ(m.Raw.substr(0, 18), "From: a@b.example\r");
}

// A pass keeps the parsed record of a message, its bodies within the body
// cap, not its raw bytes.
TEST(ParseFeatures, NoRawBytesAndBodiesWithinTheCap) {
  // Text and HTML share the single budget BodyCap, and text is taken first. In "text first", Cap -
  // 1000 bytes of text leave 1000 for HTML. In "text at the cap", nothing is left, so HTML is
  // dropped entirely.
  constexpr size_t Cap = domain::BodyCap;
  const std::string tail_url = " https://tail.example/x\r\n";
  auto part = [](const std::string& type, const std::string& body) {
    return "--m\r\nContent-Type: " + type + "; charset=utf-8\r\n\r\n" + body + "\r\n";
  };
  struct Case {
    std::string What;
    size_t Text, HTML;  // bytes of each part, 0 for none
    size_t WantText, WantHTML;
  } cases[] = {
      {"small message kept whole", 100, 100, 100, 100},
      {"text over the cap", Cap + 4096, 0, Cap, 0},
      {"text first, HTML gets the rest", Cap - 1000, 5000, Cap - 1000, 1000},
      {"text at the cap, no HTML", Cap, 2000, Cap, 0},
  };
  for (const auto& c : cases) {
    std::string raw =
        "Subject: big\r\nMIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=\"m\"\r\n\r\n";
    if (c.Text > 0) raw += part("text/plain", std::string(c.Text, 't'));
    if (c.HTML > 0) raw += part("text/html", std::string(c.HTML, 'h'));
    raw += "--m--\r\n";
    auto m = ParseFeatures(raw, {});
    ASSERT_TRUE(m.has_value()) << c.What;
    EXPECT_TRUE(m->Raw.empty()) << c.What;
    EXPECT_EQ(m->Subject, "big") << c.What;
    // The parser may end a part with its line break; the cap is what counts.
    EXPECT_LE(m->BodyText.size(), c.WantText + 2) << c.What;
    EXPECT_GE(m->BodyText.size(), c.WantText) << c.What;
    // The total may not exceed the cap, or, when everything fits, the input plus 4 bytes for two
    // part-ending line breaks.
    EXPECT_LE(m->BodyText.size() + m->BodyHTML.size(), std::max<size_t>(Cap, c.Text + c.HTML + 4)) << c.What;
    // A lower bound on HTML is checked only when text plus HTML stay under the cap, as in the
    // small case (100 + 100).
    if (c.WantHTML > 0 && c.WantText + c.WantHTML < Cap) {
      EXPECT_GE(m->BodyHTML.size(), c.WantHTML) << c.What;
    }
    if (c.WantHTML == 0 && c.HTML > 0) {
      EXPECT_TRUE(m->BodyHTML.empty()) << c.What;
    }
  }

  // A cut never splits a character, and URLs come from the kept text only.
  std::string text = "a";
  while (text.size() < Cap + 10) text += "\xC3\xA9";  // é
  // "a" followed by two-byte characters puts character boundaries at odd offsets 1, 3, 5 and so
  // on. The expected Cap - 1 is therefore the last boundary under an even cap. The URL lies past
  // the cut and must not be extracted.
  auto m = ParseFeatures("Subject: x\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + text + tail_url, {});
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->BodyText.size(), Cap - 1);
  EXPECT_TRUE(m->URLs.empty());
  // ParseRawMessage keeps everything.
  auto whole = ParseRawMessage("Subject: x\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + text + tail_url, {});
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->URLs, (std::vector<std::string>{"https://tail.example/x"}));
  EXPECT_FALSE(whole->Raw.empty());
}

TEST(ParseRawMessage, UrlsWithoutHostAreKept) {
  // URLs with an empty host are kept. Trailing ';' and ',' are dropped, but a ';' inside the path
  // stays.
  auto m = MustParse("Subject: u\r\n\r\nsee http:///local/path, https://h.example/a;b;\r\n");
  EXPECT_EQ(m.URLs, (std::vector<std::string>{"http:///local/path", "https://h.example/a;b"}));
}

TEST(ParseRawMessage, BytesWithoutHeaderFail) {
  EXPECT_FALSE(ParseRawMessage("", {}).has_value());
}

// Each case is checked both ways, so these encodings invert exactly. A literal '&' is written as
// "&-". CR, LF and NUL leave in encoded form, so a folder name cannot end the command line.
TEST(MailboxNames, ModifiedUtf7BothWays) {
  struct Case {
    std::string Utf8, Wire;
  } cases[] = {
      {"INBOX", "INBOX"},
      {"Spam-Geprüft", "Spam-Gepr&APw-ft"},
      {"Tom & Jerry", "Tom &- Jerry"},
      {"日本語", "&ZeVnLIqe-"},
      {"~peter/mail/台北/日本語", "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
      {"a\U0001F600b", "a&2D3eAA-b"},
      // Control characters never reach the wire as themselves.
      {"x\r\nA2 DELETE INBOX", "x&AA0ACg-A2 DELETE INBOX"},
      {std::string("n\0l", 3), "n&AAA-l"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeMailbox(c.Utf8), c.Wire) << c.Utf8;
    EXPECT_EQ(DecodeMailbox(c.Wire), c.Utf8) << c.Wire;
  }
  // Not modified UTF-7: returned as sent.
  for (std::string bad : {"a&b", "&Jjo!-", "&2D0-", "caf\xc3\xa9"}) EXPECT_EQ(DecodeMailbox(bad), bad);
}

// FormOf chooses a quoted string for plain ASCII and a literal for non-ASCII bytes or CR/LF.
// QuoteArg escapes '"' and '\'. A NUL has no form and is refused as a Validation error.
TEST(Arguments, QuotedOrLiteralAndNulRefused) {
  EXPECT_EQ(FormOf("plain user").value(), ArgForm::Quoted);
  EXPECT_EQ(QuoteArg(R"(pa"ss\word)"), R"("pa\"ss\\word")");
  EXPECT_EQ(QuoteArg(""), R"("")");
  EXPECT_EQ(FormOf("pässword").value(), ArgForm::Literal);
  EXPECT_EQ(FormOf("a\r\nA2 LOGOUT").value(), ArgForm::Literal);
  auto nul = FormOf(std::string("a\0b", 3));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().Kind(), base::ErrorKind::Validation);
}

// A port of 0 means the default chosen by TLS (993 or 143), while an explicit port is kept. An
// IPv6 host is bracketed so its colons are not read as the port separator.
TEST(Addressing, PortDefaultsAndIpv6) {
  struct Case {
    std::string Host;
    int64_t Port;
    bool Tls;
    std::string Want;
  } cases[] = {
      {"imap.example", 0, true, "imap.example:993"},
      {"imap.example", 0, false, "imap.example:143"},
      {"imap.example", 1143, true, "imap.example:1143"},
      {"2001:db8::1", 0, true, "[2001:db8::1]:993"},
  };
  for (const auto& c : cases) {
    config::IMAPAccount a;
    a.Host = c.Host;
    a.Port = c.Port;
    a.TLS = c.Tls;
    EXPECT_EQ(New("", a)->Addr(), c.Want);
  }
  // UidRange starts one above the last seen UID. 4294967294 gives 4294967295, the top of the
  // 32-bit UID range.
  EXPECT_EQ(UidRange(0), "1:*");
  EXPECT_EQ(UidRange(41), "42:*");
  EXPECT_EQ(UidRange(4294967294u), "4294967295:*");
}

}  // namespace
}  // namespace quorvane::imapx
