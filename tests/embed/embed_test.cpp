#include "embed/embed.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/fake_http.hpp"

namespace qe = quorvane::embed;
using quorvane::base::Context;
using qvtest::FakeHttpServer;
using qvtest::HttpReply;
using qvtest::HttpRequest;

namespace {

std::shared_ptr<quorvane::ports::EmbeddingProvider> make(const std::string& provider, const std::string& endpoint,
                                                         const std::string& key = "", const std::string& model = "") {
  qe::EmbedConfig cfg;
  cfg.Provider = provider;
  cfg.Endpoint = endpoint;
  cfg.Model = model;
  auto p = qe::New(key, cfg);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().text());
  return p ? *p : nullptr;
}

HttpReply ok(std::string body) {
  return HttpReply{200, std::move(body), {}, 0};
}

}  // namespace

TEST(EmbedNew, ProviderChoice) {
  struct Case {
    std::string setting, name;
    bool external;
  };
  for (const auto& c : std::vector<Case>{{"", "local", false},
                                         {"local", "local", false},
                                         {"remote-gpu", "remote-gpu", false},
                                         {"vendor", "vendor", true}}) {
    qe::EmbedConfig cfg;
    cfg.Provider = c.setting;
    auto p = qe::New("k", cfg);
    ASSERT_TRUE(p) << c.setting;
    EXPECT_EQ((*p)->Name(), c.name);
    EXPECT_EQ((*p)->IsExternal(), c.external);
  }
  for (std::string bad : {"Local", " local", "openai"}) {
    qe::EmbedConfig cfg;
    cfg.Provider = bad;
    auto p = qe::New("", cfg);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text(), "embed: unknown provider \"" + bad + "\"");
  }
}

TEST(EmbedEmbed, EmptyListMakesNoRequestAndBlankEndpointFails) {
  auto p = make("remote-gpu", "   ");
  auto r = p->Embed(Context::background(), {});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  auto r2 = p->Embed(Context::background(), {"hello"});
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().text(), "embed: remote-gpu provider has no endpoint configured");

  FakeHttpServer srv([](const HttpRequest&) { return ok(R"({"embeddings":[]})"); });
  auto p2 = make("local", srv.url());
  ASSERT_TRUE(p2->Embed(Context::background(), {}));
  EXPECT_TRUE(srv.requests().empty());
}

TEST(EmbedEmbed, ServiceFormatRequestAndKeyHandling) {
  FakeHttpServer srv([](const HttpRequest&) { return ok(R"({"embeddings":[[0.5,-2,0.25],[1]],"extra":1})"); });
  struct Case {
    std::string provider, key, model, body;
    std::string auth;  // expected Authorization, empty for none
  };
  for (const auto& c : std::vector<Case>{
           {"local", "sekrit", "m1", R"({"texts":["a <b>","c"],"model":"m1"})", ""},
           {"remote-gpu", "sekrit", "", R"({"texts":["a <b>","c"]})", "Bearer sekrit"},
           {"remote-gpu", "", "", R"({"texts":["a <b>","c"]})", ""},
       }) {
    auto p = make(c.provider, srv.url(), c.key, c.model);
    auto r = p->Embed(Context::background(), {"a <b>", "c"});
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0], (std::vector<float>{0.5f, -2.0f, 0.25f}));
    auto req = srv.requests().back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/embed");
    EXPECT_EQ(req.body,
              R"({"texts":["a \u003cb\u003e","c"])" + c.body.substr(std::string(R"({"texts":["a <b>","c"])").size()));
    EXPECT_EQ(req.headers["content-type"], "application/json");
    EXPECT_EQ(req.headers["accept"], "application/json");
    if (c.auth.empty()) {
      EXPECT_EQ(req.headers.count("authorization"), 0u) << c.provider;
    } else {
      EXPECT_EQ(req.headers["authorization"], c.auth);
    }
  }
}

TEST(EmbedEmbed, VendorFormatIndexRules) {
  std::string answer;
  FakeHttpServer srv([&](const HttpRequest&) { return ok(answer); });
  auto p = make("vendor", srv.url(), "vk", "text-emb");
  struct Case {
    std::string body, err;
    std::vector<std::vector<float>> want;
  };
  std::vector<Case> cases{
      {R"({"object":"list","data":[{"index":1,"embedding":[2]},{"index":0,"embedding":[1]}]})", "", {{1}, {2}}},
      {R"({"data":[{"embedding":[1]},{"index":1,"embedding":[2,3]}]})", "", {{1}, {2, 3}}},
      {R"({"data":[{"index":0,"embedding":[1]},{"index":0,"embedding":[2]}]})", "duplicate embedding index 0", {}},
      {R"({"data":[{"index":0,"embedding":[1]},{"index":2,"embedding":[2]}]})",
       "embedding index 2 out of range (have 2)",
       {}},
      {R"({"data":[{"index":-1,"embedding":[1]},{"index":0,"embedding":[2]}]})",
       "embedding index -1 out of range (have 2)",
       {}},
      {R"({"data":[{"index":0,"embedding":[]},{"index":1,"embedding":[2]}]})", "empty embedding for index 0", {}},
      {R"({"data":[{"index":1,"embedding":[1]},{"index":0}]})", "empty embedding for index 0", {}},
      {R"({"data":[]})", "missing \"data\" field", {}},
      {R"({"data":null})", "missing \"data\" field", {}},
      {R"({"embeddings":[[1]]})", "missing \"data\" field", {}},
  };
  for (const auto& c : cases) {
    answer = c.body;
    auto r = p->Embed(Context::background(), {"x", "y"});
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.body << ": " << r.error().text();
      EXPECT_EQ(*r, c.want) << c.body;
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().text(), "embed: decode response: " + c.err);
    }
  }
  auto req = srv.requests().back();
  EXPECT_EQ(req.body, R"({"input":["x","y"],"model":"text-emb"})");
  EXPECT_EQ(req.headers["authorization"], "Bearer vk");
}

TEST(EmbedEmbed, ServiceDecodingAndCountErrors) {
  std::string answer;
  int status = 200;
  FakeHttpServer srv([&](const HttpRequest&) { return HttpReply{status, answer, {}, 0}; });
  auto p = make("local", srv.url());
  struct Case {
    std::string body, err;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"embeddings":[[1],[2]]})", "embed: local returned 2 vectors for 1 texts"},
           {R"({"embeddings":[]})", "embed: local returned 0 vectors for 1 texts"},
           {R"({"other":1})", "embed: decode response: missing \"embeddings\" field"},
           {R"({"embeddings":null})", "embed: decode response: missing \"embeddings\" field"},
       }) {
    answer = c.body;
    auto r = p->Embed(Context::background(), {"only"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.err);
  }
  // Not JSON, and JSON of the wrong shape.
  for (std::string body : {"<html>oops</html>", "[1,2]", R"({"embeddings":[["a"]]})", R"({"embeddings":[[1e60]]})"}) {
    answer = body;
    auto r = p->Embed(Context::background(), {"only"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("embed: decode response: ")) << r.error().text();
    EXPECT_GT(r.error().text().size(), std::string("embed: decode response: ").size());
  }
  // An empty vector passes the service decoder.
  answer = R"({"embeddings":[[]]})";
  auto r = p->Embed(Context::background(), {"only"});
  ASSERT_TRUE(r);
  EXPECT_TRUE((*r)[0].empty());
}

TEST(EmbedEmbed, NonSuccessStatusQuotesAnExcerpt) {
  std::string body;
  for (int i = 0; i < 20; ++i) body += std::string(49, 'a' + i % 26) + "\n";  // 1,000 bytes, 20 lines
  FakeHttpServer srv([&](const HttpRequest&) { return HttpReply{503, "\n  " + body, {}, 0}; });
  auto p = make("remote-gpu", srv.url());
  auto r = p->Embed(Context::background(), {"t"});
  ASSERT_FALSE(r);
  std::string want = body.substr(0, 256);
  std::replace(want.begin(), want.end(), '\n', ' ');
  EXPECT_EQ(r.error().text(), "embed: remote-gpu returned status 503: " + want + "...");
  EXPECT_EQ(r.error().text().find('\n'), std::string::npos);

  EXPECT_EQ(qe::snippet("  short\nbody \n"), "short body");
  EXPECT_EQ(qe::snippet(std::string(256, 'x')), std::string(256, 'x'));
}

TEST(EmbedEmbed, RedirectIsNotFollowed) {
  FakeHttpServer target([](const HttpRequest&) { return ok(R"({"embeddings":[[1]]})"); });
  FakeHttpServer srv([&](const HttpRequest&) { return HttpReply{307, "", {"Location: " + target.url()}, 0}; });
  auto p = make("local", srv.url());
  auto r = p->Embed(Context::background(), {"t"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "embed: local returned status 307: ");
  EXPECT_TRUE(target.requests().empty());
}

TEST(EmbedEmbed, OversizedAnswerFailsDecoding) {
  // Valid JSON whose closing brace lies beyond the 64 MiB cap: only the cap makes it fail.
  std::string big = R"({"embeddings":[[1]])" + std::string(64u << 20, ' ') + "}";
  FakeHttpServer srv([&](const HttpRequest&) { return ok(big); });
  auto p = make("local", srv.url());
  auto r = p->Embed(Context::background(), {"t"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "embed: decode response: response body exceeds 67108864 bytes");
}

TEST(EmbedEmbed, KeyNeverInErrors) {
  const std::string key = "sk-TOPSECRET-123";
  FakeHttpServer srv([](const HttpRequest& req) {
    return HttpReply{401, "bad key: " + req.headers.at("authorization"), {}, 0};
  });
  auto p = make("vendor", srv.url(), key);
  auto r = p->Embed(Context::background(), {"t"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().find(key), std::string::npos) << r.error().text();
  EXPECT_TRUE(r.error().text().starts_with("embed: vendor returned status 401: ")) << r.error().text();

  // An echoed key that straddles the excerpt's 256-byte cut leaves no piece of itself.
  FakeHttpServer cut([&](const HttpRequest& req) {
    return HttpReply{401, std::string(250, 'x') + req.headers.at("authorization"), {}, 0};
  });
  auto pc = make("vendor", cut.url(), key);
  auto rc = pc->Embed(Context::background(), {"t"});
  ASSERT_FALSE(rc);
  EXPECT_EQ(rc.error().text().find("sk-TOP"), std::string::npos) << rc.error().text();
  // A short key does not garble the rest of the text.
  auto ps = make("vendor", srv.url(), "e");
  auto rs = ps->Embed(Context::background(), {"t"});
  ASSERT_FALSE(rs);
  EXPECT_EQ(rs.error().text(), "embed: vendor returned status 401: bad kxxxxxy: Bxxxxxarxxxxxr xxxxx");

  // A transport failure quoting an endpoint with credentials in it.
  auto p2 = make("remote-gpu", "http://user:hunter2@127.0.0.1:1/embed", key);
  auto r2 = p2->Embed(Context::background(), {"t"});
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().text().starts_with("embed: remote-gpu request: ")) << r2.error().text();
  EXPECT_EQ(r2.error().text().find("hunter2"), std::string::npos) << r2.error().text();
  EXPECT_EQ(r2.error().text().find(key), std::string::npos);
}

TEST(EmbedEmbed, KeyWithLineBreakIsRefused) {
  FakeHttpServer srv([](const HttpRequest&) { return ok(R"({"embeddings":[[1]]})"); });
  auto p = make("remote-gpu", srv.url(), "key\r\nX-Injected: 1");
  auto r = p->Embed(Context::background(), {"t"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("embed: remote-gpu request: ")) << r.error().text();
  EXPECT_EQ(r.error().text().find("X-Injected"), std::string::npos);
  EXPECT_TRUE(srv.requests().empty());
}

TEST(EmbedEmbed, BuildAndTransportFailures) {
  for (std::string url : {"ftp://127.0.0.1/x", "http://[::1/x", "not a url"}) {
    auto p = make("local", url);
    auto r = p->Embed(Context::background(), {"t"});
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(r.error().text().starts_with("embed: build request: ")) << r.error().text();
  }
  auto p = make("local", "http://127.0.0.1:1/embed");
  auto r = p->Embed(Context::background(), {"t"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("embed: local request: ")) << r.error().text();
}

TEST(EmbedEmbed, TimeLimitAndCancellation) {
  FakeHttpServer srv([](const HttpRequest&) { return HttpReply{200, R"({"embeddings":[[1]]})", {}, 800}; });
  qe::EmbedConfig cfg;
  cfg.Endpoint = srv.url();
  cfg.Timeout = std::chrono::milliseconds(150);
  auto p = *qe::New("", cfg);
  auto t0 = std::chrono::steady_clock::now();
  auto r = p->Embed(Context::background(), {"t"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("embed: local request: ")) << r.error().text();
  EXPECT_TRUE(r.error().is(quorvane::base::ErrorKind::DeadlineExceeded));

  auto [ctx, cancel] = Context::with_cancel(Context::background());
  auto p2 = make("local", srv.url());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c();
  });
  auto r2 = p2->Embed(ctx, {"t"});
  t.join();
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().text(), "embed: local request: context canceled");
  EXPECT_TRUE(r2.error().is(quorvane::base::ErrorKind::Canceled));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}
