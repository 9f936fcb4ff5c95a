#pragma once
// The scan that keeps what the MIME library builds of one message within the
// limits of adapter.hpp, without taking any text away from the message.
// Internal to the adapter.

#include <gmime/gmime.h>

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::mime {

struct Shaped {
  std::optional<std::string> Text;  // the bytes to hand to the library; none: the message as it is
  std::string Carried;              // the value of the message's own carrier field, unfolded; empty: none
  std::string_view Rest;            // the message past the part or nesting limit, as text
  unsigned Met = 0;                 // the limits the message met (LimitMet bits)
};

// Reads the message's structure as the library will read it (its own
// Content-Type parser, its boundary rules) and keeps what lies past a limit
// out of the structure the library builds, as text:
//   - past the field or byte limit a header block keeps the last of its
//     Content-Type, Content-Disposition and Content-Transfer-Encoding fields
//     (short ones) at its end. The text of its other fields goes to the
//     value of the message's carrier field (Carried) when the block is the
//     message's own header; to continuation lines of a CarrierField field at
//     the block's end when the library might read the block as text; and
//     nowhere when it is surely the header of a part or of an attached
//     message, which nothing but the library reads;
//   - the library reads the message up to the boundary line that would pass
//     the part limit, or up to the end of the header of the multipart that
//     would pass the nesting limit; the rest of it is Rest, text for the
//     message's text body, wherever the library would have put it (even in
//     an attached message, which the classifier does not read).
// Where the library could read a header block more than one way, the scan
// counts every reading, so that it never finds fewer fields or parts than
// the library would build.
Shaped ShapeWithinLimits(std::string_view raw, GMimeParserOptions* opts);

}  // namespace quorvane::mime
