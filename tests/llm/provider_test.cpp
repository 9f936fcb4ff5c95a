/*
 * Checks the LLM provider factory and its three wire formats ("claude", "mistral", "ollama")
 * against a local FakeHttpServer. Each test starts a server whose handler returns an HttpReply,
 * builds a provider with Make, calls ClassifyContent or ClassifySender, and then checks the
 * returned verdict or error text, the requests in srv.Requests(), or what a captured logger or
 * recorder saw. The answer helpers wrap model text in each provider's envelope, and Sample
 * supplies a message whose subject needs escaping. Together the tests cover the request body and
 * header order, answer decoding and truncation, bounded error quotes, transport limits, key
 * redaction, call recording and sharing one provider across threads.
 */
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
#include "support/enums.hpp"

namespace {

namespace d = quorvane::domain;
namespace llm = quorvane::llm;
using quorvane::base::Context;
using quorvane::base::JsonQuote;
using qvtest::FakeHttpServer;
using qvtest::HttpReply;
using qvtest::HttpRequest;

// Model output reused inside every envelope; its label "spam" and verdict "deny" are what the
// success checks look for.
const std::string Verdict = R"({"label":"spam","verdict":"deny","confidence":0.9,"rationale":"bulk"})";

// The text is JSON-quoted, so quotes and newlines in it stay inside the string; passing stop
// "max_tokens" lets a test mark the answer as cut short.
std::string ClaudeAnswer(const std::string& text, const std::string& stop = "end_turn") {
  return R"({"id":"msg_1","type":"message","content":[{"type":"text","text":)" + JsonQuote(text) +
         R"(}],"stop_reason":")" + stop + R"(","usage":{"input_tokens":1}})";
}
// A finish value of "length" is how the truncation cases mark a cut answer for this format.
std::string MistralAnswer(const std::string& text, const std::string& finish = "stop") {
  return R"({"id":"c1","choices":[{"index":0,"message":{"role":"assistant","content":)" + JsonQuote(text) +
         R"(},"finish_reason":")" + finish + R"("}]})";
}
// The envelope always carries done:true; a reason of "length" marks a cut answer.
std::string OllamaAnswer(const std::string& text, const std::string& reason = "stop") {
  return R"({"model":"llama3","message":{"role":"assistant","content":)" + JsonQuote(text) +
         R"(},"done":true,"done_reason":")" + reason + R"("})";
}

using qvtest::CaptureLogger;
using qvtest::CaptureRecorder;

// Every provider gets the model "test-model", which the expected request bodies and debug lines
// rely on; the timeout defaults to 10 seconds unless a transport test shortens it.
std::shared_ptr<quorvane::ports::LLMProvider> Make(const std::string& name, const std::string& endpoint,
                                                   const std::string& key = "", std::vector<llm::Option> opts = {},
                                                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  quorvane::config::LLMConfig cfg;
  cfg.Provider = name;
  cfg.Endpoint = endpoint;
  cfg.Model = "test-model";
  cfg.Timeout = timeout;
  auto p = llm::New(cfg, key, std::move(opts));
  // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
  // void; on failure the error text is reported and nullptr is returned.
  EXPECT_TRUE(p) << (p ? "" : p.error().Text());
  return p ? *p : nullptr;
}

// The subject holds "<", ">" and "&" so the request tests can check that they are escaped in the
// JSON sent.
d::Message Sample() {
  d::Message m;
  m.Envelope.MailFrom = "T-4@shop.example";
  m.Envelope.SenderDomain = "shop.example";
  m.Subject = "Win <big> & now";
  m.BodyText = "Claim your prize";
  return m;
}

// Extra headers are whole raw lines such as "Location: /elsewhere".
HttpReply Reply(int status, std::string body, std::vector<std::string> headers = {}) {
  HttpReply r;
  r.Status = status;
  r.Body = std::move(body);
  r.ExtraHeaders = std::move(headers);
  return r;
}
// Makes the fake server never answer, so only a time limit can end the call.
HttpReply Hang() {
  HttpReply r;
  r.Hang = true;
  return r;
}
// Sends status 200 and start at once, then more data every every_ms milliseconds, so the body
// never finishes.
HttpReply Trickle(std::string start, int every_ms) {
  HttpReply r = Reply(200, std::move(start));
  r.TrickleMs = every_ms;
  return r;
}

// ---- Construction ------------------------------------------------------------

TEST(LLMNew, NamesAndDefaults) {
  quorvane::config::LLMConfig cfg;
  // An empty provider name falls back to "mistral", as the next check shows.
  cfg.Provider = "";
  auto p = llm::New(cfg, "");
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->Name(), "mistral");
  // Each known name yields a provider whose Name() is exactly that name.
  for (std::string name : {"claude", "mistral", "ollama"}) {
    cfg.Provider = name;
    auto q = llm::New(cfg, "k");
    ASSERT_TRUE(q) << name;
    EXPECT_EQ((*q)->Name(), name);
  }
  // Names must match exactly: a different case, a leading space or an unknown name all fail, and
  // the error quotes the name through JsonQuote.
  for (std::string bad : {"Claude", " claude", "openai"}) {
    cfg.Provider = bad;
    auto q = llm::New(cfg, "");
    ASSERT_FALSE(q) << bad;
    EXPECT_EQ(q.error().Text(), "llm: unknown provider " + JsonQuote(bad));
  }
}

TEST(LLMNew, DefaultEndpointsAndModelsAreUsedWhenUnset) {
  // The debug line names the endpoint and model actually used; no request
  // leaves the machine because every default endpoint is refused first by a
  // context that has already ended.
  struct Case {
    // Line is the single debug line expected for that provider, naming the default endpoint and
    // model.
    std::string Name, Line;
  } cases[] = {
      {"claude", "llm/claude POST https://api.anthropic.com/v1/messages model=claude-opus-4-8"},
      {"mistral", "llm/mistral POST https://api.mistral.ai/v1/chat/completions model=mistral-small-latest"},
      {"ollama", "llm/ollama POST http://127.0.0.1:11434/api/chat model=llama3"},
  };
  // A fresh config each round leaves Endpoint and Model unset, so the defaults apply.
  for (const auto& c : cases) {
    quorvane::config::LLMConfig cfg;
    cfg.Provider = c.Name;
    auto log = std::make_shared<CaptureLogger>();
    auto p = llm::New(cfg, "", {llm::WithLogger(log)});
    ASSERT_TRUE(p);
    auto [ctx, cancel] = Context::WithCancel(Context());
    cancel();
    // The debug line is written before the request is attempted, so it appears even though the
    // call fails at the "do request" stage.
    auto v = (*p)->ClassifyContent(ctx, Sample());
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Text(), "llm/" + c.Name + ": do request: context canceled");
    EXPECT_EQ(log->Lines(), (std::vector<CaptureLogger::Line>{{quorvane::ports::LogLevel::Debug, c.Line}}));
  }
}

// ---- Requests ------------------------------------------------------------------

TEST(LLMRequest, EachWireFormatWithItsHeaders) {
  // The prompts come from the same functions the provider uses, so the expected bodies follow any
  // change to the prompt text.
  std::string user = llm::ClassifyContentPrompt(Sample());
  std::string sys = llm::SystemPrompt();
  // Body is compared byte for byte. In the "claude" body the system prompt is a top-level field,
  // while "mistral" and "ollama" send it as the first message; "mistral" adds max_tokens and
  // temperature 0, and "ollama" sends "stream":false.
  struct Case {
    std::string Name, Answer, Body;
    std::vector<std::pair<std::string, std::string>> Headers;  // ours, in the order sent
  } cases[] = {
      {"claude",
       ClaudeAnswer(Verdict),
       R"({"model":"test-model","max_tokens":1024,"system":)" + JsonQuote(sys) +
           R"(,"messages":[{"role":"user","content":)" + JsonQuote(user) + "}]}",
       {{"Content-Type", "application/json"},
        {"Accept", "application/json"},
        {"anthropic-version", "2023-06-01"},
        {"x-api-key", "sk-test"}}},
      {"mistral",
       MistralAnswer(Verdict),
       R"({"model":"test-model","messages":[{"role":"system","content":)" + JsonQuote(sys) +
           R"(},{"role":"user","content":)" + JsonQuote(user) + R"(}],"max_tokens":1024,"temperature":0})",
       {{"Content-Type", "application/json"}, {"Accept", "application/json"}, {"Authorization", "Bearer sk-test"}}},
      {"ollama",
       OllamaAnswer(Verdict),
       R"({"model":"test-model","messages":[{"role":"system","content":)" + JsonQuote(sys) +
           R"(},{"role":"user","content":)" + JsonQuote(user) + R"(}],"stream":false})",
       {{"Content-Type", "application/json"}, {"Accept", "application/json"}, {"Authorization", "Bearer sk-test"}}},
  };
  for (const auto& c : cases) {
    FakeHttpServer srv([&](const HttpRequest&) { return Reply(200, c.Answer); });
    // The path and query of the endpoint are sent unchanged, as the Target check shows.
    auto p = Make(c.Name, srv.Url("/exact/path?x=1"), "sk-test");
    auto v = p->ClassifyContent(Context(), Sample());
    ASSERT_TRUE(v) << c.Name << ": " << v.error().Text();
    EXPECT_EQ(v->Label, "spam");
    EXPECT_EQ(v->Verdict, "deny");
    auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Method, "POST");
    EXPECT_EQ(reqs[0].Target, "/exact/path?x=1");
    EXPECT_EQ(reqs[0].Body, c.Body) << c.Name;
    // "<", ">" and "&" travel escaped.
    EXPECT_NE(reqs[0].Body.find("Win \\u003cbig\\u003e \\u0026 now"), std::string::npos);
    // Only the headers named in the case are kept, in the order received. Headers the client
    // library adds are ignored, but the order and any repeats of ours still count.
    std::vector<std::pair<std::string, std::string>> ours;
    for (const auto& h : reqs[0].HeaderLines) {
      for (const auto& w : c.Headers) {
        if (h.first == w.first) ours.push_back(h);
      }
    }
    EXPECT_EQ(ours, c.Headers) << c.Name;
  }
}

// With an empty key, none of the three formats sends an x-api-key or an authorization header; the
// lookups use lowercase names.
TEST(LLMRequest, NoKeyNoKeyHeader) {
  for (std::string name : {"claude", "mistral", "ollama"}) {
    FakeHttpServer srv([&](const HttpRequest&) {
      return Reply(200, name == "claude"    ? ClaudeAnswer(Verdict)
                        : name == "mistral" ? MistralAnswer(Verdict)
                                            : OllamaAnswer(Verdict));
    });
    auto p = Make(name, srv.Url("/"));
    ASSERT_TRUE(p->ClassifyContent(Context(), Sample()));
    auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Headers.count("x-api-key"), 0u) << name;
    EXPECT_EQ(reqs[0].Headers.count("authorization"), 0u) << name;
  }
}

TEST(LLMRequest, SenderPromptCarriesTheSamples) {
  FakeHttpServer srv([&](const HttpRequest&) { return Reply(200, OllamaAnswer(Verdict)); });
  auto p = Make("ollama", srv.Url("/"));
  // The sender form takes an address, a domain and a list of sample messages.
  auto v = p->ClassifySender(Context(), {"bob@x.se", "x.se"}, {Sample()});
  ASSERT_TRUE(v) << v.error().Text();
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The body must hold the JSON-quoted sender prompt built from the same arguments.
  EXPECT_NE(reqs[0].Body.find(JsonQuote(llm::ClassifySenderPrompt("bob@x.se", "x.se", {Sample()}))), std::string::npos);
}

// ---- Answers -------------------------------------------------------------------

TEST(LLMAnswer, ExtractionTruncationAndEmptyAnswers) {
  // Verdict JSON broken off inside a string, standing for model output that stopped early.
  const std::string cut = R"({"label":"spam","verdict":"de)";
  // Traced outcomes: thinking and tool_use blocks are skipped, and the remaining text blocks are
  // joined, here into one fenced object. A complete object followed by prose is accepted even
  // under max_tokens or length. Without one, a stop for length reports truncation, otherwise "no
  // JSON object". The "mistral" case with two choices shows that only the first is read. An empty
  // body fails decoding, but "null" counts as an empty response.
  struct Case {
    std::string Name, Body;
    std::string Error;  // empty: accepted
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
  // Each case gets its own server and provider, so no answer leaks into the next case.
  for (const auto& c : cases) {
    FakeHttpServer srv([&](const HttpRequest&) { return Reply(200, c.Body); });
    auto p = Make(c.Name, srv.Url("/"));
    auto v = p->ClassifyContent(Context(), Sample());
    if (c.Error.empty()) {
      EXPECT_TRUE(v) << c.Name << " " << c.Body << ": " << v.error().Text();
    } else {
      ASSERT_FALSE(v) << c.Name << " " << c.Body;
      // A prefix match lets a case pin only the stable start of an error, such as the decode stage
      // of an empty body.
      EXPECT_TRUE(v.error().Text().starts_with(c.Error)) << c.Body << " -> " << v.error().Text();
    }
  }
}

TEST(LLMAnswer, ErrorStatusQuotesTheTrimmedStartOfTheBody) {
  std::string body = "  \n" + std::string(4997, 'x');  // 5,000 bytes
  struct Case {
    std::string Name;
    int Status;
  } cases[] = {{"mistral", 429}, {"claude", 500}, {"ollama", 503}, {"claude", 400}};
  for (const auto& c : cases) {
    FakeHttpServer srv([&](const HttpRequest&) { return Reply(c.Status, body); });
    auto p = Make(c.Name, srv.Url("/"));
    auto v = p->ClassifyContent(Context(), Sample());
    ASSERT_FALSE(v);
    // Worked numbers: the 5,000-byte body begins with three whitespace bytes that are dropped, and
    // only 2045 of its 4997 x's are quoted, so the error stays bounded.
    EXPECT_EQ(v.error().Text(), "llm/" + c.Name + ": HTTP " + std::to_string(c.Status) + ": " + std::string(2045, 'x'));
  }
}

// hits stays at 1, which proves the 307 is not followed to "/elsewhere"; the empty body leaves the
// error ending in ": ".
TEST(LLMAnswer, RedirectIsAnErrorNotFollowed) {
  int hits = 0;
  FakeHttpServer srv([&](const HttpRequest& r) {
    ++hits;
    if (r.Target == "/elsewhere") return Reply(200, ClaudeAnswer(Verdict));
    return Reply(307, "", {"Location: /elsewhere"});
  });
  auto p = Make("claude", srv.Url("/"));
  auto v = p->ClassifyContent(Context(), Sample());
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), "llm/claude: HTTP 307: ");
  EXPECT_EQ(hits, 1);
}

TEST(LLMAnswer, OversizedAnswerIsCutAndFailsDecoding) {
  // Two million spaces make the answer larger than the read limit, so what is kept no longer
  // decodes.
  std::string huge = ClaudeAnswer(Verdict + std::string(2'000'000, ' '));
  FakeHttpServer srv([&](const HttpRequest&) { return Reply(200, huge); });
  auto p = Make("claude", srv.Url("/"));
  auto v = p->ClassifyContent(Context(), Sample());
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().Text().starts_with("llm/claude: decode response: ")) << v.error().Text();
}

// A huge answer that does not decode: the error quotes only the start of it,
// whether the answer body or the verdict inside it is broken.
TEST(LLMAnswer, UndecodableHugeAnswerIsQuotedShort) {
  const std::string blob(2'000'000, 'x');
  struct Case {
    std::string What, Body, Prefix;
  } cases[] = {
      {"body cut inside a string", ClaudeAnswer("\"" + blob), "llm/claude: decode response: "},
      {"body of a bare word", blob, "llm/claude: decode response: "},
      {"verdict with a bad escape", ClaudeAnswer("{\"label\": \"" + std::string(500'000, 'x') + "\\q\"}"),
       "llm: parse verdict JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    FakeHttpServer srv([&](const HttpRequest&) { return Reply(200, c.Body); });
    auto v = Make("claude", srv.Url("/"))->ClassifyContent(Context(), Sample());
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().Text().starts_with(c.Prefix)) << v.error().Text().substr(0, 300);
    // However large the body is, the error must stay under 500 characters.
    EXPECT_LT(v.error().Text().size(), 500u);
  }
}

// ---- Transport -----------------------------------------------------------------

TEST(LLMTransport, DownSilentAndEndlessServers) {
  using namespace std::chrono_literals;
  {
    // FreePort yields a port with no listener, so the connection is refused; the error quotes the
    // method and the full URL.
    std::string url = "http://127.0.0.1:" + std::to_string(qvtest::FreePort()) + "/api/chat";
    auto v = Make("ollama", url)->ClassifyContent(Context(), Sample());
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().Text().starts_with("llm/ollama: do request: Post \"" + url + "\": ")) << v.error().Text();
  }
  {
    FakeHttpServer srv([](const HttpRequest&) { return Hang(); });
    auto t0 = std::chrono::steady_clock::now();
    // The provider's 300 ms limit ends the hang, and the error reports the DeadlineExceeded kind;
    // the 5-second bound is a generous ceiling.
    auto v = Make("claude", srv.Url("/"), "", {}, 300ms)->ClassifyContent(Context(), Sample());
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().Text().starts_with("llm/claude: do request: ")) << v.error().Text();
    EXPECT_TRUE(v.error().Is(quorvane::base::ErrorKind::DeadlineExceeded));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  }
  {
    // The caller's deadline ends the call as well, before the provider's own limit.
    FakeHttpServer srv([](const HttpRequest&) { return Hang(); });
    // The caller's 300 ms limit is far below the 10-second provider default set by Make.
    auto [ctx, cancel] = Context::WithTimeout(Context(), 300ms);
    auto v = Make("mistral", srv.Url("/"))->ClassifyContent(ctx, Sample());
    cancel();
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().Text().starts_with("llm/mistral: do request: ")) << v.error().Text();
  }
  {
    // Headers at once, then a body that never ends: the time limit ends it.
    FakeHttpServer srv([](const HttpRequest&) { return Trickle("{", 20); });
    auto t0 = std::chrono::steady_clock::now();
    // The 400 ms limit also covers reading the body, so this failure is reported at the "read
    // body" stage rather than "do request".
    auto v = Make("claude", srv.Url("/"), "", {}, 400ms)->ClassifyContent(Context(), Sample());
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().Text().starts_with("llm/claude: read body: ")) << v.error().Text();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  }
}

// Every one of these fails at the "new request" stage, before any connection: the scheme check
// rejects ftp and file, and the unclosed bracket fails URL parsing.
TEST(LLMTransport, OnlyHttpAndHttpsAndWellFormedEndpoints) {
  struct Case {
    std::string Endpoint, Error;
  } cases[] = {
      {"ftp://127.0.0.1/x", "llm/claude: new request: unsupported protocol scheme \"ftp\""},
      {"file:///etc/passwd", "llm/claude: new request: unsupported protocol scheme \"file\""},
      {"http://[::1", "llm/claude: new request: parse "},
  };
  for (const auto& c : cases) {
    auto v = Make("claude", c.Endpoint)->ClassifyContent(Context(), Sample());
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().Text().starts_with(c.Error)) << v.error().Text();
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
  // The server runs in the background, and echo $! hands back its pid for the later kill.
  std::string pid = qvtest::Shell("cd " + dir.Path().string() +
                                  " && (openssl s_server -www -accept 127.0.0.1:" + std::to_string(port) +
                                  " -cert cert.pem -key key.pem </dev/null >server.log 2>&1 & echo $!)");
  // Polls the server log up to 100 times at 50 ms, about five seconds, for the "ACCEPT" line that
  // s_server prints once it listens.
  for (int i = 0; i < 100 && qvtest::Shell("cat " + (dir / "server.log").string()).find("ACCEPT") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto v =
      Make("claude", "https://127.0.0.1:" + std::to_string(port) + "/v1/messages", "sk-x", {}, std::chrono::seconds(3))
          ->ClassifyContent(Context(), Sample());
  // The kill runs before the assertions, so an early ASSERT return cannot leave the server
  // running.
  qvtest::Shell("kill " + pid);
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().Text().starts_with("llm/claude: do request: ")) << v.error().Text();
  EXPECT_NE(v.error().Text().find("certificate"), std::string::npos) << v.error().Text();
}

TEST(LLMTransport, KeyNeverInLogsOrErrors) {
  const std::string key = "sk-SECRET-4711";
  FakeHttpServer srv([&](const HttpRequest& r) {
    // A server that echoes the key back in its error answer.
    return Reply(401, "{\"error\":\"bad key " + r.Headers.at("authorization") + "\"}");
  });
  auto log = std::make_shared<CaptureLogger>();
  // The key also appears in the endpoint path, so both the logged URL and any quoted URL must mask
  // it.
  auto p = Make("mistral", srv.Url("/v1/" + key + "/chat"), key, {llm::WithLogger(log)});
  auto v = p->ClassifyContent(Context(), Sample());
  ASSERT_FALSE(v);
  // The echoed header value comes back as "Bearer ***REDACTED***": redaction covers the quoted
  // response body, not just the request.
  EXPECT_EQ(v.error().Text(), "llm/mistral: HTTP 401: {\"error\":\"bad key Bearer ***REDACTED***\"}");
  EXPECT_EQ(log->At(quorvane::ports::LogLevel::Debug),
            std::vector<std::string>{"llm/mistral POST " + srv.Url("/v1/***REDACTED***/chat") + " model=test-model"});

  // A transport error quotes the URL: the key in it is covered as well.
  std::string dead = "http://127.0.0.1:" + std::to_string(qvtest::FreePort()) + "/" + key;
  // A refused connection produces an error that quotes the URL, with the key in the path masked.
  auto v2 = Make("claude", dead, key)->ClassifyContent(Context(), Sample());
  ASSERT_FALSE(v2);
  EXPECT_EQ(v2.error().Text().find(key), std::string::npos) << v2.error().Text();
  EXPECT_NE(v2.error().Text().find("***REDACTED***"), std::string::npos) << v2.error().Text();

  // Nor when a successful answer echoes it into the text the parser quotes.
  FakeHttpServer echo(
      [&](const HttpRequest& r) { return Reply(200, ClaudeAnswer("no verdict, " + r.Headers.at("x-api-key"))); });
  auto v4 = Make("claude", echo.Url("/"), key)->ClassifyContent(Context(), Sample());
  ASSERT_FALSE(v4);
  // Redaction also reaches the model text quoted by the verdict parser.
  EXPECT_EQ(v4.error().Text(), "llm: no JSON object found in response: \"no verdict, ***REDACTED***\"");

  // A key with a line break never reaches the wire as extra header lines.
  FakeHttpServer quiet([](const HttpRequest&) { return Reply(200, ClaudeAnswer(Verdict)); });
  // A key containing CR LF makes the call fail at "do request"; the later checks show that nothing
  // reaches the server.
  auto v3 = Make("claude", quiet.Url("/"), "k\r\nX-Injected: 1")->ClassifyContent(Context(), Sample());
  ASSERT_FALSE(v3);
  EXPECT_TRUE(v3.error().Text().starts_with("llm/claude: do request: ")) << v3.error().Text();
  EXPECT_EQ(v3.error().Text().find("X-Injected"), std::string::npos);
  EXPECT_TRUE(quiet.Requests().empty());
}

TEST(LLMTransport, EveryCallIsRecorded) {
  auto rec = std::make_shared<CaptureRecorder>();
  int status = 200;
  FakeHttpServer srv([&](const HttpRequest&) { return Reply(status, OllamaAnswer("no json")); });
  // The later nullptr option does not displace the earlier recorder: calls still land in rec.
  auto p = Make("ollama", srv.Url("/"), "", {llm::WithRecorder(rec), llm::WithRecorder(nullptr)});
  EXPECT_FALSE(p->ClassifyContent(Context(), Sample()));  // answered 200, parse fails: still "ok"
  status = 500;
  EXPECT_FALSE(p->ClassifyContent(Context(), Sample()));
  std::string dead = "http://127.0.0.1:" + std::to_string(qvtest::FreePort()) + "/";
  auto q = Make("ollama", dead, "", {llm::WithRecorder(rec)});
  EXPECT_FALSE(q->ClassifyContent(Context(), Sample()));
  auto never_sent = Make("ollama", "http://[::1", "", {llm::WithRecorder(rec)});
  EXPECT_FALSE(never_sent->ClassifyContent(Context(), Sample()));
  // Four calls are made, but only three are recorded: a 200 whose answer fails to parse counts as
  // "ok", a 500 and a refused connection count as "error", and the malformed URL fails before any
  // request is made.
  EXPECT_EQ(rec->LLMCalls(), (std::vector<std::string>{"ollama/ok", "ollama/error", "ollama/error"}));
  EXPECT_EQ(rec->LLMLatencies(), (std::vector<std::string>{"ollama", "ollama", "ollama"}));
  // One latency entry is recorded per recorded call, and no cost is recorded for any of them.
  EXPECT_TRUE(rec->LLMCosts().empty());
}

TEST(LLMTransport, ConcurrentCallsShareOneProvider) {
  FakeHttpServer srv([](const HttpRequest&) { return Reply(200, ClaudeAnswer(Verdict)); });
  auto p = Make("claude", srv.Url("/"), "sk-x");
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  // Eight threads times three calls give 24, and every one must succeed through the single shared
  // provider.
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < 3; ++k) {
        if (auto v = p->ClassifyContent(Context(), Sample()); v && v->Label == "spam") ++ok;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 24);
  EXPECT_EQ(srv.Requests().size(), 24u);
}

// ---- Proposed signatures and privacy -------------------------------------------

// However many rules an answer holds, none is compiled here: the trainer cuts
// the answer to its cap first and compiles only what it keeps.
TEST(LLMVerdicts, RulesAreHandedOnAsWritten) {
  // Three rules: a plain expression, one written as a function call, and one with an empty expr.
  // All three come back unchanged.
  std::string answer = R"J({"label":"spam","verdict":"deny","confidence":0.95,"signatures":[
      {"name":"good","expr":"subject contains 'prize'","weight":2,"evidence":"e"},
      {"name":"broken","expr":"contains(subject, 'prize')","weight":2},
      {"name":"later","expr":""}]})J";
  FakeHttpServer srv([&](const HttpRequest&) { return Reply(200, MistralAnswer(answer)); });
  auto log = std::make_shared<CaptureLogger>();
  auto p = Make("mistral", srv.Url("/"), "", {llm::WithLogger(log)});
  auto v = p->ClassifyContent(Context(), Sample());
  ASSERT_TRUE(v) << v.error().Text();
  ASSERT_EQ(v->Signatures.size(), 3u);
  EXPECT_EQ(v->Signatures[0].Name, "good");
  // Every proposed rule is tagged with the source "llm".
  EXPECT_EQ(v->Signatures[0].Source, "llm");
  EXPECT_EQ(v->Signatures[1].Name, "broken");
  EXPECT_EQ(v->Signatures[1].Expr, "contains(subject, 'prize')");
  EXPECT_EQ(v->Signatures[2].Name, "later");  // blank rules are the caller's to skip
  // No warnings are logged, which shows the provider does not judge the expressions.
  EXPECT_TRUE(log->Warnings().empty());
}

// A repository in which TokenFor always fails and Reverse finds nothing, so redaction cannot
// finish.
class FailingRepo final : public quorvane::ports::PseudonymRepo {
 public:
  quorvane::base::Result<std::optional<std::string>> Reverse(const Context&, std::string_view) override {
    return std::optional<std::string>();
  }
  quorvane::base::Result<std::string> TokenFor(const Context&, std::string_view) override {
    return quorvane::base::Fail("database is closed");
  }
};

TEST(LLMPrivacy, MessageWhosePseudonymLookupFailsIsNeverSent) {
  FakeHttpServer srv([&](const HttpRequest&) { return Reply(200, ClaudeAnswer(Verdict)); });
  auto provider = Make("claude", srv.Url("/"));
  quorvane::privacy::Pseudonymizer pseudo(std::make_shared<FailingRepo>());
  d::Message raw = Sample();
  // The real address is placed in the envelope, the body and the raw message, so every part needs
  // tokenizing.
  raw.Envelope.MailFrom = "alice@real.example";
  raw.BodyText = "call alice@real.example";
  raw.Raw = "From: alice@real.example\r\n\r\nhi";

  // The escalation step as the trainer takes it: only a redacted message goes out.
  auto redacted = pseudo.Redact(Context(), raw);
  ASSERT_FALSE(redacted);
  EXPECT_EQ(redacted.error().Text(), "privacy: address tokenization failed: database is closed");
  // The provider is called only when redaction succeeded, as in the escalation step, so the server
  // must see no request.
  if (redacted) (void)provider->ClassifyContent(Context(), *redacted);
  EXPECT_TRUE(srv.Requests().empty());
}

}  // namespace
