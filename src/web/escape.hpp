#pragma once
// Escaping of values placed into HTML, by where in the page they stand.

#include <string>
#include <string_view>

namespace quorvane::web {

enum class EscapeContext {
  Text,       // element text, also inside <title> and <textarea>
  Attribute,  // a quoted attribute value
  Url,        // the start of a quoted URL attribute (href, src, action, ...)
  UrlPart,    // a URL attribute after its start, before any "?" or "#"
  UrlQuery,   // a URL attribute's query or fragment
};

// The value made safe for its context. Invalid UTF-8 becomes U+FFFD in every
// context. A URL whose scheme is not http, https or mailto is replaced by
// "#ZgotmplZ", so a javascript: or data: link never reaches the page.
std::string Escape(EscapeContext ctx, std::string_view value);

}  // namespace quorvane::web
