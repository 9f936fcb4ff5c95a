/*
 * Checks the MIME parser end to end: each test feeds raw message text to qm::Parse with an
 * Envelope and compares the returned message's subject, header map, text and HTML bodies, URLs,
 * attachments and authentication results with fixed expectations. Three fixtures defined up front
 * cover transfer encodings, HTML-only mail and mixed attachments, and further tests cover
 * single-part, unreadable, broken, ambiguous and deeply nested input. The helpers
 * ParseAuthResults, StripComments, ExtractUrLs and HtmlToText are also checked directly through
 * tables. Each test parses its own text, so the tests share no state and can run in any order.
 */
#include "mime/parser.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "mime/adapter.hpp"

namespace quorvane::domain {
// Googletest finds PrintTo by argument-dependent lookup, so it must sit in the namespace of
// Attachment; failures in vector comparisons then show filename, type and size instead of raw
// bytes.
inline void PrintTo(const Attachment& a, std::ostream* os) {
  *os << "{" << a.Filename << ", " << a.ContentType << ", " << a.Size << "}";
}
}  // namespace quorvane::domain

namespace qm = quorvane::mime;
using quorvane::domain::Attachment;
using quorvane::domain::AuthResults;
using quorvane::domain::Envelope;

namespace {

// Fixtures use LF line ends; CRLF is covered separately.
const char* Alternative =
    "From: \"Alice\" <alice@example.net>\n"
    "To: bob@example.org\n"
    "Subject: =?UTF-8?B?R3LDvMOfZQ==?= und =?ISO-8859-1?Q?caf=E9?=\n"
    "Subject: second subject\n"
    "X-Mailer: BulkMail 2.0\n"
    "Authentication-Results: mx.example; spf=Pass (sender IP is 192.0.2.1) smtp.mailfrom=example.net; dkim=FAIL "
    "header.d=example.net\n"
    "MIME-Version: 1.0\n"
    "Content-Type: multipart/alternative; boundary=\"ALT\"\n"
    "\n"
    "preamble\n"
    "--ALT\n"
    "Content-Type: text/plain; charset=utf-8\n"
    "Content-Transfer-Encoding: quoted-printable\n"
    "\n"
    "Hello W=C3=B6rld, see https://a.example/x). and more=\n"
    " text\n"
    "--ALT\n"
    "Content-Type: text/html; charset=iso-8859-1\n"
    "Content-Transfer-Encoding: base64\n"
    "\n"
    "PHA+SGVsbG8gV/ZybGQ8L3A+PGEgaHJlZj0iaHR0cHM6Ly9iLmV4YW1wbGUvcCI+aHR0cHM6Ly9i\n"
    "LmV4YW1wbGUvcDwvYT4=\n"
    "--ALT--\n";

// The expected text drops the title, style and script contents, turns the entities into a space
// and "&", and separates the paragraph from the div with one blank line.
const char* HtmlOnly =
    "From: x@example.com\n"
    "Subject: html only\n"
    "Content-Type: text/html; charset=utf-8\n"
    "\n"
    "<html><head><title>T</title><style>p{color:red}</style></head>"
    "<body><p>Win a <b>prize</b>&nbsp;now&amp;here</p><script>var x='<p>no</p>';</script>"
    "<div>Click <a href='http://c.example/win'>here</a></div></body></html>\n";

// Only three of these parts are expected as attachments: the inline GIF with a filename, the
// related image with only a Content-ID, and the related HTML part are left out.
const char* WithAttachments =
    "From: x@example.com\n"
    "Subject: invoice\n"
    "Content-Type: multipart/mixed; boundary=\"MIX\"\n"
    "\n"
    "--MIX\n"
    "Content-Type: text/plain\n"
    "\n"
    "Please see the attachments.\n"
    "--MIX\n"
    "Content-Type: application/pdf\n"
    "Content-Disposition: attachment; filename*=UTF-8''Rechnung%20M%C3%A4rz.pdf\n"
    "Content-Transfer-Encoding: base64\n"
    "\n"
    "JVBERi0xLjQKJcfs\n"
    "--MIX\n"
    "Content-Type: application/octet-stream; name=\"Invoice.EXE\"\n"
    "Content-Transfer-Encoding: base64\n"
    "\n"
    "TVqQAAMAAAAEAAAA//8AALgAAAA=\n"
    "--MIX\n"
    "Content-Type: multipart/related; boundary=\"REL\"\n"
    "\n"
    "--REL\n"
    "Content-Type: text/html\n"
    "\n"
    "<img src=\"cid:logo\">\n"
    "--REL\n"
    "Content-Type: image/png\n"
    "Content-ID: <logo>\n"
    "Content-Transfer-Encoding: base64\n"
    "\n"
    "iVBORw0KGgo=\n"
    "--REL--\n"
    "--MIX\n"
    "Content-Type: image/gif\n"
    "Content-Disposition: inline; filename=\"smile.gif\"\n"
    "\n"
    "GIF89a\n"
    "--MIX\n"
    "Content-Type: text/plain; charset=us-ascii\n"
    "Content-Disposition: attachment; filename=\"=?utf-8?q?notes_=C3=BC.txt?=\"\n"
    "\n"
    "twelve bytes\n"
    "--MIX--\n";

}  // namespace

TEST(MimeParse, MultipartAlternativeWithEncodings) {
  auto m = qm::Parse(Alternative, Envelope{});
  // Two Subject fields are present and the first one wins; its two encoded words in different
  // charsets both come out as UTF-8.
  EXPECT_EQ(m.Subject, "Grüße und café");
  // The quoted-printable soft break "=" joins "more" to the next line, whose leading blank stays,
  // and the line end before the boundary is not part of the body.
  EXPECT_EQ(m.BodyText, "Hello Wörld, see https://a.example/x). and more text");
  EXPECT_EQ(m.BodyHTML, "<p>Hello Wörld</p><a href=\"https://b.example/p\">https://b.example/p</a>");
  // The URL loses its trailing ")." and text-body URLs come before HTML ones; the href and the
  // link text in the HTML give one entry, not two.
  EXPECT_EQ(m.URLs, (std::vector<std::string>{"https://a.example/x", "https://b.example/p"}));
  // Results are lower-cased and ordered spf, dkim, dmarc; the parenthesised comment is skipped and
  // the missing dmarc is empty.
  EXPECT_EQ(m.AuthResults, (AuthResults{"pass", "fail", ""}));
  EXPECT_TRUE(m.Attachments.empty());
  ASSERT_EQ(m.Headers.count("Subject"), 1u);
  // Header values are kept per name in field order and already decoded, unlike m.Subject, which
  // holds only the first.
  EXPECT_EQ(m.Headers["Subject"], (std::vector<std::string>{"Grüße und café", "second subject"}));
  EXPECT_EQ(m.Headers["X-Mailer"], (std::vector<std::string>{"BulkMail 2.0"}));
  // The key is "Mime-Version" although the field is written "MIME-Version", so lookups must use
  // this spelling.
  EXPECT_EQ(m.Headers["Mime-Version"], (std::vector<std::string>{"1.0"}));
  EXPECT_EQ(m.Headers["Content-Type"], (std::vector<std::string>{"multipart/alternative; boundary=\"ALT\""}));
  // Headers of inner parts are not included.
  EXPECT_EQ(m.Headers.count("Content-Transfer-Encoding"), 0u);
  EXPECT_EQ(m.Raw, Alternative);
}

TEST(MimeParse, HtmlOnlyDerivesTextBody) {
  auto m = qm::Parse(HtmlOnly, Envelope{});
  EXPECT_EQ(m.Subject, "html only");
  EXPECT_NE(m.BodyHTML.find("<b>prize</b>"), std::string::npos);
  // The blank line between "here" and "Click" comes from the block boundary between the paragraph
  // and the div.
  EXPECT_EQ(m.BodyText, "Win a prize now&here\n\nClick here");
  EXPECT_EQ(m.URLs, (std::vector<std::string>{"http://c.example/win"}));
}

TEST(MimeParse, AttachmentsOnlyForAttachmentParts) {
  auto m = qm::Parse(WithAttachments, Envelope{});
  EXPECT_EQ(m.BodyText, "Please see the attachments.");
  std::vector<Attachment> want{
      {"Rechnung März.pdf", "application/pdf", 12},
      {"Invoice.EXE", "application/octet-stream", 20},
      {"notes ü.txt", "text/plain", 12},
  };
  EXPECT_EQ(m.Attachments, want);
}

TEST(MimeParse, SinglePartMessages) {
  // A name parameter alone does not make a text part an attachment, and with no boundary after it
  // the body keeps its final newline.
  auto named = qm::Parse("Subject: s\nContent-Type: text/plain; name=\"note.txt\"\n\nthe body\n", {});
  EXPECT_EQ(named.BodyText, "the body\n");
  EXPECT_TRUE(named.Attachments.empty());
  auto pdf =
      qm::Parse("Subject: s\nContent-Type: application/pdf\nContent-Transfer-Encoding: base64\n\nJVBERi0=\n", {});
  // The size is the decoded length: eight base64 characters with one pad character give 6 - 1 = 5
  // bytes.
  EXPECT_EQ(pdf.Attachments, (std::vector<Attachment>{{"", "application/pdf", 5}}));
  EXPECT_EQ(pdf.BodyText, "");
  auto attached =
      qm::Parse("Subject: s\nContent-Type: text/plain\nContent-Disposition: attachment; filename=a.txt\n\nabc", {});
  EXPECT_EQ(attached.Attachments, (std::vector<Attachment>{{"a.txt", "text/plain", 3}}));
  EXPECT_EQ(attached.BodyText, "");
  // Without a charset, the byte that is not valid UTF-8 is read as Latin-1 and re-encoded as two
  // UTF-8 bytes.
  auto plain = qm::Parse("Subject: s\n\nno content type, latin \xe9\n", {});
  EXPECT_EQ(plain.BodyText, "no content type, latin \xc3\xa9\n");
}

// Each input here falls back to a message whose body and Raw are the input itself, with the
// envelope still passed through.
TEST(MimeParse, UnreadableInputFallsBack) {
  Envelope env;
  env.QueueID = "Q1";
  for (std::string raw : {std::string("just some words, see http://x.example/a.\nno header here\n"),
                          std::string("\x00\x01garbage http://y.example/\xff", 29), std::string()}) {
    auto m = qm::Parse(raw, env);
    EXPECT_TRUE(m.Headers.empty());
    EXPECT_EQ(m.BodyText, raw);
    EXPECT_EQ(m.Raw, raw);
    EXPECT_EQ(m.Envelope.QueueID, "Q1");
    EXPECT_TRUE(m.Subject.empty());
    EXPECT_TRUE(m.BodyHTML.empty());
    EXPECT_TRUE(m.Attachments.empty());
    EXPECT_EQ(m.AuthResults, AuthResults{});
  }
  // Even in the fallback the trailing period is cut from the URL.
  EXPECT_EQ(qm::Parse("just some words, see http://x.example/a.\n", {}).URLs,
            (std::vector<std::string>{"http://x.example/a"}));
}

TEST(MimeParse, BrokenMessagesAreAbsorbed) {
  // Truncated multipart, missing closing boundary, a bad base64 part, an unknown charset.
  const char* raw =
      "Subject: broken\r\n"
      "Content-Type: multipart/mixed; boundary=\"B\"\r\n"
      "\r\n"
      "--B\r\n"
      "Content-Type: text/plain; charset=x-no-such-charset\r\n"
      "\r\n"
      "caf\xe9 text\r\n"
      "--B\r\n"
      "Content-Type: application/zip\r\n"
      "Content-Disposition: attachment; filename=a.zip\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "\r\n"
      "!!!not base64***\r\n";
  // The last part has no closing boundary and its base64 is invalid, yet it is still listed as an
  // attachment.
  auto m = qm::Parse(raw, {});
  EXPECT_EQ(m.Subject, "broken");
  EXPECT_EQ(m.BodyText.substr(0, 3), "caf");
  // The unknown charset must not let the raw Latin-1 byte through as invalid UTF-8.
  EXPECT_TRUE(quorvane::base::IsValidUtf8(m.BodyText));
  ASSERT_EQ(m.Attachments.size(), 1u);
  EXPECT_EQ(m.Attachments[0].Filename, "a.zip");
}

TEST(MimeParse, AmbiguousStructureIsDeterministic) {
  const char* raw =
      "Subject: two boundaries\n"
      "Content-Type: multipart/mixed; boundary=\"one\"; boundary=\"two\"\n"
      "\n"
      "--one\n"
      "Content-Type: text/plain\n"
      "\n"
      "first\n"
      "--two\n"
      "Content-Type: text/plain\n"
      "\n"
      "second\n"
      "--one--\n"
      "--two--\n";
  // Parsing the same text twice must give identical bodies, whichever boundary is taken.
  auto a = qm::Parse(raw, {});
  auto b = qm::Parse(raw, {});
  // The first boundary parameter wins; text behind the other one stays inside the part.
  EXPECT_EQ(a.BodyText, "first\n--two\nContent-Type: text/plain\n\nsecond");
  EXPECT_EQ(a.BodyText, b.BodyText);
}

TEST(MimeParse, DeepNestingDoesNotCrash) {
  std::string raw = "Subject: deep\n";
  for (int i = 0; i < 5000; ++i) {
    raw += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\n\n--b" + std::to_string(i) + "\n";
  }
  raw += "Content-Type: text/plain\n\ninnermost http://deep.example/\n";
  // Five thousand levels lie far beyond the nesting limit, so the parse must neither recurse that
  // deep nor lose the innermost text.
  auto m = qm::Parse(raw, {});
  EXPECT_EQ(m.Subject, "deep");
  // Past the nesting limit the rest is text, also what the library would bury deeper.
  EXPECT_NE(m.BodyText.find("innermost http://deep.example/"), std::string::npos);
  EXPECT_EQ(m.URLs, (std::vector<std::string>{"http://deep.example/"}));
}

TEST(MimeAuthResults, Table) {
  struct Case {
    std::vector<std::string> Values;
    AuthResults Want;
  };
  // The cases show that across values the first spf wins, names match without regard to case or
  // blanks around "=", x-spf and arc are not taken for spf, and the first dkim wins over a later
  // one.
  std::vector<Case> cases{
      {{"mx.example; spf=Pass (sender IP is 192.0.2.1) smtp.mailfrom=example.net; dkim=FAIL header.d=example.net"},
       {"pass", "fail", ""}},
      {{"mx; spf=fail", "mx; spf=pass; dmarc=pass"}, {"fail", "", "pass"}},
      {{"mx; (a (b) c) spf=pass"}, {"", "", ""}},
      {{"", "   ", "(just a comment)", "mx; DMARC = None header.from=x"}, {"", "", "none"}},
      {{"mx; arc=pass; x-spf=pass; spf=softfail"}, {"softfail", "", ""}},
      {{"mx; dkim=pass header.i=@a; dkim=fail"}, {"", "pass", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(qm::ParseAuthResults(c.Values), c.Want) << c.Values[0];
  EXPECT_EQ(qm::StripComments("(a (b) c) spf=pass"), "(a   c) spf=pass");
  EXPECT_EQ(qm::StripComments("no comments"), "no comments");
}

TEST(MimeURLs, ExtractionRules) {
  struct Case {
    std::string Text, Html;
    std::vector<std::string> Want;
  };
  std::vector<Case> cases{
      {"see https://a.example/x).", "", {"https://a.example/x"}},
      {"see https://a.example/x",
       "<a href=\"https://b.example/p\">https://b.example/p</a>",
       {"https://a.example/x", "https://b.example/p"}},
      {"http:///path and http://:80/x", "", {}},
      {"HTTPS://A.EXAMPLE/ https://a.example/", "", {"HTTPS://A.EXAMPLE/", "https://a.example/"}},
      {"", "<img src=https://img.example/a.png?x=1]>", {"https://img.example/a.png?x=1"}},
      {"(http://paren.example/a]...", "", {"http://paren.example/a"}},
      {"bad http://h.example/%zz and http://h.example:po/ and http://[::1/x", "", {}},
      // The bare pattern stops at "]", so a bracketed address never survives it.
      {"ok http://[2001:db8::1]:8080/x http://u:p@h.example/", "", {"http://u:p@h.example/"}},
      {"", "<a href=\"http://[2001:db8::1]:8080/x\">", {"http://[2001:db8::1]:8080/x"}},
      // Escapes in a host stand only for bytes of multi-byte characters (or "%25"); user info needs valid ones.
      {"http://a%41.example/ http://%c3%a9.example/ http://u%zz@h.example/ http://u%41@h.example/",
       "",
       {"http://%c3%a9.example/", "http://u%41@h.example/"}},
      {"xhttp://no-boundary.example/ mailto:a@b ftp://f.example/", "", {}},
      {"", "", {}},
  };
  // The cases expect trailing ")", "]" and "." to be cut, hosts that are empty or invalid to be
  // rejected, case to be kept so differently cased URLs both stay, and text URLs listed before
  // HTML ones.
  for (const auto& c : cases) EXPECT_EQ(qm::ExtractUrLs(c.Text, c.Html), c.Want) << c.Text << " | " << c.Html;
}

TEST(MimeHtml, ToText) {
  // Three newlines between paragraphs collapse to one blank line, and both hexadecimal and decimal
  // character references are decoded.
  EXPECT_EQ(qm::HtmlToText("<p>a</p>\n\n\n<p>b &lt;c&gt; &#x41;&#66;</p>"), "a\n\nb <c> AB");
  // A "<" that opens no tag is kept, the HTML comment vanishes, an unknown entity stays as written
  // and the br becomes a newline.
  EXPECT_EQ(qm::HtmlToText("1 < 2 <!-- hidden --> &unknown; <br/>x"), "1 < 2 &unknown;\nx");
  // A script with no closing tag swallows everything after it.
  EXPECT_EQ(qm::HtmlToText("<script>never closed"), "");
}

// Adjacent encoded words are decoded each by itself, the blanks between them
// dropped: the library joins them first, and a padded first word then hid
// the rest of a subject, a display name or a file name.
TEST(MimeParse, AdjacentEncodedWordsDecodedEachByItself) {
  const char* raw =
      "From: =?utf-8?B?aGVsZ2Euc3Y=?= =?utf-8?B?QGNvcnAuZXhhbXBsZQ==?= <news@offers.example>\n"
      "Subject: =?utf-8?B?aGVsZ2Euc3Y=?= =?utf-8?B?QGNvcnAuZXhhbXBsZQ==?=\n"
      "X-Folded: =?utf-8?B?aGVsZ2Euc3Y=?=\n =?UTF-8?b?QGNvcnAuZXhhbXBsZQ?=  tail\n"
      "X-Mixed: =?utf-8?Q?=E2=82?= =?utf-8?Q?=AC_?= x =?iso-8859-1?Q?caf=E9?=\tand\tcaf\xe9\n"
      "Content-Type: multipart/mixed; boundary=\"B\"\n"
      "\n"
      "--B\n"
      "Content-Type: text/plain\n"
      "\n"
      "hi\n"
      "--B\n"
      "Content-Type: application/octet-stream\n"
      "Content-Disposition: attachment; size=3;\n"
      " filename=\"=?utf-8?B?aGVsZ2Euc3Y=?= =?utf-8?B?QGNvcnAuZXhhbXBsZQ==?=.bin\"\n"
      "\n"
      "abc\n"
      "--B--\n";
  auto m = qm::Parse(raw, Envelope{});
  EXPECT_EQ(m.Subject, "helga.sv@corp.example");
  EXPECT_EQ(m.Headers["From"], (std::vector<std::string>{"helga.sv@corp.example <news@offers.example>"}));
  // The fold and the blank between the two words vanish, the lower-case "b" encoding and the
  // unpadded second word are accepted, and the two blanks before "tail" stay.
  EXPECT_EQ(m.Headers["X-Folded"], (std::vector<std::string>{"helga.sv@corp.example  tail"}));
  // The euro sign's bytes are split over two words yet come out whole; "_" gives one of the two
  // blanks before "x", and the bare Latin-1 byte after the tab is also converted.
  EXPECT_EQ(m.Headers["X-Mixed"], (std::vector<std::string>{"\u20AC  x caf\u00E9\tand\tcaf\u00E9"}));
  ASSERT_EQ(m.Attachments.size(), 1u);
  // The encoded words sit inside a quoted filename on a folded continuation line, after an
  // unrelated size parameter.
  EXPECT_EQ(m.Attachments[0].Filename, "helga.sv@corp.example.bin");
}
