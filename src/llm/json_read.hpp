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
  std::string valid = base::ValidUtf8(text);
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
    // The decoder quotes the token it stopped at, which can be the whole answer.
    return base::Fail(base::Excerpt(what));
  }
  return doc;
}

inline std::unexpected<base::Error> TypeError(const OrderedJson& v, std::string_view where, std::string_view want) {
  return base::Fail(fmt::format("cannot decode JSON {} into {} (want {})", v.type_name(), where, want));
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

}  // namespace quorvane::llm
