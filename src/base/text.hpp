#pragma once
// Text helpers shared by every component.

#include <string>
#include <string_view>

namespace quorvane::base {

// Canonical header name: first letter and every letter after a hyphen upper
// case, the rest lower case; a name with a blank or a character not allowed
// in a header field name is returned exactly as given.
std::string canonical_header(std::string_view name);

// The text after the last "@", lower-cased (all Unicode letters); empty when
// there is no "@" or nothing follows it.
std::string domain_of(std::string_view address);

// Unicode lower-casing of UTF-8 text (invalid bytes become U+FFFD).
std::string to_lower_utf8(std::string_view s);
// Replaces invalid UTF-8 sequences by U+FFFD; valid text is returned unchanged.
std::string valid_utf8(std::string_view s);
bool is_valid_utf8(std::string_view s);

// Go-style %q: a double-quoted string with escapes.
std::string quote(std::string_view s);

}  // namespace quorvane::base
