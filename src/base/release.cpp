#include "base/release.hpp"

#include <utility>

namespace quorvane::base {

namespace {

thread_local ReleaseScope* innermost = nullptr;

}  // namespace

ReleaseScope::ReleaseScope() noexcept : outer_(innermost) {
  innermost = this;
}

ReleaseScope::~ReleaseScope() {
  innermost = outer_;
  // kept_ goes with the scope, after it has stopped taking values.
}

void ReleaseLater(std::shared_ptr<const void> v) noexcept {
  if (!innermost) return;
  try {
    innermost->kept_.push_back(std::move(v));
  } catch (...) {
    // Not noted: v still holds the value, released as v goes.
  }
}

void MarkStopped() noexcept {
  if (innermost) innermost->stopped_ = true;
}

bool Stopping() noexcept {
  return innermost && innermost->stopped_;
}

}  // namespace quorvane::base
