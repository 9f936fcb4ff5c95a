#pragma once
// Reading the JSON of model answers the way the services' clients expect:
// only the first value of a body is read, keys match without regard to letter
// case (the last matching key wins), unknown keys are ignored, null leaves a
// field empty, and a value of the wrong type is an error. Internal to llm.

#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/text.hpp"

namespace quorvane::llm {

using OrderedJson = nlohmann::ordered_json;

// Invalid UTF-8 reads as U+FFFD rather than failing the whole answer.
inline base::Result<OrderedJson> ParseJSON(std::string_view text) {
  std::string valid = base::valid_utf8(text);
  OrderedJson doc;
  try {
    nlohmann::detail::json_sax_dom_parser<OrderedJson> sax(doc, true);
    OrderedJson::sax_parse(valid, &sax, OrderedJson::input_format_t::json, false);
  } catch (const OrderedJson::exception& e) {
    std::string_view what = e.what();
    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
    if (auto end = what.find("] "); !what.empty() && what.front() == '[' && end != std::string_view::npos) {
      what.remove_prefix(end + 2);
    }
    return base::fail(std::string(what));
  }
  return doc;
}

inline bool KeyIs(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    unsigned char a = static_cast<unsigned char>(key[i]), b = static_cast<unsigned char>(name[i]);
    if (a != b && std::tolower(a) != std::tolower(b)) return false;
  }
  return true;
}

inline std::unexpected<base::Error> TypeError(const OrderedJson& v, std::string_view where, std::string_view want) {
  return base::fail(fmt::format("cannot decode JSON {} into {} (want {})", v.type_name(), where, want));
}

inline base::Status ReadText(const OrderedJson& v, std::string_view key, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(v, fmt::format("\"{}\"", key), "a text");
  out = v.get<std::string>();
  return {};
}

inline base::Status ReadNumber(const OrderedJson& v, std::string_view key, double& out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return TypeError(v, fmt::format("\"{}\"", key), "a number");
  out = v.get<double>();
  return {};
}

inline base::Status ReadBool(const OrderedJson& v, std::string_view key, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return TypeError(v, fmt::format("\"{}\"", key), "true or false");
  out = v.get<bool>();
  return {};
}

// Surrounding white space as the Unicode standard has it.
inline std::string_view TrimSpace(std::string_view s) {
  auto space_at_front = [](std::string_view t) -> size_t {
    if (t.empty()) return 0;
    auto r = base::decode_rune(t);
    char32_t c = r.rune;
    bool sp = c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
              (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
    return sp && !(c == base::kRuneError && r.width == 1) ? r.width : 0;
  };
  while (size_t w = space_at_front(s)) s.remove_prefix(w);
  // From the back: step over one code point at a time.
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t w = space_at_front(s.substr(start));
    if (w == 0 || start + w != s.size()) break;
    s.remove_suffix(w);
  }
  return s;
}

}  // namespace quorvane::llm
