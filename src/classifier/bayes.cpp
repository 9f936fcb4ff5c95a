// The statistical component's pieces: model decoding, tokenizing and the
// probability arithmetic.

#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_key.hpp"
#include "base/text.hpp"
#include "classifier/classifier.hpp"

namespace quorvane::classifier {

namespace {

using Json = nlohmann::json;

base::Result<double> Number(const Json& obj, std::string_view key) {
  const Json* v = base::FindKeyFold(obj, key);
  if (!v || v->is_null()) return 0.0;
  if (!v->is_number()) {
    return base::Fail(fmt::format("cannot decode JSON {} into {} (want a number)", v->type_name(), base::Quote(key)));
  }
  return v->get<double>();
}

using TokenMap = std::unordered_map<std::string, TokenLogProbs, TextHash, std::equal_to<>>;

base::Status ReadTokenMap(const Json& obj, std::string_view key, TokenMap& out, bool spam) {
  const Json* v = base::FindKeyFold(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_object()) {
    return base::Fail(fmt::format("cannot decode JSON {} into {} (want an object)", v->type_name(), base::Quote(key)));
  }
  out.reserve(out.size() + v->size());
  for (auto it = v->begin(); it != v->end(); ++it) {
    const Json& n = it.value();
    auto& slot = out[it.key()];
    (spam ? slot.HasSpam : slot.HasHam) = true;
    if (n.is_null()) continue;
    if (!n.is_number()) {
      return base::Fail(fmt::format("cannot decode JSON {} into the value of {} in {} (want a number)", n.type_name(),
                                    base::Quote(it.key()), base::Quote(key)));
    }
    (spam ? slot.Spam : slot.Ham) = n.get<double>();
  }
  return {};
}

base::Result<BayesModel> Decode(std::string_view blob) {
  Json doc;
  try {
    doc = Json::parse(blob.begin(), blob.end());
  } catch (const Json::exception& e) {
    std::string_view what = e.what();
    if (!what.empty() && what.front() == '[') {
      auto end = what.find("] ");
      if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return base::Fail(std::string(what));
  }
  if (!doc.is_object()) return base::Fail(fmt::format("cannot decode JSON {} into the model object", doc.type_name()));
  BayesModel m;
  auto num = [&](std::string_view key, double& dst) -> base::Status {
    auto v = Number(doc, key);
    if (!v) return std::unexpected(v.error());
    dst = *v;
    return {};
  };
  if (auto s = num("log_prior_spam", m.LogPriorSpam); !s) return std::unexpected(s.error());
  if (auto s = num("log_prior_ham", m.LogPriorHam); !s) return std::unexpected(s.error());
  TokenMap tokens;
  if (auto s = ReadTokenMap(doc, "token_log_prob_spam", tokens, true); !s) return std::unexpected(s.error());
  if (auto s = ReadTokenMap(doc, "token_log_prob_ham", tokens, false); !s) return std::unexpected(s.error());
  if (auto s = num("default_log_prob_spam", m.DefaultLogProbSpam); !s) return std::unexpected(s.error());
  if (auto s = num("default_log_prob_ham", m.DefaultLogProbHam); !s) return std::unexpected(s.error());
  m.Tokens = TokenTable(tokens);
  return m;
}

// No capture group: asking only for the match bounds lets RE2 find them with
// its DFA alone.
const RE2& TokenPattern() {
  static const RE2 re = [] {
    RE2::Options o;
    o.set_log_errors(false);
    return RE2(R"([\p{L}\p{N}]+)", o);
  }();
  return re;
}

// How much text the tokenizer goes over between two questions whether to go on.
constexpr size_t TokenPiece = size_t{64} << 10;

size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

TokenTable::TokenTable(const TokenMap& tokens) {
  entries_.reserve(tokens.size());
  for (const auto& [token, probs] : tokens) entries_.push_back(Entry{token, probs});
  size_t n = 16;
  while (n < entries_.size() * 2) n <<= 1;
  mask_ = n - 1;
  slots_.assign(n, 0);
  for (size_t i = 0; i < entries_.size(); ++i) {
    const uint64_t h = std::hash<std::string_view>{}(entries_[i].Token);
    size_t p = h & mask_;
    while (slots_[p] != 0) p = (p + 1) & mask_;
    slots_[p] = (h & 0xFFFFFFFF00000000ull) | (static_cast<uint64_t>(i) + 1);
  }
}

const TokenLogProbs* TokenTable::Find(std::string_view token) const {
  if (slots_.empty()) return nullptr;
  return FindHashed(token, std::hash<std::string_view>{}(token));
}

void TokenTable::FindMany(const std::string_view* tokens, size_t n, const TokenLogProbs** out) const {
  if (slots_.empty()) {
    for (size_t i = 0; i < n; ++i) out[i] = nullptr;
    return;
  }
  n = std::min(n, Batch);
  uint64_t h[Batch];
  for (size_t i = 0; i < n; ++i) {
    h[i] = std::hash<std::string_view>{}(tokens[i]);
    __builtin_prefetch(&slots_[h[i] & mask_]);
  }
  // The first slot of each is in cache now: fetch the entries it points to.
  for (size_t i = 0; i < n; ++i) {
    const uint64_t s = slots_[h[i] & mask_];
    if (s != 0 && (s & 0xFFFFFFFF00000000ull) == (h[i] & 0xFFFFFFFF00000000ull))
      __builtin_prefetch(&entries_[(s & 0xFFFFFFFFull) - 1]);
  }
  for (size_t i = 0; i < n; ++i) out[i] = FindHashed(tokens[i], h[i]);
}

const TokenLogProbs* TokenTable::FindHashed(std::string_view token, uint64_t h) const {
  const uint64_t tag = h & 0xFFFFFFFF00000000ull;
  for (size_t p = h & mask_;; p = (p + 1) & mask_) {
    const uint64_t s = slots_[p];
    if (s == 0) return nullptr;
    if ((s & 0xFFFFFFFF00000000ull) == tag) {
      const Entry& e = entries_[(s & 0xFFFFFFFFull) - 1];
      if (e.Token == token) return &e.Probs;
    }
  }
}

double BayesModel::SpamLogProb(std::string_view token) const {
  const TokenLogProbs* t = Tokens.Find(token);
  return t && t->HasSpam ? t->Spam : DefaultLogProbSpam;
}

double BayesModel::HamLogProb(std::string_view token) const {
  const TokenLogProbs* t = Tokens.Find(token);
  return t && t->HasHam ? t->Ham : DefaultLogProbHam;
}

base::Result<BayesModel> DecodeBayesModel(std::string_view blob) {
  auto m = Decode(blob);
  if (!m) return base::FailWrap(m.error(), "unmarshal bayes blob");
  return m;
}

void ForEachToken(std::string_view text, const std::function<void(std::string_view)>& f) {
  ForEachLoweredToken(base::ToLowerUtf8(text), f);
}

void ForEachLoweredToken(std::string_view lower, const std::function<void(std::string_view)>& f) {
  ForEachLoweredToken(lower, f, {});
}

bool ForEachLoweredToken(std::string_view lower, const std::function<void(std::string_view)>& f,
                         const std::function<bool()>& go_on) {
  const re2::StringPiece input(lower.data(), lower.size());
  const RE2& re = TokenPattern();
  // ASCII letters and digits are exactly [a-z0-9] once lowered, so every other
  // ASCII byte ends a token. A stretch between such bytes that is all ASCII is
  // one token; only stretches holding other characters go through the pattern
  // (no token can reach past their ends).
  auto separator = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x80 && !(u >= 'a' && u <= 'z') && !(u >= '0' && u <= '9');
  };
  auto emit = [&](size_t from, size_t to) {
    const std::string_view tok = lower.substr(from, to - from);
    // Five bytes hold at least two code points.
    if (tok.size() >= 5 || CodePoints(tok) >= 2) f(tok);
  };
  const size_t n = lower.size();
  // The text is gone over a window of about TokenPiece bytes at a time, with
  // go_on asked before each. A token that reaches the end of a window may go
  // on in the next: open holds its start meanwhile.
  constexpr size_t npos = std::string_view::npos;
  size_t open = npos;
  for (size_t i = 0; i < n;) {
    if (go_on && !go_on()) return false;
    size_t e = std::min(n, i + TokenPiece);
    while (e < n && (static_cast<unsigned char>(lower[e]) & 0xC0) == 0x80) ++e;
    const bool cut = e < n;  // the window ends inside the text
    re2::StringPiece m;
    size_t p = i;
    if (open != npos) {
      const size_t run = re.Match(input, p, e, RE2::ANCHOR_START, &m, 1) ? m.size() : 0;
      p += run;
      if (p < e || !cut) {
        emit(open, p);
        open = npos;
      }
    }
    while (p < e && open == npos) {
      while (p < e && separator(lower[p])) ++p;
      size_t q = p;
      bool ascii = true;
      while (q < e && !separator(lower[q])) {
        if (static_cast<unsigned char>(lower[q]) >= 0x80) ascii = false;
        ++q;
      }
      const bool may_go_on = q == e && cut;
      if (ascii) {
        if (may_go_on && q > p) {
          open = p;
        } else if (q > p) {
          emit(p, q);
        }
      } else {
        size_t pos = p;
        while (pos < q && re.Match(input, pos, q, RE2::UNANCHORED, &m, 1)) {
          const auto from = static_cast<size_t>(m.data() - input.data());
          // A match is never empty ("+"), so the search always advances.
          pos = from + m.size();
          if (pos == q && may_go_on) {
            open = from;
            break;
          }
          emit(from, pos);
        }
      }
      p = q;
    }
    i = e;
  }
  if (open != npos) emit(open, n);
  return true;
}

std::vector<std::string> Tokenize(std::string_view text) {
  std::vector<std::string> out;
  ForEachToken(text, [&](std::string_view t) { out.emplace_back(t); });
  return out;
}

double Saturate(double sum) {
  double v = 10.0 * (1.0 - std::exp(-0.23 * sum));
  if (v < 0) return 0;
  if (v > 10) return 10;
  return v;
}

double SoftmaxSpam(double s, double h) {
  double m = s > h ? s : h;
  double es = std::exp(s - m);
  double eh = std::exp(h - m);
  double den = es + eh;
  if (den == 0) return 0.5;
  double p = es / den;
  // Scores that overflowed to infinity on both sides carry no information.
  return std::isnan(p) ? 0.5 : p;
}

std::string FormatG2(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2g", v);
  return buf;
}

}  // namespace quorvane::classifier
