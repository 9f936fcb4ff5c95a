#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json_key.hpp"

using quorvane::base::FindKeyFold;

namespace {

TEST(FindKeyFold, ExactSpellingFirstThenAsciiCase) {
  const auto obj = nlohmann::json::parse(R"({"Label": 1, "label": 2, "SCORE": 3, "\u00c4b": 4})");
  struct Case {
    const char* Key;
    int Want;  // 0: not found
  };
  const Case cases[] = {
      {"label", 2},    // exact beats the other spelling
      {"Label", 1},    // exact
      {"LABEL", 1},    // no exact match: the first in key order that folds
      {"score", 3},    // folded
      {"\u00e4b", 0},  // letters outside ASCII keep their case
      {"\u00c4B", 4},  // while the ASCII ones beside them still fold
      {"missing", 0},  // none
  };
  for (const auto& c : cases) {
    const nlohmann::json* v = FindKeyFold(obj, c.Key);
    EXPECT_EQ(v ? v->get<int>() : 0, c.Want) << c.Key;
  }
  // The order-keeping flavour the answer readers use works the same way.
  const auto ordered = nlohmann::ordered_json::parse(R"({"Data": [1], "data": [2]})");
  EXPECT_EQ(FindKeyFold(ordered, "DATA")->at(0), 1);
  EXPECT_EQ(FindKeyFold(ordered, "data")->at(0), 2);
}

}  // namespace
