#include <string>

#include "api/api.hpp"
#include "api/conventions.hpp"
#include "base/base64.hpp"
#include "base/text.hpp"

namespace quorvane::api {

namespace {

constexpr std::string_view Challenge = "Basic realm=\"quorvane operator\"";

struct BasicCredentials {
  std::string User;
  std::string Password;
};

// HTTP Basic credentials: the scheme (any case), then Base64 of "user:password";
// the user name ends at the first colon.
std::optional<BasicCredentials> ReadBasicAuth(const http::Request& req) {
  std::string_view h = req.Header("Authorization");
  constexpr std::string_view prefix = "Basic ";
  if (h.size() < prefix.size() || !base::EqualFoldAscii(h.substr(0, prefix.size()), prefix)) return std::nullopt;
  auto decoded = base::Base64Decode(h.substr(prefix.size()));
  if (!decoded) return std::nullopt;
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

std::string LowerUser(std::string_view user) {
  return base::ToLowerUtf8(user);
}

}  // namespace

const base::Error& AuthFailedError() {
  static const base::Error err("api: authentication failed");
  return err;
}

void EncodeJSON(base::JsonWriter& w, const Operator& op) {
  w.BeginObject();
  w.Field("UID", op.UID);
  w.Field("Email", op.Email);
  w.Field("DisplayName", op.DisplayName);
  w.Field("IsAdmin", op.IsAdmin);
  w.EndObject();
}

http::Handler Server::OperatorAuth(http::Handler next) {
  return [this, next = std::move(next)](http::Request& req, http::Response& res) {
    auto creds = ReadBasicAuth(req);
    if (!creds) {
      res.SetHeader("WWW-Authenticate", Challenge);
      return Unauthorized(res, "operator credentials required");
    }
    base::Time now = now_();
    std::string ip_key = "op-ip:" + ClientIP(req);
    std::string user_key = "op-user:" + LowerUser(creds->User);
    if (op_auth_limit_.Over(ip_key, now) || op_auth_limit_.Over(user_key, now)) {
      res.SetHeader("WWW-Authenticate", Challenge);
      return TooManyRequests(res, "too many failed attempts, try again later");
    }
    // The cause is neither shown nor logged: every failure counts alike.
    auto op = deps_.Authenticator->Authenticate(req.Context, creds->User, creds->Password);
    if (!op) {
      op_auth_limit_.Allow(ip_key, now);
      op_auth_limit_.Allow(user_key, now);
      res.SetHeader("WWW-Authenticate", Challenge);
      return Unauthorized(res, "invalid operator credentials");
    }
    req.Values["operator"] = *op;
    next(req, res);
  };
}

}  // namespace quorvane::api
