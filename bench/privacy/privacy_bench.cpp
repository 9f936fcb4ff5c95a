// Cost of pseudonymizing hostile texts: each shape at 1 and 4 MiB, so that
// the time per byte shows whether the work grows with the text's length
// alone (the fitted complexity is reported as well), and the cut of a
// 25 MiB text body before it is shown to a model.

#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "domain/model_text.hpp"
#include "privacy/privacy.hpp"

namespace privacy = quorvane::privacy;
namespace d = quorvane::domain;
using quorvane::base::Context;
using quorvane::base::Result;

namespace {

class Repo final : public quorvane::ports::PseudonymRepo {
 public:
  Result<std::optional<std::string>> Reverse(const Context&, std::string_view) override {
    return std::optional<std::string>();
  }
  Result<std::string> TokenFor(const Context&, std::string_view real) override {
    auto [it, added] = tokens_.try_emplace(std::string(real), "");
    if (added) it->second = "T-" + std::to_string(tokens_.size());
    return it->second;
  }

 private:
  std::map<std::string, std::string> tokens_;
};

std::string Repeat(std::string_view unit, size_t bytes) {
  std::string s;
  s.reserve(bytes + unit.size());
  while (s.size() < bytes) s += unit;
  return s;
}

std::string RandomRun(std::string_view alphabet, size_t bytes, size_t word) {
  std::mt19937 rng(7);
  std::string s;
  s.reserve(bytes);
  while (s.size() < bytes) {
    s.push_back(alphabet[rng() % alphabet.size()]);
    if (word > 0 && s.size() % word == 0) s.push_back(' ');
  }
  return s;
}

const std::string B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Shape(int shape, size_t bytes) {
  switch (shape) {
    case 0: {  // ordinary mail: an address and a phone number on every line
      std::string s;
      for (size_t i = 0; s.size() < bytes; ++i)
        s += "offer to x" + std::to_string(i % 1000) + "@d.se, call 070-123 45 67\r\n";
      return s;
    }
    case 1: return Repeat("@", bytes);
    case 2: return Repeat("1%40", bytes);
    case 3: return Repeat("a@b", bytes);
    case 4: return Repeat(")", bytes) + "a@corp.example";
    case 5: return Repeat("\"", bytes) + "@corp.example";
    case 6: return Repeat("x at ", bytes);
    case 7: return Repeat("a dot ", bytes) + "at corp dot example";
    case 8: return Repeat("a @ ", bytes);
    case 9: return Repeat("<b>", bytes) + "@corp.example";
    case 10: return RandomRun(B64, bytes, 0);
    case 11: return RandomRun(B64, bytes, 24);
    case 12: return "&" + Repeat("amp;", bytes) + "#64;";
    case 13: return "https://x.example/" + Repeat("a/", bytes) + "?e=a@corp.example";
    case 14: return Repeat("https://a.example/p;q=a@corp.example?x=1 ", bytes);
    case 15: return Repeat("\xE6\xBC\xA2\xE5\xAD\x97", bytes);  // CJK without blanks
    default: return {};
  }
}

const char* Names[] = {"mail",       "at_signs",  "percent", "glued", "parens",     "quotes",
                       "at_words",   "dot_words", "spaced",  "tags",  "base64_run", "base64_words",
                       "references", "long_link", "links",   "cjk"};

void BM_Redact(benchmark::State& state) {
  const int shape = static_cast<int>(state.range(0));
  const std::string text = Shape(shape, static_cast<size_t>(state.range(1)));
  state.SetLabel(Names[shape]);
  privacy::Pseudonymizer p(std::make_shared<Repo>());
  for (auto _ : state) {
    auto r = p.RedactString(Context(), text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.SetComplexityN(static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Redact)
    ->ArgsProduct({benchmark::CreateDenseRange(0, 15, 1), {1 << 20, 4 << 20}})
    ->Unit(benchmark::kMillisecond);

// The cut of a text body of the largest size the mail path keeps, as the
// classifier makes its embedding text for every message.
void BM_BodyForModel(benchmark::State& state) {
  const std::string text = state.range(0) == 0 ? Repeat("offer to x@d.se, call now\r\n", d::BodyCap)
                                               : Repeat("\xE6\xBC\xA2\xE5\xAD\x97", d::BodyCap);
  for (auto _ : state) benchmark::DoNotOptimize(d::BodyForModel(text));
}
BENCHMARK(BM_BodyForModel)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
