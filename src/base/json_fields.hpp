#pragma once
// Reading JSON text into declared fields, the one way this system reads JSON
// from outside (request bodies, model and embedding answers). A record
// declares its keys and their types; the reader checks every value against
// its declared type, leaves fields whose key is absent or null as they are,
// and quotes outside text in its errors only as a short excerpt. The rules
// that differ between the kinds of text are set per reader in JsonRules.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace quorvane::base {

class JsonFields;

template <class T>
concept JsonBindable = requires(T& t, JsonFields& f) { t.BindJSON(f); };

// The declared keys of a record. A record type exposes them with
//   void BindJSON(base::JsonFields& f) { f.Text("name", Name); f.Int("id", ID); }
// and the fields stay bound to the record: read before it goes away.
class JsonFields {
 public:
  void Text(std::string_view key, std::string& out);
  // An integer in the signed 64-bit range; a real such as 1.5 or 1.0 is refused.
  void Int(std::string_view key, int64_t& out);
  void Real(std::string_view key, double& out);
  void Bool(std::string_view key, bool& out);
  // A list of texts; a null element reads as an empty text.
  void TextList(std::string_view key, std::vector<std::string>& out);
  // A list of numbers inside the range of 32-bit reals.
  void Real32List(std::string_view key, std::vector<float>& out);
  // A list of such lists; a null element reads as an empty list.
  void Real32Lists(std::string_view key, std::vector<std::vector<float>>& out);

  // A nested record, read into out as it stands.
  template <JsonBindable T>
  void Object(std::string_view key, T& out) {
    Add(key, Nested{[&out](JsonFields& f) { out.BindJSON(f); }});
  }
  // A list of records, replacing out; a null element reads as T{}. element
  // names an element in errors (empty: the reader's usual words for it).
  template <JsonBindable T>
  void ObjectList(std::string_view key, std::vector<T>& out, std::string_view element = {}) {
    Add(key, NestedList{[&out](size_t n) { out.assign(n, T{}); },
                        [&out](size_t i, JsonFields& f) { out[i].BindJSON(f); }, std::string(element)});
  }

  // The declared key must be present and not null.
  void Require(std::string_view key);

  struct Nested {
    std::function<void(JsonFields&)> Bind;
  };
  struct NestedList {
    std::function<void(size_t)> Resize;
    std::function<void(size_t, JsonFields&)> BindAt;
    std::string Element;
  };
  using Target = std::variant<std::string*, int64_t*, double*, bool*, std::vector<std::string>*, std::vector<float>*,
                              std::vector<std::vector<float>>*, Nested, NestedList>;
  struct Field {
    std::string Key;
    JsonFields::Target Target;
    bool Required = false;
  };
  const std::vector<Field>& Fields() const { return fields_; }

 private:
  void Add(std::string_view key, Target target);

  std::vector<Field> fields_;
};

// How one kind of JSON text is read. The defaults are those of the answers
// of outside services.
struct JsonRules {
  // Only the first JSON value of the text is read and what follows it is not
  // examined; otherwise anything but blanks after it fails the text.
  bool FirstValueOnly = true;
  // Invalid UTF-8 reads as U+FFFD instead of failing the text.
  bool RepairUtf8 = true;
  // A key that no field declares fails the read instead of being skipped.
  bool RefuseUnknownKeys = false;
  // A text that is null as a whole leaves every field as it is.
  bool AcceptNull = true;

  enum class KeyOrder {
    // Every key of an object is read, in the order written, into the field it
    // names: the exact spelling first, else without regard to ASCII letter
    // case. A later key overwrites what an earlier one set.
    EachKey,
    // Each field, in the order declared, reads the key of its exact spelling,
    // else of the spelling without regard to ASCII letter case that comes
    // first in byte order; other spellings of it are not read.
    EachField,
  };
  KeyOrder Keys = KeyOrder::EachKey;

  enum class Words {
    // cannot decode JSON string into "id" (want an integer)
    Answer,
    // json: cannot unmarshal string into field id of type int64
    Decoder,
  };
  Words Wording = Words::Answer;

  // What the whole text is called when it is not an object, and what was
  // wanted then (empty: nothing said).
  std::string_view Whole = "the answer";
  std::string_view WholeWant = "an object";

  // Syntax errors: the words put before the parser's message, and whether
  // that message keeps the library's tag ("[json.exception.parse_error.101] ").
  std::string_view SyntaxPrefix = {};
  bool TagSyntaxErrors = false;
};

// Reads text into the fields under the rules. Fields set before a failure
// stay set.
Status ReadJson(std::string_view text, const JsonFields& fields, const JsonRules& rules);

template <JsonBindable T>
Status ReadJson(std::string_view text, T& target, const JsonRules& rules) {
  JsonFields f;
  target.BindJSON(f);
  return ReadJson(text, f, rules);
}

}  // namespace quorvane::base
