#include "http/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "http/router.hpp"
#include "support/http_client.hpp"

namespace quorvane::http {
namespace {

using namespace std::chrono_literals;
using qvtest::closed_by_peer;
using qvtest::dial;
using qvtest::read_response;
using qvtest::request;
using qvtest::send_all;

Handler echo_router() {
  Router r;
  r.Get("/hello", [](Request& req, Response& res) {
    res.write(200, "hello " + req.query("name"), "text/plain; charset=utf-8");
    res.set_header("X-Path", req.path);
  });
  r.Post("/echo", [](Request& req, Response& res) {
    res.write(200, req.body, "application/octet-stream");
    res.set_header("X-Injected", "a\r\nSet-Cookie: evil=1");
  });
  r.Get("/throw", [](Request&, Response& res) {
    res.write(200, "partial");
    throw std::runtime_error("handler fault");
  });
  r.Get("/nocontent", [](Request&, Response& res) { res.write(204, "ignored"); });
  r.Get("/remote", [](Request& req, Response& res) { res.write(200, req.remote_addr); });
  return r.handler();
}

struct Running {
  explicit Running(Handler h, ServerOptions opts = {}) : srv(std::move(h), opts) {
    auto st = srv.Listen("127.0.0.1:0");
    EXPECT_TRUE(st) << (st ? "" : st.error().text());
    addr = srv.address();
    EXPECT_TRUE(srv.Start());
  }
  Server srv;
  std::string addr;
};

TEST(Server, AnswersRequests) {
  Running s(echo_router());

  auto r = request(s.addr, "GET", "/hello?name=world%21");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello world!");
  EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(r.headers["content-length"], "12");
  EXPECT_FALSE(r.headers["date"].empty());

  r = request(s.addr, "GET", "/h%65llo");  // the path is matched decoded
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["x-path"], "/hello");

  r = request(s.addr, "HEAD", "/hello?name=x");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-length"], "7");
  EXPECT_TRUE(r.body.empty());

  std::string big(300000, 'x');
  r = request(s.addr, "POST", "/echo", big);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, big);
  // A header value cannot split the answer.
  EXPECT_EQ(r.headers.count("set-cookie"), 0u);
  EXPECT_EQ(r.headers["x-injected"], "a  Set-Cookie: evil=1");

  r = request(s.addr, "GET", "/missing");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  r = request(s.addr, "DELETE", "/hello");
  EXPECT_EQ(r.status, 405);

  r = request(s.addr, "GET", "/nocontent");
  EXPECT_EQ(r.status, 204);
  EXPECT_TRUE(r.body.empty());

  r = request(s.addr, "GET", "/remote");
  EXPECT_TRUE(r.body.starts_with("127.0.0.1:")) << r.body;
}

TEST(Server, HandlerFaultIsAnEmpty500AndServingGoesOn) {
  std::mutex mu;
  std::vector<std::string> logged;
  ServerOptions opts;
  opts.error_log = [&](std::string_view line) {
    std::lock_guard lk(mu);
    logged.emplace_back(line);
  };
  Running s(echo_router(), opts);
  auto r = request(s.addr, "GET", "/throw");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(r.headers["content-length"], "0");
  EXPECT_EQ(r.headers.count("content-type"), 0u);
  EXPECT_EQ(request(s.addr, "GET", "/hello").status, 200);
  std::lock_guard lk(mu);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("http: panic serving 127.0.0.1:")) << logged[0];
  EXPECT_TRUE(logged[0].ends_with(" GET /throw: handler fault")) << logged[0];
}

TEST(Server, KeepAliveAndPipelining) {
  Running s(echo_router());
  int fd = dial(s.addr);
  ASSERT_GE(fd, 0);
  std::string pending;
  // Two requests in one write, then a third after the answers.
  ASSERT_TRUE(send_all(fd,
                       "GET /hello?name=a HTTP/1.1\r\nHost: t\r\n\r\n"
                       "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc"));
  auto r1 = read_response(fd, pending);
  auto r2 = read_response(fd, pending);
  EXPECT_EQ(r1.body, "hello a");
  EXPECT_EQ(r2.body, "abc");
  ASSERT_TRUE(send_all(fd, "GET /hello?name=c HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  auto r3 = read_response(fd, pending);
  EXPECT_EQ(r3.body, "hello c");
  EXPECT_EQ(r3.headers["connection"], "close");
  EXPECT_TRUE(closed_by_peer(fd));
  ::close(fd);

  // HTTP/1.0 without keep-alive: one answer, then the server closes.
  fd = dial(s.addr);
  pending.clear();
  ASSERT_TRUE(send_all(fd, "GET /hello HTTP/1.0\r\n\r\n"));
  auto r4 = read_response(fd, pending);
  EXPECT_EQ(r4.status, 200);
  EXPECT_TRUE(closed_by_peer(fd));
  ::close(fd);
}

TEST(Server, ExpectContinueGetsAnInterimAnswer) {
  Running s(echo_router());
  int fd = dial(s.addr);
  std::string pending;
  ASSERT_TRUE(send_all(fd, "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = read_response(fd, pending);
  EXPECT_EQ(interim.status, 100);
  ASSERT_TRUE(send_all(fd, "hi"));
  auto r = read_response(fd, pending);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hi");
  ::close(fd);
}

TEST(Server, RefusesBadAndOversizedRequests) {
  ServerOptions opts;
  opts.max_body_bytes = 1000;
  opts.max_header_bytes = 2000;
  Running s(echo_router(), opts);

  struct Case {
    std::string raw;
    int status;
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET /hello HTTP/1.1\r\nHost: t\r\nBad Header\r\n\r\n", 400},
      {"GET nopath HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5000\r\n\r\n", 413},
      {"GET /hello HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(4000, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.substr(0, 40));
    int fd = dial(s.addr);
    ASSERT_GE(fd, 0);
    std::string pending;
    send_all(fd, c.raw);
    auto r = read_response(fd, pending);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(closed_by_peer(fd));
    ::close(fd);
  }
  EXPECT_EQ(request(s.addr, "GET", "/hello").status, 200);
}

TEST(Server, SlowClientsAreCutOff) {
  ServerOptions opts;
  opts.read_header_timeout = 200ms;
  opts.read_timeout = 400ms;
  opts.idle_timeout = 300ms;
  Running s(echo_router(), opts);

  // Never sends anything.
  int fd = dial(s.addr);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(closed_by_peer(fd));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  ::close(fd);

  // Headers never finished.
  fd = dial(s.addr);
  send_all(fd, "GET /hello HTTP/1.1\r\nHost: t\r\n");
  EXPECT_TRUE(closed_by_peer(fd));
  ::close(fd);

  // Body never finished: the read timeout ends it.
  fd = dial(s.addr);
  send_all(fd, "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nab");
  EXPECT_TRUE(closed_by_peer(fd));
  ::close(fd);

  // A kept-alive connection that stays idle.
  fd = dial(s.addr);
  std::string pending;
  send_all(fd, "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(read_response(fd, pending).status, 200);
  EXPECT_TRUE(closed_by_peer(fd));
  ::close(fd);
}

TEST(Server, ListenErrors) {
  Server a(echo_router());
  ASSERT_TRUE(a.Listen("127.0.0.1:0"));
  Server b(echo_router());
  auto st = b.Listen(a.address());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "listen tcp " + a.address() + ": bind: address already in use");

  Server c(echo_router());
  st = c.Listen("no-port");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "listen tcp: address no-port: missing port in address");
  Server d(echo_router());
  EXPECT_FALSE(d.Listen(":99999"));
  Server e(echo_router());
  EXPECT_FALSE(e.Serve());  // nothing to serve on
}

TEST(Server, ListensOnAllInterfacesWithAnEmptyHost) {
  Server s(echo_router());
  ASSERT_TRUE(s.Listen(":0"));
  std::string bound = s.address();
  std::string port = bound.substr(bound.rfind(':') + 1);
  ASSERT_TRUE(s.Start());
  auto r = request("127.0.0.1:" + port, "GET", "/hello");
  EXPECT_EQ(r.status, 200);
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
    res.write(200, "slow done");
  });
  r.Get("/fast", [](Request&, Response& res) { res.write(200, "fast"); });
  Running s(r.handler());

  // An idle kept-alive connection, which the shutdown closes.
  int idle = dial(s.addr);
  std::string pending;
  send_all(idle, "GET /fast HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_EQ(read_response(idle, pending).status, 200);

  auto slow = std::async(std::launch::async, [&] { return request(s.addr, "GET", "/slow"); });
  entered.get_future().wait();

  auto t0 = std::chrono::steady_clock::now();
  auto shut = std::async(std::launch::async, [&] { return s.srv.Shutdown(5s); });
  // New connections are refused once the listener is closed.
  bool refused = false;
  for (int i = 0; i < 1000 && !refused; ++i) {  // a busy machine may be slow to close it
    int fd = dial(s.addr);
    refused = fd < 0;
    if (fd >= 0) ::close(fd);
    if (!refused) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(closed_by_peer(idle));
  ::close(idle);

  auto res = slow.get();
  EXPECT_TRUE(res.ok);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "slow done");
  auto st = shut.get();
  EXPECT_TRUE(st);
  EXPECT_TRUE(finished);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(s.srv.active_requests(), 0u);
  EXPECT_TRUE(s.srv.Shutdown(5s));  // again: same result, at once
}

TEST(Server, ShutdownLimitEndsHandlerContexts) {
  std::promise<void> entered;
  Router r;
  r.Get("/stuck", [&](Request& req, Response& res) {
    entered.set_value();
    req.context.wait_for(30s);  // returns once the server cuts it
    res.write(200, "late");
  });
  Running s(r.handler());
  int fd = dial(s.addr);
  send_all(fd, "GET /stuck HTTP/1.1\r\nHost: t\r\n\r\n");
  entered.get_future().wait();

  auto t0 = std::chrono::steady_clock::now();
  auto st = s.srv.Shutdown(200ms);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "context deadline exceeded");
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(closed_by_peer(fd));  // cut without an answer
  ::close(fd);
}

TEST(Server, AClientThatGoesAwayEndsItsHandlersContext) {
  std::promise<void> entered;
  std::promise<bool> ended_early;
  Router r;
  r.Get("/slow", [&](Request& req, Response& res) {
    entered.set_value();
    ended_early.set_value(req.context.wait_for(10s));
    res.write(200, "late");
  });
  Running s(r.handler());
  int fd = dial(s.addr);
  send_all(fd, "GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  entered.get_future().wait();
  auto t0 = std::chrono::steady_clock::now();
  ::close(fd);
  EXPECT_TRUE(ended_early.get_future().get());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(s.srv.Shutdown(5s));
}

TEST(Server, RequestsSentDuringASlowHandlerAreAnsweredInOrder) {
  std::atomic<bool> canceled{false};
  Router r;
  r.Get("/slow", [&](Request& req, Response& res) {
    std::this_thread::sleep_for(300ms);
    canceled = req.context.done();
    res.write(200, "slow");
  });
  r.Get("/fast", [](Request&, Response& res) { res.write(200, "fast"); });
  Running s(r.handler());
  int fd = dial(s.addr);
  std::string pending;
  ASSERT_TRUE(send_all(fd, "GET /slow HTTP/1.1\r\nHost: t\r\n\r\n"));
  std::this_thread::sleep_for(100ms);  // the handler runs; the next request arrives meanwhile
  ASSERT_TRUE(send_all(fd, "GET /fast HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r1 = read_response(fd, pending);
  auto r2 = read_response(fd, pending);
  EXPECT_EQ(r1.body, "slow");
  EXPECT_EQ(r2.body, "fast");
  EXPECT_FALSE(canceled.load());
  // The connection is still usable afterwards.
  ASSERT_TRUE(send_all(fd, "GET /fast HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(read_response(fd, pending).body, "fast");
  ::close(fd);
}

TEST(Server, CloseAndDestroyWithoutServing) {
  { Server never(echo_router()); }
  {
    // Shut down before the serving task got to listen: it ends quietly.
    Server early(echo_router());
    EXPECT_TRUE(early.Shutdown(5s));
    EXPECT_TRUE(early.ListenAndServe("127.0.0.1:0"));
    auto st = early.Listen("127.0.0.1:0");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(base::ErrorKind::Canceled));
  }
  {
    Server listening(echo_router());
    ASSERT_TRUE(listening.Listen("127.0.0.1:0"));
  }
  {
    Running s(echo_router());
    EXPECT_EQ(request(s.addr, "GET", "/hello").status, 200);
    s.srv.Close();
    s.srv.Close();
    EXPECT_LT(dial(s.addr), 0);
  }
}

TEST(Server, ServeOnTheCallingThreadEndsAtShutdown) {
  Server s(echo_router());
  ASSERT_TRUE(s.Listen("127.0.0.1:0"));
  std::string addr = s.address();
  std::thread serving([&] { EXPECT_TRUE(s.Serve()); });
  EXPECT_EQ(request(addr, "GET", "/hello").status, 200);
  EXPECT_TRUE(s.Shutdown(5s));
  serving.join();
}

TEST(Server, ManyConcurrentClients) {
  ServerOptions opts;
  opts.max_handler_threads = 4;
  opts.extra_io_threads = 1;
  Running s(echo_router(), opts);
  std::vector<std::future<int>> results;
  for (int i = 0; i < 32; ++i)
    results.push_back(std::async(std::launch::async, [&, i] {
      int ok = 0;
      for (int k = 0; k < 10; ++k) {
        auto r = request(s.addr, "POST", "/echo", "body" + std::to_string(i * 100 + k));
        ok += r.status == 200 && r.body == "body" + std::to_string(i * 100 + k);
      }
      return ok;
    }));
  int total = 0;
  for (auto& f : results) total += f.get();
  EXPECT_EQ(total, 320);
}

}  // namespace
}  // namespace quorvane::http
