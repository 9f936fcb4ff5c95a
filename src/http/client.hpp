#pragma once
// Outbound HTTP for the model and embedding services: one POST per call over
// libcurl, bounded by an overall time limit and the caller's context, with a
// cap on the answer body. Redirects are never followed, only http and https
// are spoken, and https needs TLS 1.2 or later with a checked host name.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"

namespace quorvane::http {

struct ClientRequest {
  std::string URL;
  // Sent in this order; a value holding CR, LF or NUL refuses the request.
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  base::Duration Timeout{0};  // connection, request, answer headers and body
  size_t MaxBody = 0;         // bytes of the answer body read at most
};

struct ClientResponse {
  long Status = 0;
  std::string Body;
  bool Truncated = false;        // the body was longer than MaxBody; the rest was not read
  base::Duration HeaderTime{0};  // from the start until the answer headers arrived
};

// Where a call failed: building the request (a malformed URL, a scheme other
// than http or https), sending it and waiting for the answer, or reading an
// answer body that broke off.
enum class ClientStage { Build, Send, Read };

struct ClientError {
  ClientStage Stage;
  base::Error Err;
  // What had arrived before the failure: a Status of 0 means no answer headers.
  ClientResponse Partial;
};

// One per service: the TLS sessions and name lookups of its requests are
// shared. Safe for concurrent use.
class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Error texts read "Post \"<url>\": <cause>" with user information taken out
  // of the URL, or the context's own error when it ended the call.
  std::expected<ClientResponse, ClientError> Post(const base::Context& ctx, const ClientRequest& req) const;

 private:
  struct Share;
  std::unique_ptr<Share> share_;
};

}  // namespace quorvane::http
