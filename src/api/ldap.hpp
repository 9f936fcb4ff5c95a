#pragma once
// Operator credentials checked against an LDAP directory: a service bind, a
// search for the user as a member of the administrators' group, and a bind
// as that user, over a fresh connection for every check.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/auth.hpp"
#include "base/context.hpp"
#include "config/config.hpp"

namespace quorvane::api {

// Trust for ldaps connections. The CA file defaults to the system's bundle;
// nothing is taken from ldap.conf or LDAPTLS_* variables.
struct LDAPTLSOptions {
  std::string CAFile = "/etc/ssl/certs/ca-certificates.crt";
};

class LDAPAuthenticator final : public Authenticator {
 public:
  LDAPAuthenticator(std::string bind_pass, config::LDAPConfig cfg, LDAPTLSOptions tls = {})
      : cfg_(std::move(cfg)), bind_pass_(std::move(bind_pass)), tls_(std::move(tls)) {}

  base::Result<Operator> Authenticate(const base::Context& ctx, std::string_view user,
                                      std::string_view password) override;
  AuthCheck Check(const base::Context& ctx, std::string_view user, std::string_view password) override;

 private:
  config::LDAPConfig cfg_;
  std::string bind_pass_;
  LDAPTLSOptions tls_;
};

// Stores the two values; contacts nothing.
std::shared_ptr<LDAPAuthenticator> NewLDAPAuthenticator(std::string bind_pass, config::LDAPConfig cfg,
                                                        LDAPTLSOptions tls = {});

// How long one check may wait on the directory: web.ldap.timeout, or 10
// seconds when that is zero or less.
std::chrono::nanoseconds DirectoryTimeout(const config::LDAPConfig& cfg);

// The deadline of one check: the timeout from now, or the context's earlier deadline.
std::chrono::steady_clock::time_point LDAPDeadline(const base::Context& ctx, std::chrono::steady_clock::time_point now,
                                                   std::chrono::nanoseconds timeout);

// What in these settings makes every operator sign-in fail, one text for
// each (a URL, an admin group or a service password missing); none when a
// sign-in can succeed. For a warning at start: each request still answers
// only "invalid operator credentials".
std::vector<std::string> OperatorSignInProblems(const config::LDAPConfig& cfg, std::string_view bind_pass);

// An assertion value of a search filter (RFC 4515): NUL, "(", ")", "*", "\"
// and every byte from 0x80 up as a backslash and two lower-case hex digits.
std::string EscapeFilterValue(std::string_view v);

}  // namespace quorvane::api
