#pragma once
// Pseudonymization and redaction of messages before they leave the site for a
// language model or an embedding: every e-mail address, in any spelling
// domain::FindPieces knows, becomes its stable pseudonym token (with its own
// domain), links lose their queries and fragments, Swedish personal and
// organisation numbers, IBANs and phone numbers become fixed markers, and the
// raw bytes are dropped. A pseudonym repository failure refuses the whole
// message, so nothing leaves half pseudonymized.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "domain/domain.hpp"
#include "ports/ports.hpp"

namespace quorvane::privacy {

inline constexpr std::string_view RedactedAddr = "[REDACTED-ADDR]";
inline constexpr std::string_view RedactedPNR = "[REDACTED-PNR]";
inline constexpr std::string_view RedactedOrgNR = "[REDACTED-ORGNR]";
inline constexpr std::string_view RedactedIBAN = "[REDACTED-IBAN]";
inline constexpr std::string_view RedactedPhone = "[REDACTED-PHONE]";

struct Options {
  std::shared_ptr<ports::Logger> Logger;
};
using Option = std::function<void(Options&)>;

// The logger; none logs nothing.
Option WithLogger(std::shared_ptr<ports::Logger> logger);

class Pseudonymizer final : public ports::Pseudonymizer {
 public:
  // repo is required. Options are applied in order.
  explicit Pseudonymizer(std::shared_ptr<ports::PseudonymRepo> repo, const std::vector<Option>& opts = {});

  // The redacted copy of msg, or an empty message and an error when the
  // pseudonym repository failed for any address.
  base::Result<domain::Message> Redact(const base::Context& ctx, const domain::Message& msg) override;
  // One text through the same treatment; nothing is logged.
  base::Result<std::string> RedactString(const base::Context& ctx, std::string_view text);
  // The real value behind a token; empty when the token is unknown.
  base::Result<std::optional<std::string>> Reverse(const base::Context& ctx, std::string_view token);

 private:
  std::shared_ptr<ports::PseudonymRepo> repo_;
  std::shared_ptr<ports::Logger> log_;
};

std::shared_ptr<Pseudonymizer> New(std::shared_ptr<ports::PseudonymRepo> repo, const std::vector<Option>& opts = {});

// The provider inner seen through the pseudonymizer: every text is
// pseudonymized before inner embeds it, and a text that cannot be fails the
// call without a request. For the classifier of the training role, whose
// queries carry the samples as read.
std::shared_ptr<ports::EmbeddingProvider> PseudonymizedEmbedding(std::shared_ptr<ports::EmbeddingProvider> inner,
                                                                 std::shared_ptr<Pseudonymizer> pseudonymizer);

// The number passes alone (identity numbers, then IBANs, then phone numbers),
// for texts whose addresses are already out of the way.
std::string RedactPII(std::string_view text);

// "[REDACTED-ORGNR]" when the month or day digits of a matched identity number
// cannot be a date of birth, otherwise "[REDACTED-PNR]".
std::string_view ClassifySwedishID(std::string_view matched);

// The placeholder that stands for the i-th address while the number passes
// run: NUL, "TOK", i in base 26 with the digits a to z (least significant
// first), NUL. It holds no digit for the number patterns to find.
std::string TokenSentinel(size_t i);

}  // namespace quorvane::privacy
