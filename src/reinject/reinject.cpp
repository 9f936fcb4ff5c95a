#include "reinject/reinject.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "base/process.hpp"
#include "base/text.hpp"

namespace quorvane::reinject {

namespace {

using base::Fail;
using base::FailWrap;
using base::Status;

// For the store's writes after delivery, which no longer follow the caller.
constexpr base::Duration StoreDeadline = std::chrono::seconds(10);
// What such a write gets once the daemon stops: the stop must end soon, and
// a claim left in place keeps the message from a second delivery anyway.
constexpr base::Duration StoppingStoreDeadline = std::chrono::seconds(2);
// Pauses between attempts at the final mark: a short hiccup of the database
// is bridged at once, a longer one without a storm of attempts.
constexpr base::Duration FirstMarkRetry = std::chrono::milliseconds(250);
constexpr base::Duration LongestMarkRetry = std::chrono::seconds(5);

bool HasLineBreakOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Errors that the same write, made again, would meet again: the row is gone
// or the store refuses it for good.
bool Permanent(const base::Error& e) {
  return e.Is(base::ErrorKind::NotFound) || e.Is(base::ErrorKind::Constraint) || e.Is(base::ErrorKind::Validation);
}

std::string ArgsText(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += " ";
    out += args[i];
  }
  return out + "]";
}

}  // namespace

Option WithLogger(std::shared_ptr<ports::Logger> log) {
  return [log = std::move(log)](Options& o) { o.Log = log; };
}

Option WithMessageRepo(std::shared_ptr<ports::MessageRepo> repo) {
  return [repo = std::move(repo)](Options& o) {
    if (repo) o.Messages = repo;
  };
}

Option WithDeliveryLimit(base::Duration limit) {
  return [limit](Options& o) { o.DeliveryLimit = limit; };
}

Option WithClaimMargin(base::Duration margin) {
  return [margin](Options& o) { o.ClaimMargin = margin; };
}

Option WithClock(Clock now) {
  return [now = std::move(now)](Options& o) {
    if (now) o.Now = now;
  };
}

Option WithStop(base::Context stop) {
  return [stop = std::move(stop)](Options& o) { o.Stop = stop; };
}

Reinjector::Reinjector(std::string sendmail_path, const std::vector<Option>& opts)
    : sendmail_path_(sendmail_path.empty() ? std::string(DefaultSendmailPath) : std::move(sendmail_path)) {
  Options o;
  for (auto& opt : opts) {
    if (opt) opt(o);
  }
  log_ = o.Log;
  messages_ = o.Messages;
  if (o.DeliveryLimit > base::Duration::zero()) delivery_limit_ = o.DeliveryLimit;
  if (o.ClaimMargin > base::Duration::zero()) claim_margin_ = o.ClaimMargin;
  stop_ = o.Stop;
  now_ = o.Now ? o.Now : Clock([] { return base::Time::Now(); });
}

std::shared_ptr<Reinjector> New(std::string sendmail_path, const std::vector<Option>& opts) {
  return std::make_shared<Reinjector>(std::move(sendmail_path), opts);
}

bool UsesBareLF(std::string_view raw) {
  size_t lf = raw.find('\n');
  return lf != std::string_view::npos && lf > 0 && raw[lf - 1] != '\r';
}

std::string PrependReleasedHeader(std::string_view raw, std::string_view queue_id, const base::Time& released) {
  std::string out = "X-Quorvane-Released: " + base::FormatRfc3339(released.Utc());
  std::string_view qid = base::TrimSpace(queue_id);
  if (!qid.empty()) {
    out += "; queueid=";
    out += qid;
  }
  out += UsesBareLF(raw) ? "\n" : "\r\n";
  out += raw;
  return out;
}

std::vector<std::string> SendmailArgs(std::string_view sender, std::string_view recipient) {
  std::string from(base::TrimSpace(sender));
  if (from.empty()) from = "<>";
  // "--" ends the options: a recipient that begins with "-" is still a recipient.
  return {"-G", "-i", "-f", from, "--", std::string(recipient)};
}

bool Reinjector::Lock(const base::Context& ctx, int64_t id) {
  // A waiter whose caller gives up is woken to leave the queue.
  base::Registration reg = ctx.OnDone([this] {
    base::MutexLock g(mu_);
    cv_.notify_all();
  });
  base::MutexLock lk(mu_);
  Slot& slot = slots_[id];  // stays put: the slot is kept while it has users
  ++slot.Users;
  lk.Wait(cv_, [&] { return !slot.Busy || ctx.Done(); });
  if (slot.Busy) {
    if (--slot.Users == 0) slots_.erase(id);
    return false;
  }
  slot.Busy = true;
  return true;
}

void Reinjector::Unlock(int64_t id) {
  {
    base::MutexLock lk(mu_);
    Slot& slot = slots_[id];
    slot.Busy = false;
    if (--slot.Users == 0) slots_.erase(id);
  }
  cv_.notify_all();
}

Status Reinjector::Reinject(const base::Context& ctx, const domain::StoredMessage& msg) {
  if (msg.Raw.empty()) return Fail("reinject: stored message has no raw body to release");
  if (base::TrimSpace(msg.Recipient).empty()) return Fail("reinject: stored message has no recipient");
  // Both addresses reach sendmail's command line: a line break or NUL there
  // could only come from a damaged or forged row.
  if (HasLineBreakOrNul(msg.Recipient)) {
    return Fail(fmt::format("reinject: stored recipient {} contains CR, LF or NUL", base::Quote(msg.Recipient)));
  }
  if (HasLineBreakOrNul(base::TrimSpace(msg.Sender))) {
    return Fail(fmt::format("reinject: stored sender {} contains CR, LF or NUL", base::Quote(msg.Sender)));
  }
  // The queue id goes into the header line put in front of the message: a
  // line break there would add headers of its own.
  if (HasLineBreakOrNul(base::TrimSpace(msg.QueueID))) {
    return Fail(fmt::format("reinject: stored queue id {} contains CR, LF or NUL", base::Quote(msg.QueueID)));
  }
  if (!Lock(ctx, msg.ID)) {
    return FailWrap(ctx.Err().value_or(base::CanceledError()), "reinject: wait for another release of the message");
  }
  Status st = Deliver(ctx, msg);
  Unlock(msg.ID);
  return st;
}

std::pair<base::Context, base::CancelFunc> Reinjector::StoreContext(base::Duration limit) const {
  if (stop_.Done()) {
    return base::Context::WithTimeout(base::Context::Background(), std::min(limit, StoppingStoreDeadline));
  }
  return base::Context::WithTimeout(stop_, limit);
}

void Reinjector::ReturnClaim(const domain::StoredMessage& msg, const base::Time& at) {
  auto [ctx, cancel] = StoreContext(StoreDeadline);
  base::Status st = messages_->ReturnRelease(ctx, msg.ID, at);
  cancel();
  if (!st && log_) {
    log_->Errorf("reinject: giving back the release claim for id={} queueid={} failed: {}", msg.ID,
                 base::Quote(msg.QueueID), st.error().Text());
  }
}

Status Reinjector::Deliver(const base::Context& ctx, const domain::StoredMessage& msg) {
  if (msg.ReleasedAt) return Fail("reinject: message already marked released");
  if (messages_) {
    auto released = messages_->IsReleased(ctx, msg.ID);
    if (!released) {
      if (log_) {
        log_->Errorf("reinject: IsReleased check for id={} queueid={} failed: {}", msg.ID, base::Quote(msg.QueueID),
                     released.error().Text());
      }
      return FailWrap(released.error(), "reinject: release-state check failed");
    }
    if (*released) return Fail("reinject: message already marked released");
  }

  base::Time at = now_().Utc();
  std::string raw(msg.Raw.begin(), msg.Raw.end());
  std::string text = PrependReleasedHeader(raw, msg.QueueID, at);
  std::vector<std::string> args = SendmailArgs(msg.Sender, msg.Recipient);

  // The lock above serialises releases inside this process only; another web
  // daemon on the same database is kept out by claiming the message there,
  // in one statement, before anything is delivered. A claim older than the
  // longest delivery belongs to a release that can no longer be running.
  const base::Duration claim_life = delivery_limit_ + claim_margin_;
  const Steady::time_point lapses = Steady::now() + claim_life;
  if (messages_) {
    auto claimed = messages_->ClaimRelease(ctx, msg.ID, at, at.Add(-claim_life));
    if (!claimed) {
      if (log_) {
        log_->Errorf("reinject: release claim for id={} queueid={} failed: {}", msg.ID, base::Quote(msg.QueueID),
                     claimed.error().Text());
      }
      return FailWrap(claimed.error(), "reinject: release-state check failed");
    }
    if (!*claimed) return Fail("reinject: message already marked released");
  }

  // Not under the caller's context: sendmail may have taken the message
  // before a client that went away could stop it, and its outcome would be
  // lost. Bounded, so that a claim left behind can be told from one still in
  // use, and ended by the daemon's stop, which must not wait that long.
  auto [run_ctx, cancel_run] = base::Context::WithTimeout(stop_, delivery_limit_);
  base::RunReport run;
  base::Status st = base::RunProgram(run_ctx, sendmail_path_, args, text, &run);
  cancel_run();
  if (!st) {
    if (log_) {
      log_->Errorf("reinject: sendmail {} for queueid={} recipient={} failed: {}", ArgsText(args),
                   base::Quote(msg.QueueID), base::Quote(msg.Recipient), st.error().Text());
    }
    if (messages_) {
      // sendmail takes a message only once it has read all of it.
      if (!run.Started || !run.ReadInput) {
        ReturnClaim(msg, at);
      } else if (log_) {
        const char* how = !run.Stopped ? "failed" : stop_.Done() ? "was stopped at shutdown" : "was stopped";
        log_->Errorf(
            "reinject: sendmail may have taken the message id={} queueid={} recipient={} before it {}; its release "
            "claim is kept until {}: check the mail log before releasing it again",
            msg.ID, base::Quote(msg.QueueID), base::Quote(msg.Recipient), how, base::FormatRfc3339(at.Add(claim_life)));
      }
    }
    return FailWrap(st.error(), "reinject: sendmail failed");
  }

  if (messages_) MarkDelivered(msg, at.Add(claim_life), lapses);
  if (log_) {
    log_->Infof("reinject: released message queueid={} recipient={} sender={}", base::Quote(msg.QueueID),
                base::Quote(msg.Recipient), base::Quote(msg.Sender));
  }
  return {};
}

void Reinjector::MarkDelivered(const domain::StoredMessage& msg, const base::Time& claim_ends,
                               Steady::time_point lapses) {
  // Delivered already: while the claim holds, no other release delivers the
  // message again, so the mark is retried for as long as that lasts, unless
  // it cannot succeed or the daemon stops. Not under the caller's context
  // either: one that left just after delivery must not cut this short.
  base::Duration pause = FirstMarkRetry;
  for (int attempt = 1;; ++attempt) {
    // An attempt that begins after the stop is the last.
    const bool last = stop_.Done();
    auto [mark_ctx, cancel_mark] =
        StoreContext(std::clamp(lapses - Steady::now(), base::Duration::zero(), StoreDeadline));
    base::Status marked = messages_->MarkReleased(mark_ctx, msg.ID);
    cancel_mark();
    if (marked) {
      if (attempt > 1 && log_) {
        log_->Infof("reinject: marked id={} queueid={} released at attempt {}", msg.ID, base::Quote(msg.QueueID),
                    attempt);
      }
      return;
    }
    if (attempt == 1 && log_) {
      log_->Errorf("reinject: MarkReleased for id={} queueid={} failed after delivery: {}", msg.ID,
                   base::Quote(msg.QueueID), marked.error().Text());
    }
    std::string why;
    if (Permanent(marked.error())) {
      why = "retrying cannot succeed";
    } else if (last) {
      why = fmt::format(
          "the daemon is stopping; the message was delivered and its release claim keeps it from another release "
          "until {}",
          base::FormatRfc3339(claim_ends));
    } else if (Steady::now() + pause >= lapses) {
      why = "its release claim lapses, and a later release would deliver it again";
    }
    if (!why.empty()) {
      if (log_) {
        log_->Errorf("reinject: gave up marking id={} queueid={} released after {} attempt{}: {}; last error: {}",
                     msg.ID, base::Quote(msg.QueueID), attempt, attempt == 1 ? "" : "s", why, marked.error().Text());
      }
      return;
    }
    // The stop wakes the wait, for that last attempt.
    stop_.WaitFor(pause);
    pause = std::min(pause * 2, LongestMarkRetry);
  }
}

}  // namespace quorvane::reinject
