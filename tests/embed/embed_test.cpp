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

std::shared_ptr<quorvane::ports::EmbeddingProvider> Make(const std::string& provider, const std::string& endpoint,
                                                         const std::string& key = "", const std::string& model = "") {
  qe::EmbedConfig cfg;
  cfg.Provider = provider;
  cfg.Endpoint = endpoint;
  cfg.Model = model;
  auto p = qe::New(key, cfg);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Text());
  return p ? *p : nullptr;
}

HttpReply Ok(std::string body) {
  return HttpReply{200, std::move(body), {}, 0};
}

}  // namespace

TEST(EmbedNew, ProviderChoice) {
  struct Case {
    std::string Setting, Name;
    bool External;
  };
  for (const auto& c : std::vector<Case>{{"", "local", false},
                                         {"local", "local", false},
                                         {"remote-gpu", "remote-gpu", false},
                                         {"vendor", "vendor", true}}) {
    qe::EmbedConfig cfg;
    cfg.Provider = c.Setting;
    auto p = qe::New("k", cfg);
    ASSERT_TRUE(p) << c.Setting;
    EXPECT_EQ((*p)->Name(), c.Name);
    EXPECT_EQ((*p)->IsExternal(), c.External);
  }
  for (std::string bad : {"Local", " local", "openai"}) {
    qe::EmbedConfig cfg;
    cfg.Provider = bad;
    auto p = qe::New("", cfg);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Text(), "embed: unknown provider \"" + bad + "\"");
  }
}

TEST(EmbedEmbed, EmptyListMakesNoRequestAndBlankEndpointFails) {
  auto p = Make("remote-gpu", "   ");
  auto r = p->Embed(Context::Background(), {});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  auto r2 = p->Embed(Context::Background(), {"hello"});
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().Text(), "embed: remote-gpu provider has no endpoint configured");

  FakeHttpServer srv([](const HttpRequest&) { return Ok(R"({"embeddings":[]})"); });
  auto p2 = Make("local", srv.Url());
  ASSERT_TRUE(p2->Embed(Context::Background(), {}));
  EXPECT_TRUE(srv.Requests().empty());
}

TEST(EmbedEmbed, ServiceFormatRequestAndKeyHandling) {
  FakeHttpServer srv([](const HttpRequest&) { return Ok(R"({"embeddings":[[0.5,-2,0.25],[1]],"extra":1})"); });
  struct Case {
    std::string Provider, Key, Model, Body;
    std::string Auth;  // expected Authorization, empty for none
  };
  for (const auto& c : std::vector<Case>{
           {"local", "sekrit", "m1", R"({"texts":["a <b>","c"],"model":"m1"})", ""},
           {"remote-gpu", "sekrit", "", R"({"texts":["a <b>","c"]})", "Bearer sekrit"},
           {"remote-gpu", "", "", R"({"texts":["a <b>","c"]})", ""},
       }) {
    auto p = Make(c.Provider, srv.Url(), c.Key, c.Model);
    auto r = p->Embed(Context::Background(), {"a <b>", "c"});
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0], (std::vector<float>{0.5f, -2.0f, 0.25f}));
    auto req = srv.Requests().back();
    EXPECT_EQ(req.Method, "POST");
    EXPECT_EQ(req.Target, "/embed");
    EXPECT_EQ(req.Body,
              R"({"texts":["a \u003cb\u003e","c"])" + c.Body.substr(std::string(R"({"texts":["a <b>","c"])").size()));
    EXPECT_EQ(req.Headers["content-type"], "application/json");
    EXPECT_EQ(req.Headers["accept"], "application/json");
    if (c.Auth.empty()) {
      EXPECT_EQ(req.Headers.count("authorization"), 0u) << c.Provider;
    } else {
      EXPECT_EQ(req.Headers["authorization"], c.Auth);
    }
  }
}

TEST(EmbedEmbed, VendorFormatIndexRules) {
  std::string answer;
  FakeHttpServer srv([&](const HttpRequest&) { return Ok(answer); });
  auto p = Make("vendor", srv.Url(), "vk", "text-emb");
  struct Case {
    std::string Body, Err;
    std::vector<std::vector<float>> Want;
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
      // An index past the 64-bit range is refused as it was sent, not wrapped round to another number.
      {R"({"data":[{"index":18446744073709551615,"embedding":[1]},{"index":0,"embedding":[2]}]})",
       "cannot decode JSON number into \"index\" (want an integer)",
       {}},
      {R"({"data":[{"index":9223372036854775808,"embedding":[1]},{"index":0,"embedding":[2]}]})",
       "cannot decode JSON number into \"index\" (want an integer)",
       {}},
      {R"({"data":[{"index":1.0,"embedding":[1]},{"index":0,"embedding":[2]}]})",
       "cannot decode JSON number into \"index\" (want an integer)",
       {}},
      {R"({"data":[{"index":1,"embedding":[1]},{"index":0}]})", "empty embedding for index 0", {}},
      {R"({"data":[]})", "missing \"data\" field", {}},
      {R"({"data":null})", "missing \"data\" field", {}},
      {R"({"embeddings":[[1]]})", "missing \"data\" field", {}},
  };
  for (const auto& c : cases) {
    answer = c.Body;
    auto r = p->Embed(Context::Background(), {"x", "y"});
    if (c.Err.empty()) {
      ASSERT_TRUE(r) << c.Body << ": " << r.error().Text();
      EXPECT_EQ(*r, c.Want) << c.Body;
    } else {
      ASSERT_FALSE(r) << c.Body;
      EXPECT_EQ(r.error().Text(), "embed: decode response: " + c.Err);
    }
  }
  auto req = srv.Requests().back();
  EXPECT_EQ(req.Body, R"({"input":["x","y"],"model":"text-emb"})");
  EXPECT_EQ(req.Headers["authorization"], "Bearer vk");
}

TEST(EmbedEmbed, ServiceDecodingAndCountErrors) {
  std::string answer;
  int status = 200;
  FakeHttpServer srv([&](const HttpRequest&) { return HttpReply{status, answer, {}, 0}; });
  auto p = Make("local", srv.Url());
  struct Case {
    std::string Body, Err;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"embeddings":[[1],[2]]})", "embed: local returned 2 vectors for 1 texts"},
           {R"({"embeddings":[]})", "embed: local returned 0 vectors for 1 texts"},
           {R"({"other":1})", "embed: decode response: missing \"embeddings\" field"},
           {R"({"embeddings":null})", "embed: decode response: missing \"embeddings\" field"},
       }) {
    answer = c.Body;
    auto r = p->Embed(Context::Background(), {"only"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.Err);
  }
  // Not JSON, and JSON of the wrong shape.
  for (std::string body : {"<html>oops</html>", "[1,2]", R"({"embeddings":[["a"]]})", R"({"embeddings":[[1e60]]})"}) {
    answer = body;
    auto r = p->Embed(Context::Background(), {"only"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with("embed: decode response: ")) << r.error().Text();
    EXPECT_GT(r.error().Text().size(), std::string("embed: decode response: ").size());
  }
  // An empty vector passes the service decoder.
  answer = R"({"embeddings":[[]]})";
  auto r = p->Embed(Context::Background(), {"only"});
  ASSERT_TRUE(r);
  EXPECT_TRUE((*r)[0].empty());
}

TEST(EmbedEmbed, NonSuccessStatusQuotesAnExcerpt) {
  std::string body;
  for (int i = 0; i < 20; ++i)
    body += std::string(49, static_cast<char>('a' + i % 26)) + "\n";  // 1,000 bytes, 20 lines
  FakeHttpServer srv([&](const HttpRequest&) { return HttpReply{503, "\n  " + body, {}, 0}; });
  auto p = Make("remote-gpu", srv.Url());
  auto r = p->Embed(Context::Background(), {"t"});
  ASSERT_FALSE(r);
  std::string want = body.substr(0, 256);
  std::replace(want.begin(), want.end(), '\n', ' ');
  EXPECT_EQ(r.error().Text(), "embed: remote-gpu returned status 503: " + want + "...");
  EXPECT_EQ(r.error().Text().find('\n'), std::string::npos);

  EXPECT_EQ(qe::Snippet("  short\nbody \n"), "short body");
  EXPECT_EQ(qe::Snippet(std::string(256, 'x')), std::string(256, 'x'));
}

TEST(EmbedEmbed, UndecodableHugeAnswerIsQuotedShort) {
  const std::string blob = "{\"embeddings\": \"" + std::string(2'000'000, 'x');
  FakeHttpServer srv([&](const HttpRequest&) { return Ok(blob); });
  auto r = Make("local", srv.Url())->Embed(Context::Background(), {"t"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("embed: decode response: ")) << r.error().Text().substr(0, 300);
  EXPECT_LT(r.error().Text().size(), 500u);
  // The excerpt of an error body is cut on a character boundary.
  EXPECT_EQ(qe::Snippet(std::string(255, 'x') + "\xc3\xa9"), std::string(255, 'x') + "...");
}

TEST(EmbedEmbed, RedirectIsNotFollowed) {
  FakeHttpServer target([](const HttpRequest&) { return Ok(R"({"embeddings":[[1]]})"); });
  FakeHttpServer srv([&](const HttpRequest&) { return HttpReply{307, "", {"Location: " + target.Url()}, 0}; });
  auto p = Make("local", srv.Url());
  auto r = p->Embed(Context::Background(), {"t"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "embed: local returned status 307: ");
  EXPECT_TRUE(target.Requests().empty());
}

TEST(EmbedEmbed, OversizedAnswerFailsDecoding) {
  // Valid JSON whose closing brace lies beyond the 64 MiB cap: only the cap makes it fail.
  std::string big = R"({"embeddings":[[1]])" + std::string(64u << 20, ' ') + "}";
  FakeHttpServer srv([&](const HttpRequest&) { return Ok(big); });
  auto p = Make("local", srv.Url());
  auto r = p->Embed(Context::Background(), {"t"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "embed: decode response: response body exceeds 67108864 bytes");
}

TEST(EmbedEmbed, KeyNeverInErrors) {
  const std::string key = "sk-TOPSECRET-123";
  FakeHttpServer srv([](const HttpRequest& req) {
    return HttpReply{401, "bad key: " + req.Headers.at("authorization"), {}, 0};
  });
  auto p = Make("vendor", srv.Url(), key);
  auto r = p->Embed(Context::Background(), {"t"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().find(key), std::string::npos) << r.error().Text();
  EXPECT_TRUE(r.error().Text().starts_with("embed: vendor returned status 401: ")) << r.error().Text();

  // An echoed key that straddles the excerpt's 256-byte cut leaves no piece of itself.
  FakeHttpServer cut([&](const HttpRequest& req) {
    return HttpReply{401, std::string(250, 'x') + req.Headers.at("authorization"), {}, 0};
  });
  auto pc = Make("vendor", cut.Url(), key);
  auto rc = pc->Embed(Context::Background(), {"t"});
  ASSERT_FALSE(rc);
  EXPECT_EQ(rc.error().Text().find("sk-TOP"), std::string::npos) << rc.error().Text();
  // A short key does not garble the rest of the text.
  auto ps = Make("vendor", srv.Url(), "e");
  auto rs = ps->Embed(Context::Background(), {"t"});
  ASSERT_FALSE(rs);
  EXPECT_EQ(rs.error().Text(), "embed: vendor returned status 401: bad kxxxxxy: Bxxxxxarxxxxxr xxxxx");

  // A transport failure quoting an endpoint with credentials in it.
  auto p2 = Make("remote-gpu", "http://user:hunter2@127.0.0.1:1/embed", key);
  auto r2 = p2->Embed(Context::Background(), {"t"});
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().Text().starts_with("embed: remote-gpu request: ")) << r2.error().Text();
  EXPECT_EQ(r2.error().Text().find("hunter2"), std::string::npos) << r2.error().Text();
  EXPECT_EQ(r2.error().Text().find(key), std::string::npos);
}

TEST(EmbedEmbed, KeyWithLineBreakIsRefused) {
  FakeHttpServer srv([](const HttpRequest&) { return Ok(R"({"embeddings":[[1]]})"); });
  auto p = Make("remote-gpu", srv.Url(), "key\r\nX-Injected: 1");
  auto r = p->Embed(Context::Background(), {"t"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("embed: remote-gpu request: ")) << r.error().Text();
  EXPECT_EQ(r.error().Text().find("X-Injected"), std::string::npos);
  EXPECT_TRUE(srv.Requests().empty());
}

TEST(EmbedEmbed, BuildAndTransportFailures) {
  for (std::string url : {"ftp://127.0.0.1/x", "http://[::1/x", "not a url"}) {
    auto p = Make("local", url);
    auto r = p->Embed(Context::Background(), {"t"});
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(r.error().Text().starts_with("embed: build request: ")) << r.error().Text();
  }
  auto p = Make("local", "http://127.0.0.1:1/embed");
  auto r = p->Embed(Context::Background(), {"t"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("embed: local request: ")) << r.error().Text();
}

TEST(EmbedEmbed, TimeLimitAndCancellation) {
  FakeHttpServer srv([](const HttpRequest&) { return HttpReply{200, R"({"embeddings":[[1]]})", {}, 800}; });
  qe::EmbedConfig cfg;
  cfg.Endpoint = srv.Url();
  cfg.Timeout = std::chrono::milliseconds(150);
  auto p = *qe::New("", cfg);
  auto t0 = std::chrono::steady_clock::now();
  auto r = p->Embed(Context::Background(), {"t"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("embed: local request: ")) << r.error().Text();
  EXPECT_TRUE(r.error().Is(quorvane::base::ErrorKind::DeadlineExceeded));

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto p2 = Make("local", srv.Url());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c();
  });
  auto r2 = p2->Embed(ctx, {"t"});
  t.join();
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().Text(), "embed: local request: context canceled");
  EXPECT_TRUE(r2.error().Is(quorvane::base::ErrorKind::Canceled));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}
