#include "llm/llm.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "llm/prompt.hpp"
#include "privacy/privacy.hpp"
#include "support/capture.hpp"
#include "support/fake_http.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace {

namespace d = quorvane::domain;
namespace llm = quorvane::llm;
using quorvane::base::Context;
using quorvane::base::json_quote;
using qvtest::FakeHttpServer;
using qvtest::HttpReply;
using qvtest::HttpRequest;

const std::string Verdict = R"({"label":"spam","verdict":"deny","confidence":0.9,"rationale":"bulk"})";

std::string ClaudeAnswer(const std::string& text, const std::string& stop = "end_turn") {
  return R"({"id":"msg_1","type":"message","content":[{"type":"text","text":)" + json_quote(text) +
         R"(}],"stop_reason":")" + stop + R"(","usage":{"input_tokens":1}})";
}
std::string MistralAnswer(const std::string& text, const std::string& finish = "stop") {
  return R"({"id":"c1","choices":[{"index":0,"message":{"role":"assistant","content":)" + json_quote(text) +
         R"(},"finish_reason":")" + finish + R"("}]})";
}
std::string OllamaAnswer(const std::string& text, const std::string& reason = "stop") {
  return R"({"model":"llama3","message":{"role":"assistant","content":)" + json_quote(text) +
         R"(},"done":true,"done_reason":")" + reason + R"("})";
}

using qvtest::CaptureLogger;
using qvtest::CaptureRecorder;

std::shared_ptr<quorvane::ports::LLMProvider> Make(const std::string& name, const std::string& endpoint,
                                                   const std::string& key = "", std::vector<llm::Option> opts = {},
                                                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  quorvane::config::LLMConfig cfg;
  cfg.Provider = name;
  cfg.Endpoint = endpoint;
  cfg.Model = "test-model";
  cfg.Timeout = timeout;
  auto p = llm::New(cfg, key, std::move(opts));
  EXPECT_TRUE(p) << (p ? "" : p.error().text());
  return p ? *p : nullptr;
}

d::Message Sample() {
  d::Message m;
  m.Envelope.MailFrom = "T-4@shop.example";
  m.Envelope.SenderDomain = "shop.example";
  m.Subject = "Win <big> & now";
  m.BodyText = "Claim your prize";
  return m;
}

HttpReply Reply(int status, std::string body, std::vector<std::string> headers = {}) {
  HttpReply r;
  r.status = status;
  r.body = std::move(body);
  r.extra_headers = std::move(headers);
  return r;
}
HttpReply Hang() {
  HttpReply r;
  r.hang = true;
  return r;
}
HttpReply Trickle(std::string start, int every_ms) {
  HttpReply r = Reply(200, std::move(start));
  r.trickle_ms = every_ms;
  return r;
}

// ---- Construction ------------------------------------------------------------

TEST(LLMNew, NamesAndDefaults) {
  quorvane::config::LLMConfig cfg;
  cfg.Provider = "";
  auto p = llm::New(cfg, "");
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->Name(), "mistral");
  for (std::string name : {"claude", "mistral", "ollama"}) {
    cfg.Provider = name;
    auto q = llm::New(cfg, "k");
    ASSERT_TRUE(q) << name;
    EXPECT_EQ((*q)->Name(), name);
  }
  for (std::string bad : {"Claude", " claude", "openai"}) {
    cfg.Provider = bad;
    auto q = llm::New(cfg, "");
    ASSERT_FALSE(q) << bad;
    EXPECT_EQ(q.error().text(), "llm: unknown provider " + json_quote(bad));
  }
}

TEST(LLMNew, DefaultEndpointsAndModelsAreUsedWhenUnset) {
  // The debug line names the endpoint and model actually used; no request
  // leaves the machine because every default endpoint is refused first by a
  // context that has already ended.
  struct Case {
    std::string name, line;
  } cases[] = {
      {"claude", "llm/claude POST https://api.anthropic.com/v1/messages model=claude-opus-4-8"},
      {"mistral", "llm/mistral POST https://api.mistral.ai/v1/chat/completions model=mistral-small-latest"},
      {"ollama", "llm/ollama POST http://127.0.0.1:11434/api/chat model=llama3"},
  };
  for (const auto& c : cases) {
    quorvane::config::LLMConfig cfg;
    cfg.Provider = c.name;
    auto log = std::make_shared<CaptureLogger>();
    auto p = llm::New(cfg, "", {llm::WithLogger(log)});
    ASSERT_TRUE(p);
    auto [ctx, cancel] = Context::with_cancel(Context());
    cancel();
    auto v = (*p)->ClassifyContent(ctx, Sample());
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text(), "llm/" + c.name + ": do request: context canceled");
    EXPECT_EQ(log->Lines(), (std::vector<CaptureLogger::Line>{{quorvane::ports::LogLevel::Debug, c.line}}));
  }
}

// ---- Requests ------------------------------------------------------------------

TEST(LLMRequest, EachWireFormatWithItsHeaders) {
  std::string user = llm::ClassifyContentPrompt(Sample());
  std::string sys = llm::SystemPrompt();
  struct Case {
    std::string name, answer, body;
    std::vector<std::pair<std::string, std::string>> headers;  // ours, in the order sent
  } cases[] = {
      {"claude",
       ClaudeAnswer(Verdict),
       R"({"model":"test-model","max_tokens":1024,"system":)" + json_quote(sys) +
           R"(,"messages":[{"role":"user","content":)" + json_quote(user) + "}]}",
       {{"Content-Type", "application/json"},
        {"Accept", "application/json"},
        {"anthropic-version", "2023-06-01"},
        {"x-api-key", "sk-test"}}},
      {"mistral",
       MistralAnswer(Verdict),
       R"({"model":"test-model","messages":[{"role":"system","content":)" + json_quote(sys) +
           R"(},{"role":"user","content":)" + json_quote(user) + R"(}],"max_tokens":1024,"temperature":0})",
       {{"Content-Type", "application/json"}, {"Accept", "application/json"}, {"Authorization", "Bearer sk-test"}}},
      {"ollama",
       OllamaAnswer(Verdict),
       R"({"model":"test-model","messages":[{"role":"system","content":)" + json_quote(sys) +
           R"(},{"role":"user","content":)" + json_quote(user) + R"(}],"stream":false})",
       {{"Content-Type", "application/json"}, {"Accept", "application/json"}, {"Authorization", "Bearer sk-test"}}},
  };
  for (const auto& c : cases) {
    FakeHttpServer srv([&](const HttpRequest&) { return Reply(200, c.answer); });
    auto p = Make(c.name, srv.url("/exact/path?x=1"), "sk-test");
    auto v = p->ClassifyContent(Context(), Sample());
    ASSERT_TRUE(v) << c.name << ": " << v.error().text();
    EXPECT_EQ(v->Label, "spam");
    EXPECT_EQ(v->Verdict, "deny");
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/exact/path?x=1");
    EXPECT_EQ(reqs[0].body, c.body) << c.name;
    // "<", ">" and "&" travel escaped.
    EXPECT_NE(reqs[0].body.find("Win \\u003cbig\\u003e \\u0026 now"), std::string::npos);
    std::vector<std::pair<std::string, std::string>> ours;
    for (const auto& h : reqs[0].header_lines) {
      for (const auto& w : c.headers) {
        if (h.first == w.first) ours.push_back(h);
      }
    }
    EXPECT_EQ(ours, c.headers) << c.name;
  }
}

TEST(LLMRequest, NoKeyNoKeyHeader) {
  for (std::string name : {"claude", "mistral", "ollama"}) {
    FakeHttpServer srv([&](const HttpRequest&) {
      return Reply(200, name == "claude"    ? ClaudeAnswer(Verdict)
                        : name == "mistral" ? MistralAnswer(Verdict)
                                            : OllamaAnswer(Verdict));
    });
    auto p = Make(name, srv.url("/"));
    ASSERT_TRUE(p->ClassifyContent(Context(), Sample()));
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].headers.count("x-api-key"), 0u) << name;
    EXPECT_EQ(reqs[0].headers.count("authorization"), 0u) << name;
  }
}

TEST(LLMRequest, SenderPromptCarriesTheSamples) {
  FakeHttpServer srv([&](const HttpRequest&) { return Reply(200, OllamaAnswer(Verdict)); });
  auto p = Make("ollama", srv.url("/"));
  auto v = p->ClassifySender(Context(), {"bob@x.se", "x.se"}, {Sample()});
  ASSERT_TRUE(v) << v.error().text();
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].body.find(json_quote(llm::ClassifySenderPrompt("bob@x.se", "x.se", {Sample()}))),
            std::string::npos);
}

// ---- Answers -------------------------------------------------------------------

TEST(LLMAnswer, ExtractionTruncationAndEmptyAnswers) {
  const std::string cut = R"({"label":"spam","verdict":"de)";
  struct Case {
    std::string name, body;
    std::string error;  // empty: accepted
  } cases[] = {
      {"claude",
       R"({"content":[{"type":"thinking","thinking":"hmm"},{"type":"text","text":"```json\n{\"label\":\"spam\","},)"
       R"({"type":"text","text":"\"verdict\":\"deny\"}\n```"}],"stop_reason":"end_turn"})",
       ""},
      {"claude", R"({"content":[{"type":"tool_use","id":"x"}],"stop_reason":"end_turn"})",
       "llm: empty response from provider"},
      {"claude", R"({"content":[],"stop_reason":"max_tokens"})", "llm: empty response from provider"},
      {"claude", ClaudeAnswer(cut, "max_tokens"), "llm: response truncated (token budget exhausted)"},
      {"claude", ClaudeAnswer(cut, "end_turn"),
       R"(llm: no JSON object found in response: "{\"label\":\"spam\",\"verdict\":\"de")"},
      {"claude", ClaudeAnswer(Verdict + " and then I would add", "max_tokens"), ""},
      {"claude", ClaudeAnswer("{\"rationale\":\"x\"}", "max_tokens"),
       "llm: response truncated (token budget exhausted)"},
      {"mistral", R"({"choices":[]})", "llm: empty response from provider"},
      {"mistral", R"({"choices":null})", "llm: empty response from provider"},
      {"mistral", MistralAnswer(cut, "length"), "llm: response truncated (token budget exhausted)"},
      {"mistral", MistralAnswer("Here: " + Verdict + " done.", "length"), ""},
      {"mistral", R"({"choices":[{"message":{"content":"{\"label\":\"ham\"}"}},{"message":{"content":"ignored"}}]})",
       ""},
      {"ollama", OllamaAnswer(""), "llm: empty response from provider"},
      {"ollama", OllamaAnswer(cut, "length"), "llm: response truncated (token budget exhausted)"},
      {"ollama", OllamaAnswer(cut, "stop"), "llm: no JSON object found in response: "},
      {"ollama", R"({"message":{"content":"{\"verdict\":\"watch\"}"},"done":"yes"})",
       "llm/ollama: decode response: cannot decode JSON string into \"done\" (want true or false)"},
      {"claude", R"({"content":"text"})",
       "llm/claude: decode response: cannot decode JSON string into \"content\" (want a list of objects)"},
      {"mistral", "[1,2]", "llm/mistral: decode response: cannot decode JSON array into the answer (want an object)"},
      {"ollama", "", "llm/ollama: decode response: "},
      {"ollama", "null", "llm: empty response from provider"},
  };
  for (const auto& c : cases) {
    FakeHttpServer srv([&](const HttpRequest&) { return Reply(200, c.body); });
    auto p = Make(c.name, srv.url("/"));
    auto v = p->ClassifyContent(Context(), Sample());
    if (c.error.empty()) {
      EXPECT_TRUE(v) << c.name << " " << c.body << ": " << v.error().text();
    } else {
      ASSERT_FALSE(v) << c.name << " " << c.body;
      EXPECT_TRUE(v.error().text().starts_with(c.error)) << c.body << " -> " << v.error().text();
    }
  }
}

TEST(LLMAnswer, ErrorStatusQuotesTheTrimmedStartOfTheBody) {
  std::string body = "  \n" + std::string(4997, 'x');  // 5,000 bytes
  struct Case {
    std::string name;
    int status;
  } cases[] = {{"mistral", 429}, {"claude", 500}, {"ollama", 503}, {"claude", 400}};
  for (const auto& c : cases) {
    FakeHttpServer srv([&](const HttpRequest&) { return Reply(c.status, body); });
    auto p = Make(c.name, srv.url("/"));
    auto v = p->ClassifyContent(Context(), Sample());
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text(), "llm/" + c.name + ": HTTP " + std::to_string(c.status) + ": " + std::string(2045, 'x'));
  }
}

TEST(LLMAnswer, RedirectIsAnErrorNotFollowed) {
  int hits = 0;
  FakeHttpServer srv([&](const HttpRequest& r) {
    ++hits;
    if (r.target == "/elsewhere") return Reply(200, ClaudeAnswer(Verdict));
    return Reply(307, "", {"Location: /elsewhere"});
  });
  auto p = Make("claude", srv.url("/"));
  auto v = p->ClassifyContent(Context(), Sample());
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "llm/claude: HTTP 307: ");
  EXPECT_EQ(hits, 1);
}

TEST(LLMAnswer, OversizedAnswerIsCutAndFailsDecoding) {
  std::string huge = ClaudeAnswer(Verdict + std::string(2'000'000, ' '));
  FakeHttpServer srv([&](const HttpRequest&) { return Reply(200, huge); });
  auto p = Make("claude", srv.url("/"));
  auto v = p->ClassifyContent(Context(), Sample());
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().text().starts_with("llm/claude: decode response: ")) << v.error().text();
}

// ---- Transport -----------------------------------------------------------------

TEST(LLMTransport, DownSilentAndEndlessServers) {
  using namespace std::chrono_literals;
  {
    std::string url = "http://127.0.0.1:" + std::to_string(qvtest::FreePort()) + "/api/chat";
    auto v = Make("ollama", url)->ClassifyContent(Context(), Sample());
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().text().starts_with("llm/ollama: do request: Post \"" + url + "\": ")) << v.error().text();
  }
  {
    FakeHttpServer srv([](const HttpRequest&) { return Hang(); });
    auto t0 = std::chrono::steady_clock::now();
    auto v = Make("claude", srv.url("/"), "", {}, 300ms)->ClassifyContent(Context(), Sample());
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().text().starts_with("llm/claude: do request: ")) << v.error().text();
    EXPECT_TRUE(v.error().is(quorvane::base::ErrorKind::DeadlineExceeded));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  }
  {
    // The caller's deadline ends the call as well, before the provider's own limit.
    FakeHttpServer srv([](const HttpRequest&) { return Hang(); });
    auto [ctx, cancel] = Context::with_timeout(Context(), 300ms);
    auto v = Make("mistral", srv.url("/"))->ClassifyContent(ctx, Sample());
    cancel();
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().text().starts_with("llm/mistral: do request: ")) << v.error().text();
  }
  {
    // Headers at once, then a body that never ends: the time limit ends it.
    FakeHttpServer srv([](const HttpRequest&) { return Trickle("{", 20); });
    auto t0 = std::chrono::steady_clock::now();
    auto v = Make("claude", srv.url("/"), "", {}, 400ms)->ClassifyContent(Context(), Sample());
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().text().starts_with("llm/claude: read body: ")) << v.error().text();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  }
}

TEST(LLMTransport, OnlyHttpAndHttpsAndWellFormedEndpoints) {
  struct Case {
    std::string endpoint, error;
  } cases[] = {
      {"ftp://127.0.0.1/x", "llm/claude: new request: unsupported protocol scheme \"ftp\""},
      {"file:///etc/passwd", "llm/claude: new request: unsupported protocol scheme \"file\""},
      {"http://[::1", "llm/claude: new request: parse "},
  };
  for (const auto& c : cases) {
    auto v = Make("claude", c.endpoint)->ClassifyContent(Context(), Sample());
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().text().starts_with(c.error)) << v.error().text();
  }
}

TEST(LLMTransport, UntrustedCertificateIsRefused) {
  // A TLS server on loopback whose self-signed certificate no trusted
  // authority vouches for: the call must fail before any request is sent.
  qvtest::Scratch dir;
  int status = 0;
  qvtest::Shell("cd " + dir.Path().string() +
                    " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout key.pem "
                    "-out cert.pem -days 1 "
                    "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>&1",
                &status);
  ASSERT_EQ(status, 0);
  int port = qvtest::FreePort();
  std::string pid = qvtest::Shell("cd " + dir.Path().string() +
                                  " && (openssl s_server -www -accept 127.0.0.1:" + std::to_string(port) +
                                  " -cert cert.pem -key key.pem </dev/null >server.log 2>&1 & echo $!)");
  for (int i = 0; i < 100 && qvtest::Shell("cat " + (dir / "server.log").string()).find("ACCEPT") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto v =
      Make("claude", "https://127.0.0.1:" + std::to_string(port) + "/v1/messages", "sk-x", {}, std::chrono::seconds(3))
          ->ClassifyContent(Context(), Sample());
  qvtest::Shell("kill " + pid);
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().text().starts_with("llm/claude: do request: ")) << v.error().text();
  EXPECT_NE(v.error().text().find("certificate"), std::string::npos) << v.error().text();
}

TEST(LLMTransport, KeyNeverInLogsOrErrors) {
  const std::string key = "sk-SECRET-4711";
  FakeHttpServer srv([&](const HttpRequest& r) {
    // A server that echoes the key back in its error answer.
    return Reply(401, "{\"error\":\"bad key " + r.headers.at("authorization") + "\"}");
  });
  auto log = std::make_shared<CaptureLogger>();
  auto p = Make("mistral", srv.url("/v1/" + key + "/chat"), key, {llm::WithLogger(log)});
  auto v = p->ClassifyContent(Context(), Sample());
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "llm/mistral: HTTP 401: {\"error\":\"bad key Bearer ***REDACTED***\"}");
  EXPECT_EQ(log->At(quorvane::ports::LogLevel::Debug),
            std::vector<std::string>{"llm/mistral POST " + srv.url("/v1/***REDACTED***/chat") + " model=test-model"});

  // A transport error quotes the URL: the key in it is covered as well.
  std::string dead = "http://127.0.0.1:" + std::to_string(qvtest::FreePort()) + "/" + key;
  auto v2 = Make("claude", dead, key)->ClassifyContent(Context(), Sample());
  ASSERT_FALSE(v2);
  EXPECT_EQ(v2.error().text().find(key), std::string::npos) << v2.error().text();
  EXPECT_NE(v2.error().text().find("***REDACTED***"), std::string::npos) << v2.error().text();

  // Nor when a successful answer echoes it into the text the parser quotes.
  FakeHttpServer echo(
      [&](const HttpRequest& r) { return Reply(200, ClaudeAnswer("no verdict, " + r.headers.at("x-api-key"))); });
  auto v4 = Make("claude", echo.url("/"), key)->ClassifyContent(Context(), Sample());
  ASSERT_FALSE(v4);
  EXPECT_EQ(v4.error().text(), "llm: no JSON object found in response: \"no verdict, ***REDACTED***\"");

  // A key with a line break never reaches the wire as extra header lines.
  FakeHttpServer quiet([](const HttpRequest&) { return Reply(200, ClaudeAnswer(Verdict)); });
  auto v3 = Make("claude", quiet.url("/"), "k\r\nX-Injected: 1")->ClassifyContent(Context(), Sample());
  ASSERT_FALSE(v3);
  EXPECT_TRUE(v3.error().text().starts_with("llm/claude: do request: ")) << v3.error().text();
  EXPECT_EQ(v3.error().text().find("X-Injected"), std::string::npos);
  EXPECT_TRUE(quiet.requests().empty());
}

TEST(LLMTransport, EveryCallIsRecorded) {
  auto rec = std::make_shared<CaptureRecorder>();
  int status = 200;
  FakeHttpServer srv([&](const HttpRequest&) { return Reply(status, OllamaAnswer("no json")); });
  auto p = Make("ollama", srv.url("/"), "", {llm::WithRecorder(rec), llm::WithRecorder(nullptr)});
  EXPECT_FALSE(p->ClassifyContent(Context(), Sample()));  // answered 200, parse fails: still "ok"
  status = 500;
  EXPECT_FALSE(p->ClassifyContent(Context(), Sample()));
  std::string dead = "http://127.0.0.1:" + std::to_string(qvtest::FreePort()) + "/";
  auto q = Make("ollama", dead, "", {llm::WithRecorder(rec)});
  EXPECT_FALSE(q->ClassifyContent(Context(), Sample()));
  auto never_sent = Make("ollama", "http://[::1", "", {llm::WithRecorder(rec)});
  EXPECT_FALSE(never_sent->ClassifyContent(Context(), Sample()));
  EXPECT_EQ(rec->LLMCalls(), (std::vector<std::string>{"ollama/ok", "ollama/error", "ollama/error"}));
  EXPECT_EQ(rec->LLMLatencies(), (std::vector<std::string>{"ollama", "ollama", "ollama"}));
  EXPECT_TRUE(rec->LLMCosts().empty());
}

TEST(LLMTransport, ConcurrentCallsShareOneProvider) {
  FakeHttpServer srv([](const HttpRequest&) { return Reply(200, ClaudeAnswer(Verdict)); });
  auto p = Make("claude", srv.url("/"), "sk-x");
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < 3; ++k) {
        if (auto v = p->ClassifyContent(Context(), Sample()); v && v->Label == "spam") ++ok;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 24);
  EXPECT_EQ(srv.requests().size(), 24u);
}

// ---- Proposed signatures and privacy -------------------------------------------

TEST(LLMVerdicts, RulesThatDoNotCompileNeverLeaveTheProvider) {
  std::string answer = R"J({"label":"spam","verdict":"deny","confidence":0.95,"signatures":[
      {"name":"good","expr":"subject contains 'prize'","weight":2,"evidence":"e"},
      {"name":"broken","expr":"contains(subject, 'prize')","weight":2},
      {"name":"later","expr":""}]})J";
  FakeHttpServer srv([&](const HttpRequest&) { return Reply(200, MistralAnswer(answer)); });
  auto log = std::make_shared<CaptureLogger>();
  auto p = Make("mistral", srv.url("/"), "", {llm::WithLogger(log)});
  auto v = p->ClassifyContent(Context(), Sample());
  ASSERT_TRUE(v) << v.error().text();
  ASSERT_EQ(v->Signatures.size(), 2u);
  EXPECT_EQ(v->Signatures[0].Name, "good");
  EXPECT_EQ(v->Signatures[0].Source, "llm");
  EXPECT_EQ(v->Signatures[1].Name, "later");  // blank rules are the caller's to skip
  auto warnings = log->Warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("llm/mistral: dropping proposed signature \"broken\": compile rule: "))
      << warnings[0];
}

class FailingRepo final : public quorvane::ports::PseudonymRepo {
 public:
  quorvane::base::Result<std::optional<std::string>> Reverse(const Context&, std::string_view) override {
    return std::optional<std::string>();
  }
  quorvane::base::Result<std::string> TokenFor(const Context&, std::string_view) override {
    return quorvane::base::fail("database is closed");
  }
};

TEST(LLMPrivacy, MessageWhosePseudonymLookupFailsIsNeverSent) {
  FakeHttpServer srv([&](const HttpRequest&) { return Reply(200, ClaudeAnswer(Verdict)); });
  auto provider = Make("claude", srv.url("/"));
  quorvane::privacy::Pseudonymizer pseudo(std::make_shared<FailingRepo>());
  d::Message raw = Sample();
  raw.Envelope.MailFrom = "alice@real.example";
  raw.BodyText = "call alice@real.example";
  raw.Raw = "From: alice@real.example\r\n\r\nhi";

  // The escalation step as the trainer takes it: only a redacted message goes out.
  auto redacted = pseudo.Redact(Context(), raw);
  ASSERT_FALSE(redacted);
  EXPECT_EQ(redacted.error().text(), "privacy: address tokenization failed: database is closed");
  if (redacted) (void)provider->ClassifyContent(Context(), *redacted);
  EXPECT_TRUE(srv.requests().empty());
}

}  // namespace
