// Rule compilation and evaluation against one environment built from a 50 KB message, and
// the environment of 4 MiB bodies by the kind of their bytes.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "classifier/expr/expr.hpp"

namespace {

using namespace quorvane::classifier::expr;
namespace domain = quorvane::domain;

// Builds the same message on every call. The body comes from a 32-bit unsigned recurrence seeded
// with 12345 that wraps on overflow, so the word order is fixed from run to run. Words are picked
// from bits 16 and up, and a word is followed by ".\n" when bits 8 and up are divisible by 13,
// otherwise by a space. The loop stops at the first length of at least 51,200 bytes, so the body
// ends a little past 50 KiB.
domain::Message BigMessage() {
  static const char* words[] = {"the",   "offer",  "Account", "please", "verify", "your",  "details", "today",
                                "money", "Winner", "click",   "here",   "to",     "and",   "of",      "newsletter",
                                "best",  "price",  "meeting", "notes",  "Team",   "report"};
  domain::Message m;
  m.Envelope.ClientIP = *quorvane::base::ParseIp("203.0.113.9");
  m.Envelope.Helo = "mail.Example.net";
  m.Envelope.MailFrom = "News@Example.net";
  m.Envelope.SenderDomain = "Example.net";
  m.Envelope.Recipient = "someone@our.example";
  m.Subject = "Your weekly Team report and best price";
  std::string body;
  unsigned x = 12345;
  while (body.size() < 50 * 1024) {
    x = x * 1103515245 + 12345;
    // sizeof words / sizeof *words is the array's element count (22), so the index always stays in
    // range.
    body += words[(x >> 16) % (sizeof words / sizeof *words)];
    body += (x >> 8) % 13 == 0 ? ".\n" : " ";
  }
  m.BodyText = body;
  // Twelve URLs make the rules' url_count > 10 test true for this message, so the any(...) scan
  // joined to it is also evaluated.
  for (int i = 0; i < 12; ++i)
    m.URLs.push_back("https://Link" + std::to_string(i) + ".example.com/track?id=" + std::to_string(i));
  // Each header name maps to a list of values; Received carries three values.
  m.Headers = {{"X-Mailer", {"Campaign Mailer 4.1"}},
               {"List-Unsubscribe", {"<mailto:unsub@example.net>"}},
               {"Received", {"from a", "from b", "from c"}},
               {"Message-Id", {"<abc@example.net>"}},
               {"Content-Type", {"multipart/alternative"}}};
  m.Attachments = {{"report.PDF", "application/pdf", 1000}};
  m.AuthResults = {"pass", "pass", "none"};
  return m;
}

// 500 rules of the kinds operators and the model write: subject and sender
// tests, header lookups, URL scans, a share of body scans and patterns.
std::vector<std::string> TypicalRules() {
  std::vector<std::string> rules;
  // Every pass pushes exactly one rule, so i runs from 0 to 499 and each of the twenty cases of i
  // % 20 yields 25 rules; cases 0 to 2 share one form, giving 75 subject-contains rules. Appending
  // n to each literal keeps every rule text distinct.
  for (int i = 0; rules.size() < 500; ++i) {
    std::string n = std::to_string(i);
    switch (i % 20) {
      case 0:
      case 1:
      case 2: rules.push_back("subject contains 'lottery" + n + "'"); break;
      case 3: rules.push_back("icontains(subject, 'Free Gift " + n + "')"); break;
      // The C++ literal puts two backslash characters before s into the rule text, as in case 12.
      case 4: rules.push_back("subject matches '(?:free|cheap)\\\\s+pills" + n + "'"); break;
      case 5: rules.push_back("any(urls, # contains 'bad" + n + ".xyz')"); break;
      case 6: rules.push_back("headers['x-mailer'] contains 'bulk" + n + "'"); break;
      case 7: rules.push_back("'list-unsubscribe' in headers && sender_domain endsWith '.ru" + n + "'"); break;
      case 8:
        rules.push_back("from startsWith 'promo" + n + "@' or sender_domain in ['spam" + n +
                        ".example', 'junk.example']");
        break;
      case 9: rules.push_back("spf == 'fail' and dmarc != 'pass' and helo contains 'dyn" + n + "'"); break;
      case 10:
        rules.push_back("url_count > 10 && any(urls, # matches '^http://[0-9.]+/') && subject contains '" + n + "'");
        break;
      case 11: rules.push_back("'exe' in attachments or any(attachments, # in ['scr', 'js" + n + "'])"); break;
      case 12: rules.push_back("match(subject, 'invoice\\\\s*#?" + n + "')"); break;
      case 13:
        rules.push_back("headers['content-type'] startsWith 'text/html' && recipient endsWith '@x" + n + ".example'");
        break;
      case 14: rules.push_back("body contains 'wire transfer " + n + "'"); break;
      case 15: rules.push_back("not (subject contains 'report') and headers['x-spam" + n + "'] != ''"); break;
      case 16: rules.push_back("client_ip startsWith '198.51." + n + ".'"); break;
      case 17: rules.push_back("len(subject) > 200 || count(urls, # contains 'track') > 20 + " + n); break;
      case 18: rules.push_back("imatch(subject, '^re: ?re: ?fwd" + n + "')"); break;
      case 19:
        // Of the 25 case-19 values of i (19, 39, ... 499), the nine with i % 60 == 19 (19, 79, ...
        // 499) get the body regex, whose quantifier asks for n hex digits; the other sixteen get
        // the dkim test.
        rules.push_back(i % 60 == 19 ? "body matches 'bitcoin wallet [0-9a-f]{" + n + "}'"
                                     : "dkim != 'pass' && body_text contains 'unsubscribe " + n + "'");
        break;
    }
  }
  return rules;
}

void BmCompile500(benchmark::State& state) {
  auto rules = TypicalRules();
  // One iteration compiles all 500 rules, so the items rate counts rules, not iterations.
  for (auto _ : state) {
    for (const auto& r : rules) {
      auto p = CompileSignature(r);
      // A rule that fails to compile marks the run as an error with its message, instead of timing
      // a partial set.
      if (!p) state.SkipWithError(p.error().Text().c_str());
      benchmark::DoNotOptimize(p);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(rules.size()));
}
BENCHMARK(BmCompile500)->Unit(benchmark::kMillisecond);

void BmBuildEnv50Kb(benchmark::State& state) {
  // The message is built once outside the timed loop, so only BuildEnv is measured.
  auto msg = BigMessage();
  for (auto _ : state) benchmark::DoNotOptimize(BuildEnv(msg));
}
BENCHMARK(BmBuildEnv50Kb)->Unit(benchmark::kMicrosecond);

// The rule environment of a 4 MiB body by the kind of its bytes: ASCII
// text, invalid UTF-8 (every byte becomes U+FFFD, three bytes), Cyrillic
// (two-byte letters that change case) and CJK (three-byte letters that
// do not). A quarter of the time per iteration is the cost per MiB of body.
std::string BodyOfKind(int kind, size_t size) {
  static constexpr std::string_view pieces[] = {"Hello World, the offer ", "\xff", "\xd0\x9f\xd1\x80\xd0\x98\xd0\xb2 ",
                                                "\xe4\xbd\xa0\xe5\xa5\xbd "};
  // kind indexes the four pieces directly, so it must be 0 to 3, which is the range registered for
  // this benchmark below.
  const std::string_view piece = pieces[kind];
  std::string body;
  // Whole pieces are appended and the result is never cut back, so the body ends at the first
  // multiple of the piece length that reaches size; reserving one extra piece covers that
  // overshoot. With the one-byte piece the body is exactly size bytes.
  body.reserve(size + piece.size());
  while (body.size() < size) body.append(piece);
  return body;
}

void BmBuildEnvBody(benchmark::State& state) {
  domain::Message msg = BigMessage();
  // size_t{4} << 20 is 4,194,304 bytes.
  msg.BodyText = BodyOfKind(static_cast<int>(state.range(0)), size_t{4} << 20);
  for (auto _ : state) benchmark::DoNotOptimize(BuildEnv(msg));
  // The byte rate is reckoned against the body length alone, though BuildEnv also handles the
  // other fields of the message.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(msg.BodyText.size()));
}
BENCHMARK(BmBuildEnvBody)->ArgName("kind")->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BmEvaluate500(benchmark::State& state) {
  auto rules = TypicalRules();
  // Compilation and the environment are done before the timed loop, so only EvalProgram is
  // measured.
  std::vector<std::shared_ptr<const Program>> progs;
  for (const auto& r : rules) progs.push_back(*CompileSignature(r));
  const Env env = BuildEnv(BigMessage());
  int matched = 0;
  for (auto _ : state) {
    // Reset in each iteration so the counter reports one pass over the rules rather than a running
    // total.
    matched = 0;
    for (const auto& p : progs) {
      auto r = EvalProgram(*p, env);
      if (!r) state.SkipWithError(r.error().Text().c_str());
      // A rule whose evaluation failed counts as not matched through value_or(false), after the
      // error has been reported.
      matched += r.value_or(false) ? 1 : 0;
    }
    benchmark::DoNotOptimize(matched);
  }
  // Holds the count from the last iteration.
  state.counters["matched"] = matched;
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(progs.size()));
}
BENCHMARK(BmEvaluate500)->Unit(benchmark::kMicrosecond);

}  // namespace
