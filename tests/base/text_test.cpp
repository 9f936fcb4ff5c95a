#include <gtest/gtest.h>

#include "base/text.hpp"

using namespace quorvane::base;

namespace {

using Pair = std::pair<const char*, const char*>;

TEST(CanonicalHeader, Cases) {
  const Pair cases[] = {
      {"x-spam-score", "X-Spam-Score"},
      {"DKIM-Signature", "Dkim-Signature"},
      {"MIME-Version", "Mime-Version"},
      {"subject", "Subject"},
      {"SUBJECT", "Subject"},
      {"authentication-results", "Authentication-Results"},
      {"content--type", "Content--Type"},
      {"-foo", "-Foo"},
      {"x-1abc", "X-1abc"},
      {"x_foo-bar", "X_foo-Bar"},
      {"", ""},
      {"x spam", "x spam"},
      {"X-Foo ", "X-Foo "},
      {"sub:ject", "sub:ject"},
      {"x-f\xc3\xb6o", "x-f\xc3\xb6o"},
      {"x-foo\tbar", "x-foo\tbar"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeader(in), want) << in;
}

TEST(DomainOf, Cases) {
  const Pair cases[] = {
      {"user@Example.COM", "example.com"},
      {"user@", ""},
      {"user", ""},
      {"", ""},
      {"a@b@C.org", "c.org"},
      {"@Example.org", "example.org"},
      {"x@B\xC3\x9C"
       "CHER.de",
       "b\xC3\xBC"
       "cher.de"},                                                 // BÜCHER
      {"x@\xCE\xA3\xCE\x99\xCE\xA3", "\xCF\x83\xCE\xB9\xCF\x83"},  // ΣΙΣ -> σισ
      {"x@A\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(DomainOf(in), want) << in;
}

TEST(Utf8, LowerAndValidate) {
  EXPECT_EQ(ToLowerUtf8("HeLLo"), "hello");
  EXPECT_EQ(ToLowerUtf8("\xC3\x84rger"), "\xC3\xA4rger");
  EXPECT_EQ(ToLowerUtf8("A\xE2\x82"), "a\xEF\xBF\xBD\xEF\xBF\xBD");  // truncated sequence: one U+FFFD per byte
  // ASCII between and after multi-byte sequences, and after a bad byte.
  EXPECT_EQ(ToLowerUtf8("\xC3\x84X\xCE\xA3Y\xFFZ"), "\xC3\xA4x\xCF\x83y\xEF\xBF\xBDz");
  EXPECT_TRUE(IsValidUtf8("plain \xC3\xA4 \xF0\x9F\x98\x80"));
  const char* bad[] = {"\xFF", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80"};
  for (const char* s : bad) {
    EXPECT_FALSE(IsValidUtf8(s)) << s;
  }
  EXPECT_EQ(ValidUtf8("ok \xC3\xA4"), "ok \xC3\xA4");
  EXPECT_EQ(ValidUtf8("a\xFF\xFE"
                      "b"),
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(ValidUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8, DecodesOneCodePointAtATime) {
  struct Case {
    std::string_view In;
    std::u32string Want;  // code points in order; U+FFFD for each bad byte
  };
  const Case cases[] = {
      {"a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", U"a\u00E4\u20AC\U0001F600"},
      {"\xC0\xAF", U"\uFFFD\uFFFD"},                      // overlong
      {"\xE0\x80\x80", U"\uFFFD\uFFFD\uFFFD"},            // overlong
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},            // surrogate
      {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xF5\x80", U"\uFFFD\uFFFD"},
      {"\xE2\x82", U"\uFFFD\uFFFD"},  // truncated
      {"\xEF\xBF\xBD", U"\uFFFD"},
  };
  for (const auto& c : cases) {
    std::u32string got;
    for (size_t i = 0; i < c.In.size();) {
      const size_t at = i;
      const char32_t r = NextRune(c.In, i);
      got.push_back(r);
      if (r != RuneError) {
        std::string enc;
        AppendUtf8(enc, r);
        EXPECT_EQ(enc, c.In.substr(at, i - at));
      }
    }
    EXPECT_EQ(got, c.Want) << c.In;
  }
  EXPECT_EQ(DecodeRune("").Width, 0u);
  std::string enc;
  AppendUtf8(enc, 0xD800);
  AppendUtf8(enc, 0x110000);
  EXPECT_EQ(enc, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(CaseFold, UnicodeAndAsciiOnly) {
  struct Case {
    std::string_view A, B;
    bool Unicode, Ascii;  // EqualFold, EqualFoldAscii
  };
  const Case cases[] = {
      {"Example.COM", "example.com", true, true},
      {"example.com", "example.co", false, false},
      {"", "", true, true},
      {"\xC3\x84rger", "\xC3\xA4RGER", true, false},  // Ä and ä fold in Unicode only
      {"\xC3\xA4", "\xC3\xA4", true, true},
      {"[", "{", false, false},  // one bit apart, neither a letter
      {"@", "`", false, false},
      {"\xFF", "\xEF\xBF\xBD", true, false},  // a bad byte lower-cases to U+FFFD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.A, c.B), c.Unicode) << c.A << " " << c.B;
    EXPECT_EQ(EqualFoldAscii(c.A, c.B), c.Ascii) << c.A << " " << c.B;
  }
  EXPECT_EQ(LowerAscii("MiXeD-\xC3\x84 [Z]@"), "mixed-\xC3\x84 [z]@");
}

TEST(Utf8, CutsNeverInsideASequence) {
  struct Case {
    std::string_view In;
    size_t Max;
    std::string_view Want;
  };
  const Case cases[] = {
      {"abc", 3, "abc"},
      {"abc", 10, "abc"},
      {"abcd", 3, "abc"},
      {"ab\xC3\xA4", 3, "ab"},  // would split ä
      {"ab\xC3\xA4", 4, "ab\xC3\xA4"},
      {"a\xF0\x9F\x98\x80z", 4, "a"},  // would split a four-byte sequence
      {"a\xF0\x9F\x98\x80z", 5, "a\xF0\x9F\x98\x80"},
      {"\x80\x80\x80", 2, ""},  // nothing but continuation bytes
      {"abc", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CutUtf8(c.In, c.Max), c.Want) << c.In << " " << c.Max;
}

TEST(Excerpt, CutsOutsideTextShortAndValid) {
  const std::string long_text(300, 'a');
  struct Case {
    std::string In;
    size_t Max;
    std::string Want;
  } cases[] = {
      {"", 10, ""},
      {"short", 10, "short"},
      {"exactly 10", 10, "exactly 10"},
      {"eleven char", 10, "eleven cha..."},
      {long_text, ExcerptBytes, std::string(200, 'a') + "..."},
      {"ab\xc3\xa9z", 3, "ab..."},     // never inside a sequence
      {"ab\xe2\x82\xac", 4, "ab..."},  // nor inside a longer one
      {"a\xff"
       "b",
       10,
       "a\xef\xbf\xbd"
       "b"},  // invalid bytes replaced
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.In.substr(0, 20));
    EXPECT_EQ(Excerpt(c.In, c.Max), c.Want);
  }
  EXPECT_EQ(Excerpt(std::string(5'000'000, 'x')).size(), ExcerptBytes + 3);
}

TEST(Space, TrimsAsciiBlanksOnly) {
  const Pair cases[] = {
      {" \t\n\v\f\rx y\r\n", "x y"},
      {"\xC2\xA0nbsp\xC2\xA0", "\xC2\xA0nbsp\xC2\xA0"},
      {"\x1C\x1F"
       "a",
       "\x1C\x1F"
       "a"},
      {" \t ", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimAsciiSpace(in), want) << in;
}

TEST(Space, TrimsUnicodeWhiteSpaceOnly) {
  const Pair cases[] = {
      {"  plain\t\n", "plain"},
      {"\v\f\r x y \r", "x y"},
      {"\xC2\xA0nbsp\xC2\x85", "nbsp"},                                  // U+00A0, U+0085
      {"\xE3\x80\x80ideo\xE2\x80\x83\xE2\x80\xAF\xE2\x81\x9F", "ideo"},  // U+3000, U+2003, U+202F, U+205F
      {"\xE1\x9A\x80"
       "a\xE2\x80\xA8\xE2\x80\xA9",
       "a"},                                                         // U+1680, U+2028, U+2029
      {"\xE2\x80\x8Bzw\xE2\x80\x8B", "\xE2\x80\x8Bzw\xE2\x80\x8B"},  // U+200B is not white space
      {"\xC2\xA0\xFF \x80\xC2\xA0", "\xFF \x80"},                    // bad bytes are kept
      {"\xE2\x80", "\xE2\x80"},
      {" \xE2\x80\x80 ", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimSpace(in), want) << in;
  for (char32_t r : {U'\x1C', U'\x1F', U'\u180E', U'\uFEFF', U'\u200B', U'\u00AD'})
    EXPECT_FALSE(IsSpace(r)) << uint32_t{r};
}

// Blank: nothing shows. Invisible format characters, default-ignorables and
// controls count as blank, any visible character or a bad byte does not.
TEST(Space, BlankTextShowsNothing) {
  const std::pair<const char*, bool> cases[] = {
      {"", true},
      {" \t\xE3\x80\x80", true},                   // U+3000
      {"\xE2\x80\x8B\xC2\xAD\xEF\xBB\xBF", true},  // U+200B, U+00AD, U+FEFF
      {" \xE2\x81\xA0 \xE2\x80\x8D", true},        // U+2060, U+200D
      // Fillers, variation selectors and other default-ignorables; controls.
      {"\xE3\x85\xA4", true},               // U+3164
      {"\xE1\x85\x9F", true},               // U+115F
      {"\xE1\x85\xA0", true},               // U+1160
      {"\xEF\xBE\xA0", true},               // U+FFA0
      {"\xCD\x8F", true},                   // U+034F
      {"\xEF\xB8\x8F", true},               // U+FE0F
      {"\xF3\xA0\x84\x80", true},           // U+E0100
      {"\xE1\x9E\xB4", true},               // U+17B4
      {"\x01", true},                       // U+0001
      {"\x7F", true},                       // U+007F
      {"\xC2\x80 \xE3\x85\xA4\x01", true},  // U+0080 among them
      // Marks with nothing to sit on, placeholders, code points with no
      // character (unassigned, noncharacters) and private use.
      {"\xCC\x81", true},                           // U+0301
      {"\xE2\x83\x9D\xCC\x81 \xE0\xA4\x83", true},  // U+20DD, U+0301, U+0903
      {"\xE2\xA0\x80", true},                       // U+2800
      {"\xEF\xBF\xBC", true},                       // U+FFFC
      {"\xCD\xB8", true},                           // U+0378
      {"\xEF\xBF\xBF\xEF\xB7\x90", true},           // U+FFFF, U+FDD0
      {"\xF4\x8F\xBF\xBF", true},                   // U+10FFFF
      {"\xEE\x80\x80\xF3\xB0\x80\x80", true},       // U+E000, U+F0000
      {"\xE2\xA0\x80\xCC\x81\xEF\xBF\xBC\xEE\x80\x80", true},
      // Text in any script shows, marks and all.
      {"e\xCC\x81", false},                 // e and U+0301
      {"\xE0\xB8\x81\xE0\xB9\x88", false},  // Thai: a letter and its tone mark
      {"\xE0\xA4\x95\xE0\xA4\xBF", false},  // Devanagari: a letter and its vowel sign
      {"\xD8\xA8", false},                  // Arabic letter
      {"\xE4\xB8\xAD", false},              // CJK ideograph
      {"\xD9\xA3", false},                  // Arabic-Indic digit
      {"\xE2\x86\x92", false},              // an arrow
      {"\xE2\xA0\x81", false},              // a Braille cell with a dot
      {"\xEF\xBF\xBD", false},              // U+FFFD shows its box
      {"\xEE\x80\x80x", false},
      {"\xE3\x85\xA4x", false},
      {"\xEF\xB8\x8F\xE2\x9D\xA4", false},  // a heart with its selector shows
      {"\xE2\x80\x8Bx", false},
      {"\xC2\xA0.", false},
      {"\xFF", false},
      {"\xE2\x80", false},
  };
  for (const auto& [in, blank] : cases) EXPECT_EQ(IsBlank(in), blank) << in;
}

TEST(Quote, LikeGo) {
  const Pair cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"say \"hi\" \\", "\"say \\\"hi\\\" \\\\\""},
      {"a\nb\tc\rd", "\"a\\nb\\tc\\rd\""},
      {"\a\b\f\v", "\"\\a\\b\\f\\v\""},
      {"\x01\x7f", "\"\\x01\\x7f\""},
      {"\xFF", "\"\\xff\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xC2\xA0", "\"\\u00a0\""},  // no-break space is not printable
      {"\xE2\x80\xA8", "\"\\u2028\""},
      {"\xC2\xAD", "\"\\u00ad\""},                   // soft hyphen (format char)
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // emoji is a symbol
      {"\xF3\xA0\x80\x81", "\"\\U000e0001\""},       // language tag
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << in;
  EXPECT_EQ(Quote(std::string_view("a\0b", 3)), "\"a\\x00b\"");
}

}  // namespace
