/*
 * Tests a path multiplexer where a pattern ending in a slash matches its whole subtree and any
 * other pattern matches only that exact path. Requests to a non-clean path, or to a subtree root
 * without its slash, are answered with 301 redirects that keep the query. Unmatched paths get a
 * plain 404. A table also tests `CleanPath`.
 */
#include "http/mux.hpp"

#include <gtest/gtest.h>

#include "support/handler.hpp"

namespace quorvane::http {
namespace {

// Captures the body by value, so each handler answers with its own text.
Handler Text(std::string body) {
  return [body](Request&, Response& res) { res.Write(200, body); };
}

using qvtest::Call;

// "/health/" falls to "/" because "/health" is exact. "/api" redirects to "/api/". In the last
// case, "/a b/..//c d" cleans to "/c d", and the Location header percent-encodes the space.
TEST(ServeMux, ExactSubtreeAndRedirects) {
  ServeMux mux;
  mux.Handle("/api/", Text("api"));
  mux.Handle("/health", Text("health"));
  mux.Handle("/", Text("pages"));
  Handler h = mux.Handler();

  struct Case {
    const char* Method;
    const char* Path;
    const char* Query;
    int Status;
    const char* BodyOrLocation;
  } cases[] = {
      {"GET", "/health", "", 200, "health"},    {"GET", "/health/", "", 200, "pages"},  // not a subtree
      {"GET", "/api/", "", 200, "api"},         {"GET", "/api/operator/whoami", "", 200, "api"},
      {"GET", "/", "", 200, "pages"},           {"GET", "/portal/x", "", 200, "pages"},
      {"GET", "/api", "a=1", 301, "/api/?a=1"}, {"POST", "/api", "", 301, "/api/"},
      {"GET", "//api//x", "", 301, "/api/x"},   {"GET", "/api/./x/../y", "", 301, "/api/y"},
      {"GET", "/a/../../b/", "", 301, "/b/"},   {"GET", "/a b/..//c d", "q", 301, "/c%20d?q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Method) + " " + c.Path);
    Response res = Call(h, c.Method, c.Path, c.Query);
    EXPECT_EQ(res.Status, c.Status);
    // A redirect carries its target in Location, not in the body, so each column entry is checked
    // against whichever one applies.
    if (c.Status == 301) {
      EXPECT_EQ(res.Headers.Get("Location"), c.BodyOrLocation);
    } else {
      EXPECT_EQ(res.Body, c.BodyOrLocation);
    }
  }
  Response get = Call(h, "GET", "/api");
  EXPECT_EQ(get.Headers.Get("Content-Type"), "text/html; charset=utf-8");
  // A GET redirect gets a small HTML link body, while the POST redirect below gets an empty body.
  EXPECT_EQ(get.Body, "<a href=\"/api/\">Moved Permanently</a>.\n\n");
  EXPECT_TRUE(Call(h, "POST", "/api").Body.empty());
}

TEST(ServeMux, NothingMatchingIsNotFound) {
  ServeMux mux;
  mux.Handle("/metrics", Text("m"));
  Handler h = mux.Handler();
  Response res = Call(h, "GET", "/other");
  EXPECT_EQ(res.Status, 404);
  EXPECT_EQ(res.Body, "404 page not found\n");
}

// ".." never climbs above the root, repeated slashes collapse, a trailing slash is kept and a
// relative input gains a leading slash.
TEST(CleanPath, Table) {
  struct Case {
    const char* In;
    const char* Out;
  } cases[] = {{"", "/"},          {"/", "/"},      {"//", "/"},        {"/a/b", "/a/b"},
               {"/a/b/", "/a/b/"}, {"a/b", "/a/b"}, {"/a/./b", "/a/b"}, {"/a/../b", "/b"},
               {"/../a", "/a"},    {"/a/..", "/"},  {"/a/../", "/"},    {"/a//b//", "/a/b/"}};
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.In), c.Out) << c.In;
}

}  // namespace
}  // namespace quorvane::http
