// Output formats and option parsers of the one-shot commands.

#include <gtest/gtest.h>

#include <limits>
#include <sstream>

#include "cmd/wiring/command_output.hpp"
#include "support/enums.hpp"

namespace {

using namespace quorvane;

domain::ReputationEntry Entry(int64_t id, std::string subject, std::string evidence = "") {
  domain::ReputationEntry e;
  e.ID = id;
  e.SubjectType = domain::SubjectType::Address;
  e.SubjectValue = std::move(subject);
  e.Verdict = domain::Verdict::Deny;
  e.Scope = {domain::ScopeKind::Global, ""};
  e.Confidence = 1;
  e.Source = domain::Source::Human;
  e.Evidence = std::move(evidence);
  return e;
}

// Each case clips to 40 characters: an empty string stays empty, 40 characters fit exactly, and 41
// become the first 39 plus a one-character ellipsis, still 40 in all. Each \n becomes a space,
// while \r is kept, so the 12-character input stays 12 characters long.
TEST(Truncate, CutsToExactlyNCharacters) {
  const std::string forty(40, 'a');
  struct Case {
    std::string In, Want;
  } cases[] = {
      {"", ""},
      {forty, forty},
      {forty + "b", std::string(39, 'a') + "\u2026"},
      {"line\nbreak\r\n", "line break\r "},
  };
  for (const auto& c : cases) EXPECT_EQ(cmd::ClipToOneLine(c.In, 40), c.Want) << c.In;
  // Characters, not bytes: 40 two-byte letters stay whole, 41 are cut.
  auto letters = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "\u00e9";
    return s;
  };
  EXPECT_EQ(cmd::ClipToOneLine(letters(40), 40), letters(40));
  EXPECT_EQ(cmd::ClipToOneLine(letters(41), 40), letters(39) + "\u2026");
}

TEST(PrintReputation, AlignedColumnsSortedByID) {
  auto b = Entry(12, "b@example.org", "reported by the help desk");
  b.Scope = {domain::ScopeKind::RecipientDomain, "corp.example"};
  b.Confidence = 0.5;
  b.HitCount = 7;
  std::ostringstream out;
  cmd::PrintReputation(out, {b, Entry(3, "\u00e9@example.org")});
  EXPECT_EQ(out.str(),
            "ID  TYPE     SUBJECT        VERDICT  SCOPE                          SOURCE  CONF  HITS  EVIDENCE\n"
            "3   address  \u00e9@example.org  deny     global                         human   1.00  0     \n"
            "12  address  b@example.org  deny     recipient_domain:corp.example  human   0.50  7     reported by the "
            "help desk\n");
  // With no entries only the header line is printed, each column as wide as its title.
  std::ostringstream empty;
  cmd::PrintReputation(empty, {});
  EXPECT_EQ(empty.str(), "ID  TYPE  SUBJECT  VERDICT  SCOPE  SOURCE  CONF  HITS  EVIDENCE\n");
}

TEST(PrintJSON, IndentedWithLineBreakAndRefusesNonFinite) {
  domain::ClassifierScore s;
  s.Total = 1.5;
  s.Reasons = {"a<b"};
  std::ostringstream out;
  ASSERT_TRUE(cmd::PrintJson(out, s));
  EXPECT_EQ(out.str(), "{\n  \"Total\": 1.5,\n  \"Components\": null,\n  \"Reasons\": [\n    \"a\\u003cb\"\n  ]\n}\n");

  struct Case {
    double V;
    const char* Err;
  } cases[] = {{std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
               {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
               {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"}};
  // Each non-finite value is tried both as a map value and as a plain field. Either way PrintJson
  // fails and nothing at all reaches the stream, so no half-written JSON is left behind.
  for (const auto& c : cases) {
    domain::ClassifierScore bad;
    bad.Components["rules"] = c.V;
    std::ostringstream o1;
    auto st = cmd::PrintJson(o1, bad);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.Err);
    EXPECT_EQ(o1.str(), "");
    auto e = Entry(1, "x");
    e.Confidence = c.V;
    std::ostringstream o2;
    EXPECT_FALSE(cmd::PrintJson(o2, e));
    EXPECT_EQ(o2.str(), "");
  }
}

// Words are trimmed of ASCII whitespace and of Unicode spaces such as no-break and ideographic,
// then matched without regard to case. An unknown or empty word gives nullopt.
TEST(OptionParsers, WordsTrimmedAndLowerCased) {
  EXPECT_EQ(cmd::ParseSubjectType(" Domain\t"), domain::SubjectType::Domain);
  EXPECT_EQ(cmd::ParseSubjectType("\u00a0domain\u3000"), domain::SubjectType::Domain);
  EXPECT_EQ(cmd::ParseSubjectType("SIGNATURE"), domain::SubjectType::Signature);
  EXPECT_EQ(cmd::ParseSubjectType("email"), std::nullopt);
  EXPECT_EQ(cmd::ParseSubjectType(""), std::nullopt);
  EXPECT_EQ(cmd::ParseVerdict(" ALLOW "), domain::Verdict::Allow);
  EXPECT_EQ(cmd::ParseVerdict("watch"), domain::Verdict::Watch);
  EXPECT_EQ(cmd::ParseVerdict("\xC2\xA0"
                              "Deny\xE3\x80\x80"),
            domain::Verdict::Deny);  // pasted no-break and ideographic spaces
  EXPECT_EQ(cmd::ParseVerdict("unknown"), std::nullopt);
  EXPECT_EQ(cmd::ParseVerdict(""), std::nullopt);
}

// An empty or "global" kind gives Global and drops any value. "domain" is accepted as
// recipient_domain. A value is trimmed but keeps its case, and a recipient kind with a blank value
// is refused, as is any unknown kind.
TEST(OptionParsers, Scope) {
  using S = domain::Scope;
  struct Case {
    const char* Scope;
    const char* Value;
    std::optional<S> Want;
  } cases[] = {
      {"", "", S{domain::ScopeKind::Global, ""}},
      {"global", "ignored", S{domain::ScopeKind::Global, ""}},
      {" GLOBAL ", "", S{domain::ScopeKind::Global, ""}},
      {"recipient", "Bob@Example.org\u00a0", S{domain::ScopeKind::Recipient, "Bob@Example.org"}},
      {"recipient", "", std::nullopt},
      {"recipient", " \t", std::nullopt},
      {"recipient_domain", "Corp.Example", S{domain::ScopeKind::RecipientDomain, "Corp.Example"}},
      {"Domain", "corp.example", S{domain::ScopeKind::RecipientDomain, "corp.example"}},
      {"domain", "", std::nullopt},
      {"tenant", "x", std::nullopt},
  };
  // Scope and Value are streamed so that a failure names its case.
  for (const auto& c : cases) EXPECT_EQ(cmd::ParseScope(c.Scope, c.Value), c.Want) << c.Scope << "/" << c.Value;
}

}  // namespace
