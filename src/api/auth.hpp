#pragma once
// The operator record and the credential check behind operator authentication.

#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace quorvane::api {

// The authenticated operator. Written as JSON with its field names.
struct Operator {
  std::string UID;
  std::string Email;
  std::string DisplayName;
  bool IsAdmin = false;

  friend bool operator==(const Operator&, const Operator&) = default;
};

void EncodeJSON(base::JsonWriter& w, const Operator& op);

// What one credential check found: the operator or the refusal, and the
// user name of the directory entry the name matched (empty when none did or
// the authenticator cannot tell). A refusal after a match counts against
// that entry whatever spelling of its name was typed.
struct AuthCheck {
  base::Result<Operator> Result;
  std::string MatchedUID;
};

// Checks operator credentials; every call is a fresh check.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual base::Result<Operator> Authenticate(const base::Context& ctx, std::string_view user,
                                              std::string_view password) = 0;
  // Authenticate, telling also which entry the name matched.
  virtual AuthCheck Check(const base::Context& ctx, std::string_view user, std::string_view password) {
    return AuthCheck{Authenticate(ctx, user, password), {}};
  }
};

// A user name as the directory compares it (the caseIgnoreMatch of LDAP,
// RFC 4518): compatibility forms and case folded, controls and invisible
// marks dropped, every kind of space a plain blank, blanks at either end
// removed and runs inside collapsed to one. Invalid UTF-8 bytes stay as
// they are.
std::string FoldDirectoryName(std::string_view name);

// The one error every refused check returns or wraps: "api: authentication failed".
const base::Error& AuthFailedError();

}  // namespace quorvane::api
