/*
 * Connects to one IMAP account, logs in, and reads messages or folder names over a shared session.
 * Each fetch or list command runs on a background feeder thread. The feeder pushes items into a
 * bounded FeedQueue, while the calling thread drains that queue, parses and filters the items, and
 * watches its own context. Every call first acquires the session, which the feeder releases only
 * once its command has ended. A feeder left behind by an abandoned call is therefore joined before
 * feeder_ is reused. Dial must succeed before FetchMessages or ListFolders; Close logs out and
 * then aborts the connection.
 */
#include <condition_variable>
#include <deque>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "base/mutex.hpp"
#include "base/scope.hpp"
#include "base/text.hpp"
#include "imapx/imapx.hpp"
#include "imapx/protocol.hpp"
#include "mime/adapter.hpp"

namespace quorvane::imapx {

namespace {

using namespace std::chrono_literals;

constexpr size_t FetchQueueSize = 16;
// Raw messages waiting to be parsed: at most this many bytes, or one message.
constexpr size_t FetchQueueBytes = MaxMessageBytes;
constexpr size_t ListQueueSize = 32;

// The queue between a feeder task and its caller, holding at most cap items
// and, unless it holds only one, at most max_bytes by the weights pushed.
// When the caller gives up it abandons the queue: what is queued is dropped
// and later items are discarded as they come, so the feeder always runs to
// its end.
template <class T>
class FeedQueue {
 public:
  // With max_bytes left at zero, only items of weight zero pass the byte test. ListFolders pushes
  // every item with weight zero, so only cap bounds its queue.
  explicit FeedQueue(size_t cap, size_t max_bytes = 0) : cap_(cap), max_bytes_(max_bytes) {}

  void Push(T item, size_t weight = 0) {
    base::MutexLock lk(mu_);
    lk.Wait(cv_, [&]() REQUIRES(mu_) {
      // An empty queue admits any item, so one message heavier than max_bytes never blocks
      // forever. For example, if one queued item weighs max_bytes minus 10 and the next weighs 20,
      // the Push waits until Next has taken the first.
      return abandoned_ || items_.empty() || (items_.size() < cap_ && bytes_ + weight <= max_bytes_);
    });
    // Once abandoned, the item is dropped and Push returns, so the feeder keeps reading to the end
    // of its command.
    if (abandoned_) return;
    bytes_ += weight;
    items_.emplace_back(std::move(item), weight);
    cv_.notify_all();
  }

  // Items already queued are still handed out first, because Next reports Closed only when items_
  // is empty.
  void Finish(base::Status result) {
    base::MutexLock lk(mu_);
    closed_ = true;
    result_ = std::move(result);
    cv_.notify_all();
  }

  // Clearing the items and waking the queue releases a Push blocked on a full queue.
  void Abandon() {
    base::MutexLock lk(mu_);
    abandoned_ = true;
    items_.clear();
    bytes_ = 0;
    cv_.notify_all();
  }

  // The context is not tied to cv_, so its OnDone hook calls this to make a waiting Next re-check
  // ctx.Done().
  void Wake() {
    base::MutexLock lk(mu_);
    cv_.notify_all();
  }

  enum class Got { Item, Closed, Done };
  // The next item, the end of the feed (result in *result) or the context's end.
  Got Next(const base::Context& ctx, T* item, base::Status* result) {
    base::MutexLock lk(mu_);
    lk.Wait(cv_, [&]() REQUIRES(mu_) { return !items_.empty() || closed_ || ctx.Done(); });
    // The context's end takes precedence over queued items and over a finished feed.
    if (ctx.Done()) return Got::Done;
    if (!items_.empty()) {
      *item = std::move(items_.front().first);
      bytes_ -= items_.front().second;
      items_.pop_front();
      // This frees room for a Push waiting on the count or byte bound.
      cv_.notify_all();
      return Got::Item;
    }
    *result = result_;
    return Got::Closed;
  }

 private:
  base::Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<T, size_t>> items_ GUARDED_BY(mu_);
  size_t cap_;
  size_t max_bytes_;
  size_t bytes_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  bool abandoned_ GUARDED_BY(mu_) = false;
  base::Status result_ GUARDED_BY(mu_);
};

// The result is the earlier of now plus limit and the context's own deadline. For example, with a
// 5-minute limit and a context ending in 30 seconds, the deadline is in 30 seconds.
Clock::time_point CommandDeadline(const base::Context& ctx, std::chrono::nanoseconds limit) {
  auto d = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
  if (auto cd = ctx.Deadline(); cd && *cd < d) d = *cd;
  return d;
}

// The context's end, when it cut the step short, is the cause to report.
base::Error CauseOf(const base::Context& ctx, const base::Error& err) {
  if (auto e = EndOf(ctx)) return *e;
  return err;
}

// The context's own error when it has ended, otherwise err wrapped.
base::Error ContextOr(const base::Context& ctx, const base::Error& err, std::string_view prefix) {
  if (auto e = EndOf(ctx)) return *e;
  return base::Wrap(err, prefix);
}

}  // namespace

Option WithLogger(std::shared_ptr<ports::Logger> log) {
  return [log = std::move(log)](Client& c) { c.log_ = log; };
}

Option WithCommandTimeout(std::chrono::nanoseconds limit) {
  return [limit](Client& c) { c.cmd_timeout_ = limit; };
}

Option WithMaxFetchBytes(size_t limit) {
  return [limit](Client& c) { c.max_fetch_bytes_ = limit; };
}

// Options are applied in order, so a later option of the same kind overrides an earlier one.
std::shared_ptr<Client> New(std::string password, const config::IMAPAccount& acct, const std::vector<Option>& opts) {
  auto c = std::make_shared<Client>(std::move(password), acct);
  for (auto& o : opts) o(*c);
  return c;
}

Client::Client(std::string password, config::IMAPAccount acct)
    : acct_(std::move(acct)), pass_(std::move(password)), log_(ports::SilentLog()), cmd_timeout_(5min) {}

Client::~Client() {
  // The connection is aborted first so that a feeder blocked in its command returns; otherwise the
  // join could last until that command's deadline.
  if (c_) c_->Conn()->Abort();
  if (feeder_.joinable()) feeder_.join();
}

std::string Client::Addr() const {
  // A port of 0 means 993 with TLS and 143 without. A host containing a colon is bracketed, so
  // "::1" with TLS gives "[::1]:993".
  int64_t port = acct_.Port != 0 ? acct_.Port : (acct_.TLS ? 993 : 143);
  if (acct_.Host.find(':') != std::string::npos) return fmt::format("[{}]:{}", acct_.Host, port);
  return fmt::format("{}:{}", acct_.Host, port);
}

void Client::ReapFeeder() {
  if (feeder_.joinable()) feeder_.join();
}

base::Status Client::Dial(const base::Context& ctx) {
  // An existing session is kept as it is, with no second login.
  if (c_) return {};
  const std::string addr = Addr();
  int64_t port = acct_.Port != 0 ? acct_.Port : (acct_.TLS ? 993 : 143);
  // A port outside 1 to 65535, such as 70000, is refused before any dial.
  if (port < 1 || port > 65535) return base::Fail(fmt::format("imapx: dial {}: invalid port", addr));
  auto conn = Conn::Dial(ctx, acct_.Host, static_cast<uint16_t>(port), acct_.TLS);
  if (!conn) return base::FailWrap(conn.error(), fmt::format("imapx: dial {}", addr));
  std::shared_ptr<Conn> shared(std::move(*conn));
  auto session = std::make_shared<Session>(shared, cmd_timeout_);
  AbortOnDone guard(ctx, shared);
  if (auto st = session->Greeting(CommandDeadline(ctx, cmd_timeout_)); !st) {
    return base::FailWrap(CauseOf(ctx, st.error()), fmt::format("imapx: dial {}", addr));
  }
  // The warning is only logged for plain text to a peer that is not a loopback address.
  if (!acct_.TLS && !shared->PeerIsLoopback()) {
    log_->Warnf("imapx: logging in to {} as {} without TLS: the password crosses the network in clear text", addr,
                acct_.Username);
  }
  if (auto st = session->Login(acct_.Username, pass_, CommandDeadline(ctx, cmd_timeout_)); !st) {
    (void)session->Logout(CommandDeadline(ctx, cmd_timeout_));
    return base::FailWrap(CauseOf(ctx, st.error()), fmt::format("imapx: login {}", acct_.Username));
  }
  // c_ is set only after login succeeds, so a failed Dial leaves the client unconnected.
  c_ = std::move(session);
  log_->Debugf("imapx: connected to {} as {}", addr, acct_.Username);
  return {};
}

base::Result<std::vector<domain::Message>> Client::FetchMessages(const base::Context& ctx, std::string_view folder,
                                                                 uint32_t since_uid) {
  if (!c_) return base::Fail("imapx: not connected (call Dial first)");
  if (auto e = ctx.Err()) return base::Fail(*e);
  std::shared_ptr<Session> s = c_;
  // A feeder left behind by an abandoned fetch may still hold the session.
  if (auto st = s->Acquire(ctx); !st) return std::unexpected(st.error());
  ReapFeeder();
  {
    AbortOnDone guard(ctx, s->Conn());
    if (auto st = s->Select(folder, true, CommandDeadline(ctx, cmd_timeout_)); !st) {
      s->Release();
      return base::Fail(ContextOr(ctx, st.error(), fmt::format("imapx: examine {}", base::Quote(folder))));
    }
  }

  // At most 16 messages, or FetchQueueBytes of bodies (but always at least one message), wait to
  // be parsed.
  auto queue = std::make_shared<FeedQueue<FetchItem>>(FetchQueueSize, FetchQueueBytes);
  const auto limit = cmd_timeout_;
  // The feeder shares s and queue and takes a deadline from limit rather than from ctx. If the
  // caller returns early, the command keeps running until it finishes or reaches that deadline.
  feeder_ = std::thread([s, queue, since_uid, limit] {
    auto st = s->UidFetch(
        UidRange(since_uid), "(UID BODY.PEEK[])",
        [&](FetchItem item) {
          // "n:*" always matches the highest UID, even one below n.
          if (!item.Uid || *item.Uid <= since_uid) return;
          // Items without a body weigh nothing against the byte bound.
          const size_t weight = item.Body ? item.Body->size() : 0;
          queue->Push(std::move(item), weight);
        },
        Clock::now() + std::chrono::duration_cast<Clock::duration>(limit));
    s->Release();
    queue->Finish(std::move(st));
  });

  base::Registration wake = ctx.OnDone([queue] { queue->Wake(); });
  // However this call ends, the feeder must never wait on a queue nobody reads.
  base::ScopeExit release_feeder([&queue] { queue->Abandon(); });
  domain::Envelope env;
  env.QueueID = acct_.Name;
  std::vector<domain::Message> out;
  size_t kept_bytes = 0, dropped = 0;
  mime::LimitReport limits(log_);
  while (true) {
    FetchItem item;
    base::Status result;
    switch (queue->Next(ctx, &item, &result)) {
      // A context that has ended wins even over items still queued, so nothing collected so far is
      // returned.
      case FeedQueue<FetchItem>::Got::Done: return base::Fail(*ctx.Err());
      case FeedQueue<FetchItem>::Got::Closed:
        if (!result) return base::FailWrap(result.error(), fmt::format("imapx: fetch {}", base::Quote(folder)));
        if (dropped > 0) {
          log_->Warnf("imapx: fetch {}: {} messages past the {}-byte limit dropped, {} kept", base::Quote(folder),
                      dropped, max_fetch_bytes_, out.size());
        }
        log_->Debugf("imapx: fetched {} messages from {} (since uid {})", out.size(), base::Quote(folder), since_uid);
        return out;
      case FeedQueue<FetchItem>::Got::Item: break;
    }
    if (item.Oversized) {
      log_->Warnf("imapx: uid {} in {}: message of {} bytes is over the {}-byte limit, skipped", *item.Uid,
                  base::Quote(folder), *item.Oversized, MaxMessageBytes);
      continue;
    }
    if (!item.Body) continue;
    auto msg = ParseFeatures(*item.Body, env, &limits);
    if (!msg) {
      log_->Warnf("imapx: parse uid {} in {}: {}", *item.Uid, base::Quote(folder), base::Excerpt(msg.error().Text()));
      continue;
    }
    const size_t bytes = domain::MessageBytes(*msg);
    // Subtracting from the limit avoids overflowing kept_bytes plus bytes; kept_bytes never
    // exceeds max_fetch_bytes_. For example, with a limit of 100 and 90 kept, a 15-byte message is
    // dropped, while a later 8-byte one is still kept.
    if (bytes > max_fetch_bytes_ - kept_bytes) {
      ++dropped;
      continue;
    }
    kept_bytes += bytes;
    out.push_back(std::move(*msg));
  }
}

base::Result<std::vector<std::string>> Client::ListFolders(const base::Context& ctx) {
  if (!c_) return base::Fail("imapx: not connected (call Dial first)");
  if (auto e = ctx.Err()) return base::Fail(*e);
  std::shared_ptr<Session> s = c_;
  if (auto st = s->Acquire(ctx); !st) return std::unexpected(st.error());
  ReapFeeder();

  auto queue = std::make_shared<FeedQueue<ListItem>>(ListQueueSize);
  const auto limit = cmd_timeout_;
  feeder_ = std::thread([s, queue, limit] {
    auto st = s->List(
        "", "*", [&](ListItem item) { queue->Push(std::move(item)); },
        Clock::now() + std::chrono::duration_cast<Clock::duration>(limit));
    s->Release();
    queue->Finish(std::move(st));
  });

  base::Registration wake = ctx.OnDone([queue] { queue->Wake(); });
  // However this call ends, the feeder must never wait on a queue nobody reads.
  base::ScopeExit release_feeder([&queue] { queue->Abandon(); });
  std::vector<std::string> out;
  while (true) {
    ListItem item;
    base::Status result;
    switch (queue->Next(ctx, &item, &result)) {
      case FeedQueue<ListItem>::Got::Done: return base::Fail(*ctx.Err());
      case FeedQueue<ListItem>::Got::Closed:
        if (!result) return base::FailWrap(result.error(), "imapx: list folders");
        log_->Debugf("imapx: listed {} folders", out.size());
        return out;
      case FeedQueue<ListItem>::Got::Item: break;
    }
    bool noselect = false;
    // Folders marked \Noselect cannot be opened, so they are skipped along with empty names.
    for (const auto& a : item.Attributes) noselect = noselect || a == "\\Noselect";
    if (noselect || item.Name.empty()) continue;
    out.push_back(DecodeMailbox(item.Name));
  }
}

base::Status Client::Close() {
  if (!c_) return {};
  std::shared_ptr<Session> s = std::move(c_);
  c_.reset();
  // A feeder still reading for an abandoned fetch would hold the connection
  // for up to the command limit: cut it instead of waiting.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  if (!s->Acquire(ctx)) {
    s->Conn()->Abort();
    (void)s->Acquire(base::Context::Background());
  }
  ReapFeeder();
  // Logout gets a fresh deadline of cmd_timeout_, independent of any caller context.
  auto st = s->Logout(Clock::now() + std::chrono::duration_cast<Clock::duration>(cmd_timeout_));
  s->Release();
  // The connection is aborted whether or not the logout succeeded, so nothing stays open after
  // Close.
  s->Conn()->Abort();
  if (!st) return base::FailWrap(st.error(), "imapx: logout");
  return {};
}

}  // namespace quorvane::imapx
