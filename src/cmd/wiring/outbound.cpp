/*
 * Builds the outbound mail pieces from the web configuration: a mailer whose sender is "quorvane@"
 * and a host name, and a reinjector using the configured sendmail path.
 */
#include <utility>
#include <vector>

#include "cmd/wiring/wiring.hpp"
#include "mailer/mailer.hpp"
#include "reinject/reinject.hpp"

namespace quorvane::cmd {

std::shared_ptr<ports::Mailer> NewMailer(const config::Config& cfg) {
  // The host part comes from HostnameOr, which is given mailer::LoopbackHost as its argument.
  std::string from = "quorvane@" + HostnameOr(std::string(mailer::LoopbackHost));
  return mailer::New(cfg.Web, std::move(from),
                     {mailer::WithSMTPAddr(cfg.Web.OutboundSMTPAddr), mailer::WithSendmailPath(cfg.Web.SendmailPath)});
}

std::shared_ptr<ports::Reinjector> NewReinjector(const config::Config& cfg,
                                                 std::shared_ptr<ports::MessageRepo> messages,
                                                 std::shared_ptr<ports::Logger> logger, const base::Context& stop) {
  // The logger and message repo are moved into the options; stop is passed as given.
  return reinject::New(cfg.Web.SendmailPath,
                       {reinject::WithLogger(std::move(logger)), reinject::WithMessageRepo(std::move(messages)),
                        reinject::WithStop(stop)});
}

}  // namespace quorvane::cmd
