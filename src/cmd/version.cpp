/*
 * Builds the version text from build-time macros; with none defined it reads "0.0.0 (commit
 * unknown, built unknown)".
 */
#include "cmd/registry.hpp"

#ifndef QV_VERSION
#define QV_VERSION "0.0.0"
#endif
#ifndef QV_COMMIT
#define QV_COMMIT "unknown"
#endif
#ifndef QV_BUILD_TIME
#define QV_BUILD_TIME "unknown"
#endif

namespace quorvane::cmd {

std::string VersionString() {
  return std::string(QV_VERSION) + " (commit " + QV_COMMIT + ", built " + QV_BUILD_TIME + ")";
}

}  // namespace quorvane::cmd
