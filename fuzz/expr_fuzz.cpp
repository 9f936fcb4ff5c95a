// Compiles the input as a rule, runs the analyses that judge a model's
// rules and evaluates it against a fixed message environment: no step may
// crash, hang or grow without bound.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "classifier/expr/expr.hpp"

namespace {

const quorvane::classifier::expr::Env& Environment() {
  static const quorvane::classifier::expr::Env env = [] {
    quorvane::domain::Message m;
    m.Envelope.ClientIP = *quorvane::base::ParseIp("192.0.2.7");
    m.Envelope.Helo = "mx.example.com";
    m.Envelope.MailFrom = "Alice@Example.COM";
    m.Envelope.SenderDomain = "Example.COM";
    m.Envelope.Recipient = "bob@dest.org";
    m.Subject = "VIAGRA deal \xC3\x89t\xC3\xA9";
    m.BodyText = "Hello World, visit http://shop.xyz/ now";
    m.BodyHTML = "<p>Html</p>";
    m.URLs = {"http://Shop.XYZ/offer", "https://bit.ly/Abc"};
    m.Headers = {{"X-Mailer", {"BulkMail 2.0"}}, {"Received", {"from a", "from b"}}};
    m.Attachments = {{"Invoice.EXE", "application/octet-stream", 10}, {"README", "text/plain", 1}};
    m.AuthResults = {"Fail", "Pass", "none"};
    return quorvane::classifier::expr::BuildEnv(m);
  }();
  return env;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rule(reinterpret_cast<const char*>(data), size);
  auto program = quorvane::classifier::expr::CompileSignature(rule);
  if (!program) return 0;
  namespace ex = quorvane::classifier::expr;
  (void)ex::HeadersRead(**program);
  (void)ex::HasComputedPattern(**program);
  (void)ex::NeedsParticularText(**program, [](ex::Sought, std::string_view text) { return text.size() % 2 == 0; });
  // Smaller budgets than the classifier's keep each input quick under the
  // sanitizers; the budget checks themselves are the same code.
  auto result = quorvane::classifier::expr::EvalValue(**program, Environment(),
                                                      quorvane::classifier::expr::Limits{100000, 2000000});
  (void)result;
  return 0;
}
