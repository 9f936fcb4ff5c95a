#include <utility>
#include <vector>

#include "cmd/wiring/wiring.hpp"
#include "mailer/mailer.hpp"
#include "reinject/reinject.hpp"

namespace quorvane::cmd {

std::shared_ptr<ports::Mailer> NewMailer(const config::Config& cfg) {
  std::string from = "quorvane@" + HostnameOr(std::string(mailer::LoopbackHost));
  return mailer::New(cfg.Web, std::move(from), {mailer::WithSMTPAddr(cfg.Web.OutboundSMTPAddr)});
}

std::shared_ptr<ports::Reinjector> NewReinjector(std::shared_ptr<ports::MessageRepo> messages,
                                                 std::shared_ptr<ports::Logger> logger) {
  return reinject::New("", {reinject::WithLogger(std::move(logger)), reinject::WithMessageRepo(std::move(messages))});
}

}  // namespace quorvane::cmd
