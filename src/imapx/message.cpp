#include <re2/re2.h>

#include "base/text.hpp"
#include "imapx/imapx.hpp"
#include "mime/adapter.hpp"
#include "mime/parser.hpp"

namespace quorvane::imapx {

namespace {

// Training mail keeps closing brackets and quotes on URLs and accepts URLs
// without a host, unlike the classify command's parser.
constexpr std::string_view TrimRight = ".,;)";

const RE2& AuthResultPattern() {
  static const RE2 re = [] {
    RE2::Options o;
    o.set_log_errors(false);
    return RE2(R"((?i)\b(spf|dkim|dmarc)\s*=\s*([A-Za-z]+))", o);
  }();
  return re;
}

// Every "method=result" anywhere in the values counts, comments included;
// the first result of each method wins.
domain::AuthResults ScanAuthResults(const std::vector<std::string>& values) {
  domain::AuthResults r;
  for (const auto& v : values) {
    re2::StringPiece in(v);
    std::string method, result;
    while (RE2::FindAndConsume(&in, AuthResultPattern(), &method, &result)) {
      method = base::LowerAscii(method);
      std::string* slot = method == "spf" ? &r.SPF : method == "dkim" ? &r.DKIM : &r.DMARC;
      if (slot->empty()) *slot = base::LowerAscii(result);
    }
  }
  return r;
}

}  // namespace

base::Result<domain::Message> ParseRawMessage(std::string_view raw, const domain::Envelope& env) {
  auto parsed = mime::ParseMime(raw);
  if (!parsed) return std::unexpected(parsed.error());
  domain::Message msg;
  msg.Envelope = env;
  msg.AuthResults = ScanAuthResults(mime::FillFromMime(std::move(*parsed), msg));
  msg.URLs = mime::ExtractURLsWith(msg.BodyText, msg.BodyHTML, TrimRight, false);
  msg.Raw.assign(raw);
  return msg;
}

}  // namespace quorvane::imapx
