#pragma once
// The mail trace in words a recipient understands: one sentence per
// recorded decision.

#include <string>
#include <string_view>

#include "domain/domain.hpp"

namespace quorvane::web {

// The sentence for one decision; it reads only the action, score, verdict,
// reason text and greylist state.
std::string TraceReason(const domain::Decision& d);

// The text with its first code point lower-cased; the rest unchanged.
std::string LowerFirstCodePoint(std::string_view s);

}  // namespace quorvane::web
