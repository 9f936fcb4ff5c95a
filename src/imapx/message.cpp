#include <re2/re2.h>

#include <limits>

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

// The first n bytes of s, fewer when byte n continues a UTF-8 sequence.
size_t Utf8Prefix(std::string_view s, size_t n) {
  if (n >= s.size()) return s.size();
  for (int back = 0; back < 3 && n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80; ++back) --n;
  return n;
}

// Cuts s to its first n bytes and gives back the memory beyond them.
void KeepPrefix(std::string& s, size_t n) {
  n = Utf8Prefix(s, n);
  if (n < s.size()) s.resize(n);
  if (s.capacity() - s.size() > s.size() / 8 + 64) s.shrink_to_fit();
}

base::Result<domain::Message> Parse(std::string_view raw, const domain::Envelope& env, size_t body_cap,
                                    mime::LimitReport* limits) {
  auto parsed = mime::ParseMime(raw, limits);
  if (!parsed) return std::unexpected(parsed.error());
  domain::Message msg;
  msg.Envelope = env;
  msg.AuthResults = ScanAuthResults(mime::FillFromMime(std::move(*parsed), msg));
  KeepPrefix(msg.BodyText, body_cap);
  KeepPrefix(msg.BodyHTML, body_cap - msg.BodyText.size());
  msg.URLs = mime::ExtractURLsWith(msg.BodyText, msg.BodyHTML, TrimRight, false);
  return msg;
}

}  // namespace

base::Result<domain::Message> ParseRawMessage(std::string_view raw, const domain::Envelope& env) {
  auto msg = Parse(raw, env, std::numeric_limits<size_t>::max(), nullptr);
  if (msg) msg->Raw.assign(raw);
  return msg;
}

base::Result<domain::Message> ParseFeatures(std::string_view raw, const domain::Envelope& env,
                                            mime::LimitReport* limits) {
  return Parse(raw, env, domain::BodyCap, limits);
}

}  // namespace quorvane::imapx
