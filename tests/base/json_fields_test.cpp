// Reading JSON text into declared fields under each reader's rules.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/json_fields.hpp"
#include "base/text.hpp"

namespace quorvane::base {
namespace {

// A nested record for the Object and ObjectList bindings; its BindJSON names the keys that Probe's
// "one" and "many" entries are read with.
struct Item {
  std::string Name;
  double Weight = 0;
  // Each call ties a JSON key to the member it fills and fixes the JSON type that key must hold.
  void BindJSON(JsonFields& f) {
    f.Text("name", Name);
    f.Real("weight", Weight);
  }
};

// Holds one member of each kind JsonFields can bind, so a single text can exercise every reader;
// Name starts at "keep" so a case can tell an untouched field from one that was set.
struct Probe {
  std::string Name = "keep";
  int64_t ID = 0;
  double Score = 0;
  bool On = false;
  std::vector<std::string> Tags;
  std::vector<float> Vec;
  std::vector<std::vector<float>> Vecs;
  Item One;
  std::vector<Item> Many;
  // LookupRules checks fields in this declared order: in the "fields checked in declared order"
  // case, "name" is reported although "id" comes first in the text.
  void BindJSON(JsonFields& f) {
    f.Text("name", Name);
    f.Int("id", ID);
    f.Real("score", Score);
    f.Bool("on", On);
    f.TextList("tags", Tags);
    f.Real32List("vec", Vec);
    f.Real32Lists("vecs", Vecs);
    f.Object("one", One);
    f.ObjectList("many", Many);
  }
};

// The record in one line, to compare against what a case expects.
std::string Summary(const Probe& p) {
  // Tags are joined with commas, while the loops below put a comma after every item, so [1,2.5]
  // shows as vec=[1,2.5,] and an empty list as [].
  std::string s =
      fmt::format("name={} id={} score={} on={} tags=[{}] vec=[", p.Name, p.ID, p.Score, p.On, Join(p.Tags, ","));
  for (float v : p.Vec) s += fmt::format("{},", v);
  s += "] vecs=[";
  // Only each inner list's size is shown: [[1],null,[]] reads as 1,0,0, because a null inner list
  // becomes an empty one.
  for (const auto& v : p.Vecs) s += fmt::format("{},", v.size());
  s += fmt::format("] one={}/{} many=[", p.One.Name, p.One.Weight);
  for (const auto& i : p.Many) s += fmt::format("{}/{},", i.Name, i.Weight);
  return s + "]";
}

// All defaults: keys match in any case and a later key wins, unknown keys are skipped, null keeps
// the field, text after the first value is ignored and bad UTF-8 is replaced, as the first block
// of cases shows.
const JsonRules AnswerRules;
// Refuses unknown keys and words errors in the decoder style ("json: cannot unmarshal ..."), calls
// the whole "a record", and prefixes syntax errors with "decode: " while keeping the parser's tag.
const JsonRules RequestRules{.RefuseUnknownKeys = true,
                             .Wording = JsonRules::Words::Decoder,
                             .Whole = "a record",
                             .WholeWant = "",
                             .SyntaxPrefix = "decode: ",
                             .TagSyntaxErrors = true};
// Strict reading: the text must be a single value, bad UTF-8 and a whole null are refused, and
// each field looks up its own key, the exact spelling first, then other spellings in byte order.
const JsonRules LookupRules{.FirstValueOnly = false,
                            .RepairUtf8 = false,
                            .AcceptNull = false,
                            .Keys = JsonRules::KeyOrder::EachField,
                            .Whole = "an object",
                            .WholeWant = ""};

TEST(ReadJson, Table) {
  struct Case {
    std::string What;
    const JsonRules& Rules;
    std::string Text;
    std::string Want;  // the summary, or the error text prefixed by "error: "
  };
  // What Summary gives for an untouched Probe; every case that leaves the record alone must match
  // it.
  const std::string zero = "name=keep id=0 score=0 on=false tags=[] vec=[] vecs=[] one=/0 many=[]";
  const Case cases[] = {
      {"every type", AnswerRules,
       R"({"name":"a","id":-7,"score":0.5,"on":true,"tags":["x",null,"y"],"vec":[1,2.5],"vecs":[[1],null,[]],)"
       R"("one":{"name":"o","weight":2},"many":[{"name":"m"},null,{"weight":3}]})",
       "name=a id=-7 score=0.5 on=true tags=[x,,y] vec=[1,2.5,] vecs=[1,0,0,] one=o/2 many=[m/0,/0,/3,]"},
      {"keys in any case", AnswerRules, R"({"NAME":"b","Id":3,"One":{"NaMe":"c"}})",
       "name=b id=3 score=0 on=false tags=[] vec=[] vecs=[] one=c/0 many=[]"},
      {"a later key overwrites", AnswerRules, R"({"name":"a","NAME":"b"})",
       "name=b id=0 score=0 on=false tags=[] vec=[] vecs=[] one=/0 many=[]"},
      {"null and absent keep what is there", AnswerRules, R"({"name":null,"one":null,"many":null})", zero},
      {"whole null", AnswerRules, "null", zero},
      {"integer for real, largest int64", AnswerRules, R"({"score":2,"id":9223372036854775807})",
       "name=keep id=9223372036854775807 score=2 on=false tags=[] vec=[] vecs=[] one=/0 many=[]"},
      {"unknown keys skipped", AnswerRules, R"({"admin":true,"name":"a"})",
       "name=a id=0 score=0 on=false tags=[] vec=[] vecs=[] one=/0 many=[]"},
      {"first value only", AnswerRules, R"({"name":"a"} garbage)",
       "name=a id=0 score=0 on=false tags=[] vec=[] vecs=[] one=/0 many=[]"},
      {"invalid UTF-8 repaired", AnswerRules, "{\"name\":\"a\xff\"}",
       "name=a\uFFFD id=0 score=0 on=false tags=[] vec=[] vecs=[] one=/0 many=[]"},

      {"text for int", AnswerRules, R"({"id":"7"})", "error: cannot decode JSON string into \"id\" (want an integer)"},
      {"real for int", AnswerRules, R"({"id":1.0})", "error: cannot decode JSON number into \"id\" (want an integer)"},
      {"int past int64", AnswerRules, R"({"id":9223372036854775808})",
       "error: cannot decode JSON number into \"id\" (want an integer)"},
      {"number for text", AnswerRules, R"({"name":5})", "error: cannot decode JSON number into \"name\" (want a text)"},
      {"text for bool", AnswerRules, R"({"on":"yes"})",
       "error: cannot decode JSON string into \"on\" (want true or false)"},
      {"text for real", AnswerRules, R"({"score":"1"})",
       "error: cannot decode JSON string into \"score\" (want a number)"},
      {"number in text list", AnswerRules, R"({"tags":["a",1]})",
       "error: cannot decode JSON array into \"tags\" (want a list of texts)"},
      {"text in number list", AnswerRules, R"({"vec":[1,"2"]})",
       "error: cannot decode JSON string into a number of \"vec\""},
      {"null in number list", AnswerRules, R"({"vec":[null]})",
       "error: cannot decode JSON null into a number of \"vec\""},
      {"number past 32-bit reals", AnswerRules, R"({"vecs":[[1e39]]})",
       "error: number 1e+39 out of the 32-bit real range in \"vecs\""},
      {"list of lists given a list", AnswerRules, R"({"vecs":[1]})",
       "error: cannot decode JSON number into \"vecs\" (want a list of numbers)"},
      {"nested wrong type", AnswerRules, R"({"one":{"weight":"x"}})",
       "error: cannot decode JSON string into \"weight\" (want a number)"},
      {"object given a list", AnswerRules, R"({"one":[]})",
       "error: cannot decode JSON array into \"one\" (want an object)"},
      {"element not an object", AnswerRules, R"({"many":[{},7]})",
       "error: cannot decode JSON number into an element of \"many\" (want an object)"},
      {"list given an object", AnswerRules, R"({"many":{}})",
       "error: cannot decode JSON object into \"many\" (want a list of objects)"},
      {"whole not an object", AnswerRules, "[1]", "error: cannot decode JSON array into the answer (want an object)"},
      {"syntax", AnswerRules, R"({"name":})",
       "error: parse error at line 1, column 9: syntax error while parsing value"},
      {"empty", AnswerRules, "",
       "error: parse error at line 1, column 1: syntax error while parsing value - unexpected end of input"},
      {"number past the reals", AnswerRules, R"({"score":1e400})", "error: number overflow parsing '1e400'"},

      {"request: unknown key refused", RequestRules, R"({"name":"a","admin":true})",
       "error: json: unknown field \"admin\""},
      {"request: wrong type", RequestRules, R"({"id":"7"})",
       "error: json: cannot unmarshal string into field id of type int64"},
      {"request: whole", RequestRules, "[]", "error: json: cannot unmarshal array into a record"},
      {"request: syntax keeps the tag", RequestRules, "{",
       "error: decode: [json.exception.parse_error.101] parse error at line 1, column 2"},

      {"lookup: exact spelling wins over a later one", LookupRules, R"({"name":"a","NAME":"b"})",
       "name=a id=0 score=0 on=false tags=[] vec=[] vecs=[] one=/0 many=[]"},
      {"lookup: other spellings in byte order", LookupRules, R"({"nAme":"a","Name":"b"})",
       "name=b id=0 score=0 on=false tags=[] vec=[] vecs=[] one=/0 many=[]"},
      {"lookup: other spellings are not read", LookupRules, R"({"name":"a","NAME":5})",
       "name=a id=0 score=0 on=false tags=[] vec=[] vecs=[] one=/0 many=[]"},
      {"lookup: fields checked in declared order", LookupRules, R"({"id":"x","name":5})",
       "error: cannot decode JSON number into \"name\" (want a text)"},
      {"lookup: whole null refused", LookupRules, "null", "error: cannot decode JSON null into an object"},
      {"lookup: trailing text refused", LookupRules, R"({} x)", "error: parse error at line 1, column 4"},
      {"lookup: invalid UTF-8 refused", LookupRules, "{\"name\":\"a\xff\"}", "error: parse error at line 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    // A fresh Probe per case, so what one case wrote cannot leak into the next.
    Probe p;
    auto st = ReadJson(c.Text, p, c.Rules);
    // The "error: " prefix chooses the failure branch; the rest of Want is only a prefix of the
    // real error, so trailing parser detail need not be spelled out.
    if (!c.Want.starts_with("error: ")) {
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_EQ(Summary(p), c.Want);
    } else {
      // On an unexpected success, the summary shows what was read instead.
      ASSERT_FALSE(st) << Summary(p);
      // substr(7) drops the seven characters of "error: ".
      EXPECT_TRUE(st.error().Text().starts_with(c.Want.substr(7))) << st.error().Text();
    }
  }
}

// Require makes "vecs" mandatory: an absent key and an explicit null both fail with the same
// message under either rule set.
TEST(ReadJson, RequiredKeys) {
  struct Rec {
    std::vector<std::vector<float>> Vecs;
    std::string Note;
    void BindJSON(JsonFields& f) {
      f.Real32Lists("vecs", Vecs);
      f.Require("vecs");
      f.Text("note", Note);
    }
  };
  for (const JsonRules* rules : {&AnswerRules, &LookupRules}) {
    for (const char* text : {R"({"note":"x"})", R"({"vecs":null})"}) {
      Rec r;
      auto st = ReadJson(text, r, *rules);
      ASSERT_FALSE(st) << text;
      EXPECT_EQ(st.error().Text(), "missing \"vecs\" field");
    }
    Rec r;
    // Key folding counts for Require too: "VECS" satisfies "vecs", and an empty list is present,
    // not missing.
    EXPECT_TRUE(ReadJson(R"({"VECS":[]})", r, *rules));
  }
}

// Whatever a sender puts in the text, an error quotes at most an excerpt, and
// depth or size costs memory in proportion to the text only.
TEST(ReadJson, HugeInputAndShortErrors) {
  // Four million bytes of one letter, so an error that echoed the input whole would far exceed the
  // 400-byte bound checked below.
  const std::string blob(4'000'000, 'x');
  const std::string texts[] = {
      "{\"name\": \"" + blob,             // unterminated text
      "{\"" + blob + "\": 1}",            // unknown key of any length
      "{\"name\": " + blob + "}",         // a bare word
      std::string(1'000'000, '[') + "1",  // deep and unfinished
      "{\"id\": 1" + std::string(3'000'000, '0') + "}",
  };
  for (const auto& text : texts) {
    Probe p;
    auto st = ReadJson(text, p, RequestRules);
    ASSERT_FALSE(st);
    // 400 bytes leaves room for the message and a short excerpt; on failure, only the first 300
    // bytes of the error are printed.
    EXPECT_LT(st.error().Text().size(), 400u) << st.error().Text().substr(0, 300);
  }
  // Deep nesting that closes is read and refused by type, not by recursion.
  Probe p;
  // 500,000 nested arrays that all close, given to "one", whose binding wants an object; the only
  // error expected is the outer array's type.
  const std::string deep = "{\"one\":" + std::string(500'000, '[') + std::string(500'000, ']') + "}";
  auto st = ReadJson(deep, p, AnswerRules);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "cannot decode JSON array into \"one\" (want an object)");
  // A large valid list is read whole.
  std::string many = "{\"tags\":[";
  // Only the first item (i is 0) lacks a leading comma, giving "t","t",... with 200,000 items in
  // all.
  for (int i = 0; i < 200'000; ++i) many += i ? ",\"t\"" : "\"t\"";
  many += "]}";
  ASSERT_TRUE(ReadJson(many, p, AnswerRules));
  // The count shows that none of the 200,000 items were dropped or merged.
  EXPECT_EQ(p.Tags.size(), 200'000u);
}

}  // namespace
}  // namespace quorvane::base
