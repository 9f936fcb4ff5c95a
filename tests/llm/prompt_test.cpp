/*
 * Checks the prompt layer that sits between messages and the model, along with the parser for the
 * model's answers. The system prompt is fixed text carrying a JSON schema, and its rule-variable
 * line is cross-checked against classifier::expr::Variables, with its example compiled by
 * CompileSignature. User prompts are built from a domain::Message, or from a sender with sample
 * messages. ScrubAddress and TruncateWithNote shape what those prompts contain. On the way back,
 * StripCodeFences and ExtractJSON isolate an object from the answer, and ParseVerdict decodes and
 * normalises it into a verdict with signatures.
 */
#include "llm/prompt.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "classifier/expr/expr.hpp"
#include "support/enums.hpp"

namespace {

namespace d = quorvane::domain;
namespace llm = quorvane::llm;

// Splits on '\n' only and keeps empty pieces: "a\nb" gives {"a", "b"} but "a\n" gives {"a", ""}.
// The system prompt test therefore asserts that there is no trailing newline before counting
// lines.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t nl = s.find('\n', pos);
    // On the last piece nl is npos, so nl - pos wraps to a huge count and substr takes the rest of
    // the string.
    out.push_back(s.substr(pos, nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

// ---- System prompt ------------------------------------------------------------

TEST(SystemPrompt, ThirteenLinesWithTheSchemaInOrder) {
  const std::string& p = llm::SystemPrompt();
  ASSERT_FALSE(p.ends_with("\n"));
  auto lines = Lines(p);
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[0], "You are quorvane, an email spam-classification assistant for an offline training loop.");
  EXPECT_NE(lines[1].find("SENDER IDENTITIES and MESSAGE CONTENT"), std::string::npos);
  EXPECT_NE(lines[2].find("\"T-2381\""), std::string::npos);
  EXPECT_NE(lines[3].find("SINGLE JSON object and NOTHING else"), std::string::npos);
  EXPECT_NE(lines[3].find("no markdown fences, no prose"), std::string::npos);
  EXPECT_NE(lines[3].find("must have exactly these fields"), std::string::npos);
  EXPECT_EQ(lines[4], "{");
  EXPECT_EQ(lines[5], "  \"label\": \"ham\" | \"spam\" | \"unknown\",");
  EXPECT_EQ(lines[6], "  \"verdict\": \"allow\" | \"deny\" | \"watch\" | \"unknown\",");
  EXPECT_EQ(lines[7], "  \"confidence\": <number between 0 and 1>,");
  EXPECT_EQ(lines[8], "  \"rationale\": \"<one short sentence>\",");
  EXPECT_TRUE(lines[9].starts_with("  \"signatures\": [{\"name\": \"<short identifier>\", \"expr\": \"<"));
  EXPECT_TRUE(lines[9].ends_with(">\", \"weight\": <number>, \"evidence\": \"<why>\"}]"));
  EXPECT_EQ(lines[10], "}");
  EXPECT_NE(lines[11].find("reusable rules for clearly repetitive spam"), std::string::npos);
  EXPECT_NE(lines[11].find("use [] when none apply"), std::string::npos);
  EXPECT_NE(lines[12].find("\"watch\" and label \"unknown\""), std::string::npos);
}

// A variable counts as named only where a space precedes it and ',', ' ' or ';' follows it. A name
// seen only as the start of a longer word is not counted. The inner loop stops at the first such
// hit.
TEST(SystemPrompt, NamesEveryRuleVariableAndItsExampleRuleCompiles) {
  const std::string line = Lines(llm::SystemPrompt())[9];
  for (auto v : quorvane::classifier::expr::Variables) {
    bool named = false;
    for (size_t at = line.find(" " + std::string(v)); at != std::string::npos && !named;
         at = line.find(" " + std::string(v), at + 1)) {
      char next = line[at + 1 + v.size()];
      named = next == ',' || next == ' ' || next == ';';
    }
    EXPECT_TRUE(named) << v;
  }
  auto at = line.find("e.g. ");
  ASSERT_NE(at, std::string::npos);
  // The example runs from just after "e.g. " (5 characters) up to the `>"` that closes the expr
  // placeholder, and that text must compile as a signature.
  std::string example = line.substr(at + 5, line.find(">\"", at) - at - 5);
  auto prog = quorvane::classifier::expr::CompileSignature(example);
  EXPECT_TRUE(prog) << example << ": " << prog.error().Text();
}

// ---- User prompts -------------------------------------------------------------

TEST(ContentPrompt, BareMessageHasOnlyTheFourFixedLines) {
  // A default Message gets only the fixed lines: "(unknown)" placeholders and "none" for every
  // auth method. The HELO, URLs, Attachments and Body lines are absent.
  EXPECT_EQ(llm::ClassifyContentPrompt(d::Message{}),
            "Classify the following single email MESSAGE as ham or spam.\n\n"
            "From: (unknown)\n"
            "Sender-domain: (unknown)\n"
            "Subject: (unknown)\n"
            "Auth-Results: spf=none dkim=none dmarc=none\n"
            "\nRespond with the JSON object only.");
}

TEST(ContentPrompt, EveryFeatureLineInOrder) {
  d::Message m;
  m.Envelope.MailFrom = "Sales <sales@shop.example>";
  m.Envelope.SenderDomain = "shop.example";
  m.Envelope.Helo = "mx.shop.example";
  m.Subject = "Deal for T-7@dest.se";
  // The AuthResults fields are SPF, DKIM and DMARC in that order, and the empty DKIM is printed as
  // "none".
  m.AuthResults = {"pass", "", "fail"};
  m.URLs = {"https://a.example/x", "https://b.example/"};
  m.Attachments = {{"offer.pdf", "application/pdf", 10}, {"x.exe", "application/octet-stream", 2}};
  m.BodyText = "Buy <now> & save";
  m.BodyHTML = "<p>ignored</p>";
  // The local part of the sender is redacted while the display name and domain stay. The body text
  // is inserted as is, without escaping. BodyHTML is left out when text exists.
  EXPECT_EQ(llm::ClassifyContentPrompt(m),
            "Classify the following single email MESSAGE as ham or spam.\n\n"
            "From: Sales <[redacted-address]@shop.example>\n"
            "Sender-domain: shop.example\n"
            "HELO: mx.shop.example\n"
            "Subject: Deal for T-7@dest.se\n"
            "Auth-Results: spf=pass dkim=none dmarc=fail\n"
            "URLs: https://a.example/x, https://b.example/\n"
            "Attachments: offer.pdf(application/pdf), x.exe(application/octet-stream)\n"
            "Body:\nBuy <now> & save\n"
            "\nRespond with the JSON object only.");
}

TEST(ContentPrompt, NoMarkupAsBodyAndBodyCutAt4000Characters) {
  // Markup is never the body: its attribute values and link targets would
  // reach the model as text.
  d::Message m;
  // A message with only HTML gets no Body line at all, so addresses held in attributes never
  // appear.
  m.BodyHTML = "<a href=\"mailto:hans.mto@corp.example\"></a><div title=\"ida.title@corp.example\"></div>";
  const std::string html_only = llm::ClassifyContentPrompt(m);
  EXPECT_EQ(html_only.find("Body:"), std::string::npos);
  EXPECT_EQ(html_only.find("corp.example"), std::string::npos);

  // The limit counts characters, not bytes: 4000 characters pass even though they are 4001 bytes.
  // One more character triggers the cut, which keeps 4000 characters and appends the note.
  m.BodyText = std::string(3999, 'x') + "é";  // 4,000 characters, 4,001 bytes
  EXPECT_NE(llm::ClassifyContentPrompt(m).find("Body:\n" + m.BodyText + "\n\n"), std::string::npos);
  m.BodyText += "y";
  EXPECT_NE(llm::ClassifyContentPrompt(m).find("Body:\n" + std::string(3999, 'x') + "é …[truncated]\n\n"),
            std::string::npos);
}

// Twenty URLs are listed in full. The twenty-first is replaced by a count of the omitted entries.
TEST(ContentPrompt, TwentyUrlsListedTwentyOneCut) {
  d::Message m;
  for (int i = 0; i < 20; ++i) m.URLs.push_back("u" + std::to_string(i));
  std::string p = llm::ClassifyContentPrompt(m);
  EXPECT_NE(p.find(", u19\n"), std::string::npos);
  EXPECT_EQ(p.find("more)"), std::string::npos);
  m.URLs.push_back("u20");
  p = llm::ClassifyContentPrompt(m);
  EXPECT_NE(p.find(", u19, …(+1 more)\n"), std::string::npos);
  EXPECT_EQ(p.find("u20"), std::string::npos);
}

// With no samples, a placeholder line stands in for them. Samples are numbered from 1 and each
// uses the content prompt's feature lines, and the sender address is scrubbed the same way.
TEST(SenderPrompt, WithAndWithoutSamples) {
  EXPECT_EQ(llm::ClassifySenderPrompt("", "", {}),
            "Classify the following email SENDER based on the sample messages below.\n\n"
            "Sender address: (unknown)\n"
            "Sender domain: (unknown)\n"
            "Number of samples: 0\n\n"
            "(no sample messages provided)\n"
            "\nDecide whether this sender should be allow-listed, deny-listed, or watched. "
            "Respond with the JSON object only.");
  d::Message a, b;
  a.Subject = "one";
  b.Subject = "two";
  std::string p = llm::ClassifySenderPrompt("bob@x.se", "x.se", {a, b});
  EXPECT_NE(p.find("Sender address: [redacted-address]@x.se\nSender domain: x.se\nNumber of samples: 2\n\n"
                   "--- sample 1 ---\nFrom: (unknown)\n"),
            std::string::npos);
  EXPECT_NE(p.find("Subject: one\n"), std::string::npos);
  EXPECT_NE(p.find("dmarc=none\n--- sample 2 ---\n"), std::string::npos);
  EXPECT_TRUE(
      p.ends_with("dmarc=none\n\nDecide whether this sender should be allow-listed, deny-listed, or watched. "
                  "Respond with the JSON object only."));
}

// A local part survives only when it is exactly uppercase "T-" followed by at least one digit.
// Every other local part is replaced, while the domain keeps its case. An '@' with nothing before
// it is left alone.
TEST(ScrubAddress, OnlyPseudonymTokensSurvive) {
  struct Case {
    std::string In, Want;
  } cases[] = {
      {"T-2381@example.com", "T-2381@example.com"},
      {"alice@Example.COM", "[redacted-address]@Example.COM"},
      {"Alice <alice@example.com>, T-5@b.se", "Alice <[redacted-address]@example.com>, T-5@b.se"},
      {"t-12@a.se", "[redacted-address]@a.se"},
      {"T-12x@a.se", "[redacted-address]@a.se"},
      {"T-@a.se", "[redacted-address]@a.se"},
      {"no address here", "no address here"},
      {"@ alone", "@ alone"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(llm::ScrubAddress(c.In), c.Want) << c.In;
}

// The note " …[truncated]" starts with a space and is added only when something is cut, so a limit
// of 0 on "ab" leaves just the note. Each invalid byte counts as one character: it is kept as is
// when nothing is cut and becomes U+FFFD when a cut happens.
TEST(Truncate, CountsCodePoints) {
  EXPECT_EQ(llm::TruncateWithNote("åäö", 3), "åäö");
  EXPECT_EQ(llm::TruncateWithNote("åäö", 2), "åä …[truncated]");
  EXPECT_EQ(llm::TruncateWithNote("", 0), "");
  EXPECT_EQ(llm::TruncateWithNote("ab", 0), " …[truncated]");
  // Invalid bytes count one each; they stay when nothing is cut.
  EXPECT_EQ(llm::TruncateWithNote("\xff\xfe", 2), "\xff\xfe");
  EXPECT_EQ(llm::TruncateWithNote("\xff\xfe"
                                  "abc",
                                  2),
            "\uFFFD\uFFFD …[truncated]");
}

// ---- Verdicts -----------------------------------------------------------------

TEST(ExtractJSON, Table) {
  // Fences are removed only at the ends, with the language tag matched in any case. After that,
  // the first '{' and its matching '}' are taken with string-aware counting, so braces and escaped
  // quotes inside strings are ignored. If the first '{' never closes, the result is nullopt even
  // when a later object is complete.
  struct Case {
    std::string In;
    std::optional<std::string> Want;
  } cases[] = {
      {R"({"a":1})", R"({"a":1})"},
      {"```json\n{\"a\":1}\n```", R"({"a":1})"},
      {"  ```JSON  \r\n{}\r\n```  ", "{}"},
      {"```\n{\"a\":1}\n```\n", R"({"a":1})"},  // closing fence not at the very end stays
      {"Sure! {\"a\": \"}\"} and more {\"b\":2}", R"({"a": "}"})"},
      {R"(x {"a": "say \"hi\" {", "b": {"c": {}}} y)", R"({"a": "say \"hi\" {", "b": {"c": {}}})"},
      {R"({"a":"\\"})", R"({"a":"\\"})"},
      {"text ```{\"a\":1}``` more", R"({"a":1})"},
      {"I think {maybe {\"label\":\"spam\"}", std::nullopt},  // only the first brace is tried
      {"no braces at all", std::nullopt},
      {"}{", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(llm::ExtractJSON(c.In), c.Want) << c.In;
}

// A fence is stripped only when the text starts with one. Four backticks and trailing spaces are
// accepted, and fences in the middle of the text are left alone.
TEST(StripCodeFences, OnlyAtTheEnds) {
  EXPECT_EQ(llm::StripCodeFences("```json\n{}\n```"), "{}");
  EXPECT_EQ(llm::StripCodeFences("````\n{}\n````  "), "{}");
  EXPECT_EQ(llm::StripCodeFences("say ```x```"), "say ```x```");
  EXPECT_EQ(llm::StripCodeFences("no fences\n"), "no fences\n");
}

struct VerdictCase {
  std::string Answer;
  std::string Label, Verdict;
  // Zero is what a missing or null confidence decodes to.
  double Confidence = 0;
  std::string Rationale;
};

// Keys match in any case, and the last matching key wins. Label and verdict are trimmed and
// lower-cased, and unrecognised values become "unknown". Confidence is clamped to [0, 1], nulls
// count as absent and invalid UTF-8 becomes U+FFFD. Extra nested fields are ignored, and so is
// anything after the first object.
TEST(ParseVerdict, AcceptedAndNormalised) {
  VerdictCase cases[] = {
      {R"({"label":"spam","verdict":"deny","confidence":0.93,"rationale":" Bulk offer. ","signatures":[]})", "spam",
       "deny", 0.93, "Bulk offer."},
      {"```json\n{\"label\":\"ham\",\"verdict\":\"allow\",\"confidence\":0.8}\n```", "ham", "allow", 0.8, ""},
      {"Here you go:\n{\"label\":\"ham\",\"verdict\":\"allow\",\"confidence\":1}\nHope this helps.", "ham", "allow", 1,
       ""},
      {R"({"Label":"ham","VERDICT":"allow"})", "ham", "allow", 0, ""},
      {R"({"label":"  SPAM ","verdict":"Deny"})", "spam", "deny", 0, ""},
      {R"({"label":"junk","verdict":"block","confidence":0.5})", "unknown", "unknown", 0.5, ""},
      {R"({"label":"spam","confidence":1.7})", "spam", "unknown", 1, ""},
      {R"({"label":"spam","confidence":-0.2})", "spam", "unknown", 0, ""},
      {R"({"verdict": "watch"})", "unknown", "watch", 0, ""},
      {R"({"label":"spam","rationale":"has } and \" inside","extra":{"x":[1,{"y":null}]}})", "spam", "unknown", 0,
       "has } and \" inside"},
      {R"({"label":"ham","LABEL":"spam"})", "spam", "unknown", 0, ""},  // the last matching key wins
      {R"({"label":null,"verdict":"deny","confidence":null,"signatures":null})", "unknown", "deny", 0, ""},
      {"{\"label\":\"spam\",\"rationale\":\"bad \xff byte\"}", "spam", "unknown", 0, "bad \uFFFD byte"},
      {R"({"label":"spam"} {"label":"ham"})", "spam", "unknown", 0, ""},
  };
  for (const auto& c : cases) {
    auto v = llm::ParseVerdict(c.Answer);
    ASSERT_TRUE(v) << c.Answer << ": " << v.error().Text();
    EXPECT_EQ(v->Label, c.Label) << c.Answer;
    EXPECT_EQ(v->Verdict, c.Verdict) << c.Answer;
    EXPECT_DOUBLE_EQ(v->Confidence, c.Confidence) << c.Answer;
    EXPECT_EQ(v->Rationale, c.Rationale) << c.Answer;
  }
}

// Prose with no object is echoed, cut at 200 characters. A first brace that is not valid JSON
// fails even when a valid object follows it. Type mismatches name the field, and an out-of-range
// number fails too. Blank label and verdict count as missing even when signatures are present.
TEST(ParseVerdict, Errors) {
  std::string long_prose(500, 'a');
  struct Case {
    std::string Answer, Error;
  } cases[] = {
      {"no object here", "llm: no JSON object found in response: \"no object here\""},
      {long_prose, "llm: no JSON object found in response: \"" + std::string(200, 'a') + " …[truncated]\""},
      {"{maybe later} {\"label\":\"spam\"}", "llm: parse verdict JSON: "},
      {"Use {placeholder}, then {\"label\":\"spam\"}", "llm: parse verdict JSON: "},
      {R"({"label":"spam","confidence":"0.9"})",
       "llm: parse verdict JSON: cannot decode JSON string into \"confidence\" (want a number)"},
      {R"({"label":5})", "llm: parse verdict JSON: cannot decode JSON number into \"label\" (want a text)"},
      {R"({"label":"spam","confidence":1e400})", "llm: parse verdict JSON: "},
      {R"({"label":"spam","signatures":"none"})",
       "llm: parse verdict JSON: cannot decode JSON string into \"signatures\" (want a list of objects)"},
      {R"({"label":"spam","signatures":[{"name":"a","weight":"high"}]})",
       "llm: parse verdict JSON: cannot decode JSON string into \"weight\" (want a number)"},
      {R"({"label":"spam","signatures":[7]})",
       "llm: parse verdict JSON: cannot decode JSON number into an element of \"signatures\" (want an object)"},
      {R"({"label":" ","verdict":"","signatures":[{"name":"x","expr":"true"}]})",
       "llm: response JSON contained no label or verdict"},
      {R"({"rationale":"nothing"})", "llm: response JSON contained no label or verdict"},
  };
  for (const auto& c : cases) {
    auto v = llm::ParseVerdict(c.Answer);
    ASSERT_FALSE(v) << c.Answer;
    // Only a prefix is compared, so cases ending at "parse verdict JSON: " accept any decoder
    // detail after it.
    EXPECT_TRUE(v.error().Text().starts_with(c.Error)) << c.Answer << " -> " << v.error().Text();
  }
}

// A signature is kept when either its name or its expr is non-blank after trimming. Null elements
// and the all-blank entry are dropped, which leaves three. The parser itself sets ID 0, Enabled
// and Source "llm". As at the top level, "Weight" is matched in any case, which gives the unnamed
// third signature its weight of 1.5.
TEST(ParseVerdict, SignaturesKeptWhenNamedOrWritten) {
  auto v = llm::ParseVerdict(R"({"label":"spam","verdict":"deny","signatures":[
      {"name":" lottery ","expr":" subject contains 'lottery' ","weight":50,"evidence":" seen twice "},
      {"name":"unwritten","expr":""},
      {"name":" ","expr":"  "},
      null,
      {"expr":"spf == 'fail'","Weight":1.5}]})");
  ASSERT_TRUE(v) << v.error().Text();
  ASSERT_EQ(v->Signatures.size(), 3u);
  const auto& s = v->Signatures[0];
  EXPECT_EQ(s.ID, 0);
  EXPECT_EQ(s.Name, "lottery");
  EXPECT_EQ(s.Expr, "subject contains 'lottery'");
  EXPECT_EQ(s.Weight, 50);
  EXPECT_EQ(s.Evidence, "seen twice");
  EXPECT_TRUE(s.Enabled);
  EXPECT_EQ(s.Source, "llm");
  EXPECT_EQ(v->Signatures[1].Name, "unwritten");
  EXPECT_EQ(v->Signatures[1].Expr, "");
  EXPECT_EQ(v->Signatures[2].Name, "");
  EXPECT_EQ(v->Signatures[2].Weight, 1.5);
}

}  // namespace
