// Values, the variable environment of a message and UTF-8 text helpers.

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cmath>
#include <cstdlib>
#include <deque>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "classifier/expr/internal.hpp"

namespace quorvane::classifier::expr {

std::string_view TypeName(expr::Type t) {
  switch (t) {
    case expr::Type::Null: return "nil";
    case expr::Type::Bool: return "bool";
    case expr::Type::Int: return "int";
    case expr::Type::Float: return "float";
    case expr::Type::Str: return "string";
    case expr::Type::List: return "array";
    case expr::Type::Map: return "map";
    case expr::Type::Duration: return "duration";
    case expr::Type::Time: return "time";
  }
  return "unknown";
}

Value Value::Text(std::string s, bool folded) {
  auto owned = std::make_shared<const std::string>(std::move(s));
  std::string_view view(*owned);
  return TextView(view, folded, std::move(owned));
}

Value Value::List(std::shared_ptr<const ListObj> l) {
  Value v(expr::Type::List);
  v.u_.L = l.get();
  v.own_ = std::move(l);
  return v;
}

Value Value::Map(std::shared_ptr<const MapObj> m) {
  Value v(expr::Type::Map);
  v.u_.M = m.get();
  v.own_ = std::move(m);
  return v;
}

const Value* MapObj::Find(std::string_view key) const {
  auto it = std::lower_bound(Entries.begin(), Entries.end(), key,
                             [](const std::pair<std::string, Value>& e, std::string_view k) { return e.first < k; });
  if (it == Entries.end() || it->first != key) return nullptr;
  return &it->second;
}

namespace {

// Sorts entries by key, the last of equal keys kept; each comparison is
// reported to pace, so that a caller can stop a long sort.
template <class F>
void SortEntries(std::vector<std::pair<std::string, Value>>& entries, F pace) {
  std::stable_sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) {
    pace(std::min(a.first.size(), b.first.size()));
    return a.first < b.first;
  });
  std::vector<std::pair<std::string, Value>> out;
  out.reserve(entries.size());
  for (auto& e : entries) {
    if (!out.empty() && out.back().first == e.first) {
      out.back().second = std::move(e.second);
    } else {
      out.push_back(std::move(e));
    }
  }
  entries = std::move(out);
}

}  // namespace

void MapObj::Normalize() {
  SortEntries(Entries, [](size_t) {});
}

void NormalizeMap(State& st, MapObj& m, uint32_t pos) {
  SortEntries(m.Entries, [&](size_t compared) { st.Pace(1 + compared / 256, pos); });
}

int VariableSlot(std::string_view name) {
  for (size_t i = 0; i < Variables.size(); ++i)
    if (Variables[i] == name) return static_cast<int>(i);
  return -1;
}

expr::Env::Env() : all_(std::make_shared<MapObj>()) {
  Relink();
}

void expr::Env::Set(std::string_view name, Value v) {
  if (all_.use_count() > 1) all_ = std::make_shared<MapObj>(*all_);
  auto& e = all_->Entries;
  auto it = std::lower_bound(e.begin(), e.end(), name, [](const auto& x, std::string_view k) { return x.first < k; });
  if (it != e.end() && it->first == name) {
    it->second = std::move(v);
  } else {
    e.emplace(it, std::string(name), std::move(v));
  }
  Relink();
}

const Value* expr::Env::Lookup(std::string_view name) const {
  return all_->Find(name);
}

void expr::Env::Relink() {
  // A static null keeps the slots valid in copies of the environment.
  static const Value NullValue;
  for (size_t i = 0; i < Variables.size(); ++i) {
    const Value* v = all_->Find(Variables[i]);
    slots_[i] = v ? v : &NullValue;
  }
}

namespace {

// Text storage of one environment: the values point into it without owners,
// so reading them during evaluation touches no reference count.
struct Arena {
  std::deque<std::string> Texts;

  Value Keep(std::string s, bool folded = true) {
    Texts.push_back(std::move(s));
    return Value::TextView(Texts.back(), folded);
  }
};

// Dotted quad for IPv4, also when it arrives IPv4-mapped in an IPv6 address,
// so that rules on address prefixes see one form.
std::string ClientIpText(const base::IpAddr& ip) {
  if (!ip.Valid()) return "invalid IP";
  if (ip.Family == base::IpAddr::Family::V6 && ip.IsV4Like() && ip.Zone.empty()) {
    return std::to_string(ip.Bytes[12]) + "." + std::to_string(ip.Bytes[13]) + "." + std::to_string(ip.Bytes[14]) +
           "." + std::to_string(ip.Bytes[15]);
  }
  return ip.ToString();
}

}  // namespace

expr::Env BuildEnv(const domain::Message& msg) {
  auto arena = std::make_shared<Arena>();
  expr::Env env;
  // Everything below points into the arena, which the environment keeps alive.
  env.KeepAlive(arena);

  auto lowered = [&](std::string_view s) { return arena->Keep(LowerText(s)); };

  Value from = lowered(msg.Envelope.MailFrom);
  env.Set("from", from);
  env.Set("sender", from);
  Value dom = lowered(msg.Envelope.SenderDomain);
  env.Set("sender_domain", dom);
  env.Set("domain", dom);
  env.Set("recipient", lowered(msg.Envelope.Recipient));
  env.Set("helo", lowered(msg.Envelope.Helo));
  env.Set("client_ip", arena->Keep(ClientIpText(msg.Envelope.ClientIP), false));
  env.Set("subject", lowered(msg.Subject));

  // Lower-casing works rune by rune, so the body is joined from the lowered
  // parts, and body_text is the stretch of body that holds the text: the
  // message's text is lowered into one string, which the statistical
  // component tokenizes too (LoweredBody).
  Value subject = env.Slot(VariableSlot("subject"));
  const std::string_view text_in = msg.TextBody();
  Value html = lowered(msg.BodyHTML);
  std::string body;
  body.reserve(subject.AsStr().size() + 1 + text_in.size() + 1 + html.AsStr().size());
  body.append(subject.AsStr()).append(" ");
  const size_t text_at = body.size();
  AppendLower(body, text_in);
  const size_t text_len = body.size() - text_at;
  if (text_in.empty() && !msg.BodyHTML.empty()) body.append(" ").append(html.AsStr());
  const Value whole = arena->Keep(std::move(body));
  env.Set("body", whole);
  env.Set("body_text", Value::TextView(whole.AsStr().substr(text_at, text_len), true));
  env.Set("body_html", html);

  auto urls = std::make_shared<ListObj>();
  urls->Items.reserve(msg.URLs.size());
  for (const auto& u : msg.URLs) urls->Items.push_back(lowered(u));
  env.Set("urls", Value::List(urls));
  env.Set("url_count", Value::Integer(static_cast<int64_t>(msg.URLs.size())));

  // Header names that differ only in case: the first in the record's order wins.
  auto headers = std::make_shared<MapObj>();
  headers->TextDefault = true;
  for (const auto& [name, values] : msg.Headers) {
    if (values.empty()) continue;
    std::string key = LowerText(name);
    if (headers->Find(key)) continue;
    auto it = std::lower_bound(headers->Entries.begin(), headers->Entries.end(), key,
                               [](const auto& e, const std::string& k) { return e.first < k; });
    headers->Entries.emplace(it, std::move(key), lowered(values.front()));
  }
  headers->Depth = 1;
  env.Set("headers", Value::Map(headers));

  auto atts = std::make_shared<ListObj>();
  for (const auto& a : msg.Attachments) {
    size_t dot = a.Filename.rfind('.');
    if (dot == std::string::npos || dot + 1 == a.Filename.size()) continue;
    atts->Items.push_back(lowered(std::string_view(a.Filename).substr(dot + 1)));
  }
  env.Set("attachments", Value::List(atts));
  env.Set("attachment_count", Value::Integer(static_cast<int64_t>(msg.Attachments.size())));
  env.Set("spf", lowered(msg.AuthResults.SPF));
  env.Set("dkim", lowered(msg.AuthResults.DKIM));
  env.Set("dmarc", lowered(msg.AuthResults.DMARC));
  return env;
}

std::string_view LoweredBody(const expr::Env& env) {
  static const int slot = VariableSlot("body");
  return env.Slot(slot).AsStr();
}

void SetRecipient(expr::Env& env, std::string_view recipient) {
  env.Set("recipient", Value::Text(LowerText(recipient), true));
}

bool ReadsVariable(const Program& program, std::string_view name) {
  const int slot = VariableSlot(name);
  for (const auto& n : program.Nodes) {
    if (n->K == N::EnvAll) return true;
    if (n->K == N::Var && slot >= 0 && n->Slot == slot) return true;
    if (n->K == N::Ident && n->Str == name) return true;
  }
  return false;
}

bool CallsFunction(const Program& program, std::string_view name) {
  for (const auto& n : program.Nodes) {
    if (n->K == N::Call && n->Str == name) return true;
  }
  return false;
}

// ---- text

namespace {

// Maps 8 ASCII bytes at once: the letters of one case get 0x20 set (lower) or cleared (upper).
inline uint64_t SwarCase(uint64_t x, bool lower) {
  constexpr uint64_t ones = 0x0101010101010101ULL, high = 0x8080808080808080ULL;
  char first = lower ? 'A' : 'a', last = lower ? 'Z' : 'z';
  uint64_t ge = x + ones * static_cast<uint64_t>(0x80 - first);
  uint64_t gt = x + ones * static_cast<uint64_t>(0x7F - last);
  uint64_t hit = (ge & ~gt & high) >> 2;
  return lower ? (x | hit) : (x & ~hit);
}

// Appends the mapped text to out.
template <class F>
void MapCase(std::string& out, std::string_view s, char lo, char hi, F rune_map) {
  const size_t at = out.size();
  out.resize(at + s.size());
  char* w = out.data() + at;
  size_t i = 0;
  const bool lower = lo == 'A';
  // ASCII runs are mapped in place; other runes may change their length.
  while (i < s.size()) {
    if (i + 8 <= s.size()) {
      uint64_t x;
      std::memcpy(&x, s.data() + i, 8);
      if ((x & 0x8080808080808080ULL) == 0) {
        x = SwarCase(x, lower);
        std::memcpy(w, &x, 8);
        w += 8;
        i += 8;
        continue;
      }
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      char ch = static_cast<char>(c);
      *w++ = (ch >= lo && ch <= hi) ? static_cast<char>(ch ^ 0x20) : ch;
      ++i;
      continue;
    }
    out.resize(static_cast<size_t>(w - out.data()));
    while (i < s.size()) {
      unsigned char d = static_cast<unsigned char>(s[i]);
      if (d < 0x80) {
        char ch = static_cast<char>(d);
        out.push_back((ch >= lo && ch <= hi) ? static_cast<char>(ch ^ 0x20) : ch);
        ++i;
      } else {
        base::AppendUtf8(out, rune_map(base::NextRune(s, i)));
      }
    }
    return;
  }
}

char32_t LowerRune(char32_t r) {
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r)));
}

}  // namespace

std::string LowerText(std::string_view s) {
  std::string out;
  MapCase(out, s, 'A', 'Z', LowerRune);
  return out;
}

void AppendLower(std::string& out, std::string_view s) {
  MapCase(out, s, 'A', 'Z', LowerRune);
}

void AppendUpper(std::string& out, std::string_view s) {
  MapCase(out, s, 'a', 'z', [](char32_t r) { return static_cast<char32_t>(u_toupper(static_cast<UChar32>(r))); });
}

std::string UpperText(std::string_view s) {
  std::string out;
  AppendUpper(out, s);
  return out;
}

size_t CountRunes(std::string_view s) {
  size_t n = 0, i = 0;
  while (i < s.size()) {
    uint64_t x;
    if (i + 8 <= s.size() && (std::memcpy(&x, s.data() + i, 8), (x & 0x8080808080808080ULL) == 0)) {
      // Eight ASCII bytes are eight runes.
      n += 8;
      i += 8;
      continue;
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      base::NextRune(s, i);
    }
    ++n;
  }
  return n;
}

size_t RuneOffset(std::string_view s, size_t k) {
  size_t i = 0;
  while (k > 0 && i < s.size()) {
    uint64_t x;
    if (k >= 8 && i + 8 <= s.size() && (std::memcpy(&x, s.data() + i, 8), (x & 0x8080808080808080ULL) == 0)) {
      i += 8;
      k -= 8;
      continue;
    }
    base::NextRune(s, i);
    --k;
  }
  return i;
}

bool IsLetterRune(char32_t c) {
  return u_isalpha(static_cast<UChar32>(c)) != 0;
}
bool IsDigitRune(char32_t c) {
  return u_isdigit(static_cast<UChar32>(c)) != 0;
}

namespace {

// Pieces of a long text that a case mapping or a count of runes goes over
// between two looks at the caller's context. A piece ends where no UTF-8
// sequence goes on (a byte that continues none ends at once), so the pieces
// give what the whole text gives.
constexpr size_t TextPiece = size_t{64} << 10;

template <class F>
void ForPieces(State& st, std::string_view s, uint32_t pos, F f) {
  for (size_t i = 0; i < s.size();) {
    size_t j = std::min(s.size(), i + TextPiece);
    for (int k = 0; k < 3 && j < s.size() && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80; ++k) ++j;
    f(s.substr(i, j - i));
    st.Pace((j - i) / 256 + 1, pos);
    i = j;
  }
}

}  // namespace

std::string LowerText(State& st, std::string_view s, uint32_t pos) {
  std::string out;
  out.reserve(s.size());
  ForPieces(st, s, pos, [&](std::string_view piece) { AppendLower(out, piece); });
  return out;
}

std::string UpperText(State& st, std::string_view s, uint32_t pos) {
  std::string out;
  out.reserve(s.size());
  ForPieces(st, s, pos, [&](std::string_view piece) { AppendUpper(out, piece); });
  return out;
}

size_t CountRunes(State& st, std::string_view s, uint32_t pos) {
  size_t n = 0;
  ForPieces(st, s, pos, [&](std::string_view piece) { n += CountRunes(piece); });
  return n;
}

// ---- text form of values

std::string FormatReal(double f, bool json) {
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view e(buf, static_cast<size_t>(sci.ptr - buf));
  size_t epos = e.find('e');
  int exp = std::atoi(std::string(e.substr(epos + 1)).c_str());
  bool use_exp = f != 0 && (json ? (std::fabs(f) < 1e-6 || std::fabs(f) >= 1e21) : (exp < -4 || exp >= 6));
  // Large integers keep their shortest digits, padded with zeros.
  if (!use_exp && json && std::fabs(f) >= 1e16) return base::FormatRealJson(f);
  if (!use_exp) {
    auto fx = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
    return std::string(buf, fx.ptr);
  }
  std::string out(e);
  if (json) {
    // e-07 -> e-7, as JSON encoders write it
    size_t k = out.find('e');
    if (k + 3 < out.size() + 1 && out[k + 2] == '0' && out.size() - k == 4) out.erase(k + 2, 1);
  }
  return out;
}

namespace {

// Charges the text written so far, in 16-byte units, while it grows.
struct TextMeter {
  State* St = nullptr;
  uint32_t Pos = 0;
  uint64_t Charged = 0;  // units already charged

  void Update(const std::string& out) {
    if (!St) return;
    uint64_t units = (out.size() + 15) / 16;
    St->Pace(1 + (units - std::min(units, Charged)) / 16, Pos);
    if (units > Charged) {
      St->Charge(units - Charged, Pos);
      Charged = units;
    }
  }
};

void AppendValue(std::string& out, const Value& v, TextMeter& meter) {
  switch (v.Type()) {
    case expr::Type::Null: out += "<nil>"; break;
    case expr::Type::Bool: out += v.AsBool() ? "true" : "false"; break;
    case expr::Type::Int: out += std::to_string(v.AsInt()); break;
    case expr::Type::Float: {
      double f = v.AsFloat();
      if (f != f) {
        out += "NaN";
      } else if (f == 1.0 / 0.0) {
        out += "+Inf";
      } else if (f == -1.0 / 0.0) {
        out += "-Inf";
      } else {
        out += FormatReal(f, false);
      }
      break;
    }
    case expr::Type::Str:
      out += v.AsStr();
      meter.Update(out);
      break;
    case expr::Type::Duration: out += base::FormatDuration(base::Duration(v.AsDuration())); break;
    case expr::Type::Time: out += FormatTimeText(v.AsTime()); break;
    case expr::Type::List: {
      out += '[';
      bool first = true;
      for (const Value& x : v.AsList().Items) {
        if (!first) out += ' ';
        first = false;
        AppendValue(out, x, meter);
        meter.Update(out);
      }
      out += ']';
      meter.Update(out);
      break;
    }
    case expr::Type::Map: {
      out += "map[";
      bool first = true;
      for (const auto& [k, x] : v.AsMap().Entries) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        AppendValue(out, x, meter);
        meter.Update(out);
      }
      out += ']';
      meter.Update(out);
      break;
    }
  }
}

}  // namespace

std::string ToString(const Value& v) {
  std::string out;
  TextMeter none;
  AppendValue(out, v, none);
  return out;
}

std::string ToString(State& st, const Value& v, uint32_t pos) {
  std::string out;
  TextMeter meter{&st, pos, 0};
  AppendValue(out, v, meter);
  meter.Update(out);
  return out;
}

}  // namespace quorvane::classifier::expr
