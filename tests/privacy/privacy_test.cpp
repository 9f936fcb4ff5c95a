#include "privacy/privacy.hpp"
#include "domain/model_text.hpp"
#include "support/capture.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace {

namespace d = quorvane::domain;
namespace privacy = quorvane::privacy;
using quorvane::base::Context;
using quorvane::base::Result;

// Tokens in order of first use; addresses in fail_ make the repository fail.
class FakeRepo final : public quorvane::ports::PseudonymRepo {
 public:
  Result<std::optional<std::string>> Reverse(const Context&, std::string_view token) override {
    std::lock_guard lk(mu_);
    for (auto& [real, tok] : tokens_) {
      if (tok == token) return real;
    }
    return std::optional<std::string>();
  }
  Result<std::string> TokenFor(const Context&, std::string_view real) override {
    std::lock_guard lk(mu_);
    calls_[std::string(real)]++;
    if (fail_.count(std::string(real))) return quorvane::base::Fail("connection refused");
    auto [it, added] = tokens_.try_emplace(std::string(real), "");
    if (added) it->second = "T-" + std::to_string(tokens_.size());
    return it->second;
  }

  void Fail(std::string addr) { fail_.insert(std::move(addr)); }
  int Calls(const std::string& addr) {
    std::lock_guard lk(mu_);
    return calls_[addr];
  }
  int TotalCalls() {
    std::lock_guard lk(mu_);
    int n = 0;
    for (auto& [k, v] : calls_) n += v;
    return n;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> tokens_;
  std::map<std::string, int> calls_;
  std::set<std::string> fail_;
};

TEST(TokenSentinel, LettersLeastSignificantFirstBetweenNuls) {
  using namespace std::string_literals;
  EXPECT_EQ(privacy::TokenSentinel(0), "\0TOKa\0"s);
  EXPECT_EQ(privacy::TokenSentinel(1), "\0TOKb\0"s);
  EXPECT_EQ(privacy::TokenSentinel(25), "\0TOKz\0"s);
  EXPECT_EQ(privacy::TokenSentinel(26), "\0TOKab\0"s);
  EXPECT_EQ(privacy::TokenSentinel(27), "\0TOKbb\0"s);
  EXPECT_EQ(privacy::TokenSentinel(676), "\0TOKaab\0"s);
}

TEST(ClassifySwedishID, DateDigitsDecidePersonOrOrganisation) {
  struct Case {
    std::string In;
    std::string_view Want;
  } cases[] = {
      {"850709-9805", privacy::RedactedPNR},    {"8507099805", privacy::RedactedPNR},
      {"19850709-9805", privacy::RedactedPNR},  {"198507099805", privacy::RedactedPNR},
      {"556036-0793", privacy::RedactedOrgNR},  {"5560360793", privacy::RedactedOrgNR},
      {"165560360793", privacy::RedactedOrgNR},  // judged after the century digits
      {"8500099805", privacy::RedactedOrgNR},    // month 00
      {"8513099805", privacy::RedactedOrgNR},    // month 13
      {"8512319805", privacy::RedactedPNR},      // month 12, day 31
      {"8507329805", privacy::RedactedOrgNR},    // day 32
      {"8507009805", privacy::RedactedOrgNR},    // day 00
      {"12345", privacy::RedactedPNR},           // a count the pattern never yields
  };
  for (const auto& c : cases) EXPECT_EQ(privacy::ClassifySwedishID(c.In), c.Want) << c.In;
}

// One text through the whole treatment: addresses first, then the numbers.
TEST(RedactString, Table) {
  struct Case {
    std::string In;
    std::string Want;
  } cases[] = {
      // identity and organisation numbers
      {"pnr 850709-9805 here", "pnr [REDACTED-PNR] here"},
      {"pnr 19850709+9805.", "pnr [REDACTED-PNR]."},
      {"8507099805", "[REDACTED-PNR]"},
      {"org 556036-0793", "org [REDACTED-ORGNR]"},
      {"org 5560360793", "org [REDACTED-ORGNR]"},
      {"id 198507099805 end", "id [REDACTED-PNR] end"},
      // IBANs, grouped or not
      {"IBAN SE45 5000 0000 0583 9825 7466, thanks", "IBAN [REDACTED-IBAN], thanks"},
      {"DE89370400440532013000", "[REDACTED-IBAN]"},
      {"gb82 west 1234 5698 7654 32", "[REDACTED-IBAN]"},
      // phone numbers
      {"Call +46 70 123 45 67 now", "Call [REDACTED-PHONE] now"},
      {"Tel 08-123 456 78", "Tel [REDACTED-PHONE]"},
      {"(070) 123.45.67", "([REDACTED-PHONE]"},
      {"12345678901", "[REDACTED-PHONE]"},  // eleven digits: no identity number
      // dotted addresses of eight characters or more, and hyphenated dates
      {"from 192.0.2.10 at", "from [REDACTED-PHONE] at"},
      {"on 2024-03-15.", "on [REDACTED-PHONE]."},
      // near misses that stay
      {"from 1.2.3.4 at", "from 1.2.3.4 at"},
      {"code 123456", "code 123456"},
      {"Order #12345 shipped", "Order #12345 shipped"},
      {"Order 123-456", "Order 123-456"},
      {"Invoice 2024/0012", "Invoice 2024/0012"},
      {"at 10:30, 15/03", "at 10:30, 15/03"},
      {"version 2.0.1", "version 2.0.1"},
      {"Ref AB-12", "Ref AB-12"},
      {"", ""},
      {"plain text", "plain text"},
      // addresses: token and the domain as written; their digits are no numbers
      {"write to alice@example.com today", "write to T-1@example.com today"},
      {"user8507099805@example.com", "T-1@example.com"},
      {"root@localhost", "T-1@localhost"},
      {"Bob@Example.COM", "T-1@Example.COM"},
      {"Bob@x.se bob@x.se Bob@x.se", "T-1@x.se T-2@x.se T-1@x.se"},  // the case decides the token
      {"a@x.se and 070-1234567 and a@x.se", "T-1@x.se and [REDACTED-PHONE] and T-1@x.se"},
      {"<jöns@exämple.se>", "<T-1@exämple.se>"},
  };
  for (const auto& c : cases) {
    auto repo = std::make_shared<FakeRepo>();
    privacy::Pseudonymizer p(repo);
    auto got = p.RedactString(Context(), c.In);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.Want) << c.In;
  }
}

// A text, what it becomes, and the address asked of the repository for it
// (empty: none), each with a repository of its own.
struct SpellingCase {
  std::string In;
  std::string Want;
  std::string LookedUp;
};

void ExpectSpellings(std::span<const SpellingCase> cases) {
  for (const auto& c : cases) {
    auto repo = std::make_shared<FakeRepo>();
    privacy::Pseudonymizer p(repo);
    auto got = p.RedactString(Context(), c.In);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.Want) << c.In;
    if (c.LookedUp.empty()) {
      EXPECT_EQ(repo->TotalCalls(), 0) << c.In;
    } else {
      EXPECT_EQ(repo->Calls(c.LookedUp), 1) << c.In;
      EXPECT_EQ(repo->TotalCalls(), 1) << c.In;
    }
  }
}

// Addresses in the spellings mail and URLs carry them in: each becomes its
// pseudonym, looked up as the plain address; text that only looks a little
// like an address stays.
TEST(RedactString, AddressSpellings) {
  const SpellingCase cases[] = {
      // a link's query and fragment never leave, whatever they hold; its
      // scheme, host and path do, their addresses replaced
      {"https://news.example/unsub?email=anna.svensson%40corp.example&list=7", "https://news.example/unsub", ""},
      {"<a href=\"https://n.example/u?e=Anna%40Corp.example\">", "<a href=\"https://n.example/u\">", ""},
      {"https://n.example/u?e=o%27brien%2Bnews%40x.se", "https://n.example/u", ""},
      {"https://news.example/unsub?email=anna@corp.example&a=1", "https://news.example/unsub", ""},
      {"https://n.example/#/u/anna@corp.example", "https://n.example/", ""},
      {"https://lists.example/u?to=bounce.lk21a=corp.example@lists.example&x=1", "https://lists.example/u", ""},
      {"see https://n.example/a/b.html?x=1).", "see https://n.example/a/b.html).", ""},
      {"mailto:anna@corp.example?subject=hi", "mailto:T-1@corp.example", "anna@corp.example"},
      {"https://anna:secret@host.example:8080/p", "https://T-1@host.example:8080/p", "anna:secret@host.example"},
      {"https://lists.example/u/bounce.lk21a=corp.example@lists.example", "https://lists.example/u/T-1@lists.example",
       "bounce.lk21a=corp.example@lists.example"},
      {"https://n.example/u/lk18a%40corp%2eexample/x", "https://n.example/u/T-1%40corp%2eexample/x",
       "lk18a@corp.example"},
      // in running text an "=" belongs to the local part, as with a plain at sign
      {"email=anna.svensson%40corp.example", "T-1%40corp.example", "email=anna.svensson@corp.example"},
      // quoted local parts
      {"write to \"anna svensson\"@corp.example now", "write to T-1@corp.example now",
       "\"anna svensson\"@corp.example"},
      {"say \"hi\" to \"a\\\"b\"@x.se", "say \"hi\" to T-1@x.se", "\"a\\\"b\"@x.se"},
      // full-width at sign, read as "@"
      {"anna\xEF\xBC\xA0"
       "corp.example",
       "T-1@corp.example", "anna@corp.example"},
      // every character an atom may hold
      {"o'brien@x.se", "T-1@x.se", "o'brien@x.se"},
      {"x!#$%&'*+-/=?^_`{|}~y@x.se", "T-1@x.se", "x!#$%&'*+-/=?^_`{|}~y@x.se"},
      {"bounces+anna=corp.example@lists.example", "T-1@lists.example", "bounces+anna=corp.example@lists.example"},
      {"list-bounces-anna=corp.example@lists.example", "T-1@lists.example",
       "list-bounces-anna=corp.example@lists.example"},
      {"taro..yamada.@docomo.ne.jp", "T-1@docomo.ne.jp", "taro..yamada.@docomo.ne.jp"},
      // quote marks around an address stay outside it
      {"'anna@corp.example'", "'T-1@corp.example'", "anna@corp.example"},
      {"`anna@corp.example`", "`T-1@corp.example`", "anna@corp.example"},
      // characters that delimit words in running text stay outside it
      // ... but those inside the local part belong to it: the whole of it
      // goes, never a prefix
      {"{bob@x.org}", "{T-1@x.org}", "bob@x.org"},
      {"?bob@x.org-", "?T-1@x.org-", "bob@x.org"},
      {"email=bob@x.org", "T-1@x.org", "email=bob@x.org"},
      {"to='bob@x.org'", "T-1@x.org'", "to='bob@x.org"},
      {"/u/bob@x.org", "/T-1@x.org", "u/bob@x.org"},
      {"a|bob@x.org|b", "T-1@x.org|b", "a|bob@x.org"},
      {"SRS0=HHH=TT=corp.example=bob@fwd.example", "T-1@fwd.example", "SRS0=HHH=TT=corp.example=bob@fwd.example"},
      {"annika=svensson@corp.example", "T-1@corp.example", "annika=svensson@corp.example"},
      {"bounce.lk21a=corp.example@lists.example", "T-1@lists.example", "bounce.lk21a=corp.example@lists.example"},
      {"bobby.eq=@corp.example", "T-1@corp.example", "bobby.eq=@corp.example"},
      {"cilla/ops@corp.example", "T-1@corp.example", "cilla/ops@corp.example"},
      {"ops|cilla@corp.example", "T-1@corp.example", "ops|cilla@corp.example"},
      // dashes and middle dots a reader takes for a hyphen or a dot
      {"lk20\u2010ops@corp.example", "T-1@corp.example", "lk20\u2010ops@corp.example"},
      {"lk20\u2013ops@corp.example", "T-1@corp.example", "lk20\u2013ops@corp.example"},
      {"lk20\u00B7ops@corp.example", "T-1@corp.example", "lk20\u00B7ops@corp.example"},
      {"lk20&hyphen;ops@corp.example", "T-1@corp.example", "lk20\u2010ops@corp.example"},
      // an address written with a character reference, as in a link target
      {"carl.alt&#64;corp.example&amp;z=1", "T-1@corp.example&z=1", "carl.alt@corp.example"},
      {"carl.alt&#x40;corp.example", "T-1@corp.example", "carl.alt@corp.example"},
      {"carl.alt&commat;corp.example", "T-1@corp.example", "carl.alt@corp.example"},
      {"carl&period;alt&#0064corp.example", "T-1@corp.example", "carl.alt@corp.example"},
      {"carl.alt&amp;#64;corp.example", "T-1@corp.example", "carl.alt@corp.example"},
      // ... however often it was encoded
      {"karl.five&amp;amp;amp;amp;amp;#64;corp.example", "T-1@corp.example", "karl.five@corp.example"},
      {"karl.six&amp;amp;amp;amp;amp;amp;commat;corp.example", "T-1@corp.example", "karl.six@corp.example"},
      {"karl&amp;amp;amp;amp;amp;#x26;#64;corp.example", "T-1@corp.example", "karl@corp.example"},
      // invisible characters inside the address are not part of it
      {"anna.shy\u00AD@corp.example", "T-1@corp.example", "anna.shy@corp.example"},
      {"anna.shy\u200B@corp.example", "T-1@corp.example", "anna.shy@corp.example"},
      {"anna.shy\u200F@corp.example", "T-1@corp.example", "anna.shy@corp.example"},
      {"anna.shy\u2060@corp.example", "T-1@corp.example", "anna.shy@corp.example"},
      {"anna.s\u00ADhy@corp.example", "T-1@corp.example", "anna.shy@corp.example"},
      {"anna.shy\u00A0@corp.example", "T-1@corp.example", "anna.shy@corp.example"},
      {"anna.shy@\u00A0corp.example", "T-1@corp.example", "anna.shy@corp.example"},
      // any space beside the at sign: the thin, hair, en and ideographic
      // ones, and the ASCII one the HTML text makes of a no-break space
      {"lk08a\u2009@corp.example", "T-1@corp.example", "lk08a@corp.example"},
      {"lk08a@\u200Acorp.example", "T-1@corp.example", "lk08a@corp.example"},
      {"lk08a\u2002@corp.example", "T-1@corp.example", "lk08a@corp.example"},
      {"lk08a\u3000@corp.example", "T-1@corp.example", "lk08a@corp.example"},
      {"lk08a&nbsp;@corp.example", "T-1@corp.example", "lk08a@corp.example"},
      {"write to lk08a @corp.example now", "write to T-1@corp.example now", "lk08a@corp.example"},
      {"lk08a@ corp.example", "T-1@corp.example", "lk08a@corp.example"},
      {"lk08a @ corp.example.", "T-1@corp.example.", "lk08a@corp.example"},
      // letters and marks, composed or not, belong to the local part
      {"bjo\u0308rn@corp.example", "T-1@corp.example", "bj\u00F6rn@corp.example"},
      {"bj\u00F6rn@corp.example", "T-1@corp.example", "bj\u00F6rn@corp.example"},
      {"rene\u0301@corp.example", "T-1@corp.example", "ren\u00E9@corp.example"},
      {"x\u0BCDy@corp.example", "T-1@corp.example", "x\u0BCDy@corp.example"},
      // a typographic apostrophe is an apostrophe
      {"o\u2019brien@corp.example", "T-1@corp.example", "o'brien@corp.example"},
      {"\u2018bob@x.org\u2019", "'T-1@x.org'", "bob@x.org"},
      // the small at sign, and the at sign percent-encoded twice
      {"anna\uFE6Bcorp.example", "T-1@corp.example", "anna@corp.example"},
      {"anna%2540corp.example", "T-1%2540corp.example", "anna@corp.example"},
      {"o%2527brien%2540corp.example", "T-1%2540corp.example", "o'brien@corp.example"},
      // a percent-encoded dot in the domain
      {"lk18a%40corp%2Eexample", "T-1%40corp%2Eexample", "lk18a@corp.example"},
      {"lk18a%2540corp%252Eexample", "T-1%2540corp%252Eexample", "lk18a@corp.example"},
      // near misses that stay
      {"50%40off today", "50%40off today", ""},
      {"100%40 of them", "100%40 of them", ""},
      {"%40corp.example", "%40corp.example", ""},
      {"don't, it's o'clock, rock'n'roll", "don't, it's o'clock, rock'n'roll", ""},
      {"he said \"hello\" @ noon", "he said \"hello\" @ noon", ""},
      {"meet @ 10.30 or ping user @mention", "meet @ 10.30 or ping user @mention", ""},
      {"a - b \u2013 c \u00B7 d", "a - b \u2013 c \u00B7 d", ""},
      {"&amp;amp; &#38;amp;", "& &", ""},
      {"\"unclosed@x.se", "\"T-1@x.se", "unclosed@x.se"},
      {"@mention and trailing @ and 2@$5", "@mention and trailing @ and 2@$5", ""},
      // a local part glued to an at sign leaves whatever follows
      {"write to user@ now", "write to T-1 now", "user@"},
      {"a+b=c & d/e ? f", "a+b=c & d/e ? f", ""},
  };
  ExpectSpellings(cases);
}

// Spellings no pattern lists: all that is glued to an at sign in any of
// its spellings leaves with it, so nothing of a local part stays beside the
// pseudonym, whatever separates its pieces.
TEST(RedactString, NothingOfALocalPartStays) {
  const SpellingCase cases[] = {
      // address literals
      {"zq1.sv@[192.0.2.1]", "T-1@[192.0.2.1]", "zq1.sv@[192.0.2.1]"},
      {"zq2.sv@[IPv6:2001:db8::1].", "T-1@[IPv6:2001:db8::1].", "zq2.sv@[IPv6:2001:db8::1]"},
      // the at sign and the dots spelled out
      {"write zq3 [at] corp.example", "write T-1@corp.example", "zq3@corp.example"},
      {"zq4(at)corp(dot)example", "T-1@corp.example", "zq4@corp.example"},
      {"zq5 at corp dot example", "T-1@corp.example", "zq5@corp.example"},
      {"ann dot zq6 AT corp DOT example", "T-1@corp.example", "ann.zq6@corp.example"},
      {"ann [dot] zq7 {at} corp {dot} example", "T-1@corp.example", "ann.zq7@corp.example"},
      // comments and quoted words
      {"zq8(c)@corp.example", "T-1@corp.example", "zq8@corp.example"},
      {"ann(a zq9 note)@corp.example", "T-1@corp.example", "ann@corp.example"},
      {"\"zq10\".\"b\"@corp.example", "T-1@corp.example", "\"zq10\".\"b\"@corp.example"},
      {"to \"ann zq11\".\"b c\"@corp.example", "to T-1@corp.example", "\"ann zq11\".\"b c\"@corp.example"},
      // blanks, line breaks and tags between the local part and the at sign
      {"ann.zq12<br>@corp.example", "T-1@corp.example", "ann.zq12@corp.example"},
      {"ann.zq13\r\n@corp.example", "T-1@corp.example", "ann.zq13@corp.example"},
      {"ann.zq14 \r\n@corp.example", "T-1@corp.example", "ann.zq14@corp.example"},
      {"ann.zq15\t@\tcorp.example", "T-1@corp.example", "ann.zq15@corp.example"},
      {"ann.zq16&nbsp;@&nbsp;corp.example", "T-1@corp.example", "ann.zq16@corp.example"},
      {"ann.zq17@\ncorp.example", "T-1@corp.example", "ann.zq17@corp.example"},
      // separators that look like a dot or a space inside a local part
      {"ann\u3002zq18@corp.example", "T-1@corp.example", "ann\u3002zq18@corp.example"},
      {"ann\u0589zq18@corp.example", "T-1@corp.example", "ann\u0589zq18@corp.example"},
      {"ann\u203Fzq18@corp.example", "T-1@corp.example", "ann\u203Fzq18@corp.example"},
      {"ann\u2040zq18@corp.example", "T-1@corp.example", "ann\u2040zq18@corp.example"},
      {"ann\u2054zq18@corp.example", "T-1@corp.example", "ann\u2054zq18@corp.example"},
      {"ann\u2800zq18@corp.example", "T-1@corp.example", "ann\u2800zq18@corp.example"},
      // a bounce address without a parameter name, in a link's path or query
      {"https://x.example/u;zq19=1@corp.example", "https://x.example/u;T-1@corp.example", "zq19=1@corp.example"},
      {"unsub;zq20=1@corp.example", "unsub;T-1@corp.example", "zq20=1@corp.example"},
      {"https://l.example/u?bounces+zq21=corp.example@lists.example", "https://l.example/u", ""},
      // Base64 of an address, in either alphabet, in a path or in the text
      {"https://t.example/c/YW5uYS56cTE4QGNvcnAuZXhhbXBsZQ/x", "https://t.example/c/T-1@corp.example/x",
       "anna.zq18@corp.example"},
      {"id eyJlIjoienExOX5-P0Bjb3JwLmV4YW1wbGUiLCJpIjo3fQ==.", "id T-1@corp.example.", "zq19~~?@corp.example"},
      {"t=eHpxMjJAY29ycC5leGFtcGxl", "t=T-1@corp.example", "xzq22@corp.example"},
      {"b //79enEyNUBjb3JwLmV4YW1wbGX8+/o=", "b T-1@corp.example", "zq25@corp.example"},  // other bytes beside it
      // an address whose domain runs into another at sign is one with it
      {"zq23@corp.example.zq24@x.example", "T-1@x.example", "zq23@corp.example.zq24@x.example"},
      // near misses that stay
      {"look at example.com, meet @ 10.30 or ping ann @mention",
       "look at example.com, meet @ 10.30 or ping ann @mention", ""},
      {"a word dGhpcyBpcyBqdXN0IHRleHQ= stays", "a word dGhpcyBpcyBqdXN0IHRleHQ= stays", ""},
  };
  ExpectSpellings(cases);
}

// However an address is spelled and wherever the cut of the text a model is
// shown falls in it, the pseudonymized text holds nothing of its local part.
TEST(BodyForModel, NoCutLeavesAPartOfAnAddress) {
  const std::string spellings[] = {
      "annika.zq50 @ corp.example",
      "annika.zq50\t@\tcorp.example",
      "annika.zq50\u00A0@\u00A0corp.example",
      "annika.zq50&nbsp;@&nbsp;corp.example",
      "annika.zq50 \r\n@corp.example",
      "annika.zq50@\r\ncorp.example",
      "annika.zq50 [at] corp [dot] example",
      "annika dot zq50 at corp dot example",
      "\"annika zq50\"@corp.example",
      "annika(a zq50 note)@corp.example",
      "https://t.example/u/annika.zq50 @corp.example",
      "annika\u3002zq50@corp.example",
  };
  auto repo = std::make_shared<FakeRepo>();
  privacy::Pseudonymizer p(repo);
  for (const std::string& address : spellings) {
    for (size_t shift = 0; shift <= address.size(); ++shift) {
      // The prompt's cut falls shift characters into the address.
      std::string text;
      while (text.size() < d::PromptBodyChars + 1 - shift) text += "word ";
      text.resize(d::PromptBodyChars + 1 - shift);
      text.back() = ' ';
      text += address + " and more words after it";
      auto got = p.RedactString(Context(), d::BodyForModel(text));
      ASSERT_TRUE(got);
      EXPECT_EQ(got->find("annika"), std::string::npos) << address << " cut " << shift;
      EXPECT_EQ(got->find("zq50"), std::string::npos) << address << " cut " << shift;
    }
  }
}

TEST(RedactString, OneAddressInEverySpellingHasOneToken) {
  auto repo = std::make_shared<FakeRepo>();
  privacy::Pseudonymizer p(repo);
  auto got =
      p.RedactString(Context(),
                     "anna@corp.example, https://n.example/u/anna%40corp.example, anna\xEF\xBC\xA0"
                     "corp.example, anna&#64;corp.example, anna\u00AD@corp.example, mailto:anna@corp.example, "
                     "'anna@corp.example', https://n.example/u/anna%2540corp.example, anna @corp.example, "
                     "anna&amp;amp;amp;amp;amp;#64;corp.example, anna%40corp%2Eexample, anna [at] corp [dot] example, "
                     "anna(at)corp.example, anna at corp dot example, anna(c)@corp.example, anna\n@\ncorp.example, "
                     "YW5uYUBjb3JwLmV4YW1wbGU=");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got,
            "T-1@corp.example, https://n.example/u/T-1%40corp.example, T-1@corp.example, T-1@corp.example, "
            "T-1@corp.example, mailto:T-1@corp.example, 'T-1@corp.example', "
            "https://n.example/u/T-1%2540corp.example, T-1@corp.example, T-1@corp.example, T-1%40corp%2Eexample, "
            "T-1@corp.example, T-1@corp.example, T-1@corp.example, T-1@corp.example, T-1@corp.example, "
            "T-1@corp.example");
  EXPECT_EQ(repo->TotalCalls(), 1);
}

// A reference encoded many times over is read as what it finally spells,
// in one walk over the text.
TEST(RedactString, ReferencesEncodedAnyNumberOfTimes) {
  std::string amp = "&";
  for (int i = 0; i < 100000; ++i) amp += "amp;";
  auto repo = std::make_shared<FakeRepo>();
  privacy::Pseudonymizer p(repo);
  auto got = p.RedactString(Context(), "karl" + amp + "#64;corp.example and " + amp + "lt;b" + amp);
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == "T-1@corp.example and <b&") << got->substr(0, 80);
  EXPECT_EQ(repo->Calls("karl@corp.example"), 1);
}

TEST(RedactString, ManyAddressesKeepTheirPlaces) {
  // More than 26 addresses: two-letter placeholders must not be mistaken for
  // the one-letter placeholders they begin with.
  std::string in, want;
  for (int i = 1; i <= 60; ++i) {
    in += "u" + std::to_string(i) + "@d.se ";
    want += "T-" + std::to_string(i) + "@d.se ";
  }
  auto repo = std::make_shared<FakeRepo>();
  privacy::Pseudonymizer p(repo);
  auto got = p.RedactString(Context(), in);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, want);
}

TEST(RedactString, LargeTextWithManyAddresses) {
  // A large mail of short lines with an address on each: every address goes
  // back in its place, and the text is walked once rather than once per
  // address.
  std::string in, want;
  for (int i = 0; i < 200000; ++i) {
    in += "offer to x@d.se, call 070-123 45 67\r\n";
    want += "offer to T-1@d.se, call [REDACTED-PHONE]\r\n";
  }
  auto repo = std::make_shared<FakeRepo>();
  privacy::Pseudonymizer p(repo);
  auto got = p.RedactString(Context(), in);
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == want);
  EXPECT_EQ(repo->TotalCalls(), 1);
}

TEST(RedactString, RepositoryFailureGivesNoText) {
  auto repo = std::make_shared<FakeRepo>();
  repo->Fail("x@y.se");
  privacy::Pseudonymizer p(repo);
  auto got = p.RedactString(Context(), "hi x@y.se");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "privacy: address tokenization failed: connection refused");
}

d::Message SampleMessage() {
  d::Message m;
  m.Envelope.ClientIP = *quorvane::base::ParseIp("192.0.2.7");
  m.Envelope.ClientNet24 = "192.0.2.0/24";
  m.Envelope.Helo = "[192.0.2.10]";
  m.Envelope.MailFrom = " Alice@Example.ORG ";
  m.Envelope.SenderDomain = "example.org";
  m.Envelope.Recipient = "bob@dest.se";
  m.Envelope.QueueID = "4ABC";
  m.Headers = {{"From", {"Alice <Alice@Example.ORG>"}}, {"To", {"bob@dest.se", "carol@dest.se"}}};
  m.AuthResults = {"pass", "fail", "none"};
  m.Subject = "Invoice for Alice@Example.ORG";
  m.BodyText = "Pay to SE45 5000 0000 0583 9825 7466, pnr 850709-9805, call 070-123 45 67.";
  m.BodyHTML = "<p>bob@dest.se</p>";
  m.URLs = {"mailto:bob@dest.se", "https://shop.example/?id=8507099805"};
  m.Attachments = {{"alice@example.org.pdf", "application/pdf", 42}};
  m.Raw = "From: Alice@Example.ORG\r\n\r\nsecret";
  return m;
}

TEST(Redact, EveryFieldTreatedAndEachAddressAskedOnce) {
  auto repo = std::make_shared<FakeRepo>();
  privacy::Pseudonymizer p(repo);
  d::Message in = SampleMessage();
  auto got = p.Redact(Context(), in);
  ASSERT_TRUE(got) << got.error().Text();
  const d::Message& m = *got;

  // Kept as they are.
  EXPECT_EQ(m.Envelope.ClientIP, in.Envelope.ClientIP);
  EXPECT_EQ(m.Envelope.ClientNet24, in.Envelope.ClientNet24);
  EXPECT_EQ(m.Envelope.SenderDomain, in.Envelope.SenderDomain);
  EXPECT_EQ(m.Envelope.QueueID, in.Envelope.QueueID);
  EXPECT_EQ(m.AuthResults, in.AuthResults);
  EXPECT_TRUE(m.Raw.empty());

  // The trimmed sender is looked up first: T-1, the recipient T-2.
  EXPECT_EQ(m.Envelope.MailFrom, "T-1@Example.ORG");
  EXPECT_EQ(m.Envelope.Recipient, "T-2@dest.se");
  EXPECT_EQ(m.Envelope.Helo, "[[REDACTED-PHONE]]");
  EXPECT_EQ(m.Subject, "Invoice for T-1@Example.ORG");
  EXPECT_EQ(m.BodyText, "Pay to [REDACTED-IBAN], pnr [REDACTED-PNR], call [REDACTED-PHONE].");
  EXPECT_EQ(m.BodyHTML, "<p>T-2@dest.se</p>");
  d::HeaderMap want_headers = {{"From", {"Alice <T-1@Example.ORG>"}}, {"To", {"T-2@dest.se", "T-3@dest.se"}}};
  EXPECT_EQ(m.Headers, want_headers);
  EXPECT_EQ(m.URLs, (std::vector<std::string>{"mailto:T-2@dest.se", "https://shop.example/"}));
  ASSERT_EQ(m.Attachments.size(), 1u);
  EXPECT_EQ(m.Attachments[0], (d::Attachment{"T-4@example.org.pdf", "application/pdf", 42}));

  EXPECT_EQ(repo->Calls("Alice@Example.ORG"), 1);
  EXPECT_EQ(repo->Calls("bob@dest.se"), 1);
  EXPECT_EQ(repo->Calls("carol@dest.se"), 1);
  EXPECT_EQ(repo->Calls("alice@example.org.pdf"), 1);
  EXPECT_EQ(repo->TotalCalls(), 4);
}

TEST(Redact, EmptySenderStaysEmptyWithoutALookup) {
  auto repo = std::make_shared<FakeRepo>();
  privacy::Pseudonymizer p(repo);
  d::Message in;
  in.Envelope.MailFrom = "";
  in.Envelope.Recipient = "  ";
  in.Subject = "Delivery failure";
  auto got = p.Redact(Context(), in);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Envelope.MailFrom, "");
  EXPECT_EQ(got->Envelope.Recipient, "");
  EXPECT_EQ(got->Subject, "Delivery failure");
  EXPECT_EQ(repo->TotalCalls(), 0);
}

TEST(Redact, OneFailedLookupRefusesTheWholeMessage) {
  auto repo = std::make_shared<FakeRepo>();
  repo->Fail("carol@dest.se");  // only a header address fails
  auto log = std::make_shared<qvtest::CaptureLogger>();
  privacy::Pseudonymizer p(repo, {privacy::WithLogger(log)});
  auto got = p.Redact(Context(), SampleMessage());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "privacy: address tokenization failed: connection refused");
  ASSERT_EQ(log->Lines().size(), 1u);
  EXPECT_EQ(log->Lines()[0].first, quorvane::ports::LogLevel::Error);
  EXPECT_EQ(log->Lines()[0].second, "privacy: redact aborted, pseudonym repo failed: connection refused");
  // The later fields were still treated (the attachment's address was asked for).
  EXPECT_EQ(repo->Calls("alice@example.org.pdf"), 1);
}

TEST(Redact, FailedAddressIsAskedAgainAtEveryOccurrence) {
  auto repo = std::make_shared<FakeRepo>();
  repo->Fail("x@y.se");
  privacy::Pseudonymizer p(repo);
  d::Message in;
  in.Envelope.MailFrom = "x@y.se";
  in.Subject = "x@y.se";
  ASSERT_FALSE(p.Redact(Context(), in));
  EXPECT_EQ(repo->Calls("x@y.se"), 2);
}

// Records the texts it is asked to embed.
class RecordingEmbedder final : public quorvane::ports::EmbeddingProvider {
 public:
  std::vector<std::string> Texts;
  Result<std::vector<std::vector<float>>> Embed(const Context&, const std::vector<std::string>& texts) override {
    Texts.insert(Texts.end(), texts.begin(), texts.end());
    return std::vector<std::vector<float>>(texts.size(), std::vector<float>{1, 0});
  }
  bool IsExternal() const override { return false; }
  std::string Name() const override { return "local"; }
};

TEST(PseudonymizedEmbedding, TheServiceSeesOnlyPseudonymizedText) {
  auto repo = std::make_shared<FakeRepo>();
  auto inner = std::make_shared<RecordingEmbedder>();
  auto embed = privacy::PseudonymizedEmbedding(inner, privacy::New(repo));
  EXPECT_EQ(embed->Name(), "local");
  EXPECT_FALSE(embed->IsExternal());
  auto got = embed->Embed(Context(), {"Offer\nwrite to annika=svensson@corp.example", "call 070-123 45 67"});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->size(), 2u);
  EXPECT_EQ(inner->Texts, (std::vector<std::string>{"Offer\nwrite to T-1@corp.example", "call [REDACTED-PHONE]"}));

  // A text that cannot be pseudonymized is not sent at all.
  repo->Fail("x@y.se");
  auto failed = embed->Embed(Context(), {"fine", "hi x@y.se"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "privacy: address tokenization failed: connection refused");
  EXPECT_EQ(inner->Texts.size(), 2u);
}

TEST(Reverse, PassesTheRepositoryAnswerOn) {
  auto repo = std::make_shared<FakeRepo>();
  privacy::Pseudonymizer p(repo);
  ASSERT_TRUE(p.RedactString(Context(), "a@b.se"));
  auto r = p.Reverse(Context(), "T-1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value_or(""), "a@b.se");
  auto none = p.Reverse(Context(), "T-99");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

}  // namespace
