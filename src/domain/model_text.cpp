#include "domain/model_text.hpp"

#include "base/text.hpp"
#include "domain/addresses.hpp"
#include "domain/reader_text.hpp"

namespace quorvane::domain {

std::string BodyForModel(std::string_view text) {
  constexpr size_t Want = PromptBodyChars + 1;
  // Far more than Want characters of any text a reader sees, unless
  // references spell them: then less is shown.
  constexpr size_t ReadBytes = 4 * Want + (64 << 10);
  size_t end = 0;
  for (size_t chars = 0; end < text.size() && chars < Want; ++chars) (void)base::NextRune(text, end);
  if (end >= text.size()) return std::string(text);
  const std::string_view head = base::CutUtf8(text, ReadBytes);
  const bool more = head.size() < text.size();
  std::string read = ReaderText(head);
  size_t at = 0;
  for (size_t chars = 0; at < read.size() && chars < Want; ++chars) (void)base::NextRune(read, at);
  if (at >= read.size() && !more) return read;
  const std::string_view kept(read.data(), CutOutsidePieces(read, at, more));
  // White space before the cut goes with it.
  const std::string_view trimmed = base::TrimSpace(kept);
  if (trimmed.empty()) return {};
  return std::string(kept.substr(0, static_cast<size_t>(trimmed.data() - kept.data()) + trimmed.size()));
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
