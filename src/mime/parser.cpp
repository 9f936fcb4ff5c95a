/*
 * Turns one raw message into a domain::Message: ParseMime reads the structure, FillFromMime copies
 * headers, subject, bodies and attachments, and ParseAuthResults reduces the
 * Authentication-Results values to one result each for SPF, DKIM and DMARC. URLs are then pulled
 * from the text and HTML bodies by ExtractURLsWith, which keeps only candidates that UrlParses
 * accepts. When ParseMime fails, the whole raw message becomes the text body and only its URLs are
 * collected. The regular expressions are compiled once in a function-local static and shared by
 * all callers.
 */
#include "mime/parser.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "base/text.hpp"

namespace quorvane::mime {

namespace {

// With error logging off, RE2 does not write its errors to the log.
RE2::Options QuietOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

// Compiled once; RE2 objects are safe to share between threads.
struct Patterns {
  // Matches "method=result" at the start of a piece and captures both names, so "dkim=pass
  // header.d=x" gives "dkim" and "pass"; a piece without "=", such as the server name opening the
  // header, does not match.
  RE2 Result{R"((?i)^([A-Za-z][A-Za-z0-9-]*)\s*=\s*([A-Za-z][A-Za-z0-9-]*))", QuietOptions()};
  RE2 Comment{R"(\([^()]*\))", QuietOptions()};
  // A bare URL ends at white space, a quote, an angle bracket, or a closing parenthesis or
  // bracket.
  RE2 BareUrl{R"((?i)\bhttps?://[^\s"'<>)\]]+)", QuietOptions()};
  RE2 AttrUrl{R"((?i)(?:href|src)\s*=\s*["']?(https?://[^"'\s>]+))", QuietOptions()};
};

const Patterns& SharedPatterns() {
  static const Patterns p;
  return p;
}

constexpr std::string_view TrimRight = ".,;)]\"'";

bool IsHex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Every "%" is followed by two hexadecimal digits.
bool ValidEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Fewer than two characters after "%", or a non-hex one, fails; "%4" at the end of a string is
    // rejected.
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// In a host name an escape may only stand for a byte of a multi-byte
// character (first digit 8 or above), or be "%25" itself.
bool ValidHostEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
    const char d = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i + 1])));
    // The lowercased first digit is compared with '8': digits 0 to 7 fail, while 8, 9 and a to f
    // pass.
    if (d < '8' && s.substr(i, 3) != "%25") return false;
    i += 2;
  }
  return true;
}

bool ValidPort(std::string_view p) {  // ":" followed by digits only, or nothing
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  return std::all_of(p.begin() + 1, p.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool HostCharOk(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  // Bytes of non-ASCII characters are taken as they stand, so raw UTF-8 host names pass.
  if (u >= 0x80) return true;
  if (std::isalnum(u)) return true;
  return std::string_view("-_.~!$&'()*+,;=:[]<>\"%").find(c) != std::string_view::npos;
}

bool UserinfoOk(std::string_view u) {
  for (char c : u) {
    unsigned char x = static_cast<unsigned char>(c);
    if (x >= 0x80 || std::isalnum(x)) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

bool UrlHasHost(std::string_view s) {
  return UrlParses(s, true);
}

bool UrlParses(std::string_view s, bool require_host) {
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    // Any control byte, including tab and newline, rejects the whole URL.
    if (u < 0x20 || u == 0x7f) return false;
  }
  // scheme ":" "//" authority path ["?" query] ["#" fragment]
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (size_t i = 1; i < colon; ++i) {
    char c = s[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  std::string_view rest = s.substr(colon + 1);
  // The fragment is split off and checked before the query, so a "?" inside the fragment is never
  // taken for the query; the query itself is dropped without checks.
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    if (!ValidEscapes(rest.substr(h + 1))) return false;
    rest = rest.substr(0, h);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  // Only URLs with an authority pass, so "mailto:x@y" fails here.
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (!ValidEscapes(path)) return false;

  std::string_view host = authority;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    if (!UserinfoOk(authority.substr(0, at)) || !ValidEscapes(authority.substr(0, at))) return false;
    host = authority.substr(at + 1);
  }
  std::string_view name;
  // A bracketed literal: the port may only follow the closing bracket, and "[]" is rejected.
  if (!host.empty() && host[0] == '[') {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return false;
    if (!ValidPort(host.substr(close + 1))) return false;
    name = host.substr(1, close - 1);
    if (name.empty()) return false;
  } else {
    // The port follows the last colon: "host:80" and "host:" both leave the name "host".
    auto c = host.rfind(':');
    if (c != std::string_view::npos) {
      if (!ValidPort(host.substr(c))) return false;
      name = host.substr(0, c);
    } else {
      name = host;
    }
  }
  // The character and escape checks cover the whole host, port included.
  if (!std::all_of(host.begin(), host.end(), HostCharOk)) return false;
  if (!ValidHostEscapes(host)) return false;
  if (!require_host) return true;
  return !host.empty() && !(host[0] != '[' && name.empty());
}

std::string StripComments(std::string_view value) {
  std::string out(value);
  // Values without "(" are returned unchanged and skip the regex.
  if (out.find('(') == std::string::npos) return out;
  RE2::GlobalReplace(&out, SharedPatterns().Comment, " ");
  return out;
}

domain::AuthResults ParseAuthResults(const std::vector<std::string>& values) {
  domain::AuthResults r;
  const auto& p = SharedPatterns();
  for (const auto& raw : values) {
    std::string v = StripComments(raw);
    if (base::TrimAsciiSpace(v).empty()) continue;
    std::string_view rest = v;
    while (true) {
      size_t semi = rest.find(';');
      std::string_view piece = base::TrimAsciiSpace(rest.substr(0, semi));
      if (!piece.empty()) {
        std::string method, result;
        if (RE2::PartialMatch(piece, p.Result, &method, &result)) {
          method = base::LowerAscii(method);
          result = base::LowerAscii(result);
          std::string* slot = nullptr;
          if (method == "spf")
            slot = &r.SPF;
          else if (method == "dkim")
            slot = &r.DKIM;
          else if (method == "dmarc")
            slot = &r.DMARC;
          // Only the first result of each method is kept, across all values in the order given;
          // other methods are ignored.
          if (slot && slot->empty()) *slot = result;
        }
      }
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  return r;
}

std::vector<std::string> ExtractUrLs(std::string_view text, std::string_view html) {
  return ExtractURLsWith(text, html, TrimRight, true);
}

std::vector<std::string> ExtractURLsWith(std::string_view text, std::string_view html, std::string_view trim_right,
                                         bool require_host) {
  const auto& p = SharedPatterns();
  std::vector<std::string> found;
  // Trims the trailing punctuation, then keeps the candidate only when it parses; an
  // all-punctuation candidate becomes empty and is dropped.
  auto keep = [&](std::string_view cand) {
    size_t end = cand.find_last_not_of(trim_right);
    cand = end == std::string_view::npos ? std::string_view() : cand.substr(0, end + 1);
    if (!cand.empty() && UrlParses(cand, require_host)) found.emplace_back(cand);
  };
  auto bare = [&](std::string_view in) {
    re2::StringPiece m;
    size_t pos = 0;
    while (pos <= in.size()) {
      if (!p.BareUrl.Match(re2::StringPiece(in.data(), in.size()), pos, in.size(), RE2::UNANCHORED, &m, 1)) break;
      keep(std::string_view(m.data(), m.size()));
      size_t next = static_cast<size_t>(m.data() - in.data()) + m.size();
      // Resumes after the match, moving at least one byte so the loop always ends.
      pos = next > pos ? next : pos + 1;
    }
  };
  bare(text);
  {
    re2::StringPiece m[2];
    size_t pos = 0;
    while (pos <= html.size()) {
      // Group 1 holds the URL inside href or src, while group 0 marks where the next search
      // starts.
      if (!p.AttrUrl.Match(re2::StringPiece(html.data(), html.size()), pos, html.size(), RE2::UNANCHORED, m, 2)) break;
      keep(std::string_view(m[1].data(), m[1].size()));
      size_t next = static_cast<size_t>(m[0].data() - html.data()) + m[0].size();
      pos = next > pos ? next : pos + 1;
    }
  }
  // The HTML is also scanned for bare URLs, which repeats the attribute URLs; sorting and unique
  // then leave each URL once, in byte order rather than order of appearance.
  bare(html);
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

domain::HeaderMap CollectHeaders(const MimeMessage& m) {
  domain::HeaderMap h;
  // Every value is kept under its canonical name, in header order.
  for (const auto& f : m.Headers) h[base::CanonicalHeader(f.Name)].push_back(f.Value);
  return h;
}

std::vector<std::string> FillFromMime(MimeMessage parsed, domain::Message& msg) {
  msg.Headers = CollectHeaders(parsed);
  std::vector<std::string> auth;
  bool have_subject = false;
  for (const auto& f : parsed.Headers) {
    std::string canon = base::CanonicalHeader(f.Name);
    // The first Subject field wins; later ones are left in Headers.
    if (canon == "Subject" && !have_subject) {
      msg.Subject = f.Value;
      have_subject = true;
    } else if (canon == "Authentication-Results") {
      auth.push_back(f.Value);
    }
  }
  msg.BodyText = std::move(parsed.Text);
  msg.BodyHTML = std::move(parsed.Html);
  for (auto& a : parsed.Attachments) {
    msg.Attachments.push_back(domain::Attachment{std::move(a.Filename), std::move(a.ContentType), a.Size});
  }
  return auth;
}

domain::Message Parse(std::string_view raw, const domain::Envelope& env, LimitReport* limits) {
  domain::Message msg;
  msg.Envelope = env;
  msg.Raw.assign(raw);
  auto parsed = ParseMime(raw, limits);
  // Without a readable header there are no headers, subject or authentication results: the raw
  // bytes serve as the text body.
  if (!parsed) {
    msg.BodyText.assign(raw);
    msg.URLs = ExtractUrLs(msg.BodyText, {});
    return msg;
  }
  msg.AuthResults = ParseAuthResults(FillFromMime(std::move(*parsed), msg));
  msg.URLs = ExtractUrLs(msg.BodyText, msg.BodyHTML);
  return msg;
}

}  // namespace quorvane::mime
