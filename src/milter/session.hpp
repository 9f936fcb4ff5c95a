#pragma once
// One milter connection's view of an SMTP client: its envelope, headers and
// body, the policy engine's answers at each stage, and the spam headers,
// subject prefix and quarantine request at end of message.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/time.hpp"
#include "domain/domain.hpp"
#include "metrics/recorder.hpp"
#include "milter/handler.hpp"
#include "ports/ports.hpp"

namespace quorvane::milter {

inline constexpr size_t kBodyCap = 26'214'400;
// What one message's headers and accepted recipients may add up to; past it
// the message is deferred. The mail server's own header limits are far lower.
inline constexpr size_t kHeaderCap = 4 << 20;
inline constexpr std::string_view kDefaultSubjectPrefix = "[SPAM] ";
inline constexpr std::string_view kReleasedMarker = "X-Quorvane-Released";
inline constexpr std::string_view kBypassMarker = "X-Quorvane-Bypass";

// What a session copies from its server when the connection opens.
struct SessionConfig {
  std::shared_ptr<ports::PolicyEngine> policy;
  base::Duration ReadTimeout{std::chrono::seconds(30)};
  std::shared_ptr<ports::Logger> log;  // null: nothing logged
  std::string subjectPrefix{kDefaultSubjectPrefix};
  std::string trustedAuthServID;
  std::shared_ptr<metrics::Recorder> rec;  // null: the no-op recorder
  // What the stage contexts derive from: the end of serving ends the work of
  // every stage in flight.
  base::Context serving;
};

// The stage time limit: twice the read timeout, or 30 seconds without one.
base::Duration stageTimeout(base::Duration read_timeout);

class session final : public Handler {
 public:
  explicit session(SessionConfig cfg);

  void NewConnection() override;
  Response Connect(std::string_view host, Family family, uint16_t port, std::string_view address) override;
  Response Helo(std::string_view name) override;
  Response MailFrom(std::string_view sender, const std::vector<std::string>& args) override;
  Response RcptTo(std::string_view recipient, const std::vector<std::string>& args) override;
  Response Data() override { return Response::Continue; }
  Response Header(std::string_view name, std::string_view value) override;
  Response Headers() override { return Response::Continue; }
  Response BodyChunk(std::string_view bytes) override;
  Response EndOfMessage(Modifier& m) override;
  void Abort() override { resetMessage(); }
  Response Unknown(std::string_view) override { return Response::Continue; }
  void Cleanup() override {}

  // Read-only views for tests and diagnostics.
  const domain::Envelope& envelope() const { return env_; }
  const std::vector<std::string>& recipients() const { return recipients_; }
  const domain::HeaderMap& headers() const { return headers_; }
  size_t bodySize() const { return bodyLen_; }
  bool bodyTruncated() const { return bodyTruncated_; }
  const domain::Action& eomAction() const { return eomAction_; }
  bool rcptSeen() const { return rcptSeen_; }
  bool allTrusted() const { return allTrusted_; }
  // Whether the connection came from the local host (marker headers count).
  bool localClient() const;
  bool overCap() const { return overCap_; }

 private:
  void resetMessage();
  // Frees the body buffer: a connection waiting for its next message holds none.
  void releaseBody();
  domain::Message buildMessage();
  // Counts n more bytes against kHeaderCap; false (and the message is
  // deferred from then on) once they do not fit.
  bool charge(size_t n);
  Response endOfMessage(Modifier& m);
  void applyTags(Modifier& m, const domain::Decision& d);
  bool hasQuorvaneBypassMarker() const;
  template <class F>
  Response recoverStage(std::string_view stage, F&& work);

  template <class... A>
  void logErrorf(fmt::format_string<A...> f, A&&... a) {
    if (cfg_.log) cfg_.log->Errorf(f, std::forward<A>(a)...);
  }
  template <class... A>
  void logWarnf(fmt::format_string<A...> f, A&&... a) {
    if (cfg_.log) cfg_.log->Warnf(f, std::forward<A>(a)...);
  }

  SessionConfig cfg_;
  metrics::Recorder& rec_;
  domain::Envelope env_;
  Family family_ = Family::None;
  std::vector<std::string> recipients_;
  domain::HeaderMap headers_;
  std::string subject_;
  bool subjectSeen_ = false;
  std::string body_;
  size_t bodyLen_ = 0;   // bytes kept; the buffer itself goes after end of message
  size_t sizeHint_ = 0;  // the SIZE= the client announced, capped at kBodyCap
  bool bodyTruncated_ = false;
  size_t headerBytes_ = 0;  // headers and accepted recipients of this message
  bool overCap_ = false;    // past kHeaderCap: the message is deferred
  domain::Action eomAction_{domain::action::Accept};
  bool rcptSeen_ = false;
  bool allTrusted_ = true;
};

// Helpers with behaviour of their own, exposed for tests.
std::string sanitizeHeaderValue(std::string_view text);
domain::AuthResults parseAuthResults(const domain::HeaderMap& headers, std::string_view trustedID);
bool authServIDMatches(std::string_view field, std::string_view id);
std::string authValue(std::string_view field);
std::string quarantineReason(const domain::Decision& d);
// Whether an allow decision rests on an entry that greylisting promoted
// (source "auto"). Anyone can earn such an entry for any domain by retrying,
// so it spares the sender greylisting only, never content scanning.
bool earnedByGreylisting(const domain::Decision& d);
// A header value as written back to the mail server: folded lines joined,
// any other CR or LF a blank, NUL dropped.
std::string singleLine(std::string_view value);
std::string net24(const base::IpAddr& ip);
// The message size a MAIL FROM parameter list announces (SIZE=n), 0 when none.
uint64_t announcedSize(const std::vector<std::string>& args);
domain::Action stageRecordedAction(std::string_view action);
Response mapStageAction(std::string_view action);
int eomActionSeverity(std::string_view action);

}  // namespace quorvane::milter
