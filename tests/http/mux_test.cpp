#include "http/mux.hpp"

#include <gtest/gtest.h>

namespace quorvane::http {
namespace {

Handler text(std::string body) {
  return [body](Request&, Response& res) { res.write(200, body); };
}

Response call(const Handler& h, std::string method, std::string path, std::string query = {}) {
  Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  req.raw_query = std::move(query);
  Response res;
  h(req, res);
  return res;
}

TEST(ServeMux, ExactSubtreeAndRedirects) {
  ServeMux mux;
  mux.Handle("/api/", text("api"));
  mux.Handle("/health", text("health"));
  mux.Handle("/", text("pages"));
  Handler h = mux.handler();

  struct Case {
    const char* method;
    const char* path;
    const char* query;
    int status;
    const char* body_or_location;
  } cases[] = {
      {"GET", "/health", "", 200, "health"},    {"GET", "/health/", "", 200, "pages"},  // not a subtree
      {"GET", "/api/", "", 200, "api"},         {"GET", "/api/operator/whoami", "", 200, "api"},
      {"GET", "/", "", 200, "pages"},           {"GET", "/portal/x", "", 200, "pages"},
      {"GET", "/api", "a=1", 301, "/api/?a=1"}, {"POST", "/api", "", 301, "/api/"},
      {"GET", "//api//x", "", 301, "/api/x"},   {"GET", "/api/./x/../y", "", 301, "/api/y"},
      {"GET", "/a/../../b/", "", 301, "/b/"},   {"GET", "/a b/..//c d", "q", 301, "/c%20d?q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Response res = call(h, c.method, c.path, c.query);
    EXPECT_EQ(res.status, c.status);
    if (c.status == 301) {
      EXPECT_EQ(res.headers.get("Location"), c.body_or_location);
    } else {
      EXPECT_EQ(res.body, c.body_or_location);
    }
  }
  Response get = call(h, "GET", "/api");
  EXPECT_EQ(get.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(get.body, "<a href=\"/api/\">Moved Permanently</a>.\n\n");
  EXPECT_TRUE(call(h, "POST", "/api").body.empty());
}

TEST(ServeMux, NothingMatchingIsNotFound) {
  ServeMux mux;
  mux.Handle("/metrics", text("m"));
  Handler h = mux.handler();
  Response res = call(h, "GET", "/other");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "404 page not found\n");
}

TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", "/"},          {"/", "/"},      {"//", "/"},        {"/a/b", "/a/b"},
               {"/a/b/", "/a/b/"}, {"a/b", "/a/b"}, {"/a/./b", "/a/b"}, {"/a/../b", "/b"},
               {"/../a", "/a"},    {"/a/..", "/"},  {"/a/../", "/"},    {"/a//b//", "/a/b/"}};
  for (const auto& c : cases) EXPECT_EQ(clean_path(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quorvane::http
