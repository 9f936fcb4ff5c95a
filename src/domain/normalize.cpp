/*
 * Brings a reputation entry to the form it is stored and matched in, by trimming both values and
 * lower-casing only the types compared without case.
 */
#include "domain/normalize.hpp"

#include "base/text.hpp"

namespace quorvane::domain {

// The entry is taken by value and returned, so the caller's copy stays unchanged.
ReputationEntry NormalizeEntry(ReputationEntry e) {
  e.SubjectValue = std::string(base::TrimSpace(e.SubjectValue));
  e.Scope.Value = std::string(base::TrimSpace(e.Scope.Value));
  // Other subject types keep their case after trimming.
  if (e.SubjectType == SubjectType::Address || e.SubjectType == SubjectType::Domain)
    e.SubjectValue = base::ToLowerUtf8(e.SubjectValue);
  if (e.Scope.Kind == ScopeKind::RecipientDomain || e.Scope.Kind == ScopeKind::Recipient)
    e.Scope.Value = base::ToLowerUtf8(e.Scope.Value);
  return e;
}

}  // namespace quorvane::domain
