/*
 * Tests the metrics registry through its text exposition. ValueOf reads one series line by its
 * exact name and labels, and HasFamily looks for a family's TYPE line. The cases cover which
 * families appear before anything is recorded, counting per label set, histogram bucket edges,
 * filtering of cost and training values, exact counts under concurrent recording, label escaping,
 * and the HTTP handler routes called in-process through qvtest::Call.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "metrics/metrics.hpp"
#include "support/handler.hpp"

namespace quorvane::metrics {
namespace {

using namespace std::chrono_literals;

// The value of one exposition line "name{labels} value", or -1 when absent.
double ValueOf(const std::string& text, const std::string& series) {
  // Requiring a space after the series keeps a name from matching a longer one that starts with
  // it. A -1 result marks an absent series, so an expected 0 also proves that the series exists.
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
  }
  return -1;
}

bool HasFamily(const std::string& text, const std::string& name) {
  // A labelled family with no series yet emits no TYPE line, which is how the tests tell an unused
  // family from one that is present.
  return text.find("# TYPE " + name + " ") != std::string::npos;
}

// Unlabelled collectors appear at zero from the start, labelled families stay absent until their
// first record, and process collectors report live values. A 0 for the le="2048" bucket shows that
// the bucket exists.
TEST(Metrics, FreshRegistryShowsOnlyUnlabelledCollectors) {
  auto m = New();
  std::string text = m->Exposition();

  for (const char* name :
       {"quorvane_classifier_score", "quorvane_training_scanned_total", "quorvane_training_escalated_total",
        "quorvane_training_reinforced_total", "quorvane_training_duration_seconds"})
    EXPECT_TRUE(HasFamily(text, name)) << name;
  EXPECT_EQ(ValueOf(text, "quorvane_classifier_score_count"), 0);
  EXPECT_EQ(ValueOf(text, "quorvane_training_scanned_total"), 0);
  EXPECT_EQ(ValueOf(text, "quorvane_training_duration_seconds_bucket{le=\"2048\"}"), 0);

  for (const char* name :
       {"quorvane_milter_decisions_total", "quorvane_milter_stage_errors_total", "quorvane_greylist_events_total",
        "quorvane_reputation_lookups_total", "quorvane_llm_calls_total", "quorvane_llm_cost_total",
        "quorvane_llm_latency_seconds", "quorvane_training_runs_total", "quorvane_store_operations_total"})
    EXPECT_FALSE(HasFamily(text, name)) << name;

  for (const char* name :
       {"process_cpu_seconds_total", "process_open_fds", "process_max_fds", "process_virtual_memory_bytes",
        "process_resident_memory_bytes", "process_start_time_seconds"})
    EXPECT_TRUE(HasFamily(text, name)) << name;
  EXPECT_GT(ValueOf(text, "process_open_fds"), 0);
  EXPECT_GT(ValueOf(text, "process_resident_memory_bytes"), 0);
  EXPECT_GT(ValueOf(text, "process_start_time_seconds"), 1.7e9);

  EXPECT_NE(text.find("# HELP quorvane_classifier_score Distribution of combined classifier content scores.\n"),
            std::string::npos);

  // The first record makes HELP, TYPE and the series appear together, with labels sorted by name
  // (action before stage).
  m->Decision("mail", "accept");
  text = m->Exposition();
  EXPECT_NE(text.find("# HELP quorvane_milter_decisions_total Milter decisions by SMTP stage and resulting action.\n"
                      "# TYPE quorvane_milter_decisions_total counter\n"
                      "quorvane_milter_decisions_total{action=\"accept\",stage=\"mail\"} 1\n"),
            std::string::npos)
      << text;
}

TEST(Metrics, RecorderOperationsCount) {
  auto m = New();
  // Calls go through the ports::Recorder interface, and each label set is counted on its own.
  ports::Recorder& r = *m;
  r.Decision("rcpt", "reject");
  r.Decision("rcpt", "reject");
  r.Decision("eom", "quarantine");
  r.StageError("eom");
  r.Greylist("defer");
  r.Greylist("promote");
  r.Greylist("defer");
  r.ReputationLookup("unknown");
  r.LLMCall("openai", "ok");
  r.LLMCall("openai", "error");
  r.StoreOp("upsert", "ok");
  std::string t = m->Exposition();
  EXPECT_EQ(ValueOf(t, "quorvane_milter_decisions_total{action=\"reject\",stage=\"rcpt\"}"), 2);
  EXPECT_EQ(ValueOf(t, "quorvane_milter_decisions_total{action=\"quarantine\",stage=\"eom\"}"), 1);
  EXPECT_EQ(ValueOf(t, "quorvane_milter_stage_errors_total{stage=\"eom\"}"), 1);
  EXPECT_EQ(ValueOf(t, "quorvane_greylist_events_total{outcome=\"defer\"}"), 2);
  EXPECT_EQ(ValueOf(t, "quorvane_greylist_events_total{outcome=\"promote\"}"), 1);
  EXPECT_EQ(ValueOf(t, "quorvane_reputation_lookups_total{verdict=\"unknown\"}"), 1);
  EXPECT_EQ(ValueOf(t, "quorvane_llm_calls_total{outcome=\"error\",provider=\"openai\"}"), 1);
  EXPECT_EQ(ValueOf(t, "quorvane_store_operations_total{op=\"upsert\",result=\"ok\"}"), 1);
}

// Buckets are cumulative with inclusive bounds: 0 counts at le=0, 4.5 first at le=5, 10 at le=10,
// and 12 only at +Inf. The sum is 0+10+4.5+12 = 26.5.
TEST(Metrics, ClassifierScoreBucketsAreInclusiveUpperBounds) {
  auto m = New();
  m->ClassifierScore(0);
  m->ClassifierScore(10);
  m->ClassifierScore(4.5);
  m->ClassifierScore(12);
  std::string t = m->Exposition();
  const std::string b = "quorvane_classifier_score_bucket{le=\"";
  EXPECT_EQ(ValueOf(t, b + "0\"}"), 1);
  EXPECT_EQ(ValueOf(t, b + "4\"}"), 1);
  EXPECT_EQ(ValueOf(t, b + "5\"}"), 2);
  EXPECT_EQ(ValueOf(t, b + "9\"}"), 2);
  EXPECT_EQ(ValueOf(t, b + "10\"}"), 3);
  EXPECT_EQ(ValueOf(t, b + "+Inf\"}"), 4);
  EXPECT_EQ(ValueOf(t, "quorvane_classifier_score_count"), 4);
  EXPECT_DOUBLE_EQ(ValueOf(t, "quorvane_classifier_score_sum"), 26.5);
}

// Zero, negative and NaN amounts are dropped, so the family stays absent until a positive amount
// arrives. 0.25+0.5 gives 0.75, and the later -1 is ignored.
TEST(Metrics, LLMCostCountsOnlyPositiveAmounts) {
  auto m = New();
  m->LLMCost("anthropic", 0);
  m->LLMCost("anthropic", -3);
  m->LLMCost("anthropic", std::numeric_limits<double>::quiet_NaN());
  EXPECT_FALSE(HasFamily(m->Exposition(), "quorvane_llm_cost_total"));
  m->LLMCost("anthropic", 0.25);
  m->LLMCost("anthropic", 0.5);
  m->LLMCost("anthropic", -1);
  EXPECT_DOUBLE_EQ(ValueOf(m->Exposition(), "quorvane_llm_cost_total{provider=\"anthropic\"}"), 0.75);
}

// 1500ms is kept as 1.5 s and 3ms as 0.003 s. 0.003 falls in le=0.005, 1.5 first appears at
// le=2.5, and the sum is 1.503. The provider label comes before le.
TEST(Metrics, LLMLatencyKeepsFractionsOfSeconds) {
  auto m = New();
  m->LLMLatency("ollama", 1500ms);
  m->LLMLatency("ollama", 3ms);
  std::string t = m->Exposition();
  const std::string b = "quorvane_llm_latency_seconds_bucket{provider=\"ollama\",le=\"";
  EXPECT_EQ(ValueOf(t, b + "0.005\"}"), 1);
  EXPECT_EQ(ValueOf(t, b + "1\"}"), 1);
  EXPECT_EQ(ValueOf(t, b + "2.5\"}"), 2);
  EXPECT_DOUBLE_EQ(ValueOf(t, "quorvane_llm_latency_seconds_sum{provider=\"ollama\"}"), 1.503);
}

// The first run has no errors and counts as ok. Its start {1'700'000'000, 0} and finish
// {1'700'000'002, 500'000'000} give 2.5 s, which lands at le=4 but not le=2. The failed run's
// Errors value makes it an error run, and its negative Scanned adds nothing, so scanned stays 10.
// The backwards run counts as ok and adds its Reinforced, but records no duration, so the duration
// count is 1.
TEST(Metrics, TrainingRun) {
  auto m = New();
  domain::TrainingStats ok;
  ok.Scanned = 10;
  ok.Escalated = 3;
  ok.Reinforced = 0;
  ok.StartedAt = base::Time{1'700'000'000, 0, 0};
  ok.FinishedAt = base::Time{1'700'000'002, 500'000'000, 0};
  m->TrainingRun(ok);

  domain::TrainingStats failed;  // unset start: counted, no duration
  failed.Errors = 2;
  failed.Scanned = -4;
  failed.FinishedAt = base::Time{1'700'000'000, 0, 0};
  m->TrainingRun(failed);

  domain::TrainingStats backwards;  // finish not after start
  backwards.StartedAt = base::Time{1'700'000'000, 0, 0};
  backwards.FinishedAt = backwards.StartedAt;
  backwards.Reinforced = 5;
  m->TrainingRun(backwards);

  std::string t = m->Exposition();
  EXPECT_EQ(ValueOf(t, "quorvane_training_runs_total{result=\"ok\"}"), 2);
  EXPECT_EQ(ValueOf(t, "quorvane_training_runs_total{result=\"error\"}"), 1);
  EXPECT_EQ(ValueOf(t, "quorvane_training_scanned_total"), 10);
  EXPECT_EQ(ValueOf(t, "quorvane_training_escalated_total"), 3);
  EXPECT_EQ(ValueOf(t, "quorvane_training_reinforced_total"), 5);
  EXPECT_EQ(ValueOf(t, "quorvane_training_duration_seconds_count"), 1);
  EXPECT_DOUBLE_EQ(ValueOf(t, "quorvane_training_duration_seconds_sum"), 2.5);
  EXPECT_EQ(ValueOf(t, "quorvane_training_duration_seconds_bucket{le=\"2\"}"), 0);
  EXPECT_EQ(ValueOf(t, "quorvane_training_duration_seconds_bucket{le=\"4\"}"), 1);
}

// Each New builds its own registry, so a record in one never shows in another.
TEST(Metrics, RegistriesArePrivate) {
  auto a = New();
  auto b = New();
  a->Greylist("allow");
  EXPECT_FALSE(HasFamily(b->Exposition(), "quorvane_greylist_events_total"));
}

// Many distinct label values (more than the lock-free table holds) and many
// threads recording while expositions run: every increment is counted once.
TEST(Metrics, ConcurrentRecordingIsExact) {
  // Eight threads each make 2000 decision and score records, 16000 of each in all. i % 300 spreads
  // store ops over 300 labels; over 2000 iterations op0 to op199 get 7 per thread and the rest get
  // 6. Every label therefore gets a positive count, and the sum across labels must be exactly
  // 16000.
  auto m = New();
  constexpr int Threads = 8;
  constexpr int PerThread = 2000;
  constexpr int OpCount = 300;
  std::vector<std::thread> ts;
  for (int t = 0; t < Threads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < PerThread; ++i) {
        m->StoreOp("op" + std::to_string(i % OpCount), "ok");
        m->Decision("mail", "accept");
        m->ClassifierScore(t);
        // Every 500 iterations an exposition runs while the other threads are still recording.
        if (i % 500 == 0) (void)m->Exposition();
      }
    });
  }
  for (auto& t : ts) t.join();
  std::string text = m->Exposition();
  EXPECT_EQ(ValueOf(text, "quorvane_milter_decisions_total{action=\"accept\",stage=\"mail\"}"), Threads * PerThread);
  EXPECT_EQ(ValueOf(text, "quorvane_classifier_score_count"), Threads * PerThread);
  double total = 0;
  for (int i = 0; i < OpCount; ++i) {
    double v = ValueOf(text, "quorvane_store_operations_total{op=\"op" + std::to_string(i) + "\",result=\"ok\"}");
    ASSERT_GT(v, 0) << i;
    total += v;
  }
  EXPECT_EQ(total, Threads * PerThread);
}

TEST(Metrics, InvalidUtf8LabelValuesStayReadable) {
  auto m = New();
  m->Greylist("bad\xff\xfe");
  m->Greylist("bad\xff\xfe");
  m->Greylist("quote\"back\\slash\nline");
  std::string t = m->Exposition();
  EXPECT_EQ(ValueOf(t, "quorvane_greylist_events_total{outcome=\"bad\xEF\xBF\xBD\xEF\xBF\xBD\"}"), 2);
  EXPECT_EQ(ValueOf(t, "quorvane_greylist_events_total{outcome=\"quote\\\"back\\\\slash\\nline\"}"), 1);
}

// NoRecorder returns the same instance each time.
TEST(Metrics, NopRecorderIsShared) {
  auto a = ports::NoRecorder();
  auto b = ports::NoRecorder();
  EXPECT_EQ(a.get(), b.get());
  a->Decision("mail", "accept");  // does nothing, fails nothing
}

using qvtest::Call;

// /health, /ready and /metrics answer GET, POST, DELETE and HEAD alike. The /metrics body includes
// the handler's own error counters at zero. Paths match exactly, so the root, a trailing slash and
// any other path get a 404.
TEST(MetricsHandler, RoutesAnyMethod) {
  auto m = New();
  auto h = m->Handler();
  for (const char* method : {"GET", "POST", "DELETE", "HEAD"}) {
    SCOPED_TRACE(method);
    for (const char* path : {"/health", "/ready"}) {
      auto res = Call(h, method, path);
      EXPECT_EQ(res.Status, 200);
      EXPECT_EQ(res.Body, "OK");
    }
    auto res = Call(h, method, "/metrics");
    EXPECT_EQ(res.Status, 200);
    EXPECT_EQ(res.Headers.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_NE(res.Body.find("promhttp_metric_handler_errors_total{cause=\"encoding\"} 0\n"), std::string::npos);
    EXPECT_NE(res.Body.find("promhttp_metric_handler_errors_total{cause=\"gathering\"} 0\n"), std::string::npos);
  }
  for (const char* path : {"/", "/metrics/", "/healthz", "/nope"}) {
    auto res = Call(h, "GET", path);
    EXPECT_EQ(res.Status, 404) << path;
    EXPECT_EQ(res.Body, "404 page not found\n");
  }
  // A second handler shares the same error counter.
  auto h2 = m->Handler();
  EXPECT_EQ(Call(h2, "GET", "/metrics").Status, 200);
}

}  // namespace
}  // namespace quorvane::metrics
