/*
 * Keeps the process's Prometheus metrics and serves them over HTTP. Impl owns one registry and a
 * process collector and builds every family once, in its constructor. Each recording method finds
 * its series through a Series table, which finds known label values without a lock and otherwise
 * asks the family to create the series. Gather merges the registry and process families and sorts
 * them, so the text output keeps a fixed order. Handler registers the handler's error counters
 * once and shares Impl with its routes, so a running handler keeps the metrics alive.
 */
#include "metrics/metrics.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <sstream>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "base/text.hpp"
#include "http/router.hpp"
#include "metrics/process_collector.hpp"
#include "ports/ports.hpp"

namespace quorvane::metrics {

namespace {

namespace pm = prometheus;

constexpr std::string_view Namespace = "quorvane";

// Example: ("milter", "decisions_total") gives "quorvane_milter_decisions_total".
std::string FullName(std::string_view subsystem, std::string_view name) {
  std::string out(Namespace);
  out.append("_").append(subsystem).append("_").append(name);
  return out;
}

// The series of one labelled family, found by their label values without a
// lock: an open-addressing table of entries that are published once and never
// change. A miss takes the family's own (locked) path and publishes the result;
// when the table is full, every further new series goes through the family.
template <class T, size_t N>
class Series {
 public:
  using Values = std::array<std::string_view, N>;
  using Make = std::function<T&(const pm::Labels&)>;

  Series(std::array<std::string, N> names, Make make) : names_(std::move(names)), make_(std::move(make)) {}
  // Only the entries are owned here; the metrics they point to belong to the family. The relaxed
  // loads assume no Get runs during destruction.
  ~Series() {
    for (auto& s : slots_) delete s.load(std::memory_order_relaxed);
  }
  Series(const Series&) = delete;
  Series& operator=(const Series&) = delete;

  // Probes linearly from the hash, masked into the 256 slots: a hash whose low byte is 250 looks
  // at slots 250 to 255, then 0 upward. Entries are never removed, so an empty slot on the probe
  // path means these labels were never published, and the entry goes there.
  T& Get(const Values& v) {
    const size_t h = Hash(v);
    for (size_t probe = 0; probe < Slots; ++probe) {
      auto& slot = slots_[(h + probe) & (Slots - 1)];
      Entry* e = slot.load(std::memory_order_acquire);
      if (e == nullptr) {
        // The metric is made before the slot is claimed. Two threads that miss on the same labels
        // may both call make_, but only one entry gets published.
        T& metric = make_(Labels(v));
        auto* fresh = new Entry{{}, &metric};
        for (size_t i = 0; i < N; ++i) fresh->Values[i] = std::string(v[i]);
        // acq_rel publishes the entry's strings before other threads can see the pointer. On
        // failure it loads the winning entry into e, so the match check below still runs.
        if (slot.compare_exchange_strong(e, fresh, std::memory_order_acq_rel)) return metric;
        delete fresh;  // another thread filled the slot first; e now holds its entry
      }
      // A slot holding other labels sends the probe on to the next slot.
      if (e->Matches(v)) return *e->Metric;
    }
    // When all 256 slots are taken without a match, each call goes through the family and nothing
    // is cached.
    return make_(Labels(v));
  }

 private:
  // This must stay a power of two, since the index uses & (Slots - 1) in place of a modulo.
  static constexpr size_t Slots = 256;

  struct Entry {
    std::array<std::string, N> Values;
    T* Metric;
    bool Matches(const Series::Values& v) const {
      for (size_t i = 0; i < N; ++i)
        if (Values[i] != v[i]) return false;
      return true;
    }
  };

  // Each byte is mixed by xor and then multiply. A 0xFF byte is mixed in after every value, so the
  // boundary between values is part of the hashed stream. The final shift folds high bits down,
  // since only the low eight bits pick the slot.
  static size_t Hash(const Values& v) {
    uint64_t h = 1469598103934665603ull;
    for (auto s : v) {
      for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
      h = (h ^ 0xFFu) * 1099511628211ull;
    }
    return static_cast<size_t>(h ^ (h >> 29));
  }

  pm::Labels Labels(const Values& v) const {
    pm::Labels l;
    // Invalid UTF-8 in a label value would make the whole exposition
    // unreadable to a scraper.
    for (size_t i = 0; i < N; ++i) l.emplace(names_[i], base::ValidUtf8(v[i]));
    return l;
  }

  std::array<std::string, N> names_;
  Make make_;
  // Starts as all null. A slot changes from null to an entry at most once and is never cleared.
  std::array<std::atomic<Entry*>, Slots> slots_{};
};

pm::Family<pm::Counter>& CounterFamily(pm::Registry& r, std::string_view subsystem, std::string_view name,
                                       const char* help) {
  return pm::BuildCounter().Name(FullName(subsystem, name)).Help(help).Register(r);
}

pm::Family<pm::Histogram>& HistogramFamily(pm::Registry& r, std::string_view subsystem, std::string_view name,
                                           const char* help) {
  return pm::BuildHistogram().Name(FullName(subsystem, name)).Help(help).Register(r);
}

// The returned Series calls f.Add through a reference to f, so the family must outlive it.
template <size_t N>
std::unique_ptr<Series<pm::Counter, N>> Counters(pm::Family<pm::Counter>& f, std::array<std::string, N> names) {
  return std::make_unique<Series<pm::Counter, N>>(std::move(names),
                                                  [&f](const pm::Labels& l) -> pm::Counter& { return f.Add(l); });
}

// Eleven boundaries: 0 through 10 in steps of one.
const pm::Histogram::BucketBoundaries& ScoreBuckets() {
  static const pm::Histogram::BucketBoundaries b = [] {
    pm::Histogram::BucketBoundaries v;
    for (int i = 0; i <= 10; ++i) v.push_back(i);
    return v;
  }();
  return b;
}

const pm::Histogram::BucketBoundaries& LatencyBuckets() {
  static const pm::Histogram::BucketBoundaries b{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  return b;
}

// Powers of two from 1 to 2048, twelve boundaries; the loop stops when x reaches 4096.
const pm::Histogram::BucketBoundaries& TrainingBuckets() {
  static const pm::Histogram::BucketBoundaries b = [] {
    pm::Histogram::BucketBoundaries v;
    for (double x = 1; x <= 2048; x *= 2) v.push_back(x);
    return v;
  }();
  return b;
}

// Compares two series by their label lists, pair by pair. Gather sorts each list first, so equal
// label sets compare equal.
bool LabelLess(const pm::ClientMetric& a, const pm::ClientMetric& b) {
  return std::lexicographical_compare(a.label.begin(), a.label.end(), b.label.begin(), b.label.end());
}

}  // namespace

// Registry is declared first, so it is destroyed last, after the Series tables and raw pointers
// that refer into its families.
struct Metrics::Impl {
  pm::Registry Registry;
  ProcessCollector Process;

  // The fourteen collectors, registered in this order.
  std::unique_ptr<Series<pm::Counter, 2>> Decisions;
  std::unique_ptr<Series<pm::Counter, 1>> StageErrors;
  std::unique_ptr<Series<pm::Counter, 1>> GreylistEvents;
  // Unlabelled metrics are plain pointers into their families and stay valid as long as Registry
  // does.
  pm::Histogram* ClassifierScore = nullptr;
  std::unique_ptr<Series<pm::Counter, 1>> ReputationLookups;
  std::unique_ptr<Series<pm::Counter, 2>> LlmCalls;
  std::unique_ptr<Series<pm::Counter, 1>> LlmCost;
  std::unique_ptr<Series<pm::Histogram, 1>> LlmLatency;
  std::unique_ptr<Series<pm::Counter, 1>> TrainingRuns;
  pm::Counter* TrainingScanned = nullptr;
  pm::Counter* TrainingEscalated = nullptr;
  pm::Counter* TrainingReinforced = nullptr;
  pm::Histogram* TrainingDuration = nullptr;
  std::unique_ptr<Series<pm::Counter, 2>> StoreOps;

  // The exposition handler's own error counter, registered with the first handler.
  std::once_flag HandlerOnce;
  // These stay null until Handler first runs, which is why ServeMetrics checks them before
  // counting.
  pm::Counter* GatherErrors = nullptr;
  pm::Counter* EncodeErrors = nullptr;

  Impl() { Build(); }

  void Build() {
    auto& r = Registry;
    Decisions = Counters<2>(
        CounterFamily(r, "milter", "decisions_total", "Milter decisions by SMTP stage and resulting action."),
        {"stage", "action"});
    StageErrors = Counters<1>(
        CounterFamily(r, "milter", "stage_errors_total", "Internal errors per stage that forced a fail-safe tempfail."),
        {"stage"});
    GreylistEvents = Counters<1>(
        CounterFamily(r, "greylist", "events_total", "Greylist events by outcome (defer/allow/promote)."), {"outcome"});
    ClassifierScore = &HistogramFamily(r, "classifier", "score", "Distribution of combined classifier content scores.")
                           .Add({}, ScoreBuckets());
    ReputationLookups = Counters<1>(
        CounterFamily(r, "reputation", "lookups_total", "Reputation resolutions by resulting verdict."), {"verdict"});
    LlmCalls = Counters<2>(CounterFamily(r, "llm", "calls_total", "LLM calls by provider and outcome."),
                           {"provider", "outcome"});
    LlmCost = Counters<1>(
        CounterFamily(r, "llm", "cost_total", "Accumulated estimated LLM cost by provider (provider-defined units)."),
        {"provider"});
    // The latency family is captured by reference, as in Counters, and every new provider series
    // gets LatencyBuckets.
    auto& latency = HistogramFamily(r, "llm", "latency_seconds", "LLM call latency in seconds by provider.");
    LlmLatency = std::make_unique<Series<pm::Histogram, 1>>(
        std::array<std::string, 1>{"provider"},
        [&latency](const pm::Labels& l) -> pm::Histogram& { return latency.Add(l, LatencyBuckets()); });
    TrainingRuns =
        Counters<1>(CounterFamily(r, "training", "runs_total", "Completed training runs by result."), {"result"});
    TrainingScanned = &CounterFamily(r, "training", "scanned_total", "Messages scanned across training runs.").Add({});
    TrainingEscalated =
        &CounterFamily(r, "training", "escalated_total", "Messages escalated to the LLM across training runs.").Add({});
    TrainingReinforced = &CounterFamily(r, "training", "reinforced_total",
                                        "Messages reinforced without an LLM call across training runs.")
                              .Add({});
    TrainingDuration =
        &HistogramFamily(r, "training", "duration_seconds", "Wall-clock duration of a training run in seconds.")
             .Add({}, TrainingBuckets());
    StoreOps = Counters<2>(CounterFamily(r, "store", "operations_total", "Repository operations by op and result."),
                           {"op", "result"});
  }

  void RegisterHandlerCounter() {
    // call_once keeps repeated Handler calls from adding the counters again. Both series are
    // created at once, so they are exported at zero before any error occurs.
    std::call_once(HandlerOnce, [this] {
      auto& f = pm::BuildCounter()
                    .Name("promhttp_metric_handler_errors_total")
                    .Help("Total number of internal errors encountered by the promhttp metric handler.")
                    .Register(Registry);
      GatherErrors = &f.Add({{"cause", "gathering"}});
      EncodeErrors = &f.Add({{"cause", "encoding"}});
    });
  }

  // Every family of the registry and the process collector, by name, each
  // family's series by their labels.
  std::vector<pm::MetricFamily> Gather() const {
    auto families = Registry.Collect();
    auto proc = Process.Collect();
    families.insert(families.end(), std::make_move_iterator(proc.begin()), std::make_move_iterator(proc.end()));
    // Sorting families by name, label pairs within each series, and series by their labels keeps
    // the output in the same order from scrape to scrape, whatever order the sources return.
    std::sort(families.begin(), families.end(),
              [](const pm::MetricFamily& a, const pm::MetricFamily& b) { return a.name < b.name; });
    for (auto& f : families) {
      for (auto& m : f.metric) std::sort(m.label.begin(), m.label.end());
      std::sort(f.metric.begin(), f.metric.end(), LabelLess);
    }
    return families;
  }

  std::string Exposition() const { return pm::TextSerializer().Serialize(Gather()); }

  // Gathering and serialising are tried separately, so each failure increments its own cause. On
  // either failure the client gets a 500 with the exception text and no metrics.
  void ServeMetrics(http::Response& res) {
    std::vector<pm::MetricFamily> families;
    try {
      families = Gather();
    } catch (const std::exception& e) {
      if (GatherErrors) GatherErrors->Increment();
      res.Write(500, std::string("An error has occurred while serving metrics:\n\n") + e.what(),
                "text/plain; charset=utf-8");
      return;
    }
    try {
      res.Body = pm::TextSerializer().Serialize(families);
    } catch (const std::exception& e) {
      if (EncodeErrors) EncodeErrors->Increment();
      res.Write(500, std::string("An error has occurred while serving metrics:\n\n") + e.what(),
                "text/plain; charset=utf-8");
      return;
    }
    // Status and content type are set only after serialisation succeeded.
    res.Status = 200;
    res.SetHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  }
};

Metrics::Metrics() : impl_(std::make_shared<Impl>()) {}
Metrics::~Metrics() = default;

std::shared_ptr<Metrics> New() {
  return std::shared_ptr<Metrics>(new Metrics());
}

void Metrics::ClassifierScore(double score) {
  impl_->ClassifierScore->Observe(score);
}

void Metrics::Decision(std::string_view stage, std::string_view action) {
  impl_->Decisions->Get({stage, action}).Increment();
}

void Metrics::Greylist(std::string_view outcome) {
  impl_->GreylistEvents->Get({outcome}).Increment();
}

void Metrics::LLMCall(std::string_view provider, std::string_view outcome) {
  impl_->LlmCalls->Get({provider, outcome}).Increment();
}

void Metrics::LLMCost(std::string_view provider, double amount) {
  // Counters may only grow, so zero, negative and NaN amounts are dropped; NaN fails the > 0 test.
  if (!(amount > 0)) return;  // NaN included
  impl_->LlmCost->Get({provider}).Increment(amount);
}

void Metrics::LLMLatency(std::string_view provider, base::Duration d) {
  // The duration is converted to fractional seconds, so 250 ms is observed as 0.25.
  impl_->LlmLatency->Get({provider}).Observe(std::chrono::duration<double>(d).count());
}

void Metrics::ReputationLookup(std::string_view verdict) {
  impl_->ReputationLookups->Get({verdict}).Increment();
}

void Metrics::StageError(std::string_view stage) {
  impl_->StageErrors->Get({stage}).Increment();
}

void Metrics::StoreOp(std::string_view op, std::string_view result) {
  impl_->StoreOps->Get({op, result}).Increment();
}

void Metrics::TrainingRun(const domain::TrainingStats& s) {
  // A run with zero or negative Errors counts as "ok", and any positive count as "error".
  impl_->TrainingRuns->Get({s.Errors <= 0 ? std::string_view("ok") : std::string_view("error")}).Increment();
  // Zero counts are skipped, so only positive increments reach the counters.
  if (s.Scanned > 0) impl_->TrainingScanned->Increment(static_cast<double>(s.Scanned));
  if (s.Escalated > 0) impl_->TrainingEscalated->Increment(static_cast<double>(s.Escalated));
  if (s.Reinforced > 0) impl_->TrainingReinforced->Increment(static_cast<double>(s.Reinforced));
  // The duration is observed only when the start time is set and the finish is later. Whole
  // seconds and nanoseconds are differenced separately, then combined.
  if (!s.StartedAt.IsZero() && s.FinishedAt > s.StartedAt) {
    double secs = static_cast<double>(s.FinishedAt.UnixSec - s.StartedAt.UnixSec) +
                  static_cast<double>(s.FinishedAt.Nsec - s.StartedAt.Nsec) / 1e9;
    impl_->TrainingDuration->Observe(secs);
  }
}

std::string Metrics::Exposition() const {
  return impl_->Exposition();
}

namespace {

void OkHandler(http::Request&, http::Response& res) {
  res.Write(200, "OK", "text/plain; charset=utf-8");
}

}  // namespace

http::Handler Metrics::Handler() const {
  impl_->RegisterHandlerCounter();
  http::Router r;
  std::shared_ptr<Impl> impl = impl_;
  r.Any("/metrics", [impl](http::Request&, http::Response& res) { impl->ServeMetrics(res); });
  r.Any("/health", OkHandler);
  // The /health and /ready routes answer 200 "OK" whatever state the metrics are in.
  r.Any("/ready", OkHandler);
  return r.Handler();
}

// Five seconds to read the headers, ten to read the whole request and ten to write the response.
http::ServerOptions ServerOptions() {
  http::ServerOptions o;
  o.ReadHeaderTimeout = std::chrono::seconds(5);
  o.ReadTimeout = std::chrono::seconds(10);
  o.WriteTimeout = std::chrono::seconds(10);
  return o;
}

std::unique_ptr<http::Server> Metrics::StartServer(std::string_view address,
                                                   const std::shared_ptr<ports::Logger>& logger) const {
  auto srv = std::make_unique<http::Server>(Handler(), ServerOptions());
  base::Status st = srv->Listen(address);
  // Start runs only after Listen succeeded. The server is returned either way, and a failure is
  // logged only when a logger is given.
  if (st) st = srv->Start();
  if (!st && logger) logger->Errorf("metrics: HTTP server stopped unexpectedly on {}: {}", address, st.error().Text());
  return srv;
}

}  // namespace quorvane::metrics
