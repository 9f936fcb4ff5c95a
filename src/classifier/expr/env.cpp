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

std::string_view type_name(Type t) {
  switch (t) {
    case Type::Null: return "nil";
    case Type::Bool: return "bool";
    case Type::Int: return "int";
    case Type::Float: return "float";
    case Type::Str: return "string";
    case Type::List: return "array";
    case Type::Map: return "map";
    case Type::Duration: return "duration";
    case Type::Time: return "time";
  }
  return "unknown";
}

Value Value::text(std::string s, bool folded) {
  auto owned = std::make_shared<const std::string>(std::move(s));
  std::string_view view(*owned);
  return text_view(view, folded, std::move(owned));
}

Value Value::list(std::shared_ptr<const ListObj> l) {
  Value v(Type::List);
  v.u_.l = l.get();
  v.own_ = std::move(l);
  return v;
}

Value Value::map(std::shared_ptr<const MapObj> m) {
  Value v(Type::Map);
  v.u_.m = m.get();
  v.own_ = std::move(m);
  return v;
}

const Value* MapObj::find(std::string_view key) const {
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const std::pair<std::string, Value>& e, std::string_view k) { return e.first < k; });
  if (it == entries.end() || it->first != key) return nullptr;
  return &it->second;
}

void MapObj::normalize() {
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Keep the last of equal keys.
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

int variable_slot(std::string_view name) {
  for (size_t i = 0; i < kVariables.size(); ++i)
    if (kVariables[i] == name) return static_cast<int>(i);
  return -1;
}

Env::Env() : all_(std::make_shared<MapObj>()) {
  relink();
}

void Env::set(std::string_view name, Value v) {
  if (all_.use_count() > 1) all_ = std::make_shared<MapObj>(*all_);
  auto& e = all_->entries;
  auto it = std::lower_bound(e.begin(), e.end(), name, [](const auto& x, std::string_view k) { return x.first < k; });
  if (it != e.end() && it->first == name) {
    it->second = std::move(v);
  } else {
    e.emplace(it, std::string(name), std::move(v));
  }
  relink();
}

const Value* Env::lookup(std::string_view name) const {
  return all_->find(name);
}

void Env::relink() {
  // A static null keeps the slots valid in copies of the environment.
  static const Value kNull;
  for (size_t i = 0; i < kVariables.size(); ++i) {
    const Value* v = all_->find(kVariables[i]);
    slots_[i] = v ? v : &kNull;
  }
}

namespace {

// Text storage of one environment: the values point into it without owners,
// so reading them during evaluation touches no reference count.
struct Arena {
  std::deque<std::string> texts;

  Value keep(std::string s, bool folded = true) {
    texts.push_back(std::move(s));
    return Value::text_view(texts.back(), folded);
  }
};

// Dotted quad for IPv4, also when it arrives IPv4-mapped in an IPv6 address,
// so that rules on address prefixes see one form.
std::string client_ip_text(const base::IpAddr& ip) {
  if (!ip.valid()) return "invalid IP";
  if (ip.family == base::IpAddr::Family::V6 && ip.is_v4_like() && ip.zone.empty()) {
    return std::to_string(ip.bytes[12]) + "." + std::to_string(ip.bytes[13]) + "." + std::to_string(ip.bytes[14]) +
           "." + std::to_string(ip.bytes[15]);
  }
  return ip.to_string();
}

}  // namespace

Env buildEnv(const domain::Message& msg) {
  auto arena = std::make_shared<Arena>();
  Env env;
  // Everything below points into the arena, which the environment keeps alive.
  env.keep_alive(arena);

  auto lowered = [&](std::string_view s) { return arena->keep(lower_text(s)); };

  Value from = lowered(msg.Envelope.MailFrom);
  env.set("from", from);
  env.set("sender", from);
  Value dom = lowered(msg.Envelope.SenderDomain);
  env.set("sender_domain", dom);
  env.set("domain", dom);
  env.set("recipient", lowered(msg.Envelope.Recipient));
  env.set("helo", lowered(msg.Envelope.Helo));
  env.set("client_ip", arena->keep(client_ip_text(msg.Envelope.ClientIP), false));
  env.set("subject", lowered(msg.Subject));

  // Lower-casing works rune by rune, so the body is joined from the lowered parts.
  Value subject = env.slot(variable_slot("subject"));
  Value text = lowered(msg.BodyText);
  Value html = lowered(msg.BodyHTML);
  std::string body;
  body.reserve(subject.as_str().size() + 1 + text.as_str().size() + 1 + html.as_str().size());
  body.append(subject.as_str()).append(" ").append(text.as_str());
  if (msg.BodyText.empty() && !msg.BodyHTML.empty()) body.append(" ").append(html.as_str());
  env.set("body", arena->keep(std::move(body)));
  env.set("body_text", text);
  env.set("body_html", html);

  auto urls = std::make_shared<ListObj>();
  urls->items.reserve(msg.URLs.size());
  for (const auto& u : msg.URLs) urls->items.push_back(lowered(u));
  env.set("urls", Value::list(urls));
  env.set("url_count", Value::integer(static_cast<int64_t>(msg.URLs.size())));

  // Header names that differ only in case: the first in the record's order wins.
  auto headers = std::make_shared<MapObj>();
  headers->text_default = true;
  for (const auto& [name, values] : msg.Headers) {
    if (values.empty()) continue;
    std::string key = lower_text(name);
    if (headers->find(key)) continue;
    auto it = std::lower_bound(headers->entries.begin(), headers->entries.end(), key,
                               [](const auto& e, const std::string& k) { return e.first < k; });
    headers->entries.emplace(it, std::move(key), lowered(values.front()));
  }
  headers->depth = 1;
  env.set("headers", Value::map(headers));

  auto atts = std::make_shared<ListObj>();
  for (const auto& a : msg.Attachments) {
    size_t dot = a.Filename.rfind('.');
    if (dot == std::string::npos || dot + 1 == a.Filename.size()) continue;
    atts->items.push_back(lowered(std::string_view(a.Filename).substr(dot + 1)));
  }
  env.set("attachments", Value::list(atts));
  env.set("attachment_count", Value::integer(static_cast<int64_t>(msg.Attachments.size())));
  env.set("spf", lowered(msg.AuthResults.SPF));
  env.set("dkim", lowered(msg.AuthResults.DKIM));
  env.set("dmarc", lowered(msg.AuthResults.DMARC));
  return env;
}

// ---- text

namespace {

// Maps 8 ASCII bytes at once: the letters of one case get 0x20 set (lower) or cleared (upper).
inline uint64_t swar_case(uint64_t x, bool lower) {
  constexpr uint64_t ones = 0x0101010101010101ULL, high = 0x8080808080808080ULL;
  char first = lower ? 'A' : 'a', last = lower ? 'Z' : 'z';
  uint64_t ge = x + ones * static_cast<uint64_t>(0x80 - first);
  uint64_t gt = x + ones * static_cast<uint64_t>(0x7F - last);
  uint64_t hit = (ge & ~gt & high) >> 2;
  return lower ? (x | hit) : (x & ~hit);
}

template <class F>
std::string map_case(std::string_view s, char lo, char hi, F rune_map) {
  std::string out;
  out.resize(s.size());
  char* w = out.data();
  size_t i = 0;
  const bool lower = lo == 'A';
  // ASCII runs are mapped in place; other runes may change their length.
  while (i < s.size()) {
    if (i + 8 <= s.size()) {
      uint64_t x;
      std::memcpy(&x, s.data() + i, 8);
      if ((x & 0x8080808080808080ULL) == 0) {
        x = swar_case(x, lower);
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
    size_t done = static_cast<size_t>(w - out.data());
    out.resize(done);
    std::string tail;
    tail.reserve(s.size() - i + 8);
    while (i < s.size()) {
      unsigned char d = static_cast<unsigned char>(s[i]);
      if (d < 0x80) {
        char ch = static_cast<char>(d);
        tail.push_back((ch >= lo && ch <= hi) ? static_cast<char>(ch ^ 0x20) : ch);
        ++i;
      } else {
        base::append_utf8(tail, rune_map(base::NextRune(s, i)));
      }
    }
    out += tail;
    return out;
  }
  return out;
}

}  // namespace

std::string lower_text(std::string_view s) {
  return map_case(s, 'A', 'Z', [](char32_t r) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))); });
}

std::string upper_text(std::string_view s) {
  return map_case(s, 'a', 'z', [](char32_t r) { return static_cast<char32_t>(u_toupper(static_cast<UChar32>(r))); });
}

size_t count_runes(std::string_view s) {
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

size_t rune_offset(std::string_view s, size_t k) {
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

bool is_letter_rune(char32_t c) {
  return u_isalpha(static_cast<UChar32>(c)) != 0;
}
bool is_digit_rune(char32_t c) {
  return u_isdigit(static_cast<UChar32>(c)) != 0;
}

// ---- text form of values

std::string format_real(double f, bool json) {
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view e(buf, static_cast<size_t>(sci.ptr - buf));
  size_t epos = e.find('e');
  int exp = std::atoi(std::string(e.substr(epos + 1)).c_str());
  bool use_exp = f != 0 && (json ? (std::fabs(f) < 1e-6 || std::fabs(f) >= 1e21) : (exp < -4 || exp >= 6));
  // Large integers keep their shortest digits, padded with zeros.
  if (!use_exp && json && std::fabs(f) >= 1e16) return base::format_real_json(f);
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
  State* st = nullptr;
  uint32_t pos = 0;
  uint64_t charged = 0;  // units already charged

  void update(const std::string& out) {
    if (!st) return;
    uint64_t units = (out.size() + 15) / 16;
    if (units > charged) {
      st->charge(units - charged, pos);
      charged = units;
    }
  }
};

void append_value(std::string& out, const Value& v, TextMeter& meter) {
  switch (v.type()) {
    case Type::Null: out += "<nil>"; break;
    case Type::Bool: out += v.as_bool() ? "true" : "false"; break;
    case Type::Int: out += std::to_string(v.as_int()); break;
    case Type::Float: {
      double f = v.as_float();
      if (f != f) {
        out += "NaN";
      } else if (f == 1.0 / 0.0) {
        out += "+Inf";
      } else if (f == -1.0 / 0.0) {
        out += "-Inf";
      } else {
        out += format_real(f, false);
      }
      break;
    }
    case Type::Str:
      out += v.as_str();
      meter.update(out);
      break;
    case Type::Duration: out += base::format_duration(base::Duration(v.as_duration())); break;
    case Type::Time: out += format_time_text(v.as_time()); break;
    case Type::List: {
      out += '[';
      bool first = true;
      for (const Value& x : v.as_list().items) {
        if (!first) out += ' ';
        first = false;
        append_value(out, x, meter);
        meter.update(out);
      }
      out += ']';
      meter.update(out);
      break;
    }
    case Type::Map: {
      out += "map[";
      bool first = true;
      for (const auto& [k, x] : v.as_map().entries) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        append_value(out, x, meter);
        meter.update(out);
      }
      out += ']';
      meter.update(out);
      break;
    }
  }
}

}  // namespace

std::string to_string(const Value& v) {
  std::string out;
  TextMeter none;
  append_value(out, v, none);
  return out;
}

std::string to_string(State& st, const Value& v, uint32_t pos) {
  std::string out;
  TextMeter meter{&st, pos, 0};
  append_value(out, v, meter);
  meter.update(out);
  return out;
}

}  // namespace quorvane::classifier::expr
