#include "web/escape.hpp"

#include "base/text.hpp"

namespace quorvane::web {

namespace {

// Reserved characters keep their meaning inside a URL, and "%" is taken as
// the start of an escape the value already carries.
constexpr std::string_view KeepInUrl = "-._~!#$%&'()*+,/:;=?@[]";
// Inside a query or fragment only the unreserved characters stand for themselves.
constexpr std::string_view KeepInQuery = "-._~";

// A URL with a scheme passes only for the schemes a page may link to; a
// relative URL (no ":" before the first "/", "?" or "#") always passes.
bool SafeScheme(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos) return true;
  const size_t first_sep = url.find_first_of("/?#");
  if (first_sep != std::string_view::npos && first_sep < colon) return true;
  const std::string scheme = base::LowerAscii(url.substr(0, colon));
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

}  // namespace

std::string Escape(EscapeContext ctx, std::string_view value) {
  std::string valid;
  // A NUL is dropped or mangled differently by each browser: make it visible.
  for (char c : base::ValidUtf8(value)) valid += c == '\0' ? std::string_view("\uFFFD") : std::string_view(&c, 1);
  switch (ctx) {
    case EscapeContext::Text:
    case EscapeContext::Attribute: return base::HtmlEscape(valid);
    case EscapeContext::Url:
      return base::HtmlEscape(SafeScheme(valid) ? base::PercentEncode(valid, KeepInUrl) : "#ZgotmplZ");
    case EscapeContext::UrlPart: return base::HtmlEscape(base::PercentEncode(valid, KeepInUrl));
    case EscapeContext::UrlQuery: return base::HtmlEscape(base::PercentEncode(valid, KeepInQuery));
  }
  return {};
}

}  // namespace quorvane::web
