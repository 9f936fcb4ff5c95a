// Operator console handlers. Until they are written, each route of the
// group answers 500 "not implemented" behind the operator check.

#include "api/api.hpp"
#include "api/conventions.hpp"

namespace quorvane::api {

namespace {
void NotImplemented(http::Response& res) {
  ServerError(res, "not implemented");
}
}  // namespace

void Server::HandleWhoami(http::Request&, http::Response& res) {
  NotImplemented(res);
}
void Server::HandleListReputation(http::Request&, http::Response& res) {
  NotImplemented(res);
}
void Server::HandleSetReputation(http::Request&, http::Response& res) {
  NotImplemented(res);
}
void Server::HandleListSignatures(http::Request&, http::Response& res) {
  NotImplemented(res);
}
void Server::HandleUpsertSignature(http::Request&, http::Response& res) {
  NotImplemented(res);
}
void Server::HandleDeleteSignature(http::Request&, http::Response& res) {
  NotImplemented(res);
}
void Server::HandleSearchDecisions(http::Request&, http::Response& res) {
  NotImplemented(res);
}
void Server::HandleStats(http::Request&, http::Response& res) {
  NotImplemented(res);
}
void Server::HandleTrain(http::Request&, http::Response& res) {
  NotImplemented(res);
}
void Server::HandleOperatorGetMessage(http::Request&, http::Response& res) {
  NotImplemented(res);
}
void Server::HandleOperatorRelease(http::Request&, http::Response& res) {
  NotImplemented(res);
}

}  // namespace quorvane::api
