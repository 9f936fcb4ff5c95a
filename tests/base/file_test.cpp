/*
 * Checks the file helpers: ErrnoText's lowercase wording of errno codes, ReadFile's whole-content
 * read with an error naming the step that failed, and ReadRegularFile's refusal of anything that
 * is not a regular file within a byte limit.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "base/file.hpp"
#include "support/files.hpp"

using namespace quorvane::base;

namespace {

TEST(ErrnoText, LowersTheFirstLetterButNotAnAcronym) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EISDIR), "is a directory");
  EXPECT_EQ(ErrnoText(EIO), "input/output error");
  // A message that opens with an acronym keeps its capitals, unlike the three above.
  EXPECT_EQ(ErrnoText(EDOTDOT), "RFS specific error");
}

TEST(ReadFile, WholeContentOrTheFailingStep) {
  qvtest::Scratch dir;
  // Larger than one read's buffer, with bytes a text reader might mangle.
  std::string big(200'000, 'x');
  big[1] = '\0';
  big[70'000] = '\r';
  const auto path = dir.Write("big", big).string();
  auto got = ReadFile(path);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, big);

  EXPECT_EQ(ReadFile(path + "-missing").error().Text(), "open " + path + "-missing: no such file or directory");
  // A directory opens without error but fails on read, so the error names the read step rather
  // than open.
  EXPECT_EQ(ReadFile(dir.Path().string()).error().Text(), "read " + dir.Path().string() + ": is a directory");
}

TEST(ReadRegularFile, RefusesWhatIsNotARegularFileOfAtMostMax) {
  qvtest::Scratch dir;
  const auto ten = dir.Write("ten", "0123456789").string();
  const auto fifo = (dir / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string Path;
    size_t Max;
    std::string Want;  // the content, or the error's text after "!"
  };
  const Case cases[] = {
      {ten, 10, "0123456789"},
      {ten, 9, "!file is larger than 9 bytes"},
      {dir.Path().string(), 100, "!not a regular file"},
      {"/dev/null", 100, "!not a regular file"},
      // Opening a FIFO with no writer must not block.
      {fifo, 100, "!not a regular file"},
      {ten + "x", 100, "!open " + ten + "x: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto got = ReadRegularFile(c.Path, c.Max);
    // A success and an error are folded into one string, so each case compares against a single
    // Want.
    EXPECT_EQ(got ? *got : "!" + got.error().Text(), c.Want) << c.Path;
  }
}

}  // namespace
