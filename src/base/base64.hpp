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

// What text holds as Base64 in either alphabet, read as leniently as mail
// readers do: other characters skipped, the first "=" ending it, the bits of
// an incomplete last group dropped.
std::string Base64DecodeLenient(std::string_view text);

}  // namespace quorvane::base
