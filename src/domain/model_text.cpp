#include "domain/model_text.hpp"

#include "base/text.hpp"
#include "domain/addresses.hpp"
#include "domain/reader_text.hpp"

namespace quorvane::domain {
namespace {

// Whether a character may begin or belong to a spelling of the at sign: an
// at sign of any width, a reference or percent escape, or an ASCII or
// full-width letter or digit (the spelled-out and Base64 forms).
bool MaySpellAnAtSign(char32_t r) {
  if (r < 0x80) {
    const char c = static_cast<char>(r);
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '@' || c == '%' || c == '&';
  }
  return r == 0xFE6B || (r >= 0xFF01 && r <= 0xFF5E);
}

// Whether what follows the part that was read could make the run without
// blanks that it continues an address: a spelling of the at sign in the rest
// of that run, or right after the blanks that end it.
bool RestMaySpellAnAtSign(std::string_view rest) {
  bool blanks = false;
  for (size_t i = 0; i < rest.size();) {
    const char32_t r = base::NextRune(rest, i);
    if (base::IsSpace(r)) {
      blanks = true;
      continue;
    }
    if (MaySpellAnAtSign(r)) return true;
    if (blanks) return false;
  }
  return false;
}

}  // namespace

std::string BodyForModel(std::string_view text) {
  constexpr size_t Want = PromptBodyChars + 1;
  // Far more than Want characters of any text a reader sees, unless
  // references spell them: then less is shown.
  constexpr size_t ReadBytes = 4 * Want + (64 << 10);
  size_t end = 0;
  for (size_t chars = 0; end < text.size() && chars < Want; ++chars) (void)base::NextRune(text, end);
  if (end >= text.size()) return std::string(text);
  const std::string_view head = base::CutUtf8(text, ReadBytes);
  // A run without blanks longer than what is read (text written without
  // spaces) is still cut where the prompt ends when its rest cannot make it
  // an address.
  const bool more = head.size() < text.size() && RestMaySpellAnAtSign(text.substr(head.size()));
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
