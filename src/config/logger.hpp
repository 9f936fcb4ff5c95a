#pragma once
// The process logger: one per process, shared by every task, writing one
// whole line per event to standard error in the JSON or the key=value form.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/time.hpp"
#include "config/config.hpp"
#include "ports/ports.hpp"

namespace quorvane::config {

// From the most to the least severe.
enum class Level { Panic = 0, Fatal, Error, Warn, Info, Debug, Trace };

// "panic", "fatal", "error", "warn"/"warning", "info", "debug", "trace" in
// any letter case; nothing for any other word.
std::optional<Level> parse_level(std::string_view name);
// The word written in log lines ("warning" for Warn).
std::string_view level_name(Level level);

enum class LogFormat { Text, JSON };

class ProcessLogger {
 public:
  // Receives each finished line, newline included, under the logger's lock.
  using Sink = std::function<void(std::string_view line)>;
  using Clock = std::function<base::Time()>;

  // Writes to standard error, key=value form, level info.
  ProcessLogger();
  explicit ProcessLogger(Sink sink, Clock clock = {});

  void set_level(Level l) { level_.store(l, std::memory_order_relaxed); }
  Level level() const { return level_.load(std::memory_order_relaxed); }
  void set_format(LogFormat f) { format_.store(f, std::memory_order_relaxed); }
  LogFormat format() const { return format_.load(std::memory_order_relaxed); }

  bool enabled(Level l) const { return static_cast<int>(l) <= static_cast<int>(level()); }
  void log(Level l, std::string_view msg);

  template <class... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) {
    emit(Level::Debug, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... a) {
    emit(Level::Info, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) {
    emit(Level::Warn, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) {
    emit(Level::Error, f, std::forward<A>(a)...);
  }

 private:
  template <class... A>
  void emit(Level l, fmt::format_string<A...> f, A&&... a) {
    if (enabled(l)) log(l, fmt::format(f, std::forward<A>(a)...));
  }

  Sink sink_;
  Clock clock_;
  std::atomic<Level> level_{Level::Info};
  std::atomic<LogFormat> format_{LogFormat::Text};
  std::mutex mu_;
};

// One line of each form, newline included (exposed for tests).
std::string format_json_line(Level l, std::string_view msg, const base::Time& t);
std::string format_text_line(Level l, std::string_view msg, const base::Time& t);

// The process logger as the log section asks: level names in any case
// (anything else keeps info), JSON only for exactly "json".
std::shared_ptr<ProcessLogger> build_logger(const LogConfig& cfg);
// Applies the log section to an existing logger (same rules).
void configure_logger(ProcessLogger& logger, const LogConfig& cfg);

// The Logger port over the process logger.
class LoggerAdapter final : public ports::Logger {
 public:
  explicit LoggerAdapter(std::shared_ptr<ProcessLogger> logger) : logger_(std::move(logger)) {}
  void log(ports::LogLevel level, std::string_view msg) override;
  bool enabled(ports::LogLevel level) const override;

 private:
  std::shared_ptr<ProcessLogger> logger_;
};

std::shared_ptr<ports::Logger> new_logger(std::shared_ptr<ProcessLogger> logger);

}  // namespace quorvane::config
