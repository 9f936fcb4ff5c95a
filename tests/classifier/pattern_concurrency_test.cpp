// Messages scored at once by one service share its compiled pattern sets;
// each still gets the rules' answers for its own texts.

#include <gtest/gtest.h>

#include <atomic>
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
