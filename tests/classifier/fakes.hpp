/*
 * Fake repositories and an embedding provider that classifier tests hand to the service in place
 * of real storage and models. Each fake returns canned data or a configured error, and records
 * what it was asked: call counts, model kinds, nearest-neighbour queries with their k, and text
 * batches. Tests set up a fake through Set, Fail or its public fields, run the service, then read
 * the records. A per-fake mutex guards the stored data and the records on the service's call
 * paths.
 */
#pragma once
// In-process fakes of the repositories and the embedding provider for
// classifier tests.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ports/ports.hpp"
#include "support/capture.hpp"

namespace qvtest {

namespace d = quorvane::domain;
using quorvane::base::Context;
using quorvane::base::Error;
using quorvane::base::Result;
using quorvane::base::Status;

// Builds an enabled signature from the four given values; every other field keeps its default.
inline d::Signature Sig(int64_t id, std::string name, std::string expr, double weight) {
  d::Signature s;
  s.ID = id;
  s.Name = std::move(name);
  s.Expr = std::move(expr);
  s.Weight = weight;
  s.Enabled = true;
  return s;
}

class FakeSigRepo final : public quorvane::ports::SignatureRepo {
 public:
  // Replacing the list also clears any error from Fail, so a test can bring a failed repo back.
  void Set(std::vector<d::Signature> s) {
    std::lock_guard lk(mu_);
    sigs_ = std::move(s);
    err_.reset();
  }
  // The stored list is kept, but the error is returned instead of it until the next Set.
  void Fail(std::string msg) {
    std::lock_guard lk(mu_);
    err_ = Error(std::move(msg));
  }
  int Calls() const { return calls_; }

  Status Delete(const Context&, int64_t) override { return {}; }
  // List ignores Enabled, returns the same as ListEnabled, and also counts as a call.
  Result<std::vector<d::Signature>> List(const Context& c) override { return ListEnabled(c); }
  Result<std::vector<d::Signature>> ListEnabled(const Context&) override {
    // Counted before the lock and the error check, so failing calls are counted too; the counter
    // is atomic because it is read outside the lock.
    ++calls_;
    std::lock_guard lk(mu_);
    if (err_) return std::unexpected(*err_);
    return sigs_;
  }
  // Writes are accepted and echoed back but never stored, so later listings do not change.
  Result<d::Signature> Upsert(const Context&, const d::Signature& s) override { return s; }

 private:
  std::mutex mu_;
  std::vector<d::Signature> sigs_;
  std::optional<Error> err_;
  std::atomic<int> calls_{0};
};

class FakeModelRepo final : public quorvane::ports::ModelRepo {
 public:
  void Set(std::optional<d::Model> m) {
    std::lock_guard lk(mu_);
    model_ = std::move(m);
    err_.reset();
  }
  // Wraps the blob in a model of kind "bayes" and stores it through Set, which also clears any
  // error.
  void SetBlob(std::string blob, int64_t version = 1) {
    d::Model m;
    m.Kind = "bayes";
    m.Version = version;
    m.Blob = std::move(blob);
    Set(m);
  }
  void Fail(std::string msg) {
    std::lock_guard lk(mu_);
    err_ = Error(std::move(msg));
  }
  // Returns a copy taken under the lock, so a test can read it while other threads call Latest.
  std::vector<std::string> Kinds() {
    std::lock_guard lk(mu_);
    return kinds_;
  }

  Result<std::optional<d::Model>> Latest(const Context&, std::string_view kind) override {
    std::lock_guard lk(mu_);
    // The kind is recorded before the error check, so failing lookups also show up in Kinds.
    kinds_.emplace_back(kind);
    if (err_) return std::unexpected(*err_);
    // An empty optional means no model is stored, which is a success and not an error.
    return model_;
  }
  Result<int64_t> Save(const Context&, const d::Model&) override { return 1; }

 private:
  std::mutex mu_;
  std::optional<d::Model> model_;
  std::optional<Error> err_;
  std::vector<std::string> kinds_;
};

class FakeEmbedRepo final : public quorvane::ports::EmbeddingRepo {
 public:
  std::vector<d::EmbeddingHit> Hits;
  std::optional<Error> Err;
  std::vector<std::vector<float>> Queries;
  std::vector<int64_t> Ks;

  Result<std::vector<d::EmbeddingHit>> Nearest(const Context&, const std::vector<float>& vec, int64_t k) override {
    std::lock_guard lk(mu_);
    // Query and k are recorded before the error check, so a failing call still leaves one entry in
    // each list.
    Queries.push_back(vec);
    Ks.push_back(k);
    if (Err) return std::unexpected(*Err);
    return Hits;
  }
  Result<int64_t> Upsert(const Context&, const std::vector<float>&, const d::Enum<d::Label>&,
                         std::string_view) override {
    return 1;
  }

 private:
  std::mutex mu_;
};

class FakeProvider final : public quorvane::ports::EmbeddingProvider {
 public:
  explicit FakeProvider(bool external = false, std::string name = "local")
      : external_(external), name_(std::move(name)) {}
  // The same answer is returned for every batch, whatever the number of texts.
  std::vector<std::vector<float>> Answer{{0.1f, 0.2f}};
  std::optional<Error> Err;
  std::vector<std::vector<std::string>> Calls;

  Result<std::vector<std::vector<float>>> Embed(const Context& ctx, const std::vector<std::string>& texts) override {
    std::lock_guard lk(mu_);
    Calls.push_back(texts);
    // The context is checked before Err, so an expired or cancelled context reports its own error
    // even when Err is set; the batch is recorded either way.
    if (auto e = ctx.Err()) return std::unexpected(*e);
    if (Err) return std::unexpected(*Err);
    return Answer;
  }
  bool IsExternal() const override { return external_; }
  std::string Name() const override { return name_; }

 private:
  bool external_;
  std::string name_;
  std::mutex mu_;
};

}  // namespace qvtest
