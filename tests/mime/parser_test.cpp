#include "mime/parser.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "mime/adapter.hpp"

namespace quorvane::domain {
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

const char* HtmlOnly =
    "From: x@example.com\n"
    "Subject: html only\n"
    "Content-Type: text/html; charset=utf-8\n"
    "\n"
    "<html><head><title>T</title><style>p{color:red}</style></head>"
    "<body><p>Win a <b>prize</b>&nbsp;now&amp;here</p><script>var x='<p>no</p>';</script>"
    "<div>Click <a href='http://c.example/win'>here</a></div></body></html>\n";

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
  EXPECT_EQ(m.Subject, "Grüße und café");
  EXPECT_EQ(m.BodyText, "Hello Wörld, see https://a.example/x). and more text");
  EXPECT_EQ(m.BodyHTML, "<p>Hello Wörld</p><a href=\"https://b.example/p\">https://b.example/p</a>");
  EXPECT_EQ(m.URLs, (std::vector<std::string>{"https://a.example/x", "https://b.example/p"}));
  EXPECT_EQ(m.AuthResults, (AuthResults{"pass", "fail", ""}));
  EXPECT_TRUE(m.Attachments.empty());
  ASSERT_EQ(m.Headers.count("Subject"), 1u);
  EXPECT_EQ(m.Headers["Subject"], (std::vector<std::string>{"Grüße und café", "second subject"}));
  EXPECT_EQ(m.Headers["X-Mailer"], (std::vector<std::string>{"BulkMail 2.0"}));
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
  auto named = qm::Parse("Subject: s\nContent-Type: text/plain; name=\"note.txt\"\n\nthe body\n", {});
  EXPECT_EQ(named.BodyText, "the body\n");
  EXPECT_TRUE(named.Attachments.empty());
  auto pdf =
      qm::Parse("Subject: s\nContent-Type: application/pdf\nContent-Transfer-Encoding: base64\n\nJVBERi0=\n", {});
  EXPECT_EQ(pdf.Attachments, (std::vector<Attachment>{{"", "application/pdf", 5}}));
  EXPECT_EQ(pdf.BodyText, "");
  auto attached =
      qm::Parse("Subject: s\nContent-Type: text/plain\nContent-Disposition: attachment; filename=a.txt\n\nabc", {});
  EXPECT_EQ(attached.Attachments, (std::vector<Attachment>{{"a.txt", "text/plain", 3}}));
  EXPECT_EQ(attached.BodyText, "");
  auto plain = qm::Parse("Subject: s\n\nno content type, latin \xe9\n", {});
  EXPECT_EQ(plain.BodyText, "no content type, latin \xc3\xa9\n");
}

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
  auto m = qm::Parse(raw, {});
  EXPECT_EQ(m.Subject, "broken");
  EXPECT_EQ(m.BodyText.substr(0, 3), "caf");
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
  auto m = qm::Parse(raw, {});
  EXPECT_EQ(m.Subject, "deep");
}

TEST(MimeAuthResults, Table) {
  struct Case {
    std::vector<std::string> Values;
    AuthResults Want;
  };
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
  for (const auto& c : cases) EXPECT_EQ(qm::ExtractUrLs(c.Text, c.Html), c.Want) << c.Text << " | " << c.Html;
}

TEST(MimeHtml, ToText) {
  EXPECT_EQ(qm::HtmlToText("<p>a</p>\n\n\n<p>b &lt;c&gt; &#x41;&#66;</p>"), "a\n\nb <c> AB");
  EXPECT_EQ(qm::HtmlToText("1 < 2 <!-- hidden --> &unknown; <br/>x"), "1 < 2 &unknown;\nx");
  EXPECT_EQ(qm::HtmlToText("<script>never closed"), "");
}

namespace {

size_t FieldCount(const quorvane::domain::Message& m) {
  size_t n = 0;
  for (const auto& [name, values] : m.Headers) n += values.size();
  return n;
}

std::string ManyFields(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "X: a\r\n";
  return s;
}

// Messages of nothing but short header fields or empty parts, in every place
// a header block can stand: what the parser keeps stops at its limits, and
// the rest of the message is still read.
TEST(MimeParse, HeaderFieldsAndPartsWithinLimits) {
  const size_t over = qm::MaxHeaderFields + 5000;
  {
    auto m = qm::Parse("Subject: first\r\n" + ManyFields(over) + "\r\nthe body\r\n", Envelope{});
    EXPECT_EQ(FieldCount(m), qm::MaxHeaderFields);
    EXPECT_EQ(m.Subject, "first");
    EXPECT_EQ(m.BodyText, "the body\r\n");
  }
  {
    // Folded fields count their bytes.
    std::string folded = "Subject: first\r\nX-Long: a\r\n";
    for (size_t i = 0; i < qm::MaxHeaderBytes / 64 + 10; ++i) folded += " " + std::string(63, 'b') + "\r\n";
    auto m = qm::Parse(folded + "Y: after\r\n\r\nthe body\r\n", Envelope{});
    EXPECT_EQ(m.Headers.count("Y"), 0u);
    ASSERT_EQ(m.Headers.count("X-Long"), 1u);
    EXPECT_LE(m.Headers["X-Long"][0].size(), qm::MaxHeaderBytes);
    EXPECT_EQ(m.BodyText, "the body\r\n");
  }
  {
    // In a part, and in an attached message.
    const std::string raw =
        "Subject: parts\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
        "--b\r\nContent-Type: text/plain\r\n" +
        ManyFields(over) +
        "\r\npart text\r\n"
        "--b\r\nContent-Type: message/rfc822\r\nContent-Disposition: attachment; filename=m.eml\r\n\r\n"
        "Subject: inner\r\n" +
        ManyFields(over) + "\r\ninner text\r\n--b--\r\n";
    auto m = qm::Parse(raw, Envelope{});
    EXPECT_EQ(m.Subject, "parts");
    EXPECT_EQ(m.BodyText, "part text");
    ASSERT_EQ(m.Attachments.size(), 1u);
    EXPECT_EQ(m.Attachments[0].Filename, "m.eml");
    EXPECT_LT(m.Attachments[0].Size, static_cast<int64_t>(qm::MaxHeaderBytes));
  }
  {
    std::string raw = "Subject: many\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n";
    raw += "--b\r\nContent-Type: text/plain\r\n\r\nfirst part\r\n";
    for (size_t i = 0; i < qm::MaxParts + 500; ++i) raw += "--b\r\nContent-Type: application/x-a\r\n\r\nz\r\n";
    raw += "--b--\r\n";
    auto m = qm::Parse(raw, Envelope{});
    EXPECT_EQ(m.BodyText, "first part");
    EXPECT_EQ(m.Attachments.size(), qm::MaxParts - 1);
  }
}

}  // namespace

namespace {

// A multipart whose Content-Type field (the whole field, line end
// included) is written one way or another, holding a text part, an attached
// message of `fields` short header fields and `parts` attachment parts. The
// boundary its part lines use is `boundary`; `before` goes in front of the
// multipart's header block (outer multiparts, other fields).
struct Spelling {
  std::string Name;
  std::string Before;
  std::string Field;
  std::string Boundary = "B";
};

std::string Pad(size_t n) {
  return std::string(n, 'a');
}

std::vector<Spelling> Spellings() {
  std::string deep;
  for (int i = 0; i < 70; ++i) {
    const std::string b = "d" + std::to_string(i);
    deep += "Content-Type: multipart/mixed; boundary=" + b + "\r\n\r\n--" + b + "\r\n";
  }
  return {
      {"plain", "", "Content-Type: multipart/mixed; boundary=B\r\n"},
      {"quoted", "", "Content-Type: multipart/mixed; boundary=\"B\"\r\n"},
      {"upper case", "", "CONTENT-TYPE: MULTIPART/MIXED; BOUNDARY=B\r\n"},
      {"behind 5000 bytes", "", "Content-Type: multipart/mixed; x-pad=\"" + Pad(5000) + "\"; boundary=B\r\n"},
      {"behind a folded 5000 bytes", "",
       "Content-Type: multipart/mixed;\r\n x-pad=\"" + Pad(2500) + "\";\r\n\tx-more=" + Pad(2500) +
           ";\r\n boundary=\"B\"\r\n"},
      {"continuation", "", "Content-Type: multipart/mixed; boundary*0=\"B\"\r\n"},
      {"continuations", "", "Content-Type: multipart/mixed; boundary*0=\"Q\"; boundary*1=B\r\n", "QB"},
      {"charset and language", "", "Content-Type: multipart/mixed; boundary*=utf-8'en'B\r\n"},
      {"encoded continuation", "", "Content-Type: multipart/mixed; boundary*0*=utf-8''%51%42\r\n", "QB"},
      {"comment before the name", "", "Content-Type: multipart/mixed;(note)boundary=B\r\n"},
      {"blank before the colon", "", "Content-Type : multipart/mixed; boundary=B\r\n"},
      {"bare carriage return line", "Subject: split\r\n\rjunk\r\n", "Content-Type: multipart/mixed; boundary=B\r\n"},
      {"second field", "", "Content-Type: text/plain\r\nContent-Type: multipart/mixed; boundary=B\r\n"},
      {"70 multiparts deep", deep, "Content-Type: multipart/mixed; boundary=B\r\n"},
  };
}

// What an attached message of MaxHeaderFields short fields serializes to, at most.
int64_t KeptMessageSize() {
  return static_cast<int64_t>(qm::MaxHeaderFields * std::string("X: a\r\n").size() + 4096);
}

std::string SpelledMessage(const Spelling& s, size_t fields, size_t parts) {
  const std::string b = "--" + s.Boundary + "\r\n";
  std::string raw = "From: a@example.net\r\nSubject: spelled\r\nMIME-Version: 1.0\r\n" + s.Before + s.Field + "\r\n";
  raw += b + "Content-Type: text/plain\r\n\r\nfirst part\r\n";
  raw += b + "Content-Type: message/rfc822\r\nContent-Disposition: attachment; filename=m.eml\r\n\r\n";
  raw += "Subject: inner\r\n" + ManyFields(fields) + "\r\ninner text\r\n";
  for (size_t i = 0; i < parts; ++i) raw += b + "Content-Type: application/x-a\r\n\r\nz\r\n";
  return raw + "--" + s.Boundary + "--\r\n";
}

}  // namespace

// However a multipart writes its boundary, the parser reads the structure
// the MIME library reads: a message within the limits keeps all of it, and
// one past them keeps its fields and parts within the limits.
TEST(MimeParse, EverySpellingOfABoundaryStaysWithinLimits) {
  for (const auto& s : Spellings()) {
    SCOPED_TRACE(s.Name);
    auto small = qm::Parse(SpelledMessage(s, 3, 2), Envelope{});
    EXPECT_EQ(small.BodyText, "first part");
    ASSERT_EQ(small.Attachments.size(), 3u);
    EXPECT_EQ(small.Attachments[0].Filename, "m.eml");
    EXPECT_EQ(small.Attachments[2].ContentType, "application/x-a");

    auto big = qm::Parse(SpelledMessage(s, qm::MaxHeaderFields * 10, qm::MaxParts + 1000), Envelope{});
    EXPECT_EQ(big.Subject, "spelled");
    EXPECT_EQ(big.BodyText, "first part");
    ASSERT_FALSE(big.Attachments.empty());
    EXPECT_EQ(big.Attachments[0].Filename, "m.eml");
    EXPECT_LT(big.Attachments[0].Size, KeptMessageSize());
    EXPECT_LE(big.Attachments.size(), qm::MaxParts);
  }
}

// The library also takes a boundary line inside a header block for the start
// of a part, and a digest's part without a type of its own for an attached
// message.
TEST(MimeParse, PartsTheLibraryFindsElsewhereCount) {
  {
    std::string raw = "Subject: s\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n";
    raw += "--B\r\nContent-Type: text/plain\r\n\r\nfirst part\r\n";
    for (size_t i = 0; i < qm::MaxParts + 1000; ++i) raw += "--B\r\nContent-Type: application/x-a\r\n";
    auto m = qm::Parse(raw + "--B--\r\n", Envelope{});
    EXPECT_EQ(m.BodyText, "first part");
    EXPECT_LE(m.Attachments.size(), qm::MaxParts);
  }
  {
    const std::string raw =
        "Subject: s\r\nContent-Type: multipart/digest; boundary=B\r\n\r\n--B\r\n\r\nSubject: inner\r\n" +
        ManyFields(qm::MaxHeaderFields * 10) + "\r\ninner text\r\n--B--\r\n";
    auto m = qm::Parse(raw, Envelope{});
    ASSERT_EQ(m.Attachments.size(), 1u);
    EXPECT_EQ(m.Attachments[0].ContentType, "message/rfc822");
    EXPECT_LT(m.Attachments[0].Size, KeptMessageSize());
  }
  {
    // A digest's part that names its type keeps its body whole.
    const std::string lines = ManyFields(qm::MaxHeaderFields * 2);
    const std::string raw =
        "Subject: s\r\nContent-Type: multipart/digest; boundary=B\r\n\r\n--B\r\n"
        "Content-Type: text/plain\r\n\r\n" +
        lines + "--B--\r\n";
    auto m = qm::Parse(raw, Envelope{});
    EXPECT_EQ(m.BodyText, lines.substr(0, lines.size() - 2));
  }
}

// The message of a million short fields in one part, behind a boundary
// written as a parameter continuation.
TEST(MimeParse, MillionFieldsBehindAContinuedBoundary) {
  const std::string raw =
      "From: a@example.net\r\nSubject: million\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary*0=\"B\"\r\n\r\n"
      "--B\r\nContent-Type: message/rfc822\r\nContent-Disposition: attachment; filename=m.eml\r\n\r\n"
      "Subject: inner\r\n" +
      ManyFields(1'000'000) + "\r\ninner text\r\n--B\r\nContent-Type: text/plain\r\n\r\nlast part\r\n--B--\r\n";
  auto m = qm::Parse(raw, Envelope{});
  EXPECT_EQ(m.BodyText, "last part");
  ASSERT_EQ(m.Attachments.size(), 1u);
  EXPECT_LT(m.Attachments[0].Size, KeptMessageSize());
}
