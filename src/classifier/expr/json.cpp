// JSON conversion of rule values: toJSON and fromJSON.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "base/json.hpp"
#include "classifier/expr/internal.hpp"

namespace quorvane::classifier::expr {

namespace {

// toJSON writes an invalid byte as the replacement character itself.
void JsonString(std::string& out, std::string_view s) {
  base::AppendJsonString(out, s, base::JsonStringForm{.LiteralReplacement = true});
}

// Charges the JSON text written so far, in 16-byte units, while it grows.
struct JsonMeter {
  State& St;
  uint32_t Pos;
  uint64_t Charged = 0;

  // Charged only grows, so a call with no new output paces one unit and charges nothing. Example:
  // output at 100 bytes is 7 units, which paces 1 and charges 7; later at 400 bytes it is 25
  // units, which paces 1 + 18/16 = 2 and charges the 18 new units.
  void Update(const std::string& out) {
    uint64_t units = (out.size() + 15) / 16;
    St.Pace(1 + (units - std::min(units, Charged)) / 16, Pos);
    if (units > Charged) {
      St.Charge(units - Charged, Pos);
      Charged = units;
    }
  }
};

// Writes v with two spaces per nesting level, each element or entry on its own line, and empty
// containers as [] or {}. The meter is updated after every string and every element, so a budget
// or context fault comes while the text is still growing, not after a huge value is written.
void JsonValue(std::string& out, const Value& v, int indent, uint32_t pos, JsonMeter& meter) {
  auto newline = [&](int level) {
    out += '\n';
    out.append(static_cast<size_t>(level) * 2, ' ');
  };
  switch (v.Type()) {
    case expr::Type::Null: out += "null"; break;
    case expr::Type::Bool: out += v.AsBool() ? "true" : "false"; break;
    case expr::Type::Int: out += std::to_string(v.AsInt()); break;
    case expr::Type::Duration: out += std::to_string(v.AsDuration()); break;
    case expr::Type::Float: {
      double f = v.AsFloat();
      // JSON has no form for NaN or infinity, so these stop the conversion, and the message shows
      // the value.
      if (std::isnan(f) || std::isinf(f)) RaiseFault(pos, "json: unsupported value: " + ToString(v));
      out += FormatReal(f, true);
      break;
    }
    case expr::Type::Str:
      JsonString(out, v.AsStr());
      meter.Update(out);
      break;
    case expr::Type::Time: JsonString(out, FormatTimeText(v.AsTime())); break;
    case expr::Type::List: {
      const auto& items = v.AsList().Items;
      if (items.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        newline(indent + 1);
        JsonValue(out, items[i], indent + 1, pos, meter);
        meter.Update(out);
      }
      newline(indent);
      out += ']';
      break;
    }
    case expr::Type::Map: {
      const auto& entries = v.AsMap().Entries;
      if (entries.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      for (size_t i = 0; i < entries.size(); ++i) {
        if (i) out += ',';
        newline(indent + 1);
        JsonString(out, entries[i].first);
        out += ": ";
        JsonValue(out, entries[i].second, indent + 1, pos, meter);
        meter.Update(out);
      }
      newline(indent);
      out += '}';
      break;
    }
  }
}

// Every JSON number, integer or not, becomes a real, so 3 reads back as the float 3. Strings,
// lists and maps are built through the evaluation's state with MakeText, MakeList and MakeMap.
Value FromNode(State& st, const nlohmann::json& j, uint32_t pos) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return Value();
    case nlohmann::json::value_t::boolean: return Value::Boolean(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return Value::Real(j.get<double>());
    case nlohmann::json::value_t::string: return MakeText(st, j.get<std::string>(), pos);
    case nlohmann::json::value_t::array: {
      std::vector<Value> items;
      for (const auto& x : j) items.push_back(FromNode(st, x, pos));
      return MakeList(st, std::move(items), pos);
    }
    case nlohmann::json::value_t::object: {
      std::vector<std::pair<std::string, Value>> entries;
      for (auto it = j.begin(); it != j.end(); ++it) entries.emplace_back(it.key(), FromNode(st, it.value(), pos));
      return MakeMap(st, std::move(entries), pos);
    }
    // Reached for nlohmann value types other than those above, such as binary or discarded values.
    default: RaiseFault(pos, "fromJSON: unsupported value");
  }
}

}  // namespace

std::string ToJson(State& st, const Value& v, uint32_t pos) {
  std::string out;
  JsonMeter meter{st, pos};
  JsonValue(out, v, 0, pos, meter);
  // Charges the closing bytes written after the last inner update.
  meter.Update(out);
  return out;
}

// The scan counts brackets outside strings, and a backslash inside a string hides the next
// character. A closing bracket at depth zero is left for the parser to reject. Example: "[[1]]"
// reaches depth 2, and the fault comes once depth reaches MaxValueDepth.
Value FromJson(State& st, std::string_view text, uint32_t pos) {
  // Nesting is checked before parsing so that no deep structure is ever built.
  size_t depth = 0;
  bool in_str = false, esc = false;
  for (char c : text) {
    if (in_str) {
      if (esc)
        esc = false;
      else if (c == '\\')
        esc = true;
      else if (c == '"')
        in_str = false;
      continue;
    }
    if (c == '"')
      in_str = true;
    else if (c == '[' || c == '{') {
      if (++depth >= MaxValueDepth) RaiseFault(pos, "fromJSON: value nested too deeply");
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  // Charges the input text in 16-byte units before parsing, for example 1000 bytes as 63 units.
  st.Charge((text.size() + 15) / 16, pos);
  nlohmann::json j;
  try {
    // Every value read is a step of the parse: a long text is stopped as it is read.
    j = nlohmann::json::parse(text.begin(), text.end(), [&](int, nlohmann::json::parse_event_t, nlohmann::json&) {
      st.Pace(1, pos);
      return true;
    });
  } catch (const std::exception& e) {
    RaiseFault(pos, std::string("fromJSON: ") + e.what());
  }
  return FromNode(st, j, pos);
}

}  // namespace quorvane::classifier::expr
