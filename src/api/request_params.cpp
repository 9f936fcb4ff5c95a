// Integers from the query string and the path.
#include "api/conventions.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>

namespace quorvane::api {

// Accepts one optional sign, then decimal digits only. Everything else yields def: an absent or
// empty value, a lone sign, any other character, trailing text, or a value outside int64. For
// example "12x" gives def and "-0" gives 0.
int64_t QueryInt(const http::Request& req, std::string_view name, int64_t def) {
  std::string v = req.Query(name);
  if (v.empty()) return def;
  std::string_view digits = v;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return def;
  uint64_t mag = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return def;
  constexpr auto max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (mag > max + 1) return def;
    // The magnitude is kept unsigned, so "-9223372036854775808" (max + 1) maps to the minimum
    // without overflowing a negation.
    return mag == max + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
  }
  if (mag > max) return def;
  return static_cast<int64_t>(mag);
}

// Zero and negative values fall back to def, and max <= 0 means no cap. With def 50 and max 200:
// "0" gives 50, "500" gives 200 and "abc" gives 50.
int64_t QueryIntClamped(const http::Request& req, std::string_view name, int64_t def, int64_t max) {
  int64_t v = QueryInt(req, name, def);
  if (v <= 0) v = def;
  if (max > 0 && v > max) return max;
  return v;
}

// Only positive decimal ids are accepted. "+7" gives 7, while "0", "-5", "7a" and values beyond
// long long give nullopt.
std::optional<int64_t> PathID(const http::Request& req) {
  std::string s(req.Param("id"));
  if (s.empty()) return std::nullopt;
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  for (size_t j = i; j < s.size(); ++j) {
    if (s[j] < '0' || s[j] > '9') return std::nullopt;
  }
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno == ERANGE || v <= 0) return std::nullopt;
  return static_cast<int64_t>(v);
}

}  // namespace quorvane::api
