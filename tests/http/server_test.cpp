#include "http/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "http/router.hpp"
#include "http/server_impl.hpp"
#include "support/http_client.hpp"

namespace quorvane::http {
namespace {

using namespace std::chrono_literals;
using qvtest::ClosedByPeer;
using qvtest::Dial;
using qvtest::ReadResponse;
using qvtest::SendAll;
using qvtest::SendRequest;

Handler EchoRouter() {
  Router r;
  r.Get("/hello", [](Request& req, Response& res) {
    res.Write(200, "hello " + req.Query("name"), "text/plain; charset=utf-8");
    res.SetHeader("X-Path", req.Path);
  });
  r.Post("/echo", [](Request& req, Response& res) {
    res.Write(200, req.Body, "application/octet-stream");
    res.SetHeader("X-Injected", "a\r\nSet-Cookie: evil=1");
  });
  r.Get("/throw", [](Request&, Response& res) {
    res.Write(200, "partial");
    throw std::runtime_error("handler fault");
  });
  r.Get("/nocontent", [](Request&, Response& res) { res.Write(204, "ignored"); });
  r.Get("/remote", [](Request& req, Response& res) { res.Write(200, req.RemoteAddr); });
  return r.Handler();
}

struct Running {
  explicit Running(Handler h, ServerOptions opts = {}) : Srv(std::move(h), opts) {
    auto st = Srv.Listen("127.0.0.1:0");
    EXPECT_TRUE(st) << (st ? "" : st.error().Text());
    Addr = Srv.Address();
    EXPECT_TRUE(Srv.Start());
  }
  Server Srv;
  std::string Addr;
};

TEST(Server, AnswersRequests) {
  Running s(EchoRouter());

  auto r = SendRequest(s.Addr, "GET", "/hello?name=world%21");
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "hello world!");
  EXPECT_EQ(r.Headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(r.Headers["content-length"], "12");
  EXPECT_FALSE(r.Headers["date"].empty());

  r = SendRequest(s.Addr, "GET", "/h%65llo");  // the path is matched decoded
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Headers["x-path"], "/hello");

  r = SendRequest(s.Addr, "HEAD", "/hello?name=x");
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Headers["content-length"], "7");
  EXPECT_TRUE(r.Body.empty());

  std::string big(300000, 'x');
  r = SendRequest(s.Addr, "POST", "/echo", big);
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, big);
  // A header value cannot split the answer.
  EXPECT_EQ(r.Headers.count("set-cookie"), 0u);
  EXPECT_EQ(r.Headers["x-injected"], "a  Set-Cookie: evil=1");

  r = SendRequest(s.Addr, "GET", "/missing");
  EXPECT_EQ(r.Status, 404);
  EXPECT_EQ(r.Body, "404 page not found\n");
  r = SendRequest(s.Addr, "DELETE", "/hello");
  EXPECT_EQ(r.Status, 405);

  r = SendRequest(s.Addr, "GET", "/nocontent");
  EXPECT_EQ(r.Status, 204);
  EXPECT_TRUE(r.Body.empty());

  r = SendRequest(s.Addr, "GET", "/remote");
  EXPECT_TRUE(r.Body.starts_with("127.0.0.1:")) << r.Body;
}

TEST(Server, HandlerFaultIsAnEmpty500AndServingGoesOn) {
  std::mutex mu;
  std::vector<std::string> logged;
  ServerOptions opts;
  opts.ErrorLog = [&](std::string_view line) {
    std::lock_guard lk(mu);
    logged.emplace_back(line);
  };
  Running s(EchoRouter(), opts);
  auto r = SendRequest(s.Addr, "GET", "/throw");
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(r.Status, 500);
  EXPECT_TRUE(r.Body.empty());
  EXPECT_EQ(r.Headers["content-length"], "0");
  EXPECT_EQ(r.Headers.count("content-type"), 0u);
  EXPECT_EQ(SendRequest(s.Addr, "GET", "/hello").Status, 200);
  std::lock_guard lk(mu);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("http: panic serving 127.0.0.1:")) << logged[0];
  EXPECT_TRUE(logged[0].ends_with(" GET /throw: handler fault")) << logged[0];
}

TEST(Server, KeepAliveAndPipelining) {
  Running s(EchoRouter());
  int fd = Dial(s.Addr);
  ASSERT_GE(fd, 0);
  std::string pending;
  // Two requests in one write, then a third after the answers.
  ASSERT_TRUE(SendAll(fd,
                      "GET /hello?name=a HTTP/1.1\r\nHost: t\r\n\r\n"
                      "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc"));
  auto r1 = ReadResponse(fd, pending);
  auto r2 = ReadResponse(fd, pending);
  EXPECT_EQ(r1.Body, "hello a");
  EXPECT_EQ(r2.Body, "abc");
  ASSERT_TRUE(SendAll(fd, "GET /hello?name=c HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  auto r3 = ReadResponse(fd, pending);
  EXPECT_EQ(r3.Body, "hello c");
  EXPECT_EQ(r3.Headers["connection"], "close");
  EXPECT_TRUE(ClosedByPeer(fd));
  ::close(fd);

  // HTTP/1.0 without keep-alive: one answer, then the server closes.
  fd = Dial(s.Addr);
  pending.clear();
  ASSERT_TRUE(SendAll(fd, "GET /hello HTTP/1.0\r\n\r\n"));
  auto r4 = ReadResponse(fd, pending);
  EXPECT_EQ(r4.Status, 200);
  EXPECT_TRUE(ClosedByPeer(fd));
  ::close(fd);
}

// "100 Continue" goes only to a client still waiting to send its body.
TEST(Server, ExpectContinueGetsAnInterimAnswerOnlyBeforeTheBody) {
  Running s(EchoRouter());
  const std::string length = "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n";
  const std::string chunked =
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n";
  struct Case {
    const char* Name;
    std::string First, Then;  // sent before and after the first answer
    bool Interim;
  } cases[] = {
      {"a declared length, head alone", length, "hi", true},
      {"a declared length, body with the head", length + "hi", "", false},
      {"chunked, head alone", chunked, "2\r\nhi\r\n0\r\n\r\n", true},
      {"chunked, body with the head", chunked + "2\r\nhi\r\n0\r\n\r\n", "", false},
      {"chunked, some of the body with the head", chunked + "2\r\nhi\r\n", "0\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    int fd = Dial(s.Addr);
    ASSERT_GE(fd, 0);
    std::string pending;
    ASSERT_TRUE(SendAll(fd, c.First));
    if (c.Interim) {
      EXPECT_EQ(ReadResponse(fd, pending).Status, 100);
    }
    ASSERT_TRUE(SendAll(fd, c.Then));
    auto r = ReadResponse(fd, pending);
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Body, "hi");
    ::close(fd);
  }
}

TEST(Server, RefusesBadAndOversizedRequests) {
  ServerOptions opts;
  opts.MaxBodyBytes = 1000;
  opts.MaxHeaderBytes = 2000;
  Running s(EchoRouter(), opts);

  struct Case {
    std::string Raw;
    int Status;
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET /hello HTTP/1.1\r\nHost: t\r\nBad Header\r\n\r\n", 400},
      {"GET nopath HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5000\r\n\r\n", 413},
      {"GET /hello HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(4000, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Raw.substr(0, 40));
    int fd = Dial(s.Addr);
    ASSERT_GE(fd, 0);
    std::string pending;
    SendAll(fd, c.Raw);
    auto r = ReadResponse(fd, pending);
    EXPECT_EQ(r.Status, c.Status);
    EXPECT_TRUE(ClosedByPeer(fd));
    ::close(fd);
  }
  EXPECT_EQ(SendRequest(s.Addr, "GET", "/hello").Status, 200);
}

TEST(Server, SlowClientsAreCutOff) {
  ServerOptions opts;
  opts.ReadHeaderTimeout = 200ms;
  opts.ReadTimeout = 400ms;
  opts.IdleTimeout = 300ms;
  Running s(EchoRouter(), opts);

  // Never sends anything.
  int fd = Dial(s.Addr);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(ClosedByPeer(fd));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  ::close(fd);

  // Headers never finished.
  fd = Dial(s.Addr);
  SendAll(fd, "GET /hello HTTP/1.1\r\nHost: t\r\n");
  EXPECT_TRUE(ClosedByPeer(fd));
  ::close(fd);

  // Body never finished: the read timeout ends it.
  fd = Dial(s.Addr);
  SendAll(fd, "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nab");
  EXPECT_TRUE(ClosedByPeer(fd));
  ::close(fd);

  // A kept-alive connection that stays idle.
  fd = Dial(s.Addr);
  std::string pending;
  SendAll(fd, "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(ReadResponse(fd, pending).Status, 200);
  EXPECT_TRUE(ClosedByPeer(fd));
  ::close(fd);
}

TEST(Server, ListenErrors) {
  Server a(EchoRouter());
  ASSERT_TRUE(a.Listen("127.0.0.1:0"));
  Server b(EchoRouter());
  auto st = b.Listen(a.Address());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "listen tcp " + a.Address() + ": bind: address already in use");

  Server c(EchoRouter());
  st = c.Listen("no-port");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "listen tcp: address no-port: missing port in address");
  Server d(EchoRouter());
  EXPECT_FALSE(d.Listen(":99999"));
  Server e(EchoRouter());
  EXPECT_FALSE(e.Serve());  // nothing to serve on
}

TEST(Server, ListensOnAllInterfacesWithAnEmptyHost) {
  Server s(EchoRouter());
  ASSERT_TRUE(s.Listen(":0"));
  std::string bound = s.Address();
  std::string port = bound.substr(bound.rfind(':') + 1);
  ASSERT_TRUE(s.Start());
  auto r = SendRequest("127.0.0.1:" + port, "GET", "/hello");
  EXPECT_EQ(r.Status, 200);
  EXPECT_TRUE(s.Shutdown(5s));
}

TEST(Server, GracefulShutdownLetsTheRequestInFlightFinish) {
  std::promise<void> entered;
  std::atomic<bool> finished{false};
  Router r;
  r.Get("/slow", [&](Request&, Response& res) {
    entered.set_value();
    std::this_thread::sleep_for(700ms);
    finished = true;
    res.Write(200, "slow done");
  });
  r.Get("/fast", [](Request&, Response& res) { res.Write(200, "fast"); });
  Running s(r.Handler());

  // An idle kept-alive connection, which the shutdown closes.
  int idle = Dial(s.Addr);
  std::string pending;
  SendAll(idle, "GET /fast HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_EQ(ReadResponse(idle, pending).Status, 200);

  auto slow = std::async(std::launch::async, [&] { return SendRequest(s.Addr, "GET", "/slow"); });
  entered.get_future().wait();

  auto t0 = std::chrono::steady_clock::now();
  auto shut = std::async(std::launch::async, [&] { return s.Srv.Shutdown(5s); });
  // New connections are refused once the listener is closed.
  bool refused = false;
  for (int i = 0; i < 1000 && !refused; ++i) {  // a busy machine may be slow to close it
    int fd = Dial(s.Addr);
    refused = fd < 0;
    if (fd >= 0) ::close(fd);
    if (!refused) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(ClosedByPeer(idle));
  ::close(idle);

  auto res = slow.get();
  EXPECT_TRUE(res.Ok);
  EXPECT_EQ(res.Status, 200);
  EXPECT_EQ(res.Body, "slow done");
  auto st = shut.get();
  EXPECT_TRUE(st);
  EXPECT_TRUE(finished);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(s.Srv.ActiveRequests(), 0u);
  EXPECT_TRUE(s.Srv.Shutdown(5s));  // again: same result, at once
}

TEST(Server, ShutdownLimitEndsHandlerContexts) {
  std::promise<void> entered;
  Router r;
  r.Get("/stuck", [&](Request& req, Response& res) {
    entered.set_value();
    req.Context.WaitFor(30s);  // returns once the server cuts it
    res.Write(200, "late");
  });
  Running s(r.Handler());
  int fd = Dial(s.Addr);
  SendAll(fd, "GET /stuck HTTP/1.1\r\nHost: t\r\n\r\n");
  entered.get_future().wait();

  auto t0 = std::chrono::steady_clock::now();
  auto st = s.Srv.Shutdown(200ms);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "context deadline exceeded");
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(ClosedByPeer(fd));  // cut without an answer
  ::close(fd);
}

TEST(Server, AClientThatGoesAwayEndsItsHandlersContext) {
  std::promise<void> entered;
  std::promise<bool> ended_early;
  Router r;
  r.Get("/slow", [&](Request& req, Response& res) {
    entered.set_value();
    ended_early.set_value(req.Context.WaitFor(10s));
    res.Write(200, "late");
  });
  Running s(r.Handler());
  int fd = Dial(s.Addr);
  SendAll(fd, "GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  entered.get_future().wait();
  auto t0 = std::chrono::steady_clock::now();
  ::close(fd);
  EXPECT_TRUE(ended_early.get_future().get());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(s.Srv.Shutdown(5s));
}

TEST(Server, RequestsSentDuringASlowHandlerAreAnsweredInOrder) {
  std::atomic<bool> canceled{false};
  Router r;
  r.Get("/slow", [&](Request& req, Response& res) {
    std::this_thread::sleep_for(300ms);
    canceled = req.Context.Done();
    res.Write(200, "slow");
  });
  r.Get("/fast", [](Request&, Response& res) { res.Write(200, "fast"); });
  Running s(r.Handler());
  int fd = Dial(s.Addr);
  std::string pending;
  ASSERT_TRUE(SendAll(fd, "GET /slow HTTP/1.1\r\nHost: t\r\n\r\n"));
  std::this_thread::sleep_for(100ms);  // the handler runs; the next request arrives meanwhile
  ASSERT_TRUE(SendAll(fd, "GET /fast HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r1 = ReadResponse(fd, pending);
  auto r2 = ReadResponse(fd, pending);
  EXPECT_EQ(r1.Body, "slow");
  EXPECT_EQ(r2.Body, "fast");
  EXPECT_FALSE(canceled.load());
  // The connection is still usable afterwards.
  ASSERT_TRUE(SendAll(fd, "GET /fast HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(ReadResponse(fd, pending).Body, "fast");
  ::close(fd);
}

TEST(Server, CloseAndDestroyWithoutServing) {
  { Server never(EchoRouter()); }
  {
    // Shut down before the serving task got to listen: it ends quietly.
    Server early(EchoRouter());
    EXPECT_TRUE(early.Shutdown(5s));
    EXPECT_TRUE(early.ListenAndServe("127.0.0.1:0"));
    auto st = early.Listen("127.0.0.1:0");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(base::ErrorKind::Canceled));
  }
  {
    Server listening(EchoRouter());
    ASSERT_TRUE(listening.Listen("127.0.0.1:0"));
  }
  {
    Running s(EchoRouter());
    EXPECT_EQ(SendRequest(s.Addr, "GET", "/hello").Status, 200);
    s.Srv.Close();
    s.Srv.Close();
    EXPECT_LT(Dial(s.Addr), 0);
  }
}

TEST(Server, ServeOnTheCallingThreadEndsAtShutdown) {
  Server s(EchoRouter());
  ASSERT_TRUE(s.Listen("127.0.0.1:0"));
  std::string addr = s.Address();
  std::thread serving([&] { EXPECT_TRUE(s.Serve()); });
  EXPECT_EQ(SendRequest(addr, "GET", "/hello").Status, 200);
  EXPECT_TRUE(s.Shutdown(5s));
  serving.join();
}

// Shutdown from another thread must find the thread Start made, however soon
// it comes: the stopper synchronises with nothing but the server itself.
TEST(Server, ShutdownFromAnotherThreadRightAfterStartJoinsTheServingThread) {
  Server s(EchoRouter());
  ASSERT_TRUE(s.Listen("127.0.0.1:0"));
  const std::string addr = s.Address();
  std::thread stopper([&s, addr] {
    // Queued on the listener until serving begins.
    EXPECT_EQ(SendRequest(addr, "GET", "/hello").Status, 200);
    EXPECT_TRUE(s.Shutdown(5s));
  });
  EXPECT_TRUE(s.Start());
  stopper.join();
  EXPECT_LT(Dial(addr), 0);
}

TEST(Server, ManyConcurrentClients) {
  ServerOptions opts;
  opts.MaxHandlerThreads = 4;
  opts.ExtraIoThreads = 1;
  Running s(EchoRouter(), opts);
  std::vector<std::future<int>> results;
  for (int i = 0; i < 32; ++i)
    results.push_back(std::async(std::launch::async, [&, i] {
      int ok = 0;
      for (int k = 0; k < 10; ++k) {
        auto r = SendRequest(s.Addr, "POST", "/echo", "body" + std::to_string(i * 100 + k));
        ok += r.Status == 200 && r.Body == "body" + std::to_string(i * 100 + k);
      }
      return ok;
    }));
  int total = 0;
  for (auto& f : results) total += f.get();
  EXPECT_EQ(total, 320);
}

}  // namespace
}  // namespace quorvane::http

namespace quorvane::http {
namespace {

// Reads whatever the server sends until it closes (or the read times out).
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Route-dependent body limits, with the refusal shaped for one subtree.
ServerOptions LimitedOptions() {
  ServerOptions opts;
  opts.BodyLimit = [](const Request& req) -> size_t { return req.Path == "/echo" ? 1000 : 16; };
  opts.Refusal = [](const Request& req, Response& res) {
    if (req.Path == "/echo") res.Write(400, "{\"error\":\"invalid request body\"}\n", "application/json");
  };
  return opts;
}

TEST(ServerLimits, BodiesAreBoundedByRouteAndRefusedBeforeTheyAreRead) {
  Running s(EchoRouter(), LimitedOptions());
  struct Case {
    std::string Name, Head;  // only the head is sent: a refusal must not wait for the body
    int Status;
    std::string Body;
  } cases[] = {
      {"declared over the route's limit", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1001\r\n\r\n", 400,
       "{\"error\":\"invalid request body\"}\n"},
      {"declared over the small limit elsewhere", "POST /hello HTTP/1.1\r\nHost: t\r\nContent-Length: 17\r\n\r\n", 413,
       "413 Request Entity Too Large\n"},
      {"with 100-continue asked",
       "POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5000\r\n\r\n", 400,
       "{\"error\":\"invalid request body\"}\n"},
      {"far over every limit", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 99999999999\r\n\r\n", 400,
       "{\"error\":\"invalid request body\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    int fd = Dial(s.Addr);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, c.Head));
    std::string raw = ReadAll(fd);
    ::close(fd);
    int status = std::atoi(raw.c_str() + 9);
    EXPECT_EQ(status, c.Status) << raw;
    EXPECT_TRUE(raw.ends_with("\r\n\r\n" + c.Body)) << raw;
    EXPECT_NE(raw.find("Connection: close"), std::string::npos) << raw;
    // The status line says what the body says.
    if (c.Status == 413) {
      EXPECT_TRUE(raw.starts_with("HTTP/1.1 413 Request Entity Too Large\r\n")) << raw;
    }
  }

  // A chunked body is cut off once it passes the limit.
  int fd = Dial(s.Addr);
  ASSERT_GE(fd, 0);
  std::string chunk(600, 'c');
  ASSERT_TRUE(SendAll(fd, "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n258\r\n" + chunk +
                              "\r\n258\r\n" + chunk + "\r\n"));
  std::string pending;
  auto r = ReadResponse(fd, pending);
  EXPECT_EQ(r.Status, 400);
  EXPECT_TRUE(ClosedByPeer(fd));
  ::close(fd);

  // Within the limits everything is served as before.
  EXPECT_EQ(SendRequest(s.Addr, "POST", "/echo", std::string(1000, 'e')).Body, std::string(1000, 'e'));
  fd = Dial(s.Addr);
  pending.clear();
  ASSERT_TRUE(SendAll(fd,
                      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                      "3\r\nabc\r\n0\r\n\r\n"));
  r = ReadResponse(fd, pending);
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "abc");
  ::close(fd);
}

TEST(ServerLimits, TransferCodingsOtherThanOneFinalChunkedAreRefusedAndTheConnectionEnds) {
  Running s(EchoRouter());
  // The body is a request of its own: read as "no body", it would be served next.
  const std::string smuggled = "GET /hello?name=smuggled HTTP/1.1\r\nHost: t\r\n\r\n";
  struct Case {
    std::string Fields;
    int Version;
    int Status;
  } cases[] = {
      {"Transfer-Encoding: xchunked\r\n", 11, 400},
      {"Transfer-Encoding: chunked, identity\r\n", 11, 400},
      {"Transfer-Encoding: identity\r\n", 11, 400},
      {"Transfer-Encoding: ,\r\n", 11, 400},
      {"Transfer-Encoding: identity\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n", 11, 400},
      {"Transfer-Encoding: gzip, chunked\r\n", 11, 501},
      {"Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n", 11, 501},
      {"Transfer-Encoding: chunked\r\n", 10, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Fields);
    int fd = Dial(s.Addr);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(
        fd, "POST /echo HTTP/1." + std::to_string(c.Version % 10) + "\r\nHost: t\r\n" + c.Fields + "\r\n" + smuggled));
    std::string raw = ReadAll(fd);
    ::close(fd);
    EXPECT_EQ(std::atoi(raw.c_str() + 9), c.Status) << raw;
    EXPECT_EQ(raw.find("smuggled"), std::string::npos) << raw;
    EXPECT_EQ(raw.find("HTTP/1.1", 1), std::string::npos) << "a second answer: " << raw;
  }
}

TEST(ServerLimits, AnEarlyAnswerIsReadByAClientStillSendingItsBody) {
  Running s(EchoRouter(), LimitedOptions());
  // Far more than the socket buffers hold: without the server reading on,
  // the client's sending would fail with a reset before it got to read.
  const size_t size = size_t{8} << 20;
  int fd = Dial(s.Addr);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(SendAll(fd, "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
                              std::string(size, 'b')));
  std::string pending;
  auto r = ReadResponse(fd, pending);
  EXPECT_TRUE(r.Ok);
  EXPECT_EQ(r.Status, 400);
  EXPECT_EQ(r.Body, "{\"error\":\"invalid request body\"}\n");
  ::close(fd);
}

// Sends `raw` from a thread of its own (the server may stop reading it) while
// this one reads the answer; then whether the server ended the connection.
struct Exchanged {
  int Status = 0;
  std::string Body;
  bool Closed = false;
};
Exchanged ExchangeWhileSending(const std::string& addr, const std::string& raw) {
  Exchanged out;
  int fd = Dial(addr);
  if (fd < 0) return out;
  std::thread sender([fd, &raw] { SendAll(fd, raw); });
  std::string pending;
  auto r = ReadResponse(fd, pending);
  out.Status = r.Status;
  out.Body = r.Body;
  out.Closed = r.Status >= 400 && ClosedByPeer(fd);  // a kept-alive one would wait
  ::shutdown(fd, SHUT_RDWR);                         // ends a send still blocked
  sender.join();
  ::close(fd);
  return out;
}

TEST(ServerLimits, ChunkedBodiesCostNoMoreThanAHead) {
  Running s(EchoRouter());
  const std::string head = "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n";
  auto fields = [](size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += "a: b\r\n";
    return out;
  };
  struct Case {
    const char* Name;
    std::string Raw;
    int Status;
    bool Closed;
  } cases[] = {
      {"a trailer within the limits", head + "\r\n5\r\nhello\r\n0\r\nA: b\r\n\r\n", 200, false},
      // Host, Transfer-Encoding and 98 fields: the head's 100 with the trailer.
      {"trailer fields up to the head's limit", head + fields(96) + "\r\n1\r\nx\r\n0\r\n" + fields(2) + "\r\n", 200,
       false},
      {"one trailer field over the head's limit", head + fields(96) + "\r\n1\r\nx\r\n0\r\n" + fields(3) + "\r\n", 431,
       true},
      {"20 MB of short trailer fields", head + "\r\n1\r\nx\r\n0\r\n" + fields(20u << 20 >> 3) + "\r\n", 431, true},
      {"a chunk-size line of 64 MB that never ends", head + "\r\n1;e=" + std::string(64u << 20, 'a'), 400, true},
      {"a chunk-size line with a long extension", head + "\r\n1;e=" + std::string(5000, 'a') + "\r\nx\r\n0\r\n\r\n",
       400, true},
      {"a chunk that is not hex", head + "\r\nzz\r\nx\r\n0\r\n\r\n", 400, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto got = ExchangeWhileSending(s.Addr, c.Raw);
    EXPECT_EQ(got.Status, c.Status);
    EXPECT_EQ(got.Closed, c.Closed);
    if (c.Status == 200) {
      EXPECT_TRUE(got.Body == "hello" || got.Body == "x") << got.Body;
    }
  }
  EXPECT_EQ(SendRequest(s.Addr, "GET", "/hello").Status, 200);
}

TEST(Server, AnHTTP11RequestNamesItsHostOnce) {
  Running s(EchoRouter());
  struct Case {
    const char* Name;
    std::string Raw;
    int Status;
  } cases[] = {
      {"HTTP/1.1 with one Host", "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n", 200},
      {"HTTP/1.1 without Host", "GET /hello HTTP/1.1\r\n\r\n", 400},
      {"HTTP/1.1 with two Host fields", "GET /hello HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", 400},
      {"HTTP/1.1 with two equal Host fields", "GET /hello HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", 400},
      {"HTTP/1.0 without Host", "GET /hello HTTP/1.0\r\n\r\n", 200},
      {"HTTP/1.0 with two Host fields", "GET /hello HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto got = ExchangeWhileSending(s.Addr, c.Raw);
    EXPECT_EQ(got.Status, c.Status);
    if (c.Status == 400) {
      EXPECT_TRUE(got.Closed);
    }
  }
}

// A handler that waits until released, counting who is inside.
struct Gate {
  std::mutex Mu;
  std::condition_variable Cv;
  bool Open = false;
  int Inside = 0;
  void Wait() {
    std::unique_lock lk(Mu);
    ++Inside;
    Cv.notify_all();
    Cv.wait(lk, [&] { return Open; });
  }
  void WaitInside(int n) {
    std::unique_lock lk(Mu);
    Cv.wait(lk, [&] { return Inside >= n; });
  }
  void Release() {
    std::lock_guard lk(Mu);
    Open = true;
    Cv.notify_all();
  }
};

// GET /slow waits at the gate, then answers "done".
void GatedRoute(Router& r, Gate& gate) {
  r.Get("/slow", [&gate](Request&, Response& res) {
    gate.Wait();
    res.Write(200, "done");
  });
}

// Bodies count from before they are read until their handler returns; one
// that does not fit is refused before it is read, and none taken in is cut.
TEST(ServerLimits, BodiesTogetherHoldNoMoreThanTheirBound) {
  Gate gate;
  Router r;
  r.Post("/echo", [](Request& req, Response& res) { res.Write(200, req.Body); });
  r.Post("/hold", [&gate](Request& req, Response& res) {
    gate.Wait();
    res.Write(200, std::to_string(req.Body.size()));
  });
  ServerOptions opts;
  opts.MaxPendingBodyBytes = 100u << 10;
  opts.BodyLimit = [](const Request&) -> size_t { return 64u << 10; };  // what a chunked body counts
  opts.Refusal = [](const Request&, Response& res) {
    if (res.Status == 503) res.Write(503, "{\"error\":\"server busy\"}\n", "application/json");
  };
  Running s(r.Handler(), opts);
  struct ReleaseAtEnd {
    Gate& G;
    ~ReleaseAtEnd() { G.Release(); }
  } release_at_end{gate};

  const size_t size = 40u << 10;
  const std::string body(size, 'b');
  auto head = [&](const char* path) {
    return std::string("POST ") + path +
           " HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
  };
  // Asked for its body once it is counted.
  auto counted = [&](int fd, const char* path, std::string& pending) {
    return SendAll(fd, head(path)) && ReadResponse(fd, pending).Status == 100;
  };
  // One body arriving, all but its last byte sent, and one its handler holds.
  int arriving = Dial(s.Addr);
  std::string arriving_pending;
  ASSERT_TRUE(counted(arriving, "/echo", arriving_pending));
  ASSERT_TRUE(SendAll(arriving, body.substr(1)));
  int held = Dial(s.Addr);
  std::string held_pending;
  ASSERT_TRUE(counted(held, "/hold", held_pending));
  ASSERT_TRUE(SendAll(held, body));
  gate.WaitInside(1);

  struct Case {
    const char* Name;
    std::string Raw;
    int Status;
  } full[] = {
      {"a declared length past what is left", head("/echo"), 503},
      {"a chunked body, counted at its limit",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 503},
      {"a small body, not counted", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc", 200},
  };
  for (const auto& c : full) {
    SCOPED_TRACE(c.Name);
    auto got = ExchangeWhileSending(s.Addr, c.Raw);
    EXPECT_EQ(got.Status, c.Status);
    if (c.Status == 503) {
      EXPECT_EQ(got.Body, "{\"error\":\"server busy\"}\n");
      EXPECT_TRUE(got.Closed);
    }
  }

  // Both bodies taken in are served whole, and their room comes back.
  ASSERT_TRUE(SendAll(arriving, body.substr(0, 1)));
  auto echoed = ReadResponse(arriving, arriving_pending);
  EXPECT_EQ(echoed.Status, 200);
  EXPECT_EQ(echoed.Body, body);
  gate.Release();
  EXPECT_EQ(ReadResponse(held, held_pending).Body, std::to_string(size));
  ::close(held);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    int fd = Dial(s.Addr);
    std::string pending;
    ASSERT_TRUE(counted(fd, "/echo", pending));
    ASSERT_TRUE(SendAll(fd, body));
    EXPECT_EQ(ReadResponse(fd, pending).Body, body);
    ::close(fd);
  }
  ::close(arriving);
  // A client that leaves in the middle of its body gives its room back.
  const std::string chunked =
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
  int leaving = Dial(s.Addr);
  std::string leaving_pending;
  ASSERT_TRUE(counted(leaving, "/echo", leaving_pending));
  ASSERT_TRUE(SendAll(leaving, body.substr(size / 2)));
  EXPECT_EQ(ExchangeWhileSending(s.Addr, chunked).Status, 503);
  ::close(leaving);
  bool taken = false;
  for (int i = 0; i < 200 && !taken; ++i) {
    taken = ExchangeWhileSending(s.Addr, chunked).Status == 200;
    if (!taken) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(taken);
}

TEST(ServerLimits, ProbesAnswerWhileEveryHandlerWaitsAndRequestsBeyondTheQueueGet503) {
  Gate gate;
  Router r;
  GatedRoute(r, gate);
  r.Get("/health", [](Request&, Response& res) { res.Write(200, "ok"); });
  ServerOptions opts;
  opts.MaxHandlerThreads = 2;
  opts.MaxQueuedRequests = 1;
  opts.Inline = [](const Request& req) { return req.Path == "/health"; };
  opts.Refusal = [](const Request&, Response& res) {
    if (res.Status == 503) res.Write(503, "{\"error\":\"server busy\"}\n", "application/json");
  };
  Running s(r.Handler(), opts);

  std::vector<int> waiting;
  auto send_slow = [&] {
    int fd = Dial(s.Addr);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(SendAll(fd, "GET /slow HTTP/1.1\r\nHost: t\r\n\r\n"));
    waiting.push_back(fd);
  };
  send_slow();
  send_slow();
  gate.WaitInside(2);  // both handler threads taken
  send_slow();         // the one place in the queue

  // The probe needs no handler thread.
  auto health = SendRequest(s.Addr, "GET", "/health");
  EXPECT_EQ(health.Status, 200);
  EXPECT_EQ(health.Body, "ok");

  // No room left: refused at once, in the shape the server was given.
  auto busy = SendRequest(s.Addr, "GET", "/slow");
  EXPECT_EQ(busy.Status, 503);
  EXPECT_EQ(busy.Body, "{\"error\":\"server busy\"}\n");

  gate.Release();
  for (int fd : waiting) {
    std::string pending;
    auto done = ReadResponse(fd, pending);
    EXPECT_EQ(done.Status, 200);
    ::close(fd);
  }
}

TEST(ServerLimits, ConnectionsBeyondTheCapAreAnswered503AndClosed) {
  Gate gate;
  Router r;
  GatedRoute(r, gate);
  r.Get("/hello", [](Request&, Response& res) { res.Write(200, "hello"); });
  ServerOptions opts;
  opts.MaxConnections = 3;
  Running s(r.Handler(), opts);
  // Busy connections: nothing idle to make room with.
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) {
    int fd = Dial(s.Addr);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "GET /slow HTTP/1.1\r\nHost: t\r\n\r\n"));
    held.push_back(fd);
    gate.WaitInside(i + 1);  // known to the server before the next comes
  }
  int extra = Dial(s.Addr);
  ASSERT_GE(extra, 0);
  std::string raw = ReadAll(extra);
  ::close(extra);
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 503 ")) << raw;

  gate.Release();
  for (int fd : held) ::close(fd);
  // Room again once they are gone.
  bool served = false;
  for (int i = 0; i < 200 && !served; ++i) {
    served = SendRequest(s.Addr, "GET", "/hello").Status == 200;
    if (!served) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(served);
}

// Lines a once-a-second log throttle may let through from `since` until now.
size_t LinesAllowedSince(std::chrono::steady_clock::time_point since) {
  auto span = std::chrono::steady_clock::now() - since;
  return 1 + static_cast<size_t>(std::chrono::duration_cast<std::chrono::seconds>(span).count());
}

// A served request on its own kept-alive connection, left open.
int ServedAndKept(const std::string& source, const std::string& addr) {
  int fd = qvtest::DialFrom(source, addr);
  std::string pending;
  if (fd < 0 || !SendAll(fd, "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n") || ReadResponse(fd, pending).Status != 200) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

TEST(ServerLimits, NearTheCapTheConnectionIdleLongestMakesRoom) {
  ServerOptions opts;
  opts.MaxConnections = 4;  // room is made from the fourth on
  opts.IdleTimeout = 60s;   // nothing goes by itself while the test runs
  Running s(EchoRouter(), opts);
  std::vector<int> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(ServedAndKept("127.0.0.1", s.Addr));
    ASSERT_GE(idle.back(), 0) << i;
  }
  // Served at once, and the oldest idle connection is closed for it.
  int fresh = ServedAndKept("127.0.0.1", s.Addr);
  EXPECT_GE(fresh, 0);
  EXPECT_TRUE(ClosedByPeer(idle[0]));
  // The others are still served.
  for (size_t i = 1; i < idle.size(); ++i) {
    std::string pending;
    EXPECT_TRUE(SendAll(idle[i], "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_EQ(ReadResponse(idle[i], pending).Status, 200) << i;
  }
  for (int fd : idle) ::close(fd);
  if (fresh >= 0) ::close(fresh);
}

// Opens a connection that sends a head and the first byte of a long body,
// then nothing more.
int SendingSlowly(const std::string& source, const std::string& addr) {
  int fd = qvtest::DialFrom(source, addr);
  if (fd >= 0 && !SendAll(fd, "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\nb")) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Waits until the server reads, runs or answers at least `n` requests at once.
bool WaitActive(const Server& srv, size_t n) {
  for (int i = 0; i < 1000; ++i) {
    if (srv.ActiveRequests() >= n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(ServerLimits, NearTheCapIdleConnectionsGoFirstThenTheSlowestSendersAndNoAnswerIsCut) {
  Gate gate;
  Router r;
  GatedRoute(r, gate);
  const std::string big(8u << 20, 'd');
  r.Get("/big", [&big](Request&, Response& res) { res.Write(200, big); });
  r.Get("/hello", [](Request&, Response& res) { res.Write(200, "hello"); });
  ServerOptions opts;
  opts.MaxConnections = 32;      // room is made from the 28th on
  opts.ReadHeaderTimeout = 60s;  // nothing goes by itself while the test runs
  opts.ReadTimeout = 60s;
  opts.IdleTimeout = 60s;
  opts.WriteTimeout = 60s;
  Running s(r.Handler(), opts);
  struct ReleaseAtEnd {
    Gate& G;
    ~ReleaseAtEnd() { G.Release(); }
  } release_at_end{gate};  // a failed assertion leaves no handler waiting

  // The oldest connection, each from an address of its own: a long answer
  // its client does not read yet, through a small window, so that the
  // answer is still being written.
  int download = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(download, 0);
  int window = 4096;
  ::setsockopt(download, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  timeval read_limit{10, 0};
  ::setsockopt(download, SOL_SOCKET, SO_RCVTIMEO, &read_limit, sizeof read_limit);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(s.Addr.substr(s.Addr.rfind(':') + 1))));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(download, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ASSERT_TRUE(SendAll(download, "GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));
  std::string pending;
  char first[4096];
  ssize_t got = ::recv(download, first, sizeof first, 0);
  ASSERT_GT(got, 0);
  pending.append(first, static_cast<size_t>(got));
  // Two requests still arriving: the older has sent ten times as much.
  int sent_more = qvtest::DialFrom("127.0.0.21", s.Addr);
  ASSERT_GE(sent_more, 0);
  ASSERT_TRUE(
      SendAll(sent_more, "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n" + std::string(10000, 'b')));
  int sent_less = SendingSlowly("127.0.0.22", s.Addr);
  ASSERT_GE(sent_less, 0);
  // A kept-alive connection waiting for its next request, the youngest.
  int idle = ServedAndKept("127.0.0.23", s.Addr);
  ASSERT_GE(idle, 0);
  // Handlers running fill the rest up to where room is made.
  std::vector<int> handled;
  auto handle = [&](int n) {
    for (int i = 0; i < n; ++i) {
      handled.push_back(qvtest::DialFrom("127.0.0.24", s.Addr));
      ASSERT_GE(handled.back(), 0);
      ASSERT_TRUE(SendAll(handled.back(), "GET /slow HTTP/1.1\r\nHost: t\r\n\r\n"));
      gate.WaitInside(static_cast<int>(handled.size()));
    }
  };
  handle(24);
  ASSERT_TRUE(WaitActive(s.Srv, 27));  // all but the idle one are in a request

  // Each newcomer closes one: the idle one, then the one that has sent
  // least for its age, then the other; then none is left but the download,
  // which goes on to its end.
  for (int victim : {idle, sent_less, sent_more}) {
    handle(1);
    EXPECT_TRUE(ClosedByPeer(victim));
  }
  handle(1);
  window = 4 << 20;
  ::setsockopt(download, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  auto answer = ReadResponse(download, pending);
  EXPECT_TRUE(answer.Ok);
  EXPECT_EQ(answer.Body.size(), big.size());
  gate.Release();
  for (int fd : handled) {
    std::string rest;
    EXPECT_EQ(ReadResponse(fd, rest).Status, 200);
    ::close(fd);
  }
  for (int fd : {download, sent_more, sent_less, idle}) ::close(fd);
}

TEST(ServerLimits, AFewClientsSendingSlowlyCannotKeepOthersOut) {
  ServerOptions opts;
  opts.MaxConnections = 32;
  opts.MaxConnectionsPerClient = 8;
  opts.ReadHeaderTimeout = 60s;
  opts.ReadTimeout = 60s;
  Running s(EchoRouter(), opts);
  // Four addresses take every connection they may, and open a new one as
  // soon as one of theirs is closed.
  std::atomic<bool> stop{false};
  std::vector<std::thread> floods;
  for (int a = 0; a < 4; ++a)
    floods.emplace_back([&, a] {
      std::string source = "127.0.1." + std::to_string(10 + a);
      std::vector<int> fds;
      while (!stop.load()) {
        std::erase_if(fds, [](int fd) {
          char c;
          if (::recv(fd, &c, 1, MSG_DONTWAIT) != 0) return false;
          ::close(fd);
          return true;
        });
        if (fds.size() < 8) {
          int fd = SendingSlowly(source, s.Addr);
          if (fd >= 0) fds.push_back(fd);
        } else {
          std::this_thread::sleep_for(5ms);
        }
      }
      for (int fd : fds) ::close(fd);
    });
  ASSERT_TRUE(WaitActive(s.Srv, 28));  // the flood holds all it can
  int served = 0;
  for (int i = 0; i < 20; ++i) served += SendRequest(s.Addr, "GET", "/hello").Status == 200 ? 1 : 0;
  stop = true;
  for (auto& t : floods) t.join();
  EXPECT_EQ(served, 20);
}

TEST(ServerLimits, OneClientCannotTakeEveryConnection) {
  ServerOptions opts;
  opts.MaxConnections = 64;
  opts.MaxConnectionsPerClient = 2;
  opts.IdleTimeout = 60s;
  std::vector<std::string> logged;
  std::mutex log_mu;
  opts.ErrorLog = [&](std::string_view line) {
    std::lock_guard lk(log_mu);
    logged.emplace_back(line);
  };
  Running s(EchoRouter(), opts);
  std::vector<int> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(ServedAndKept("127.0.0.5", s.Addr));
    ASSERT_GE(held.back(), 0);
  }
  auto refusals_began = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {
    int extra = qvtest::DialFrom("127.0.0.5", s.Addr);
    ASSERT_GE(extra, 0);
    std::string raw = ReadAll(extra);
    ::close(extra);
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 503 ")) << raw;
  }
  // Another client is served meanwhile.
  int other = ServedAndKept("127.0.0.6", s.Addr);
  EXPECT_GE(other, 0);
  if (other >= 0) ::close(other);
  {
    std::lock_guard lk(log_mu);
    // One line a second at most: one for the five refusals, or one more for
    // each second they took on a busy machine.
    EXPECT_GE(logged.size(), 1u);
    EXPECT_LE(logged.size(), LinesAllowedSince(refusals_began));
    if (!logged.empty()) {
      EXPECT_NE(logged[0].find("127.0.0.5"), std::string::npos) << logged[0];
    }
  }
  // The client's count goes down as its connections close.
  ::close(held[0]);
  bool served = false;
  for (int i = 0; i < 200 && !served; ++i) {
    int fd = ServedAndKept("127.0.0.5", s.Addr);
    served = fd >= 0;
    if (served) ::close(fd);
    if (!served) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(served);
  ::close(held[1]);
}

TEST(ServerLimits, ClientsAreAddressesAndIPv6Slash64s) {
  auto key = [](const char* a) { return ClientKey(boost::asio::ip::make_address(a)); };
  struct Case {
    const char* A;
    const char* B;
    bool Same;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1", true},
      {"192.0.2.1", "192.0.2.2", false},
      {"::ffff:192.0.2.1", "192.0.2.1", true},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:fffe", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"::1", "::2", true},
  };
  for (const auto& c : cases) EXPECT_EQ(key(c.A) == key(c.B), c.Same) << c.A << " " << c.B;
}

TEST(ServerLimits, OversizedHeadsAreAnsweredOnTheirConnection) {
  Router r;
  r.Get("/hello",
        [](Request& req, Response& res) { res.Write(200, "fields " + std::to_string(req.Headers.Fields().size())); });
  r.Get("/bigheader", [](Request&, Response& res) {
    res.Write(200, "x");
    res.SetHeader("X-Big", std::string(70000, 'v'));
  });
  r.Post("/echo", [](Request& req, Response& res) { res.Write(200, req.Body); });
  auto fields = [](size_t n, std::string_view field) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += std::string(field) + "\r\n";
    return out;
  };
  struct Case {
    const char* Name;
    size_t MaxHeaderBytes;  // 0: the default
    std::string Raw;
    int Status;
  } cases[] = {
      {"fields at the limit", 0, "GET /hello HTTP/1.1\r\nHost: t\r\n" + fields(99, "A: b") + "\r\n", 200},
      {"one field too many", 0, "GET /hello HTTP/1.1\r\nHost: t\r\n" + fields(100, "A: b") + "\r\n", 431},
      {"many tiny fields", 0, "GET /hello HTTP/1.1\r\nHost: t\r\n" + fields(170000, "A: b") + "\r\n", 431},
      {"a 40 KB field", 0, "GET /hello HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(40000, 'a') + "\r\n\r\n", 431},
      {"a 70 KB field under a larger limit", 1 << 20,
       "GET /hello HTTP/1.1\r\nHost: t\r\nAuthorization: Basic " + std::string(70000, 'a') + "\r\n\r\n", 431},
      {"a 70 KB trailer under a larger limit", 1 << 20,
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-T: " +
           std::string(70000, 'a') + "\r\n\r\n",
       431},
      {"a long unknown method", 0, std::string(1000, 'X') + " /hello HTTP/1.1\r\nHost: t\r\n\r\n", 501},
      {"a method longer than the head may be", 0, std::string(100000, 'X') + " /hello HTTP/1.1\r\nHost: t\r\n\r\n",
       501},
      {"a known method", 0, "PATCH /hello HTTP/1.1\r\nHost: t\r\n\r\n", 405},
      {"a response field too large to send", 0, "GET /bigheader HTTP/1.1\r\nHost: t\r\n\r\n", 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ServerOptions opts;
    if (c.MaxHeaderBytes != 0) opts.MaxHeaderBytes = c.MaxHeaderBytes;
    std::atomic<int> lines{0};
    opts.ErrorLog = [&](std::string_view) { lines++; };
    Running s(r.Handler(), opts);
    auto rounds_began = std::chrono::steady_clock::now();
    for (int round = 0; round < 5; ++round) {
      int fd = Dial(s.Addr);
      ASSERT_GE(fd, 0);
      std::string pending;
      SendAll(fd, c.Raw);
      auto got = ReadResponse(fd, pending);
      EXPECT_EQ(got.Status, c.Status) << round;
      ::close(fd);
    }
    // Serving goes on, and repeats do not each leave a line.
    EXPECT_EQ(SendRequest(s.Addr, "GET", "/hello").Status, 200);
    EXPECT_LE(static_cast<size_t>(lines.load()), LinesAllowedSince(rounds_began));
  }
}

}  // namespace
}  // namespace quorvane::http
