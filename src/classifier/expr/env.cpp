// Values, the variable environment of a message and the text form of values.

#include <algorithm>
#include <charconv>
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

namespace {

// What an evaluation makes counts as large from here on.
constexpr size_t LargeEntries = 4096;
constexpr size_t LargeText = size_t{64} << 10;

}  // namespace

std::shared_ptr<ListObj> NewList(size_t n) {
  if (n < LargeEntries) return std::make_shared<ListObj>();
  return {new ListObj, base::ReleaseWhenStopped<ListObj>()};
}

std::shared_ptr<MapObj> NewMap(size_t n) {
  if (n < LargeEntries) return std::make_shared<MapObj>();
  return {new MapObj, base::ReleaseWhenStopped<MapObj>()};
}

Value OwnedText(std::string s, bool folded) {
  if (s.size() < LargeText) return Value::Text(std::move(s), folded);
  std::shared_ptr<const std::string> owned(new std::string(std::move(s)),
                                           base::ReleaseWhenStopped<const std::string>());
  const std::string_view view(*owned);
  return Value::TextView(view, folded, std::move(owned));
}

void AppendItem(State& st, std::vector<Value>& items, Value v, uint32_t pos) {
  constexpr size_t step = 4096;
  if (items.size() == items.capacity() && items.size() > step) {
    const auto kept = Scratch<std::vector<Value>>();
    std::vector<Value>& larger = *kept;
    larger.reserve(2 * items.size());
    for (size_t i = 0; i < items.size(); i += step) {
      const size_t end = std::min(items.size(), i + step);
      larger.insert(larger.end(), std::make_move_iterator(items.begin() + static_cast<ptrdiff_t>(i)),
                    std::make_move_iterator(items.begin() + static_cast<ptrdiff_t>(end)));
      st.Pace(end - i, pos);
    }
    items = std::move(larger);
  }
  items.push_back(std::move(v));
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

// The error of the context that stopped the building of an environment.
struct Stopped {
  base::Error Err;
};

// Runs build(look), where look(bytes) tells what has been handled and looks
// at ctx after about every TextPiece bytes (a text of any size, or many small
// ones), so that the work stops within a piece of the deadline.
template <class F>
auto WithinContext(const base::Context& ctx, F build) -> Result<decltype(build(CaseMapping::Look()))> {
  size_t done = 0;
  const CaseMapping::Look look = [&](size_t bytes) {
    // Each call stands for a text or an entry, also an empty one.
    done += bytes + 64;
    if (done < TextPiece) return;
    done = 0;
    if (auto e = ctx.Err()) throw Stopped{*e};
  };
  try {
    return build(look);
  } catch (const Stopped& s) {
    return base::Fail(s.Err);
  }
}

std::string Lowered(std::string_view s, const CaseMapping::Look& look) {
  std::string out;
  CaseMapping(s, true, look).AppendTo(out, look);
  return out;
}

// The body variable: the lowered subject, a blank and the lowered text body;
// when the text body is empty and the HTML body is not, a further blank and
// the lowered HTML body. Sized before it is written, so that a body whose
// every byte becomes U+FFFD takes three times its size, once.
struct Body {
  std::string Text;
  size_t TextAt = 0, TextLen = 0;  // the stretch that holds the text body
};
Body JoinBody(std::string_view subject, std::string_view text, std::string_view html, const CaseMapping::Look& look) {
  const CaseMapping lowered_text(text, true, look);
  const bool with_html = text.empty() && !html.empty();
  Body b;
  b.Text.reserve(subject.size() + 1 + lowered_text.Size() + (with_html ? 1 + html.size() : 0));
  b.Text.append(subject).append(" ");
  b.TextAt = b.Text.size();
  lowered_text.AppendTo(b.Text, look);
  b.TextLen = lowered_text.Size();
  if (with_html) b.Text.append(" ").append(html);
  return b;
}

expr::Env Build(const domain::Message& msg, const CaseMapping::Look& look) {
  auto arena = std::make_shared<Arena>();
  expr::Env env;
  // Everything below points into the arena, which the environment keeps alive.
  env.KeepAlive(arena);

  auto lowered = [&](std::string_view s) { return arena->Keep(Lowered(s, look)); };

  Value from = lowered(msg.Envelope.MailFrom);
  env.Set("from", from);
  env.Set("sender", from);
  Value dom = lowered(msg.Envelope.SenderDomain);
  env.Set("sender_domain", dom);
  env.Set("domain", dom);
  env.Set("recipient", lowered(msg.Envelope.Recipient));
  env.Set("helo", lowered(msg.Envelope.Helo));
  env.Set("client_ip", arena->Keep(ClientIpText(msg.Envelope.ClientIP), false));
  const Value subject = lowered(msg.Subject);
  env.Set("subject", subject);

  // The body is joined from the lowered parts, since lowering works rune by
  // rune, and body_text is the stretch of it that holds the text: the
  // message's text is lowered into one string, which the statistical
  // component tokenizes too (LoweredBody).
  const std::string_view text_in = msg.TextBody();
  const Value html = lowered(msg.BodyHTML);
  Body body = JoinBody(subject.AsStr(), text_in, html.AsStr(), look);
  const Value whole = arena->Keep(std::move(body.Text));
  env.Set("body", whole);
  env.Set("body_text", Value::TextView(whole.AsStr().substr(body.TextAt, body.TextLen), true));
  env.Set("body_html", html);

  auto urls = std::make_shared<ListObj>();
  urls->Items.reserve(msg.URLs.size());
  for (const auto& u : msg.URLs) urls->Items.push_back(lowered(u));
  env.Set("urls", Value::List(urls));
  env.Set("url_count", Value::Integer(static_cast<int64_t>(msg.URLs.size())));

  // Header names that differ only in case: the first in the record's order
  // wins. The names are sorted once they are lowered, since lowering can
  // change their order (an underscore sorts after capitals, before small
  // letters).
  auto headers = std::make_shared<MapObj>();
  headers->TextDefault = true;
  auto& entries = headers->Entries;
  entries.reserve(msg.Headers.size());
  for (const auto& [name, values] : msg.Headers) {
    if (values.empty()) continue;
    entries.emplace_back(Lowered(name, look), lowered(values.front()));
  }
  std::stable_sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) {
    look(std::min(a.first.size(), b.first.size()));
    return a.first < b.first;
  });
  entries.erase(
      std::unique(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
      entries.end());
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

}  // namespace

expr::Env BuildEnv(const domain::Message& msg) {
  return Build(msg, [](size_t) {});
}

Result<expr::Env> BuildEnv(const domain::Message& msg, const base::Context& ctx) {
  return WithinContext(ctx, [&](const CaseMapping::Look& look) { return Build(msg, look); });
}

Result<std::string> LoweredBodyText(const domain::Message& msg, const base::Context& ctx) {
  return WithinContext(ctx, [&](const CaseMapping::Look& look) {
    const std::string_view text = msg.TextBody();
    const std::string html = text.empty() ? Lowered(msg.BodyHTML, look) : std::string();
    return JoinBody(Lowered(msg.Subject, look), text, html, look).Text;
  });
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
