#pragma once
// Loading the configuration file named by --config and building the process
// logger from its log section; every sub-command starts here.

#include <memory>
#include <string>

#include "base/error.hpp"
#include "config/config.hpp"
#include "logging/logger.hpp"

namespace quorvane::cmd {

struct LoadedConfig {
  std::shared_ptr<logging::ProcessLogger> Log;
  config::Config Cfg;
};

// The load error is passed on as it is ("config: ..."); no logger exists then.
base::Result<LoadedConfig> LoadConfig(const std::string& path);

// The Logger port for the components, over the process logger.
inline std::shared_ptr<ports::Logger> NewLogger(std::shared_ptr<logging::ProcessLogger> log) {
  return logging::NewLogger(std::move(log));
}

}  // namespace quorvane::cmd
