#pragma once
// The private Dovecot of the "dovecot" fixture (tests/imapx,
// scripts/dovecot-test.sh): its settings, an account record for it, and the
// flags its Maildir holds.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "support/files.hpp"

namespace qvtest {

// The settings the fixture wrote; empty when it has not run.
inline std::map<std::string, std::string> DovecotEnv() {
  return ReadEnvFile(QV_DOVECOT_TEST_ENV);
}

// The fixture's user, over plain IMAP or implicit TLS, its password read
// from the variable password_env.
inline quorvane::config::IMAPAccount FixtureAccount(std::map<std::string, std::string>& env,
                                                    const std::string& password_env, bool tls = false,
                                                    const std::string& host = "") {
  quorvane::config::IMAPAccount a;
  a.Name = "fixture";
  a.Host = host.empty() ? env["QV_TEST_IMAP_HOST"] : host;
  a.Port = std::stoi(env[tls ? "QV_TEST_IMAPS_PORT" : "QV_TEST_IMAP_PORT"]);
  a.Username = env["QV_TEST_IMAP_USER"];
  a.PasswordEnv = password_env;
  a.TLS = tls;
  return a;
}

// Maildir files whose name carries a flag; the fixtures start without any,
// so a read that set \Seen shows here.
inline std::vector<std::string> FlaggedMaildirFiles(std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::recursive_directory_iterator(env["QV_TEST_IMAP_MAILDIR"])) {
    if (!e.is_regular_file() || e.path().parent_path().filename() != "cur") continue;
    if (!e.path().filename().string().ends_with(":2,")) out.push_back(e.path().string());
  }
  return out;
}

}  // namespace qvtest
