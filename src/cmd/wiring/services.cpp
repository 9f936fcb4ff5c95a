/*
 * Builds the content classifier and the policy engine from the store and the configuration.
 * NewPolicyEngine creates one reputation service and hands it both to the greylist service and to
 * the engine. It gets the classifier from NewClassifier, which picks the embedding pieces: a
 * provider only when it is not external, wrapped by a pseudonymizer when one is given, plus the
 * vector repository from EmbeddingRepo. Only a provider that cannot be built stops construction; a
 * failed artefact load only warns.
 */
#include "cmd/wiring/wiring.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "classifier/classifier.hpp"
#include "embed/embed.hpp"
#include "greylist/greylist.hpp"
#include "policy/policy.hpp"
#include "privacy/privacy.hpp"
#include "reputation/reputation.hpp"

namespace quorvane::cmd {

// Prefers a pgvector repository over the store's live database pool, sized to the configured
// dimensions. A store without a pool falls back to its own embedding repository, and dim then goes
// unused.
std::shared_ptr<ports::EmbeddingRepo> EmbeddingRepo(const std::shared_ptr<store::Store>& st, int64_t dim) {
  if (st->DB()) return store::NewPgVectorRepo(st->DB(), dim);
  return st->Embedding();
}

base::Result<std::shared_ptr<ports::Classifier>> NewClassifier(
    const base::Context& ctx, const std::shared_ptr<store::Store>& st, const std::shared_ptr<ports::Logger>& logger,
    const std::shared_ptr<ports::Recorder>& recorder, const config::Config& cfg,
    const std::shared_ptr<privacy::Pseudonymizer>& pseudonymizer) {
  std::shared_ptr<ports::EmbeddingProvider> provider;
  std::shared_ptr<ports::EmbeddingRepo> vectors;
  if (cfg.Embed.Enabled) {
    auto p = embed::New(EnvOrEmpty(cfg.Embed.APIKeyEnv), cfg.Embed);
    if (!p) return base::FailWrap(p.error(), "classifier: embed provider");
    // This check runs whatever the pseudonymizer argument is, so for an external provider both
    // provider and vectors stay null and the classifier runs without its embedding component.
    if ((*p)->IsExternal()) {
      // Live mail is not pseudonymized, so it must not leave the machine.
      if (logger)
        logger->Warnf(
            "classifier: embed provider {} egresses content to a third party and the live classifier has no "
            "pseudonymizer — embedding component disabled (fail closed)",
            base::Quote((*p)->Name()));
    } else {
      provider = std::move(*p);
      if (pseudonymizer) provider = privacy::PseudonymizedEmbedding(std::move(provider), pseudonymizer);
      vectors = EmbeddingRepo(st, cfg.Embed.Dimensions);
    }
  }

  std::vector<classifier::Option> opts{classifier::WithLogger(logger),
                                       classifier::WithMaxModelRules(cfg.LLM.MaxEnabledSignatures)};
  if (recorder) opts.push_back(classifier::WithRecorder(recorder));
  // provider and vectors are null here when embedding is disabled or the provider was refused
  // above.
  std::shared_ptr<classifier::Service> svc =
      classifier::New(st->Signature(), st->Model(), vectors, provider, cfg.Policy, opts);

  // Without a logger a failed reload is ignored silently; either way the service is returned.
  if (auto loaded = svc->Reload(ctx); !loaded && logger)
    logger->Warnf("classifier: initial reload: {} (continuing with empty artifacts)", loaded.error().Text());
  return std::shared_ptr<ports::Classifier>(std::move(svc));
}

base::Result<std::shared_ptr<ports::PolicyEngine>> NewPolicyEngine(const base::Context& ctx,
                                                                   const std::shared_ptr<store::Store>& st,
                                                                   std::shared_ptr<ports::Logger> logger,
                                                                   std::shared_ptr<ports::Recorder> recorder,
                                                                   config::Config cfg) {
  std::shared_ptr<ports::ReputationService> rep = reputation::New(st->Reputation());
  std::shared_ptr<ports::GreylistService> grey =
      greylist::New(st->Greylist(), cfg.Greylist,
                    {greylist::WithReputation(rep), greylist::WithLogger(logger), greylist::WithRecorder(recorder)});
  auto cls = NewClassifier(ctx, st, logger, recorder, cfg);
  if (!cls) return std::unexpected(cls.error());
  // cfg.Policy and logger are moved only now, after the greylist service and NewClassifier have
  // read or copied them; moving them earlier would hand those users empty values.
  std::shared_ptr<ports::PolicyEngine> engine =
      policy::New(rep, grey, std::move(*cls), st->Decision(), std::move(cfg.Policy), std::move(logger),
                  {policy::WithRecorder(std::move(recorder))});
  return engine;
}

}  // namespace quorvane::cmd
