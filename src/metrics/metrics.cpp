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

constexpr std::string_view kNamespace = "quorvane";

std::string full_name(std::string_view subsystem, std::string_view name) {
  std::string out(kNamespace);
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
  ~Series() {
    for (auto& s : slots_) delete s.load(std::memory_order_relaxed);
  }
  Series(const Series&) = delete;
  Series& operator=(const Series&) = delete;

  T& get(const Values& v) {
    const size_t h = hash(v);
    for (size_t probe = 0; probe < kSlots; ++probe) {
      auto& slot = slots_[(h + probe) & (kSlots - 1)];
      Entry* e = slot.load(std::memory_order_acquire);
      if (e == nullptr) {
        T& metric = make_(labels(v));
        auto* fresh = new Entry{{}, &metric};
        for (size_t i = 0; i < N; ++i) fresh->values[i] = std::string(v[i]);
        if (slot.compare_exchange_strong(e, fresh, std::memory_order_acq_rel)) return metric;
        delete fresh;  // another thread filled the slot first; e now holds its entry
      }
      if (e->matches(v)) return *e->metric;
    }
    return make_(labels(v));
  }

 private:
  static constexpr size_t kSlots = 256;

  struct Entry {
    std::array<std::string, N> values;
    T* metric;
    bool matches(const Values& v) const {
      for (size_t i = 0; i < N; ++i)
        if (values[i] != v[i]) return false;
      return true;
    }
  };

  static size_t hash(const Values& v) {
    uint64_t h = 1469598103934665603ull;
    for (auto s : v) {
      for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
      h = (h ^ 0xFFu) * 1099511628211ull;
    }
    return static_cast<size_t>(h ^ (h >> 29));
  }

  pm::Labels labels(const Values& v) const {
    pm::Labels l;
    // Invalid UTF-8 in a label value would make the whole exposition
    // unreadable to a scraper.
    for (size_t i = 0; i < N; ++i) l.emplace(names_[i], base::valid_utf8(v[i]));
    return l;
  }

  std::array<std::string, N> names_;
  Make make_;
  std::array<std::atomic<Entry*>, kSlots> slots_{};
};

pm::Family<pm::Counter>& counter_family(pm::Registry& r, std::string_view subsystem, std::string_view name,
                                        const char* help) {
  return pm::BuildCounter().Name(full_name(subsystem, name)).Help(help).Register(r);
}

pm::Family<pm::Histogram>& histogram_family(pm::Registry& r, std::string_view subsystem, std::string_view name,
                                            const char* help) {
  return pm::BuildHistogram().Name(full_name(subsystem, name)).Help(help).Register(r);
}

template <size_t N>
std::unique_ptr<Series<pm::Counter, N>> counters(pm::Family<pm::Counter>& f, std::array<std::string, N> names) {
  return std::make_unique<Series<pm::Counter, N>>(std::move(names),
                                                  [&f](const pm::Labels& l) -> pm::Counter& { return f.Add(l); });
}

const pm::Histogram::BucketBoundaries& score_buckets() {
  static const pm::Histogram::BucketBoundaries b = [] {
    pm::Histogram::BucketBoundaries v;
    for (int i = 0; i <= 10; ++i) v.push_back(i);
    return v;
  }();
  return b;
}

const pm::Histogram::BucketBoundaries& latency_buckets() {
  static const pm::Histogram::BucketBoundaries b{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  return b;
}

const pm::Histogram::BucketBoundaries& training_buckets() {
  static const pm::Histogram::BucketBoundaries b = [] {
    pm::Histogram::BucketBoundaries v;
    for (double x = 1; x <= 2048; x *= 2) v.push_back(x);
    return v;
  }();
  return b;
}

bool label_less(const pm::ClientMetric& a, const pm::ClientMetric& b) {
  return std::lexicographical_compare(a.label.begin(), a.label.end(), b.label.begin(), b.label.end());
}

}  // namespace

struct Metrics::Impl {
  pm::Registry registry;
  ProcessCollector process;

  // The fourteen collectors, registered in this order.
  std::unique_ptr<Series<pm::Counter, 2>> decisions;
  std::unique_ptr<Series<pm::Counter, 1>> stage_errors;
  std::unique_ptr<Series<pm::Counter, 1>> greylist_events;
  pm::Histogram* classifier_score = nullptr;
  std::unique_ptr<Series<pm::Counter, 1>> reputation_lookups;
  std::unique_ptr<Series<pm::Counter, 2>> llm_calls;
  std::unique_ptr<Series<pm::Counter, 1>> llm_cost;
  std::unique_ptr<Series<pm::Histogram, 1>> llm_latency;
  std::unique_ptr<Series<pm::Counter, 1>> training_runs;
  pm::Counter* training_scanned = nullptr;
  pm::Counter* training_escalated = nullptr;
  pm::Counter* training_reinforced = nullptr;
  pm::Histogram* training_duration = nullptr;
  std::unique_ptr<Series<pm::Counter, 2>> store_ops;

  // The exposition handler's own error counter, registered with the first handler.
  std::once_flag handler_once;
  pm::Counter* gather_errors = nullptr;
  pm::Counter* encode_errors = nullptr;

  Impl() { build(); }

  void build() {
    auto& r = registry;
    decisions = counters<2>(
        counter_family(r, "milter", "decisions_total", "Milter decisions by SMTP stage and resulting action."),
        {"stage", "action"});
    stage_errors = counters<1>(counter_family(r, "milter", "stage_errors_total",
                                              "Internal errors per stage that forced a fail-safe tempfail."),
                               {"stage"});
    greylist_events =
        counters<1>(counter_family(r, "greylist", "events_total", "Greylist events by outcome (defer/allow/promote)."),
                    {"outcome"});
    classifier_score =
        &histogram_family(r, "classifier", "score", "Distribution of combined classifier content scores.")
             .Add({}, score_buckets());
    reputation_lookups = counters<1>(
        counter_family(r, "reputation", "lookups_total", "Reputation resolutions by resulting verdict."), {"verdict"});
    llm_calls = counters<2>(counter_family(r, "llm", "calls_total", "LLM calls by provider and outcome."),
                            {"provider", "outcome"});
    llm_cost = counters<1>(
        counter_family(r, "llm", "cost_total", "Accumulated estimated LLM cost by provider (provider-defined units)."),
        {"provider"});
    auto& latency = histogram_family(r, "llm", "latency_seconds", "LLM call latency in seconds by provider.");
    llm_latency = std::make_unique<Series<pm::Histogram, 1>>(
        std::array<std::string, 1>{"provider"},
        [&latency](const pm::Labels& l) -> pm::Histogram& { return latency.Add(l, latency_buckets()); });
    training_runs =
        counters<1>(counter_family(r, "training", "runs_total", "Completed training runs by result."), {"result"});
    training_scanned =
        &counter_family(r, "training", "scanned_total", "Messages scanned across training runs.").Add({});
    training_escalated =
        &counter_family(r, "training", "escalated_total", "Messages escalated to the LLM across training runs.")
             .Add({});
    training_reinforced = &counter_family(r, "training", "reinforced_total",
                                          "Messages reinforced without an LLM call across training runs.")
                               .Add({});
    training_duration =
        &histogram_family(r, "training", "duration_seconds", "Wall-clock duration of a training run in seconds.")
             .Add({}, training_buckets());
    store_ops = counters<2>(counter_family(r, "store", "operations_total", "Repository operations by op and result."),
                            {"op", "result"});
  }

  void register_handler_counter() {
    std::call_once(handler_once, [this] {
      auto& f = pm::BuildCounter()
                    .Name("promhttp_metric_handler_errors_total")
                    .Help("Total number of internal errors encountered by the promhttp metric handler.")
                    .Register(registry);
      gather_errors = &f.Add({{"cause", "gathering"}});
      encode_errors = &f.Add({{"cause", "encoding"}});
    });
  }

  // Every family of the registry and the process collector, by name, each
  // family's series by their labels.
  std::vector<pm::MetricFamily> gather() const {
    auto families = registry.Collect();
    auto proc = process.Collect();
    families.insert(families.end(), std::make_move_iterator(proc.begin()), std::make_move_iterator(proc.end()));
    std::sort(families.begin(), families.end(),
              [](const pm::MetricFamily& a, const pm::MetricFamily& b) { return a.name < b.name; });
    for (auto& f : families) {
      for (auto& m : f.metric) std::sort(m.label.begin(), m.label.end());
      std::sort(f.metric.begin(), f.metric.end(), label_less);
    }
    return families;
  }

  std::string exposition() const { return pm::TextSerializer().Serialize(gather()); }

  void serve_metrics(http::Response& res) {
    std::vector<pm::MetricFamily> families;
    try {
      families = gather();
    } catch (const std::exception& e) {
      if (gather_errors) gather_errors->Increment();
      res.write(500, std::string("An error has occurred while serving metrics:\n\n") + e.what(),
                "text/plain; charset=utf-8");
      return;
    }
    try {
      res.body = pm::TextSerializer().Serialize(families);
    } catch (const std::exception& e) {
      if (encode_errors) encode_errors->Increment();
      res.write(500, std::string("An error has occurred while serving metrics:\n\n") + e.what(),
                "text/plain; charset=utf-8");
      return;
    }
    res.status = 200;
    res.set_header("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  }
};

Metrics::Metrics() : impl_(std::make_shared<Impl>()) {}
Metrics::~Metrics() = default;

std::shared_ptr<Metrics> New() {
  return std::shared_ptr<Metrics>(new Metrics());
}

void Metrics::ClassifierScore(double score) {
  impl_->classifier_score->Observe(score);
}

void Metrics::Decision(std::string_view stage, std::string_view action) {
  impl_->decisions->get({stage, action}).Increment();
}

void Metrics::Greylist(std::string_view outcome) {
  impl_->greylist_events->get({outcome}).Increment();
}

void Metrics::LLMCall(std::string_view provider, std::string_view outcome) {
  impl_->llm_calls->get({provider, outcome}).Increment();
}

void Metrics::LLMCost(std::string_view provider, double amount) {
  if (!(amount > 0)) return;  // NaN included
  impl_->llm_cost->get({provider}).Increment(amount);
}

void Metrics::LLMLatency(std::string_view provider, base::Duration d) {
  impl_->llm_latency->get({provider}).Observe(std::chrono::duration<double>(d).count());
}

void Metrics::ReputationLookup(std::string_view verdict) {
  impl_->reputation_lookups->get({verdict}).Increment();
}

void Metrics::StageError(std::string_view stage) {
  impl_->stage_errors->get({stage}).Increment();
}

void Metrics::StoreOp(std::string_view op, std::string_view result) {
  impl_->store_ops->get({op, result}).Increment();
}

void Metrics::TrainingRun(const domain::TrainingStats& s) {
  impl_->training_runs->get({s.Errors <= 0 ? std::string_view("ok") : std::string_view("error")}).Increment();
  if (s.Scanned > 0) impl_->training_scanned->Increment(static_cast<double>(s.Scanned));
  if (s.Escalated > 0) impl_->training_escalated->Increment(static_cast<double>(s.Escalated));
  if (s.Reinforced > 0) impl_->training_reinforced->Increment(static_cast<double>(s.Reinforced));
  if (!s.StartedAt.is_zero() && s.FinishedAt > s.StartedAt) {
    double secs = static_cast<double>(s.FinishedAt.unix_sec - s.StartedAt.unix_sec) +
                  static_cast<double>(s.FinishedAt.nsec - s.StartedAt.nsec) / 1e9;
    impl_->training_duration->Observe(secs);
  }
}

std::string Metrics::Exposition() const {
  return impl_->exposition();
}

namespace {

void ok_handler(http::Request&, http::Response& res) {
  res.write(200, "OK", "text/plain; charset=utf-8");
}

}  // namespace

http::Handler Metrics::Handler() const {
  impl_->register_handler_counter();
  http::Router r;
  std::shared_ptr<Impl> impl = impl_;
  r.Any("/metrics", [impl](http::Request&, http::Response& res) { impl->serve_metrics(res); });
  r.Any("/health", ok_handler);
  r.Any("/ready", ok_handler);
  return r.handler();
}

http::ServerOptions server_options() {
  http::ServerOptions o;
  o.read_header_timeout = std::chrono::seconds(5);
  o.read_timeout = std::chrono::seconds(10);
  o.write_timeout = std::chrono::seconds(10);
  return o;
}

std::unique_ptr<http::Server> Metrics::StartServer(std::string_view address,
                                                   std::shared_ptr<ports::Logger> logger) const {
  auto srv = std::make_unique<http::Server>(Handler(), server_options());
  base::Status st = srv->Listen(address);
  if (st) st = srv->Start();
  if (!st && logger) logger->Errorf("metrics: HTTP server stopped unexpectedly on {}: {}", address, st.error().text());
  return srv;
}

}  // namespace quorvane::metrics
