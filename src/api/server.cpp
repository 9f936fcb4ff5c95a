#include "api/api.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "api/conventions.hpp"
#include "base/text.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

namespace quorvane::api {

using namespace std::chrono_literals;

namespace {

constexpr base::Duration JanitorPeriod = 5min;
constexpr size_t LimiterMaxKeys = 100000;
// Failed operator sign-ins: fixed, not configurable.
constexpr int64_t OperatorFailureMax = 5;
constexpr base::Duration OperatorFailureWindow = 15min;
// Sign-in mail: a few senders and a queue of a few hundred mails, so a
// stalled relay or a flood of requests holds a few threads and connections
// and a bounded amount of memory; one mail may take at most 30 seconds.
constexpr size_t SignInMailWorkers = 4;
constexpr size_t SignInMailQueue = 256;
constexpr base::Duration SignInMailDeadline = 30s;
// Operator requests waiting on the directory at once: half the web server's
// request handlers, so that a directory that does not answer leaves the
// other half to the portal, the trace and releases.
const size_t DirectoryShare = http::ServerOptions{}.MaxHandlerThreads / 2;

base::Duration SessionLifetime(const config::WebConfig& cfg) {
  return cfg.SessionTTL > base::Duration::zero() ? cfg.SessionTTL : base::Duration(45min);
}

int64_t IssueLimit(const config::WebConfig& cfg) {
  return cfg.RateLimitPerHour > 0 ? cfg.RateLimitPerHour : 10;
}

std::string TrimLower(std::string_view s) {
  return base::ToLowerUtf8(base::TrimAsciiSpace(s));
}

}  // namespace

// ---- Server --------------------------------------------------------------

Server::Server(Deps deps, config::WebConfig cfg)
    : deps_(std::move(deps)),
      cfg_(std::move(cfg)),
      sessions_(SessionLifetime(cfg_)),
      issue_limit_(IssueLimit(cfg_), 1h, LimiterMaxKeys),
      issue_queue_(SignInMailWorkers, SignInMailQueue, SignInMailDeadline),
      op_auth_limit_(OperatorFailureMax, OperatorFailureWindow, LimiterMaxKeys),
      directory_share_(DirectoryShare) {
  if (!deps_.Now) deps_.Now = [] { return base::Time::Now(); };
  if (!deps_.Log) deps_.Log = ports::SilentLog();
  now_ = deps_.Now;
  for (const auto& d : cfg_.ProtectedDomains) protected_.insert(TrimLower(d));
}

std::shared_ptr<Server> NewWithJanitorPeriod(Deps deps, config::WebConfig cfg, base::Duration period) {
  std::shared_ptr<Server> s(new Server(std::move(deps), std::move(cfg)));
  s->StartJanitor(period);
  return s;
}

std::shared_ptr<Server> New(Deps deps, config::WebConfig cfg) {
  return NewWithJanitorPeriod(std::move(deps), std::move(cfg), JanitorPeriod);
}

Server::~Server() {
  Close();
}

void Server::StartJanitor(base::Duration period) {
  janitor_ = std::thread([this, period] { JanitorLoop(period); });
}

void Server::JanitorLoop(base::Duration period) {
  base::MutexLock lk(janitor_mu_);
  auto next = std::chrono::steady_clock::now() + period;
  while (!stop_janitor_) {
    if (lk.WaitUntil(janitor_cv_, next, [&]() REQUIRES(janitor_mu_) { return stop_janitor_; })) break;
    next += period;
    lk.Unlock();
    base::Time now = now_();
    sessions_.Reap(now);
    issue_limit_.Sweep(now);
    op_auth_limit_.Sweep(now);
    lk.Lock();
  }
}

void Server::Close() {
  {
    base::MutexLock lk(janitor_mu_);
    stop_janitor_ = true;
  }
  janitor_cv_.notify_all();
  if (janitor_.joinable()) janitor_.join();
  if (size_t dropped = issue_queue_.Close(SignInMailDeadline); dropped > 0)
    Logf(ports::LogLevel::Warn, fmt::format("magic-link mail: {} queued at shutdown not sent", dropped));
}

void Server::Logf(ports::LogLevel level, std::string_view msg) const {
  deps_.Log->Log(level, msg);
}

std::optional<Server::PathMessage> Server::MessageFromPath(
    http::Request& req, http::Response& res, const std::function<bool(const domain::StoredMessage&)>& visible) {
  auto id = PathID(req);
  if (!id) {
    BadRequest(res, "invalid id");
    return std::nullopt;
  }
  if (!deps_.Messages) {
    ServerError(res, "lookup failed");
    return std::nullopt;
  }
  auto msg = deps_.Messages->Get(req.Context, *id);
  if (!msg) {
    ServerError(res, "lookup failed");
    return std::nullopt;
  }
  if (!*msg || (visible && !visible(**msg))) {
    NotFound(res, "message not found");
    return std::nullopt;
  }
  return PathMessage{*id, std::move(**msg)};
}

http::Handler Server::Router() {
  auto self = shared_from_this();
  auto bind = [self](void (Server::*fn)(http::Request&, http::Response&)) -> http::Handler {
    return [self, fn](http::Request& req, http::Response& res) { ((*self).*fn)(req, res); };
  };
  auto mw = [self](http::Handler (Server::*fn)(http::Handler)) -> http::Middleware {
    return [self, fn](http::Handler next) { return ((*self).*fn)(std::move(next)); };
  };
  // Answers about one person (who is signed in, their mail, the session
  // cookie) and answers carrying mail data stay out of shared and browser
  // caches.
  auto personal = [&bind](void (Server::*fn)(http::Request&, http::Response&)) -> http::Handler {
    return [h = bind(fn)](http::Request& req, http::Response& res) {
      h(req, res);
      res.SetHeader("Cache-Control", "no-store");
    };
  };

  http::Router r;
  r.Use(http::Recoverer());
  r.NotFound([](http::Request&, http::Response& res) { NotFound(res, "route not found"); });
  r.MethodNotAllowed(
      [](http::Request&, http::Response& res) { WriteError(res, 405, "method not allowed", "METHOD_NOT_ALLOWED"); });

  r.Get("/health", [](http::Request&, http::Response& res) {
    WriteJSON(res, 200, std::map<std::string, std::string>{{"status", "ok"}});
  });
  r.Get("/ready", [](http::Request&, http::Response& res) {
    WriteJSON(res, 200, std::map<std::string, std::string>{{"status", "ready"}});
  });

  // The group's check runs before its own routing, 404 and 405 included.
  // Both groups below are authenticated by what a browser adds on its own
  // (the session cookie, remembered Basic credentials), so a page of another
  // origin is refused before the credentials are even looked at.
  r.Route("/api/operator", [&](http::Router& op) {
    op.Use(RefuseCrossOrigin);
    op.Use(mw(&Server::OperatorAuth));
    op.Get("/whoami", personal(&Server::HandleWhoami));
    op.Get("/lists", bind(&Server::HandleListReputation));
    op.Post("/lists", bind(&Server::HandleSetReputation));
    op.Get("/signatures", bind(&Server::HandleListSignatures));
    op.Post("/signatures", bind(&Server::HandleUpsertSignature));
    op.Delete("/signatures/{id}", bind(&Server::HandleDeleteSignature));
    op.Get("/decisions", personal(&Server::HandleSearchDecisions));
    op.Get("/stats", bind(&Server::HandleStats));
    op.Post("/train", bind(&Server::HandleTrain));
    op.Get("/quarantine/{id}", personal(&Server::HandleOperatorGetMessage));
    op.Post("/quarantine/{id}/release", bind(&Server::HandleOperatorRelease));
  });

  // Here the session check belongs to the sub-group's routes alone.
  r.Route("/api/recipient", [&](http::Router& rc) {
    rc.Post("/magic-link", bind(&Server::HandleMagicLinkRequest));
    rc.Get("/magic-link/consume", personal(&Server::HandleMagicLinkConsume));
    rc.Group([&](http::Router& g) {
      g.Use(RefuseCrossOrigin);
      g.Use(mw(&Server::RecipientAuth));
      g.Get("/whoami", personal(&Server::HandleRecipientWhoami));
      g.Post("/logout", bind(&Server::HandleRecipientLogout));
      g.Get("/trace", personal(&Server::HandleTrace));
      g.Post("/lists", bind(&Server::HandleRecipientSetList));
      g.Get("/quarantine", personal(&Server::HandleRecipientQuarantine));
      g.Post("/quarantine/{id}/release", bind(&Server::HandleRecipientRelease));
    });
  });

  r.Route("/api/trace", [&](http::Router& tr) {
    tr.Use(mw(&Server::RecipientAuth));
    tr.Get("", personal(&Server::HandleTrace));
  });

  return r.Handler();
}

std::optional<Operator> OperatorFrom(const http::Request& req) {
  auto it = req.Values.find("operator");
  if (it == req.Values.end()) return std::nullopt;
  if (const auto* op = std::any_cast<Operator>(&it->second)) return *op;
  return std::nullopt;
}

}  // namespace quorvane::api
