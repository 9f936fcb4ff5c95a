// training_pass IMAP_ENV PG_ENV [large|headers]: passes of the trainer, built
// by the same wiring as the train command, over the "Bulk.Spam" and
// "Bulk.Ham" folders of the Dovecot in IMAP_ENV (with "large": over
// "Large.Spam", with "headers": over "Headers.Spam"),
// writing into the cluster in PG_ENV. The model and
// the embedding service are local servers that answer at once, so the
// figures are the cost of IMAP, parsing, scoring, pseudonymization and
// write-back. Prints messages per second and the process's peak memory.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/wiring/wiring.hpp"
#include "store/store.hpp"
#include "support/fake_http.hpp"
#include "support/files.hpp"

namespace {

using namespace quorvane;

// Peak resident size in kB since the last reset.
long PeakKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

qvtest::HttpReply Json(std::string body) {
  qvtest::HttpReply r;
  r.Body = std::move(body);
  return r;
}

void ResetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

qvtest::HttpReply ModelAnswer(const qvtest::HttpRequest& r) {
  // One rule per message, named after its subject, so every verdict writes.
  std::string prompt;
  auto doc = nlohmann::json::parse(r.Body, nullptr, false);
  if (doc.is_object() && doc.contains("messages"))
    for (const auto& m : doc["messages"])
      if (m.value("role", "") == "user") prompt = m.value("content", "");
  std::string name = "bulk-" + std::to_string(std::hash<std::string>{}(prompt) % 100000);
  nlohmann::json verdict = {
      {"label", "spam"},
      {"verdict", "deny"},
      {"confidence", 0.9},
      {"rationale", "bulk offer"},
      {"signatures", {{{"name", name}, {"expr", "icontains(subject, \"offer\")"}, {"weight", 2}}}}};
  nlohmann::json answer = {
      {"model", "llama3"}, {"message", {{"role", "assistant"}, {"content", verdict.dump()}}}, {"done", true}};
  return Json(answer.dump());
}

qvtest::HttpReply EmbedAnswer(const qvtest::HttpRequest& r) {
  auto doc = nlohmann::json::parse(r.Body, nullptr, false);
  nlohmann::json data = nlohmann::json::array();
  size_t n = doc.is_object() && doc.contains("input") ? doc["input"].size() : 0;
  for (size_t i = 0; i < n; ++i)
    data.push_back({{"index", i}, {"embedding", {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8}}});
  return Json(nlohmann::json{{"data", data}}.dump());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 4 ? argv[3] : "";
  const bool large = mode == "large", headers = mode == "headers";
  if (argc != 3 && !large && !headers) {
    std::fprintf(stderr, "usage: %s IMAP_ENV PG_ENV [large|headers] (see bench/training/run.sh)\n", argv[0]);
    return 2;
  }
  auto imap = qvtest::ReadEnvFile(argv[1]);
  auto pg = qvtest::ReadEnvFile(argv[2]);
  if (imap.empty() || pg.empty()) {
    std::fprintf(stderr, "training_pass: missing settings files\n");
    return 2;
  }
  qvtest::FakeHttpServer model(ModelAnswer);
  qvtest::FakeHttpServer embedder(EmbedAnswer);

  config::Config cfg;
  cfg.Postgres.DSN = pg["QV_TEST_PG_DSN"];
  cfg.LLM.Provider = "ollama";
  cfg.LLM.Endpoint = model.Url("/api/chat");
  cfg.LLM.Model = "llama3";
  // The outside-party format: the live classifier refuses it, the trainer
  // embeds pseudonymized text with it, so scores stay put during the pass.
  cfg.Embed.Enabled = true;
  cfg.Embed.Provider = "vendor";
  cfg.Embed.Endpoint = embedder.Url("/v1/embeddings");
  cfg.Embed.Dimensions = 8;
  config::IMAPAccount acct;
  acct.Name = "bench";
  acct.Host = imap["QV_TEST_IMAP_HOST"];
  acct.Port = std::stoi(imap["QV_TEST_IMAP_PORT"]);
  acct.Username = imap["QV_TEST_IMAP_USER"];
  acct.PasswordEnv = "QV_BENCH_IMAP_PASSWORD";
  ::setenv("QV_BENCH_IMAP_PASSWORD", imap["QV_TEST_IMAP_PASSWORD"].c_str(), 1);
  cfg.IMAP.Accounts.push_back(acct);

  base::Context ctx;
  auto st = store::Store::New(cfg.Postgres.DSN, cfg.Embed.Dimensions);
  if (!st) return std::fprintf(stderr, "store: %s\n", st.error().Text().c_str()), 1;
  if (auto m = (*st)->Migrate(ctx); !m) return std::fprintf(stderr, "migrate: %s\n", m.error().Text().c_str()), 1;
  if (auto m = (*st)->MigrateEmbeddings(ctx); !m)
    return std::fprintf(stderr, "migrate embeddings: %s\n", m.error().Text().c_str()), 1;
  auto trainer = cmd::NewTrainer(ctx, *st, ports::SilentLog(), cfg);
  if (!trainer) return std::fprintf(stderr, "%s\n", trainer.error().Text().c_str()), 1;

  const std::vector<std::string> sources = large     ? std::vector<std::string>{"Large.Spam"}
                                           : headers ? std::vector<std::string>{"Headers.Spam"}
                                                     : std::vector<std::string>{"Bulk.Spam", "Bulk.Ham"};
  struct Case {
    const char* What;
    int64_t Cap;
    bool Dry;
  } cases[] = {
      {"read, parse, score (dry run, no escalation)", 0, true},
      {"whole pass: every spam escalated and written back", 1000, false},
  };
  std::printf("%-52s %8s %8s %9s %10s %9s\n", "pass", "scanned", "escal.", "seconds", "msgs/s", "peak MB");
  for (const auto& c : cases) {
    ResetPeak();
    auto start = std::chrono::steady_clock::now();
    auto stats = (*trainer)->Run(ctx, domain::TrainOptions{sources, c.Cap, c.Dry});
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!stats) return std::fprintf(stderr, "run: %s\n", stats.error().Text().c_str()), 1;
    std::printf("%-52s %8lld %8lld %9.2f %10.0f %9.1f\n", c.What, static_cast<long long>(stats->Scanned),
                static_cast<long long>(stats->Escalated), secs, static_cast<double>(stats->Scanned) / secs,
                static_cast<double>(PeakKb()) / 1024.0);
    std::printf("  reinforced %lld, new entries %lld, new signatures %lld, errors %lld\n",
                static_cast<long long>(stats->Reinforced), static_cast<long long>(stats->NewEntries),
                static_cast<long long>(stats->NewSignatures), static_cast<long long>(stats->Errors));
  }
  (void)(*st)->Close();
  return 0;
}
