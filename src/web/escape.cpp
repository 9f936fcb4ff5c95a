#include "web/escape.hpp"

#include <algorithm>
#include <cctype>

#include "base/text.hpp"

namespace quorvane::web {

namespace {

void AppendHtml(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
}

bool IsUnreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Reserved characters keep their meaning inside a URL, and "%" is taken as
// the start of an escape the value already carries.
bool KeepInUrl(unsigned char c) {
  return IsUnreserved(c) || std::string_view("!#$%&'()*+,/:;=?@[]").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string PercentEncode(std::string_view s, bool (*keep)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (keep(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A URL with a scheme passes only for the schemes a page may link to; a
// relative URL (no ":" before the first "/", "?" or "#") always passes.
bool SafeScheme(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos) return true;
  const size_t first_sep = url.find_first_of("/?#");
  if (first_sep != std::string_view::npos && first_sep < colon) return true;
  std::string scheme(url.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

}  // namespace

std::string Escape(EscapeContext ctx, std::string_view value) {
  const std::string valid = base::ValidUtf8(value);
  std::string out;
  switch (ctx) {
    case EscapeContext::Text:
    case EscapeContext::Attribute: AppendHtml(out, valid); break;
    case EscapeContext::Url:
      AppendHtml(out, SafeScheme(valid) ? PercentEncode(valid, KeepInUrl) : "#ZgotmplZ");
      break;
    case EscapeContext::UrlPart: AppendHtml(out, PercentEncode(valid, KeepInUrl)); break;
    case EscapeContext::UrlQuery: AppendHtml(out, PercentEncode(valid, IsUnreserved)); break;
  }
  return out;
}

}  // namespace quorvane::web
