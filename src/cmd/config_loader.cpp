/*
 * Loads the configuration file, then builds the process logger from its log section; a load
 * failure returns unchanged.
 */
#include "cmd/config_loader.hpp"

namespace quorvane::cmd {

base::Result<LoadedConfig> LoadConfig(const std::string& path) {
  auto cfg = config::Load(path);
  if (!cfg) return std::unexpected(cfg.error());
  LoadedConfig out;
  out.Log = logging::BuildLogger(cfg->Log);
  out.Cfg = std::move(*cfg);
  return out;
}

}  // namespace quorvane::cmd
