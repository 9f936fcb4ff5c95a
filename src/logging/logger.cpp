/*
 * Formats and writes the process log. ProcessLogger::Log drops an event below the current level,
 * stamps it with the clock, and formats it as JSON or key=value according to the format read at
 * that moment. It then hands the line to the sink under the mutex. Level and format are atomics,
 * so they can change while other threads log. LoggerAdapter maps the port's four levels onto
 * these.
 */
#include "logging/logger.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/json.hpp"
#include "base/text.hpp"

namespace quorvane::logging {

namespace {

void WriteStderr(std::string_view line) {
  // A write may take only part of the line; the loop writes the rest, retries on EINTR and drops
  // the remainder on any other error.
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

// The log's JSON strings write \b and \f in their short form.
void AppendJsonString(std::string& out, std::string_view s) {
  base::AppendJsonString(out, s, base::JsonStringForm{.ShortControlEscapes = true});
}

// Values made only of these characters are written bare; an empty value needs no quotes and leaves
// nothing after the equals sign.
bool NeedsQuoting(std::string_view s) {
  for (char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

void AppendTextValue(std::string& out, std::string_view v) {
  if (NeedsQuoting(v))
    out.append(base::Quote(v));
  else
    out.append(v);
}

}  // namespace

std::optional<Level> ParseLevel(std::string_view name) {
  // Unicode lower-casing, so that "İNFO" reads as info like any other spelling.
  std::string n = base::ToLowerUtf8(name);
  // Names are not trimmed, so " info" matches nothing.
  if (n == "panic") return Level::Panic;
  if (n == "fatal") return Level::Fatal;
  if (n == "error") return Level::Error;
  if (n == "warn" || n == "warning") return Level::Warn;
  if (n == "info") return Level::Info;
  if (n == "debug") return Level::Debug;
  if (n == "trace") return Level::Trace;
  return std::nullopt;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warn: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

// Keys come in the order level, msg, time; the text form below starts with time instead.
std::string FormatJsonLine(Level l, std::string_view msg, const base::Time& t) {
  std::string out;
  out.reserve(msg.size() + 64);
  out.append("{\"level\":");
  AppendJsonString(out, LevelName(l));
  out.append(",\"msg\":");
  AppendJsonString(out, msg);
  out.append(",\"time\":");
  AppendJsonString(out, base::FormatRfc3339(t));
  out.append("}\n");
  return out;
}

std::string FormatTextLine(Level l, std::string_view msg, const base::Time& t) {
  std::string out;
  out.reserve(msg.size() + 64);
  out.append("time=");
  AppendTextValue(out, base::FormatRfc3339(t));
  out.append(" level=");
  AppendTextValue(out, LevelName(l));
  out.append(" msg=");
  AppendTextValue(out, msg);
  out.push_back('\n');
  return out;
}

ProcessLogger::ProcessLogger() : ProcessLogger(Sink{}) {}

// A missing sink or clock falls back to standard error and the system clock, so Log can call both
// without checks.
ProcessLogger::ProcessLogger(Sink sink, Clock clock) : sink_(std::move(sink)), clock_(std::move(clock)) {
  if (!sink_) sink_ = WriteStderr;
  if (!clock_) clock_ = [] { return base::Time::Now(); };
}

void ProcessLogger::Log(logging::Level l, std::string_view msg) {
  if (!Enabled(l)) return;
  base::Time t = clock_();
  // Time and formatting happen before the lock, so only the sink call is serialised; lines from
  // two threads may therefore reach the sink out of timestamp order.
  std::string line = Format() == LogFormat::JSON ? FormatJsonLine(l, msg, t) : FormatTextLine(l, msg, t);
  base::MutexLock lock(mu_);
  sink_(line);
}

void ConfigureLogger(ProcessLogger& logger, const config::LogConfig& cfg) {
  // An unknown or empty level keeps the current level, but the format is always set, so anything
  // but "json" switches back to Text.
  if (auto lv = ParseLevel(cfg.Level)) logger.SetLevel(*lv);
  logger.SetFormat(cfg.Format == "json" ? LogFormat::JSON : LogFormat::Text);
}

std::shared_ptr<ProcessLogger> BuildLogger(const config::LogConfig& cfg) {
  auto logger = std::make_shared<ProcessLogger>();
  ConfigureLogger(*logger, cfg);
  return logger;
}

namespace {
Level ToLevel(ports::LogLevel l) {
  switch (l) {
    case ports::LogLevel::Debug: return Level::Debug;
    case ports::LogLevel::Info: return Level::Info;
    case ports::LogLevel::Warn: return Level::Warn;
    case ports::LogLevel::Error: return Level::Error;
  }
  // Reached only for a value outside the enum; it is treated as Error, so it is still logged at
  // the default level.
  return Level::Error;
}
}  // namespace

void LoggerAdapter::Log(ports::LogLevel level, std::string_view msg) {
  logger_->Log(ToLevel(level), msg);
}

bool LoggerAdapter::Enabled(ports::LogLevel level) const {
  return logger_->Enabled(ToLevel(level));
}

std::shared_ptr<ports::Logger> NewLogger(std::shared_ptr<ProcessLogger> logger) {
  return std::make_shared<LoggerAdapter>(std::move(logger));
}

}  // namespace quorvane::logging
