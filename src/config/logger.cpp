/*
 * Turns a level and a message into one finished log line, in JSON or key=value form, and passes it
 * to a sink, which by default is standard error. ProcessLogger::log drops messages below the
 * current level, stamps the rest with the clock, formats them, and hands the line to the sink
 * while holding the mutex. configure_logger and build_logger set the level and format from the log
 * section of the configuration. LoggerAdapter converts port levels to these levels and forwards
 * calls to a shared ProcessLogger.
 */
#include "config/logger.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/json.hpp"
#include "base/text.hpp"

namespace quorvane::config {

namespace {

// Retries short writes and EINTR until the whole line is written; any other error drops the rest
// of the line.
void write_stderr(std::string_view line) {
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
void append_json_string(std::string& out, std::string_view s) {
  base::append_json_string(out, s, base::JsonStringForm{.ShortControlEscapes = true});
}

// An empty value has no characters to reject, so it is written bare: an empty msg gives "msg="
// followed directly by the newline. Any other byte, including a space or a non-ASCII byte, forces
// quoting.
bool needs_quoting(std::string_view s) {
  for (char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

void append_text_value(std::string& out, std::string_view v) {
  if (needs_quoting(v))
    out.append(base::quote(v));
  else
    out.append(v);
}

}  // namespace

std::optional<Level> parse_level(std::string_view name) {
  // Unicode lower-casing, so that "İNFO" reads as info like any other spelling.
  std::string n = base::to_lower_utf8(name);
  if (n == "panic") return Level::Panic;
  if (n == "fatal") return Level::Fatal;
  if (n == "error") return Level::Error;
  if (n == "warn" || n == "warning") return Level::Warn;
  if (n == "info") return Level::Info;
  if (n == "debug") return Level::Debug;
  if (n == "trace") return Level::Trace;
  return std::nullopt;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warn: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  // Reached only for a value outside the named enumerators.
  return "unknown";
}

std::string format_json_line(Level l, std::string_view msg, const base::Time& t) {
  std::string out;
  // The extra 64 bytes cover the fixed keys and the timestamp, so most lines need only one
  // allocation.
  out.reserve(msg.size() + 64);
  out.append("{\"level\":");
  append_json_string(out, level_name(l));
  out.append(",\"msg\":");
  append_json_string(out, msg);
  out.append(",\"time\":");
  append_json_string(out, base::format_rfc3339(t));
  out.append("}\n");
  return out;
}

std::string format_text_line(Level l, std::string_view msg, const base::Time& t) {
  std::string out;
  out.reserve(msg.size() + 64);
  out.append("time=");
  append_text_value(out, base::format_rfc3339(t));
  out.append(" level=");
  append_text_value(out, level_name(l));
  out.append(" msg=");
  append_text_value(out, msg);
  out.push_back('\n');
  return out;
}

ProcessLogger::ProcessLogger() : ProcessLogger(Sink{}) {}

ProcessLogger::ProcessLogger(Sink sink, Clock clock) : sink_(std::move(sink)), clock_(std::move(clock)) {
  // Empty std::function defaults mean the delegating default constructor ends up writing to
  // standard error with the current time.
  if (!sink_) sink_ = write_stderr;
  if (!clock_) clock_ = [] { return base::Time::now(); };
}

void ProcessLogger::log(Level l, std::string_view msg) {
  // Filtering happens before the clock is read and the line is formatted, so disabled levels cost
  // only one atomic load.
  if (!enabled(l)) return;
  base::Time t = clock_();
  std::string line = format() == LogFormat::JSON ? format_json_line(l, msg, t) : format_text_line(l, msg, t);
  // The lock covers only the sink call, so concurrent callers format in parallel but never
  // interleave lines.
  std::lock_guard lock(mu_);
  sink_(line);
}

void configure_logger(ProcessLogger& logger, const LogConfig& cfg) {
  // An unknown level name keeps the current level. Any format other than exactly "json", including
  // "JSON", selects text.
  if (auto lv = parse_level(cfg.Level)) logger.set_level(*lv);
  logger.set_format(cfg.Format == "json" ? LogFormat::JSON : LogFormat::Text);
}

std::shared_ptr<ProcessLogger> build_logger(const LogConfig& cfg) {
  auto logger = std::make_shared<ProcessLogger>();
  configure_logger(*logger, cfg);
  return logger;
}

namespace {
Level to_level(ports::LogLevel l) {
  switch (l) {
    case ports::LogLevel::Debug: return Level::Debug;
    case ports::LogLevel::Info: return Level::Info;
    case ports::LogLevel::Warn: return Level::Warn;
    case ports::LogLevel::Error: return Level::Error;
  }
  // Values outside the four port levels are logged as errors.
  return Level::Error;
}
}  // namespace

void LoggerAdapter::log(ports::LogLevel level, std::string_view msg) {
  logger_->log(to_level(level), msg);
}

// For example, port Debug maps to Debug, which is enabled only when the logger's level is Debug or
// Trace.
bool LoggerAdapter::enabled(ports::LogLevel level) const {
  return logger_->enabled(to_level(level));
}

std::shared_ptr<ports::Logger> new_logger(std::shared_ptr<ProcessLogger> logger) {
  return std::make_shared<LoggerAdapter>(std::move(logger));
}

}  // namespace quorvane::config
