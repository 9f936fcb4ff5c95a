#pragma once
// The form a reputation list entry is stored and matched in, whoever writes it.

#include "domain/domain.hpp"

namespace quorvane::domain {

// Blanks around the subject and scope values removed; the subject of an
// address or domain entry and the value of a recipient or recipient-domain
// scope lower-cased, as the mail path lower-cases what it looks up.
ReputationEntry NormalizeEntry(ReputationEntry e);

}  // namespace quorvane::domain
