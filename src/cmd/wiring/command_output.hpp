#pragma once
// Command output: JSON on standard output, the reputation table, and the
// option parsers the list commands share.

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "domain/domain.hpp"
#include "domain/json.hpp"

namespace quorvane::cmd {

// JSON has no form for NaN or the infinities: the encoder's error
// ("json: unsupported value: NaN") for the first one found.
base::Status JsonEncodable(const domain::ReputationEntry& v);
base::Status JsonEncodable(const domain::ClassifierScore& v);
// Statistics hold no reals: always encodable.
inline base::Status JsonEncodable(const domain::TrainingStats&) {
  return {};
}

// The value indented by two blanks and one line break; nothing is written
// when the value cannot be encoded.
template <class T>
base::Status PrintJson(std::ostream& out, const T& value) {
  if (auto ok = JsonEncodable(value); !ok) return ok;
  base::JsonWriter w(true);
  domain::WriteJson(w, value);
  out << w.Str() << '\n';
  return {};
}

// The already built JSON of a writer, with its line break.
void PrintJson(std::ostream& out, const base::JsonWriter& w);

// The aligned table of entries, sorted by id (stable).
void PrintReputation(std::ostream& out, std::vector<domain::ReputationEntry> entries);

// Line feeds become blanks; a text longer than n characters is cut to n-1 and
// "…" so that it has exactly n.
std::string ClipToOneLine(std::string_view s, size_t n);

// Option values of the list commands: trimmed and lower-cased; nothing when
// the word is not one of the accepted ones.
std::optional<domain::SubjectType> ParseSubjectType(std::string_view s);
std::optional<domain::Verdict> ParseVerdict(std::string_view s);
// Empty or "global" gives the global scope (the value dropped); "recipient",
// "recipient_domain" and its alias "domain" need a value, kept as given
// without its surrounding white space.
std::optional<domain::Scope> ParseScope(std::string_view scope, std::string_view value);

}  // namespace quorvane::cmd
