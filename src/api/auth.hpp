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

// Checks operator credentials; every call is a fresh check.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual base::Result<Operator> Authenticate(const base::Context& ctx, std::string_view user,
                                              std::string_view password) = 0;
};

// The one error every refused check returns or wraps: "api: authentication failed".
const base::Error& AuthFailedError();

}  // namespace quorvane::api
