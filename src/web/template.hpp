#pragma once
// A small HTML template language: {{.Field.Path}}, {{fn arg}}, {{x | fn}},
// {{if}}/{{else}}/{{end}}, {{range}}/{{else}}/{{end}}, {{define "name"}},
// {{template "name" arg}}, {{/* comments */}} and the "{{-"/"-}}" trims.
//
// Escaping is decided when the set is built, from where each action stands
// in the page: element text and quoted attribute values are escaped for HTML,
// URL attributes are also filtered and percent-encoded. An action anywhere
// else (inside a tag, an unquoted value, a script or style element, an event
// handler or style attribute, a comment) is refused as a build error, so no
// value can reach a script.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"

namespace quorvane::web {

// The data handed to a template: nothing, a boolean, an integer, a real, a
// text, a point in time, a list or a record of named values.
class Value {
 public:
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value, std::less<>>;

  Value() = default;
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<int64_t>(i)) {}
  Value(int64_t i) : v_(i) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(base::Time t) : v_(t) {}
  Value(List l) : v_(std::make_shared<const List>(std::move(l))) {}
  Value(Map m) : v_(std::make_shared<const Map>(std::move(m))) {}

  bool IsNil() const { return std::holds_alternative<std::monostate>(v_); }
  const bool* Bool() const { return std::get_if<bool>(&v_); }
  const int64_t* Int() const { return std::get_if<int64_t>(&v_); }
  const double* Real() const { return std::get_if<double>(&v_); }
  const std::string* Text() const { return std::get_if<std::string>(&v_); }
  const base::Time* TimePoint() const { return std::get_if<base::Time>(&v_); }
  const List* AsList() const;
  const Map* AsMap() const;

  // What {{if}} tests: false, zero, the empty text, list or record and
  // nothing are false; a point in time is always true.
  bool Truth() const;

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, base::Time, std::shared_ptr<const List>,
               std::shared_ptr<const Map>>
      v_;
};

// A template function: its arguments in, its value or an error out.
struct TemplateFunc {
  size_t Arity;
  std::function<base::Result<Value>(std::span<const Value>)> Call;
};
using FuncMap = std::map<std::string, TemplateFunc, std::less<>>;

struct TemplateFile {
  std::string_view Name;  // the file's base name names its top-level template
  std::string_view Text;
};

class TemplateSet {
 public:
  // Parses every file and decides the escaping of every action. Errors read
  // "template: <file>:<line>: <what>".
  static base::Result<TemplateSet> Parse(std::span<const TemplateFile> files, FuncMap funcs);

  bool Has(std::string_view name) const;
  // Appends the output to out; on an error out holds partial output.
  base::Status Execute(std::string_view name, const Value& data, std::string& out) const;

  // Defined where the set is parsed.
  struct Node;
  struct Def;

 private:
  std::shared_ptr<const std::map<std::string, std::shared_ptr<Def>, std::less<>>> defs_;
  std::shared_ptr<const FuncMap> funcs_;
};

}  // namespace quorvane::web
