#pragma once
// Tests may keep the stored texts of the record enumerations: As<E> makes a
// field from a text (foreign and empty texts included, as a row read back
// would hold them), a field or value compares equal to its text, and failure
// messages and formatted texts show it by its text.

#include <ostream>
#include <string_view>

#include <fmt/format.h>

#include "domain/domain.hpp"

namespace qvtest {

template <quorvane::domain::TextEnum E>
quorvane::domain::Enum<E> As(std::string_view text) {
  return quorvane::domain::Enum<E>::FromText(text);
}

}  // namespace qvtest

namespace quorvane::domain {

template <TextEnum E>
bool operator==(const Enum<E>& field, std::string_view text) {
  return field.Text() == text;
}

template <TextEnum E>
bool operator==(E value, std::string_view text) {
  return ToText(value) == text;
}

template <TextEnum E>
void PrintTo(const Enum<E>& e, std::ostream* os) {
  *os << '"' << e.Text() << '"';
}

// One plain overload each: gtest's own PrintTo template would tie with a template here.
inline void PrintTo(Verdict e, std::ostream* os) {
  *os << '"' << ToText(e) << '"';
}
inline void PrintTo(Action e, std::ostream* os) {
  *os << '"' << ToText(e) << '"';
}
inline void PrintTo(Stage e, std::ostream* os) {
  *os << '"' << ToText(e) << '"';
}
inline void PrintTo(ScopeKind e, std::ostream* os) {
  *os << '"' << ToText(e) << '"';
}
inline void PrintTo(Label e, std::ostream* os) {
  *os << '"' << ToText(e) << '"';
}
inline void PrintTo(SubjectType e, std::ostream* os) {
  *os << '"' << ToText(e) << '"';
}
inline void PrintTo(Source e, std::ostream* os) {
  *os << '"' << ToText(e) << '"';
}

}  // namespace quorvane::domain

template <quorvane::domain::TextEnum E>
struct fmt::formatter<quorvane::domain::Enum<E>> : fmt::formatter<std::string_view> {
  auto format(const quorvane::domain::Enum<E>& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
