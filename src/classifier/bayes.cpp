// The statistical component's pieces: model decoding, tokenizing and the
// probability arithmetic.

#include <re2/re2.h>

#include <cmath>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "classifier/classifier.hpp"

namespace quorvane::classifier {

namespace {

using json = nlohmann::json;

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Keys match without regard to letter case; an exact match beats another
// spelling (of duplicate keys the parser keeps the last).
const json* field(const json& obj, std::string_view key) {
  if (auto it = obj.find(key); it != obj.end()) return &it.value();
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (iequal(it.key(), key)) return &it.value();
  }
  return nullptr;
}

base::Result<double> number(const json& obj, std::string_view key) {
  const json* v = field(obj, key);
  if (!v || v->is_null()) return 0.0;
  if (!v->is_number()) {
    return base::fail(fmt::format("cannot decode JSON {} into {} (want a number)", v->type_name(), base::quote(key)));
  }
  return v->get<double>();
}

using TokenMap = std::unordered_map<std::string, TokenLogProbs, TextHash, std::equal_to<>>;

base::Status token_map(const json& obj, std::string_view key, TokenMap& out, bool spam) {
  const json* v = field(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_object()) {
    return base::fail(fmt::format("cannot decode JSON {} into {} (want an object)", v->type_name(), base::quote(key)));
  }
  out.reserve(out.size() + v->size());
  for (auto it = v->begin(); it != v->end(); ++it) {
    const json& n = it.value();
    auto& slot = out[it.key()];
    (spam ? slot.has_spam : slot.has_ham) = true;
    if (n.is_null()) continue;
    if (!n.is_number()) {
      return base::fail(fmt::format("cannot decode JSON {} into the value of {} in {} (want a number)", n.type_name(),
                                    base::quote(it.key()), base::quote(key)));
    }
    (spam ? slot.spam : slot.ham) = n.get<double>();
  }
  return {};
}

base::Result<BayesModel> decode(std::string_view blob) {
  json doc;
  try {
    doc = json::parse(blob.begin(), blob.end());
  } catch (const json::exception& e) {
    std::string_view what = e.what();
    if (!what.empty() && what.front() == '[') {
      auto end = what.find("] ");
      if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return base::fail(std::string(what));
  }
  if (!doc.is_object()) return base::fail(fmt::format("cannot decode JSON {} into the model object", doc.type_name()));
  BayesModel m;
  auto num = [&](std::string_view key, double& dst) -> base::Status {
    auto v = number(doc, key);
    if (!v) return std::unexpected(v.error());
    dst = *v;
    return {};
  };
  if (auto s = num("log_prior_spam", m.LogPriorSpam); !s) return std::unexpected(s.error());
  if (auto s = num("log_prior_ham", m.LogPriorHam); !s) return std::unexpected(s.error());
  TokenMap tokens;
  if (auto s = token_map(doc, "token_log_prob_spam", tokens, true); !s) return std::unexpected(s.error());
  if (auto s = token_map(doc, "token_log_prob_ham", tokens, false); !s) return std::unexpected(s.error());
  if (auto s = num("default_log_prob_spam", m.DefaultLogProbSpam); !s) return std::unexpected(s.error());
  if (auto s = num("default_log_prob_ham", m.DefaultLogProbHam); !s) return std::unexpected(s.error());
  m.Tokens = TokenTable(std::move(tokens));
  return m;
}

// No capture group: asking only for the match bounds lets RE2 find them with
// its DFA alone.
const RE2& token_pattern() {
  static const RE2 re = [] {
    RE2::Options o;
    o.set_log_errors(false);
    return RE2(R"([\p{L}\p{N}]+)", o);
  }();
  return re;
}

// The same text as base::to_lower_utf8 (its mapping is one code point at a
// time and a multi-byte sequence never holds an ASCII byte), with the ASCII
// stretches lowered here without decoding.
std::string lower_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size() && static_cast<unsigned char>(s[j]) < 0x80) ++j;
    if (j > i) {
      const size_t at = out.size();
      out.append(s.data() + i, j - i);
      for (size_t k = at; k < out.size(); ++k) {
        if (out[k] >= 'A' && out[k] <= 'Z') out[k] = static_cast<char>(out[k] - 'A' + 'a');
      }
      i = j;
    }
    while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x80) ++j;
    if (j > i) {
      out += base::to_lower_utf8(s.substr(i, j - i));
      i = j;
    }
  }
  return out;
}

size_t code_points(std::string_view s) {
  size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

TokenTable::TokenTable(TokenMap tokens) {
  entries_.reserve(tokens.size());
  for (auto& [token, probs] : tokens) entries_.push_back(Entry{token, probs});
  size_t n = 16;
  while (n < entries_.size() * 2) n <<= 1;
  mask_ = n - 1;
  slots_.assign(n, 0);
  for (size_t i = 0; i < entries_.size(); ++i) {
    const uint64_t h = std::hash<std::string_view>{}(entries_[i].token);
    size_t p = h & mask_;
    while (slots_[p] != 0) p = (p + 1) & mask_;
    slots_[p] = (h & 0xFFFFFFFF00000000ull) | (static_cast<uint64_t>(i) + 1);
  }
}

const TokenLogProbs* TokenTable::find(std::string_view token) const {
  if (slots_.empty()) return nullptr;
  const uint64_t h = std::hash<std::string_view>{}(token);
  const uint64_t tag = h & 0xFFFFFFFF00000000ull;
  for (size_t p = h & mask_;; p = (p + 1) & mask_) {
    const uint64_t s = slots_[p];
    if (s == 0) return nullptr;
    if ((s & 0xFFFFFFFF00000000ull) == tag) {
      const Entry& e = entries_[(s & 0xFFFFFFFFull) - 1];
      if (e.token == token) return &e.probs;
    }
  }
}

double BayesModel::spam_log_prob(std::string_view token) const {
  const TokenLogProbs* t = Tokens.find(token);
  return t && t->has_spam ? t->spam : DefaultLogProbSpam;
}

double BayesModel::ham_log_prob(std::string_view token) const {
  const TokenLogProbs* t = Tokens.find(token);
  return t && t->has_ham ? t->ham : DefaultLogProbHam;
}

base::Result<BayesModel> decodeBayesModel(std::string_view blob) {
  auto m = decode(blob);
  if (!m) return base::fail_wrap(m.error(), "unmarshal bayes blob");
  return m;
}

void forEachToken(std::string_view text, const std::function<void(std::string_view)>& f) {
  const std::string lower = lower_text(text);
  const re2::StringPiece input(lower);
  const RE2& re = token_pattern();
  // ASCII letters and digits are exactly [a-z0-9] once lowered, so every other
  // ASCII byte ends a token. A stretch between such bytes that is all ASCII is
  // one token; only stretches holding other characters go through the pattern
  // (no token can reach past their ends).
  auto separator = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x80 && !(u >= 'a' && u <= 'z') && !(u >= '0' && u <= '9');
  };
  const size_t n = lower.size();
  size_t i = 0;
  while (i < n) {
    while (i < n && separator(lower[i])) ++i;
    size_t j = i;
    bool ascii = true;
    while (j < n && !separator(lower[j])) {
      if (static_cast<unsigned char>(lower[j]) >= 0x80) ascii = false;
      ++j;
    }
    if (ascii) {
      if (j - i >= 2) f(std::string_view(lower).substr(i, j - i));
    } else {
      re2::StringPiece m;
      size_t pos = i;
      while (pos < j && re.Match(input, pos, j, RE2::UNANCHORED, &m, 1)) {
        const std::string_view tok(m.data(), m.size());
        if (code_points(tok) >= 2) f(tok);
        // A match is never empty ("+"), so the search always advances.
        pos = static_cast<size_t>(m.data() - input.data()) + m.size();
      }
    }
    i = j;
  }
}

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  forEachToken(text, [&](std::string_view t) { out.emplace_back(t); });
  return out;
}

double saturate(double sum) {
  double v = 10.0 * (1.0 - std::exp(-0.23 * sum));
  if (v < 0) return 0;
  if (v > 10) return 10;
  return v;
}

double softmaxSpam(double s, double h) {
  double m = s > h ? s : h;
  double es = std::exp(s - m);
  double eh = std::exp(h - m);
  double den = es + eh;
  if (den == 0) return 0.5;
  double p = es / den;
  // Scores that overflowed to infinity on both sides carry no information.
  return std::isnan(p) ? 0.5 : p;
}

std::string formatG2(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2g", v);
  return buf;
}

}  // namespace quorvane::classifier
