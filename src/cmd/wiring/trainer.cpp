#include <utility>
#include <vector>

#include "cmd/wiring/wiring.hpp"
#include "embed/embed.hpp"
#include "imapx/imapx.hpp"
#include "llm/llm.hpp"
#include "privacy/privacy.hpp"
#include "training/training.hpp"

namespace quorvane::cmd {

base::Result<std::shared_ptr<ports::LLMProvider>> newLLMProvider(std::shared_ptr<ports::Logger> logger,
                                                                 std::shared_ptr<metrics::Recorder> recorder,
                                                                 config::Config cfg) {
  return llm::New(cfg.LLM, envOrEmpty(cfg.LLM.APIKeyEnv),
                  {llm::WithLogger(std::move(logger)), llm::WithRecorder(std::move(recorder))});
}

base::Result<std::shared_ptr<ports::Trainer>> newTrainer(const base::Context& ctx,
                                                         const std::shared_ptr<store::Store>& st,
                                                         std::shared_ptr<ports::Logger> logger, config::Config cfg) {
  auto provider = newLLMProvider(logger, metrics::Nop(), cfg);
  if (!provider) return base::fail_wrap(provider.error(), "train");

  // The trainer embeds only pseudonymized text, so an outside embedding
  // service is acceptable here, unlike in the live classifier.
  std::shared_ptr<ports::EmbeddingProvider> embedder;
  std::shared_ptr<ports::EmbeddingRepo> vectors;
  if (cfg.Embed.Enabled) {
    auto p = embed::New(envOrEmpty(cfg.Embed.APIKeyEnv), cfg.Embed);
    if (!p) return base::fail_wrap(p.error(), "train: embed provider");
    embedder = std::move(*p);
    vectors = embeddingRepo(st, cfg.Embed.Dimensions);
  }

  auto classifier = newClassifier(ctx, st, logger, metrics::Nop(), cfg);
  if (!classifier) return std::unexpected(classifier.error());

  std::shared_ptr<ports::IMAPClient> imap;
  if (!cfg.IMAP.Accounts.empty()) {
    const config::IMAPAccount& acct = cfg.IMAP.Accounts.front();
    imap = imapx::New(envOrEmpty(acct.PasswordEnv), acct, {imapx::WithLogger(logger)});
  }

  std::shared_ptr<ports::Pseudonymizer> privacy = privacy::New(st->Pseudonym(), {privacy::WithLogger(logger)});

  training::Deps deps{imap,       std::move(*provider), embedder,     std::move(*classifier),
                      privacy,    st->Reputation(),     st->Signature(), st->Model(),
                      vectors,    st->Message(),        st->Training(), logger};
  return std::shared_ptr<ports::Trainer>(training::New(std::move(deps)));
}

}  // namespace quorvane::cmd
