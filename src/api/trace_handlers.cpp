// The mail trace handler. Until it is written, its routes answer 500
// "not implemented" behind the session check.

#include "api/api.hpp"
#include "api/conventions.hpp"

namespace quorvane::api {

void Server::HandleTrace(http::Request&, http::Response& res) {
  ServerError(res, "not implemented");
}

}  // namespace quorvane::api
