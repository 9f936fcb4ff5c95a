#include "domain/model_text.hpp"

#include "base/text.hpp"

namespace quorvane::domain {

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Whether a run may hold an address: an at sign as written, in its
// full-width or small form, percent-encoded or as a character reference.
bool MayHoldAddress(std::string_view run) {
  return run.find_first_of("@%&") != std::string_view::npos ||
         run.find("\xEF\xBC\xA0") != std::string_view::npos ||  // U+FF20
         run.find("\xEF\xB9\xAB") != std::string_view::npos;    // U+FE6B
}

}  // namespace

std::string_view BodyForModel(std::string_view text) {
  constexpr size_t Reach = 1024;  // far beyond the longest address
  size_t end = 0;
  for (size_t chars = 0; end < text.size() && chars <= PromptBodyChars; ++chars) (void)base::NextRune(text, end);
  if (end >= text.size()) return text;
  size_t run_end = end;
  while (run_end < text.size() && !IsBlank(text[run_end])) ++run_end;
  if (run_end - end <= Reach) return text.substr(0, run_end);
  size_t run_start = end;
  while (run_start > 0 && !IsBlank(text[run_start - 1])) --run_start;
  if (!MayHoldAddress(text.substr(run_start, run_end - run_start))) return text.substr(0, end);
  while (run_start > 0 && IsBlank(text[run_start - 1])) --run_start;
  return text.substr(0, run_start);
}

std::string EmbeddingText(const Message& msg) {
  std::string t;
  if (!msg.Subject.empty()) {
    t += msg.Subject;
    t += '\n';
  }
  t += BodyForModel(msg.TextBody());
  return std::string(base::TrimSpace(t));
}

}  // namespace quorvane::domain
