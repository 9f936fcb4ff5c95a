/*
 * Reads JSON text into variables that a record has declared. JsonFields collects one Field per
 * key, holding a pointer to the variable or, for nested records, callbacks that bind them later.
 * ReadJson parses the text into an ordered nlohmann document, turning parser exceptions into
 * errors, and then hands it to Reader. Reader checks the top level, matches keys to fields in the
 * order JsonRules.Keys selects, and type-checks each value in Value through std::visit over the
 * target before writing it. Nested records are bound into a fresh JsonFields only when their value
 * is reached, and every error is worded as JsonRules.Wording selects.
 */
#include "base/json_fields.hpp"

#include <cfloat>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace quorvane::base {

void JsonFields::Add(std::string_view key, Target target) {
  // Fields stay in declaration order, which EachField reading follows; a key declared twice stays
  // as two entries.
  fields_.push_back(Field{std::string(key), std::move(target)});
}

void JsonFields::Text(std::string_view key, std::string& out) {
  Add(key, &out);
}
void JsonFields::Int(std::string_view key, int64_t& out) {
  Add(key, &out);
}
void JsonFields::Real(std::string_view key, double& out) {
  Add(key, &out);
}
void JsonFields::Bool(std::string_view key, bool& out) {
  Add(key, &out);
}
void JsonFields::TextList(std::string_view key, std::vector<std::string>& out) {
  Add(key, &out);
}
void JsonFields::Real32List(std::string_view key, std::vector<float>& out) {
  Add(key, &out);
}
void JsonFields::Real32Lists(std::string_view key, std::vector<std::vector<float>>& out) {
  Add(key, &out);
}

// Marks every entry already declared under exactly this key, so it must come after the
// declaration; an undeclared key marks nothing.
void JsonFields::Require(std::string_view key) {
  for (auto& f : fields_)
    if (f.Key == key) f.Required = true;
}

namespace {

// Ordered, so that keys are read in the order the text gives them.
using Json = nlohmann::ordered_json;
using Field = JsonFields::Field;

// Merges the lambdas below into one visitor for std::visit.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Words for one declared type in each wording.
struct Want {
  std::string_view Answer;
  std::string_view Decoder;
};
constexpr Want WantText{"a text", "string"};
constexpr Want WantInt{"an integer", "int64"};
constexpr Want WantReal{"a number", "float64"};
constexpr Want WantBool{"true or false", "bool"};
constexpr Want WantTextList{"a list of texts", "[]string"};
constexpr Want WantReal32List{"a list of numbers", "[]float32"};
constexpr Want WantReal32Lists{"a list of lists of numbers", "[][]float32"};
constexpr Want WantObject{"an object", "object"};
constexpr Want WantObjectList{"a list of objects", "[]object"};

class Reader {
 public:
  explicit Reader(const JsonRules& rules) : rules_(rules) {}

  Status Whole(const Json& doc, const JsonFields& fields) const {
    // A whole text that is not an object, for example an array under the default rules, fails as
    // "cannot decode JSON array into the answer (want an object)".
    if (doc.is_null() && rules_.AcceptNull) return {};
    if (!doc.is_object()) return Mismatch(doc, rules_.Whole, rules_.WholeWant);
    return Object(doc, fields);
  }

 private:
  bool Answer() const { return rules_.Wording == JsonRules::Words::Answer; }

  std::string Where(const Field& f) const { return Answer() ? fmt::format("\"{}\"", f.Key) : "field " + f.Key; }
  std::string_view Words(const Want& w) const { return Answer() ? w.Answer : w.Decoder; }

  // The found JSON type, where it was found and what was wanted there.
  std::unexpected<Error> Mismatch(const Json& v, std::string_view where, std::string_view want) const {
    if (Answer()) {
      if (want.empty()) return Fail(fmt::format("cannot decode JSON {} into {}", v.type_name(), where));
      return Fail(fmt::format("cannot decode JSON {} into {} (want {})", v.type_name(), where, want));
    }
    if (want.empty()) return Fail(fmt::format("json: cannot unmarshal {} into {}", v.type_name(), where));
    return Fail(fmt::format("json: cannot unmarshal {} into {} of type {}", v.type_name(), where, want));
  }
  std::unexpected<Error> Mismatch(const Json& v, const Field& f, const Want& want) const {
    return Mismatch(v, Where(f), Words(want));
  }

  std::unexpected<Error> Unknown(std::string_view key) const {
    // The key is the sender's text, of any length.
    return Fail((Answer() ? "unknown key " : "json: unknown field ") + Quote(Excerpt(key)));
  }
  std::unexpected<Error> Missing(const Field& f) const {
    if (Answer()) return Fail(fmt::format("missing {} field", Quote(f.Key)));
    return Fail("json: missing field " + Quote(f.Key));
  }

  // The declared field a key of the text names: the exact spelling first.
  static const Field* Match(const JsonFields& fields, std::string_view key) {
    for (const auto& f : fields.Fields())
      if (f.Key == key) return &f;
    for (const auto& f : fields.Fields())
      if (EqualFoldAscii(f.Key, key)) return &f;
    return nullptr;
  }

  // The value a field reads in EachField order; null when none.
  static const Json* Lookup(const Json& obj, std::string_view key) {
    // When no key is spelled exactly, the case-folded match that is smallest in byte order wins,
    // wherever it stands: for field "id", keys "Id" and "ID" give "ID", since 'D' sorts before
    // 'd'.
    if (auto it = obj.find(key); it != obj.end()) return &it.value();
    const Json* found = nullptr;
    std::string_view found_key;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      if (EqualFoldAscii(it.key(), key) && (!found || std::string_view(it.key()) < found_key)) {
        found = &it.value();
        found_key = it.key();
      }
    }
    return found;
  }

  Status Object(const Json& obj, const JsonFields& fields) const {
    const auto& declared = fields.Fields();
    if (rules_.Keys == JsonRules::KeyOrder::EachField) {
      // Fields are read in declared order; a required field that is absent or null fails the read
      // before later fields are read, and unknown keys are checked only after every field has been
      // written.
      for (const auto& f : declared) {
        const Json* v = Lookup(obj, f.Key);
        if (f.Required && (!v || v->is_null())) return Missing(f);
        if (v)
          if (auto st = Value(f, *v); !st) return st;
      }
      if (rules_.RefuseUnknownKeys)
        for (auto it = obj.begin(); it != obj.end(); ++it)
          if (!Match(fields, it.key())) return Unknown(it.key());
      return {};
    }
    std::vector<bool> set(declared.size());
    // Keys are read in text order, so a later spelling of the same field overwrites an earlier
    // one; set records, per declared index, whether a non-null value arrived.
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      const Field* f = Match(fields, it.key());
      if (!f) {
        if (rules_.RefuseUnknownKeys) return Unknown(it.key());
        continue;
      }
      if (auto st = Value(*f, it.value()); !st) return st;
      // Match returns a pointer into the same vector as declared, so the difference is the field's
      // index; a null value leaves the entry unset, so a required key given as null is reported
      // missing.
      if (!it.value().is_null()) set[static_cast<size_t>(f - declared.data())] = true;
    }
    for (size_t i = 0; i < declared.size(); ++i)
      if (declared[i].Required && !set[i]) return Missing(declared[i]);
    return {};
  }

  // A list of numbers as 32-bit reals; where names the field in errors.
  Status Reals32(const Json& v, const Field& f, std::vector<float>& out) const {
    if (!v.is_array()) return Mismatch(v, f, WantReal32List);
    // The element check names the field, and the number's own text goes into the range error.
    out.clear();
    out.reserve(v.size());
    for (const auto& n : v) {
      if (!n.is_number()) {
        if (Answer()) return Mismatch(n, "a number of " + Where(f), "");
        return Mismatch(n, Where(f), "float32");
      }
      const double d = n.get<double>();
      // A number beyond the float range is refused rather than cast to infinity: 1e39 fails, while
      // 3e38 is kept.
      if (!std::isfinite(d) || std::fabs(d) > static_cast<double>(FLT_MAX)) {
        if (Answer()) return Fail(fmt::format("number {} out of the 32-bit real range in {}", n.dump(), Where(f)));
        return Fail(fmt::format("json: cannot unmarshal number {} into {} of type float32", n.dump(), Where(f)));
      }
      out.push_back(static_cast<float>(d));
    }
    return {};
  }

  // Null leaves every field as it is.
  Status Value(const Field& f, const Json& v) const {
    if (v.is_null()) return {};
    return std::visit(Overloaded{
                          [&](std::string* out) -> Status {
                            if (!v.is_string()) return Mismatch(v, f, WantText);
                            *out = v.get<std::string>();
                            return {};
                          },
                          [&](int64_t* out) -> Status {
                            // The parser keeps non-negative integers as unsigned, so a negative
                            // one is taken directly and an unsigned one only up to the int64
                            // maximum; 9223372036854775808 and a real such as 1.0 are refused.
                            if (v.is_number_integer() && !v.is_number_unsigned()) {
                              *out = v.get<int64_t>();
                              return {};
                            }
                            constexpr auto max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
                            if (v.is_number_unsigned() && v.get<uint64_t>() <= max) {
                              *out = static_cast<int64_t>(v.get<uint64_t>());
                              return {};
                            }
                            return Mismatch(v, f, WantInt);
                          },
                          [&](double* out) -> Status {
                            if (!v.is_number() || !std::isfinite(v.get<double>())) return Mismatch(v, f, WantReal);
                            *out = v.get<double>();
                            return {};
                          },
                          [&](bool* out) -> Status {
                            if (!v.is_boolean()) return Mismatch(v, f, WantBool);
                            *out = v.get<bool>();
                            return {};
                          },
                          [&](std::vector<std::string>* out) -> Status {
                            if (!v.is_array()) return Mismatch(v, f, WantTextList);
                            // The list is built apart and moved in only on success, so a failure
                            // leaves the declared vector as it was; one non-text element fails the
                            // whole list, reported as an array.
                            std::vector<std::string> items;
                            items.reserve(v.size());
                            for (const auto& item : v) {
                              if (item.is_null()) {
                                items.emplace_back();
                              } else if (item.is_string()) {
                                items.push_back(item.get<std::string>());
                              } else {
                                return Mismatch(v, f, WantTextList);  // the list as a whole has the wrong type
                              }
                            }
                            *out = std::move(items);
                            return {};
                          },
                          [&](std::vector<float>* out) -> Status {
                            // Read into a local vector for the same reason: on failure the target
                            // keeps its old contents.
                            std::vector<float> items;
                            if (auto st = Reals32(v, f, items); !st) return st;
                            *out = std::move(items);
                            return {};
                          },
                          [&](std::vector<std::vector<float>>* out) -> Status {
                            if (!v.is_array()) return Mismatch(v, f, WantReal32Lists);
                            std::vector<std::vector<float>> items;
                            items.reserve(v.size());
                            for (const auto& item : v) {
                              items.emplace_back();
                              if (item.is_null()) continue;
                              if (auto st = Reals32(item, f, items.back()); !st) return st;
                            }
                            *out = std::move(items);
                            return {};
                          },
                          [&](const JsonFields::Nested& nested) -> Status {
                            if (!v.is_object()) return Mismatch(v, f, WantObject);
                            // The record binds its keys into a fresh set and is read under the
                            // same rules, writing straight into it, so values set before a failure
                            // stay set.
                            JsonFields inner;
                            nested.Bind(inner);
                            return Object(v, inner);
                          },
                          [&](const JsonFields::NestedList& list) -> Status {
                            if (!v.is_array()) return Mismatch(v, f, WantObjectList);
                            std::string element = list.Element;
                            if (element.empty()) element = "an element of " + Where(f);
                            // The target is resized before any element is read, so it holds
                            // v.size() default records even when a later element fails, and null
                            // elements stay T{}.
                            list.Resize(v.size());
                            for (size_t i = 0; i < v.size(); ++i) {
                              const Json& item = v[i];
                              if (item.is_null()) continue;
                              if (!item.is_object()) return Mismatch(item, element, Words(WantObject));
                              JsonFields inner;
                              list.BindAt(i, inner);
                              if (auto st = Object(item, inner); !st) return st;
                            }
                            return {};
                          },
                      },
                      f.Target);
  }

  const JsonRules& rules_;
};

}  // namespace

Status ReadJson(std::string_view text, const JsonFields& fields, const JsonRules& rules) {
  // repaired must outlive text, which points into it after the repair.
  std::string repaired;
  if (rules.RepairUtf8 && !IsValidUtf8(text)) {
    repaired = ValidUtf8(text);
    text = repaired;
  }
  Json doc;
  try {
    nlohmann::detail::json_sax_dom_parser<Json> sax(doc, true);
    // The last argument is the parser's strict flag: when true, anything after the first value
    // other than blanks is a syntax error.
    Json::sax_parse(text.begin(), text.end(), &sax, Json::input_format_t::json, !rules.FirstValueOnly);
  } catch (const Json::exception& e) {
    std::string_view what = e.what();
    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
    if (auto end = what.find("] "); !rules.TagSyntaxErrors && what.starts_with('[') && end != std::string_view::npos)
      what.remove_prefix(end + 2);
    // The parser quotes the token it stopped at, which can be most of the text.
    return Fail(std::string(rules.SyntaxPrefix) + Excerpt(what));
  }
  // Reader borrows rules only for the duration of this call.
  return Reader(rules).Whole(doc, fields);
}

}  // namespace quorvane::base
