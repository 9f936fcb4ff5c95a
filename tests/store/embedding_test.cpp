/*
 * Tests the pgvector side of the store against PostgreSQL with vectors of width 3. The embeddings
 * migration refuses a width that is not positive or that differs from the existing column's, and
 * it can run twice. The repository's Upsert and Nearest check a vector's length and magnitude
 * before asking the server. Nearest ranks rows by cosine distance, nearest first.
 */
#include <random>

#include "support/pg.hpp"
#include "support/enums.hpp"

namespace {

using quorvane::base::ErrorKind;
namespace store = quorvane::store;

class EmbeddingTest : public qvtest::PgTest {
 protected:
  void SetUp() override {
    // The width is set before the base SetUp runs; the tests below expect store_ to work with
    // vector(3).
    dim_ = 3;
    qvtest::PgTest::SetUp();
  }
};

TEST_F(EmbeddingTest, MigrationChecksWidthAndIsRepeatable) {
  {
    // A second store on the same schema with dimension 0 fails before touching the table.
    auto st = store::Store::New(qvtest::Dsn(schema_ + ",public"), 0);
    auto e = (*st)->MigrateEmbeddings(ctx_);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Text(),
              "store: embeddings migration needs a positive dimension (config.embed.dimensions), got 0");
  }
  ASSERT_TRUE(store_->MigrateEmbeddings(ctx_));
  auto again = store_->MigrateEmbeddings(ctx_);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(Count("SELECT count(*) FROM pg_indexes WHERE schemaname = current_schema() AND indexname IN "
                  "('spam_embeddings_hnsw', 'spam_embeddings_label_idx')"),
            2);
  // The relational migration leaves the table alone.
  Migrate();

  // Once the column is vector(3), a store configured for 1024 refuses to migrate. The message is
  // matched byte for byte.
  auto wider = store::Store::New(qvtest::Dsn(schema_ + ",public"), 1024);
  auto e = (*wider)->MigrateEmbeddings(ctx_);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(),
            "store: spam_embeddings.embedding is vector(3) but config.embed.dimensions=1024 \xE2\x80\x94 refusing to "
            "apply migration (drop/migrate the column to change dimension)");
}

TEST_F(EmbeddingTest, UntypedColumnWidthLetsMigrationGoOn) {
  Sql("CREATE TABLE spam_embeddings (id bigserial PRIMARY KEY, embedding vector NOT NULL, label text NOT NULL "
      "DEFAULT 'unknown', cluster text NOT NULL DEFAULT '', created_at timestamptz NOT NULL DEFAULT now())");
  // The column has no fixed width. Either the migration succeeds, or the only failure allowed is
  // one wrapped as an apply error.
  auto e = store_->MigrateEmbeddings(ctx_);
  // The HNSW index needs a fixed width, so the server refuses that one statement.
  if (!e) {
    EXPECT_EQ(e.error().Text().rfind("store: apply embeddings migration: ", 0), 0u) << e.error().Text();
  }
}

TEST_F(EmbeddingTest, UpsertNearestAndVectorChecks) {
  ASSERT_TRUE(store_->MigrateEmbeddings(ctx_));
  auto repo = store::NewPgVectorRepo(store_->DB(), 3);
  auto empty = repo->Nearest(ctx_, {1, 0, 0}, 5);
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_TRUE(empty->empty());

  auto a = repo->Upsert(ctx_, {1, 0, 0}, {}, "");
  ASSERT_TRUE(a) << a.error().Text();
  auto b = repo->Upsert(ctx_, {1, 0, 0}, quorvane::domain::Label::Spam, "c1");
  ASSERT_TRUE(b);
  // The same vector stored twice gives two rows with distinct ids.
  EXPECT_NE(*a, *b);
  ASSERT_TRUE(repo->Upsert(ctx_, {0, 1, 0}, quorvane::domain::Label::Ham, ""));
  ASSERT_TRUE(repo->Upsert(ctx_, {-1, 0.1f, 0}, quorvane::domain::Label::Spam, ""));
  ASSERT_TRUE(repo->Upsert(ctx_, {0.7f, 0.7f, 0}, quorvane::domain::Label::Spam, ""));
  // Only the first Upsert was given no label, and it is stored as unknown.
  EXPECT_EQ(Count("SELECT count(*) FROM spam_embeddings WHERE label = 'unknown'"), 1);

  auto hits = repo->Nearest(ctx_, {1, 0.1f, 0}, 4);
  ASSERT_TRUE(hits) << hits.error().Text();
  ASSERT_EQ(hits->size(), 4u);
  for (size_t i = 1; i < hits->size(); ++i) EXPECT_LE((*hits)[i - 1].Distance, (*hits)[i].Distance);
  // The query {1, 0.1, 0} is at cosine distance 1 - 1/sqrt(1.01), about 0.005, from both {1,0,0}
  // rows. {0.7,0.7,0} follows at about 0.226 and the ham row {0,1,0} at about 0.90. {-1,0.1,0}, at
  // about 1.98, falls outside k = 4.
  EXPECT_NEAR((*hits)[0].Distance, 1 - 1 / std::sqrt(1.01), 1e-6);
  EXPECT_EQ((*hits)[3].Label, "ham");

  struct Case {
    std::vector<float> V;
    std::string Want;
  } cases[] = {
      {{}, "store: empty embedding vector"},
      {{1, 2}, "store: embedding has 2 dims, want 3"},
      {{0, 0, 0}, "store: zero-magnitude embedding vector (cosine distance undefined)"},
  };
  for (const auto& c : cases) {
    // Upsert and Nearest reject each bad vector with the same message.
    auto u = repo->Upsert(ctx_, c.V, quorvane::domain::Label::Spam, "");
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().Text(), c.Want);
    auto n = repo->Nearest(ctx_, c.V, 5);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().Text(), c.Want);
    EXPECT_TRUE(repo->Nearest(ctx_, c.V, 0)->empty());  // k = 0: nothing checked, nothing asked
  }

  // Width 0 turns the check off; the server then refuses a wrong length.
  auto loose = store::NewPgVectorRepo(store_->DB(), 0);
  // Without the width check, the wrong length reaches the server and its error comes back under
  // the upsert prefix.
  auto bad = loose->Upsert(ctx_, {1, 2}, quorvane::domain::Label::Spam, "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("store: upsert embedding: ", 0), 0u) << bad.error().Text();
}

TEST_F(EmbeddingTest, NearestUsesTheHnswIndex) {
  ASSERT_TRUE(store_->MigrateEmbeddings(ctx_));
  // With sequential scans disabled, the plan for a nearest-neighbour query must name the HNSW
  // index.
  Sql("SET enable_seqscan = off");
  auto plan = Sql("EXPLAIN SELECT id FROM spam_embeddings ORDER BY embedding <=> '[1,0,0]' LIMIT 5");
  std::string text;
  for (int i = 0; i < plan.size(); ++i) text += std::string(plan.Value(i, 0)) + "\n";
  EXPECT_NE(text.find("spam_embeddings_hnsw"), std::string::npos) << text;
}

}  // namespace
