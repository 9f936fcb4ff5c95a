#pragma once
// The store: one PostgreSQL connection pool per process, the schema
// migration, and the repositories that implement the storage ports over it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "domain/domain.hpp"
#include "ports/ports.hpp"

namespace quorvane::store {

namespace pg {
class Pool;
}

using base::Context;
using base::Result;
using base::Status;

struct PoolConfig {
  int64_t MaxOpenConns = 0;           // 0 or less: unlimited
  int64_t MaxIdleConns = 0;           // 0 or less: the pool's default (2)
  base::Duration ConnMaxLifetime{0};  // 0 or less: no limit
};

struct Options {
  PoolConfig Pool;
  std::shared_ptr<ports::Logger> Logger;
};
using Option = std::function<void(Options&)>;

// Replaces the pool limits whole.
Option WithPoolConfig(PoolConfig cfg);
// Debug lines about the pool (never the connection string).
Option WithLogger(std::shared_ptr<ports::Logger> logger);

// Sets the open limit, then the idle limit, then the lifetime, each only when positive.
void ApplyPoolConfig(pg::Pool& pool, int64_t max_open, int64_t max_idle, base::Duration lifetime);

class ReputationRepo;
class GreylistRepo;
class SignatureRepo;
class DecisionRepo;
class MessageRepo;
class ModelRepo;
class EmbeddingRepo;
class TrainingRepo;
class MagicLinkRepo;
class PseudonymRepo;

class Store {
 public:
  // A store without a pool: every operation reports "store: not implemented".
  Store() = default;

  // Creates the pool without connecting: a bad data-source text, a refused
  // login or an unreachable server shows up at the first statement.
  static Result<std::shared_ptr<Store>> New(std::string dsn, int64_t dim, const std::vector<Option>& opts = {});

  // Brings the nine record tables to their declared layout in one transaction.
  Status Migrate(const Context& ctx);
  // The statements Migrate would run now (empty when up to date); runs nothing.
  Result<std::vector<std::string>> PlanMigration(const Context& ctx);
  // Creates the vector extension, the similarity table and its indexes.
  Status MigrateEmbeddings(const Context& ctx);
  Status Close();

  std::shared_ptr<pg::Pool> DB() const { return db_; }
  int64_t Dim() const { return dim_; }

  std::shared_ptr<ReputationRepo> Reputation() const;
  std::shared_ptr<GreylistRepo> Greylist() const;
  std::shared_ptr<SignatureRepo> Signature() const;
  std::shared_ptr<DecisionRepo> Decision() const;
  std::shared_ptr<MessageRepo> Message() const;
  std::shared_ptr<ModelRepo> Model() const;
  std::shared_ptr<EmbeddingRepo> Embedding() const;
  std::shared_ptr<TrainingRepo> Training() const;
  std::shared_ptr<MagicLinkRepo> MagicLink() const;
  std::shared_ptr<PseudonymRepo> Pseudonym() const;

 private:
  std::shared_ptr<pg::Pool> db_;
  int64_t dim_ = 0;
};

base::Error NotImplemented();

// ---- Repositories -----------------------------------------------------------

class ReputationRepo final : public ports::ReputationRepo {
 public:
  explicit ReputationRepo(std::shared_ptr<pg::Pool> db) : db_(std::move(db)) {}
  Status Delete(const Context& ctx, int64_t id) override;
  Status IncrHit(const Context& ctx, int64_t id) override;
  Result<std::vector<domain::ReputationEntry>> List(const Context& ctx, const ports::ReputationFilter& f) override;
  Result<std::vector<domain::ReputationEntry>> Lookup(const Context& ctx, const domain::SenderID& sender,
                                                      std::string_view recipient) override;
  // The lookup and the triplet's read sent together in one round trip.
  Result<CandidatesAndTriplet> LookupWithTriplet(const Context& ctx, const domain::SenderID& sender,
                                                 std::string_view recipient, const domain::GreylistKey& key) override;
  Result<domain::ReputationEntry> Upsert(const Context& ctx, const domain::ReputationEntry& e) override;
  Result<std::optional<domain::ReputationEntry>> UpsertUnlessHuman(const Context& ctx,
                                                                   const domain::ReputationEntry& e) override;
  Result<std::optional<domain::ReputationEntry>> UpsertUnlessInForce(const Context& ctx,
                                                                     const domain::ReputationEntry& e) override;

 private:
  std::shared_ptr<pg::Pool> db_;
};

class GreylistRepo final : public ports::GreylistRepo {
 public:
  explicit GreylistRepo(std::shared_ptr<pg::Pool> db) : db_(std::move(db)) {}
  Result<std::optional<domain::GreylistRecord>> Get(const Context& ctx, const domain::GreylistKey& key) override;
  Result<int64_t> IncrPass(const Context& ctx, const domain::GreylistKey& key) override;
  Result<int64_t> PurgeExpired(const Context& ctx, base::Duration ttl, base::Time now) override;
  Status Upsert(const Context& ctx, const domain::GreylistKey& key, base::Time now) override;
  Result<std::optional<int64_t>> PassAndRefresh(const Context& ctx, const domain::GreylistKey& key,
                                                base::Time now) override;
  Result<std::optional<int64_t>> PassAndRecord(const Context& ctx, const domain::GreylistKey& key, base::Time now,
                                               int64_t seen, const domain::Decision& row) override;
  Result<bool> CreateAndRecord(const Context& ctx, const domain::GreylistKey& key, base::Time now,
                               const domain::Decision& row) override;

 private:
  std::shared_ptr<pg::Pool> db_;
};

class DecisionRepo final : public ports::DecisionRepo {
 public:
  explicit DecisionRepo(std::shared_ptr<pg::Pool> db) : db_(std::move(db)) {}
  Result<std::vector<domain::Decision>> ListByRecipient(const Context& ctx, std::string_view recipient,
                                                        base::Time since, int64_t limit) override;
  Status Record(const Context& ctx, const domain::Decision& dec) override;
  // The rows in one transaction, sent together and committed once; when any
  // of them fails, each is written again on its own, as Record writes it.
  std::vector<Status> RecordAll(const Context& ctx, const std::vector<domain::Decision>& decs) override;
  Result<std::vector<domain::Decision>> Search(const Context& ctx, const ports::DecisionFilter& f) override;
  Result<ports::DecisionCounts> CountSince(const Context& ctx, base::Time since) override;

 private:
  std::shared_ptr<pg::Pool> db_;
};

class MessageRepo final : public ports::MessageRepo {
 public:
  explicit MessageRepo(std::shared_ptr<pg::Pool> db) : db_(std::move(db)) {}
  Status Delete(const Context& ctx, int64_t id) override;
  Result<std::optional<domain::StoredMessage>> Get(const Context& ctx, int64_t id) override;
  Result<bool> IsReleased(const Context& ctx, int64_t id) override;
  Result<std::vector<domain::StoredMessage>> ListQuarantined(const Context& ctx, std::string_view recipient,
                                                             int64_t limit) override;
  Result<std::vector<domain::StoredMessage>> ListQuarantinedSummaries(const Context& ctx, std::string_view recipient,
                                                                      int64_t limit) override;
  Status MarkReleased(const Context& ctx, int64_t id) override;
  Result<bool> ClaimRelease(const Context& ctx, int64_t id, base::Time at, base::Time lapsed) override;
  Status ReturnRelease(const Context& ctx, int64_t id, base::Time at) override;
  Result<int64_t> PurgeExpired(const Context& ctx, base::Time now) override;
  Result<int64_t> Store(const Context& ctx, const domain::StoredMessage& msg) override;
  Result<std::vector<domain::StoredMessage>> ListAfter(const Context& ctx, int64_t after_id, int64_t limit) override;

 private:
  std::shared_ptr<pg::Pool> db_;
};

class SignatureRepo final : public ports::SignatureRepo {
 public:
  explicit SignatureRepo(std::shared_ptr<pg::Pool> db) : db_(std::move(db)) {}
  Status Delete(const Context& ctx, int64_t id) override;
  Result<std::vector<domain::Signature>> List(const Context& ctx) override;
  Result<std::vector<domain::Signature>> ListEnabled(const Context& ctx) override;
  Result<domain::Signature> Upsert(const Context& ctx, const domain::Signature& s) override;
  Result<std::optional<domain::Signature>> UpsertUnlessHuman(const Context& ctx, const domain::Signature& s) override;

 private:
  std::shared_ptr<pg::Pool> db_;
};

class ModelRepo final : public ports::ModelRepo {
 public:
  explicit ModelRepo(std::shared_ptr<pg::Pool> db) : db_(std::move(db)) {}
  Result<std::optional<domain::Model>> Latest(const Context& ctx, std::string_view kind) override;
  Result<int64_t> Save(const Context& ctx, const domain::Model& m) override;

 private:
  std::shared_ptr<pg::Pool> db_;
};

// Stand-by vector repository: finds nothing and refuses writes.
class EmbeddingRepo final : public ports::EmbeddingRepo {
 public:
  EmbeddingRepo() = default;
  Result<std::vector<domain::EmbeddingHit>> Nearest(const Context& ctx, const std::vector<float>& vec,
                                                    int64_t k) override;
  Result<int64_t> Upsert(const Context& ctx, const std::vector<float>& vec, const domain::Enum<domain::Label>& label,
                         std::string_view cluster) override;
};

// The similarity table spam_embeddings over the store's pool.
class PgVectorEmbeddingRepo final : public ports::EmbeddingRepo {
 public:
  PgVectorEmbeddingRepo(std::shared_ptr<pg::Pool> db, int64_t dim) : db_(std::move(db)), dim_(dim) {}
  Result<std::vector<domain::EmbeddingHit>> Nearest(const Context& ctx, const std::vector<float>& vec,
                                                    int64_t k) override;
  Result<int64_t> Upsert(const Context& ctx, const std::vector<float>& vec, const domain::Enum<domain::Label>& label,
                         std::string_view cluster) override;
  Status CheckDim(const std::vector<float>& vec) const;

 private:
  std::shared_ptr<pg::Pool> db_;
  int64_t dim_ = 0;
};

std::shared_ptr<PgVectorEmbeddingRepo> NewPgVectorRepo(std::shared_ptr<pg::Pool> db, int64_t dim);

// Extension text form: "[0.5,-2,0.1]", shortest round-trip 32-bit reals, no exponent.
std::string VectorText(const std::vector<float>& vec);
// The similarity table's create statement for a width.
std::string BuildEmbeddingDdl(int64_t dim);

class TrainingRepo final : public ports::TrainingRepo {
 public:
  explicit TrainingRepo(std::shared_ptr<pg::Pool> db) : db_(std::move(db)) {}
  Status FinishRun(const Context& ctx, int64_t id, const domain::TrainingStats& stats) override;
  Result<std::vector<domain::TrainingRun>> ListRuns(const Context& ctx, int64_t limit) override;
  Result<int64_t> StartRun(const Context& ctx, std::string_view source) override;

 private:
  std::shared_ptr<pg::Pool> db_;
};

class MagicLinkRepo final : public ports::MagicLinkRepo {
 public:
  explicit MagicLinkRepo(std::shared_ptr<pg::Pool> db) : db_(std::move(db)) {}
  Result<std::optional<domain::MagicLinkToken>> Consume(const Context& ctx, std::string_view token_hash,
                                                        base::Time now) override;
  Result<int64_t> Create(const Context& ctx, const domain::MagicLinkToken& t) override;

 private:
  std::shared_ptr<pg::Pool> db_;
};

class PseudonymRepo final : public ports::PseudonymRepo {
 public:
  explicit PseudonymRepo(std::shared_ptr<pg::Pool> db) : db_(std::move(db)) {}
  Result<std::optional<std::string>> Reverse(const Context& ctx, std::string_view token) override;
  Result<std::string> TokenFor(const Context& ctx, std::string_view real) override;

 private:
  Result<std::string> Mint(const Context& ctx, const std::string& real);
  Result<std::string> HealToken(const Context& ctx, int64_t id, const std::string& token);
  std::shared_ptr<pg::Pool> db_;
};

// "T-" and the row id in decimal.
std::string PseudonymToken(int64_t id);

}  // namespace quorvane::store
