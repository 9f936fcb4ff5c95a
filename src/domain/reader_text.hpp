#pragma once
// Text as a mail reader shows it. What is looked for in a message's texts
// (an address, in any spelling) is looked for in this form, so that no
// encoding hides it.

#include <string>
#include <string_view>

namespace quorvane::domain {

// Header text with its RFC 2047 encoded words decoded: each word by itself
// (a padded word ends where it ends), the blanks between two adjacent encoded
// words dropped, and the bytes of adjacent words in one character set joined
// before they are converted, so that a character split between two words
// comes out whole. Encoded words inside a word are decoded too. Text outside
// the words is unchanged; what does not convert becomes U+FFFD.
std::string DecodeEncodedWords(std::string_view text);

// The text as a reader sees it: encoded words decoded, HTML character
// references decoded however often they were encoded, invisible format
// characters (soft hyphen, zero-width space, direction marks, word joiner)
// dropped, a space other than the ASCII one beside an at sign dropped,
// compatibility forms folded (NFKC: the full-width and small at signs become
// "@", no-break and other wide spaces a space, decomposed letters composed)
// and typographic apostrophes written "'". Invalid UTF-8 becomes U+FFFD.
// Applied again to its own result it changes nothing a reader would see.
std::string ReaderText(std::string_view text);

}  // namespace quorvane::domain
