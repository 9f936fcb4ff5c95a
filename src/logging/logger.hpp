#pragma once
// The process logger: one per process, shared by every task, writing one
// whole line per event to standard error in the JSON or the key=value form.

#include <atomic>
#include <functional>
#include <memory>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/mutex.hpp"
#include "base/time.hpp"
#include "config/config.hpp"
#include "ports/ports.hpp"

namespace quorvane::logging {

// From the most to the least severe.
enum class Level { Panic = 0, Fatal, Error, Warn, Info, Debug, Trace };

// "panic", "fatal", "error", "warn"/"warning", "info", "debug", "trace" in
// any letter case; nothing for any other word.
std::optional<Level> ParseLevel(std::string_view name);
// The word written in log lines ("warning" for Warn).
std::string_view LevelName(Level level);

enum class LogFormat { Text, JSON };

class ProcessLogger {
 public:
  // Receives each finished line, newline included, under the logger's lock.
  using Sink = std::function<void(std::string_view line)>;
  using Clock = std::function<base::Time()>;

  // Writes to standard error, key=value form, level info.
  ProcessLogger();
  explicit ProcessLogger(Sink sink, Clock clock = {});

  void SetLevel(logging::Level l) { level_.store(l, std::memory_order_relaxed); }
  logging::Level Level() const { return level_.load(std::memory_order_relaxed); }
  void SetFormat(LogFormat f) { format_.store(f, std::memory_order_relaxed); }
  LogFormat Format() const { return format_.load(std::memory_order_relaxed); }

  bool Enabled(logging::Level l) const { return static_cast<int>(l) <= static_cast<int>(Level()); }
  void Log(logging::Level l, std::string_view msg);

  template <class... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) {
    Emit(logging::Level::Debug, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... a) {
    Emit(logging::Level::Info, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) {
    Emit(logging::Level::Warn, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) {
    Emit(logging::Level::Error, f, std::forward<A>(a)...);
  }

 private:
  template <class... A>
  void Emit(logging::Level l, fmt::format_string<A...> f, A&&... a) {
    if (Enabled(l)) Log(l, fmt::format(f, std::forward<A>(a)...));
  }

  Sink sink_;
  Clock clock_;
  std::atomic<logging::Level> level_{logging::Level::Info};
  std::atomic<LogFormat> format_{LogFormat::Text};
  base::Mutex mu_;  // one line at a time into the sink
};

// One line of each form, newline included (exposed for tests).
std::string FormatJsonLine(Level l, std::string_view msg, const base::Time& t);
std::string FormatTextLine(Level l, std::string_view msg, const base::Time& t);

// The process logger as the log section asks: level names in any case
// (anything else keeps info), JSON only for exactly "json".
std::shared_ptr<ProcessLogger> BuildLogger(const config::LogConfig& cfg);
// Applies the log section to an existing logger (same rules).
void ConfigureLogger(ProcessLogger& logger, const config::LogConfig& cfg);

// The Logger port over the process logger.
class LoggerAdapter final : public ports::Logger {
 public:
  explicit LoggerAdapter(std::shared_ptr<ProcessLogger> logger) : logger_(std::move(logger)) {}
  void Log(ports::LogLevel level, std::string_view msg) override;
  bool Enabled(ports::LogLevel level) const override;

 private:
  std::shared_ptr<ProcessLogger> logger_;
};

std::shared_ptr<ports::Logger> NewLogger(std::shared_ptr<ProcessLogger> logger);

}  // namespace quorvane::logging
