#pragma once
// A streaming JSON writer with the output form the command line and the API
// promise: keys in the order written, "<", ">", "&", U+2028 and U+2029
// escaped, invalid UTF-8 as \ufffd, shortest round-trip reals, and optional
// two-blank indentation with empty containers written as {} and [].

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::base {

class JsonWriter {
 public:
  explicit JsonWriter(bool indent = false) : indent_(indent) {}

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // The key of the next value inside an object.
  JsonWriter& key(std::string_view k);

  JsonWriter& string(std::string_view s);
  JsonWriter& integer(int64_t v);
  JsonWriter& uinteger(uint64_t v);
  // NaN and infinities have no JSON form; they are written as null.
  JsonWriter& real(double v);
  JsonWriter& boolean(bool v);
  JsonWriter& null();
  // Already encoded JSON, written as one value without re-indenting it.
  JsonWriter& raw(std::string_view json);

  // Shorthands for key(k) followed by the value.
  JsonWriter& field(std::string_view k, std::string_view v) { return key(k).string(v); }
  JsonWriter& field(std::string_view k, const char* v) { return key(k).string(v); }
  JsonWriter& field(std::string_view k, const std::string& v) { return key(k).string(v); }
  JsonWriter& field(std::string_view k, int64_t v) { return key(k).integer(v); }
  JsonWriter& field(std::string_view k, int v) { return key(k).integer(v); }
  JsonWriter& field(std::string_view k, uint64_t v) { return key(k).uinteger(v); }
  JsonWriter& field(std::string_view k, double v) { return key(k).real(v); }
  JsonWriter& field(std::string_view k, bool v) { return key(k).boolean(v); }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }
  // True once every opened container has been closed again.
  bool complete() const { return stack_.empty() && !out_.empty(); }

 private:
  struct Level {
    bool object;
    int count;
  };
  void before_value();
  void newline_indent(size_t depth);
  JsonWriter& close(char c);

  bool indent_;
  bool after_key_ = false;
  std::string out_;
  std::vector<Level> stack_;
};

// The two points where the JSON texts this system writes differ from the
// writer's own form: the process log writes \b and \f in their short form
// (not \u0008, \u000c), and the expression language's toJSON writes an
// invalid UTF-8 byte as the character U+FFFD itself (not the escape \ufffd).
struct JsonStringForm {
  bool ShortControlEscapes = false;
  bool LiteralReplacement = false;
};

// s as a JSON string literal, quotes included.
std::string json_quote(std::string_view s);
void append_json_string(std::string& out, std::string_view s, JsonStringForm form = {});

// A real as encoding/json-style number text: shortest round-trip digits,
// exponent form below 1e-6 and from 1e21 up (1e-7, 1e+21); "null" for NaN
// and infinities.
std::string format_real_json(double v);

}  // namespace quorvane::base
