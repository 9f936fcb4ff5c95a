/*
 * Tests the relational schema migration against PostgreSQL. PlanMigration lists the statements
 * still needed to reach the declared layout, Migrate applies them, and a plan made after a
 * migration is empty. The migration creates missing tables, columns and indexes and restores a
 * dropped default and a changed column type. It keeps extra columns, indexes, tables and rows. One
 * failing statement leaves none of the others applied, and a final test compares the whole
 * catalogue after Migrate with the declared layout.
 */
#include "support/pg.hpp"
#include "schema/schema.hpp"

namespace {

namespace pg = quorvane::store::pg;

class MigrateTest : public qvtest::PgTest {
 protected:
  // Counts rows of what, given as the text that follows FROM.
  int64_t CountInSchema(const std::string& what) { return Count("SELECT count(*) FROM " + what); }
};

TEST_F(MigrateTest, FreshDatabaseGetsTheWholeLayoutAndASecondRunPlansNothing) {
  auto plan = store_->PlanMigration(ctx_);
  ASSERT_TRUE(plan) << plan.error().Text();
  // One statement per table and per named index: 9 + 21.
  EXPECT_EQ(plan->size(), 9u + 21u);
  Migrate();

  EXPECT_EQ(Count("SELECT count(*) FROM pg_tables WHERE schemaname = current_schema()"), 9);
  // Each of the 9 tables also has its primary key index, hence 9 + 21 indexes in all.
  EXPECT_EQ(Count("SELECT count(*) FROM pg_indexes WHERE schemaname = current_schema()"), 9 + 21);
  // 7 of the 21 named indexes are unique; indisprimary leaves the primary keys out of this count.
  EXPECT_EQ(
      Count("SELECT count(*) FROM pg_index ix JOIN pg_class c ON c.oid = ix.indrelid JOIN pg_namespace n ON "
            "n.oid = c.relnamespace WHERE n.nspname = current_schema() AND ix.indisunique AND NOT ix.indisprimary"),
      7);
  // Every table's id is a bigint identity generated BY DEFAULT, so explicit ids can still be
  // inserted.
  EXPECT_EQ(Count("SELECT count(*) FROM information_schema.columns WHERE table_schema = current_schema() AND "
                  "column_name = 'id' AND is_identity = 'YES' AND identity_generation = 'BY DEFAULT' AND "
                  "data_type = 'bigint'"),
            9);
  // The long unique index name is stored cut to 63 bytes.
  EXPECT_EQ(Count("SELECT count(*) FROM pg_indexes WHERE schemaname = current_schema() AND indexname = "
                  "'reputationentry_subject_type_subject_value_scope_kind_scope_val'"),
            1);
  // Defaults as declared.
  auto d =
      Sql("SELECT column_default FROM information_schema.columns WHERE table_schema = current_schema() AND "
          "table_name = 'reputation_entries' AND column_name = 'scope_kind'");
  ASSERT_EQ(d.size(), 1);
  // The server reports the default in its own rendering, with the type cast attached.
  EXPECT_EQ(d.Value(0, 0), "'global'::character varying");

  auto again = store_->PlanMigration(ctx_);
  ASSERT_TRUE(again) << again.error().Text();
  // With everything in place the plan is empty; the Migrate after it runs with nothing to apply.
  EXPECT_TRUE(again->empty()) << (again->empty() ? "" : again->front());
  Migrate();
}

TEST_F(MigrateTest, KeepsExtrasRestoresMissingIndexAndDefaultLeavesOtherTablesAlone) {
  Migrate();
  // Six changes follow, plus a row. The plan must restore only three of them: the dropped index,
  // the dropped default on signatures.weight and the narrowed sender_domain type.
  Sql("ALTER TABLE decisions ADD COLUMN extra_note text");
  Sql("CREATE INDEX decisions_extra_idx ON decisions (extra_note)");
  Sql("DROP INDEX decision_sender_created_at");
  Sql("ALTER TABLE signatures ALTER COLUMN weight DROP DEFAULT");
  Sql("ALTER TABLE greylist_triplets ALTER COLUMN sender_domain TYPE varchar(10)");
  Sql("CREATE TABLE spam_embeddings (id bigserial PRIMARY KEY, note text)");
  Sql("INSERT INTO signatures (name, expr, weight, created_at, updated_at) VALUES ('s', 'true', 2, now(), now())");

  auto plan = store_->PlanMigration(ctx_);
  ASSERT_TRUE(plan) << plan.error().Text();
  // One statement for each restored item; nothing drops the extra column, the extra index or the
  // extra table.
  ASSERT_EQ(plan->size(), 3u);
  Migrate();

  EXPECT_EQ(Count("SELECT count(*) FROM information_schema.columns WHERE table_schema = current_schema() AND "
                  "table_name = 'decisions' AND column_name = 'extra_note'"),
            1);
  EXPECT_EQ(Count("SELECT count(*) FROM pg_indexes WHERE schemaname = current_schema() AND indexname IN "
                  "('decisions_extra_idx', 'decision_sender_created_at')"),
            2);
  auto d =
      Sql("SELECT column_default FROM information_schema.columns WHERE table_schema = current_schema() AND "
          "table_name = 'signatures' AND column_name = 'weight'");
  ASSERT_EQ(d.size(), 1);
  // Here the restored default only needs to exist; LayoutTest pins its exact text.
  EXPECT_FALSE(d.IsNull(0, 0));
  auto t =
      Sql("SELECT data_type, character_maximum_length FROM information_schema.columns WHERE table_schema = "
          "current_schema() AND table_name = 'greylist_triplets' AND column_name = 'sender_domain'");
  EXPECT_EQ(t.Value(0, 0), "character varying");
  // A null maximum length means sender_domain is back to an unbounded varchar.
  EXPECT_TRUE(t.IsNull(0, 1));
  // spam_embeddings is not part of the relational layout, so it keeps its two columns.
  EXPECT_EQ(Count("SELECT count(*) FROM information_schema.columns WHERE table_schema = current_schema() AND "
                  "table_name = 'spam_embeddings'"),
            2);
  // The row inserted before the migration keeps its weight of 2 rather than taking the restored
  // default.
  EXPECT_EQ(Count("SELECT count(*) FROM signatures WHERE weight = 2"), 1);
  auto again = store_->PlanMigration(ctx_);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

TEST_F(MigrateTest, AddedColumnFillsExistingRowsWithItsDefault) {
  Migrate();
  // The insert needs only created_at, because every other column has a default, is nullable or is
  // the identity.
  Sql("INSERT INTO stored_messages (created_at) VALUES (now())");
  Sql("ALTER TABLE stored_messages DROP COLUMN label");
  Migrate();
  // label is added back while a row already exists, so its default unknown fills that row.
  EXPECT_EQ(Count("SELECT count(*) FROM stored_messages WHERE label = 'unknown'"), 1);
}

// A database made with the sender index of earlier versions keeps it (the
// migration drops nothing) and gains the (sender, created_at) index, which a
// sender search then reads in order: no sort of all the sender's rows.
TEST_F(MigrateTest, OldSenderIndexIsKeptAndSenderSearchReadsTheSenderTimeIndex) {
  Migrate();
  Sql("DROP INDEX decision_sender_created_at");
  // Puts back the sender-only index in place of the current sender index.
  Sql("CREATE INDEX decision_sender ON decisions (sender)");
  // One busy sender among many, its rows spread over about a day and written
  // in no particular order of time.
  Sql("INSERT INTO decisions (recipient, sender, stage, verdict, action, created_at) "
      "SELECT 'u' || (i % 500) || '@example.org', "
      "CASE WHEN i % 50 = 0 THEN 'heavy@example.net' ELSE 's' || (i % 3000) || '@example.com' END, "
      "'rcpt', 'unknown', 'accept', now() - (i * 7919 % 40000) * interval '2 seconds' "
      "FROM generate_series(1, 40000) i");
  Sql("ANALYZE decisions");

  auto plan = store_->PlanMigration(ctx_);
  ASSERT_TRUE(plan) << plan.error().Text();
  ASSERT_EQ(plan->size(), 1u);
  // The one statement needed, with quoted identifiers; decision_sender is not in the plan because
  // nothing is dropped.
  EXPECT_EQ(plan->front(), "CREATE INDEX \"decision_sender_created_at\" ON \"decisions\" (\"sender\", \"created_at\")");
  Migrate();
  EXPECT_EQ(Count("SELECT count(*) FROM pg_indexes WHERE schemaname = current_schema() AND indexname IN "
                  "('decision_sender', 'decision_sender_created_at')"),
            2);
  EXPECT_EQ(Count("SELECT count(*) FROM decisions"), 40000);
  auto again = store_->PlanMigration(ctx_);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());

  // The search as the repository sends it, read back from the server.
  auto pool = store_->DB();
  // With at most one open connection, the backend pid read next belongs to the connection that
  // Search then uses.
  pool->SetMaxOpen(1);
  std::string pid(Sql("SELECT pg_backend_pid()").Value(0, 0));
  quorvane::ports::DecisionFilter f;
  f.Sender = "heavy@example.net";
  f.Limit = 50;
  auto found = store_->Decision()->Search(ctx_, f);
  ASSERT_TRUE(found) << found.error().Text();
  ASSERT_EQ(found->size(), 50u);
  // Rows come newest first: no row's CreatedAt is earlier than that of the row after it.
  for (size_t i = 1; i < found->size(); ++i) EXPECT_FALSE((*found)[i - 1].CreatedAt < (*found)[i].CreatedAt);
  // Read through admin_: the query column of pg_stat_activity holds the most recent statement of
  // that backend, here the one Search sent.
  auto sent = admin_->Exec(ctx_, "SELECT query FROM pg_stat_activity WHERE pid = " + pid);
  ASSERT_TRUE(sent && sent->size() == 1);
  std::string query(sent->Value(0, 0));
  ASSERT_NE(query.find("FROM decisions"), std::string::npos) << query;

  // The same text is explained with the filter's sender and limit bound. The plan must read
  // decision_sender_created_at and contain no Sort, so the 50 newest rows come from the index in
  // order.
  auto explain = Sql("EXPLAIN " + query, {pg::Text(f.Sender), pg::I64(f.Limit)});
  std::string text;
  for (int i = 0; i < explain.size(); ++i) text += std::string(explain.Value(i, 0)) + "\n";
  EXPECT_NE(text.find("decision_sender_created_at"), std::string::npos) << text;
  EXPECT_EQ(text.find("Sort"), std::string::npos) << text;
}

TEST_F(MigrateTest, FailingStatementLeavesNothingApplied) {
  // A greylist table with a row but without net24: adding the required column
  // (no default) fails after decisions would have been created.
  Sql("CREATE TABLE greylist_triplets (id bigint GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, sender_domain varchar)");
  Sql("INSERT INTO greylist_triplets (sender_domain) VALUES ('example.org')");
  auto m = store_->Migrate(ctx_);
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().Text().find("schema: ALTER TABLE \"greylist_triplets\""), std::string::npos) << m.error().Text();
  // Only the table made beforehand remains, still with its two columns, so the work done before
  // the failing statement was undone too.
  EXPECT_EQ(Count("SELECT count(*) FROM pg_tables WHERE schemaname = current_schema()"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM information_schema.columns WHERE table_schema = current_schema() AND "
                  "table_name = 'greylist_triplets'"),
            2);
}

// A default-constructed Store has no pool; both migrations give the same not-implemented error.
TEST_F(MigrateTest, StoreWithoutPoolIsNotImplemented) {
  quorvane::store::Store empty;
  auto m = empty.Migrate(ctx_);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), "store: not implemented");
  auto e = empty.MigrateEmbeddings(ctx_);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "store: not implemented");
}

}  // namespace

namespace {

class LayoutTest : public qvtest::PgTest {};

// The live layout after Migrate, column by column and index by index, as the
// catalogue reports it: types, nullability, identity, defaults, the nine
// primary keys and the 21 named indexes with their columns and uniqueness.
TEST_F(LayoutTest, ColumnsAndIndexesMatchTheDeclaredLayout) {
  auto m = store_->Migrate(ctx_);
  ASSERT_TRUE(m) << m.error().Text();
  // One line per column: table.column, the type with its modifier, null or not null, identity for
  // BY DEFAULT identity columns, and the default when there is one. relkind r keeps ordinary
  // tables, attnum > 0 skips system columns, and attisdropped skips dropped columns. Lines are
  // ordered by table name and then column position.
  auto cols =
      Sql("SELECT c.relname || '.' || a.attname || ' ' || format_type(a.atttypid, a.atttypmod) || "
          "CASE WHEN a.attnotnull THEN ' not null' ELSE ' null' END || "
          "CASE WHEN a.attidentity = 'd' THEN ' identity' ELSE '' END || "
          "COALESCE(' default ' || pg_get_expr(d.adbin, d.adrelid), '') "
          "FROM pg_attribute a JOIN pg_class c ON c.oid = a.attrelid JOIN pg_namespace n ON n.oid = c.relnamespace "
          "LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
          "WHERE n.nspname = current_schema() AND c.relkind = 'r' AND a.attnum > 0 AND NOT a.attisdropped "
          "ORDER BY c.relname, a.attnum");
  std::string got;
  for (int i = 0; i < cols.size(); ++i) got += std::string(cols.Value(i, 0)) + "\n";
  // Index definitions follow all the column lines, ordered by table and then by index name.
  auto idx = Sql("SELECT indexdef FROM pg_indexes WHERE schemaname = current_schema() ORDER BY tablename, indexname");
  for (int i = 0; i < idx.size(); ++i) {
    std::string def(idx.Value(i, 0));
    // Index definitions name the table with its schema.
    for (size_t at = def.find(schema_ + "."); at != std::string::npos; at = def.find(schema_ + "."))
      def.erase(at, schema_.size() + 1);
    got += def + "\n";
  }
  // An unbounded varchar shows as character varying with no length, and real is quoted in its
  // index definition because it is a keyword. Each primary key appears as the table name followed
  // by _pkey.
  const std::string want =
      "decisions.id bigint not null identity\n"
      "decisions.queue_id character varying not null default ''::character varying\n"
      "decisions.recipient character varying not null default ''::character varying\n"
      "decisions.sender character varying not null default ''::character varying\n"
      "decisions.subject text not null default ''::text\n"
      "decisions.client_ip character varying not null default ''::character varying\n"
      "decisions.stage character varying not null\n"
      "decisions.verdict character varying not null\n"
      "decisions.action character varying not null\n"
      "decisions.score double precision not null default 0\n"
      "decisions.reason_code character varying not null default ''::character varying\n"
      "decisions.reason_text text not null default ''::text\n"
      "decisions.refs jsonb null\n"
      "decisions.greylist_state character varying not null default ''::character varying\n"
      "decisions.created_at timestamp with time zone not null\n"
      "greylist_triplets.id bigint not null identity\n"
      "greylist_triplets.net24 character varying not null\n"
      "greylist_triplets.sender_domain character varying not null default ''::character varying\n"
      "greylist_triplets.recipient character varying not null default ''::character varying\n"
      "greylist_triplets.first_seen timestamp with time zone not null\n"
      "greylist_triplets.last_seen timestamp with time zone not null\n"
      "greylist_triplets.pass_count bigint not null default 0\n"
      "magic_link_tokens.id bigint not null identity\n"
      "magic_link_tokens.token_hash character varying not null\n"
      "magic_link_tokens.address character varying not null\n"
      "magic_link_tokens.expires_at timestamp with time zone not null\n"
      "magic_link_tokens.used_at timestamp with time zone null\n"
      "magic_link_tokens.request_ip character varying not null default ''::character varying\n"
      "magic_link_tokens.created_at timestamp with time zone not null\n"
      "models.id bigint not null identity\n"
      "models.version bigint not null default 1\n"
      "models.kind character varying not null\n"
      "models.blob bytea null\n"
      "models.created_at timestamp with time zone not null\n"
      "pseudonym_maps.id bigint not null identity\n"
      "pseudonym_maps.token character varying not null\n"
      "pseudonym_maps.real character varying not null\n"
      "pseudonym_maps.created_at timestamp with time zone not null\n"
      "reputation_entries.id bigint not null identity\n"
      "reputation_entries.subject_type character varying not null\n"
      "reputation_entries.subject_value character varying not null\n"
      "reputation_entries.verdict character varying not null\n"
      "reputation_entries.scope_kind character varying not null default 'global'::character varying\n"
      "reputation_entries.scope_value character varying not null default ''::character varying\n"
      "reputation_entries.confidence double precision not null default 0\n"
      "reputation_entries.source character varying not null default 'auto'::character varying\n"
      "reputation_entries.evidence text not null default ''::text\n"
      "reputation_entries.hit_count bigint not null default 0\n"
      "reputation_entries.created_at timestamp with time zone not null\n"
      "reputation_entries.updated_at timestamp with time zone not null\n"
      "reputation_entries.expires_at timestamp with time zone null\n"
      "signatures.id bigint not null identity\n"
      "signatures.name character varying not null\n"
      "signatures.expr text not null\n"
      "signatures.weight double precision not null default 1\n"
      "signatures.enabled boolean not null default true\n"
      "signatures.source character varying not null default 'auto'::character varying\n"
      "signatures.evidence text not null default ''::text\n"
      "signatures.created_at timestamp with time zone not null\n"
      "signatures.updated_at timestamp with time zone not null\n"
      "stored_messages.id bigint not null identity\n"
      "stored_messages.queue_id character varying not null default ''::character varying\n"
      "stored_messages.recipient character varying not null default ''::character varying\n"
      "stored_messages.sender character varying not null default ''::character varying\n"
      "stored_messages.subject text not null default ''::text\n"
      "stored_messages.label character varying not null default 'unknown'::character varying\n"
      "stored_messages.quarantined boolean not null default false\n"
      "stored_messages.features jsonb null\n"
      "stored_messages.raw bytea null\n"
      "stored_messages.released_at timestamp with time zone null\n"
      "stored_messages.expires_at timestamp with time zone null\n"
      "stored_messages.created_at timestamp with time zone not null\n"
      "stored_messages.release_claimed_at timestamp with time zone null\n"
      "training_runs.id bigint not null identity\n"
      "training_runs.source character varying not null default ''::character varying\n"
      "training_runs.scanned bigint not null default 0\n"
      "training_runs.reinforced bigint not null default 0\n"
      "training_runs.escalated bigint not null default 0\n"
      "training_runs.new_entries bigint not null default 0\n"
      "training_runs.new_signatures bigint not null default 0\n"
      "training_runs.errors bigint not null default 0\n"
      "training_runs.provider character varying not null default ''::character varying\n"
      "training_runs.started_at timestamp with time zone not null\n"
      "training_runs.finished_at timestamp with time zone null\n"
      "CREATE INDEX decision_created_at ON decisions USING btree (created_at)\n"
      "CREATE INDEX decision_recipient_created_at ON decisions USING btree (recipient, created_at)\n"
      "CREATE INDEX decision_sender_created_at ON decisions USING btree (sender, created_at)\n"
      "CREATE UNIQUE INDEX decisions_pkey ON decisions USING btree (id)\n"
      "CREATE UNIQUE INDEX greylist_triplets_pkey ON greylist_triplets USING btree (id)\n"
      "CREATE INDEX greylisttriplet_last_seen ON greylist_triplets USING btree (last_seen)\n"
      "CREATE UNIQUE INDEX greylisttriplet_net24_sender_domain_recipient ON greylist_triplets USING btree (net24, "
      "sender_domain, recipient)\n"
      "CREATE UNIQUE INDEX magic_link_tokens_pkey ON magic_link_tokens USING btree (id)\n"
      "CREATE INDEX magiclinktoken_address ON magic_link_tokens USING btree (address)\n"
      "CREATE INDEX magiclinktoken_expires_at ON magic_link_tokens USING btree (expires_at)\n"
      "CREATE UNIQUE INDEX magiclinktoken_token_hash ON magic_link_tokens USING btree (token_hash)\n"
      "CREATE INDEX model_kind_created_at ON models USING btree (kind, created_at)\n"
      "CREATE UNIQUE INDEX model_kind_version ON models USING btree (kind, version)\n"
      "CREATE UNIQUE INDEX models_pkey ON models USING btree (id)\n"
      "CREATE UNIQUE INDEX pseudonym_maps_pkey ON pseudonym_maps USING btree (id)\n"
      "CREATE UNIQUE INDEX pseudonymmap_real ON pseudonym_maps USING btree (\"real\")\n"
      "CREATE UNIQUE INDEX pseudonymmap_token ON pseudonym_maps USING btree (token)\n"
      "CREATE UNIQUE INDEX reputation_entries_pkey ON reputation_entries USING btree (id)\n"
      "CREATE INDEX reputationentry_expires_at ON reputation_entries USING btree (expires_at)\n"
      "CREATE UNIQUE INDEX reputationentry_subject_type_subject_value_scope_kind_scope_val ON reputation_entries USING "
      "btree (subject_type, subject_value, scope_kind, scope_value)\n"
      "CREATE INDEX reputationentry_verdict ON reputation_entries USING btree (verdict)\n"
      "CREATE INDEX signature_enabled ON signatures USING btree (enabled)\n"
      "CREATE UNIQUE INDEX signature_name ON signatures USING btree (name)\n"
      "CREATE UNIQUE INDEX signatures_pkey ON signatures USING btree (id)\n"
      "CREATE UNIQUE INDEX stored_messages_pkey ON stored_messages USING btree (id)\n"
      "CREATE INDEX storedmessage_expires_at ON stored_messages USING btree (expires_at)\n"
      "CREATE INDEX storedmessage_label ON stored_messages USING btree (label)\n"
      "CREATE INDEX storedmessage_recipient_quarantined ON stored_messages USING btree (recipient, quarantined)\n"
      "CREATE UNIQUE INDEX training_runs_pkey ON training_runs USING btree (id)\n"
      "CREATE INDEX trainingrun_started_at ON training_runs USING btree (started_at)\n";
  // The whole layout is compared as one string, so any added, missing or changed column or index
  // shows in a single diff.
  EXPECT_EQ(got, want);
}

}  // namespace
