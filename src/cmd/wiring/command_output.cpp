/*
 * Formats command results: JSON is checked for non-finite reals before being written, the
 * reputation list is laid out as a padded table, and list-command options are trimmed, lower-cased
 * and mapped to domain enums. Character counts decode UTF-8 so multi-byte text lines up.
 */
#include "cmd/wiring/command_output.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/text.hpp"

namespace quorvane::cmd {

namespace {

base::Status Finite(double v) {
  if (std::isnan(v)) return base::Fail("json: unsupported value: NaN");
  if (std::isinf(v)) return base::Fail(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  return {};
}

// Characters as the table counts them: each bad UTF-8 byte is one.
size_t CharCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    // Advancing by the decoded width counts a two-byte "é" as one character.
    auto r = base::DecodeRune(s);
    s.remove_prefix(r.Width);
    ++n;
  }
  return n;
}

std::string Normalize(std::string_view s) {
  return base::ToLowerUtf8(base::TrimSpace(s));
}

}  // namespace

base::Status JsonEncodable(const domain::ReputationEntry& v) {
  return Finite(v.Confidence);
}

base::Status JsonEncodable(const domain::ClassifierScore& v) {
  if (auto ok = Finite(v.Total); !ok) return ok;
  // Total is checked first, then the components in their iteration order; only the first
  // non-finite value is reported.
  for (const auto& [name, value] : v.Components)
    if (auto ok = Finite(value); !ok) return ok;
  return {};
}

void PrintJson(std::ostream& out, const base::JsonWriter& w) {
  out << w.Str() << '\n';
}

std::string ClipToOneLine(std::string_view s, size_t n) {
  std::string text(s);
  std::replace(text.begin(), text.end(), '\n', ' ');
  // Example: n = 40 and a 50-character text keep 39 characters and gain "…", 40 in all; a text of
  // exactly 40 is returned whole. With n = 0 the result is the ellipsis alone.
  if (CharCount(text) <= n) return text;
  std::string out;
  std::string_view rest = text;
  for (size_t i = 0; i + 1 < n && !rest.empty(); ++i) {
    auto r = base::DecodeRune(rest);
    base::AppendUtf8(out, r.Rune);
    rest.remove_prefix(r.Width);
  }
  out += "\u2026";
  return out;
}

// entries is taken by value, so sorting does not reorder the caller's vector.
void PrintReputation(std::ostream& out, std::vector<domain::ReputationEntry> entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const domain::ReputationEntry& a, const domain::ReputationEntry& b) { return a.ID < b.ID; });
  std::vector<std::vector<std::string>> rows;
  rows.push_back({"ID", "TYPE", "SUBJECT", "VERDICT", "SCOPE", "SOURCE", "CONF", "HITS", "EVIDENCE"});
  for (const auto& e : entries) {
    std::string scope(domain::ToText(e.Scope.Kind));
    if (!e.Scope.Value.empty()) scope += ":" + e.Scope.Value;
    rows.push_back({std::to_string(e.ID), std::string(domain::ToText(e.SubjectType)), e.SubjectValue,
                    std::string(domain::ToText(e.Verdict)), scope, std::string(domain::ToText(e.Source)),
                    fmt::format("{:.2f}", e.Confidence), std::to_string(e.HitCount), ClipToOneLine(e.Evidence, 40)});
  }
  const size_t cols = rows.front().size();
  std::vector<size_t> width(cols, 0);
  // The header row counts toward each width; the last column is never measured, as it is written
  // unpadded.
  for (const auto& row : rows)
    for (size_t c = 0; c + 1 < cols; ++c) width[c] = std::max(width[c], CharCount(row[c]));
  std::string text;
  for (const auto& row : rows) {
    for (size_t c = 0; c + 1 < cols; ++c) {
      text += row[c];
      // Each cell is padded to its column width plus two, so columns are at least two blanks
      // apart: with IDs 7 and 12 the ID column is 2 wide and "7" gets three blanks.
      text.append(width[c] + 2 - CharCount(row[c]), ' ');
    }
    text += row[cols - 1];
    text += '\n';
  }
  out << text;
}

std::optional<domain::SubjectType> ParseSubjectType(std::string_view s) {
  return domain::Parse<domain::SubjectType>(Normalize(s));
}

std::optional<domain::Verdict> ParseVerdict(std::string_view s) {
  auto v = domain::Parse<domain::Verdict>(Normalize(s));
  if (v == domain::Verdict::Unknown) return std::nullopt;  // no verdict to put on a list
  return v;
}

std::optional<domain::Scope> ParseScope(std::string_view scope, std::string_view value) {
  const std::string word = Normalize(scope);
  // "domain" is short for recipient_domain on the command line.
  const auto kind = word == "domain" ? domain::ScopeKind::RecipientDomain : domain::Parse<domain::ScopeKind>(word);
  // An unrecognised word never takes this branch; it ends in nothing below, with or without a
  // value.
  if (word.empty() || kind == domain::ScopeKind::Global) return domain::Scope{domain::ScopeKind::Global, ""};
  value = base::TrimSpace(value);
  if (value.empty()) return std::nullopt;
  if (kind == domain::ScopeKind::Recipient || kind == domain::ScopeKind::RecipientDomain)
    return domain::Scope{*kind, std::string(value)};
  return std::nullopt;
}

}  // namespace quorvane::cmd
