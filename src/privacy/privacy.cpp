#include "privacy/privacy.hpp"

#include <re2/re2.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <map>
#include <span>
#include <utility>

#include "base/text.hpp"

namespace quorvane::privacy {

namespace {

namespace d = domain;

// \d, \s and \b are ASCII classes in this syntax; \p{L} and \p{N} are Unicode.

// Texts are normalised before they are matched (see Normalised), so the at
// sign's compatibility forms are "@" by then, and letters come composed.

// The characters of a local part: any letter, mark or digit, the other
// characters RFC 5322 allows in an atom, and dots (anywhere: some providers
// hand out addresses with leading, trailing or doubled dots).
#define QV_LOCAL R"([\p{L}\p{M}\p{N}.!#$%&'*+\-/=?^_`{|}~])"
// Inside a URL "/", "?", "#", "&" and "=" delimit its parts; an address sent
// in a URL has them percent-encoded.
#define QV_URL_LOCAL R"([\p{L}\p{M}\p{N}.!$%'*+\-^_`{|}~])"
// A quoted local part of at most 64 characters on one line.
#define QV_QUOTED R"("(?:[^"\\\r\n]|\\[^\r\n]){1,64}")"
#define QV_DOMAIN R"([\p{L}\p{M}\p{N}\-]+(?:\.[\p{L}\p{M}\p{N}\-]+)*)"
// The percent-encoded at sign, encoded once or more ("%40", "%2540"), turns
// up in plain words too ("50%40off"): an address written with it needs a
// dot in its domain.
#define QV_DOTTED R"([\p{L}\p{M}\p{N}\-]+(?:\.[\p{L}\p{M}\p{N}\-]+)+)"
#define QV_PCT_AT "%(?:25)*40"

// Every pattern below has three groups per alternative: local part, at sign
// as written, domain.
const RE2& EmailPattern() {
  static const RE2 re("(" QV_LOCAL "+|" QV_QUOTED ")(@)(" QV_DOMAIN
                      ")"  //
                      "|(" QV_URL_LOCAL "+)(" QV_PCT_AT ")(" QV_DOTTED ")",
                      RE2::Quiet);
  return re;
}
const RE2& URLAddressPattern() {
  static const RE2 re("(" QV_URL_LOCAL "+)(@)(" QV_DOMAIN
                      ")"  //
                      "|(" QV_URL_LOCAL "+)(" QV_PCT_AT ")(" QV_DOTTED ")",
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
#undef QV_PCT_AT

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

// A local part sent percent-encoded, decoded as often as it was encoded
// ("%2540" is "%40" encoded again); escapes of control characters stay.
std::string PercentDecoded(std::string_view s) {
  std::string cur(s);
  for (int round = 0; round < 4 && cur.find('%') != std::string::npos; ++round) {
    std::string out;
    out.reserve(cur.size());
    for (size_t i = 0; i < cur.size(); ++i) {
      if (cur[i] == '%' && i + 2 < cur.size()) {
        int hi = HexValue(cur[i + 1]), lo = HexValue(cur[i + 2]);
        int v = hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
        if (v >= 0x20 && v != 0x7f) {
          out.push_back(static_cast<char>(v));
          i += 2;
          continue;
        }
      }
      out.push_back(cur[i]);
    }
    if (out == cur) break;
    cur = std::move(out);
  }
  return base::ValidUtf8(cur);
}

struct NamedReference {
  std::string_view Name;
  char32_t Rune;
};
// The references that spell the characters of addresses, and the common
// ones of running text; any other character comes as a numeric reference.
constexpr std::array<NamedReference, 36> NamedReferences{{
    {"amp", '&'},     {"lt", '<'},     {"gt", '>'},     {"quot", '"'},      {"apos", '\''},    {"nbsp", 0xA0},
    {"commat", '@'},  {"period", '.'}, {"lowbar", '_'}, {"hyphen", 0x2010}, {"dash", 0x2010},  {"plus", '+'},
    {"equals", '='},  {"excl", '!'},   {"num", '#'},    {"dollar", '$'},    {"percnt", '%'},   {"ast", '*'},
    {"sol", '/'},     {"verbar", '|'}, {"vert", '|'},   {"lcub", '{'},      {"rcub", '}'},     {"lbrace", '{'},
    {"rbrace", '}'},  {"grave", '`'},  {"tilde", '~'},  {"Hat", '^'},       {"quest", '?'},    {"shy", 0xAD},
    {"zwnj", 0x200C}, {"zwj", 0x200D}, {"lrm", 0x200E}, {"rlm", 0x200F},    {"rsquo", 0x2019}, {"lsquo", 0x2018},
}};

// The character reference at s[i] == '&' appended to out as UTF-8; the
// bytes it took, 0 when s[i] begins none.
size_t DecodeReference(std::string_view s, size_t i, std::string& out) {
  size_t j = i + 1;
  if (j < s.size() && s[j] == '#') {
    ++j;
    const bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
    if (hex) ++j;
    uint32_t cp = 0;
    size_t digits = 0;
    for (; j < s.size(); ++j) {
      int v = hex ? HexValue(s[j]) : (s[j] >= '0' && s[j] <= '9' ? s[j] - '0' : -1);
      if (v < 0) break;
      if (cp <= 0x10FFFF) cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(v);
      ++digits;
    }
    if (digits == 0) return 0;
    if (j < s.size() && s[j] == ';') ++j;
    base::AppendUtf8(out, cp == 0 || cp > 0x10FFFF ? base::RuneError : static_cast<char32_t>(cp));
    return j - i;
  }
  size_t k = j;
  while (k < s.size() && k - j < 8 && ((s[k] >= 'a' && s[k] <= 'z') || (s[k] >= 'A' && s[k] <= 'Z'))) ++k;
  if (k >= s.size() || s[k] != ';') return 0;
  const std::string_view name = s.substr(j, k - j);
  for (const auto& r : NamedReferences) {
    if (r.Name == name) {
      base::AppendUtf8(out, r.Rune);
      return k + 1 - i;
    }
  }
  return 0;
}

// HTML character references decoded, as often as they were encoded
// ("&amp;#64;" is "&#64;" encoded again).
std::string DecodeReferences(std::string_view s) {
  std::string cur(s);
  for (int round = 0; round < 4 && cur.find('&') != std::string::npos; ++round) {
    std::string out;
    out.reserve(cur.size());
    bool changed = false;
    for (size_t i = 0; i < cur.size();) {
      if (cur[i] == '&') {
        if (size_t n = DecodeReference(cur, i, out)) {
          i += n;
          changed = true;
          continue;
        }
      }
      out.push_back(cur[i++]);
    }
    if (!changed) break;
    cur = std::move(out);
  }
  return cur;
}

bool IsAtSign(UChar32 c) {
  return c == '@' || c == 0xFF20 || c == 0xFE6B;
}
bool IsNoBreakSpace(UChar32 c) {
  return c == 0xA0 || c == 0x2007 || c == 0x202F;
}
bool IsApostrophe(UChar32 c) {
  return c == 0x2018 || c == 0x2019 || c == 0x201B || c == 0x2032;
}

// The text as a reader sees it, so that an address is found whole whatever
// its spelling: character references decoded, invisible format characters
// (soft hyphen, zero-width space, direction marks, word joiner) dropped, a
// no-break space beside an at sign dropped, compatibility forms folded
// (NFKC: the full-width and small at signs become "@", decomposed letters
// are composed), and typographic apostrophes written "'".
std::string Normalised(std::string_view text) {
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
  if (ascii && text.find('&') == std::string_view::npos) return std::string(text);
  const std::string decoded = DecodeReferences(text);
  const icu::UnicodeString in =
      icu::UnicodeString::fromUTF8(icu::StringPiece(decoded.data(), static_cast<int32_t>(decoded.size())));
  // Format characters out first: they would keep a mark from composing.
  icu::UnicodeString visible;
  for (int32_t i = 0; i < in.length();) {
    const UChar32 c = in.char32At(i);
    i += U16_LENGTH(c);
    if (u_charType(c) != U_FORMAT_CHAR) visible.append(c);
  }
  icu::UnicodeString kept;
  for (int32_t i = 0; i < visible.length();) {
    const UChar32 c = visible.char32At(i);
    const int32_t next = i + U16_LENGTH(c);
    const bool at_before = i > 0 && IsAtSign(visible.char32At(i - 1));
    const bool at_after = next < visible.length() && IsAtSign(visible.char32At(next));
    if (!(IsNoBreakSpace(c) && (at_before || at_after))) kept.append(IsApostrophe(c) ? UChar32('\'') : c);
    i = next;
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  icu::UnicodeString folded = U_SUCCESS(status) ? nfkc->normalize(kept, status) : kept;
  if (U_FAILURE(status)) folded = kept;
  std::string out;
  folded.toUTF8String(out);
  return out;
}

// The addresses of one call: each distinct address goes to the repository
// once, and the first repository error is kept for the verdict on the call.
class AddressTokenizer {
 public:
  AddressTokenizer(const base::Context& ctx, ports::PseudonymRepo& repo) : ctx_(ctx), repo_(repo) {}

  // A whole value that is one address (an envelope field).
  std::string Address(std::string_view value) {
    const std::string normal = Normalised(base::TrimSpace(value));
    std::string_view trimmed = base::TrimSpace(normal);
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

  std::string Text(std::string_view raw) {
    if (raw.empty()) return {};
    const std::string value = Normalised(raw);
    // Addresses leave the text first, so that digits inside them are never
    // taken for numbers; the placeholders hold no digit.
    std::vector<std::string> forms;
    auto place = [&](std::span<const re2::StringPiece> m) {
      Match found = Found(m);
      if (!found.Form) return std::string(View(m[0]));
      forms.push_back(std::move(*found.Form));
      return found.Before + TokenSentinel(forms.size() - 1) + found.After;
    };
    // Within a URL its delimiters end a local part; elsewhere they may be
    // part of one.
    std::string out;
    out.reserve(value.size());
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

  // One match of the address patterns: the text that stays before and
  // after the address, and the address's pseudonymized form (none when the
  // match holds no address once its ends are trimmed).
  struct Match {
    std::string Before, After;
    std::optional<std::string> Form;
  };

  // The pseudonymized form of one match: the token, the at sign as written
  // and the domain. An address in another spelling is looked up as its plain
  // spelling, so it gets the same token. Characters that delimit words in
  // running text ("'", "=", "/", "{", "|" ...) are atext too, so the pattern
  // takes "email=bob@x.org" or "'bob@x.org" whole: they are trimmed off the
  // local part's start, and a local part is cut after its last "=", "/",
  // "|", "{" or "}", leaving bob@x.org the token it has everywhere. A "+"
  // or "-" before that delimiter marks an address folded into a bounce
  // address ("list+anna=corp.example@lists.example",
  // "list-bounces-anna=corp.example@lists.example"), which stays whole: cut,
  // its prefix would carry the folded local part out in the clear.
  Match Found(std::span<const re2::StringPiece> m) {
    size_t g = 1;
    while (g + 3 < m.size() && m[g].data() == nullptr) g += 3;
    std::string_view local = View(m[g]), at = View(m[g + 1]), domain = View(m[g + 2]);
    const std::string_view whole = View(m[0]);
    Match out;
    if (!local.starts_with('"')) {
      constexpr std::string_view Lead = "'`=/{}|?#!$&*^~";
      size_t cut = local.find_last_of("=/|{}");
      if (cut != std::string_view::npos && local.substr(0, cut).find_first_of("+-") != std::string_view::npos) {
        cut = std::string_view::npos;
      }
      size_t start = cut == std::string_view::npos ? 0 : cut + 1;
      while (start < local.size() && Lead.find(local[start]) != std::string_view::npos) ++start;
      out.Before.assign(local.substr(0, start));
      local.remove_prefix(start);
    }
    // A domain label may not end in a hyphen: one there is the text's.
    while (!domain.empty() && domain.back() == '-') domain.remove_suffix(1);
    out.After.assign(whole.substr(static_cast<size_t>(domain.data() + domain.size() - whole.data())));
    if (local.empty() || domain.empty()) return {};
    std::string key = at == "@" ? std::string(local) : Normalised(PercentDecoded(local));
    key += '@';
    key.append(domain);
    auto token = Token(key);
    if (!token) {
      out.Form = std::string(RedactedAddr);
      return out;
    }
    std::string form = *token;
    form.append(at);
    form.append(domain);
    out.Form = std::move(form);
    return out;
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
