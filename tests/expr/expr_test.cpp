#include <gtest/gtest.h>

#include <unicode/uchar.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "classifier/expr/expr.hpp"

using namespace std::chrono_literals;

namespace quorvane::classifier::expr {
namespace {

domain::Message TypicalMessage() {
  domain::Message m;
  m.Envelope.ClientIP = *base::ParseIp("192.0.2.7");
  m.Envelope.Helo = "MX.Example.com";
  m.Envelope.MailFrom = "Alice@Example.COM";
  m.Envelope.SenderDomain = "Example.COM";
  m.Envelope.Recipient = "Bob@Dest.ORG";
  m.Subject = "VIAGRA deal";
  m.BodyText = "Hello World, visit us";
  m.BodyHTML = "<p>Html Part</p>";
  m.URLs = {"http://Shop.XYZ/offer", "https://bit.ly/Abc", "http://example.org/"};
  m.Headers = {{"X-Mailer", {"BulkMail 2.0", "second"}}, {"Received", {"from a", "from b"}}, {"X-Empty", {}}};
  m.Attachments = {
      {"Invoice.EXE", "application/octet-stream", 10}, {"a.pdf", "application/pdf", 5}, {"README", "text/plain", 1}};
  m.AuthResults = {"Fail", "Pass", "none"};
  return m;
}

// A message read from a file: no client address, no URLs, no headers.
domain::Message FileMessage() {
  domain::Message m;
  m.Subject = "Hello";
  m.BodyHTML = "<b>Only HTML</b>";
  return m;
}

enum class Want { Match, NoMatch, CompileError, EvalError };

struct Case {
  const char* Rule;
  expr::Want Want;
  const char* Error = "";  // expected part of the error text
  bool FileEnv = false;
};

std::string Show(Want w) {
  switch (w) {
    case Want::Match: return "match";
    case Want::NoMatch: return "no match";
    case Want::CompileError: return "compile error";
    case Want::EvalError: return "eval error";
  }
  return "?";
}

void RunCases(const std::vector<Case>& cases) {
  const Env typical = BuildEnv(TypicalMessage());
  const Env file = BuildEnv(FileMessage());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Rule);
    auto prog = CompileSignature(c.Rule);
    Want got;
    std::string err;
    if (!prog) {
      got = Want::CompileError;
      err = prog.error().Text();
    } else {
      auto r = EvalProgram(**prog, c.FileEnv ? file : typical);
      if (!r) {
        got = Want::EvalError;
        err = r.error().Text();
      } else {
        got = *r ? Want::Match : Want::NoMatch;
      }
    }
    EXPECT_EQ(Show(got), Show(c.Want)) << err;
    if (*c.Error) {
      EXPECT_NE(err.find(c.Error), std::string::npos) << err;
    }
  }
}

TEST(ExprRules, EdgeCasesOfTheEnvironment) {
  RunCases({
      {"subject contains 'viagra'", Want::Match},
      {"subject contains 'VIAGRA'", Want::NoMatch},
      {"icontains(subject, 'Viagra')", Want::Match},
      {"any(urls, # contains '.xyz')", Want::Match},
      {"'exe' in attachments", Want::Match},
      {"attachment_count == 3 && len(attachments) == 2", Want::Match},
      {"headers['x-mailer'] contains 'bulk'", Want::Match},
      {"headers['x-other'] contains 'bulk'", Want::NoMatch},
      {"headers['x-other'] == ''", Want::Match},
      {"headers['x-mailer'] == 'bulkmail 2.0'", Want::Match},
      {"'x-empty' in headers", Want::NoMatch},
      {"'received' in headers && headers.received == 'from a'", Want::Match},
      {"spf == 'fail' and dmarc != 'pass'", Want::Match},
      {"icontains(subject)", Want::EvalError, "eval rule: icontains expects 2 params"},
      {"match(subject, 'a', 'b')", Want::EvalError, "match expects 2 params"},
      {"imatch()", Want::EvalError, "imatch expects 2 params"},
      {"match(subject, '(')", Want::EvalError, "missing )"},
      {"match(subject, '(' + '')", Want::EvalError, "missing )"},
      {"contains(subject, 'x')", Want::CompileError, "compile rule: "},
      {"url_count > 2", Want::Match},
      {"len(urls)", Want::CompileError, "expected bool"},
      {"url_count", Want::NoMatch},
      {"not subject contains 'x'", Want::CompileError},
      {"not (subject contains 'x')", Want::Match},
      {"subject not contains 'x'", Want::Match},
      {"sender_ip == '1.2.3.4'", Want::NoMatch},
      {"client_ip == 'invalid IP'", Want::Match, "", true},
      {"client_ip == '192.0.2.7'", Want::Match},
      {"from == 'alice@example.com' && sender == from", Want::Match},
      {"domain == 'example.com' && sender_domain == domain", Want::Match},
      {"recipient == 'bob@dest.org' && helo == 'mx.example.com'", Want::Match},
      {"body == 'viagra deal hello world, visit us'", Want::Match},
      {"body == 'hello  <b>only html</b>'", Want::Match, "", true},
      {"body_text == '' && body_html == '<b>only html</b>'", Want::Match, "", true},
      {"urls == [] && url_count == 0 && attachments == [] && attachment_count == 0", Want::Match, "", true},
      {"dkim == 'pass' && spf != 'Fail'", Want::Match},
      {"$env['sender_domain'] == sender_domain", Want::Match},
      {"$env.url_count == 3", Want::Match},
      {"$env['nothing'] == nil", Want::Match},
      {"icontains(url_count, '1')", Want::NoMatch},
      {"icontains(url_count, '')", Want::Match},
      {"imatch(subject, '^VIAGRA')", Want::Match},
      {"match(subject, '^VIAGRA')", Want::NoMatch},
      {"match(subject, '^via')", Want::Match},
      {"match(nothing, '^$')", Want::Match},
      {"icontains(body_html, 'HTML PART')", Want::Match},
  });
}

TEST(ExprRules, OperatorsPrecedenceAndAssociativity) {
  RunCases({
      {"1 + 2 * 3 == 7", Want::Match},
      {"(1 + 2) * 3 == 9", Want::Match},
      {"10 - 4 - 3 == 3", Want::Match},     // left-associative
      {"2 ** 3 ** 2 == 512", Want::Match},  // right-associative
      {"2 ^ 3 ^ 2 == 512", Want::Match},
      {"-2 ** 2 == -4", Want::Match},
      {"7 / 2 == 3.5", Want::Match},
      {"4 / 2 == 2", Want::Match},
      {"type(4 / 2) == 'float'", Want::Match},
      {"7 % 3 == 1", Want::Match},
      {"7 % 0 == 1", Want::EvalError, "divide by zero"},
      {"url_count % 0 == 1", Want::EvalError, "divide by zero"},
      {"1 == 1.0", Want::Match},
      {"1 != 1.5", Want::Match},
      {"'1' == 1", Want::NoMatch},
      {"nil == nil", Want::Match},
      {"nothing == nil", Want::Match},
      {"true || false && false", Want::Match},  // and binds tighter
      {"(true || false) && false", Want::NoMatch},
      {"true or 1 > 2 and false", Want::Match},
      {"not false and false", Want::NoMatch},  // (not false) and false
      {"!false", Want::Match},
      {"not true == false", Want::Match},  // (not true) == false
      {"1 < 2 < 3", Want::Match},
      {"3 > 2 > 1", Want::Match},
      {"1 < 3 < 2", Want::NoMatch},
      {"1 < 2 <= 2 < 3", Want::Match},
      {"1..3 == [1, 2, 3]", Want::Match},
      {"3..1 == []", Want::Match},
      {"1 + 1..3 == [2, 3]", Want::Match},  // .. binds looser than +
      {"'a' + 'b' == 'ab'", Want::Match},
      {"1 + 'a'", Want::CompileError, "mismatched types int and string"},
      {"1 + 'a' == 2", Want::CompileError},
      {"url_count + subject == 1", Want::EvalError, "mismatched types int and string"},
      {"subject and 1", Want::CompileError, "mismatched types any and int"},
      {"'a' < 'b' && 'b' < 'ba'", Want::Match},
      {"1 < 1.5", Want::Match},
      {"subject < 1", Want::EvalError, "mismatched"},
      {"true < false", Want::CompileError},
      {"[1] < [2]", Want::CompileError},
      {"nothing ?? 'x' == 'x'", Want::CompileError, "??"},
      {"(nothing ?? 'x') == 'x'", Want::Match},
      {"nothing ?? nothing ?? true", Want::Match},
      {"subject ?? false", Want::NoMatch},
      {"1 + nothing ?? 2 == 3", Want::CompileError},
      {"true ? false : true", Want::NoMatch},
      {"false ? false : true", Want::Match},
      {"url_count > 2 ? subject startsWith 'via' : false", Want::Match},
      {"1 ? true : false", Want::CompileError},
      {"nothing ? true : false", Want::EvalError},
      {"if url_count > 5 { false } else if url_count > 2 { true } else { false }", Want::Match},
      {"let n = url_count; n * 2 == 6", Want::Match},
      {"let a = 1; let b = a + 1; b == 2", Want::Match},
      {"1; 2; true", Want::Match},
      {"(let x = 'vi'; subject startsWith x)", Want::Match},
      {"urls | any(# endsWith '/')", Want::Match},
      {"subject | hasPrefix('viagra')", Want::Match},
      {"- - 1 == 1", Want::Match},
      {"+1 == 1", Want::Match},
      {"0x1F == 31 && 0o17 == 15 && 0b101 == 5 && 1_000 == 1000", Want::Match},
      {"1e3 == 1000 && 2.5E-1 == 0.25", Want::Match},
      {"1. == 1 && type(1.) == 'float' && 1.e3 == 1000 && 1..2 == [1, 2]", Want::Match},
      {"1.x == 1", Want::CompileError, "invalid number literal"},
      {"1.8e308 > 1", Want::CompileError, "out of range"},
      {"9223372036854775807 + 1 < 0", Want::Match},  // wraps like a machine integer
      {"9223372036854775808 > 0", Want::CompileError},
  });
}

TEST(ExprRules, TextTestsMembershipAndNulls) {
  RunCases({
      {"nothing contains 'x'", Want::NoMatch},
      {"subject contains nothing", Want::NoMatch},
      {"nothing not contains 'x'", Want::Match},
      {"nothing startsWith 'x'", Want::NoMatch},
      {"nothing endsWith 'x'", Want::NoMatch},
      {"nothing matches 'x'", Want::NoMatch},
      {"url_count contains '1'", Want::EvalError, "mismatched types int and string"},
      {"urls contains 'x'", Want::EvalError},
      {"subject matches url_count", Want::EvalError},
      {"1 contains 'x'", Want::CompileError},
      {"subject startsWith 'viagra' && subject endsWith 'deal'", Want::Match},
      {"subject not startsWith 'deal'", Want::Match},
      {"subject matches '^v.*l$'", Want::Match},
      {"subject matches 'VIAGRA'", Want::NoMatch},
      {"subject matches '(?i)VIAGRA'", Want::Match},
      {"subject not matches 'xyz'", Want::Match},
      {"subject matches '('", Want::CompileError, "missing )"},
      {"subject matches ('(' + '')", Want::EvalError, "missing )"},
      {"'a' in ['a', 'b']", Want::Match},
      {"1.0 in [1, 2]", Want::Match},
      {"'c' not in ['a', 'b']", Want::Match},
      {"'x-mailer' in headers", Want::Match},
      {"'x' in nothing", Want::NoMatch},
      {"'x' in nil", Want::NoMatch},
      {"'x' in subject", Want::EvalError, "mismatched"},
      {"'x' in 'xyz'", Want::CompileError},
      {"1 in headers", Want::NoMatch},
      {"[1, 2] in [[1, 2]]", Want::Match},
      {"{a: 1} == {'a': 1}", Want::Match},
      {"'a' in {a: 1}", Want::Match},
      {"true and nothing", Want::EvalError, "boolean"},
      {"false and nothing", Want::NoMatch},  // short-circuit
      {"true or nothing", Want::Match},
      {"not nothing", Want::EvalError},
      {"not 1", Want::CompileError},
      {"1 and true", Want::CompileError},
  });
}

TEST(ExprRules, AccessIndexSliceAndOptional) {
  RunCases({
      {"urls[0] == 'http://shop.xyz/offer'", Want::Match},
      {"urls[-1] == 'http://example.org/'", Want::Match},
      {"urls[-3] == urls[0]", Want::Match},
      {"urls[3] == ''", Want::EvalError, "out of range"},
      {"urls[-4] == ''", Want::EvalError, "out of range"},
      {"urls['a'] == ''", Want::EvalError},
      {"urls[1:] == ['https://bit.ly/abc', 'http://example.org/']", Want::Match},
      {"urls[:1] == ['http://shop.xyz/offer']", Want::Match},
      {"urls[-1:] == ['http://example.org/']", Want::Match},
      {"urls[5:9] == []", Want::Match},
      {"subject[0:6] == 'viagra'", Want::Match},
      {"subject[-4:] == 'deal'", Want::Match},
      {"subject[0] == 'v' && subject[-1] == 'l'", Want::Match},
      {"'héllo'[1] == 'é' && len('héllo') == 5", Want::Match},
      {"let s = 'abcdefghijé0123456789ü'; s[10] == 'é' && s[-1] == 'ü' && s[-12] == 'é' && s[8] == 'i' && "
       "s[9:12] == 'jé0' && s[11:] == '0123456789ü' && s[:-1] == 'abcdefghijé0123456789' && s[21:] == 'ü' && s[22:] == "
       "''",
       Want::Match},
      {"'abcdefghijé0123456789ü'[22] == ''", Want::EvalError, "string length is 22"},
      {"nothing.field == nil", Want::EvalError, "nil"},
      {"nothing?.field == nil", Want::Match},
      {"nothing?.a.b == nil", Want::Match},
      {"nothing?.['a'] == nil", Want::Match},
      {"headers?.['x-mailer'] contains 'bulk'", Want::Match},
      {"{a: {b: 2}}.a.b == 2", Want::Match},
      {"{a: 1}.b == nil", Want::Match},
      {"'abc'.x == 1", Want::CompileError},
      {"subject.x == 1", Want::EvalError, "cannot index string"},
      {"[1, 2][1] == 2", Want::Match},
      {"[1, 2].x == 1", Want::CompileError},
      {"url_count.x == 1", Want::EvalError},
      {"subject(1)", Want::EvalError, "unknown function subject"},
      {"nofunc(1)", Want::EvalError, "unknown function nofunc (1:1)"},
      {"false && nofunc(1)", Want::NoMatch},
      {"subject | nofunc(#)", Want::CompileError, "predicate"},
      {"(subject | nofunc()) ?? true", Want::EvalError, "unknown function"},
  });
}

TEST(ExprRules, Predicates) {
  RunCases({
      {"all(urls, # startsWith 'http')", Want::Match},
      {"none(urls, # contains 'evil')", Want::Match},
      {"one(urls, # contains 'bit.ly')", Want::Match},
      {"one(urls, # startsWith 'http')", Want::NoMatch},
      {"any(urls, {# contains 'bit.ly'})", Want::Match},
      {"any(urls, {let h = #; h contains 'bit.ly'})", Want::Match},
      {"filter(urls, # startsWith 'https') == ['https://bit.ly/abc']", Want::Match},
      {"map(urls, len(#)) == [21, 18, 19]", Want::Match},
      {"count(urls, # startsWith 'http:') == 2", Want::Match},
      {"count([true, false, true]) == 2", Want::Match},
      {"find(urls, # contains 'bit') == 'https://bit.ly/abc'", Want::Match},
      {"find(urls, # contains 'zzz') == nil", Want::Match},
      {"findIndex(urls, # contains 'bit') == 1", Want::Match},
      {"findLast(urls, # startsWith 'http:') == 'http://example.org/'", Want::Match},
      {"findLastIndex(urls, # startsWith 'http:') == 2", Want::Match},
      {"sum([1, 2, 3]) == 6 && sum([1, 2.5]) == 3.5", Want::Match},
      {"sum(urls, len(#)) == 58", Want::Match},
      {"reduce(1..4, #acc + #) == 10", Want::Match},
      {"reduce(1..4, #acc + #, 10) == 20", Want::Match},
      {"reduce([], #acc + #) == 0", Want::EvalError},
      {"map(urls, #index) == [0, 1, 2]", Want::Match},
      {"groupBy([1, 2, 3, 4], # % 2 == 0) == {'false': [1, 3], 'true': [2, 4]}", Want::Match},
      {"sortBy(['bb', 'a', 'ccc'], len(#)) == ['a', 'bb', 'ccc']", Want::Match},
      {"sortBy(['bb', 'a', 'ccc'], len(#), 'desc') == ['ccc', 'bb', 'a']", Want::Match},
      {"any([[1, 2], [3]], any(#, # == 3))", Want::Match},
      {"any(map([{n: 1}, {n: 2}], .n), # == 2)", Want::Match},
      {"any(urls, len(#))", Want::CompileError, "boolean"},
      {"len(filter(urls, 1)) == 0", Want::CompileError, "boolean"},
      {"count(urls, 'x') == 0", Want::CompileError, "boolean"},
      {"any(urls, nothing)", Want::EvalError, "boolean"},
      {"any(subject, true)", Want::EvalError, "iterate"},
      {"# == 1", Want::CompileError, "predicate"},
      {"#acc == 1", Want::CompileError},
      {"any(urls, #acc)", Want::CompileError},
      {"all([], false)", Want::Match},
  });
}

TEST(ExprRules, BuiltinFunctions) {
  RunCases({
      {"len('abcdefghé12345678ü') == 18 && len('12345678') == 8", Want::Match},
      {"len('abc') == 3 && len([1]) == 1 && len({a: 1, b: 2}) == 2", Want::Match},
      {"len(1) == 1", Want::EvalError},
      {"type(1) == 'int' && type(1.5) == 'float' && type('') == 'string' && type(nil) == 'nil'", Want::Match},
      {"type([]) == 'array' && type({}) == 'map' && type(true) == 'bool'", Want::Match},
      {"abs(-3) == 3 && abs(-2.5) == 2.5", Want::Match},
      {"ceil(1.2) == 2 && floor(1.8) == 1 && round(2.5) == 3", Want::Match},
      {"int('42') == 42 && int(3.9) == 3 && float('1.5') == 1.5 && float(2) == 2", Want::Match},
      {"int('x') == 1", Want::EvalError},
      {"string(42) == '42' && string(true) == 'true' && string([1, 'a']) == '[1 a]'", Want::Match},
      {"trim('  a b  ') == 'a b' && trim('xxaxx', 'x') == 'a'", Want::Match},
      {"trimPrefix('foobar', 'foo') == 'bar' && trimSuffix('foobar', 'bar') == 'foo'", Want::Match},
      {"upper('abc') == 'ABC' && lower('ÀB') == 'àb'", Want::Match},
      {"lower('@AZ[`az{ HELLO, World! 0123456789 ÄÖÜ') == '@az[`az{ hello, world! 0123456789 äöü'", Want::Match},
      {"upper('@AZ[`az{ hello, World! 0123456789 äöü') == '@AZ[`AZ{ HELLO, WORLD! 0123456789 ÄÖÜ'", Want::Match},
      {"split('a,b,c', ',') == ['a', 'b', 'c'] && split('a,b,c', ',', 2) == ['a', 'b,c']", Want::Match},
      {"splitAfter('a,b', ',') == ['a,', 'b']", Want::Match},
      {"split('ab', '') == ['a', 'b']", Want::Match},
      {"replace('aXbX', 'X', '-') == 'a-b-'", Want::Match},
      {"repeat('ab', 3) == 'ababab'", Want::Match},
      {"repeat('ab', -1) == ''", Want::EvalError},
      {"join(['a', 'b'], '-') == 'a-b' && join(['a', 'b']) == 'ab'", Want::Match},
      {"indexOf('abcabc', 'c') == 2 && lastIndexOf('abcabc', 'c') == 5 && indexOf('abc', 'z') == -1", Want::Match},
      {"indexOf('éa', 'a') == 2", Want::Match},  // byte position
      {"hasPrefix(subject, 'via') && hasSuffix(subject, 'deal')", Want::Match},
      {"max(1, 5, 3) == 5 && min([4, 2, 8]) == 2 && max(1, 2.5) == 2.5", Want::Match},
      {"mean([1, 2, 3, 4]) == 2.5 && median([3, 1, 2]) == 2 && median([1, 2, 3, 4]) == 2.5", Want::Match},
      {"fromJSON('{\"a\": [1, \"x\"]}') == {a: [1, 'x']}", Want::Match},
      {"toJSON([1, 'a']) == '[\\n  1,\\n  \"a\"\\n]'", Want::Match},
      {"toJSON({a: '<'}) contains '\\\\u003c'", Want::Match},
      {"toJSON(123456789012345680000.0) == '123456789012345680000'", Want::Match},
      {"toJSON(1e21) == '1e+21'", Want::Match},
      {"fromJSON('[') == nil", Want::EvalError, "fromJSON"},
      {"toBase64('hello') == 'aGVsbG8=' && fromBase64('aGVsbG8=') == 'hello'", Want::Match},
      {"fromBase64('!!') == ''", Want::EvalError},
      {"first(urls) == urls[0] && last(urls) == urls[-1] && first([]) == nil", Want::Match},
      {"get(urls, 1) == urls[1] && get(urls, 9) == nil && get({a: 1}, 'a') == 1 && get({a: 1}, 'b') == nil",
       Want::Match},
      {"take([1, 2, 3], 2) == [1, 2]", Want::Match},
      {"keys({b: 1, a: 2}) == ['a', 'b'] && values({b: 1, a: 2}) == [2, 1]", Want::Match},
      {"toPairs({a: 1}) == [['a', 1]] && fromPairs([['a', 1]]) == {a: 1}", Want::Match},
      {"reverse([1, 2, 3]) == [3, 2, 1] && uniq([1, 2, 1, 3]) == [1, 2, 3]", Want::Match},
      {"concat([1], [2, 3]) == [1, 2, 3] && flatten([1, [2, [3]]]) == [1, 2, 3]", Want::Match},
      {"sort([3, 1, 2]) == [1, 2, 3] && sort(['b', 'a'], 'desc') == ['b', 'a']", Want::Match},
      {"sort([1, 'a']) == []", Want::EvalError},
      {"bitand(12, 10) == 8 && bitor(12, 10) == 14 && bitxor(12, 10) == 6 && bitnand(12, 10) == 4", Want::Match},
      {"bitshl(1, 4) == 16 && bitshr(-16, 2) == -4 && bitushr(-1, 63) == 1 && bitnot(0) == -1", Want::Match},
      {"bitshl(1, -1) == 0", Want::EvalError},
      {"bitshl(1, 64) == 0", Want::Match},
      {"keys($env) == keys($env) && len($env) == 19", Want::Match},
      {"len(nothing) == 0", Want::EvalError},
      {"trim(1) == ''", Want::EvalError},
      {"len()", Want::CompileError, "arguments"},
  });
}

TEST(ExprRules, DatesAndTimeZones) {
  RunCases({
      {"date('2024-03-01T10:00:00Z').Year() == 2024", Want::Match},
      {"date('2024-03-01T10:00:00+02:00').UTC().Hour() == 8", Want::Match},
      {"date('2024-03-01', '2006-01-02').Weekday() == 5", Want::Match},
      {"date('2024-07-01 12:00:00', '2006-01-02 15:04:05', 'Europe/Zurich').UTC().Hour() == 10", Want::Match},
      {"date('2024-01-01T00:00:00Z').In('America/New_York').Format('2006-01-02 15:04 -0700') == '2023-12-31 19:00 "
       "-0500'",
       Want::Match},
      {"date('2024-01-02T00:00:00Z') - date('2024-01-01T00:00:00Z') == duration('24h')", Want::Match},
      {"date('2024-01-01T00:00:00Z') + duration('1h30m') > date('2024-01-01T01:00:00Z')", Want::Match},
      {"duration('1h30m').Minutes() == 90 && string(duration('90s')) == '1m30s'", Want::Match},
      {"now() > date('2020-01-01')", Want::Match},
      {"timezone('Europe/Paris') == 'Europe/Paris'", Want::Match},
      {"timezone('../../etc/passwd') == ''", Want::EvalError, "unknown time zone"},
      {"timezone('/etc/localtime') == ''", Want::EvalError, "unknown time zone"},
      {"timezone('Mars/Olympus') == ''", Want::EvalError, "unknown time zone"},
      {"date('2024-01-01', '2006-01-02', '../x').Year() == 2024", Want::EvalError, "unknown time zone"},
      {"date('yesterday').Year() == 1", Want::EvalError},
      {"duration('5 parsecs') == duration('1s')", Want::EvalError},
      {"'abc'.Year() == 1", Want::CompileError},
      {"subject.Year() == 1", Want::EvalError, "no method"},
  });
}

TEST(ExprRules, LexicalElements) {
  RunCases({
      {"'a\\tb' == \"a\\u0009b\" && '\\x41' == 'A' && '\\101' == 'A' && '\\U0001F600' == '😀'", Want::Match},
      {"`raw\\n` == 'raw\\\\n'", Want::Match},
      {"`multi\nline` contains '\\n'", Want::Match},
      {"b'abc' == 'abc'", Want::Match},
      {"'\\q' == ''", Want::CompileError, "escape"},
      {"'unterminated", Want::CompileError, "not terminated"},
      {"true // trailing comment", Want::Match},
      {"/* block */ true", Want::Match},
      {"/* open true", Want::CompileError, "unclosed comment"},
      {"true @ false", Want::CompileError, "unexpected character"},
      {"true\u00a0&&\u2003true", Want::Match},  // Unicode spaces separate tokens
      {"let $x_1 = 2; $x_1 == 2", Want::Match},
      {"let größe = 2; größe == 2", Want::Match},
      {"(true", Want::CompileError},
      {"true)", Want::CompileError},
      {"", Want::CompileError},
      {"'text'", Want::CompileError, "expected bool"},
      {"1 + 2", Want::CompileError, "expected bool"},
      {"nil", Want::CompileError},
      {"[1, 2,]", Want::CompileError, "expected bool"},
      {"{a: 1, 'b': 2,}.b == 2", Want::Match},
      {"let if = 1; true", Want::CompileError},
  });
}

TEST(ExprRules, ErrorTextsNamePositions) {
  auto p = CompileSignature("subject contains\n  )");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text().rfind("compile rule: ", 0), 0u);
  EXPECT_NE(p.error().Text().find("(2:3)"), std::string::npos) << p.error().Text();

  auto q = CompileSignature("true && icontains(subject)");
  ASSERT_TRUE(q);
  auto r = EvalProgram(**q, BuildEnv(TypicalMessage()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "eval rule: icontains expects 2 params (1:9)");
}

// An evaluation stops when the caller's context ends: at once when it has
// ended already, within a pass over the body when it ends during a rule that
// would otherwise scan it for many seconds.
TEST(ExprLimits, StopsWhenTheCallersContextEnds) {
  auto p = CompileSignature("any(1..300, match(body, 'e[a-z ]{30}#'))");
  ASSERT_TRUE(p);
  domain::Message m = TypicalMessage();
  std::string words;
  const char* pool[] = {"alpha ", "bravo ", "charlie ", "delta ", "echo ", "foxtrot "};
  for (size_t i = 0; words.size() < (1 << 20); ++i) words += pool[(i * 7 + i / 3) % 6];
  m.BodyText = words;
  const Env env = BuildEnv(m);

  auto [done, cancel] = quorvane::base::Context::WithCancel(quorvane::base::Context());
  cancel();
  auto r = EvalProgram(**p, env, done);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "eval rule: context canceled");

  auto [soon, release] = quorvane::base::Context::WithTimeout(quorvane::base::Context(), 50ms);
  auto t0 = std::chrono::steady_clock::now();
  r = EvalProgram(**p, env, soon);
  auto took = std::chrono::steady_clock::now() - t0;
  release();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("eval rule: context deadline exceeded (")) << r.error().Text();
  EXPECT_LT(took, 3s);
}

// A built-in over a whole body looks at the caller's context as it goes. An
// evaluation whose context has ended, given a rule whose only look at it
// would come after the built-in (no step is charged before or after), stops
// inside the built-in rather than finishing it and answering.
TEST(ExprLimits, BodyWideBuiltinsLookAtTheContextAsTheyGo) {
  Env env;
  std::string mixed;
  for (size_t i = 0; mixed.size() < (1 << 20); ++i) mixed += (i % 3 == 0) ? "Stra\u00dfe " : "Word ";
  env.Set("body", Value::Text(mixed));  // not folded: lower() does the work
  env.Set("body_text", Value::Text(std::string(1 << 20, 'x')));
  env.Set("body_html", Value::Text(std::string((1 << 20) / 3 * 4, 'Q')));  // base64 of 0x41 0x04 0x10
  auto words = std::make_shared<ListObj>();
  auto pairs = std::make_shared<ListObj>();
  std::string json = "[";
  for (int i = 0; i < 20000; ++i) {
    words->Items.push_back(Value::Text("word" + std::to_string(i * 7919 % 20000)));
    auto pair = std::make_shared<ListObj>();
    pair->Items = {words->Items.back(), Value::Integer(i)};
    pair->Depth = 1;
    pairs->Items.push_back(Value::List(pair));
    json += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  }
  pairs->Depth = 2;
  json += "]";
  env.Set("urls", Value::List(words));
  env.Set("attachments", Value::List(pairs));
  env.Set("subject", Value::Text(json));

  auto [ended, cancel] = base::Context::WithCancel(base::Context());
  cancel();
  for (const char* rule : {
           "lower(body) == ''",
           "upper(body) == ''",
           "trim(body_text, 'x') == 'y'",
           "join(urls, ' ') == ''",
           "repeat(body_text, 4) == ''",
           "toBase64(body) == ''",
           "fromBase64(body_html) == ''",
           "string(urls) == ''",
           "toJSON(urls) == ''",
           "fromJSON(subject) == nil",
           "fromPairs(attachments) == nil",
       }) {
    SCOPED_TRACE(rule);
    auto p = CompileSignature(rule);
    ASSERT_TRUE(p) << p.error().Text();
    auto r = EvalValue(**p, env, Limits{MaxElements, MaxSteps, &ended});
    if (r) {
      ADD_FAILURE() << "answered " << ToString(*r);
      continue;
    }
    EXPECT_TRUE(r.error().Text().starts_with("eval rule: context canceled (")) << r.error().Text();
  }
}

// A deadline that passes while one built-in works over a whole body stops
// it, where before the built-in ran to its end (some of these for many
// seconds) and then answered as if there had been time.
TEST(ExprLimits, ADeadlineStopsALongBuiltinMidway) {
  Env env;
  // A needle that nearly matches at every position of the body costs its
  // own length at each: the search is long however little is charged.
  const std::string near = std::string(8192, 'a') + "b" + std::string(1, 'a');
  env.Set("body", Value::Text(std::string(4 << 20, 'a')));
  env.Set("subject", Value::Text(near));
  env.Set("body_html", Value::Text(std::string(200, 'b') + "a"));
  std::string words;
  const char* pool[] = {"free ", "offer ", "invoice ", "account ", "hello ", "world ", "the ", "and "};
  for (size_t i = 0; words.size() < (4 << 20); ++i) words += pool[(i * 2654435761u >> 7) % 8];
  env.Set("body_text", Value::Text(std::move(words)));
  // Many long texts that differ only at their ends, kept by the environment
  // (as a message's are), so that sorting is the work and copying is not.
  constexpr int64_t n = 600000;
  auto texts = std::make_shared<std::string>();
  for (int64_t i = 0; i < n; ++i) texts->append(120, 'x').append(fmt::format("{:06}", i * 7919 % n));
  auto urls = std::make_shared<ListObj>();
  for (int64_t i = 0; i < n; ++i)
    urls->Items.push_back(Value::TextView(std::string_view(*texts).substr(static_cast<size_t>(i) * 126, 126)));
  env.KeepAlive(texts);
  env.Set("urls", Value::List(urls));

  for (const char* rule : {
           "body contains subject",
           "icontains(body, subject)",
           "indexOf(body, subject) > 0",
           "lastIndexOf(body, subject) > 0",
           "split(body, subject) == []",
           "replace(body, subject, '') == ''",
           "trim(body, body_html) == 'x'",
           "sort(urls) == []",
           "sortBy(urls, #) == []",
           // One match over a body of words, whose program RE2 ends up
           // simulating: some 7 microseconds a byte.
           "body_text matches '(?s)[a-z].{1000}#'",
           "imatch(body_text, '(?s)[A-Z].{1000}#')",
       }) {
    SCOPED_TRACE(rule);
    auto p = CompileSignature(rule);
    ASSERT_TRUE(p) << p.error().Text();
    auto [soon, release] = base::Context::WithTimeout(base::Context(), 50ms);
    auto t0 = std::chrono::steady_clock::now();
    auto r = EvalProgram(**p, env, soon);
    auto took = std::chrono::steady_clock::now() - t0;
    release();
    if (r) {
      ADD_FAILURE() << "answered " << *r << " after " << std::chrono::duration<double>(took).count() << " s";
      continue;
    }
    EXPECT_TRUE(r.error().Text().starts_with("eval rule: context deadline exceeded (")) << r.error().Text();
    EXPECT_LT(took, 5s);
  }
}

// A match whose worst case cannot end in the time left, and whose matches
// have no bounded length to search it in pieces, is refused before it starts
// with an error that says why; before, it ran whole, past the deadline.
TEST(ExprLimits, AnUnboundedPatternThatCannotEndInTimeIsRefused) {
  Env env;
  env.Set("body", Value::Text(std::string(4 << 20, 'a')));
  env.Set("subject", Value::Text("a short subject"));
  for (const char* rule : {
           "body matches '(?s)a.*b.{300}#'",
           "match(body, '(?s)a.+b.{300}#')",
           "body matches 'a' + '.*b.{300}#'",
       }) {
    SCOPED_TRACE(rule);
    auto p = CompileSignature(rule);
    ASSERT_TRUE(p) << p.error().Text();
    auto [soon, release] = base::Context::WithTimeout(base::Context(), 2s);
    auto r = EvalProgram(**p, env, soon);
    release();
    ASSERT_FALSE(r) << "answered " << *r;
    EXPECT_TRUE(r.error().Text().starts_with("eval rule: pattern of ")) << r.error().Text();
    EXPECT_NE(r.error().Text().find(" over 4194304 bytes could take up to "), std::string::npos) << r.error().Text();
  }
  // A short text, or no deadline, runs such a pattern as before.
  for (const auto& [rule, matches] : std::vector<std::pair<const char*, bool>>{
           {"subject matches '(?s)a.*b.{300}#'", false}, {"subject matches 'a.*ject'", true}}) {
    auto p = CompileSignature(rule);
    ASSERT_TRUE(p) << p.error().Text();
    auto [soon, release] = base::Context::WithTimeout(base::Context(), 2s);
    auto r = EvalProgram(**p, env, soon);
    release();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, matches) << rule;
  }
  auto p = CompileSignature("body matches '(?s)a.*b'");
  ASSERT_TRUE(p);
  auto r = EvalProgram(**p, env, base::Context());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(*r);
}

// A pattern known only while evaluating is compiled once per evaluation
// however often it is met, and its compilation is charged by the program it
// gives before that program runs. Before, a rule that split a body of
// ".{1000}~~" and matched each part compiled a 7,000-instruction program per
// part for its text's length in steps: over a second per 10 KB.
TEST(ExprLimits, APatternBuiltWhileEvaluatingIsCompiledOnceAndChargedBySize) {
  std::string body;
  while (body.size() < 10000) body += ".{1000}~~";
  domain::Message m = TypicalMessage();
  m.BodyText = body;
  m.BodyHTML = ".{1000}";
  const Env env = BuildEnv(m);
  const std::string split_rule = "any(split(body_text, '~~'), len(#) > 3 and match(subject, #)) or body contains 'qq5'";
  struct Built {
    std::string Rule;
    Author By;
    uint64_t MaxSteps;
    uint64_t Compiled;
    std::string Outcome;  // "false", "over" (the model's budget), or the error's start
  };
  for (const auto& c : std::vector<Built>{
           {split_rule, Author::Operator, MaxSteps, 1, "false"},
           {"all(1..300, not (subject matches body_html))", Author::Operator, MaxSteps, 1, "true"},
           {"imatch(subject, body_html) or imatch(subject, body_html)", Author::Operator, MaxSteps, 1, "false"},
           // 8,004 instructions at 32 steps each: more than these budgets.
           {"match(subject, body_html)", Author::Operator, 100000, 1, "eval rule: evaluation too long"},
           {split_rule, Author::Model, 0, 1, "over"},
       }) {
    SCOPED_TRACE(c.Rule);
    auto p = CompileSignature(c.Rule, c.By);
    ASSERT_TRUE(p) << p.error().Text();
    const uint64_t before = ComputedPatternsCompiled();
    std::string outcome;
    if (c.By == Author::Model) {
      MachineBudget left = MachineRulesBudget(env);
      auto r = EvalWithin(**p, env, base::Context(), nullptr, left);
      ASSERT_TRUE(r) << r.error().Text();
      outcome = *r == Outcome::OverSteps ? "over" : *r == Outcome::Match ? "true" : "false";
    } else {
      auto r = EvalValue(**p, env, Limits{MaxElements, c.MaxSteps});
      outcome = r ? ToString(*r) : r.error().Text();
    }
    EXPECT_TRUE(outcome.starts_with(c.Outcome)) << outcome;
    EXPECT_EQ(ComputedPatternsCompiled() - before, c.Compiled);
  }
}

// What a model's rule may cost is read from its program: a rule admitted
// runs to its end within its own bound on a message made to be costly for
// it, and one refused says why in one line.
TEST(ExprLimits, AModelsRuleIsAdmittedOnlyWhenItsCostFollowsTheMessage) {
  domain::Message m = TypicalMessage();
  m.Subject = std::string(4096, 'a');
  m.BodyText.clear();
  for (int i = 0; m.BodyText.size() < (1 << 20); ++i) m.BodyText += "viagra exe / a.b ";
  m.URLs.clear();
  for (int i = 0; i < 20000; ++i) m.URLs.push_back(fmt::format("http://h{}.example/a/b/c/{}", i % 7, i));
  for (int i = 0; i < 2000; ++i) m.Headers[fmt::format("X-H{}", i)] = {std::string(64, 'v')};
  for (int i = 0; i < 2000; ++i) m.Attachments.push_back({fmt::format("f{}.exe", i), "x", 1});
  const Env env = BuildEnv(m);
  for (const char* rule : {
           "body contains 'zz'",
           "any(urls, # contains 'zz')",
           "count(urls, icontains(#, '/ZZ')) > 0",
           "headers['x-mailer'] contains 'bulk' or 'zz' in attachments",
           "len(body) < 5 or imatch(body, 'via[g]ra zz') or body matches '(cheap|pills)[a-z]{0,5} (now|today)'",
           "any(urls, trimPrefix(#, 'http://') startsWith 'zz')",
           "first(urls) == 'zz' and last(attachments) != 'exe'",
           "let t = trim(subject); t contains 'zz' and indexOf(body, 'zz') > 0",
           "any(urls, # matches 'v{70}')",
           "all(1..50, body contains 'a') and headers['x-h1'] == 'zz'",
       }) {
    SCOPED_TRACE(rule);
    auto p = CompileSignature(rule, Author::Model);
    ASSERT_TRUE(p) << p.error().Text();
    auto admitted = AdmitModelRule(**p);
    if (!admitted) {
      ADD_FAILURE() << admitted.error().Text();
      continue;
    }
    MachineBudget left = MachineRulesBudget(env);
    auto r = EvalWithin(**p, env, base::Context(), nullptr, left);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_NE(*r, Outcome::OverSteps);
  }
  struct Refusal {
    const char* Rule;
    const char* Why;
  };
  for (const auto& c : std::vector<Refusal>{
           {"any(urls, body contains #)", "its cost cannot be bounded by the message's size: its predicate's work"},
           {"any(urls, any(urls, # == 'x'))", "its cost cannot be bounded by the message's size: its predicate's work"},
           {"count(split(body, ' '), # in urls) > 0", "its cost cannot be bounded by the message's size: a membership"},
           {"body matches subject", "its cost cannot be bounded by the message's size: matches with a pattern built"},
           {"any(urls, match(body, #))", "its cost cannot be bounded by the message's size: match with a pattern"},
           {"sort(urls)[0] == 'x'", "its cost cannot be bounded by the message's size: it calls sort, which"},
           {"reduce(urls, #acc + #, '') == 'x'", "its cost cannot be bounded by the message's size: it accumulates"},
           {"any(urls, any(split(#, '/'), # == 'zz'))", "it may "},
           {"len(1..n) > 3", "its cost cannot be bounded by the message's size: a range whose ends"},
           {"replace(body, 'a', subject) == ''", "its cost cannot be bounded by the message's size: replace with"},
           {"len(split(body, '')) > 3", "it may build "},
           {"map(urls, trimPrefix(#, 'http://'))[0] == 'zz'", "it may build "},
           {"lower(body) contains 'zz'", "it may build "},
           {"body matches '(?s)a.{40}b' and subject matches '(?s)a.{40}b'", "it may take "},
       }) {
    SCOPED_TRACE(c.Rule);
    auto p = CompileSignature(c.Rule, Author::Model);
    ASSERT_TRUE(p) << p.error().Text();
    auto admitted = AdmitModelRule(**p);
    ASSERT_FALSE(admitted);
    EXPECT_TRUE(admitted.error().Text().starts_with(c.Why)) << admitted.error().Text();
  }
}

// A rule a model proposes is refused when one of its fixed patterns compiles
// to a large program; the same rule from an operator, or stored already and
// loaded as a model's, compiles.
TEST(ExprLimits, AModelsProposalWithALargePatternIsRefused) {
  const std::string costly = "'[a-h][^#]{10,30}[i-p][^#]{8,25}[q-z][^#]{12,30}7#'";
  struct Proposal {
    std::string Rule;
    bool Refused;
  };
  for (const auto& c : std::vector<Proposal>{
           {"subject contains 'zzc' or match(trim(body), " + costly + ")", true},
           {"body matches " + costly, true},
           {"imatch(subject, '[a-z]{300}')", true},
           {"match(body, 'viagra|cialis')", false},
           {"body matches 'free +money' and imatch(subject, 'offer')", false},
       }) {
    SCOPED_TRACE(c.Rule);
    auto proposal = CompileModelProposal(c.Rule);
    EXPECT_EQ(!proposal, c.Refused);
    if (!proposal) {
      EXPECT_TRUE(proposal.error().Text().starts_with("compile rule: pattern too large for a model's rule: "))
          << proposal.error().Text();
    }
    EXPECT_TRUE(CompileSignature(c.Rule));
    EXPECT_TRUE(CompileSignature(c.Rule, Author::Model));
  }
}

TEST(ExprLimits, BudgetNodesAndDepth) {
  RunCases({
      {"len(1..1000000) > 0", Want::Match},
      {"len(1..1000001) > 0", Want::EvalError, "budget"},
      {"len(1..9223372036854775807) > 0", Want::EvalError, "budget"},
      {"len(repeat('x', 2000000)) > 0", Want::EvalError, "budget"},
      {"len(repeat('x', 1000000)) == 1000000", Want::Match},
      {"len(repeat('x', 1000001)) > 0", Want::EvalError, "budget"},
      {"len(repeat('', 1000001)) > 0", Want::EvalError, "budget"},
      {"len(repeat('abcdefgh', 9223372036854775807)) > 0", Want::EvalError, "budget"},
      {"any(1..1000, any(1..1000, false))", Want::EvalError, "budget"},
      {"len(replace(body, '', body)) > 0", Want::Match},
      {"len(reduce(1..600, [#acc], [])) > 0", Want::EvalError, "nested"},
      {"fromJSON(repeat('[', 600)) == nil", Want::EvalError, "nested"},
  });

  // Work that allocates nothing is bounded too (checked here with small limits).
  const Env env = BuildEnv(TypicalMessage());
  const Limits small{1000, 5000};
  for (const char* rule :
       {"let l = 1..999; 0 in l || 0 in l || 0 in l || 0 in l || 0 in l || 0 in l",
        "let l = 1..999; l == l && l == l && l == l && l == l && l == l && l == l",
        "let l = 1..100; all(l, all(l, true))", "len(uniq(1..200)) > 0", "let l = 1..999; len(sort(l)) < 0"}) {
    auto p = CompileSignature(rule);
    ASSERT_TRUE(p) << rule;
    auto r = EvalValue(**p, env, small);
    ASSERT_FALSE(r) << rule;
    EXPECT_NE(r.error().Text().find("too long: more than 5000 steps"), std::string::npos) << r.error().Text();
  }
  auto alloc = CompileSignature("len(1..1001) > 0");
  ASSERT_TRUE(alloc);
  auto r = EvalValue(**alloc, env, small);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("more than 1000 elements"), std::string::npos) << r.error().Text();

  std::string wide = "true";
  for (int i = 0; i < 10000; ++i) wide += " || false";
  EXPECT_FALSE(CompileSignature(wide));  // > 10000 nodes
  auto err = CompileSignature(wide).error().Text();
  EXPECT_NE(err.find("10000"), std::string::npos) << err;

  std::string parens;
  for (int i = 0; i < 40000; ++i) parens += "(true) && ";
  EXPECT_FALSE(CompileSignature(parens + "true"));

  // Long alternations stay flat: 9,000 alternatives compile.
  std::string ok = "true";
  for (int i = 0; i < 4500; ++i) ok += " || false";
  for (int i = 0; i < 4500; ++i) ok += " && true";
  EXPECT_TRUE(CompileSignature(ok));

  // Deep nesting is refused when compiling instead of exhausting the stack.
  for (std::string open : {"(", "[", "-", "not ", "{a: ", "any(urls, "}) {
    std::string deep;
    for (int i = 0; i < 2000; ++i) deep += open;
    auto d = CompileSignature(deep + "true");
    EXPECT_FALSE(d) << open;
  }
  std::string chain = "1";
  for (int i = 0; i < 4000; ++i) chain += " + 1";
  EXPECT_FALSE(CompileSignature(chain + " > 0"));
  std::string power = "2";
  for (int i = 0; i < 4000; ++i) power += " ** 2";
  EXPECT_FALSE(CompileSignature(power + " > 0"));
}

TEST(ExprEnv, VariablesOfAMessage) {
  Env env = BuildEnv(TypicalMessage());
  auto text = [&](const char* name) { return std::string(env.Lookup(name)->AsStr()); };
  EXPECT_EQ(text("from"), "alice@example.com");
  EXPECT_EQ(text("subject"), "viagra deal");
  EXPECT_EQ(text("client_ip"), "192.0.2.7");
  EXPECT_EQ(env.Lookup("url_count")->AsInt(), 3);
  EXPECT_EQ(env.Lookup("attachment_count")->AsInt(), 3);
  ASSERT_EQ(env.Lookup("attachments")->AsList().Items.size(), 2u);
  EXPECT_EQ(env.Lookup("attachments")->AsList().Items[0].AsStr(), "exe");
  EXPECT_EQ(env.Lookup("attachments")->AsList().Items[1].AsStr(), "pdf");
  EXPECT_EQ(env.Lookup("headers")->AsMap().Entries.size(), 2u);
  EXPECT_EQ(env.Whole().AsMap().Entries.size(), 19u);

  domain::Message v6;
  v6.Envelope.ClientIP = *base::ParseIp("2001:DB8::1");
  v6.Subject = "ÉTÉ İ";
  v6.Attachments = {{"x.", "", 0}, {"arch.TAR.GZ", "", 0}};
  Env e6 = BuildEnv(v6);
  EXPECT_EQ(e6.Lookup("client_ip")->AsStr(), "2001:db8::1");
  domain::Message mapped;
  mapped.Envelope.ClientIP = *base::ParseIp("::ffff:198.51.100.4");
  EXPECT_EQ(BuildEnv(mapped).Lookup("client_ip")->AsStr(), "198.51.100.4");
  EXPECT_EQ(e6.Lookup("subject")->AsStr(), "été i");
  ASSERT_EQ(e6.Lookup("attachments")->AsList().Items.size(), 1u);
  EXPECT_EQ(e6.Lookup("attachments")->AsList().Items[0].AsStr(), "gz");

  // A copy of an environment stays valid on its own.
  Env copy = BuildEnv(TypicalMessage());
  Env kept = copy;
  copy = Env();
  auto p = CompileSignature("subject contains 'viagra' && any(urls, # contains 'bit.ly')");
  ASSERT_TRUE(p);
  EXPECT_EQ(EvalProgram(**p, kept).value_or(false), true);
}

// The body variables are the same whether the text body is BodyText or the
// raw bytes (mail from the mail server), and body_text is the text's stretch
// of body: one lower-cased copy serves both.
TEST(ExprEnv, BodyVariablesFromTextOrRawBytes) {
  struct BodyCase {
    const char* Name;
    std::string Subject, Text, Html;
    std::string Body, BodyText;  // expected
  } cases[] = {
      {"ascii", "Hello THERE", "Buy NOW\r\n", "<p>X</p>", "hello there buy now\r\n", "buy now\r\n"},
      {"other scripts and no UTF-8", "ÉTÉ", "İA ΣΑΣ \xff Ⱥ", "", "été ia σασ \xef\xbf\xbd ⱥ", "ia σασ \xef\xbf\xbd ⱥ"},
      {"HTML only", "S", "", "<P>Hi</P>", "s  <p>hi</p>", ""},
      {"nothing", "", "", "", " ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    domain::Message parsed;
    parsed.Subject = c.Subject;
    parsed.BodyText = c.Text;
    parsed.BodyHTML = c.Html;
    domain::Message raw = parsed;
    raw.BodyText.clear();
    raw.Raw = c.Text;
    raw.RawIsText = true;
    for (const domain::Message* m : {&parsed, &raw}) {
      const Env env = BuildEnv(*m);
      EXPECT_EQ(env.Lookup("body")->AsStr(), c.Body);
      EXPECT_EQ(env.Lookup("body_text")->AsStr(), c.BodyText);
      EXPECT_EQ(LoweredBody(env), c.Body);
      auto p = CompileSignature("body_text == lower(body_text) && body contains body_text && len(body_html) >= 0");
      ASSERT_TRUE(p);
      EXPECT_TRUE(EvalProgram(**p, env).value_or(false));
    }
  }
}

// Building the environment looks at the caller's context as it goes: once
// the context has ended, a message with a long text in any field, or with
// many small ones, stops the building with the context's error, where before
// every text was lowered to its end first. With a live context the
// environment is the one built without one.
TEST(ExprEnv, BuildingStopsOnceTheContextEnds) {
  const std::string no_utf8(256 << 10, '\xff');
  struct BuildCase {
    const char* Name;
    std::function<void(domain::Message&)> Fill;
  } cases[] = {
      {"text body", [&](domain::Message& m) { m.BodyText = no_utf8; }},
      {"raw body",
       [&](domain::Message& m) {
         m.Raw = no_utf8;
         m.RawIsText = true;
       }},
      {"HTML body", [&](domain::Message& m) { m.BodyHTML = no_utf8; }},
      {"subject", [&](domain::Message& m) { m.Subject = no_utf8; }},
      {"a header field", [&](domain::Message& m) { m.Headers["X-Long"] = {no_utf8}; }},
      {"many header fields",
       [](domain::Message& m) {
         for (int i = 0; i < 5000; ++i) m.Headers[fmt::format("X-{}", i)] = {"v"};
       }},
      {"many URLs",
       [](domain::Message& m) {
         for (int i = 0; i < 5000; ++i) m.URLs.push_back(fmt::format("http://h{}.example/", i));
       }},
  };
  auto [ended, cancel] = base::Context::WithCancel(base::Context());
  cancel();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    domain::Message m = TypicalMessage();
    c.Fill(m);
    auto stopped = BuildEnv(m, ended);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().Text(), "context canceled");
    auto built = BuildEnv(m, base::Context());
    ASSERT_TRUE(built);
    EXPECT_EQ(ToString(built->Whole()), ToString(BuildEnv(m).Whole()));
  }
}

// Header names that sort apart once lowered (an underscore sorts between
// capitals and small letters) each keep their first value, and of names
// that differ only in case the first in the record's order wins.
TEST(ExprEnv, HeaderNamesSortedOnceLowered) {
  domain::Message m;
  m.Headers = {{"A-B", {"first"}}, {"Z", {"z"}}, {"_x", {"under"}}, {"a-b", {"second"}}, {"x", {"small"}}};
  const Env env = BuildEnv(m);
  const auto& entries = env.Lookup("headers")->AsMap().Entries;
  std::vector<std::string> got;
  for (const auto& [name, value] : entries) got.push_back(name + "=" + std::string(value.AsStr()));
  EXPECT_EQ(got, (std::vector<std::string>{"_x=under", "a-b=first", "x=small", "z=z"}));
  auto p = CompileSignature("headers['a-b'] == 'first' && headers['_x'] == 'under' && headers['x'] == 'small'");
  ASSERT_TRUE(p);
  EXPECT_TRUE(EvalProgram(**p, env).value());
}

TEST(ExprEnv, CustomEnvironment) {
  auto p = CompileSignature("subject == 'hello' && score > 2 && from == nil");
  ASSERT_TRUE(p);
  Env copy;
  {
    Env env;
    env.Set("subject", Value::Text("hello"));
    env.Set("score", Value::Real(2.5));
    EXPECT_TRUE(EvalProgram(**p, env).value());
    copy = env;
    env.Set("subject", Value::Text("changed"));  // the copy keeps its own values
  }
  EXPECT_TRUE(EvalProgram(**p, copy).value());
}

TEST(ExprConcurrency, OneProgramManyThreads) {
  const Env env = BuildEnv(TypicalMessage());
  std::vector<std::shared_ptr<const Program>> progs;
  for (const char* rule :
       {"subject matches '^via' && any(urls, # contains 'bit.ly')",
        "let parts = split(from, '@'); parts[1] == sender_domain",
        "imatch(body, 'HELLO\\\\s+world') and count(urls, len(#) > 18) == 2",
        "sum(map(1..100, # * 2)) == 10100 && filter(urls, # startsWith 'https')[0] endsWith 'abc'"}) {
    auto p = CompileSignature(rule);
    ASSERT_TRUE(p) << p.error().Text();
    progs.push_back(*p);
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      Env own = BuildEnv(TypicalMessage());
      for (int i = 0; i < 300; ++i) {
        for (const auto& p : progs) {
          auto r = EvalProgram(*p, (i + t) % 2 ? env : own);
          if (!r || !*r) failures.fetch_add(1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace quorvane::classifier::expr

namespace quorvane::classifier::expr {
namespace {

// The substring search must agree with a plain search everywhere, the tail of
// the text and overlapping candidates included.
TEST(ExprText, ContainsAgreesWithPlainSearch) {
  auto contains = CompileSignature("subject contains needle");
  auto icontains = CompileSignature("icontains(subject, needle)");
  ASSERT_TRUE(contains && icontains);
  unsigned x = 7;
  auto rnd = [&] {
    x = x * 1103515245 + 12345;
    return (x >> 16) & 0x7fff;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string hay, needle;
    size_t hn = rnd() % 200, nn = rnd() % 7;
    for (size_t i = 0; i < hn; ++i) hay += "ab"[rnd() % 2];
    for (size_t i = 0; i < nn; ++i) needle += "ab"[rnd() % 2];
    Env env;
    env.Set("subject", Value::Text(hay));
    env.Set("needle", Value::Text(needle));
    bool want = hay.find(needle) != std::string::npos;
    ASSERT_EQ(EvalProgram(**contains, env).value(), want) << hay << " / " << needle;
    ASSERT_EQ(EvalProgram(**icontains, env).value(), want) << hay << " / " << needle;
  }
}

}  // namespace
}  // namespace quorvane::classifier::expr

namespace quorvane::classifier::expr {
namespace {

// The environment's case mapping is ICU's simple mapping of each code point
// with a byte that is no UTF-8 as U+FFFD, whatever surrounds it: code points
// in turn, and among them bytes and cut sequences that are no UTF-8, in
// texts long enough to be mapped a piece at a time.
TEST(ExprText, CaseMappingOfEveryCodePoint) {
  const char* broken[] = {"\xff", "\xc3", "\xe4\xbd", "\xf0\x9f\x98", "\xed\xa0\x80", "\xc0\xaf", "\x80"};
  std::string all, lowered, uppered;
  size_t runes = 0;  // each byte of a sequence that is no UTF-8 counts as one
  auto expect = [&](char32_t r) {
    base::AppendUtf8(lowered, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))));
    base::AppendUtf8(uppered, static_cast<char32_t>(u_toupper(static_cast<UChar32>(r))));
    ++runes;
  };
  // Every code point of the Basic Multilingual Plane, and beyond it one in
  // seven (planes above it have few cased letters).
  for (char32_t r = 1; r <= 0x10FFFF; r += r < 0x10000 ? 1 : 7) {
    if (r >= 0xD800 && r <= 0xDFFF) continue;
    base::AppendUtf8(all, r);
    expect(r);
    if (r % 997 == 0) {
      const std::string_view bad = broken[r / 997 % std::size(broken)];
      all += bad;
      for (size_t i = 0; i < bad.size(); ++i) expect(base::RuneError);
    }
  }
  Env env;
  env.Set("s", Value::Text(all));
  env.Set("lo", Value::Text(lowered));
  env.Set("up", Value::Text(uppered));
  auto p = CompileSignature(fmt::format("lower(s) == lo && upper(s) == up && len(s) == {}", runes));
  ASSERT_TRUE(p);
  EXPECT_TRUE(EvalProgram(**p, env).value());
  domain::Message m;
  m.BodyText = all;
  EXPECT_TRUE(BuildEnv(m).Lookup("body_text")->AsStr() == lowered);
  std::string appended = "x";
  AppendLower(appended, all);
  EXPECT_TRUE(appended == "x" + lowered);
}

TEST(ExprText, CaseMappingOfEveryAsciiByte) {
  std::string all, lowered, uppered;
  for (int rep = 0; rep < 3; ++rep)
    for (int c = 1; c < 128; ++c) {
      all += static_cast<char>(c);
      lowered += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      uppered += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    }
  Env env;
  env.Set("s", Value::Text(all + "É" + all));
  env.Set("lo", Value::Text(lowered + "é" + lowered));
  env.Set("up", Value::Text(uppered + "É" + uppered));
  auto p = CompileSignature(
      "lower(s) == lo && upper(s) == up && icontains(s, 'é' + lo[0:40]) && !icontains(s, 'é' + lo[1:40])");
  ASSERT_TRUE(p);
  EXPECT_TRUE(EvalProgram(**p, env).value());
}

}  // namespace
}  // namespace quorvane::classifier::expr

namespace quorvane::classifier::expr {
namespace {

// Values that hold one list many times stand for far more than they cost to
// build: comparing them or writing them out must stop at the budget, not after.
TEST(ExprLimits, SharedPartsStayWithinTheBudget) {
  const Env env = BuildEnv(TypicalMessage());
  const Limits small{1000, 5000};
  // g stands for 30^8 numbers but costs a few hundred elements to build.
  const std::string c =
      "let l = 1..30; let a = map(1..30, l); let b = map(1..30, a); let c = map(1..30, b); "
      "let d = map(1..30, c); let e = map(1..30, d); let f = map(1..30, e); let g = map(1..30, f); ";
  struct Row {
    std::string Tail;
    const char* Error;
  };
  for (const Row& row : std::vector<Row>{{"g == g", "steps"},
                                         {"g != g", "steps"},
                                         {"g in [g]", "steps"},
                                         {"len(uniq([g, g])) > 0", "steps"},
                                         {"len(string(g)) > 0", "elements"},
                                         {"len(toJSON(g)) > 0", "elements"},
                                         {"len(groupBy([1], g)) > 0", "elements"},
                                         {"len(flatten(g)) > 0", "elements"}}) {
    SCOPED_TRACE(row.Tail);
    auto p = CompileSignature(c + row.Tail);
    ASSERT_TRUE(p) << p.error().Text();
    auto r = EvalValue(**p, env, small);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find(row.Error), std::string::npos) << r.error().Text();
  }
}

// Scanning a long text counts as work, so a loop over a big body ends.
TEST(ExprLimits, TextScansCountAsWork) {
  Env env;
  env.Set("body", Value::Text(std::string(64 * 1024, 'a')));
  const Limits small{1000, 5000};
  for (const char* rule :
       {"any(1..500, body contains 'zz')", "any(1..500, body matches 'zz')", "any(1..500, icontains(body, 'zz'))",
        "any(1..500, match(body, 'zz'))", "any(1..500, imatch(body, 'zz'))", "any(1..500, len(body) == 0)",
        "any(1..500, indexOf(body, 'z') > 0)", "any(1..500, lastIndexOf(body, 'z') > 0)",
        "any(1..500, len(split(body, 'z')) == 0)", "any(1..500, replace(body, 'z', 'y') == '')",
        "any(1..500, body < body)", "all(1..500, body == trim(body))", "len(sort(map(1..100, body))) == 0"}) {
    SCOPED_TRACE(rule);
    auto p = CompileSignature(rule);
    ASSERT_TRUE(p) << p.error().Text();
    auto r = EvalValue(**p, env, small);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("too long"), std::string::npos) << r.error().Text();
  }
  // One pass over a big body stays well inside the default budget.
  auto p = CompileSignature("body contains 'zz' or body matches 'z' or icontains(body, 'Z') or len(body) == 1");
  ASSERT_TRUE(p);
  EXPECT_EQ(EvalProgram(**p, env).value(), false);
}

TEST(ExprLimits, EmptyPartsAndResultsChargedOnce) {
  const Env env = BuildEnv(TypicalMessage());
  // Lists of empty lists: nothing to write or copy, but visiting them is work.
  auto p = CompileSignature(
      "let l = map(1..30, []); let a = map(1..30, l); let b = map(1..30, a); let c = map(1..30, b); "
      "let d = map(1..30, c); let e = map(1..30, d); len(flatten(e)) == 0");
  ASSERT_TRUE(p);
  auto r = EvalValue(**p, env, Limits{1000, 5000});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("too long"), std::string::npos) << r.error().Text();

  // A result is charged once: two ranges of 200 and their joined 400 fit a
  // budget of 1,100, which charging the join twice would exceed.
  const Limits budget{1100, 1000000};
  for (const char* rule :
       {"len((1..200) + (1..200)) == 400", "len(concat(1..200, 1..200)) == 400",
        "len(flatten([1..200, 1..200])) == 400",
        "len(split(repeat('a,', 199) + 'a', ',')) == 200 && len(split(repeat('ab', 100), '')) == 200"}) {
    SCOPED_TRACE(rule);
    auto q = CompileSignature(rule);
    ASSERT_TRUE(q) << q.error().Text();
    auto v = EvalValue(**q, env, budget);
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_TRUE(v->Type() == Type::Bool && v->AsBool());
  }
}

TEST(ExprRules, CoalesceNeedsParenthesesAroundThePipe) {
  RunCases({
      {"nothing ?? subject | hasPrefix('via')", Want::CompileError, "??"},
      {"subject | hasPrefix('via') ?? false", Want::CompileError, "??"},
      {"(nothing ?? subject) | hasPrefix('via')", Want::Match},
      {"(subject | hasPrefix('via')) ?? false", Want::Match},
      {"subject | hasPrefix(nothing ?? 'via')", Want::Match},
  });
}

// Errors may quote a value of the message; the log line stays short.
TEST(ExprRules, LongValuesInErrorsAreCut) {
  Env env;
  env.Set("body", Value::Text(std::string(100000, '7') + "x"));
  auto p = CompileSignature("int(body) > 0");
  ASSERT_TRUE(p);
  auto r = EvalProgram(**p, env);
  ASSERT_FALSE(r);
  EXPECT_LT(r.error().Text().size(), 600u);
  EXPECT_EQ(r.error().Text().rfind("eval rule: int: invalid syntax: 777", 0), 0u) << r.error().Text().substr(0, 100);
  EXPECT_NE(r.error().Text().find("... (1:1)"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::classifier::expr

namespace quorvane::classifier::expr {
namespace {

TEST(ExprEnv, CallsFunction) {
  struct CallsCase {
    const char* Rule;
    bool Calls;
  } cases[] = {
      {"now() > date('2030-01-01')", true},
      {"subject contains 'x' or (now() | string()) != ''", true},
      {"any(urls, now().Year() > 2029)", true},
      {"date(headers['date']).Year() > 2029", false},
      {"subject contains 'now()'", false},
      {"let now = 1; now > 0", false},
      {"$env.now == nil", false},
  };
  for (const auto& c : cases) {
    auto p = CompileSignature(c.Rule);
    ASSERT_TRUE(p) << c.Rule;
    EXPECT_EQ(CallsFunction(**p, "now"), c.Calls) << c.Rule;
  }
}

TEST(ExprEnv, ReadsVariable) {
  struct ReadsCase {
    const char* Rule;
    bool Reads;
  } cases[] = {
      {"recipient endsWith '@x.example'", true},
      {"$env['recipient'] == ''", true},
      {"$env.subject == ''", true},  // through $env any variable may be read
      {"let r = recipient; r == ''", true},
      {"subject contains 'recipient'", false},
      {"headers['recipient'] == ''", false},
      {"from == 'a' and sender_domain == 'b'", false},
  };
  for (const auto& c : cases) {
    auto p = CompileSignature(c.Rule);
    ASSERT_TRUE(p) << c.Rule;
    EXPECT_EQ(ReadsVariable(**p, "recipient"), c.Reads) << c.Rule;
  }
  // One environment serves each recipient in turn.
  Env env = BuildEnv(TypicalMessage());
  auto p = CompileSignature("recipient == 'b@straße.example'");
  ASSERT_TRUE(p);
  EXPECT_FALSE(EvalProgram(**p, env).value());
  SetRecipient(env, "B@STRASSE.example");
  EXPECT_FALSE(EvalProgram(**p, env).value());
  SetRecipient(env, "B@Straße.Example");
  EXPECT_TRUE(EvalProgram(**p, env).value());
}

TEST(ExprAnalysis, HeadersRead) {
  struct HeadersCase {
    const char* Rule;
    std::vector<std::string> Names;
    bool Other;
  } cases[] = {
      {"headers['x-mailer'] contains 'bulk'", {"x-mailer"}, false},
      {"headers.subject == '' or 'List-Id' in headers", {"subject", "List-Id"}, false},
      {"headers?.['x-' + 'mailer'] != ''", {"x-mailer"}, false},
      {"'received' not in headers", {"received"}, false},
      {"subject contains 'headers' and url_count > 1", {}, false},
      // The map read in any other way can reach every field.
      {"headers[subject] == ''", {}, true},
      {"headers['x-' + subject] == ''", {}, true},
      {"len(headers) > 10", {}, true},
      {"any(keys(headers), # startsWith 'rec')", {}, true},
      {"string(headers) contains 'from'", {}, true},
      {"toJSON(headers) contains 'from'", {}, true},
      {"get(headers, 'received') != ''", {}, true},
      {"let h = headers; h['received'] != ''", {}, true},
      {"(headers | values() | join()) contains 'esmtp'", {}, true},
      {"headers['subject'] in headers", {"subject"}, true},
      {"$env.headers.subject == ''", {}, true},
      {"$env['subject'] == ''", {}, true},
  };
  for (const auto& c : cases) {
    auto p = CompileSignature(c.Rule);
    ASSERT_TRUE(p) << c.Rule << ": " << p.error().Text();
    auto r = HeadersRead(**p);
    EXPECT_EQ(r.Names, c.Names) << c.Rule;
    EXPECT_EQ(r.Other, c.Other) << c.Rule;
  }
}

TEST(ExprAnalysis, HasComputedPattern) {
  struct PatternCase {
    const char* Rule;
    bool Computed;
  } cases[] = {
      {"body matches 'v[i1]agra' and match(subject, 'x+') and imatch(body, 'y')", false},
      {"body matches 'cheap ' + '(pills|meds)'", false},
      {"subject | imatch('win')", false},
      {"subject contains body", false},
      {"any(split(body_text, '~~'), len(#) > 3 and match(subject, #))", true},
      {"body matches subject", true},
      {"imatch(body, 'a' + subject)", true},
      {"subject | match(lower(body))", true},
      {"let p = 'x'; body matches p", true},
  };
  for (const auto& c : cases) {
    auto p = CompileSignature(c.Rule);
    ASSERT_TRUE(p) << c.Rule << ": " << p.error().Text();
    EXPECT_EQ(HasComputedPattern(**p), c.Computed) << c.Rule;
  }
}

// With a judge that takes texts of four characters or more other than
// "common" (and whole values other than "pass"), a rule needs a particular
// text when every way it can be true tests one.
TEST(ExprAnalysis, NeedsParticularText) {
  std::vector<std::pair<Sought, std::string>> asked;
  auto particular = [&](Sought kind, std::string_view text) {
    asked.emplace_back(kind, std::string(text));
    if (kind == Sought::Value) return !text.empty() && text != "pass";
    return text.size() >= 4 && text.find("common") == std::string_view::npos;
  };
  struct NeedsCase {
    const char* Rule;
    bool Needs;
  } cases[] = {
      {"body contains 'buy viagra'", true},
      {"icontains(subject, 'Lottery') and len(body) > 10", true},
      {"any(urls, # contains 'prize.example')", true},
      {"one(urls, hasPrefix(#, 'http://prize'))", true},
      {"'exe' in attachments", true},
      {"attachments[0] == 'scr' or first(urls) endsWith '.top/'", true},
      {"headers['x-mailer'] == 'bulkmail' or lower(headers.subject) startsWith 'win big'", true},
      {"subject in ['you won', 'winner']", true},
      {"'viagra' in split(body, ' ') or 'pills' == split(body, ' ')[0]", true},
      {"body matches 'v[i1]agra'", true},
      {"imatch(body, '(cheap|discount) (pills|meds)')", true},
      {"body matches 'cheap ' + 'pills'", true},
      {"let b = body_text; b contains 'jackpot'", true},
      {"subject contains 'prize' ? body contains 'claim' : body contains 'winner'", true},
      {"false or subject contains 'jackpot'", true},
      {"body contains 'buy ' + 'viagra'", true},
      {"trim(subject)[0:20] contains 'jackpot'", true},
      {"filter(urls, # contains 'x') | any(# contains 'jackpot')", true},
      // Lengths, counts, negations and catch-alls that list what to leave out.
      {"true", false},
      {"len(subject) > 2 and not (subject contains 'dinner' or subject contains 'quarterly')", false},
      {"url_count == 0 and attachment_count < 3", false},
      {"not (body contains 'unsubscribe')", false},
      {"body not contains 'unsubscribe'", false},
      {"subject not in ['dinner on friday?', 'quarterly report']", false},
      {"subject != 'dinner'", false},
      {"len(headers['received']) > 10", false},
      {"all(urls, # contains 'jackpot')", false},
      {"none(urls, # contains 'common')", false},
      {"count(urls, # contains 'jackpot') > 0", false},
      // A test of a particular text on one side only.
      {"body contains 'jackpot' or url_count != 3", false},
      {"subject contains 'jackpot' ? true : len(body) > 5", false},
      // Texts that are not particular, or not looked for in the message.
      {"body contains 'e'", false},
      {"body contains 'very common words'", false},
      {"spf == 'pass'", false},
      {"subject == ''", false},
      {"'jackpot' contains subject", false},
      {"'jackpot won' contains 'jackpot'", false},
      {"replace(body, 'a', 'jackpot') contains 'jackpot'", false},
      {"(subject + ' jackpot') contains 'jackpot'", false},
      {"body contains subject", false},
      {"any(['jackpot', 'winner'], body contains #)", false},
      {"'prize' in headers", false},
      {"body matches '.{3}'", false},
      {"body matches 'jackpot|.'", false},
      {"body matches 'commonword'", false},
      {"imatch(body, '[a-z]+ ' + 'common')", false},
      {"body matches subject", false},
  };
  for (const auto& c : cases) {
    auto p = CompileSignature(c.Rule);
    ASSERT_TRUE(p) << c.Rule << ": " << p.error().Text();
    EXPECT_EQ(NeedsParticularText(**p, particular), c.Needs) << c.Rule;
  }
  // What the judge is asked: texts as written, whole values as such, and the
  // literals a pattern needs, lower-cased.
  auto judged = [&](const char* rule) {
    asked.clear();
    auto p = CompileSignature(rule);
    EXPECT_TRUE(p) << rule;
    if (p) NeedsParticularText(**p, particular);
    std::sort(asked.begin(), asked.end());
    return asked;
  };
  using Asked = std::vector<std::pair<Sought, std::string>>;
  EXPECT_EQ(judged("icontains(subject, 'Lottery')"), (Asked{{Sought::Text, "Lottery"}}));
  EXPECT_EQ(judged("'exe' in attachments"), (Asked{{Sought::Value, "exe"}}));
  EXPECT_EQ(judged("'exe' in split(body, '.')"), (Asked{{Sought::Text, "exe"}}));
  EXPECT_EQ(judged("body matches 'Jack(pot|ass)'"), (Asked{{Sought::Text, "jackass"}, {Sought::Text, "jackpot"}}));
}

}  // namespace
}  // namespace quorvane::classifier::expr
