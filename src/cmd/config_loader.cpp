#include "cmd/config_loader.hpp"

namespace quorvane::cmd {

base::Result<LoadedConfig> load_config(const std::string& path) {
  auto cfg = config::Load(path);
  if (!cfg) return std::unexpected(cfg.error());
  LoadedConfig out;
  out.log = config::build_logger(cfg->Log);
  out.cfg = std::move(*cfg);
  return out;
}

}  // namespace quorvane::cmd
