#pragma once
// Release of a stored message: its raw text, with the release marker header
// in front, goes to the local sendmail program for the stored recipient. The
// message is claimed in the store (only if it is not marked released and no
// live claim holds it) before delivery, and the claim replaced by the final
// mark when delivery succeeds, so that simultaneous requests deliver it
// once, also from several processes on one database; within one process
// releases of one message are serialised.
// Delivery has a time limit of its own and does not follow the caller: a
// client that goes away while sendmail runs must not stop a delivery that
// may already have taken the message. A failed delivery gives the claim back
// only when sendmail cannot have taken the message (it did not start, or
// ended before reading all of it); otherwise the claim is kept until it
// lapses. A claim older than the delivery limit and a margin is one whose
// holder died or lost the database, and a new release may take it; until
// then a final mark that failed is retried, unless the error cannot pass.
// The daemon's stop ends a delivery still running and the retries, so that
// the daemon ends promptly; a claim it leaves in place is logged with the
// message's id.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/mutex.hpp"
#include "base/time.hpp"
#include "domain/domain.hpp"
#include "ports/ports.hpp"

namespace quorvane::reinject {

inline constexpr std::string_view DefaultSendmailPath = "/usr/sbin/sendmail";
// Handing one message to the local sendmail takes seconds at most.
inline constexpr base::Duration DefaultDeliveryLimit = std::chrono::minutes(2);
// A claim outlives the longest delivery by this much before another release
// may take it: room for the give-back and the final mark, and for clocks of
// several daemons that differ a little.
inline constexpr base::Duration DefaultClaimMargin = std::chrono::minutes(3);

using Clock = std::function<base::Time()>;

struct Options {
  std::shared_ptr<ports::Logger> Log;
  std::shared_ptr<ports::MessageRepo> Messages;
  Clock Now;
  base::Duration DeliveryLimit{};
  base::Duration ClaimMargin{};
  base::Context Stop;
};
using Option = std::function<void(Options&)>;

// Sets the logger; none means nothing is logged.
Option WithLogger(std::shared_ptr<ports::Logger> log);
// Sets the message repository; none leaves it as it was. Without one the
// release state is neither looked up nor marked.
Option WithMessageRepo(std::shared_ptr<ports::MessageRepo> repo);
// How long sendmail may run before it is stopped and the release fails
// (DefaultDeliveryLimit unless set).
Option WithDeliveryLimit(base::Duration limit);
// How much longer than the delivery limit a claim holds (DefaultClaimMargin
// unless set).
Option WithClaimMargin(base::Duration margin);
// Replaces the clock of the release time.
Option WithClock(Clock now);
// The daemon's stop: when this context ends, a sendmail still running is
// stopped, a final mark is no longer retried, and the writes to the store
// that follow get a few seconds at most. Unset: never.
Option WithStop(base::Context stop);

class Reinjector final : public ports::Reinjector {
 public:
  // An empty path means /usr/sbin/sendmail.
  explicit Reinjector(std::string sendmail_path, const std::vector<Option>& opts = {});

  // None once sendmail has accepted the message, whether or not the release
  // mark could be written afterwards. The caller's context bounds the wait
  // for another release of the message and the checks before delivery, not
  // the delivery itself.
  base::Status Reinject(const base::Context& ctx, const domain::StoredMessage& msg) override;

 private:
  using Steady = std::chrono::steady_clock;

  base::Status Deliver(const base::Context& ctx, const domain::StoredMessage& msg);
  // For a write to the store once sendmail has run: not the caller's
  // context, which may have ended meanwhile, but one that ends after `limit`
  // or at the stop; once the daemon stops, a short limit of its own.
  std::pair<base::Context, base::CancelFunc> StoreContext(base::Duration limit) const;
  // Clears the release mark claimed at `at` after a failed delivery.
  void ReturnClaim(const domain::StoredMessage& msg, const base::Time& at);
  // Writes the final mark, retrying until `lapses` (the claim, which ends
  // at `claim_ends`, stops holding) or the stop; an error that cannot pass
  // is not retried.
  void MarkDelivered(const domain::StoredMessage& msg, const base::Time& claim_ends, Steady::time_point lapses);
  // Waits until no other release of this id is in progress; false when the context ended first.
  bool Lock(const base::Context& ctx, int64_t id);
  void Unlock(int64_t id);

  std::string sendmail_path_;
  std::shared_ptr<ports::Logger> log_;
  std::shared_ptr<ports::MessageRepo> messages_;
  Clock now_;
  base::Duration delivery_limit_ = DefaultDeliveryLimit;
  base::Duration claim_margin_ = DefaultClaimMargin;
  base::Context stop_;

  struct Slot {
    bool Busy = false;
    int Users = 0;  // the holder and the waiters; the slot goes when none is left
  };
  base::Mutex mu_;
  std::condition_variable cv_;
  std::map<int64_t, Slot> slots_ GUARDED_BY(mu_);
};

std::shared_ptr<Reinjector> New(std::string sendmail_path, const std::vector<Option>& opts = {});

// Whether the first line of raw ends in a bare LF (not CR LF); a text without
// LF, or whose first byte is LF, counts as CR LF.
bool UsesBareLF(std::string_view raw);
// "X-Quorvane-Released: <UTC time, whole seconds>[; queueid=<trimmed id>]"
// with raw's own line end, followed by raw unchanged.
std::string PrependReleasedHeader(std::string_view raw, std::string_view queue_id, const base::Time& released);
// -G -i -f <trimmed sender or "<>"> -- <recipient as stored>
std::vector<std::string> SendmailArgs(std::string_view sender, std::string_view recipient);

}  // namespace quorvane::reinject
