// Recipient portal handlers. Until they are written, each route answers 500
// "not implemented" (behind the session check where the route has one).

#include "api/api.hpp"
#include "api/conventions.hpp"

namespace quorvane::api {

namespace {
void NotImplemented(http::Response& res) {
  ServerError(res, "not implemented");
}
}  // namespace

void Server::HandleMagicLinkRequest(http::Request&, http::Response& res) {
  NotImplemented(res);
}
void Server::HandleMagicLinkConsume(http::Request&, http::Response& res) {
  NotImplemented(res);
}
void Server::HandleRecipientWhoami(http::Request&, http::Response& res) {
  NotImplemented(res);
}
void Server::HandleRecipientLogout(http::Request&, http::Response& res) {
  NotImplemented(res);
}
void Server::HandleRecipientSetList(http::Request&, http::Response& res) {
  NotImplemented(res);
}
void Server::HandleRecipientQuarantine(http::Request&, http::Response& res) {
  NotImplemented(res);
}
void Server::HandleRecipientRelease(http::Request&, http::Response& res) {
  NotImplemented(res);
}

}  // namespace quorvane::api
