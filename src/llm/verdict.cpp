/*
 * Pulls the verdict object out of a model's free-text answer and turns it into a domain verdict.
 * StripCodeFences removes a Markdown fence around the text, and ExtractJSON cuts out the first
 * balanced object. ParseVerdict binds that object to the wire records and normalises label,
 * verdict, confidence and signatures. The two fence patterns are compiled once and shared.
 */
#include <re2/re2.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/json_fields.hpp"
#include "llm/prompt.hpp"

namespace quorvane::llm {

namespace {

namespace d = domain;

const RE2& OpeningFence() {
  // Anchored at the start of the text: optional blanks, three or more backticks, an optional
  // language tag and the end of that line. E.g. "```json\n{...}\n```" loses "```json\n" here and
  // "\n```" to the closing pattern.
  static const RE2 re(R"(^[ \t]*`{3,}[A-Za-z0-9_\-]*[ \t]*\r?\n)", RE2::Quiet);
  return re;
}
const RE2& ClosingFence() {
  static const RE2 re(R"(\r?\n[ \t]*`{3,}[ \t]*$)", RE2::Quiet);
  return re;
}

// Forces both patterns to compile during static initialisation rather than on first use; the value
// itself is never read.
[[maybe_unused]] const bool patterns_ready = [] { return OpeningFence().ok() && ClosingFence().ok(); }();

// Code points of the answer quoted in the no-object error.
constexpr size_t QuotedAnswerChars = 200;

// An answer's rules, and the object as a whole is the verdict.
constexpr base::JsonRules VerdictRules{.Whole = "the verdict"};

struct WireSignature {
  std::string Name, Expr, Evidence;
  double Weight = 0;
  void BindJSON(base::JsonFields& f) {
    f.Text("name", Name);
    f.Text("expr", Expr);
    f.Real("weight", Weight);
    f.Text("evidence", Evidence);
  }
};

struct WireVerdict {
  std::string Label, Verdict, Rationale;
  double Confidence = 0;
  std::vector<WireSignature> Signatures;
  void BindJSON(base::JsonFields& f) {
    f.Text("label", Label);
    f.Text("verdict", Verdict);
    f.Real("confidence", Confidence);
    f.Text("rationale", Rationale);
    f.ObjectList("signatures", Signatures);
  }
};

// The model's word, trimmed and lower-cased, when it is one of `allowed`;
// Unknown for anything else.
template <class E>
E Normalize(std::string_view s, std::initializer_list<E> allowed) {
  // A value that Parse accepts but that is not in the allowed list still becomes Unknown.
  const auto v = d::Parse<E>(base::ToLowerUtf8(base::TrimSpace(s)));
  if (v && std::find(allowed.begin(), allowed.end(), *v) != allowed.end()) return *v;
  return E::Unknown;
}

}  // namespace

std::string StripCodeFences(std::string_view text) {
  std::string s(text);
  // Text without three backticks is returned untouched, skipping both regex passes.
  if (s.find("```") == std::string::npos) return s;
  RE2::Replace(&s, OpeningFence(), "");
  RE2::Replace(&s, ClosingFence(), "");
  return s;
}

std::optional<std::string> ExtractJSON(std::string_view text) {
  std::string s = StripCodeFences(text);
  size_t start = s.find('{');
  if (start == std::string::npos) return std::nullopt;
  int depth = 0;
  bool in_string = false, escaped = false;
  // Depth counts braces outside strings, and the object ends at the brace that closes depth 1.
  // E.g. `ok {"a":"}"} more` yields `{"a":"}"}`, because the brace inside the string is skipped.
  for (size_t i = start; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (depth == 1) return s.substr(start, i - start + 1);
      --depth;
    }
  }
  // Unbalanced from the first brace; no later brace is tried.
  return std::nullopt;
}

base::Result<d::LLMVerdict> ParseVerdict(std::string_view answer) {
  auto object = ExtractJSON(answer);
  if (!object) {
    return base::Fail(fmt::format("llm: no JSON object found in response: {}",
                                  base::Quote(TruncateWithNote(answer, QuotedAnswerChars))));
  }
  WireVerdict wire;
  if (auto st = base::ReadJson(*object, wire, VerdictRules); !st)
    return base::FailWrap(st.error(), "llm: parse verdict JSON");
  // Either label or verdict is enough; an object with neither is an error rather than an
  // all-unknown verdict.
  if (base::TrimSpace(wire.Label).empty() && base::TrimSpace(wire.Verdict).empty()) {
    return base::Fail("llm: response JSON contained no label or verdict");
  }

  d::LLMVerdict v;
  v.Label = Normalize(wire.Label, {d::Label::Ham, d::Label::Spam});
  v.Verdict = Normalize(wire.Verdict, {d::Verdict::Allow, d::Verdict::Deny, d::Verdict::Watch});
  v.Confidence = std::clamp(wire.Confidence, 0.0, 1.0);
  v.Rationale = std::string(base::TrimSpace(wire.Rationale));
  // Weights are kept as given, unlike confidence; every kept signature starts enabled and is
  // marked as coming from the model.
  for (const auto& ws : wire.Signatures) {
    d::Signature sig;
    sig.Name = std::string(base::TrimSpace(ws.Name));
    sig.Expr = std::string(base::TrimSpace(ws.Expr));
    if (sig.Name.empty() && sig.Expr.empty()) continue;
    sig.Weight = ws.Weight;
    sig.Evidence = std::string(base::TrimSpace(ws.Evidence));
    sig.Enabled = true;
    sig.Source = d::Source::Llm;
    v.Signatures.push_back(std::move(sig));
  }
  return v;
}

}  // namespace quorvane::llm
