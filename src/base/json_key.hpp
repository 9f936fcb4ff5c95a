#pragma once
// Looking a key up in a JSON object the way our readers of outside answers
// do: letter case does not matter, but an exact spelling wins. Written for
// nlohmann's json types without including them.

#include <string_view>

#include "base/text.hpp"

namespace quorvane::base {

// The value of key in obj, matched without regard to ASCII letter case; an
// exact match beats another spelling (of duplicate keys the parser keeps the
// last). Null when obj has no such key.
template <class Json>
const Json* FindKeyFold(const Json& obj, std::string_view key) {
  if (auto it = obj.find(key); it != obj.end()) return &it.value();
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFoldAscii(it.key(), key)) return &it.value();
  }
  return nullptr;
}

}  // namespace quorvane::base
