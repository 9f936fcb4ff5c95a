/*
 * Assembles the API server's dependencies: the trainer, repositories from the store, a reputation
 * service of its own, the re-injector, the mailer and the LDAP operator check.
 */
#include <utility>

#include "api/ldap.hpp"
#include "cmd/wiring/wiring.hpp"
#include "reputation/reputation.hpp"

namespace quorvane::cmd {

std::shared_ptr<api::Authenticator> NewOperatorDirectory(const std::shared_ptr<ports::Logger>& logger,
                                                         const config::Config& cfg) {
  const std::string bind_pass = EnvOrEmpty(cfg.Web.LDAP.BindPassEnv);
  // Problems only warn. The authenticator is built regardless, so a broken setup shows up as
  // failed sign-ins rather than a failed start.
  for (const auto& problem : api::OperatorSignInProblems(cfg.Web.LDAP, bind_pass))
    logger->Warnf("web: operator sign-in is impossible: {}", problem);
  return api::NewLDAPAuthenticator(bind_pass, cfg.Web.LDAP);
}

base::Result<api::Deps> NewAPIDeps(const base::Context& ctx, const base::Context& releases_stop,
                                   const std::shared_ptr<store::Store>& st,
                                   const std::shared_ptr<ports::Logger>& logger, const config::Config& cfg) {
  auto trainer = NewTrainer(ctx, st, logger, cfg);
  if (!trainer) return std::unexpected(trainer.error());

  api::Deps deps;
  // A fresh reputation service over the store's repository, separate from the one NewPolicyEngine
  // builds.
  deps.Reputation = reputation::New(st->Reputation());
  deps.Decisions = st->Decision();
  deps.Messages = st->Message();
  deps.Signatures = st->Signature();
  deps.MagicLink = st->MagicLink();
  deps.Trainer = std::move(*trainer);
  deps.Reinjector = NewReinjector(cfg, st->Message(), logger, releases_stop);
  deps.Mailer = NewMailer(cfg);
  deps.Log = logger;
  deps.Authenticator = NewOperatorDirectory(logger, cfg);
  return deps;
}

}  // namespace quorvane::cmd
