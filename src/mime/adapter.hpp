#pragma once
// The one adapter over the MIME library: decoded top-level headers, the text
// and HTML bodies in UTF-8 and the attachment parts of one raw message. Used
// by the message file parser and the IMAP client.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/throttle.hpp"
#include "ports/ports.hpp"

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
  unsigned LimitsMet = 0;  // LimitMet bits
};

// What the MIME library builds of one message, far beyond any real message:
// header fields and header bytes over all its header blocks (its own, its
// parts' and its attached messages'), MIME parts, and multiparts nested in
// multiparts (the library itself stops nesting at 1,024 and hides what lies
// deeper). The limits bound structure, never what the classifier reads:
// past the field limits a header block keeps the last of its Content-Type,
// Content-Disposition and Content-Transfer-Encoding fields, and the
// message's own further fields are kept as the text of one field,
// CarrierField; from the part past the part limit, or from the multipart
// past the nesting limit, the rest of the message is added to its text body
// as it stands.
inline constexpr size_t MaxHeaderFields = 10'000;
inline constexpr size_t MaxHeaderBytes = 1 << 20;
inline constexpr size_t MaxParts = 2'000;
inline constexpr size_t MaxNesting = 100;
// Fields one header block may add past the field limits: its three
// structural fields and a carrier field.
inline constexpr size_t MaxBlockFieldsPastLimits = 4;
inline constexpr std::string_view CarrierField = "X-Quorvane-Overflow";

// The limits a message met, as the bits of MimeMessage::LimitsMet.
enum LimitMet : unsigned {
  HeaderFieldsMet = 1U << 0,
  HeaderBytesMet = 1U << 1,
  PartsMet = 1U << 2,
  NestingMet = 1U << 3,
};

// The names of the limits in a set of LimitMet bits, as the log gives them:
// "header fields, parts".
std::string LimitNames(unsigned met);

// Reports the messages that met the limits: one warning per message naming
// them, at most one a second, each counting the messages left unreported
// since the one before. Safe from any thread.
class LimitReport {
 public:
  explicit LimitReport(std::shared_ptr<ports::Logger> log);
  void Met(unsigned met);

 private:
  std::shared_ptr<ports::Logger> log_;
  base::Throttle every_{std::chrono::seconds(1)};
};

// Parses one whole message, within the limits above; a message that met any
// of them is reported to limits, when given. Fails when the bytes hold no
// message header at all; anything inside a readable message that is broken
// is absorbed.
base::Result<MimeMessage> ParseMime(std::string_view raw, LimitReport* limits = nullptr);

// Plain text of an HTML document: tags dropped, script and style left out,
// block elements as line breaks, character references decoded.
std::string HtmlToText(std::string_view html);

}  // namespace quorvane::mime
