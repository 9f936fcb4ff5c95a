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

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // The key of the next value inside an object.
  JsonWriter& Key(std::string_view k);

  JsonWriter& String(std::string_view s);
  JsonWriter& Integer(int64_t v);
  JsonWriter& Uinteger(uint64_t v);
  // NaN and infinities have no JSON form; they are written as null.
  JsonWriter& Real(double v);
  JsonWriter& Boolean(bool v);
  JsonWriter& Null();
  // Already encoded JSON, written as one value without re-indenting it.
  JsonWriter& Raw(std::string_view json);

  // Shorthands for key(k) followed by the value.
  JsonWriter& Field(std::string_view k, std::string_view v) { return Key(k).String(v); }
  JsonWriter& Field(std::string_view k, const char* v) { return Key(k).String(v); }
  JsonWriter& Field(std::string_view k, const std::string& v) { return Key(k).String(v); }
  JsonWriter& Field(std::string_view k, int64_t v) { return Key(k).Integer(v); }
  JsonWriter& Field(std::string_view k, int v) { return Key(k).Integer(v); }
  JsonWriter& Field(std::string_view k, uint64_t v) { return Key(k).Uinteger(v); }
  JsonWriter& Field(std::string_view k, double v) { return Key(k).Real(v); }
  JsonWriter& Field(std::string_view k, bool v) { return Key(k).Boolean(v); }

  const std::string& Str() const { return out_; }
  std::string Take() { return std::move(out_); }
  // True once every opened container has been closed again.
  bool Complete() const { return stack_.empty() && !out_.empty(); }

 private:
  struct Level {
    bool Object;
    int Count;
  };
  void BeforeValue();
  void NewlineIndent(size_t depth);
  JsonWriter& Close(char c);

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
std::string JsonQuote(std::string_view s);
void AppendJsonString(std::string& out, std::string_view s, JsonStringForm form = {});

// A real as JSON number text: shortest round-trip digits,
// exponent form below 1e-6 and from 1e21 up (1e-7, 1e+21); "null" for NaN
// and infinities.
std::string FormatRealJson(double v);

}  // namespace quorvane::base
