// The parser's limits bound what the MIME library builds of a message, never
// the text the classifier reads: what lies past a limit is still there, as
// text, and the library never builds more than the limits allow.

#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "mime/adapter.hpp"
#include "mime/limits.hpp"
#include "mime/parser.hpp"
#include "support/capture.hpp"

namespace qm = quorvane::mime;
using quorvane::domain::Envelope;
using quorvane::domain::Message;

namespace {

// What the library builds of a message as the parser hands it over: header
// fields over all header blocks, the parts that boundary lines open (those
// of attached messages too) and the deepest nesting of multiparts.
struct Built {
  size_t Fields = 0, Parts = 0, Depth = 0;
};

size_t HeaderCount(GMimeObject* o) {
  return static_cast<size_t>(g_mime_header_list_get_count(g_mime_object_get_header_list(o)));
}

void Count(GMimeObject* o, size_t depth, Built& b) {
  if (!o) return;
  b.Fields += HeaderCount(o);
  if (GMIME_IS_MULTIPART(o)) {
    b.Depth = std::max(b.Depth, depth + 1);
    GMimeMultipart* mp = GMIME_MULTIPART(o);
    for (int i = 0; i < g_mime_multipart_get_count(mp); ++i) {
      ++b.Parts;
      Count(g_mime_multipart_get_part(mp, i), depth + 1, b);
    }
  } else if (GMIME_IS_MESSAGE_PART(o)) {
    if (GMimeMessage* m = g_mime_message_part_get_message(GMIME_MESSAGE_PART(o))) {
      b.Fields += HeaderCount(GMIME_OBJECT(m));
      Count(g_mime_message_get_mime_part(m), depth, b);
    }
  }
}

Built BuiltOf(const std::string& raw) {
  (void)qm::ParseMime("Subject: s\r\n\r\n");  // sets the library up
  GMimeParserOptions* opts = g_mime_parser_options_new();
  const qm::Shaped shaped = qm::ShapeWithinLimits(raw, opts);
  const std::string& text = shaped.Text ? *shaped.Text : raw;
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(text.data(), text.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* msg = g_mime_parser_construct_message(parser, opts);
  Built b;
  if (msg) {
    b.Fields += HeaderCount(GMIME_OBJECT(msg));
    Count(g_mime_message_get_mime_part(msg), 0, b);
    g_object_unref(msg);
  }
  g_object_unref(parser);
  g_object_unref(stream);
  g_mime_parser_options_free(opts);
  return b;
}

// Within the limits: fields past the field limit come at most a few per
// header block (one block per part, one more per attached message).
void ExpectWithinLimits(const std::string& raw) {
  const Built b = BuiltOf(raw);
  EXPECT_LE(b.Parts, qm::MaxParts);
  EXPECT_LE(b.Fields, qm::MaxHeaderFields + qm::MaxBlockFieldsPastLimits * 2 * (b.Parts + 1));
  EXPECT_LE(b.Depth, qm::MaxNesting + 1);
}

std::string ManyFields(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "X: a\r\n";
  return s;
}

bool Has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

const std::string Payload = "SPAM PAYLOAD http://spam.example/x";

std::string Carried(const Message& m) {
  auto it = m.Headers.find(std::string(qm::CarrierField));
  return it == m.Headers.end() || it->second.empty() ? std::string() : it->second[0];
}

}  // namespace

// Past each limit the library builds no more, and what lies past it is
// still read: the message's fields as the text of one field, and from the
// part or the multipart past the limit on, the rest of the message as text.
TEST(MimeLimits, EachLimitKeepsWhatLiesPastItAsText) {
  const std::string multipart = "Subject: s\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n";
  std::string many_parts = multipart + "--b\r\nContent-Type: text/plain\r\n\r\nfirst part\r\n";
  for (size_t i = 0; i < qm::MaxParts + 10; ++i) many_parts += "--b\r\nContent-Type: application/x-a\r\n\r\nz\r\n";
  many_parts += "--b\r\nContent-Type: text/html\r\n\r\n<p>" + Payload + "</p>\r\n--b--\r\n";

  std::string attached_parts = multipart +
                               "--b\r\nContent-Type: message/rfc822\r\n\r\nSubject: inner\r\n"
                               "Content-Type: multipart/mixed; boundary=c\r\n\r\n";
  for (size_t i = 0; i < qm::MaxParts + 10; ++i) attached_parts += "--c\r\n\r\nz\r\n";
  attached_parts += "--c--\r\n--b\r\nContent-Type: text/html\r\n\r\n<p>" + Payload + "</p>\r\n--b--\r\n";

  std::string deep = "Subject: s\r\n";
  for (size_t i = 0; i < qm::MaxNesting + 20; ++i) {
    deep +=
        "Content-Type: multipart/mixed; boundary=d" + std::to_string(i) + "\r\n\r\n--d" + std::to_string(i) + "\r\n";
  }
  deep += "Content-Type: text/html\r\n\r\n<p>" + Payload + "</p>\r\n";

  // Fields of about 1 KiB, folded, past the byte limit long before the
  // field limit: the one across the limit loses its last lines.
  std::string folded = "Subject: first\r\n";
  for (size_t i = 0; i < qm::MaxHeaderBytes / 1024 + 10; ++i) {
    folded += "X-Long: " + std::to_string(i) + "\r\n";
    for (int j = 0; j < 16; ++j) folded += " " + std::string(61, 'b') + "\r\n";
  }
  folded += "Y: " + Payload + "\r\n\r\nthe body\r\n";

  struct Case {
    std::string Name, Raw;
    unsigned Met;
    std::function<void(const Message&)> Check;
  } cases[] = {
      {"header fields of the message",
       "Subject: first\r\n" + ManyFields(qm::MaxHeaderFields + 10) + "X-Late: " + Payload + "\r\n\r\nthe body\r\n",
       qm::HeaderFieldsMet,
       [](const Message& m) {
         EXPECT_EQ(m.Subject, "first");
         EXPECT_TRUE(Has(Carried(m), "X-Late: " + Payload)) << Carried(m).substr(0, 200);
         EXPECT_EQ(m.BodyText, "the body\r\n");
       }},
      {"header bytes of the message", folded, qm::HeaderBytesMet,
       [](const Message& m) {
         ASSERT_EQ(m.Headers.count("X-Long"), 1u);
         size_t kept = 0;
         for (const auto& v : m.Headers.at("X-Long")) kept += v.size();
         EXPECT_LE(kept, qm::MaxHeaderBytes);
         EXPECT_TRUE(Has(Carried(m), "X-Long: " + std::to_string(qm::MaxHeaderBytes / 1024 + 9)));
         EXPECT_TRUE(Has(Carried(m), "Y: " + Payload));
         EXPECT_EQ(m.BodyText, "the body\r\n");
       }},
      {"header fields of a part, its Content-Type after them",
       multipart + "--b\r\n" + ManyFields(qm::MaxHeaderFields + 10) + "Content-Type: text/html\r\n\r\n<p>" + Payload +
           "</p>\r\n--b--\r\n",
       qm::HeaderFieldsMet, [](const Message& m) { EXPECT_TRUE(Has(m.BodyHTML, Payload)) << m.BodyHTML; }},
      {"header fields of an attached message",
       multipart +
           "--b\r\nContent-Type: message/rfc822\r\nContent-Disposition: attachment; filename=m.eml\r\n\r\n"
           "Subject: inner\r\n" +
           ManyFields(qm::MaxHeaderFields * 2) + "\r\ninner text\r\n--b\r\nContent-Type: text/plain\r\n\r\n" + Payload +
           "\r\n--b--\r\n",
       qm::HeaderFieldsMet,
       [](const Message& m) {
         EXPECT_EQ(m.BodyText, Payload);
         ASSERT_EQ(m.Attachments.size(), 1u);
         EXPECT_EQ(m.Attachments[0].Filename, "m.eml");
       }},
      // Of two Content-Type fields the library takes the last: the lines
      // after "--A" are HTML to it, fields past the limit to the scan.
      {"a header block the library may read as text",
       "Subject: s\r\nContent-Type: multipart/mixed; boundary=A\r\nContent-Type: text/html\r\n\r\n--A\r\n" +
           ManyFields(qm::MaxHeaderFields + 10) + "<p>" + Payload + "</p>\r\n\r\nthe end\r\n",
       qm::HeaderFieldsMet,
       [](const Message& m) {
         EXPECT_TRUE(Has(m.BodyHTML, "<p>" + Payload + "</p>")) << m.BodyHTML.substr(m.BodyHTML.size() - 200);
         EXPECT_TRUE(Has(m.BodyHTML, "the end"));
       }},
      {"parts", many_parts, qm::PartsMet,
       [](const Message& m) {
         EXPECT_TRUE(m.BodyText.starts_with("first part"));
         EXPECT_TRUE(Has(m.BodyText, "<p>" + Payload + "</p>"));
         EXPECT_TRUE(std::ranges::count(m.URLs, "http://spam.example/x"));
         EXPECT_LE(m.Attachments.size(), qm::MaxParts);
       }},
      // The rest is text of the message even where the limit falls inside
      // an attached message, which the classifier does not read.
      {"parts of an attached message", attached_parts, qm::PartsMet,
       [](const Message& m) {
         EXPECT_TRUE(Has(m.BodyText, "<p>" + Payload + "</p>")) << m.BodyText.substr(0, 200);
         ASSERT_FALSE(m.Attachments.empty());
         EXPECT_EQ(m.Attachments[0].ContentType, "message/rfc822");
       }},
      {"nesting", deep, qm::NestingMet,
       [](const Message& m) {
         EXPECT_TRUE(Has(m.BodyText, "<p>" + Payload + "</p>"));
         EXPECT_TRUE(std::ranges::count(m.URLs, "http://spam.example/x"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto parsed = qm::ParseMime(c.Raw);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(qm::LimitNames(parsed->LimitsMet), qm::LimitNames(c.Met));
    c.Check(qm::Parse(c.Raw, Envelope{}));
    ExpectWithinLimits(c.Raw);
  }
}

// Lines of a boundary whose multipart has closed are text to the library,
// and so to the parser: however many, they open no part and take nothing away.
TEST(MimeLimits, ClosedBoundariesOpenNoParts) {
  const std::string head = "From: a@example.net\r\nSubject: offer\r\nMIME-Version: 1.0\r\n";
  const std::string html = "--A\r\nContent-Type: text/html\r\n\r\n<div style=\"display:none\">\r\n";
  const std::string tail = "</div><p>" + Payload + " <a href=\"http://spam.example/x\">here</a></p>\r\n--A--\r\n";
  std::string open_lines, close_lines, other_lines;
  for (size_t i = 0; i < qm::MaxParts + 1; ++i) {
    open_lines += "--B\r\n";
    close_lines += "--B--\r\n";
    other_lines += "--C\r\n";
  }
  struct Case {
    std::string Name, Raw, Padding;
  } cases[] = {
      {"an inner alternative closed",
       head +
           "Content-Type: multipart/mixed; boundary=A\r\n\r\n--A\r\nContent-Type: multipart/alternative; "
           "boundary=B\r\n\r\n--B\r\nContent-Type: text/plain\r\n\r\nhello\r\n--B--\r\n" +
           html + open_lines + tail,
       open_lines},
      {"its closing line again and again",
       head +
           "Content-Type: multipart/mixed; boundary=A\r\n\r\n--A\r\nContent-Type: multipart/alternative; "
           "boundary=B\r\n\r\n--B\r\nContent-Type: text/plain\r\n\r\nhello\r\n--B--\r\n" +
           html + close_lines + tail,
       close_lines},
      {"an inner multipart ended by the outer boundary",
       head +
           "Content-Type: multipart/mixed; boundary=A\r\n\r\n--A\r\nContent-Type: multipart/alternative; "
           "boundary=B\r\n\r\n--B\r\nContent-Type: text/plain\r\n\r\nhello\r\n" +
           html + open_lines + tail,
       open_lines},
      {"a multipart of an attached message",
       head +
           "Content-Type: multipart/mixed; boundary=A\r\n\r\n--A\r\nContent-Type: message/rfc822\r\n\r\n"
           "Subject: inner\r\nContent-Type: multipart/mixed; boundary=C\r\n\r\n--C\r\nContent-Type: "
           "text/plain\r\n\r\ninner\r\n--C--\r\n" +
           html + other_lines + tail,
       other_lines},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto parsed = qm::ParseMime(c.Raw);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->LimitsMet, 0u);
    // Within the limits the library reads the message as it is.
    GMimeParserOptions* opts = g_mime_parser_options_new();
    EXPECT_FALSE(qm::ShapeWithinLimits(c.Raw, opts).Text.has_value());
    g_mime_parser_options_free(opts);
    auto m = qm::Parse(c.Raw, Envelope{});
    EXPECT_TRUE(Has(m.BodyHTML, "<div style=\"display:none\">\r\n" + c.Padding + "</div><p>" + Payload))
        << m.BodyHTML.substr(0, 200);
    EXPECT_TRUE(std::ranges::count(m.URLs, "http://spam.example/x"));
  }
}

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

std::string SpelledMessage(const Spelling& s, size_t fields, size_t parts) {
  const std::string b = "--" + s.Boundary + "\r\n";
  std::string raw = "From: a@example.net\r\nSubject: spelled\r\nMIME-Version: 1.0\r\n" + s.Before + s.Field + "\r\n";
  raw += b + "Content-Type: text/plain\r\n\r\nfirst part\r\n";
  raw += b + "Content-Type: message/rfc822\r\nContent-Disposition: attachment; filename=m.eml\r\n\r\n";
  raw += "Subject: inner\r\n" + ManyFields(fields) + "\r\ninner text\r\n";
  for (size_t i = 0; i < parts; ++i) raw += b + "Content-Type: application/x-a\r\n\r\nz\r\n";
  return raw + b + "Content-Type: text/plain\r\n\r\n" + Payload + "\r\n--" + s.Boundary + "--\r\n";
}

}  // namespace

// However a multipart writes its boundary, the parser reads the structure
// the MIME library reads: a message within the limits keeps all of it, and
// one past them keeps its fields and parts within the limits and the rest
// as text.
TEST(MimeLimits, EverySpellingOfABoundaryStaysWithinLimits) {
  for (const auto& s : Spellings()) {
    SCOPED_TRACE(s.Name);
    auto small = qm::Parse(SpelledMessage(s, 3, 2), Envelope{});
    EXPECT_EQ(small.BodyText, "first part\n" + Payload);
    ASSERT_EQ(small.Attachments.size(), 3u);
    EXPECT_EQ(small.Attachments[0].Filename, "m.eml");
    EXPECT_EQ(small.Attachments[2].ContentType, "application/x-a");

    const std::string raw = SpelledMessage(s, qm::MaxHeaderFields + 100, qm::MaxParts + 10);
    auto big = qm::Parse(raw, Envelope{});
    EXPECT_EQ(big.Subject, "spelled");
    EXPECT_TRUE(big.BodyText.starts_with("first part\n")) << big.BodyText.substr(0, 100);
    EXPECT_TRUE(Has(big.BodyText, Payload));
    ASSERT_FALSE(big.Attachments.empty());
    EXPECT_EQ(big.Attachments[0].Filename, "m.eml");
    EXPECT_LE(big.Attachments.size(), qm::MaxParts);
    ExpectWithinLimits(raw);
  }
}

// The library also takes a boundary line inside a header block for the start
// of a part, and a digest's part without a type of its own for an attached
// message.
TEST(MimeLimits, PartsTheLibraryFindsElsewhereCount) {
  {
    std::string raw = "Subject: s\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n";
    raw += "--B\r\nContent-Type: text/plain\r\n\r\nfirst part\r\n";
    for (size_t i = 0; i < qm::MaxParts + 1000; ++i) raw += "--B\r\nContent-Type: application/x-a\r\n";
    raw += "--B--\r\n";
    auto m = qm::Parse(raw, Envelope{});
    EXPECT_TRUE(m.BodyText.starts_with("first part"));
    EXPECT_LE(m.Attachments.size(), qm::MaxParts);
    ExpectWithinLimits(raw);
  }
  {
    const std::string raw =
        "Subject: s\r\nContent-Type: multipart/digest; boundary=B\r\n\r\n--B\r\n\r\nSubject: inner\r\n" +
        ManyFields(qm::MaxHeaderFields * 10) + "\r\ninner text\r\n--B--\r\n";
    auto m = qm::Parse(raw, Envelope{});
    ASSERT_EQ(m.Attachments.size(), 1u);
    EXPECT_EQ(m.Attachments[0].ContentType, "message/rfc822");
    ExpectWithinLimits(raw);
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
TEST(MimeLimits, MillionFieldsBehindAContinuedBoundary) {
  const std::string raw =
      "From: a@example.net\r\nSubject: million\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary*0=\"B\"\r\n\r\n"
      "--B\r\nContent-Type: message/rfc822\r\nContent-Disposition: attachment; filename=m.eml\r\n\r\n"
      "Subject: inner\r\n" +
      ManyFields(1'000'000) + "\r\ninner text\r\n--B\r\nContent-Type: text/plain\r\n\r\nlast part\r\n--B--\r\n";
  auto m = qm::Parse(raw, Envelope{});
  EXPECT_EQ(m.BodyText, "last part");
  ASSERT_EQ(m.Attachments.size(), 1u);
  ExpectWithinLimits(raw);
}

// A message that met a limit is reported once, naming the limits; reports
// come at most once a second, each counting the messages left out since.
TEST(MimeLimits, AMessagePastTheLimitsIsReportedOnce) {
  auto log = std::make_shared<qvtest::CaptureLogger>();
  qm::LimitReport report(log);
  (void)qm::Parse("Subject: fine\r\n\r\nbody\r\n", Envelope{}, &report);
  EXPECT_TRUE(log->Lines().empty());

  std::string raw =
      "Subject: s\r\n" + ManyFields(qm::MaxHeaderFields + 1) + "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
  for (size_t i = 0; i < qm::MaxParts + 1; ++i) raw += "--b\r\n\r\nz\r\n";
  (void)qm::Parse(raw, Envelope{}, &report);
  ASSERT_EQ(log->Warnings(), (std::vector<std::string>{"mime: a message met the parser's limits (header fields, "
                                                       "parts); what lies past them is read as text"}));
  // A hundred more in a row: a report a second at most, each counting the
  // messages it stands for.
  constexpr int More = 100;
  for (int i = 0; i < More; ++i) report.Met(qm::NestingMet);
  report.Met(0);
  const auto lines = log->Warnings();
  EXPECT_LT(lines.size(), static_cast<size_t>(More) / 2);
  const std::string nesting = "mime: a message met the parser's limits (nesting); what lies past them is read as text";
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_TRUE(lines[i] == nesting || (lines[i].starts_with(nesting + " (") &&
                                        lines[i].ends_with(" more such messages since the last warning)")))
        << lines[i];
  }
}
