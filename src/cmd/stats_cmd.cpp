// stats: counts of the recent decisions by action and by verdict.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "cmd/config_loader.hpp"
#include "cmd/registry.hpp"
#include "cmd/wiring/command_output.hpp"
#include "cmd/wiring/wiring.hpp"

namespace quorvane::cmd {

namespace {

// The widest window a nanosecond duration holds (about 292 years); a wider
// one counts the same decisions.
constexpr int64_t MaxHours = 2562047;

// Counts the decisions since now minus the window and prints by_action, by_verdict, total and
// window_hours as one indented JSON object.
base::Status RunStats(const Globals& g, cli::Command& cmd, int64_t hours) {
  auto loaded = LoadConfig(g.ConfigPath);
  if (!loaded) return base::Fail(loaded.error());
  auto opened = OpenStore("stats", loaded->Cfg);
  if (!opened) return base::Fail(opened.error());
  std::shared_ptr<store::Store> st = std::move(*opened);
  StoreCloser close_store(st);

  // 2562047 hours is 9,223,369,200 seconds, just under int64's nanosecond range of about 9.22e18
  // ns, so the cast below cannot overflow; a negative value is kept and puts since after now.
  const int64_t window = std::clamp<int64_t>(hours, -MaxHours, MaxHours);
  const base::Time since =
      base::Time::Now().Add(-std::chrono::duration_cast<base::Duration>(std::chrono::hours(window)));
  // Background context: no signal cancels this query.
  auto counted = st->Decision()->CountSince(base::Context::Background(), since);
  if (!counted) return base::FailWrap(counted.error(), "stats");
  const auto& by_action = counted->ByAction;
  const auto& by_verdict = counted->ByVerdict;
  base::JsonWriter w(true);
  w.BeginObject();
  w.Key("by_action").BeginObject();
  for (const auto& [k, n] : by_action) w.Field(k, n);
  w.EndObject();
  w.Key("by_verdict").BeginObject();
  for (const auto& [k, n] : by_verdict) w.Field(k, n);
  w.EndObject();
  w.Field("total", counted->Total);
  // The requested hours are reported, not the clamped window.
  w.Field("window_hours", hours);
  w.EndObject();
  PrintJson(cmd.Out(), w);
  return {};
}

std::unique_ptr<cli::Command> NewStatsCmd(Globals& g) {
  auto cmd = std::make_unique<cli::Command>("stats", "Print operational statistics (recent decision window)");
  auto hours = std::make_shared<int64_t>(24);
  cmd->AddIntFlag(hours.get(), "hours", 24, "decision window in hours");
  // hours is shared with the lambda so the flag's target outlives this factory; g is held by
  // reference and read at run time.
  cmd->Run = [&g, hours](cli::Command& c, const std::vector<std::string>&) { return RunStats(g, c, *hours); };
  return cmd;
}

}  // namespace

QV_REGISTER_COMMAND(order::stats, NewStatsCmd)

}  // namespace quorvane::cmd
