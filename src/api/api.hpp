#pragma once
// The web daemon's JSON API: the server record with its collaborators, the
// complete route tree and the operator authentication in front of it.
//
//   auto srv = api::New(deps, cfg.Web);     // starts the janitor
//   mux.Handle("/api/", srv->Router());      // also "/health" and "/ready"
//   ...
//   srv->Close();                            // janitor and pending sign-in mail
//
// The handlers of each route group live in files of their own
// (operator_handlers.cpp, portal_handlers.cpp, trace_handlers.cpp); the
// router, the middleware and the shared conventions are here and in
// conventions.hpp and session.hpp.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "api/auth.hpp"
#include "api/session.hpp"
#include "api/task_queue.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/mutex.hpp"
#include "base/throttle.hpp"
#include "base/thread_annotations.hpp"
#include "base/time.hpp"
#include "config/config.hpp"
#include "http/http.hpp"
#include "ports/ports.hpp"

namespace quorvane::api {

using Clock = std::function<base::Time()>;

// The collaborators of the server. Log and Now are optional; without an
// Authenticator every operator sign-in is refused.
struct Deps {
  std::shared_ptr<ports::ReputationService> Reputation;
  std::shared_ptr<ports::DecisionRepo> Decisions;
  std::shared_ptr<ports::MessageRepo> Messages;
  std::shared_ptr<ports::SignatureRepo> Signatures;
  std::shared_ptr<ports::MagicLinkRepo> MagicLink;
  std::shared_ptr<ports::Trainer> Trainer;
  std::shared_ptr<ports::Reinjector> Reinjector;
  std::shared_ptr<ports::Mailer> Mailer;
  std::shared_ptr<ports::Logger> Log;
  std::shared_ptr<api::Authenticator> Authenticator;
  Clock Now;
};

class Server;

// Builds the server and starts its janitor (every 5 minutes).
std::shared_ptr<Server> New(Deps deps, config::WebConfig cfg);
// New with another janitor period, for tests.
std::shared_ptr<Server> NewWithJanitorPeriod(Deps deps, config::WebConfig cfg, base::Duration period);

class Server : public std::enable_shared_from_this<Server> {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The whole route tree as one handler; it keeps the server alive.
  http::Handler Router();

  // Stops the janitor and lets pending sign-in mail go out for at most the
  // 30 seconds one mail may take; what is left then is ended or dropped.
  // May be called again; not concurrently with itself.
  void Close();

 private:
  friend std::shared_ptr<Server> New(Deps, config::WebConfig);
  friend std::shared_ptr<Server> NewWithJanitorPeriod(Deps, config::WebConfig, base::Duration);
  friend struct ServerTestAccess;

  Server(Deps deps, config::WebConfig cfg);
  void StartJanitor(base::Duration period);
  void JanitorLoop(base::Duration period);
  void Logf(ports::LogLevel level, std::string_view msg) const;

  // Middleware (operator_auth.cpp, session.cpp).
  http::Handler OperatorAuth(http::Handler next);
  // The answer when every place for requests waiting on the directory is
  // taken: 503 with Retry-After, logged at most once a minute.
  void DirectoryBusy(http::Response& res);
  http::Handler RecipientAuth(http::Handler next);

  // The stored message the path's id names. When there is none to act on the
  // answer is written and nothing is returned: 400 for a bad id, 500 when the
  // lookup fails, 404 when no message has the id or visible refuses it (a
  // message the caller may not see answers exactly like a missing one).
  struct PathMessage {
    int64_t ID = 0;
    domain::StoredMessage Message;
  };
  std::optional<PathMessage> MessageFromPath(http::Request& req, http::Response& res,
                                             const std::function<bool(const domain::StoredMessage&)>& visible = {});

  // ---- Operator console (operator_handlers.cpp) ----
  void HandleWhoami(http::Request& req, http::Response& res);
  void HandleListReputation(http::Request& req, http::Response& res);
  void HandleSetReputation(http::Request& req, http::Response& res);
  void HandleListSignatures(http::Request& req, http::Response& res);
  void HandleUpsertSignature(http::Request& req, http::Response& res);
  void HandleDeleteSignature(http::Request& req, http::Response& res);
  void HandleSearchDecisions(http::Request& req, http::Response& res);
  void HandleStats(http::Request& req, http::Response& res);
  void HandleTrain(http::Request& req, http::Response& res);
  void HandleOperatorGetMessage(http::Request& req, http::Response& res);
  void HandleOperatorRelease(http::Request& req, http::Response& res);

  // ---- Recipient portal (portal_handlers.cpp) ----
  void HandleMagicLinkRequest(http::Request& req, http::Response& res);
  void HandleMagicLinkConsume(http::Request& req, http::Response& res);
  void HandleRecipientWhoami(http::Request& req, http::Response& res);
  void HandleRecipientLogout(http::Request& req, http::Response& res);
  void HandleRecipientSetList(http::Request& req, http::Response& res);
  void HandleRecipientQuarantine(http::Request& req, http::Response& res);
  void HandleRecipientRelease(http::Request& req, http::Response& res);
  // The sign-in mail goes out from the bounded mail queue; when that is
  // full the mail is dropped with a warning.
  void IssueMagicLink(std::string address, std::string link, domain::MagicLinkToken token);
  std::string MagicLinkURL(const http::Request& req, std::string_view address, std::string_view token) const;
  // The host written into a sign-in link.
  std::string TrustedHost(const http::Request& req, std::string_view address) const;

  // ---- Mail trace (trace_handlers.cpp) ----
  void HandleTrace(http::Request& req, http::Response& res);

  Deps deps_;
  config::WebConfig cfg_;
  SessionStore sessions_;
  RateLimiter issue_limit_;
  Clock now_;
  std::set<std::string, std::less<>> protected_;
  // The janitor's stop and done signals.
  base::Mutex janitor_mu_;
  std::condition_variable janitor_cv_;
  bool stop_janitor_ GUARDED_BY(janitor_mu_) = false;
  std::thread janitor_;
  TaskQueue issue_queue_;
  RateLimiter op_auth_limit_;
  // Operator requests waiting on the directory right now, and how many may.
  std::atomic<size_t> directory_waits_{0};
  const size_t directory_share_;
  base::Throttle directory_busy_log_{std::chrono::minutes(1)};
};

// Whether a request that changes state (any method but GET, HEAD and OPTIONS)
// was, by its Origin header (or without one, its Sec-Fetch-Site header),
// started by a page of another origin than the one its Host names. A request
// carrying neither header is no browser's and passes.
bool FromAnotherOrigin(const http::Request& req);
// Middleware answering such requests 403 "cross-origin request refused"
// (code "FORBIDDEN") before anything else looks at them.
http::Handler RefuseCrossOrigin(http::Handler next);

// The operator that operator authentication put on the request; none outside
// the operator routes.
std::optional<Operator> OperatorFrom(const http::Request& req);
// The signed-in recipient's address that the session check put on the
// request; empty when there is none.
std::string RecipientFrom(const http::Request& req);

}  // namespace quorvane::api
