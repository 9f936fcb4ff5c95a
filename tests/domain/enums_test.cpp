/*
 * Tests the text form of the domain enumerations. Each value turns into its stored text and parses
 * back. Parsing takes only exact texts. An Enum field holds empty, known or foreign text without
 * losing it. RoundTrip runs Values, Parse, Enum::FromText and ToText so that each test compares
 * one vector of texts against the expected order. Rank and Scope::Specificity are checked to give
 * the lowest weight, 1, to empty and foreign texts alike.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "domain/domain.hpp"
#include "support/enums.hpp"

using namespace quorvane::domain;

namespace {

// Every value's text reads back as that value, in declared order, and the
// texts are the stored ones.
template <TextEnum E>
std::vector<std::string> RoundTrip() {
  std::vector<std::string> texts;
  for (E v : Values<E>()) {
    // Both ways of parsing are checked. Parse gives an optional value and Enum::FromText gives a
    // field, and each must compare equal to v.
    EXPECT_EQ(Parse<E>(ToText(v)), v) << ToText(v);
    EXPECT_EQ(Enum<E>::FromText(ToText(v)), v) << ToText(v);
    // Texts are collected in the order Values yields them, so the caller's vector comparison also
    // fixes the declared order.
    texts.emplace_back(ToText(v));
  }
  return texts;
}

TEST(DomainEnums, TextsInDeclaredOrder) {
  using V = std::vector<std::string>;
  EXPECT_EQ(RoundTrip<Verdict>(), (V{"unknown", "allow", "deny", "watch"}));
  EXPECT_EQ(RoundTrip<Action>(), (V{"accept", "tag", "quarantine", "tempfail", "reject"}));
  EXPECT_EQ(RoundTrip<Stage>(), (V{"connect", "helo", "mail", "rcpt", "data", "eom"}));
  EXPECT_EQ(RoundTrip<ScopeKind>(), (V{"global", "recipient_domain", "recipient"}));
  EXPECT_EQ(RoundTrip<Label>(), (V{"unknown", "ham", "spam"}));
  EXPECT_EQ(RoundTrip<SubjectType>(), (V{"address", "domain", "ip", "signature"}));
  EXPECT_EQ(RoundTrip<Source>(), (V{"auto", "llm", "human"}));
  EXPECT_EQ(ToText(static_cast<Action>(200)), "");  // out of range: no text, no crash
}

TEST(DomainEnums, ParseIsExact) {
  // Upper or mixed case, leading or trailing blanks, a trailing newline, an unknown word and a
  // hyphen in place of the underscore all fail, so no normalisation happens before matching.
  for (std::string_view text : {"", "ALLOW", "Allow", " allow", "allow ", "allow\n", "drop", "recipient-domain"}) {
    EXPECT_EQ(Parse<Verdict>(text), std::nullopt) << text;
    EXPECT_EQ(Parse<ScopeKind>(text), std::nullopt) << text;
  }
  // The same word in two enumerations is two values.
  EXPECT_EQ(Parse<Label>("unknown"), Label::Unknown);
  EXPECT_EQ(Parse<Verdict>("unknown"), Verdict::Unknown);
  // "allow" is a Verdict text and not a Label one, so each enumeration matches only its own texts.
  EXPECT_EQ(Parse<Label>("allow"), std::nullopt);
}

// A field keeps whatever text it was given: nothing, a value, or a foreign
// text that equals no value and reads back unchanged.
TEST(DomainEnums, FieldsKeepTheirText) {
  const Enum<Verdict> unset;
  EXPECT_TRUE(unset.Empty());
  EXPECT_EQ(unset.Text(), "");
  EXPECT_EQ(unset.Value(), std::nullopt);
  // FromText of empty text equals a default field, so an empty text and an unset field are one
  // state.
  EXPECT_EQ(Enum<Verdict>::FromText(""), unset);

  const Enum<Verdict> allow = Verdict::Allow;
  EXPECT_FALSE(allow.Empty());
  EXPECT_EQ(allow.Text(), "allow");
  EXPECT_EQ(allow, Verdict::Allow);
  EXPECT_NE(allow, Verdict::Deny);

  // Foreign texts are kept as given and are not empty. They match no value, and they compare equal
  // only to a field built from the same text.
  for (std::string_view text : {"block", "ALLOW", " allow"}) {
    const auto foreign = Enum<Verdict>::FromText(text);
    EXPECT_FALSE(foreign.Empty()) << text;
    EXPECT_EQ(foreign.Text(), text);
    EXPECT_EQ(foreign.Value(), std::nullopt) << text;
    for (Verdict v : Values<Verdict>()) EXPECT_NE(foreign, v) << text;
    EXPECT_NE(foreign, allow) << text;
    EXPECT_NE(foreign, unset) << text;
    EXPECT_EQ(foreign, Enum<Verdict>::FromText(text));
  }
}

TEST(DomainEnums, RankAndSpecificity) {
  struct RankCase {
    Enum<Source> S;
    int Want;
  } ranks[] = {{Source::Human, 3},
               {Source::Llm, 2},
               {Source::Auto, 1},
               {{}, 1},
               {qvtest::As<Source>("Human"), 1},
               {qvtest::As<Source>("import"), 1}};
  // Rank gives human 3, llm 2 and auto 1. An empty field, "Human" in another case and an unknown
  // word all fall to 1, the same as auto.
  for (const auto& c : ranks) EXPECT_EQ(Rank(c.S), c.Want) << c.S.Text();

  struct SpecCase {
    Enum<ScopeKind> K;
    int Want;
  } specs[] = {{ScopeKind::Recipient, 3},
               {ScopeKind::RecipientDomain, 2},
               {ScopeKind::Global, 1},
               {{}, 1},
               {qvtest::As<ScopeKind>("RECIPIENT"), 1},
               {qvtest::As<ScopeKind>("tenant"), 1}};
  // Specificity follows the kind: recipient 3, recipient_domain 2, global 1, with empty or foreign
  // kinds counted as global. Every case uses the same value "x", so only the kind varies.
  for (const auto& c : specs) EXPECT_EQ((Scope{c.K, "x"}.Specificity()), c.Want) << c.K.Text();
}

}  // namespace
