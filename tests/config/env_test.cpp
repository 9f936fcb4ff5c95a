#include <gtest/gtest.h>

#include <cstdlib>

#include "config/config.hpp"

namespace quorvane::config {
namespace {

TEST(ExpandEnv, Table) {
  ::setenv("QV_T_A", "alpha", 1);
  ::setenv("QV_T_B", "be ta", 1);
  ::setenv("1", "one", 1);  // a variable literally named "1"
  ::setenv("QV_T_EQ", "x=leak", 1);
  ::unsetenv("QV_T_UNSET");
  struct Case {
    const char* In;
    const char* Want;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"$QV_T_A", "alpha"},
      {"x$QV_T_A.y", "xalpha.y"},
      {"${QV_T_A}x", "alphax"},
      {"$QV_T_Ax", ""},  // the longest run of name characters
      {"$QV_T_B", "be ta"},
      {"$QV_T_UNSET|", "|"},
      {"${QV_T_UNSET}", ""},
      {"$$", "$"},
      {"a$$b", "a$b"},
      {"${$}", "$"},
      {"$$$", "$$"},  // "$$" then a final "$" that stays
      {"$1", "one"},
      {"$12", "one2"},  // digits are one-character names
      {"${1}", "one"},
      {"${12}", ""},  // braced: the text up to "}"
      {"$", "$"},
      {"cost: 5$", "cost: 5$"},
      {"$ x", "$ x"},
      {"$%", "$%"},
      {"${}", ""},
      {"a${}b", "ab"},
      {"a${QV_T_A", "aQV_T_A"},  // unclosed: "${" dropped, the rest stays
      {"${QV_T_A:-def}", ""},    // no default syntax: the whole text is the name
      {"${QV_T_EQ=x}", ""},      // "=" cannot be part of a variable's name
      {"# comment $QV_T_A\nkey: $QV_T_A", "# comment alpha\nkey: alpha"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandEnv(c.In), c.Want) << "input: " << c.In;
  ::unsetenv("1");
  ::unsetenv("QV_T_EQ");
}

}  // namespace
}  // namespace quorvane::config
