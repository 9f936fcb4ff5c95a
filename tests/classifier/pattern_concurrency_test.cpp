// Messages scored at once by one service share its compiled pattern sets;
// each still gets the rules' answers for its own texts.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "classifier/classifier.hpp"
#include "fakes.hpp"

namespace qc = quorvane::classifier;
using namespace qvtest;

TEST(ClassifierConcurrency, MessagesScoredAtOnceKeepTheirOwnPatternAnswers) {
  auto sigs = std::make_shared<FakeSigRepo>();
  sigs->Set({Sig(1, "win", "body matches 'win[0-9]+'", 1), Sig(2, "gift", "imatch(body, 'FREE gift')", 2),
             Sig(3, "pill", "match(body, 'cheap pills?')", 4), Sig(4, "re", "subject matches '^re:'", 8),
             Sig(5, "fw", "subject matches '^fw:'", 16)});
  auto svc = qc::New(sigs, nullptr, nullptr, nullptr, {});
  ASSERT_TRUE(svc->Reload(Context::Background()));

  // Message i carries the texts of the rules whose bit is set in i.
  auto message = [](int i) {
    d::Message m;
    m.Subject = (i & 8) ? "Re: hello" : (i & 16) ? "Fw: hello" : "hello";
    if (i & 1) m.BodyText += "win42 ";
    if (i & 2) m.BodyText += "Free Gift ";
    if (i & 4) m.BodyText += "cheap pill ";
    m.BodyText += "the rest of the text";
    return m;
  };
  std::vector<std::vector<std::string>> want;
  for (int i = 0; i < 24; ++i) want.push_back(svc->Score(Context::Background(), message(i))->Reasons);
  ASSERT_EQ(want[0], std::vector<std::string>{});
  ASSERT_EQ(want[7].size(), 3u);

  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 100; ++round) {
        const int i = (t * 5 + round) % 24;
        auto s = svc->Score(Context::Background(), message(i));
        if (!s || s->Reasons != want[static_cast<size_t>(i)]) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, 0);
}

namespace {

// An embedding provider that counts the callers inside it and holds each one
// until the test opens the gate.
class GateProvider final : public quorvane::ports::EmbeddingProvider {
 public:
  Result<std::vector<std::vector<float>>> Embed(const Context&, const std::vector<std::string>&) override {
    std::unique_lock lk(mu_);
    ++inside_;
    most_ = std::max(most_, inside_);
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
    --inside_;
    return std::vector<std::vector<float>>{{0.1f, 0.2f}};
  }
  bool IsExternal() const override { return false; }
  std::string Name() const override { return "gate"; }

  void AwaitInside(int n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return inside_ == n; });
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int Most() {
    std::lock_guard lk(mu_);
    return most_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
  int most_ = 0;
  bool open_ = false;
};

}  // namespace

TEST(ClassifierConcurrency, MessagesTakeTurnsAndAWaitEndsWithTheStage) {
  auto provider = std::make_shared<GateProvider>();
  auto embeds = std::make_shared<FakeEmbedRepo>();
  embeds->Hits = {{1, d::Label::Spam, 0.2, ""}};
  auto svc = qc::New(nullptr, nullptr, embeds, provider, {}, {qc::WithScoringWidth(2)});
  EXPECT_EQ(svc->ScoringWidth(), 2u);
  d::Message msg;
  msg.Subject = "hello";
  msg.BodyText = "text";

  std::atomic<int> scored{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      auto s = svc->Score(Context::Background(), msg);
      if (s && s->Total > 7.9) ++scored;
    });
  }
  provider->AwaitInside(2);

  // Both turns are held: a stage whose time runs out first gets an error
  // instead of a score, for each of its recipients.
  {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(30));
    auto s = svc->Score(ctx, msg);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "classifier: waiting for a turn to score: context deadline exceeded");
    d::Message copy = msg;
    auto many = svc->ScoreForRecipients(ctx, copy, {"a@example.org", "b@example.org"});
    cancel();
    ASSERT_EQ(many.size(), 2u);
    EXPECT_FALSE(many[0]);
    EXPECT_FALSE(many[1]);
  }

  provider->Open();
  for (auto& t : threads) t.join();
  EXPECT_EQ(scored, 6);
  EXPECT_EQ(provider->Most(), 2);
}
