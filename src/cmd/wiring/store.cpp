/*
 * Opens the store from the postgres section, and reads environment variables and the host name for
 * the wiring code.
 */
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "cmd/wiring/wiring.hpp"

namespace quorvane::cmd {

base::Result<std::shared_ptr<store::Store>> OpenStore(const std::string& name, config::Config cfg) {
  if (cfg.Postgres.DSN.empty()) return base::Fail(fmt::format("{}: postgres.dsn is empty (set it in config)", name));
  store::PoolConfig pool;
  pool.MaxOpenConns = cfg.Postgres.MaxOpenConns;
  pool.MaxIdleConns = cfg.Postgres.MaxIdleConns;
  pool.ConnMaxLifetime = cfg.Postgres.ConnMaxLifetime;
  // The DSN is moved into the store and never placed in an error message; errors name only the
  // command.
  auto st = store::Store::New(std::move(cfg.Postgres.DSN), cfg.Embed.Dimensions, {store::WithPoolConfig(pool)});
  if (!st) return base::FailWrap(st.error(), fmt::format("{}: open store", name));
  return std::move(*st);
}

std::string EnvOrEmpty(const std::string& name) {
  if (name.empty()) return {};
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

std::string HostnameOr(const std::string& fallback) {
  char buf[HOST_NAME_MAX + 1] = {};
  // Passing one byte less than the buffer size keeps the last byte zero, so the text stays
  // terminated even when a long name is cut short.
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return fallback;
  return std::string(buf);
}

}  // namespace quorvane::cmd
