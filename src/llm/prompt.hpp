#pragma once
// What the system says to a language model and how it reads the answer: the
// fixed system prompt, the user prompts for one message or for a sender with
// sample messages, and the verdict JSON the model must return. Messages reach
// the prompt builders already pseudonymized; the builders keep one safeguard
// of their own on the sender address.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "domain/domain.hpp"

namespace quorvane::llm {

// Thirteen lines, no line feed after the last.
const std::string& SystemPrompt();

std::string ClassifyContentPrompt(const domain::Message& msg);
std::string ClassifySenderPrompt(std::string_view address, std::string_view domain,
                                 const std::vector<domain::Message>& samples);
// Appends the feature lines of one message, each ended by a line feed.
void WriteMessageFeatures(std::string& out, const domain::Message& msg);

// Every address whose local part is not a pseudonym token ("T-" and digits)
// becomes "[redacted-address]@" and its domain as written.
std::string ScrubAddress(std::string_view text);

// The first n items and "…(+k more)" when there are more than n.
std::vector<std::string> TruncateList(const std::vector<std::string>& items, size_t n);
// The first n code points and " …[truncated]" when the text has more; a cut
// text has its invalid UTF-8 bytes replaced by U+FFFD.
std::string TruncateWithNote(std::string_view text, size_t n);
std::string ValueOrUnknown(std::string_view s);  // "(unknown)" when empty
std::string ValueOrNone(std::string_view s);     // "none" when empty

// The verdict object in the answer text, normalised: label and verdict
// outside their sets become "unknown", confidence is clamped to [0, 1],
// signatures with neither name nor expression are dropped. Errors:
// "llm: no JSON object found in response: %q", "llm: parse verdict JSON: ...",
// "llm: response JSON contained no label or verdict".
base::Result<domain::LLMVerdict> ParseVerdict(std::string_view answer);

// The first balanced JSON object after fence removal, or nothing. Only the
// first "{" is tried; braces inside strings do not count.
std::optional<std::string> ExtractJSON(std::string_view text);
// Removes an opening fence at the very start and a closing fence at the very
// end when the text holds three backticks anywhere.
std::string StripCodeFences(std::string_view text);

}  // namespace quorvane::llm
