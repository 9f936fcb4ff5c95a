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
#include "cmd/wiring/output.hpp"
#include "cmd/wiring/wiring.hpp"

namespace quorvane::cmd {

namespace {

// The widest window a nanosecond duration holds (about 292 years); a wider
// one counts the same decisions.
constexpr int64_t kMaxHours = 2562047;

base::Status runStats(const Globals& g, cli::Command& cmd, int64_t hours) {
  auto loaded = load_config(g.config_path);
  if (!loaded) return base::fail(loaded.error());
  auto opened = openStore("stats", loaded->cfg);
  if (!opened) return base::fail(opened.error());
  std::shared_ptr<store::Store> st = std::move(*opened);
  StoreCloser close_store(st);

  const int64_t window = std::clamp<int64_t>(hours, -kMaxHours, kMaxHours);
  const base::Time since =
      base::Time::now().add(-std::chrono::duration_cast<base::Duration>(std::chrono::hours(window)));
  auto counted = st->Decision()->CountSince(base::Context::background(), since);
  if (!counted) return base::fail_wrap(counted.error(), "stats");
  const auto& by_action = counted->ByAction;
  const auto& by_verdict = counted->ByVerdict;
  base::JsonWriter w(true);
  w.begin_object();
  w.key("by_action").begin_object();
  for (const auto& [k, n] : by_action) w.field(k, n);
  w.end_object();
  w.key("by_verdict").begin_object();
  for (const auto& [k, n] : by_verdict) w.field(k, n);
  w.end_object();
  w.field("total", counted->Total);
  w.field("window_hours", hours);
  w.end_object();
  printJSON(cmd.out(), w);
  return {};
}

std::unique_ptr<cli::Command> newStatsCmd(Globals& g) {
  auto cmd = std::make_unique<cli::Command>("stats", "Print operational statistics (recent decision window)");
  auto hours = std::make_shared<int64_t>(24);
  cmd->AddIntFlag(hours.get(), "hours", 24, "decision window in hours");
  cmd->run = [&g, hours](cli::Command& c, const std::vector<std::string>&) { return runStats(g, c, *hours); };
  return cmd;
}

}  // namespace

QV_REGISTER_COMMAND(order::stats, newStatsCmd)

}  // namespace quorvane::cmd
