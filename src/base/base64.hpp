#pragma once
// Base64: the standard alphabet with padding, and the URL-safe alphabet
// without padding (tokens in links and cookies).

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::base {

std::string Base64Encode(std::string_view data);
std::string Base64urlEncode(std::string_view data);  // no padding

// Refuse characters outside the alphabet and wrong padding; line breaks
// (CR, LF) are skipped.
std::optional<std::string> Base64Decode(std::string_view text);
std::optional<std::string> Base64urlDecode(std::string_view text);  // padding refused

}  // namespace quorvane::base
