/*
 * Tests a router that matches on method and path segments, with `{name}` parameters placed in
 * `Request::Params`. A missing path gets 404, and a path that exists under another method gets
 * 405. Middleware wraps handlers, and a sub-router's middleware covers its whole prefix while a
 * group's covers only its own routes. It also tests mounted subtrees, handler snapshots, panic
 * recovery, header and query helpers and percent-decoding.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/handler.hpp"

namespace quorvane::http {
namespace {

// Appends each route parameter as " k=v", so the expected bodies show which parameters were bound.
Handler Text(std::string body) {
  return [body](Request& req, Response& res) {
    std::string out = body;
    for (const auto& [k, v] : req.Params) out += " " + k + "=" + v;
    res.Write(200, out);
  };
}

// Marks the answer, and refuses the request when `deny` is set.
Middleware Tag(std::string name, std::vector<std::string>* trace, bool deny = false) {
  // `trace` is shared by every tag, so the order in which middleware ran can be compared after
  // each call.
  return [name, trace, deny](Handler next) -> Handler {
    return [name, trace, deny, next](Request& req, Response& res) {
      trace->push_back(name);
      if (deny) {
        res.Write(401, name + " denied");
        return;
      }
      next(req, res);
    };
  };
}

using qvtest::Call;

// "/items/special" is registered after "/items/{id}" yet still wins, so the router prefers
// literals over parameters regardless of order. "/items//release" has an empty segment and so
// matches no route.
TEST(Router, RoutesByPathAndMethodWithFallbacks) {
  Router r;
  r.Get("/health", Text("health"));
  r.Post("/items", Text("create"));
  r.Get("/items", Text("list"));
  r.Get("/items/{id}", Text("item"));
  r.Get("/items/special", Text("special"));
  r.Delete("/items/{id}", Text("delete"));
  r.Post("/items/{id}/release", Text("release"));
  r.Any("/any", Text("any"));
  Handler h = r.Handler();

  struct Case {
    const char* Method;
    const char* Path;
    int Status;
    const char* Body;
  } cases[] = {
      {"GET", "/health", 200, "health"},
      {"HEAD", "/health", 200, "health"},  // GET stands in for HEAD
      {"POST", "/health", 405, "Method Not Allowed\n"},
      {"GET", "/items", 200, "list"},
      {"POST", "/items", 200, "create"},
      {"GET", "/items/42", 200, "item id=42"},
      {"DELETE", "/items/42", 200, "delete id=42"},
      {"GET", "/items/special", 200, "special"},  // a literal beats a parameter
      {"PUT", "/items/42", 405, "Method Not Allowed\n"},
      {"POST", "/items/7/release", 200, "release id=7"},
      {"GET", "/items/7/release", 405, "Method Not Allowed\n"},
      {"GET", "/items//release", 404, "404 page not found\n"},  // a parameter needs a non-empty segment
      {"GET", "/items/", 404, "404 page not found\n"},          // trailing slash is another path
      {"GET", "/nope", 404, "404 page not found\n"},
      {"GET", "/", 404, "404 page not found\n"},
      {"DELETE", "/any", 200, "any"},
      {"PATCH", "/any", 200, "any"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Method) + " " + c.Path);
    Response res = Call(h, c.Method, c.Path);
    EXPECT_EQ(res.Status, c.Status);
    EXPECT_EQ(res.Body, c.Body);
  }
}

// The fallbacks are set before `Route` is called, and the sub-router under "/api" answers with
// them too.
TEST(Router, CustomFallbacksAreInheritedBySubRouters) {
  Router r;
  r.NotFound([](Request&, Response& res) { res.Write(404, "custom 404"); });
  r.MethodNotAllowed([](Request&, Response& res) { res.Write(405, "custom 405"); });
  r.Route("/api", [&](Router& api) { api.Get("/x", Text("x")); });
  Handler h = r.Handler();
  EXPECT_EQ(Call(h, "GET", "/api/y").Body, "custom 404");
  EXPECT_EQ(Call(h, "POST", "/api/x").Body, "custom 405");
  EXPECT_EQ(Call(h, "GET", "/elsewhere").Body, "custom 404");
  EXPECT_EQ(Call(h, "GET", "/api/x").Body, "x");
}

// A sub-router's middleware guards its whole prefix (unknown paths and wrong
// methods too); an inline group's middleware guards its own routes only.
TEST(Router, GroupMiddlewareScopes) {
  // The 405 for GET "/api/recipient/logout" shows only "root" in the trace: the group's session
  // check wraps matched routes only. The operator sub-router denies even "/api/operator" itself
  // and unknown paths under it.
  std::vector<std::string> trace;
  Router r;
  r.Use(Tag("root", &trace));
  r.Get("/health", Text("health"));
  r.Route("/api/operator", [&](Router& op) {
    op.Use(Tag("operator", &trace, /*deny=*/true));
    op.Get("/whoami", Text("whoami"));
  });
  r.Route("/api/recipient", [&](Router& rc) {
    rc.Post("/magic-link", Text("link"));
    rc.Group([&](Router& g) {
      g.Use(Tag("session", &trace, /*deny=*/true));
      g.Get("/whoami", Text("recipient"));
      g.Post("/logout", Text("logout"));
    });
  });
  Handler h = r.Handler();

  struct Case {
    const char* Method;
    const char* Path;
    int Status;
    std::vector<std::string> Trace;
  } cases[] = {
      {"GET", "/health", 200, {"root"}},
      {"GET", "/api/operator/whoami", 401, {"root", "operator"}},
      {"GET", "/api/operator/unknown", 401, {"root", "operator"}},
      {"POST", "/api/operator/whoami", 401, {"root", "operator"}},
      {"GET", "/api/operator", 401, {"root", "operator"}},
      {"POST", "/api/recipient/magic-link", 200, {"root"}},
      {"GET", "/api/recipient/whoami", 401, {"root", "session"}},
      {"GET", "/api/recipient/unknown", 404, {"root"}},
      {"GET", "/api/recipient/logout", 405, {"root"}},
      {"GET", "/api/elsewhere", 404, {"root"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Method) + " " + c.Path);
    // Cleared per case so each expected trace holds only that request's middleware.
    trace.clear();
    EXPECT_EQ(Call(h, c.Method, c.Path).Status, c.Status);
    EXPECT_EQ(trace, c.Trace);
  }
}

// "/api" with no slash still reaches the "/api/" mount, while "/apix" does not and falls to "/".
// An exact route beats any mount.
TEST(Router, MountTakesTheSubtreeLongestPrefixFirst) {
  Router r;
  r.Get("/api/exact", Text("exact"));
  r.Mount("/api/", Text("api"));
  r.Mount("/api/v2", Text("v2"));
  r.Mount("/", Text("pages"));
  Handler h = r.Handler();
  EXPECT_EQ(Call(h, "GET", "/api/exact").Body, "exact");
  EXPECT_EQ(Call(h, "GET", "/api/other").Body, "api");
  EXPECT_EQ(Call(h, "GET", "/api").Body, "api");
  EXPECT_EQ(Call(h, "GET", "/api/v2/x").Body, "v2");
  EXPECT_EQ(Call(h, "GET", "/apix").Body, "pages");
  EXPECT_EQ(Call(h, "GET", "/").Body, "pages");
}

// `Handler()` copies the routes registered so far; later `Get` calls reach only handlers built
// afterwards.
TEST(Router, HandlerIsASnapshot) {
  Router r;
  r.Get("/a", Text("a"));
  Handler before = r.Handler();
  r.Get("/b", Text("b"));
  EXPECT_EQ(Call(before, "GET", "/b").Status, 404);
  EXPECT_EQ(Call(r.Handler(), "GET", "/b").Status, 200);
}

// Whatever was written before the throw, a status of 201, a body and a content type, is discarded,
// and a thrown non-exception value such as `42` is caught the same way.
TEST(Router, RecovererAnswersAnEmpty500) {
  Router r;
  r.Use(Recoverer());
  r.Get("/boom", [](Request&, Response& res) {
    res.Write(201, "half written", "application/json");
    throw std::runtime_error("boom");
  });
  r.Get("/odd", [](Request&, Response&) { throw 42; });
  Handler h = r.Handler();
  for (const char* path : {"/boom", "/odd"}) {
    Response res = Call(h, "GET", path);
    EXPECT_EQ(res.Status, 500);
    EXPECT_TRUE(res.Body.empty());
    EXPECT_TRUE(res.Headers.empty());
  }
}

// Header names match without regard to case. `Set` replaces every value of a name, so two
// "X-Multi" values become one.
TEST(Messages, HeadersAndQuery) {
  Headers hd;
  hd.Add("Content-Type", "a");
  hd.Add("X-Multi", "1");
  hd.Add("x-multi", "2");
  EXPECT_EQ(hd.Get("content-type"), "a");
  EXPECT_EQ(hd.GetAll("X-MULTI").size(), 2u);
  hd.Set("X-Multi", "3");
  EXPECT_EQ(hd.GetAll("x-multi").size(), 1u);
  EXPECT_EQ(hd.Get("x-multi"), "3");
  hd.Del("CONTENT-TYPE");
  EXPECT_FALSE(hd.Has("Content-Type"));

  Request req;
  // `Query` returns the first value of "a". '+' and %21 are decoded, and a key with no '=' counts
  // as present but empty. A bad escape like "%zz" reports the key as not found.
  req.RawQuery = "a=1&b=x+y%21&empty=&flag&a=2&bad=%zz";
  bool found = false;
  EXPECT_EQ(req.Query("a", &found), "1");
  EXPECT_TRUE(found);
  EXPECT_EQ(req.Query("b"), "x y!");
  EXPECT_EQ(req.Query("empty", &found), "");
  EXPECT_TRUE(found);
  EXPECT_EQ(req.Query("flag", &found), "");
  EXPECT_TRUE(found);
  EXPECT_EQ(req.Query("missing", &found), "");
  EXPECT_FALSE(found);
  EXPECT_EQ(req.Query("bad", &found), "");
  EXPECT_FALSE(found);

  std::string out;
  // With the last argument false, '+' stays literal. A truncated escape such as "%2" or a lone "%"
  // fails.
  EXPECT_TRUE(PercentDecode("/a%20b+c", out, false));
  EXPECT_EQ(out, "/a b+c");
  EXPECT_FALSE(PercentDecode("/a%2", out, false));
  EXPECT_FALSE(PercentDecode("%", out, false));
}

}  // namespace
}  // namespace quorvane::http
