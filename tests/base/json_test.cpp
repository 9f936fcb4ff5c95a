/*
 * Checks the JSON output helpers and the Base64 codecs: how JsonQuote and AppendJsonString escape
 * text and repair UTF-8, the number text from FormatRealJson, compact and indented documents that
 * JsonWriter builds from chained calls, and Base64 encoding and decoding in strict, URL-safe and
 * lenient forms.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/base64.hpp"
#include "base/json.hpp"

using namespace quorvane::base;

namespace {

TEST(JsonString, Escapes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain", "\"plain\""},
      {"a<b>c&d", "\"a\\u003cb\\u003ec\\u0026d\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {"\b\f\x01\x1f\x7f", "\"\\u0008\\u000c\\u0001\\u001f\x7f\""},
      {std::string_view("\0", 1), "\"\\u0000\""},
      {"ls\xE2\x80\xA8ps\xE2\x80\xA9", "\"ls\\u2028ps\\u2029\""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"bad\xFF", "\"bad\\ufffd\""},
      {"\xE2\x82"
       "x",
       "\"\\ufffd\\ufffdx\""},                        // truncated sequence: one per byte
      {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // surrogate
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(JsonQuote(in), want) << in;
}

TEST(JsonString, OtherForms) {
  struct Case {
    JsonStringForm Form;
    std::string_view In, Want;
  };
  const Case cases[] = {
      {{.ShortControlEscapes = true}, "\b\f\x01<", "\"\\b\\f\\u0001\\u003c\""},
      {{.ShortControlEscapes = true}, "bad\xFF", "\"bad\\ufffd\""},
      {{.LiteralReplacement = true}, "bad\xFF\xE2\x82!", "\"bad\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD!\""},
      {{.LiteralReplacement = true}, "\b\xE2\x80\xA8&", "\"\\u0008\\u2028\\u0026\""},
  };
  for (const auto& c : cases) {
    // out starts non-empty, which shows that AppendJsonString appends rather than overwrites.
    std::string out = "x";
    AppendJsonString(out, c.In, c.Form);
    EXPECT_EQ(out, "x" + std::string(c.Want)) << c.In;
  }
}

// The shortest text that reads back as the same double: plain digits from 1e-6 up to 1e20 and e
// notation outside that range (1e-7, 1e+21), with a + only on positive exponents; digits past the
// seventeenth significant one print as zeros; NaN and infinity, which JSON can't express, become
// null.
TEST(JsonReal, ShortestRoundTripForm) {
  const std::pair<double, std::string_view> cases[] = {
      {1.0, "1"},
      {0.85, "0.85"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-6, "0.000001"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {-1.2345678901234568e17, "-123456789012345680"},
      {9.999999999999999e20, "999999999999999900000"},
      {1e16 + 2, "10000000000000002"},
      {12345678901234567.0, "12345678901234568"},
      {100.0, "100"},
      {-0.5, "-0.5"},
      {123456789.0, "123456789"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.0, "0"},
      {-2.5e-300, "-2.5e-300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(FormatRealJson(in), want) << want;
}

// Each call returns the writer so calls chain; Field is a key with its value, and Raw inserts its
// text unchanged; the int64 minimum and uint64 maximum must print exactly.
TEST(JsonWriter, CompactDocument) {
  JsonWriter w;
  w.BeginObject()
      .Field("n", int64_t{-9223372036854775807 - 1})
      .Field("u", uint64_t{18446744073709551615u})
      .Field("r", 0.85)
      .Field("b", true)
      .Key("z")
      .Null()
      .Key("a")
      .BeginArray()
      .Integer(1)
      .String("x")
      .BeginObject()
      .EndObject()
      .BeginArray()
      .EndArray()
      .EndArray()
      .Key("raw")
      .Raw("{\"k\":1}")
      .EndObject();
  // The writer counts as complete once the top-level object is closed.
  EXPECT_TRUE(w.Complete());
  EXPECT_EQ(w.Str(),
            "{\"n\":-9223372036854775808,\"u\":18446744073709551615,\"r\":0.85,\"b\":true,\"z\":null,"
            "\"a\":[1,\"x\",{},[]],\"raw\":{\"k\":1}}");
}

// Indented mode puts one entry per line, two blanks per level, and a blank after each colon; empty
// containers stay on one line as [] and {}, and < is escaped as in compact mode.
TEST(JsonWriter, IndentsByTwoBlanks) {
  JsonWriter w(true);
  w.BeginObject()
      .Field("Name", "x<y")
      .Key("List")
      .BeginArray()
      .Integer(1)
      .Integer(2)
      .EndArray()
      .Key("Empty")
      .BeginArray()
      .EndArray()
      .Key("Obj")
      .BeginObject()
      .Field("K", false)
      .EndObject()
      .Key("None")
      .BeginObject()
      .EndObject()
      .EndObject();
  EXPECT_EQ(w.Str(),
            "{\n"
            "  \"Name\": \"x\\u003cy\",\n"
            "  \"List\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"Empty\": [],\n"
            "  \"Obj\": {\n"
            "    \"K\": false\n"
            "  },\n"
            "  \"None\": {}\n"
            "}");
}

// A document may be a bare string or start with an array, and an empty top-level array prints as
// [] in indented mode too.
TEST(JsonWriter, TopLevelScalarsAndArrays) {
  JsonWriter a(true);
  a.BeginArray().EndArray();
  EXPECT_EQ(a.Str(), "[]");
  JsonWriter b;
  b.String("a&b");
  EXPECT_EQ(b.Str(), "\"a\\u0026b\"");
  JsonWriter c(true);
  c.BeginArray().BeginObject().Field("k", 1).EndObject().EndArray();
  EXPECT_EQ(c.Str(), "[\n  {\n    \"k\": 1\n  }\n]");
}

TEST(Base64, StandardAndUrlSafe) {
  // Each row holds the raw bytes, the padded standard text and the unpadded URL-safe text, in
  // which + and / become - and _.
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"\xfb\xff\xfe", "+//+", "-__-"},
  };
  // Every row is checked in both directions and read back by the lenient decoder from either
  // alphabet.
  for (const auto& [raw, std_text, url_text] : cases) {
    EXPECT_EQ(Base64Encode(raw), std_text);
    EXPECT_EQ(Base64urlEncode(raw), url_text);
    EXPECT_EQ(Base64Decode(std_text), std::string(raw));
    EXPECT_EQ(Base64urlDecode(url_text), std::string(raw));
    EXPECT_EQ(Base64DecodeLenient(std_text), std::string(raw));
    EXPECT_EQ(Base64DecodeLenient(url_text), std::string(raw));
  }
  // Read leniently: mixed alphabets, stray characters, and the text after
  // the padding ignored, a last group of one character dropped.
  EXPECT_EQ(Base64DecodeLenient("-/_+ Zm9v\r\n!Yg==Zm9v"),
            "\xfb\xff\xfe"
            "foob");
  EXPECT_EQ(Base64DecodeLenient("Zm9vY"), "foo");
  // The strict decoder also skips CR LF line breaks.
  EXPECT_EQ(Base64Decode("Zm9v\r\nYg=="), "foob");
  // Strict decoding refuses missing or partial padding, stray characters, URL-safe letters, and
  // data after padding.
  for (std::string_view bad : {"Zg", "Zg=", "Z===", "Zm9v!", "-__-", "Zm9=v"}) {
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  }
  // The URL-safe decoder refuses padding, the standard + and / letters, and a last group of only
  // one character.
  for (std::string_view bad : {"Zg==", "+//+", "Z", "Zm9vY"}) {
    EXPECT_FALSE(Base64urlDecode(bad).has_value()) << bad;
  }
}

}  // namespace
