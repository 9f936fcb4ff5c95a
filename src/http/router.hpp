#pragma once
// A small request router: exact path patterns with "{name}" segments, method
// routing with 404 and 405 fallbacks, middleware on the router, on inline
// groups and on sub-routers mounted under a prefix.
//
//   Router r;
//   r.Use(Recoverer());
//   r.Get("/health", health);
//   r.Route("/api/operator", [&](Router& op) {
//     op.Use(operator_auth);           // runs before op's own routing, 404/405 included
//     op.Get("/whoami", whoami);       // full path /api/operator/whoami
//   });
//   r.Route("/api/recipient", [&](Router& rc) {
//     rc.Post("/magic-link", request_link);
//     rc.Group([&](Router& g) {         // middleware for these routes only
//       g.Use(session_check);
//       g.Get("/whoami", recipient_whoami);
//     });
//   });
//   http::Handler h = r.Handler();     // immutable snapshot, safe to share

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.hpp"

namespace quorvane::http {

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Wraps this router's whole dispatch, its not-found and method answers included.
  void Use(Middleware mw);

  // An empty method matches every method. Patterns are exact paths relative to
  // the router's prefix; a "{name}" segment matches one non-empty segment.
  // A GET route also answers HEAD when no HEAD route matches.
  void Handle(std::string_view method, std::string_view pattern, http::Handler h);
  void Any(std::string_view pattern, http::Handler h) { Handle({}, pattern, std::move(h)); }
  void Get(std::string_view pattern, http::Handler h) { Handle("GET", pattern, std::move(h)); }
  void Post(std::string_view pattern, http::Handler h) { Handle("POST", pattern, std::move(h)); }
  void Put(std::string_view pattern, http::Handler h) { Handle("PUT", pattern, std::move(h)); }
  void Patch(std::string_view pattern, http::Handler h) { Handle("PATCH", pattern, std::move(h)); }
  void Delete(std::string_view pattern, http::Handler h) { Handle("DELETE", pattern, std::move(h)); }

  // Hands the prefix and every path below it to h (after this router's own routes).
  void Mount(std::string_view prefix, http::Handler h);

  // A sub-router owning the prefix and every path below it.
  void Route(std::string_view prefix, const std::function<void(Router&)>& build);

  // Routes that share extra middleware; paths they do not match stay with this router.
  void Group(const std::function<void(Router&)>& build);

  // Fallback answers; a sub-router inherits its parent's unless it sets its own.
  void NotFound(http::Handler h);
  void MethodNotAllowed(http::Handler h);

  // The finished routing tree as one handler. Later changes to the router do
  // not affect handlers taken before them.
  http::Handler Handler() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Answers an exception escaping the handler with an empty 500 and writes a
// line about it to standard error; the server keeps serving.
Middleware Recoverer();

}  // namespace quorvane::http
