#pragma once
// The operator directory check as the web daemon builds it, for tests that
// run the API server without the daemon.

#include <map>
#include <memory>
#include <string>

#include "api/ldap.hpp"
#include "config/config.hpp"

namespace qvtest {

// The directory settings in a file written by scripts/ldap-test.sh (URL,
// service DN, user base and administrators' group); all empty for no file.
quorvane::config::LDAPConfig DirectorySettings(const std::map<std::string, std::string>& env);

// The directory check over those settings with the file's service password.
// Without settings it names no directory and refuses every sign-in; it
// contacts nothing until asked.
std::shared_ptr<quorvane::api::LDAPAuthenticator> Directory(const std::map<std::string, std::string>& env = {});

}  // namespace qvtest
