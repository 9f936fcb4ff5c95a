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

constexpr int64_t kStatsLimit = 10000;
// The widest window a nanosecond duration holds (about 292 years); a wider
// one counts the same decisions.
constexpr int64_t kMaxHours = 2562047;

base::Status runStats(const Globals& g, cli::Command& cmd, int hours) {
  auto loaded = load_config(g.config_path);
  if (!loaded) return base::fail(loaded.error());
  auto opened = openStore("stats", loaded->cfg);
  if (!opened) return base::fail(opened.error());
  std::shared_ptr<store::Store> st = std::move(*opened);
  StoreCloser close_store(st);

  ports::DecisionFilter f;
  const int64_t window = std::clamp<int64_t>(hours, -kMaxHours, kMaxHours);
  f.Since = base::Time::now().add(-std::chrono::duration_cast<base::Duration>(std::chrono::hours(window)));
  f.Limit = kStatsLimit;
  auto decisions = st->Decision()->Search(base::Context::background(), f);
  if (!decisions) return base::fail_wrap(decisions.error(), "stats");

  std::map<std::string, int64_t> by_action, by_verdict;
  for (const auto& d : *decisions) {
    ++by_action[d.Action];
    ++by_verdict[d.Verdict];
  }
  base::JsonWriter w(true);
  w.begin_object();
  w.key("by_action").begin_object();
  for (const auto& [k, n] : by_action) w.field(k, n);
  w.end_object();
  w.key("by_verdict").begin_object();
  for (const auto& [k, n] : by_verdict) w.field(k, n);
  w.end_object();
  w.field("total", static_cast<int64_t>(decisions->size()));
  w.field("window_hours", hours);
  w.end_object();
  printJSON(cmd.out(), w);
  return {};
}

std::unique_ptr<cli::Command> newStatsCmd(Globals& g) {
  auto cmd = std::make_unique<cli::Command>("stats", "Print operational statistics (recent decision window)");
  auto hours = std::make_shared<int>(24);
  cmd->add_flag(hours.get(), "hours", 24, "decision window in hours");
  cmd->run = [&g, hours](cli::Command& c, const std::vector<std::string>&) { return runStats(g, c, *hours); };
  return cmd;
}

}  // namespace

QV_REGISTER_COMMAND(order::stats, newStatsCmd)

}  // namespace quorvane::cmd
