// The recipient session check in front of the portal's routes.
#include <any>

#include "api/api.hpp"
#include "api/conventions.hpp"
#include "api/session.hpp"

namespace quorvane::api {

http::Handler Server::RecipientAuth(http::Handler next) {
  return [this, next = std::move(next)](http::Request& req, http::Response& res) {
    std::string token = ReadCookie(req, SessionCookieName);
    if (token.empty()) return Unauthorized(res, "recipient session required");
    auto s = sessions_.Get(token, now_());
    if (!s || s->Kind != SessionKind::Recipient || s->Subject.empty())
      return Unauthorized(res, "session expired or invalid");
    req.Values["recipient"] = s->Subject;  // the session's expiry is not extended by use
    next(req, res);
  };
}

std::string RecipientFrom(const http::Request& req) {
  auto it = req.Values.find("recipient");
  if (it == req.Values.end()) return {};
  if (const auto* s = std::any_cast<std::string>(&it->second)) return *s;
  return {};
}

}  // namespace quorvane::api
