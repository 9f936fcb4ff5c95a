#include "privacy/privacy.hpp"

#include <re2/re2.h>

#include <map>
#include <span>
#include <utility>

#include "base/text.hpp"

namespace quorvane::privacy {

namespace {

namespace d = domain;

// \d, \s and \b are ASCII classes in this syntax; \p{L} and \p{N} are Unicode.

// The characters of a local part: any letter or digit, the other characters
// RFC 5322 allows in an atom, and dots (anywhere: some providers hand out
// addresses with leading, trailing or doubled dots).
#define QV_LOCAL R"([\p{L}\p{N}.!#$%&'*+\-/=?^_`{|}~])"
// Inside a URL "/", "?", "#", "&" and "=" delimit its parts; an address sent
// in a URL has them percent-encoded.
#define QV_URL_LOCAL R"([\p{L}\p{N}.!$%'*+\-^_`{|}~])"
// A quoted local part of at most 64 characters on one line.
#define QV_QUOTED R"("(?:[^"\\\r\n]|\\[^\r\n]){1,64}")"
#define QV_DOMAIN R"([\p{L}\p{N}\-]+(?:\.[\p{L}\p{N}\-]+)*)"
// The at sign's other spellings turn up in plain words too ("50%40off"): an
// address written with them needs a dot in its domain.
#define QV_DOTTED R"([\p{L}\p{N}\-]+(?:\.[\p{L}\p{N}\-]+)+)"
#define QV_FULLWIDTH_AT "\xEF\xBC\xA0"

// Every pattern below has three groups per alternative: local part, at sign
// as written, domain.
const RE2& EmailPattern() {
  static const RE2 re("(" QV_LOCAL "+|" QV_QUOTED ")(@)(" QV_DOMAIN
                      ")"  //
                      "|(" QV_LOCAL "+|" QV_QUOTED ")(" QV_FULLWIDTH_AT ")(" QV_DOTTED
                      ")"  //
                      "|(" QV_URL_LOCAL "+)(%40)(" QV_DOTTED ")",
                      RE2::Quiet);
  return re;
}
const RE2& URLAddressPattern() {
  static const RE2 re("(" QV_URL_LOCAL "+)(@)(" QV_DOMAIN
                      ")"  //
                      "|(" QV_URL_LOCAL "+)(" QV_FULLWIDTH_AT "|%40)(" QV_DOTTED ")",
                      RE2::Quiet);
  return re;
}
const RE2& URLPattern() {
  static const RE2 re(R"((?i)\b[a-z][a-z0-9+.\-]*://[^\s"<>]+)", RE2::Quiet);
  return re;
}

#undef QV_LOCAL
#undef QV_URL_LOCAL
#undef QV_QUOTED
#undef QV_DOMAIN
#undef QV_DOTTED
#undef QV_FULLWIDTH_AT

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
  return EmailPattern().ok() && URLAddressPattern().ok() && URLPattern().ok() && SwedishIDPattern().ok() &&
         IBANPattern().ok() && PhonePattern().ok();
}();

// Replaces every match, leftmost first and without overlap, by fn(groups),
// groups[0] being the whole match. The text before a match stays context
// for \b, as in a whole-text search.
template <class F>
std::string ReplaceEach(const RE2& re, std::string_view text, F&& fn) {
  std::string out;
  out.reserve(text.size());
  re2::StringPiece input(text.data(), text.size());
  std::vector<re2::StringPiece> m(static_cast<size_t>(1 + re.NumberOfCapturingGroups()));
  const int n = static_cast<int>(m.size());
  size_t pos = 0;
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, m.data(), n)) {
    size_t start = static_cast<size_t>(m[0].data() - text.data());
    size_t len = m[0].size();
    out.append(text.substr(pos, start - pos));
    out += fn(std::span<const re2::StringPiece>(m));
    pos = start + len;
    if (len == 0) {  // none of the patterns matches empty; never loop on one that would
      if (pos < text.size()) out.push_back(text[pos]);
      ++pos;
    }
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

std::string_view View(const re2::StringPiece& p) {
  return {p.data(), p.size()};
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A local part sent percent-encoded, decoded where the escape stands for a
// printable ASCII character; other escapes stay as written.
std::string PercentDecoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      int v = hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
      if (v > 0x20 && v < 0x7f) {
        out.push_back(static_cast<char>(v));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// The addresses of one call: each distinct address goes to the repository
// once, and the first repository error is kept for the verdict on the call.
class AddressTokenizer {
 public:
  AddressTokenizer(const base::Context& ctx, ports::PseudonymRepo& repo) : ctx_(ctx), repo_(repo) {}

  // A whole value that is one address (an envelope field).
  std::string Address(std::string_view value) {
    std::string_view trimmed = base::TrimSpace(value);
    if (trimmed.empty()) return {};
    auto token = Token(trimmed);
    if (!token) return std::string(RedactedAddr);
    std::string form = *token;
    if (auto at = trimmed.rfind('@'); at != std::string_view::npos && at + 1 < trimmed.size()) {
      form += '@';
      form.append(trimmed.substr(at + 1));
    }
    return form;
  }

  std::string Text(std::string_view value) {
    if (value.empty()) return {};
    // Addresses leave the text first, so that digits inside them are never
    // taken for numbers; the placeholders hold no digit.
    std::vector<std::string> forms;
    auto place = [&](std::span<const re2::StringPiece> m) {
      forms.push_back(Found(m));
      return TokenSentinel(forms.size() - 1);
    };
    // Within a URL its delimiters end a local part; elsewhere they may be
    // part of one.
    std::string out;
    re2::StringPiece input(value.data(), value.size());
    re2::StringPiece url;
    size_t pos = 0;
    while (pos < value.size() && URLPattern().Match(input, pos, value.size(), RE2::UNANCHORED, &url, 1)) {
      size_t start = static_cast<size_t>(url.data() - value.data());
      out += ReplaceEach(EmailPattern(), value.substr(pos, start - pos), place);
      out += ReplaceEach(URLAddressPattern(), View(url), place);
      pos = start + url.size();
    }
    if (pos < value.size()) out += ReplaceEach(EmailPattern(), value.substr(pos), place);
    out = RedactPII(out);
    // The placeholders stand in the text in the order of their indexes: one
    // walk puts the forms back (replacing in place would move the rest of
    // the text once per address).
    std::string back;
    back.reserve(out.size());
    size_t from = 0;
    for (size_t i = 0; i < forms.size(); ++i) {
      std::string sentinel = TokenSentinel(i);
      auto p = out.find(sentinel, from);
      if (p == std::string::npos) continue;
      back.append(out, from, p - from);
      back += forms[i];
      from = p + sentinel.size();
    }
    back.append(out, from);
    return back;
  }

  const std::optional<base::Error>& Err() const { return err_; }

 private:
  // The token of one address, asked of the repository once per call; none
  // when the repository failed (not remembered: a later occurrence asks again).
  std::optional<std::string> Token(std::string_view address) {
    if (auto it = cache_.find(address); it != cache_.end()) return it->second;
    auto token = repo_.TokenFor(ctx_, address);
    if (!token) {
      if (!err_) err_ = token.error();
      return std::nullopt;
    }
    cache_.emplace(std::string(address), *token);
    return *token;
  }

  // The pseudonymized form of one match of the address patterns: the token,
  // the at sign as written and the domain. An address in another spelling is
  // looked up as its plain spelling, so it gets the same token.
  std::string Found(std::span<const re2::StringPiece> m) {
    size_t g = 1;
    while (g + 3 < m.size() && m[g].data() == nullptr) g += 3;
    std::string_view local = View(m[g]), at = View(m[g + 1]), domain = View(m[g + 2]);
    // Quote marks around an address are not part of it.
    std::string_view before;
    while (local.size() > 1 && (local.front() == '\'' || local.front() == '`')) {
      before = std::string_view(View(m[0]).data(), before.size() + 1);
      local.remove_prefix(1);
    }
    std::string key = at == "%40" ? PercentDecoded(local) : std::string(local);
    key += '@';
    key.append(domain);
    auto token = Token(key);
    if (!token) return std::string(before) + std::string(RedactedAddr);
    std::string form(before);
    form += *token;
    form.append(at);
    form.append(domain);
    return form;
  }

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
  using Groups = std::span<const re2::StringPiece>;
  std::string out = ReplaceEach(SwedishIDPattern(), text, [](Groups m) { return ClassifySwedishID(View(m[0])); });
  out = ReplaceEach(IBANPattern(), out, [](Groups) { return RedactedIBAN; });
  return ReplaceEach(PhonePattern(), out, [](Groups) { return RedactedPhone; });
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
