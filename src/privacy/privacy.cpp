#include "privacy/privacy.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <span>
#include <utility>

#include "base/text.hpp"
#include "domain/addresses.hpp"
#include "domain/reader_text.hpp"

namespace quorvane::privacy {

namespace {

namespace d = domain;

// \d, \s and \b are ASCII classes in this syntax.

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
  return SwedishIDPattern().ok() && IBANPattern().ok() && PhonePattern().ok();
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

// The addresses of one call: each distinct address goes to the repository
// once, and the first repository error is kept for the verdict on the call.
class AddressTokenizer {
 public:
  AddressTokenizer(const base::Context& ctx, ports::PseudonymRepo& repo) : ctx_(ctx), repo_(repo) {}

  // A whole value that is one address (an envelope field): the token, and
  // the domain after its last at sign unless that holds more than a domain.
  std::string Address(std::string_view value) {
    const std::string normal = d::ReaderText(base::TrimSpace(value));
    std::string_view trimmed = base::TrimSpace(normal);
    if (trimmed.empty()) return {};
    auto token = Token(trimmed);
    if (!token) return std::string(RedactedAddr);
    std::string form = *token;
    if (auto at = trimmed.rfind('@'); at != std::string_view::npos && at + 1 < trimmed.size()) {
      const std::string_view domain = trimmed.substr(at + 1);
      if (d::FindPieces(domain).empty() &&
          std::none_of(domain.begin(), domain.end(), [](char c) { return c == ' ' || c == '\t'; })) {
        form += '@';
        form.append(domain);
      }
    }
    return form;
  }

  // Text as a reader sees it, every address in it (see domain::FindPieces)
  // replaced by its pseudonymized form, links without their queries and
  // fragments, then the numbers replaced by their markers.
  std::string Text(std::string_view raw) {
    if (raw.empty()) return {};
    const std::string value = d::ReaderText(raw);
    // Addresses leave the text first, so that digits inside them are never
    // taken for numbers; the placeholders hold no digit.
    std::vector<std::string> forms;
    std::string out;
    out.reserve(value.size());
    size_t pos = 0;
    for (const d::TextPiece& piece : d::FindPieces(value)) {
      out.append(value, pos, piece.Begin - pos);
      pos = piece.End;
      if (piece.Addresses.empty()) continue;
      std::string form;
      for (const d::FoundAddress& a : piece.Addresses) {
        if (!form.empty()) form += ' ';
        form += Form(a);
      }
      forms.push_back(std::move(form));
      out += TokenSentinel(forms.size() - 1);
    }
    out.append(value, pos);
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

  // The pseudonymized form of one address found in a text: the token, the
  // at sign and the domain as the text shows them. An address in another
  // spelling is looked up as its plain spelling, so it gets the same token.
  std::string Form(const d::FoundAddress& a) {
    auto token = Token(a.Plain);
    if (!token) return std::string(RedactedAddr);
    std::string form = *token;
    if (!a.Domain.empty()) {
      form += a.At;
      form += a.Domain;
    }
    return form;
  }

  const base::Context& ctx_;
  ports::PseudonymRepo& repo_;
  std::map<std::string, std::string, std::less<>> cache_;
  std::optional<base::Error> err_;
};

constexpr std::string_view TokenizationFailed = "privacy: address tokenization failed";

class RedactingEmbedder final : public ports::EmbeddingProvider {
 public:
  RedactingEmbedder(std::shared_ptr<ports::EmbeddingProvider> inner, std::shared_ptr<Pseudonymizer> p)
      : inner_(std::move(inner)), p_(std::move(p)) {}

  base::Result<std::vector<std::vector<float>>> Embed(const base::Context& ctx,
                                                      const std::vector<std::string>& texts) override {
    std::vector<std::string> redacted;
    redacted.reserve(texts.size());
    for (const auto& t : texts) {
      auto r = p_->RedactString(ctx, t);
      if (!r) return std::unexpected(r.error());
      redacted.push_back(std::move(*r));
    }
    return inner_->Embed(ctx, redacted);
  }
  bool IsExternal() const override { return inner_->IsExternal(); }
  std::string Name() const override { return inner_->Name(); }

 private:
  std::shared_ptr<ports::EmbeddingProvider> inner_;
  std::shared_ptr<Pseudonymizer> p_;
};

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

std::shared_ptr<ports::EmbeddingProvider> PseudonymizedEmbedding(std::shared_ptr<ports::EmbeddingProvider> inner,
                                                                 std::shared_ptr<Pseudonymizer> pseudonymizer) {
  return std::make_shared<RedactingEmbedder>(std::move(inner), std::move(pseudonymizer));
}

base::Result<d::Message> Pseudonymizer::Redact(const base::Context& ctx, const d::Message& msg) {
  AddressTokenizer tok(ctx, *repo_);
  d::Message out;
  out.Envelope.ClientIP = msg.Envelope.ClientIP;
  out.Envelope.ClientNet24 = msg.Envelope.ClientNet24;
  out.Envelope.QueueID = msg.Envelope.QueueID;
  out.AuthResults = msg.AuthResults;

  // Every field is treated even after a failure, so the repository sees the
  // same calls whichever address fails.
  out.Envelope.MailFrom = tok.Address(msg.Envelope.MailFrom);
  out.Envelope.Recipient = tok.Address(msg.Envelope.Recipient);
  out.Envelope.Helo = tok.Text(msg.Envelope.Helo);
  out.Envelope.SenderDomain = tok.Text(msg.Envelope.SenderDomain);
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
  for (const auto& a : msg.Attachments)
    out.Attachments.push_back({tok.Text(a.Filename), tok.Text(a.ContentType), a.Size});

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
