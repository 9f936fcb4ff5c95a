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
// characters RFC 5322 allows in an atom, dots (anywhere: some providers hand
// out addresses with leading, trailing or doubled dots), and the dashes and
// middle dots a reader takes for a hyphen or a dot.
#define QV_LOCAL R"([\p{L}\p{M}\p{N}\p{Pd}\x{B7}\x{2027}\x{30FB}.!#$%&'*+\-/=?^_`{|}~])"
// Inside a URL "/", "?", "#" and "&" delimit its parts; an address sent in a
// URL has them percent-encoded. An "=" there ends a query parameter's name,
// which stays, while one inside the value is the local part's own (a bounce
// address sent unencoded: "?to=list+anna=corp.example@lists.example").
#define QV_URL_LOCAL R"([\p{L}\p{M}\p{N}\p{Pd}\x{B7}\x{2027}\x{30FB}.!$%'*+\-^_`{|}~=])"
#define QV_URL_PARAM R"((?:[?&;][^=&#?/;\s"<>]*=)?)"
// A quoted local part of at most 64 characters on one line.
#define QV_QUOTED R"("(?:[^"\\\r\n]|\\[^\r\n]){1,64}")"
#define QV_DOMAIN R"([\p{L}\p{M}\p{N}\-]+(?:\.[\p{L}\p{M}\p{N}\-]+)*)"
// The percent-encoded at sign, encoded once or more ("%40", "%2540"), turns
// up in plain words too ("50%40off"): an address written with it needs a
// dot in its domain.
// Its dots may be percent-encoded too ("%2E").
#define QV_DOTTED R"([\p{L}\p{M}\p{N}\-]+(?:(?:\.|%(?:25)*2[Ee])[\p{L}\p{M}\p{N}\-]+)+)"
#define QV_PCT_AT "%(?:25)*40"
// A blank beside the at sign (a no-break space that the HTML text turned
// into a space): taken as an address only before a domain whose last label
// begins with a letter, so "meet @ 10.30" and "user @mention" stay text.
#define QV_BLANKS "[ \t]{1,4}"
#define QV_NAMED_DOMAIN R"([\p{L}\p{M}\p{N}\-]+(?:\.[\p{L}\p{M}\p{N}\-]+)*\.\p{L}[\p{L}\p{M}\p{N}\-]*)"

// Every pattern below has three groups per alternative: local part, at sign
// as written, domain.
#define QV_EMAIL "(" QV_LOCAL "+|" QV_QUOTED ")(@)(" QV_DOMAIN ")|(" QV_URL_LOCAL "+)(" QV_PCT_AT ")(" QV_DOTTED ")"
const RE2& EmailPattern() {
  static const RE2 re(QV_EMAIL, RE2::Quiet);
  return re;
}
// The same with blanks beside the at sign, for the texts that have some:
// the larger pattern is several times slower on every text.
const RE2& SpacedEmailPattern() {
  static const RE2 re(QV_EMAIL  //
                      "|(" QV_LOCAL "+)" QV_BLANKS "(@)[ \t]{0,4}(" QV_NAMED_DOMAIN
                      ")"  //
                      "|(" QV_LOCAL "+)(@)" QV_BLANKS "(" QV_NAMED_DOMAIN ")",
                      RE2::Quiet);
  return re;
}
bool BlankBesideAt(std::string_view s) {
  for (size_t at = s.find('@'); at != std::string_view::npos; at = s.find('@', at + 1)) {
    if ((at > 0 && (s[at - 1] == ' ' || s[at - 1] == '\t')) ||
        (at + 1 < s.size() && (s[at + 1] == ' ' || s[at + 1] == '\t'))) {
      return true;
    }
  }
  return false;
}
const RE2& URLAddressPattern() {
  static const RE2 re(QV_URL_PARAM "(" QV_URL_LOCAL "+)(@)(" QV_DOMAIN ")|" QV_URL_PARAM "(" QV_URL_LOCAL
                                   "+)(" QV_PCT_AT ")(" QV_DOTTED ")",
                      RE2::Quiet);
  return re;
}
const RE2& URLPattern() {
  static const RE2 re(R"((?i)\b[a-z][a-z0-9+.\-]*://[^\s"<>]+)", RE2::Quiet);
  return re;
}

#undef QV_LOCAL
#undef QV_URL_LOCAL
#undef QV_URL_PARAM
#undef QV_QUOTED
#undef QV_DOMAIN
#undef QV_DOTTED
#undef QV_PCT_AT
#undef QV_BLANKS
#undef QV_NAMED_DOMAIN
#undef QV_EMAIL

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
  return EmailPattern().ok() && SpacedEmailPattern().ok() && URLAddressPattern().ok() && URLPattern().ok() &&
         SwedishIDPattern().ok() && IBANPattern().ok() && PhonePattern().ok();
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
constexpr std::array<NamedReference, 45> NamedReferences{{
    {"amp", '&'},      {"lt", '<'},       {"gt", '>'},       {"quot", '"'},      {"apos", '\''},     {"nbsp", 0xA0},
    {"commat", '@'},   {"period", '.'},   {"lowbar", '_'},   {"hyphen", 0x2010}, {"dash", 0x2010},   {"plus", '+'},
    {"equals", '='},   {"excl", '!'},     {"num", '#'},      {"dollar", '$'},    {"percnt", '%'},    {"ast", '*'},
    {"sol", '/'},      {"verbar", '|'},   {"vert", '|'},     {"lcub", '{'},      {"rcub", '}'},      {"lbrace", '{'},
    {"rbrace", '}'},   {"grave", '`'},    {"tilde", '~'},    {"Hat", '^'},       {"quest", '?'},     {"shy", 0xAD},
    {"zwnj", 0x200C},  {"zwj", 0x200D},   {"lrm", 0x200E},   {"rlm", 0x200F},    {"rsquo", 0x2019},  {"lsquo", 0x2018},
    {"ensp", 0x2002},  {"emsp", 0x2003},  {"numsp", 0x2007}, {"puncsp", 0x2008}, {"thinsp", 0x2009}, {"hairsp", 0x200A},
    {"ndash", 0x2013}, {"mdash", 0x2014}, {"middot", 0xB7},
}};

// The character reference at the start of text appended to out as UTF-8;
// the bytes it took, 0 when text begins none. at(k) is the k-th byte of the
// text, n its length.
template <class At>
size_t DecodeReference(At at, size_t n, std::string& out) {
  size_t j = 1;
  if (j < n && at(j) == '#') {
    ++j;
    const bool hex = j < n && (at(j) == 'x' || at(j) == 'X');
    if (hex) ++j;
    uint32_t cp = 0;
    size_t digits = 0;
    for (; j < n; ++j) {
      const char c = at(j);
      int v = hex ? HexValue(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
      if (v < 0) break;
      if (cp <= 0x10FFFF) cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(v);
      ++digits;
    }
    if (digits == 0) return 0;
    if (j < n && at(j) == ';') ++j;
    base::AppendUtf8(out, cp == 0 || cp > 0x10FFFF ? base::RuneError : static_cast<char32_t>(cp));
    return j;
  }
  std::string name;
  size_t k = j;
  for (; k < n && k - j < 8; ++k) {
    const char c = at(k);
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) break;
    name.push_back(c);
  }
  if (k >= n || at(k) != ';') return 0;
  for (const auto& r : NamedReferences) {
    if (r.Name == name) {
      base::AppendUtf8(out, r.Rune);
      return k + 1;
    }
  }
  return 0;
}

// HTML character references decoded until none is left, however often they
// were encoded ("&amp;amp;#64;" is "&#64;" encoded twice). The text is read
// from its end: at each "&" the rest is decoded already, and what a
// reference decodes to is read again with it ("&" as the start of the next
// reference, any other character by the "&" before it), so the work follows
// the text's length whatever the depth.
std::string DecodeReferences(std::string_view s) {
  if (s.find('&') == std::string_view::npos) return std::string(s);
  std::string rev;  // the decoded rest, last byte first
  rev.reserve(s.size());
  std::string decoded;
  for (size_t i = s.size(); i-- > 0;) {
    rev.push_back(s[i]);
    while (rev.back() == '&') {
      const size_t n = rev.size();
      decoded.clear();
      const size_t took = DecodeReference([&](size_t k) { return rev[n - 1 - k]; }, n, decoded);
      if (took == 0) break;
      rev.resize(n - took);
      rev.append(decoded.rbegin(), decoded.rend());
    }
  }
  return {rev.rbegin(), rev.rend()};
}

bool IsAtSign(UChar32 c) {
  return c == '@' || c == 0xFF20 || c == 0xFE6B;
}
// The spaces other than the ASCII one: no-break, thin, hair, en,
// ideographic ...
bool IsWideSpace(UChar32 c) {
  return c != ' ' && u_charType(c) == U_SPACE_SEPARATOR;
}
bool IsApostrophe(UChar32 c) {
  return c == 0x2018 || c == 0x2019 || c == 0x201B || c == 0x2032;
}

// The text as a reader sees it, so that an address is found whole whatever
// its spelling: character references decoded, invisible format characters
// (soft hyphen, zero-width space, direction marks, word joiner) dropped, a
// space other than the ASCII one beside an at sign dropped, compatibility
// forms folded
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
    if (!(IsWideSpace(c) && (at_before || at_after))) kept.append(IsApostrophe(c) ? UChar32('\'') : c);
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
    const RE2& email = BlankBesideAt(value) ? SpacedEmailPattern() : EmailPattern();
    std::string out;
    out.reserve(value.size());
    re2::StringPiece input(value.data(), value.size());
    re2::StringPiece url;
    size_t pos = 0;
    while (pos < value.size() && URLPattern().Match(input, pos, value.size(), RE2::UNANCHORED, &url, 1)) {
      size_t start = static_cast<size_t>(url.data() - value.data());
      out += ReplaceEach(email, value.substr(pos, start - pos), place);
      out += ReplaceEach(URLAddressPattern(), View(url), place);
      pos = start + url.size();
    }
    if (pos < value.size()) out += ReplaceEach(email, value.substr(pos), place);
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
  // (blanks beside it dropped) and the domain. An address in another
  // spelling is looked up as its plain spelling, so it gets the same token.
  // Characters that delimit words in running text ("'", "=", "/", "{", "|"
  // ...) are atext too, so the pattern takes "to='bob@x.org" whole: the
  // ones that lead the local part stay in the text, as they hold nothing of
  // it, and the whole rest is the local part. Cut at such a character, a
  // bounce or forwarding address ("annika=svensson@...", "list+anna=
  // corp.example@...") would leave its prefix in the clear.
  Match Found(std::span<const re2::StringPiece> m) {
    size_t g = 1;
    while (g + 3 < m.size() && m[g].data() == nullptr) g += 3;
    std::string_view local = View(m[g]), at = View(m[g + 1]), domain = View(m[g + 2]);
    const std::string_view whole = View(m[0]);
    Match out;
    // What the match took before the local part (a query parameter's name)
    // stays as it is.
    out.Before.assign(whole.substr(0, static_cast<size_t>(local.data() - whole.data())));
    if (!local.starts_with('"')) {
      constexpr std::string_view Lead = "'`=/{}|?#!$&*^~";
      size_t start = 0;
      while (start < local.size() && Lead.find(local[start]) != std::string_view::npos) ++start;
      out.Before.append(local.substr(0, start));
      local.remove_prefix(start);
    }
    // A domain label may not end in a hyphen: one there is the text's.
    while (!domain.empty() && domain.back() == '-') domain.remove_suffix(1);
    out.After.assign(whole.substr(static_cast<size_t>(domain.data() + domain.size() - whole.data())));
    if (local.empty() || domain.empty()) return {};
    std::string key;
    if (at == "@") {
      key.assign(local);
      key += '@';
      key.append(domain);
    } else {
      key = Normalised(PercentDecoded(local));
      key += '@';
      key += PercentDecoded(domain);
    }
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
