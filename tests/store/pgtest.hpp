#pragma once
// Test support: connection settings from the "pg" fixture, and one private
// schema per test so tests can run in parallel against one cluster.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "store/pg.hpp"
#include "store/store.hpp"

namespace qvtest {

using quorvane::base::Context;

inline std::map<std::string, std::string> PgEnv() {
  std::map<std::string, std::string> env;
  const char* path = std::getenv("QV_PG_TEST_ENV");
  std::ifstream in(path ? path : QV_PG_TEST_ENV);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

// key=value connection text for the test role, optionally with a search path.
inline std::string Dsn(const std::string& search_path = "") {
  auto e = PgEnv();
  std::string s = "host=" + e["QV_TEST_PG_HOST"] + " port=" + e["QV_TEST_PG_PORT"] + " user=" + e["QV_TEST_PG_USER"] +
                  " password=" + e["QV_TEST_PG_PASSWORD"] + " dbname=" + e["QV_TEST_PG_DB"] + " sslmode=disable";
  if (!search_path.empty()) s += " options='-c search_path=" + search_path + "'";
  return s;
}

// A fresh schema for one test, dropped afterwards; store() works inside it.
class PgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (PgEnv().empty()) GTEST_SKIP() << "no test cluster (run through ctest with the pg fixture)";
    std::random_device rd;
    schema_ = "t_" + std::to_string(::getpid()) + "_" + std::to_string(rd() % 1000000);
    admin_ = quorvane::store::pg::Pool::Create(Dsn());
    auto r = admin_->Exec(ctx_, "CREATE SCHEMA " + schema_);
    ASSERT_TRUE(r) << r.error().Text();
    auto st = quorvane::store::Store::New(Dsn(schema_ + ",public"), dim_, opts_);
    ASSERT_TRUE(st);
    store_ = *st;
  }
  void TearDown() override {
    if (store_) (void)store_->Close();
    if (admin_) {
      (void)admin_->Exec(ctx_, "DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
      (void)admin_->Close();
    }
  }
  void Migrate() {
    auto m = store_->Migrate(ctx_);
    ASSERT_TRUE(m) << m.error().Text();
  }
  // Runs SQL inside the test schema.
  quorvane::store::pg::Rows Sql(const std::string& q, const quorvane::store::pg::Params& p = {}) {
    auto r = store_->DB()->Exec(ctx_, q, p);
    EXPECT_TRUE(r) << q << ": " << (r ? "" : r.error().Text());
    return r ? std::move(*r) : quorvane::store::pg::Rows();
  }
  int64_t Count(const std::string& q) {
    auto r = Sql(q);
    if (r.size() != 1) return -1;
    return std::stoll(std::string(r.Value(0, 0)));
  }

  Context ctx_;
  std::string schema_;
  int64_t dim_ = 0;
  std::vector<quorvane::store::Option> opts_;
  std::shared_ptr<quorvane::store::pg::Pool> admin_;
  std::shared_ptr<quorvane::store::Store> store_;
};

}  // namespace qvtest
