#include "http/router.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace quorvane::http {
namespace {

Handler text(std::string body) {
  return [body](Request& req, Response& res) {
    std::string out = body;
    for (const auto& [k, v] : req.params) out += " " + k + "=" + v;
    res.write(200, out);
  };
}

// Marks the answer, and refuses the request when `deny` is set.
Middleware tag(std::string name, std::vector<std::string>* trace, bool deny = false) {
  return [name, trace, deny](Handler next) -> Handler {
    return [name, trace, deny, next](Request& req, Response& res) {
      trace->push_back(name);
      if (deny) {
        res.write(401, name + " denied");
        return;
      }
      next(req, res);
    };
  };
}

Response call(const Handler& h, std::string method, std::string path) {
  Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  Response res;
  h(req, res);
  return res;
}

TEST(Router, RoutesByPathAndMethodWithFallbacks) {
  Router r;
  r.Get("/health", text("health"));
  r.Post("/items", text("create"));
  r.Get("/items", text("list"));
  r.Get("/items/{id}", text("item"));
  r.Get("/items/special", text("special"));
  r.Delete("/items/{id}", text("delete"));
  r.Post("/items/{id}/release", text("release"));
  r.Any("/any", text("any"));
  Handler h = r.handler();

  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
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
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Response res = call(h, c.method, c.path);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
}

TEST(Router, CustomFallbacksAreInheritedBySubRouters) {
  Router r;
  r.NotFound([](Request&, Response& res) { res.write(404, "custom 404"); });
  r.MethodNotAllowed([](Request&, Response& res) { res.write(405, "custom 405"); });
  r.Route("/api", [&](Router& api) { api.Get("/x", text("x")); });
  Handler h = r.handler();
  EXPECT_EQ(call(h, "GET", "/api/y").body, "custom 404");
  EXPECT_EQ(call(h, "POST", "/api/x").body, "custom 405");
  EXPECT_EQ(call(h, "GET", "/elsewhere").body, "custom 404");
  EXPECT_EQ(call(h, "GET", "/api/x").body, "x");
}

// A sub-router's middleware guards its whole prefix (unknown paths and wrong
// methods too); an inline group's middleware guards its own routes only.
TEST(Router, GroupMiddlewareScopes) {
  std::vector<std::string> trace;
  Router r;
  r.Use(tag("root", &trace));
  r.Get("/health", text("health"));
  r.Route("/api/operator", [&](Router& op) {
    op.Use(tag("operator", &trace, /*deny=*/true));
    op.Get("/whoami", text("whoami"));
  });
  r.Route("/api/recipient", [&](Router& rc) {
    rc.Post("/magic-link", text("link"));
    rc.Group([&](Router& g) {
      g.Use(tag("session", &trace, /*deny=*/true));
      g.Get("/whoami", text("recipient"));
      g.Post("/logout", text("logout"));
    });
  });
  Handler h = r.handler();

  struct Case {
    const char* method;
    const char* path;
    int status;
    std::vector<std::string> trace;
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
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    trace.clear();
    EXPECT_EQ(call(h, c.method, c.path).status, c.status);
    EXPECT_EQ(trace, c.trace);
  }
}

TEST(Router, MountTakesTheSubtreeLongestPrefixFirst) {
  Router r;
  r.Get("/api/exact", text("exact"));
  r.Mount("/api/", text("api"));
  r.Mount("/api/v2", text("v2"));
  r.Mount("/", text("pages"));
  Handler h = r.handler();
  EXPECT_EQ(call(h, "GET", "/api/exact").body, "exact");
  EXPECT_EQ(call(h, "GET", "/api/other").body, "api");
  EXPECT_EQ(call(h, "GET", "/api").body, "api");
  EXPECT_EQ(call(h, "GET", "/api/v2/x").body, "v2");
  EXPECT_EQ(call(h, "GET", "/apix").body, "pages");
  EXPECT_EQ(call(h, "GET", "/").body, "pages");
}

TEST(Router, HandlerIsASnapshot) {
  Router r;
  r.Get("/a", text("a"));
  Handler before = r.handler();
  r.Get("/b", text("b"));
  EXPECT_EQ(call(before, "GET", "/b").status, 404);
  EXPECT_EQ(call(r.handler(), "GET", "/b").status, 200);
}

TEST(Router, RecovererAnswersAnEmpty500) {
  Router r;
  r.Use(Recoverer());
  r.Get("/boom", [](Request&, Response& res) {
    res.write(201, "half written", "application/json");
    throw std::runtime_error("boom");
  });
  r.Get("/odd", [](Request&, Response&) { throw 42; });
  Handler h = r.handler();
  for (const char* path : {"/boom", "/odd"}) {
    Response res = call(h, "GET", path);
    EXPECT_EQ(res.status, 500);
    EXPECT_TRUE(res.body.empty());
    EXPECT_TRUE(res.headers.empty());
  }
}

TEST(Messages, HeadersAndQuery) {
  Headers hd;
  hd.add("Content-Type", "a");
  hd.add("X-Multi", "1");
  hd.add("x-multi", "2");
  EXPECT_EQ(hd.get("content-type"), "a");
  EXPECT_EQ(hd.get_all("X-MULTI").size(), 2u);
  hd.set("X-Multi", "3");
  EXPECT_EQ(hd.get_all("x-multi").size(), 1u);
  EXPECT_EQ(hd.get("x-multi"), "3");
  hd.del("CONTENT-TYPE");
  EXPECT_FALSE(hd.has("Content-Type"));

  Request req;
  req.raw_query = "a=1&b=x+y%21&empty=&flag&a=2&bad=%zz";
  bool found = false;
  EXPECT_EQ(req.query("a", &found), "1");
  EXPECT_TRUE(found);
  EXPECT_EQ(req.query("b"), "x y!");
  EXPECT_EQ(req.query("empty", &found), "");
  EXPECT_TRUE(found);
  EXPECT_EQ(req.query("flag", &found), "");
  EXPECT_TRUE(found);
  EXPECT_EQ(req.query("missing", &found), "");
  EXPECT_FALSE(found);
  EXPECT_EQ(req.query("bad", &found), "");
  EXPECT_FALSE(found);

  std::string out;
  EXPECT_TRUE(percent_decode("/a%20b+c", out, false));
  EXPECT_EQ(out, "/a b+c");
  EXPECT_FALSE(percent_decode("/a%2", out, false));
  EXPECT_FALSE(percent_decode("%", out, false));
}

}  // namespace
}  // namespace quorvane::http
