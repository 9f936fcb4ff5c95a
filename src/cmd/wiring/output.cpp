/*
 * Formats command results with domain values held as strings: non-finite reals are refused before
 * JSON is written, reputation entries become a padded table with UTF-8 aware widths, and
 * list-command options are trimmed, lower-cased and matched against the domain's accepted words.
 */
#include "cmd/wiring/output.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/text.hpp"

namespace quorvane::cmd {

namespace {

// Only the first failing value is reported; the sign chooses +Inf or -Inf.
base::Status finite(double v) {
  if (std::isnan(v)) return base::fail("json: unsupported value: NaN");
  if (std::isinf(v)) return base::fail(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  return {};
}

// Characters as the table counts them: each bad UTF-8 byte is one.
size_t char_count(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    // Stepping by the decoded width makes a two-byte "é" one character.
    auto r = base::decode_rune(s);
    s.remove_prefix(r.width);
    ++n;
  }
  return n;
}

std::string normalize(std::string_view s) {
  return base::to_lower_utf8(base::TrimSpace(s));
}

}  // namespace

base::Status jsonEncodable(const domain::ReputationEntry& v) {
  return finite(v.Confidence);
}

base::Status jsonEncodable(const domain::ClassifierScore& v) {
  if (auto ok = finite(v.Total); !ok) return ok;
  for (const auto& [name, value] : v.Components)
    if (auto ok = finite(value); !ok) return ok;
  return {};
}

void printJSON(std::ostream& out, const base::JsonWriter& w) {
  out << w.str() << '\n';
}

std::string truncate(std::string_view s, size_t n) {
  std::string text(s);
  std::replace(text.begin(), text.end(), '\n', ' ');
  if (char_count(text) <= n) return text;
  std::string out;
  std::string_view rest = text;
  // i + 1 < n leaves room for the ellipsis: n = 40 with a 50-character text keeps 39 characters
  // plus "…". For n = 0 the loop does not run and only "…" is returned.
  for (size_t i = 0; i + 1 < n && !rest.empty(); ++i) {
    auto r = base::decode_rune(rest);
    base::append_utf8(out, r.rune);
    rest.remove_prefix(r.width);
  }
  out += "\u2026";
  return out;
}

// entries is a copy, so sorting by ID leaves the caller's order alone; equal IDs keep their given
// order.
void printReputation(std::ostream& out, std::vector<domain::ReputationEntry> entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const domain::ReputationEntry& a, const domain::ReputationEntry& b) { return a.ID < b.ID; });
  std::vector<std::vector<std::string>> rows;
  rows.push_back({"ID", "TYPE", "SUBJECT", "VERDICT", "SCOPE", "SOURCE", "CONF", "HITS", "EVIDENCE"});
  for (const auto& e : entries) {
    std::string scope = e.Scope.Kind;
    if (!e.Scope.Value.empty()) scope += ":" + e.Scope.Value;
    rows.push_back({std::to_string(e.ID), e.SubjectType, e.SubjectValue, e.Verdict, scope, e.Source,
                    fmt::format("{:.2f}", e.Confidence), std::to_string(e.HitCount), truncate(e.Evidence, 40)});
  }
  const size_t cols = rows.front().size();
  std::vector<size_t> width(cols, 0);
  for (const auto& row : rows)
    for (size_t c = 0; c + 1 < cols; ++c) width[c] = std::max(width[c], char_count(row[c]));
  std::string text;
  for (const auto& row : rows) {
    for (size_t c = 0; c + 1 < cols; ++c) {
      text += row[c];
      // Padding is width plus two minus the cell's own count, so columns stay two blanks apart;
      // the last column is left unpadded.
      text.append(width[c] + 2 - char_count(row[c]), ' ');
    }
    text += row[cols - 1];
    text += '\n';
  }
  out << text;
}

std::optional<domain::SubjectType> parseSubjectType(std::string_view s) {
  std::string v = normalize(s);
  // Only a word listed by subject_type_values is accepted, returned as a new string.
  for (auto t : domain::subject_type_values())
    if (v == t) return std::string(t);
  return std::nullopt;
}

std::optional<domain::Verdict> parseVerdict(std::string_view s) {
  std::string v = normalize(s);
  // Only the Allow, Deny and Watch constants match; any other word, an empty one included, gives
  // nothing.
  if (v == domain::verdict::Allow || v == domain::verdict::Deny || v == domain::verdict::Watch) return v;
  return std::nullopt;
}

std::optional<domain::Scope> parseScope(std::string_view scope, std::string_view value) {
  std::string kind = normalize(scope);
  if (kind.empty() || kind == domain::scope_kind::Global)
    return domain::Scope{std::string(domain::scope_kind::Global), ""};
  value = base::TrimSpace(value);
  if (value.empty()) return std::nullopt;
  if (kind == domain::scope_kind::Recipient)
    return domain::Scope{std::string(domain::scope_kind::Recipient), std::string(value)};
  // The "domain" alias is tested only after a non-empty value is found, so "domain" with no value
  // gives nothing.
  if (kind == domain::scope_kind::RecipientDomain || kind == "domain")
    return domain::Scope{std::string(domain::scope_kind::RecipientDomain), std::string(value)};
  return std::nullopt;
}

}  // namespace quorvane::cmd
