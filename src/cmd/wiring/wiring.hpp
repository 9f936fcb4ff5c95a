#pragma once
// Service wiring: the one place where the store and the concrete services
// meet; the components themselves only receive their collaborators.

#include <memory>
#include <string>
#include <utility>

#include "api/api.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "config/config.hpp"
#include "ports/recorder.hpp"
#include "ports/ports.hpp"
#include "store/store.hpp"

namespace quorvane::privacy {
class Pseudonymizer;
}  // namespace quorvane::privacy

namespace quorvane::cmd {

// Opens the store for the named command: "<name>: postgres.dsn is empty (set
// it in config)" or "<name>: open store: <cause>". Nothing is contacted yet.
base::Result<std::shared_ptr<store::Store>> OpenStore(const std::string& name, config::Config cfg);

// Closes the store when the command's scope is left, whichever way.
class StoreCloser {
 public:
  explicit StoreCloser(std::shared_ptr<store::Store> st) : st_(std::move(st)) {}
  ~StoreCloser() {
    if (st_) (void)st_->Close();
  }
  StoreCloser(const StoreCloser&) = delete;
  StoreCloser& operator=(const StoreCloser&) = delete;

 private:
  std::shared_ptr<store::Store> st_;
};

// The similarity-table repository over the store's pool, or the store's
// stand-by repository when it has no pool.
std::shared_ptr<ports::EmbeddingRepo> EmbeddingRepo(const std::shared_ptr<store::Store>& st, int64_t dim);

// The content classifier with its artefacts loaded once through ctx (a failed
// load only warns). The only error is the embedding provider's. Given a
// pseudonymizer, its embedding queries are pseudonymized (the training role's,
// which score mail read from folders).
base::Result<std::shared_ptr<ports::Classifier>> NewClassifier(
    const base::Context& ctx, const std::shared_ptr<store::Store>& st, const std::shared_ptr<ports::Logger>& logger,
    const std::shared_ptr<ports::Recorder>& recorder, const config::Config& cfg,
    const std::shared_ptr<privacy::Pseudonymizer>& pseudonymizer = nullptr);

// Reputation, greylisting and the classifier under the policy engine.
base::Result<std::shared_ptr<ports::PolicyEngine>> NewPolicyEngine(const base::Context& ctx,
                                                                   const std::shared_ptr<store::Store>& st,
                                                                   std::shared_ptr<ports::Logger> logger,
                                                                   std::shared_ptr<ports::Recorder> recorder,
                                                                   config::Config cfg);

// The language-model provider named by the llm section, with the API key
// read from the variable that llm.api_key_env names.
base::Result<std::shared_ptr<ports::LLMProvider>> NewLlmProvider(std::shared_ptr<ports::Logger> logger,
                                                                 std::shared_ptr<ports::Recorder> recorder,
                                                                 const config::Config& cfg);

// The training service with its own classifier, model provider, pseudonymizer
// and (for the first configured account) IMAP client. A provider that cannot
// be built fails with "train: ...".
base::Result<std::shared_ptr<ports::Trainer>> NewTrainer(const base::Context& ctx,
                                                         const std::shared_ptr<store::Store>& st,
                                                         const std::shared_ptr<ports::Logger>& logger,
                                                         const config::Config& cfg);

// The outbound mailer for sign-in links, sending as quorvane@<host name>;
// web.outbound_smtp_addr replaces the relay address and web.sendmail_path
// the sendmail program when set.
std::shared_ptr<ports::Mailer> NewMailer(const config::Config& cfg);

// The re-injector on web.sendmail_path (/usr/sbin/sendmail when empty),
// marking releases in messages; when stop ends, a sendmail still running is
// stopped (see reinject::WithStop).
std::shared_ptr<ports::Reinjector> NewReinjector(const config::Config& cfg,
                                                 std::shared_ptr<ports::MessageRepo> messages,
                                                 std::shared_ptr<ports::Logger> logger, const base::Context& stop);

// The operator directory check over web.ldap, with the service password
// read from the variable that web.ldap.bind_pass_env names. Each setting that
// makes every operator sign-in fail is warned about here, once at start.
std::shared_ptr<api::Authenticator> NewOperatorDirectory(const std::shared_ptr<ports::Logger>& logger,
                                                         const config::Config& cfg);

// The API server's collaborators: the store's repositories, the reputation
// service, the trainer (NewTrainer, loading under ctx), the re-injector
// (stopped by releases_stop), the sign-in mailer, the logger and the
// operator directory check (NewOperatorDirectory), built in that order. The
// only error is the trainer's.
base::Result<api::Deps> NewAPIDeps(const base::Context& ctx, const base::Context& releases_stop,
                                   const std::shared_ptr<store::Store>& st,
                                   const std::shared_ptr<ports::Logger>& logger, const config::Config& cfg);

// The variable's value; empty for an empty name or an unset variable.
std::string EnvOrEmpty(const std::string& name);

// The machine's host name, or fallback when it cannot be read or is empty.
std::string HostnameOr(const std::string& fallback);

}  // namespace quorvane::cmd
