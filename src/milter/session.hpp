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
#include "config/config.hpp"
#include "domain/domain.hpp"
#include "ports/recorder.hpp"
#include "milter/handler.hpp"
#include "ports/ports.hpp"

namespace quorvane::milter {

inline constexpr size_t BodyCap = domain::BodyCap;
// What one message's headers and accepted recipients may add up to; past it
// the message is deferred. The mail server's own header limits are far lower.
inline constexpr size_t HeaderCap = 4 << 20;
inline constexpr std::string_view DefaultSubjectPrefix = "[SPAM] ";
inline constexpr std::string_view ReleasedMarker = "X-Quorvane-Released";
inline constexpr std::string_view BypassMarker = "X-Quorvane-Bypass";

// What a session copies from its server when the connection opens.
struct SessionConfig {
  std::shared_ptr<ports::PolicyEngine> Policy;
  base::Duration ReadTimeout{config::MilterConfig{}.ReadTimeout};
  std::shared_ptr<ports::Logger> Log;  // null: nothing logged
  std::string SubjectPrefix{DefaultSubjectPrefix};
  std::string TrustedAuthServId;
  std::shared_ptr<ports::Recorder> Rec;  // null: the no-op recorder
  // What the stage contexts derive from: the end of serving ends the work of
  // every stage in flight.
  base::Context Serving;
};

// The stage time limit: twice the read timeout, or 30 seconds without one.
base::Duration StageTimeout(base::Duration read_timeout);

class Session final : public Handler {
 public:
  explicit Session(SessionConfig cfg);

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
  void Abort() override { ResetMessage(); }
  Response Unknown(std::string_view) override { return Response::Continue; }
  void Cleanup() override {}

  // Read-only views for tests and diagnostics.
  const domain::Envelope& Envelope() const { return env_; }
  const std::vector<std::string>& Recipients() const { return recipients_; }
  const domain::HeaderMap& MessageHeaders() const { return headers_; }
  size_t BodySize() const { return body_len_; }
  bool BodyTruncated() const { return body_truncated_; }
  const domain::Enum<domain::Action>& EomAction() const { return eom_action_; }
  bool RcptSeen() const { return rcpt_seen_; }
  bool AllTrusted() const { return all_trusted_; }
  // Whether the connection came from the local host (marker headers count).
  bool LocalClient() const;
  bool OverCap() const { return over_cap_; }

 private:
  void ResetMessage();
  // Frees the body buffer: a connection waiting for its next message holds none.
  void ReleaseBody();
  domain::Message BuildMessage();
  // Counts n more bytes against HeaderCap; false (and the message is
  // deferred from then on) once they do not fit.
  bool Charge(size_t n);
  Response EndOfMessageStage(Modifier& m);
  void ApplyTags(Modifier& m, const domain::Decision& d);
  bool HasQuorvaneBypassMarker() const;
  template <class F>
  Response RecoverStage(domain::Stage stage, F&& work);
  void RecordDecision(domain::Stage stage, const domain::Enum<domain::Action>& action) {
    rec_.Decision(domain::ToText(stage), domain::ToText(action));
  }
  void StageError(domain::Stage stage) { rec_.StageError(domain::ToText(stage)); }

  template <class... A>
  void LogErrorf(fmt::format_string<A...> f, A&&... a) {
    if (cfg_.Log) cfg_.Log->Errorf(f, std::forward<A>(a)...);
  }
  template <class... A>
  void LogWarnf(fmt::format_string<A...> f, A&&... a) {
    if (cfg_.Log) cfg_.Log->Warnf(f, std::forward<A>(a)...);
  }

  SessionConfig cfg_;
  ports::Recorder& rec_;
  domain::Envelope env_;
  Family family_ = Family::None;
  std::vector<std::string> recipients_;
  domain::HeaderMap headers_;
  std::string subject_;
  bool subject_seen_ = false;
  std::string body_;
  size_t body_len_ = 0;   // bytes kept; the buffer itself goes after end of message
  size_t size_hint_ = 0;  // the SIZE= the client announced, capped at BodyCap
  bool body_truncated_ = false;
  size_t header_bytes_ = 0;  // headers and accepted recipients of this message
  bool over_cap_ = false;    // past HeaderCap: the message is deferred
  domain::Enum<domain::Action> eom_action_{domain::Action::Accept};
  bool rcpt_seen_ = false;
  bool all_trusted_ = true;
};

// Helpers with behaviour of their own, exposed for tests.
std::string SanitizeHeaderValue(std::string_view text);
domain::AuthResults ParseAuthResults(const domain::HeaderMap& headers, std::string_view trusted_id);
bool AuthServIdMatches(std::string_view field, std::string_view id);
std::string AuthValue(std::string_view field);
std::string QuarantineReason(const domain::Decision& d);
// Whether an allow decision rests on an entry that greylisting promoted
// (source "auto"). Anyone can earn such an entry for any domain by retrying,
// so it spares the sender greylisting only, never content scanning.
bool EarnedByGreylisting(const domain::Decision& d);
// A header value as written back to the mail server: folded lines joined,
// any other CR or LF a blank, NUL dropped.
std::string SingleLine(std::string_view value);
std::string Net24(const base::IpAddr& ip);
// The message size a MAIL FROM parameter list announces (SIZE=n), 0 when none.
uint64_t AnnouncedSize(const std::vector<std::string>& args);
// The policy's action as the mail server sees it at MAIL and RCPT, and how
// strongly an end-of-message action marks the message; a text outside the
// set counts as accept.
domain::Action StageRecordedAction(const domain::Enum<domain::Action>& action);
Response MapStageAction(const domain::Enum<domain::Action>& action);
int EomActionSeverity(const domain::Enum<domain::Action>& action);

}  // namespace quorvane::milter
