#include <utility>
#include <vector>

#include "cmd/wiring/wiring.hpp"
#include "embed/embed.hpp"
#include "imapx/imapx.hpp"
#include "llm/llm.hpp"
#include "privacy/privacy.hpp"
#include "training/training.hpp"

namespace quorvane::cmd {

base::Result<std::shared_ptr<ports::LLMProvider>> NewLlmProvider(std::shared_ptr<ports::Logger> logger,
                                                                 std::shared_ptr<ports::Recorder> recorder,
                                                                 const config::Config& cfg) {
  return llm::New(cfg.LLM, EnvOrEmpty(cfg.LLM.APIKeyEnv),
                  {llm::WithLogger(std::move(logger)), llm::WithRecorder(std::move(recorder))});
}

base::Result<std::shared_ptr<ports::Trainer>> NewTrainer(const base::Context& ctx,
                                                         const std::shared_ptr<store::Store>& st,
                                                         const std::shared_ptr<ports::Logger>& logger,
                                                         const config::Config& cfg) {
  auto provider = NewLlmProvider(logger, ports::NoRecorder(), cfg);
  if (!provider) return base::FailWrap(provider.error(), "train");

  // The trainer embeds only pseudonymized text, so an outside embedding
  // service is acceptable here, unlike in the live classifier.
  std::shared_ptr<ports::EmbeddingProvider> embedder;
  std::shared_ptr<ports::EmbeddingRepo> vectors;
  if (cfg.Embed.Enabled) {
    auto p = embed::New(EnvOrEmpty(cfg.Embed.APIKeyEnv), cfg.Embed);
    if (!p) return base::FailWrap(p.error(), "train: embed provider");
    embedder = std::move(*p);
    vectors = EmbeddingRepo(st, cfg.Embed.Dimensions);
  }

  // Scoring a sample queries the embedding service with the sample's text:
  // pseudonymized, as every other text of a pass that leaves.
  std::shared_ptr<privacy::Pseudonymizer> pseudonymizer = privacy::New(st->Pseudonym(), {privacy::WithLogger(logger)});
  auto classifier = NewClassifier(ctx, st, logger, ports::NoRecorder(), cfg, pseudonymizer);
  if (!classifier) return std::unexpected(classifier.error());

  // One limit on the message text a pass holds: a fetch keeps no more, and
  // neither does the corpus over all sources.
  const size_t max_corpus =
      cfg.IMAP.MaxCorpusBytes > 0 ? static_cast<size_t>(cfg.IMAP.MaxCorpusBytes) : training::DefaultMaxCorpusBytes;
  std::shared_ptr<ports::IMAPClient> imap;
  if (!cfg.IMAP.Accounts.empty()) {
    const config::IMAPAccount& acct = cfg.IMAP.Accounts.front();
    imap = imapx::New(EnvOrEmpty(acct.PasswordEnv), acct,
                      {imapx::WithLogger(logger), imapx::WithMaxFetchBytes(max_corpus)});
  }

  training::Deps deps{imap,          std::move(*provider), embedder,        std::move(*classifier),
                      pseudonymizer, st->Reputation(),     st->Signature(), st->Model(),
                      vectors,       st->Message(),        st->Training(),  logger};
  return std::shared_ptr<ports::Trainer>(training::New(
      std::move(deps),
      {training::WithMaxSignatures(cfg.LLM.MaxSignatures), training::WithMaxPassSignatures(cfg.LLM.MaxPassSignatures),
       training::WithMaxEnabledSignatures(cfg.LLM.MaxEnabledSignatures),
       training::WithMaxCorpusBytes(static_cast<int64_t>(max_corpus))}));
}

}  // namespace quorvane::cmd
