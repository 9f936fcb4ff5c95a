#pragma once
// Large values that a thread lets go of while it answers are released after
// the answer instead of before it.

#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorvane::base {

// While a ReleaseScope is open on a thread, what the thread hands to
// ReleaseLater is kept until the scope closes, so that freeing large values
// (which takes time in proportion to their size) comes after the work the
// scope covers: an answer and the decision row written before it. Scopes
// nest; each belongs to the thread that opened it.
class ReleaseScope {
 public:
  ReleaseScope() noexcept;
  ~ReleaseScope();
  ReleaseScope(const ReleaseScope&) = delete;
  ReleaseScope& operator=(const ReleaseScope&) = delete;

 private:
  friend void ReleaseLater(std::shared_ptr<const void> v) noexcept;
  friend void MarkStopped() noexcept;
  friend bool Stopping() noexcept;

  ReleaseScope* outer_;
  std::vector<std::shared_ptr<const void>> kept_;
  bool stopped_ = false;
};

// Hands v to the innermost scope open on this thread, which releases it when
// it closes; with none open (or no memory to note it), v is released now.
void ReleaseLater(std::shared_ptr<const void> v) noexcept;

// The same for a value moved in (a body, say); with no memory to note it,
// it stays with the caller, who releases it now.
template <class T>
void ReleaseLaterMoved(T&& value) noexcept {
  try {
    ReleaseLater(std::make_shared<const std::decay_t<T>>(std::forward<T>(value)));
  } catch (...) {
    // Not moved: the caller still holds it.
  }
}

// The work of the innermost open scope was stopped because its time ran out:
// what it lets go of while it winds up may be handed to the scope.
void MarkStopped() noexcept;
// Whether a scope is open on this thread whose work was stopped.
bool Stopping() noexcept;

// A deleter that hands what it deletes to the open scope when its work was
// stopped, and deletes it at once otherwise: for values an evaluation may
// let go of while it is stopped, which would else be freed before the row.
template <class T>
struct ReleaseWhenStopped {
  void operator()(T* p) const noexcept {
    std::unique_ptr<T> own(p);
    if (!Stopping()) return;
    try {
      ReleaseLater(std::shared_ptr<const void>(std::move(own)));
    } catch (...) {
      // No memory to note it: own still holds it, and it is deleted now.
    }
  }
};

}  // namespace quorvane::base
