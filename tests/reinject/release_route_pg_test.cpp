// A release through the operator's route on a real HTTP server, with the
// re-injector over PostgreSQL and a sendmail that keeps the message and
// takes its time: the releasing client goes away while sendmail runs.

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "api/api.hpp"
#include "api/harness.hpp"
#include "reinject/reinject.hpp"
#include "support/capture.hpp"
#include "fake_sendmail.hpp"
#include "support/http_client.hpp"
#include "support/pg.hpp"

namespace {

namespace api = quorvane::api;
namespace d = quorvane::domain;

class ReleaseRoute : public qvtest::PgTest {
 protected:
  void SetUp() override {
    qvtest::PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Migrate();
    sendmail_.Set(0, "3");
    api::Deps deps;
    deps.Authenticator = std::make_shared<api::FakeAuthenticator>();
    deps.Messages = store_->Message();
    deps.Reinjector = quorvane::reinject::New(sendmail_.Path(), {quorvane::reinject::WithMessageRepo(store_->Message()),
                                                                 quorvane::reinject::WithLogger(log_)});
    deps.Log = log_;
    srv_ = api::New(deps, {});
    live_ = std::make_unique<api::LiveServer>(srv_->Router());
  }
  void TearDown() override {
    live_.reset();
    if (srv_) srv_->Close();
    qvtest::PgTest::TearDown();
  }

  static std::string Headers() { return api::BasicHeader("alice", "s3cret") + "Content-Type: application/json\r\n"; }

  qvtest::FakeSendmail sendmail_;
  std::shared_ptr<qvtest::CaptureLogger> log_ = std::make_shared<qvtest::CaptureLogger>();
  std::shared_ptr<api::Server> srv_;
  std::unique_ptr<api::LiveServer> live_;
};

TEST_F(ReleaseRoute, AReleaseWhoseClientLeavesIsDeliveredOnce) {
  auto id = store_->Message()->Store(ctx_, qvtest::QuarantinedMessage());
  ASSERT_TRUE(id) << id.error().Text();
  const std::string path = "/api/operator/quarantine/" + std::to_string(*id) + "/release";

  const int fd = qvtest::Dial(live_->Addr());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(
      qvtest::SendAll(fd, "POST " + path + " HTTP/1.1\r\nHost: test\r\n" + Headers() + "Content-Length: 0\r\n\r\n"));
  ASSERT_TRUE(sendmail_.WaitForRuns(1));
  ::close(fd);  // sendmail has the message; the client goes away

  // A second release waits for the first and finds the message released.
  EXPECT_EQ(live_->Do("POST", path, "", Headers()).Status, 500);
  EXPECT_TRUE(*store_->Message()->IsReleased(ctx_, *id));
  EXPECT_EQ(live_->Do("POST", path, "", Headers()).Status, 500);
  EXPECT_EQ(sendmail_.Runs(), 1);
  EXPECT_EQ(log_->At(quorvane::ports::LogLevel::Error), std::vector<std::string>{});
}

}  // namespace
