/*
 * Builds directory sign-in settings and an authenticator from a key/value map, such as one read
 * from a test settings file; any absent key becomes an empty string.
 */
#include "support/directory.hpp"

namespace qvtest {

namespace {

std::string Value(const std::map<std::string, std::string>& env, const std::string& key) {
  auto it = env.find(key);
  return it == env.end() ? std::string() : it->second;
}

}  // namespace

quorvane::config::LDAPConfig DirectorySettings(const std::map<std::string, std::string>& env) {
  quorvane::config::LDAPConfig c;
  c.URL = Value(env, "QV_TEST_LDAP_URL");
  c.BindDN = Value(env, "QV_TEST_LDAP_BIND_DN");
  c.UserBaseDN = Value(env, "QV_TEST_LDAP_USERS");
  c.AdminGroup = Value(env, "QV_TEST_LDAP_ADMINS");
  return c;
}

std::shared_ptr<quorvane::api::LDAPAuthenticator> Directory(const std::map<std::string, std::string>& env) {
  // The bind password is read from its own key and passed apart from the settings object.
  return quorvane::api::NewLDAPAuthenticator(Value(env, "QV_TEST_LDAP_BIND_PW"), DirectorySettings(env));
}

}  // namespace qvtest
