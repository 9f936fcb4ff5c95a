#pragma once
// The one adapter over the MIME library: decoded top-level headers, the text
// and HTML bodies in UTF-8 and the attachment parts of one raw message. Used
// by the message file parser and the IMAP client.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace quorvane::mime {

struct HeaderField {
  std::string Name;   // as written
  std::string Value;  // unfolded, encoded words decoded, UTF-8
};

struct AttachmentPart {
  std::string Filename;     // RFC 2231 / encoded-word names decoded
  std::string ContentType;  // "type/subtype", lower case, no parameters
  int64_t Size = 0;         // bytes of decoded content
};

struct MimeMessage {
  std::vector<HeaderField> Headers;  // top-level header only, in order
  std::string Text;                  // the plain-text body (derived from the HTML when there is no text part)
  std::string Html;                  // the HTML body, empty when none
  bool HasTextPart = false;
  std::vector<AttachmentPart> Attachments;
};

// What one message may hold, far beyond any real message: header fields and
// header bytes over all its header blocks (its own, its parts' and its
// attached messages'), and MIME parts. Fields past the limits are left out,
// and the message ends before the part past the limit.
inline constexpr size_t MaxHeaderFields = 10'000;
inline constexpr size_t MaxHeaderBytes = 1 << 20;
inline constexpr size_t MaxParts = 2'000;

// Parses one whole message, within the limits above. Fails when the bytes
// hold no message header at all; anything inside a readable message that is
// broken is absorbed.
base::Result<MimeMessage> ParseMime(std::string_view raw);

// Plain text of an HTML document: tags dropped, script and style left out,
// block elements as line breaks, character references decoded.
std::string HtmlToText(std::string_view html);

}  // namespace quorvane::mime
