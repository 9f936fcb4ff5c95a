/*
 * Checks level parsing and naming, the JSON and text line formats, and ProcessLogger, which
 * filters by level and writes each finished line to a sink. The tests cover format switching,
 * configuration from the log section, the ports adapter and whole lines under concurrency.
 * ProcessLogger takes a sink function and an optional clock function, so tests capture output and
 * pin the time.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "logging/logger.hpp"

namespace quorvane::logging {
namespace {

// 2026-12-16T13:04:05 at +01:00 and in UTC.
const base::Time PlusOne = base::Time::FromUnix(1797422645, 0, 3600);
// The two unix values differ by 3600, matching PlusOne's 3600-second offset, so both print the
// same wall-clock time. Formatted times show whole seconds only.
const base::Time UTC = base::Time::FromUnix(1797426245, 123, 0);

// Matching ignores case and accepts "warning" for Warn, but rejects an empty string and any
// surrounding space; LevelName gives "warning" for Warn.
TEST(LoggerLevels, ParseAnyCase) {
  struct Case {
    const char* In;
    std::optional<Level> Want;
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
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.In), c.Want) << c.In;
  EXPECT_EQ(LevelName(Level::Warn), "warning");
  EXPECT_EQ(LevelName(Level::Error), "error");
}

TEST(LoggerLines, JSON) {
  EXPECT_EQ(FormatJsonLine(Level::Info, "milter: listening on tcp :8893", PlusOne),
            "{\"level\":\"info\",\"msg\":\"milter: listening on tcp :8893\",\"time\":\"2026-12-16T13:04:05+01:00\"}\n");
  EXPECT_EQ(FormatJsonLine(Level::Warn, "a <b> & \"c\"\\\n\t\x01", UTC),
            "{\"level\":\"warning\",\"msg\":\"a \\u003cb\\u003e \\u0026 \\\"c\\\"\\\\\\n\\t\\u0001\","
            "\"time\":\"2026-12-16T13:04:05Z\"}\n");
  // Invalid UTF-8 becomes U+FFFD; valid multi-byte text passes through.
  EXPECT_EQ(FormatJsonLine(Level::Error, "caf\xc3\xa9 \xff", UTC),
            "{\"level\":\"error\",\"msg\":\"caf\xc3\xa9 \\ufffd\",\"time\":\"2026-12-16T13:04:05Z\"}\n");
}

// A message made only of the characters in the second case stays bare, and an empty one gives
// "msg=". A space, a colon, a quote, a newline or a non-ASCII byte forces quotes, with quote and
// newline escaped inside.
TEST(LoggerLines, Text) {
  struct Case {
    logging::Level Level;
    const char* Msg;
    const char* WantMsg;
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
    EXPECT_EQ(FormatTextLine(c.Level, c.Msg, PlusOne),
              std::string("time=\"2026-12-16T13:04:05+01:00\" level=info ") + c.WantMsg + "\n")
        << c.Msg;
  }
  EXPECT_EQ(FormatTextLine(Level::Warn, "x", UTC), "time=\"2026-12-16T13:04:05Z\" level=warning msg=x\n");
}

// The sink keeps this pointer, so the Capture must outlive any logger that uses it.
struct Capture {
  std::vector<std::string> Lines;
  ProcessLogger::Sink Sink() {
    return [this](std::string_view l) { Lines.emplace_back(l); };
  }
};

TEST(ProcessLoggerTest, FiltersByLevelAndSwitchesForm) {
  Capture cap;
  // The clock function pins every line to the UTC time.
  ProcessLogger log(cap.Sink(), [] { return UTC; });
  // A new logger starts at Info in text form.
  EXPECT_EQ(log.Level(), Level::Info);
  EXPECT_EQ(log.Format(), LogFormat::Text);
  log.Debugf("hidden {}", 1);
  log.Infof("shown {}", 2);
  log.SetLevel(Level::Error);
  log.Warnf("hidden");
  log.Errorf("bad {}", "thing");
  // Switching the form affects only later lines; the lines already written stay in text form.
  log.SetFormat(LogFormat::JSON);
  log.Log(Level::Fatal, "f");
  ASSERT_EQ(cap.Lines.size(), 3u);
  EXPECT_EQ(cap.Lines[0], "time=\"2026-12-16T13:04:05Z\" level=info msg=\"shown 2\"\n");
  EXPECT_EQ(cap.Lines[1], "time=\"2026-12-16T13:04:05Z\" level=error msg=\"bad thing\"\n");
  EXPECT_EQ(cap.Lines[2], "{\"level\":\"fatal\",\"msg\":\"f\",\"time\":\"2026-12-16T13:04:05Z\"}\n");
}

// An unknown or empty level falls back to Info. The format is matched case-sensitively, so "JSON"
// and "logfmt" both give Text.
TEST(ProcessLoggerTest, ConfigureFromLogSection) {
  struct Case {
    const char* Level;
    const char* Format;
    logging::Level WantLevel;
    LogFormat WantFormat;
  } cases[] = {
      {"info", "json", Level::Info, LogFormat::JSON},    {"WARN", "json", Level::Warn, LogFormat::JSON},
      {"verbose", "json", Level::Info, LogFormat::JSON}, {"", "text", Level::Info, LogFormat::Text},
      {"debug", "JSON", Level::Debug, LogFormat::Text},  {"Trace", "logfmt", Level::Trace, LogFormat::Text},
  };
  for (const auto& c : cases) {
    ProcessLogger log([](std::string_view) {});
    ConfigureLogger(log, config::LogConfig{c.Level, c.Format});
    EXPECT_EQ(log.Level(), c.WantLevel) << c.Level;
    EXPECT_EQ(log.Format(), c.WantFormat) << c.Format;
  }
  // The built-in defaults give Info in JSON form.
  auto built = BuildLogger(config::Defaults().Log);
  EXPECT_EQ(built->Level(), Level::Info);
  EXPECT_EQ(built->Format(), LogFormat::JSON);
}

TEST(ProcessLoggerTest, AdapterMapsLevels) {
  Capture cap;
  auto log = std::make_shared<ProcessLogger>(cap.Sink(), [] { return UTC; });
  log->SetLevel(Level::Debug);
  // The adapter reads the logger's current level on each call, so the later SetLevel to Warn takes
  // effect through it.
  auto port = NewLogger(log);
  port->Debugf("d {}", 1);
  port->Infof("i");
  port->Warnf("w");
  port->Errorf("e {}", "x");
  ASSERT_EQ(cap.Lines.size(), 4u);
  EXPECT_NE(cap.Lines[0].find("level=debug msg=\"d 1\""), std::string::npos);
  EXPECT_NE(cap.Lines[1].find("level=info msg=i"), std::string::npos);
  EXPECT_NE(cap.Lines[2].find("level=warning msg=w"), std::string::npos);
  EXPECT_NE(cap.Lines[3].find("level=error msg=\"e x\""), std::string::npos);
  log->SetLevel(Level::Warn);
  EXPECT_FALSE(port->Enabled(ports::LogLevel::Info));
  EXPECT_TRUE(port->Enabled(ports::LogLevel::Warn));
  port->Infof("dropped");
  EXPECT_EQ(cap.Lines.size(), 4u);
}

TEST(ProcessLoggerTest, ConcurrentLinesStayWhole) {
  std::string out;  // appended piecewise: a torn line would show
  // The sink appends one character at a time, so two lines written at once would interleave
  // visibly; whole lines require the logger to serialize sink calls.
  ProcessLogger log(
      [&out](std::string_view l) {
        for (char c : l) out.push_back(c);
      },
      [] { return UTC; });
  log.SetFormat(LogFormat::JSON);
  constexpr int Threads = 8, LinesPerThread = 200;
  std::vector<std::thread> ts;
  for (int t = 0; t < Threads; ++t)
    ts.emplace_back([&log, t] {
      for (int i = 0; i < LinesPerThread; ++i)
        log.Infof("task {} line {} {}", t, i, std::string(50, static_cast<char>('a' + t)));
    });
  for (auto& t : ts) t.join();
  size_t count = 0, pos = 0;
  // Splits the output at newlines and checks each line's fixed start and end, so any torn or
  // merged line fails.
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string line = out.substr(pos, nl - pos);
    ASSERT_TRUE(line.starts_with("{\"level\":\"info\",\"msg\":\"task ")) << line;
    ASSERT_TRUE(line.ends_with(",\"time\":\"2026-12-16T13:04:05Z\"}")) << line;
    ++count;
    pos = nl + 1;
  }
  // 8 threads times 200 lines must give exactly 1600 lines.
  EXPECT_EQ(count, static_cast<size_t>(Threads * LinesPerThread));
}

}  // namespace
}  // namespace quorvane::logging
