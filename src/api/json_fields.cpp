// Request bodies: a JSON object decoded into named fields.
#include "api/conventions.hpp"

#include <cmath>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace quorvane::api {

namespace {

using Json = nlohmann::ordered_json;

base::Status ApplyField(const JSONFields::Field& f, const Json& v) {
  if (v.is_null()) return {};  // null leaves the field as it is
  auto wrong = [&](std::string_view want) {
    return base::Fail(fmt::format("json: cannot unmarshal {} into field {} of type {}", v.type_name(), f.Key, want));
  };
  switch (f.Kind) {
    case JSONFields::Kind::Text:
      if (!v.is_string()) return wrong("string");
      *static_cast<std::string*>(f.Out) = v.get<std::string>();
      return {};
    case JSONFields::Kind::Int: {
      if (v.is_number_integer() && !v.is_number_unsigned()) {
        *static_cast<int64_t*>(f.Out) = v.get<int64_t>();
        return {};
      }
      constexpr auto max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
      if (v.is_number_unsigned() && v.get<uint64_t>() <= max) {
        *static_cast<int64_t*>(f.Out) = static_cast<int64_t>(v.get<uint64_t>());
        return {};
      }
      return wrong("int64");
    }
    case JSONFields::Kind::Real:
      if (!v.is_number() || !std::isfinite(v.get<double>())) return wrong("float64");
      *static_cast<double*>(f.Out) = v.get<double>();
      return {};
    case JSONFields::Kind::Bool:
      if (!v.is_boolean()) return wrong("bool");
      *static_cast<bool*>(f.Out) = v.get<bool>();
      return {};
    case JSONFields::Kind::TextList: {
      if (!v.is_array()) return wrong("[]string");
      std::vector<std::string> out;
      out.reserve(v.size());
      for (const auto& item : v) {
        if (item.is_null()) {
          out.emplace_back();
        } else if (item.is_string()) {
          out.push_back(item.get<std::string>());
        } else {
          return wrong("[]string");
        }
      }
      *static_cast<std::vector<std::string>*>(f.Out) = std::move(out);
      return {};
    }
  }
  return wrong("unknown");
}

}  // namespace

void JSONFields::Text(std::string_view key, std::string& out) {
  fields_.push_back(Field{std::string(key), Kind::Text, &out});
}
void JSONFields::Int(std::string_view key, int64_t& out) {
  fields_.push_back(Field{std::string(key), Kind::Int, &out});
}
void JSONFields::Real(std::string_view key, double& out) {
  fields_.push_back(Field{std::string(key), Kind::Real, &out});
}
void JSONFields::Bool(std::string_view key, bool& out) {
  fields_.push_back(Field{std::string(key), Kind::Bool, &out});
}
void JSONFields::TextList(std::string_view key, std::vector<std::string>& out) {
  fields_.push_back(Field{std::string(key), Kind::TextList, &out});
}

base::Status DecodeJSONFields(const http::Request& req, const JSONFields& fields) {
  if (!HasJSONContentType(req)) return base::Fail("api: content-type must be application/json");
  // Only what fits under the cap is read: a first value that does not end
  // inside it is incomplete.
  std::string_view body = std::string_view(req.Body).substr(0, MaxBodyBytes);
  std::string text = base::IsValidUtf8(body) ? std::string(body) : base::ValidUtf8(body);
  Json doc;
  try {
    std::istringstream in(text);
    in >> doc;  // the first value only
  } catch (const Json::exception& e) {
    // The decoder quotes the token it stopped at, which can be most of the body.
    return base::Fail("api: decode body: " + base::Excerpt(e.what()));
  }
  if (doc.is_null()) return {};
  if (!doc.is_object()) return base::Fail(fmt::format("json: cannot unmarshal {} into a record", doc.type_name()));
  for (const auto& [key, value] : doc.items()) {
    const JSONFields::Field* match = nullptr;
    for (const auto& f : fields.Fields())
      if (f.Key == key) match = &f;
    if (!match)
      for (const auto& f : fields.Fields())
        if (base::EqualFoldAscii(f.Key, key)) {
          match = &f;
          break;
        }
    if (!match) return base::Fail(fmt::format("json: unknown field {}", base::Quote(base::Excerpt(key))));
    if (auto st = ApplyField(*match, value); !st) return st;
  }
  return {};
}

}  // namespace quorvane::api
