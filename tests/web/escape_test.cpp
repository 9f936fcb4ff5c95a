// Values escaped for each place in a page, with the values an attacker sends.

#include <gtest/gtest.h>

#include "web/escape.hpp"

namespace quorvane::web {
namespace {

TEST(Escape, HostileValuesInEveryContext) {
  struct Row {
    const char* Name;
    // Ctx picks the rules: Text and Attribute turn markup characters into entities, Url checks the
    // scheme and percent-encodes, UrlPart keeps slashes and question marks, and UrlQuery also
    // encodes &, =, blanks and #.
    EscapeContext Ctx;
    // In is a std::string so rows can hold a NUL byte, built with its length of 3, or a cut UTF-8
    // sequence, both of which come out as U+FFFD.
    std::string In;
    std::string Want;
  };
  // The Url rows show that the scheme check ignores case and a leading blank, and that a colon
  // after a slash is no scheme; rejected URLs become "#ZgotmplZ", while kept ones still turn &
  // into &amp;.
  const Row rows[] = {
      {"script tag in text", EscapeContext::Text, "<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"entities stay literal", EscapeContext::Text, "&lt; &amp;", "&amp;lt; &amp;amp;"},
      {"quotes break no attribute", EscapeContext::Attribute, "x\" onmouseover=\"alert(1)",
       "x&#34; onmouseover=&#34;alert(1)"},
      {"single quote", EscapeContext::Attribute, "it's", "it&#39;s"},
      {"NUL byte", EscapeContext::Text, std::string("a\0b", 3), "a\uFFFDb"},
      {"invalid UTF-8", EscapeContext::Text, "caf\xC3", "caf\uFFFD"},
      {"plain text unchanged", EscapeContext::Text, "Grüße, Zoë", "Grüße, Zoë"},
      {"javascript URL", EscapeContext::Url, "javascript:alert(1)", "#ZgotmplZ"},
      {"upper-case scheme", EscapeContext::Url, "JavaScript:alert(1)", "#ZgotmplZ"},
      {"data URL", EscapeContext::Url, "data:text/html;base64,PHNjcmlwdD4=", "#ZgotmplZ"},
      {"scheme with a blank in front", EscapeContext::Url, " javascript:alert(1)", "#ZgotmplZ"},
      {"https kept", EscapeContext::Url, "https://example.org/a?b=1&c=2", "https://example.org/a?b=1&amp;c=2"},
      {"mailto kept", EscapeContext::Url, "mailto:a@example.org", "mailto:a@example.org"},
      {"relative path with a colon later", EscapeContext::Url, "/a/b:c", "/a/b:c"},
      {"quote and blank encoded", EscapeContext::Url, "/a b\"><script>", "/a%20b%22%3E%3Cscript%3E"},
      {"non-ASCII encoded", EscapeContext::UrlPart, "é", "%C3%A9"},
      {"path part keeps slashes", EscapeContext::UrlPart, "a/b?c", "a/b?c"},
      {"query part encodes separators", EscapeContext::UrlQuery, "a&b=c d#e", "a%26b%3Dc%20d%23e"},
  };
  // EXPECT_EQ lets the loop go on, so one run reports every failing row by its Name.
  for (const Row& r : rows) EXPECT_EQ(Escape(r.Ctx, r.In), r.Want) << r.Name;
}

}  // namespace
}  // namespace quorvane::web
