// Model answers are outside input: the object finder and the verdict parser
// must neither crash nor hang on any text, and what the finder returns must be
// a balanced piece of the (fence-stripped) input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "llm/prompt.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto object = quorvane::llm::ExtractJSON(text);
  if (object) {
    if (object->size() < 2 || object->front() != '{' || object->back() != '}') std::abort();
    if (quorvane::llm::StripCodeFences(text).find(*object) == std::string::npos) std::abort();
  }
  auto verdict = quorvane::llm::ParseVerdict(text);
  if (verdict) {
    if (!(verdict->Confidence >= 0 && verdict->Confidence <= 1)) std::abort();
    using quorvane::domain::Label;
    if (verdict->Label != Label::Ham && verdict->Label != Label::Spam && verdict->Label != Label::Unknown) std::abort();
  }
  return 0;
}
