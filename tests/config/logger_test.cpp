/*
 * Tests the process logger. parse_level and level_name map levels to and from text, and
 * format_json_line and format_text_line render one line each. ProcessLogger combines them: it
 * drops calls below its level, formats the rest in the current form with a time from its injected
 * clock, and passes each whole line, newline included, to its sink. configure_logger and
 * build_logger set it from a LogConfig, and new_logger wraps a shared ProcessLogger as a ports
 * logger.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "config/logger.hpp"

namespace quorvane::config {
namespace {

// 2026-12-16T13:04:05 at +01:00 and in UTC.
const base::Time kPlusOne = base::Time::from_unix(1797422645, 0, 3600);
// Its seconds are 3600 above kPlusOne's, so both print the same wall-clock time; the 123
// nanoseconds never show, so lines carry whole seconds.
const base::Time kUTC = base::Time::from_unix(1797426245, 123, 0);

// Matching ignores case, accepts "warning" for Warn, and trims nothing, so " info" and "" fail.
TEST(LoggerLevels, ParseAnyCase) {
  struct Case {
    const char* in;
    std::optional<Level> want;
  } cases[] = {
      {"panic", Level::Panic},
      {"FATAL", Level::Fatal},
      {"Error", Level::Error},
      {"WARN", Level::Warn},
      {"warning", Level::Warn},
      {"info", Level::Info},
      {"DeBuG", Level::Debug},
      {"trace", Level::Trace},
      {"verbose", std::nullopt},
      {"", std::nullopt},
      {" info", std::nullopt},
      {"\xc4\xb0NFO", Level::Info},
      {"PAN\xc4\xb0"
       "C",
       Level::Panic},                 // capital I with dot above
      {"\xc4\xb1nfo", std::nullopt},  // dotless i is another letter
  };
  for (const auto& c : cases) EXPECT_EQ(parse_level(c.in), c.want) << c.in;
  EXPECT_EQ(level_name(Level::Warn), "warning");
  EXPECT_EQ(level_name(Level::Error), "error");
}

TEST(LoggerLines, JSON) {
  // The keys always come in the order level, msg, time. The offset prints as +01:00, or as Z when
  // it is zero.
  EXPECT_EQ(format_json_line(Level::Info, "milter: listening on tcp :8893", kPlusOne),
            "{\"level\":\"info\",\"msg\":\"milter: listening on tcp :8893\",\"time\":\"2026-12-16T13:04:05+01:00\"}\n");
  EXPECT_EQ(format_json_line(Level::Warn, "a <b> & \"c\"\\\n\t\x01", kUTC),
            "{\"level\":\"warning\",\"msg\":\"a \\u003cb\\u003e \\u0026 \\\"c\\\"\\\\\\n\\t\\u0001\","
            "\"time\":\"2026-12-16T13:04:05Z\"}\n");
  // Invalid UTF-8 becomes U+FFFD; valid multi-byte text passes through.
  EXPECT_EQ(format_json_line(Level::Error, "caf\xc3\xa9 \xff", kUTC),
            "{\"level\":\"error\",\"msg\":\"caf\xc3\xa9 \\ufffd\",\"time\":\"2026-12-16T13:04:05Z\"}\n");
}

// A message made only of letters, digits and - . _ / @ ^ + stays bare, and so does an empty one. A
// space, colon, quote, control byte or non-ASCII byte makes it quoted, with escapes. The time is
// always quoted.
TEST(LoggerLines, Text) {
  struct Case {
    Level level;
    const char* msg;
    const char* want_msg;
  } cases[] = {
      {Level::Info, "ready", "msg=ready"},
      {Level::Info, "a-b.c_d/e@f^g+h", "msg=a-b.c_d/e@f^g+h"},
      {Level::Info, "", "msg="},
      {Level::Info, "two words", "msg=\"two words\""},
      {Level::Info, "milter: x", "msg=\"milter: x\""},
      {Level::Info, "say \"hi\"\n", "msg=\"say \\\"hi\\\"\\n\""},
      {Level::Info, "caf\xc3\xa9", "msg=\"caf\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_text_line(c.level, c.msg, kPlusOne),
              std::string("time=\"2026-12-16T13:04:05+01:00\" level=info ") + c.want_msg + "\n")
        << c.msg;
  }
  EXPECT_EQ(format_text_line(Level::Warn, "x", kUTC), "time=\"2026-12-16T13:04:05Z\" level=warning msg=x\n");
}

// The sink captures this, so a Capture must outlive any logger that holds its sink; each sink call
// stores one line.
struct Capture {
  std::vector<std::string> lines;
  ProcessLogger::Sink sink() {
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
};

TEST(ProcessLoggerTest, FiltersByLevelAndSwitchesForm) {
  Capture cap;
  ProcessLogger log(cap.sink(), [] { return kUTC; });
  EXPECT_EQ(log.level(), Level::Info);
  EXPECT_EQ(log.format(), LogFormat::Text);
  log.Debugf("hidden {}", 1);
  log.Infof("shown {}", 2);
  log.set_level(Level::Error);
  log.Warnf("hidden");
  log.Errorf("bad {}", "thing");
  log.set_format(LogFormat::JSON);
  log.log(Level::Fatal, "f");
  // Debugf falls below Info and Warnf below Error. Fatal passes the Error level, and the format
  // change applies from the next line on.
  ASSERT_EQ(cap.lines.size(), 3u);
  EXPECT_EQ(cap.lines[0], "time=\"2026-12-16T13:04:05Z\" level=info msg=\"shown 2\"\n");
  EXPECT_EQ(cap.lines[1], "time=\"2026-12-16T13:04:05Z\" level=error msg=\"bad thing\"\n");
  EXPECT_EQ(cap.lines[2], "{\"level\":\"fatal\",\"msg\":\"f\",\"time\":\"2026-12-16T13:04:05Z\"}\n");
}

// An unknown or empty level leaves Info. Only the exact lowercase "json" selects JSON, so "JSON"
// and "logfmt" give Text.
TEST(ProcessLoggerTest, ConfigureFromLogSection) {
  struct Case {
    const char* level;
    const char* format;
    Level want_level;
    LogFormat want_format;
  } cases[] = {
      {"info", "json", Level::Info, LogFormat::JSON},    {"WARN", "json", Level::Warn, LogFormat::JSON},
      {"verbose", "json", Level::Info, LogFormat::JSON}, {"", "text", Level::Info, LogFormat::Text},
      {"debug", "JSON", Level::Debug, LogFormat::Text},  {"Trace", "logfmt", Level::Trace, LogFormat::Text},
  };
  for (const auto& c : cases) {
    ProcessLogger log([](std::string_view) {});
    configure_logger(log, LogConfig{c.level, c.format});
    EXPECT_EQ(log.level(), c.want_level) << c.level;
    EXPECT_EQ(log.format(), c.want_format) << c.format;
  }
  auto built = build_logger(Defaults().Log);
  EXPECT_EQ(built->level(), Level::Info);
  EXPECT_EQ(built->format(), LogFormat::JSON);
}

TEST(ProcessLoggerTest, AdapterMapsLevels) {
  Capture cap;
  // The adapter shares this logger, so a later set_level changes what port writes and what enabled
  // reports.
  auto log = std::make_shared<ProcessLogger>(cap.sink(), [] { return kUTC; });
  log->set_level(Level::Debug);
  auto port = new_logger(log);
  port->Debugf("d {}", 1);
  port->Infof("i");
  port->Warnf("w");
  port->Errorf("e {}", "x");
  ASSERT_EQ(cap.lines.size(), 4u);
  EXPECT_NE(cap.lines[0].find("level=debug msg=\"d 1\""), std::string::npos);
  EXPECT_NE(cap.lines[1].find("level=info msg=i"), std::string::npos);
  EXPECT_NE(cap.lines[2].find("level=warning msg=w"), std::string::npos);
  EXPECT_NE(cap.lines[3].find("level=error msg=\"e x\""), std::string::npos);
  log->set_level(Level::Warn);
  EXPECT_FALSE(port->enabled(ports::LogLevel::Info));
  EXPECT_TRUE(port->enabled(ports::LogLevel::Warn));
  port->Infof("dropped");
  EXPECT_EQ(cap.lines.size(), 4u);
}

TEST(ProcessLoggerTest, ConcurrentLinesStayWhole) {
  // The sink appends one character at a time without a lock, so for every line to arrive whole the
  // logger must pass lines to the sink one call at a time.
  std::string out;  // appended piecewise: a torn line would show
  ProcessLogger log(
      [&out](std::string_view l) {
        for (char c : l) out.push_back(c);
      },
      [] { return kUTC; });
  log.set_format(LogFormat::JSON);
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&log, t] {
      // Each thread pads its lines with 50 copies of its own letter, 'a' + t.
      for (int i = 0; i < kLines; ++i) log.Infof("task {} line {} {}", t, i, std::string(50, 'a' + t));
    });
  for (auto& t : ts) t.join();
  size_t count = 0, pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string line = out.substr(pos, nl - pos);
    ASSERT_TRUE(line.starts_with("{\"level\":\"info\",\"msg\":\"task ")) << line;
    ASSERT_TRUE(line.ends_with(",\"time\":\"2026-12-16T13:04:05Z\"}")) << line;
    ++count;
    pos = nl + 1;
  }
  // 8 threads times 200 lines is 1600 lines.
  EXPECT_EQ(count, static_cast<size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace quorvane::config
