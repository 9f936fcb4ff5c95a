#pragma once
// A real HTTP server on a loopback port around a handler, for the API tests.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "api/api.hpp"
#include "base/base64.hpp"
#include "http/server.hpp"
#include "support/http_client.hpp"

namespace quorvane::api {

class LiveServer {
 public:
  explicit LiveServer(http::Handler h) : srv_(std::move(h)) {
    auto st = srv_.Listen("127.0.0.1:0");
    EXPECT_TRUE(st.has_value());
    EXPECT_TRUE(srv_.Start().has_value());
  }
  ~LiveServer() { (void)srv_.Shutdown(std::chrono::seconds(5)); }

  std::string Addr() const { return srv_.Address(); }

  qvtest::RawResponse Do(std::string_view method, std::string_view path, std::string_view body = {},
                         std::string_view headers = {}) const {
    return qvtest::SendRequest(Addr(), method, path, body, headers);
  }

 private:
  http::Server srv_;
};

// Accepts one user and password; counts the checks it was asked for.
class FakeAuthenticator final : public Authenticator {
 public:
  base::Result<Operator> Authenticate(const base::Context&, std::string_view user, std::string_view password) override {
    Calls.fetch_add(1);
    if (user == "alice" && password == "s3cret") return Operator{"alice", "alice@example.test", "Alice", true};
    return base::Fail(AuthFailedError());
  }
  std::atomic<int> Calls{0};
};

// A clock the test moves by hand.
class ManualClock {
 public:
  explicit ManualClock(base::Time start = base::Time::FromUnix(1767225600)) : now_(start) {}
  base::Time Now() {
    std::lock_guard lk(mu_);
    return now_;
  }
  void Advance(base::Duration d) {
    std::lock_guard lk(mu_);
    now_ = now_.Add(d);
  }
  Clock Func() {
    return [this] { return Now(); };
  }

 private:
  std::mutex mu_;
  base::Time now_;
};

// The server's in-memory state, for tests.
struct ServerTestAccess {
  static SessionStore& Sessions(Server& s) { return s.sessions_; }
  static RateLimiter& OperatorLimit(Server& s) { return s.op_auth_limit_; }
  static RateLimiter& IssueLimit(Server& s) { return s.issue_limit_; }
  static const std::set<std::string, std::less<>>& Protected(Server& s) { return s.protected_; }
  static void WaitIssued(Server& s) { s.issue_queue_.WaitIdle(); }
  static size_t MailThreads(Server& s) { return s.issue_queue_.Threads(); }
  static http::Handler Wrap(Server& s, http::Handler h) { return s.OperatorAuth(std::move(h)); }
  static http::Handler WrapRecipient(Server& s, http::Handler h) { return s.RecipientAuth(std::move(h)); }
};

// JSON string contents that show nothing though no blank is among them:
// fillers, joiners, variation selectors, controls, marks with nothing to sit
// on, placeholders, code points with no character and private use.
inline constexpr const char* BlankValues[] = {R"(\u3164)",
                                              R"(\u115f)",
                                              R"(\u1160)",
                                              R"(\uffa0)",
                                              R"(\u034f)",
                                              R"(\ufe0f)",
                                              R"(\udb40\udd00)",
                                              R"(\u17b4)",
                                              R"(\u0001)",
                                              "\x7f",
                                              R"(\u3164\u0001\ufe0f)",
                                              R"(\u0301\u20dd)",
                                              R"(\u2800)",
                                              R"(\ufffc)",
                                              R"(\u0378)",
                                              R"(\uffff)",
                                              R"(\ue000\udb80\udc00)"};

// "Authorization: Basic ..." for the user and password.
inline std::string BasicHeader(std::string_view user, std::string_view password) {
  return "Authorization: Basic " + base::Base64Encode(std::string(user) + ":" + std::string(password)) + "\r\n";
}

// Runs a request from the peer address with the user's Basic credentials
// through the handler (operator authentication around something); its status.
inline int CallWithBasic(const http::Handler& h, std::string_view remote, std::string_view user,
                         std::string_view password) {
  http::Request req;
  req.Method = "GET";
  req.RemoteAddr = remote;
  req.Headers.Set("Authorization", "Basic " + base::Base64Encode(std::string(user) + ":" + std::string(password)));
  http::Response res;
  h(req, res);
  return res.Status;
}

}  // namespace quorvane::api
