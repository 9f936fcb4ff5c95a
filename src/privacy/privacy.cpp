#include "privacy/privacy.hpp"

#include <re2/re2.h>

#include <map>
#include <utility>

#include "base/text.hpp"

namespace quorvane::privacy {

namespace {

namespace d = domain;

// \d, \s and \b are ASCII classes in this syntax; \p{L} and \p{N} are Unicode.
const RE2& EmailPattern() {
  static const RE2 re(R"([\p{L}\p{N}._%+\-]+@[\p{L}\p{N}\-]+(?:\.[\p{L}\p{N}\-]+)*)", RE2::Quiet);
  return re;
}
const RE2& SwedishIDPattern() {
  static const RE2 re(R"(\b(?:\d{2})?\d{6}[-+]\d{4}\b|\b\d{12}\b|\b\d{10}\b)", RE2::Quiet);
  return re;
}
const RE2& IBANPattern() {
  static const RE2 re(R"(\b[A-Za-z]{2}\d{2}(?:[ ]?[A-Za-z0-9]{4}){2,7}(?:[ ]?[A-Za-z0-9]{1,3})?\b)", RE2::Quiet);
  return re;
}
const RE2& PhonePattern() {
  static const RE2 re(R"(\+?\d[\d\s().\-]{6,16}\d)", RE2::Quiet);
  return re;
}

// Compiled when the process starts rather than on the first message.
[[maybe_unused]] const bool patterns_ready = [] {
  return EmailPattern().ok() && SwedishIDPattern().ok() && IBANPattern().ok() && PhonePattern().ok();
}();

// Replaces every match, leftmost first and without overlap, by fn(match).
// The text before a match stays context for \b, as in a whole-text search.
template <class F>
std::string ReplaceEach(const RE2& re, std::string_view text, F&& fn) {
  std::string out;
  out.reserve(text.size());
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece m;
  size_t pos = 0;
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    size_t start = static_cast<size_t>(m.data() - text.data());
    out.append(text.substr(pos, start - pos));
    out += fn(std::string_view(m.data(), m.size()));
    pos = start + m.size();
    if (m.empty()) {  // none of the patterns matches empty; never loop on one that would
      if (pos < text.size()) out.push_back(text[pos]);
      ++pos;
    }
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

// The addresses of one call: each distinct address goes to the repository
// once, and the first repository error is kept for the verdict on the call.
class AddressTokenizer {
 public:
  AddressTokenizer(const base::Context& ctx, ports::PseudonymRepo& repo) : ctx_(ctx), repo_(repo) {}

  std::string Address(std::string_view value) {
    std::string_view trimmed = base::TrimSpace(value);
    if (trimmed.empty()) return {};
    std::string key(trimmed);
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
    auto token = repo_.TokenFor(ctx_, key);
    if (!token) {
      if (!err_) err_ = token.error();
      return std::string(RedactedAddr);  // not cached: a later occurrence asks again
    }
    std::string form = *token;
    if (auto at = key.rfind('@'); at != std::string::npos && at + 1 < key.size()) {
      form += '@';
      form.append(key, at + 1);
    }
    cache_.emplace(std::move(key), form);
    return form;
  }

  std::string Text(std::string_view value) {
    if (value.empty()) return {};
    // Addresses leave the text first, so that digits inside them are never
    // taken for numbers; the placeholders hold no digit.
    std::vector<std::string> forms;
    std::string out = ReplaceEach(EmailPattern(), value, [&](std::string_view m) {
      forms.push_back(Address(m));
      return TokenSentinel(forms.size() - 1);
    });
    out = RedactPII(out);
    for (size_t i = 0; i < forms.size(); ++i) {
      std::string sentinel = TokenSentinel(i);
      if (auto pos = out.find(sentinel); pos != std::string::npos) out.replace(pos, sentinel.size(), forms[i]);
    }
    return out;
  }

  const std::optional<base::Error>& Err() const { return err_; }

 private:
  const base::Context& ctx_;
  ports::PseudonymRepo& repo_;
  std::map<std::string, std::string, std::less<>> cache_;
  std::optional<base::Error> err_;
};

constexpr std::string_view TokenizationFailed = "privacy: address tokenization failed";

}  // namespace

Option WithLogger(std::shared_ptr<ports::Logger> logger) {
  return [logger = std::move(logger)](Options& o) { o.Logger = logger; };
}

Pseudonymizer::Pseudonymizer(std::shared_ptr<ports::PseudonymRepo> repo, const std::vector<Option>& opts)
    : repo_(std::move(repo)) {
  Options o;
  for (auto& opt : opts) {
    if (opt) opt(o);
  }
  log_ = std::move(o.Logger);
}

std::shared_ptr<Pseudonymizer> New(std::shared_ptr<ports::PseudonymRepo> repo, const std::vector<Option>& opts) {
  return std::make_shared<Pseudonymizer>(std::move(repo), opts);
}

base::Result<d::Message> Pseudonymizer::Redact(const base::Context& ctx, const d::Message& msg) {
  AddressTokenizer tok(ctx, *repo_);
  d::Message out;
  out.Envelope.ClientIP = msg.Envelope.ClientIP;
  out.Envelope.ClientNet24 = msg.Envelope.ClientNet24;
  out.Envelope.SenderDomain = msg.Envelope.SenderDomain;
  out.Envelope.QueueID = msg.Envelope.QueueID;
  out.AuthResults = msg.AuthResults;

  // Every field is treated even after a failure, so the repository sees the
  // same calls whichever address fails.
  out.Envelope.MailFrom = tok.Address(msg.Envelope.MailFrom);
  out.Envelope.Recipient = tok.Address(msg.Envelope.Recipient);
  out.Envelope.Helo = tok.Text(msg.Envelope.Helo);
  out.Subject = tok.Text(msg.Subject);
  out.BodyText = tok.Text(msg.TextBody());
  out.BodyHTML = tok.Text(msg.BodyHTML);
  for (const auto& [name, values] : msg.Headers) {
    auto& dst = out.Headers[name];
    dst.reserve(values.size());
    for (const auto& v : values) dst.push_back(tok.Text(v));
  }
  out.URLs.reserve(msg.URLs.size());
  for (const auto& u : msg.URLs) out.URLs.push_back(tok.Text(u));
  out.Attachments.reserve(msg.Attachments.size());
  for (const auto& a : msg.Attachments) out.Attachments.push_back({tok.Text(a.Filename), a.ContentType, a.Size});

  if (tok.Err()) {
    if (log_) log_->Errorf("privacy: redact aborted, pseudonym repo failed: {}", tok.Err()->Text());
    return base::FailWrap(*tok.Err(), TokenizationFailed);
  }
  return out;
}

base::Result<std::string> Pseudonymizer::RedactString(const base::Context& ctx, std::string_view text) {
  AddressTokenizer tok(ctx, *repo_);
  std::string out = tok.Text(text);
  if (tok.Err()) return base::FailWrap(*tok.Err(), TokenizationFailed);
  return out;
}

base::Result<std::optional<std::string>> Pseudonymizer::Reverse(const base::Context& ctx, std::string_view token) {
  return repo_->Reverse(ctx, token);
}

std::string RedactPII(std::string_view text) {
  std::string out = ReplaceEach(SwedishIDPattern(), text, [](std::string_view m) { return ClassifySwedishID(m); });
  out = ReplaceEach(IBANPattern(), out, [](std::string_view) { return RedactedIBAN; });
  return ReplaceEach(PhonePattern(), out, [](std::string_view) { return RedactedPhone; });
}

std::string_view ClassifySwedishID(std::string_view matched) {
  std::string digits;
  for (char c : matched) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  if (digits.size() == 12) digits.erase(0, 2);
  if (digits.size() != 10) return RedactedPNR;
  int month = (digits[2] - '0') * 10 + (digits[3] - '0');
  int day = (digits[4] - '0') * 10 + (digits[5] - '0');
  if (month < 1 || month > 12 || day < 1 || day > 31) return RedactedOrgNR;
  return RedactedPNR;
}

std::string TokenSentinel(size_t i) {
  std::string s("\0TOK", 4);
  do {
    s.push_back(static_cast<char>('a' + i % 26));
    i /= 26;
  } while (i > 0);
  s.push_back('\0');
  return s;
}

}  // namespace quorvane::privacy
