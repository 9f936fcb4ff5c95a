// The template language: what it refuses when the set is built, and how it
// renders values wherever they stand in a page.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/template.hpp"

namespace quorvane::web {
namespace {

// Tests TemplateSet on sets that hold one file, "t.tmpl". ParseOne builds the set with the two
// functions from Funcs(), and Render parses, executes and turns either failure into a string with
// a prefix, so each table row is a single comparison. The rows cover text refused at parse time,
// how one hostile value is escaped in each context, control flow, fields and functions, and
// execution errors that carry the template name and line. "upper" upper-cases ASCII and reads a
// non-text argument as empty. "fail" returns an error on every call.
FuncMap Funcs() {
  FuncMap m;
  // The number is the function's arity, which the parser checks at build time ("want 1 got 2"
  // below).
  m["upper"] = {1, [](std::span<const Value> a) -> base::Result<Value> {
                  std::string s = a[0].Text() ? *a[0].Text() : "";
                  // The cast to unsigned char keeps toupper defined for bytes above 127, which are
                  // negative as a plain char.
                  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                  return Value(s);
                }};
  m["fail"] = {1, [](std::span<const Value>) -> base::Result<Value> { return base::Fail("it broke"); }};
  return m;
}

base::Result<TemplateSet> ParseOne(std::string_view text) {
  const TemplateFile files[] = {{"t.tmpl", text}};
  return TemplateSet::Parse(files, Funcs());
}

// The "parse error: " and "exec error: " prefixes show which stage failed; the missing-field row
// expects the "exec error:" form.
std::string Render(std::string_view text, const Value& data) {
  auto set = ParseOne(text);
  if (!set) return "parse error: " + set.error().Text();
  std::string out;
  if (auto st = set->Execute("t.tmpl", data, out); !st) return "exec error: " + st.error().Text();
  return out;
}

TEST(TemplateSet, RefusesAtBuildTime) {
  struct Row {
    const char* Name;
    const char* Text;
    const char* Error;  // a part of the error text
  };
  const Row rows[] = {
      {"value in a script", "<script>var x = {{.X}};</script>", "t.tmpl:1: \"t.tmpl\": action inside a <script>"},
      {"value in a style element", "<style>p { color: {{.X}} }</style>", "action inside a <style>"},
      {"value in an event handler", "<a onclick=\"go({{.X}})\">x</a>", "event handler"},
      {"value in a style attribute", "<p style=\"color: {{.X}}\">x</p>", "event handler, style"},
      {"value as an unquoted attribute", "<p class={{.X}}>x</p>", "unquoted attribute value"},
      {"value as an attribute name", "<p {{.X}}=\"1\">x</p>", "inside a tag"},
      {"value in a tag name", "<{{.X}}>", "inside a tag"},
      {"value in a comment", "<!-- {{.X}} -->", "inside an HTML comment"},
      {"branches end apart", "{{if .X}}<a href=\"{{else}}<b>{{end}}\">", "branches of this block"},
      {"range leaves a tag open", "{{range .X}}<p class=\"{{end}}\">", "branches of this block"},
      {"template ends in a tag", "<p class=\"x", "ends inside a tag"},
      {"call inside an attribute", "{{define \"x\"}}y{{end}}<p class=\"{{template \"x\"}}\">", "outside element text"},
      {"unknown function", "{{nonesuch .X}}", "t.tmpl:1: function \"nonesuch\" not defined"},
      {"wrong number of arguments", "{{upper .X .Y}}", "wrong number of args for upper: want 1 got 2"},
      {"argument to a non-function", "{{.X .Y}}", "can't give argument to non-function"},
      {"unclosed action", "line one\n{{.X", "t.tmpl:2: unclosed action"},
      {"unterminated string", "{{upper \"abc}}", "unterminated quoted string"},
      {"missing end", "a\n{{if .X}}b", "t.tmpl:2: unexpected EOF"},
      {"stray end", "{{end}}", "unexpected {{end}}"},
      {"stray else", "{{else}}", "unexpected {{else}}"},
      {"call of a missing template", "{{template \"nowhere\"}}", "no such template \"nowhere\""},
      {"define twice", "{{define \"a\"}}1{{end}}{{define \"a\"}}2{{end}}", "template \"a\" is defined twice"},
      {"define inside a block", "{{if .X}}{{define \"a\"}}1{{end}}{{end}}", "{{define}} inside another block"},
      {"unsupported keyword", "{{with .X}}{{end}}", "{{with}} is not supported"},
      {"bad character", "{{.X + 1}}", "unexpected \"+\" in action"},
      {"unclosed comment", "{{/* note }}", "unclosed comment"},
  };
  for (const Row& r : rows) {
    auto set = ParseOne(r.Text);
    ASSERT_FALSE(set.has_value()) << r.Name;
    EXPECT_NE(set.error().Text().find(r.Error), std::string::npos) << r.Name << ": " << set.error().Text();
    // Every build error starts with the template name and the line it was found on.
    EXPECT_TRUE(set.error().Text().starts_with("template: t.tmpl:")) << r.Name << ": " << set.error().Text();
  }
}

TEST(TemplateSet, EscapesEveryValueForWhereItStands) {
  const std::string hostile = "\"><script>alert(1)</script>";
  Value data = Value::Map{{"X", hostile}, {"U", "javascript:alert(1)"}, {"Q", "a&b=c"}, {"Safe", "/ok?x=1"}};
  struct Row {
    const char* Name;
    const char* Text;
    std::string Want;
  };
  const Row rows[] = {
      {"element text", "<p>{{.X}}</p>", "<p>&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;</p>"},
      {"title", "<title>{{.X}}</title>", "<title>&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;</title>"},
      {"double-quoted attribute", "<p class=\"a {{.X}}\">",
       "<p class=\"a &#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;\">"},
      {"single-quoted attribute", "<p title='{{.X}}'>", "<p title='&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;'>"},
      {"URL attribute with a bad scheme", "<a href=\"{{.U}}\">x</a>", "<a href=\"#ZgotmplZ\">x</a>"},
      {"URL attribute kept", "<a href=\"{{.Safe}}\">x</a>", "<a href=\"/ok?x=1\">x</a>"},
      {"URL path part", "<a href=\"/u/{{.U}}\">x</a>", "<a href=\"/u/javascript:alert(1)\">x</a>"},
      {"URL query", "<form action=\"/s?q={{.Q}}\"></form>", "<form action=\"/s?q=a%26b%3Dc\"></form>"},
      {"attribute after a tag with a quote in text", "<p>it's</p><a title=\"{{.X}}\">",
       "<p>it's</p><a title=\"&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;\">"},
      {"text after a literal script", "<script>var a = 1;</script>{{.X}}",
       "<script>var a = 1;</script>&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;"},
  };
  for (const Row& r : rows) EXPECT_EQ(Render(r.Text, data), r.Want) << r.Name;
}

TEST(TemplateSet, ControlFlowFieldsAndFunctions) {
  Value data = Value::Map{
      {"Name", "ann"},
      {"Flag", true},
      {"Zero", 0},
      {"Empty", Value::List{}},
      {"Rows", Value::List{Value::Map{{"N", "a"}}, Value::Map{{"N", "b"}}}},
      {"Inner", Value::Map{{"Deep", "d"}}},
      {"Real", 2.5},
  };
  struct Row {
    const char* Name;
    const char* Text;
    const char* Want;
  };
  const Row rows[] = {
      {"nested field", "{{.Inner.Deep}}", "d"},
      {"if true", "{{if .Flag}}yes{{else}}no{{end}}", "yes"},
      {"if zero", "{{if .Zero}}yes{{else}}no{{end}}", "no"},
      {"if empty text and nothing", "{{if .Inner.Deep}}a{{end}}{{if .Empty}}b{{end}}", "a"},
      {"range", "{{range .Rows}}[{{.N}}:{{$.Name}}]{{end}}", "[a:ann][b:ann]"},
      {"range else", "{{range .Empty}}x{{else}}none{{end}}", "none"},
      {"function call and pipe", "{{upper .Name}} {{.Name | upper}} {{upper \"x\"}}", "ANN ANN X"},
      {"numbers print plainly", "{{.Zero}} {{.Real}} {{.Flag}}", "0 2.5 true"},
      {"trim markers", "a  {{- .Name -}}  \n b", "aannb"},
      {"comment", "a{{/* gone */}}b", "ab"},
      {"define and call with data",
       "{{define \"row\"}}<i>{{.}}</i>{{end}}{{template \"row\" .Name}}{{template \"row\" \"<b>\"}}",
       "<i>ann</i><i>&lt;b&gt;</i>"},
  };
  for (const Row& r : rows) EXPECT_EQ(Render(r.Text, data), r.Want) << r.Name;
}

TEST(TemplateSet, ExecutionErrorsNameTheTemplateAndLine) {
  Value data = Value::Map{{"Name", "ann"}, {"List", Value::List{"a"}}};
  struct Row {
    const char* Name;
    const char* Text;
    const char* Error;
  };
  const Row rows[] = {
      {"missing field", "ok\n{{.Nope}}",
       "exec error: template: t.tmpl:2: executing \"t.tmpl\": can't evaluate field Nope"},
      {"field of a text", "{{.Name.Len}}", "can't evaluate field Len in a text"},
      {"function error", "{{fail .Name}}", "error calling fail: it broke"},
      {"range over a text", "{{range .Name}}x{{end}}", "range can't iterate over a text"},
      {"printing a list", "{{.List}}", "can't print a list"},
      {"endless recursion", "{{define \"r\"}}{{template \"r\"}}{{end}}{{template \"r\"}}",
       "exceeded maximum template depth (100)"},
  };
  for (const Row& r : rows) {
    const std::string got = Render(r.Text, data);
    EXPECT_NE(got.find(r.Error), std::string::npos) << r.Name << ": " << got;
  }
  auto set = ParseOne("x");
  ASSERT_TRUE(set.has_value());
  std::string out;
  // Executing a name that is not in the set fails, with no line number since nothing was parsed
  // for that name.
  auto st = set->Execute("other", Value(), out);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "template: no template \"other\"");
}

}  // namespace
}  // namespace quorvane::web
