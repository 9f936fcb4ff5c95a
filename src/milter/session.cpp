/*
 * Per-connection stage handler for the milter. It records the client, HELO and envelope, and asks
 * the policy engine at MAIL, RCPT and end of message, each under a time limit derived from the
 * serving context. Between those stages it buffers headers and body under byte caps. At end of
 * message it lends the headers and body to the engine, picks the most severe tag or quarantine
 * outcome across recipients and turns it into header changes through the Modifier. MailFrom must
 * open each message, because it resets the per-message state. An exception in a guarded stage
 * becomes a TempFail instead of ending the connection.
 */
#include "milter/session.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "base/context.hpp"
#include "base/netip.hpp"
#include "base/release.hpp"
#include "base/scope.hpp"
#include "base/text.hpp"

namespace quorvane::milter {

using Act = domain::Action;
using base::Context;
using domain::Stage;

namespace {

// Replaces every non-overlapping match scanning left to right and resumes after each match, so
// "a\r\n\r\nb" with "\r\n" becomes "a  b".
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (true) {
    size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

// A real with two decimals, written the way the rest of the system prints
// reals that are not numbers.
std::string TwoDecimals(double v) {
  // NaN and infinities are spelled out rather than left to fmt's lowercase "nan" and "inf".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:.2f}", v);
}

}  // namespace

// ---- helpers ------------------------------------------------------------------

base::Duration StageTimeout(base::Duration read_timeout) {
  // Twice the per-packet read limit, so a 5 s read timeout gives a 10 s stage; with no read limit
  // (zero or less) a policy call still gets a fixed 30 s.
  if (read_timeout > base::Duration::zero()) return 2 * read_timeout;
  return std::chrono::seconds(30);
}

std::string SanitizeHeaderValue(std::string_view text) {
  // CRLF pairs go first so each pair becomes one space rather than two; lone CR and LF follow.
  std::string s = ReplaceAll(text, "\r\n", " ");
  s = ReplaceAll(s, "\r", " ");
  s = ReplaceAll(s, "\n", " ");
  std::string_view t = base::TrimSpace(s);
  std::string out;
  out.reserve(t.size());
  // Each code point is mapped: the arrow U+2192 becomes "->", printable ASCII stays and anything
  // else, tabs included, becomes '?'. For example, "a→b\tc" becomes "a->b?c".
  for (size_t i = 0; i < t.size();) {
    const char32_t r = base::NextRune(t, i);
    if (r == 0x2192) {
      out += "->";
    } else if (r >= 32 && r <= 126) {
      out.push_back(char(r));
    } else {
      out.push_back('?');
    }
  }
  return out;
}

// Unlike SanitizeHeaderValue, this keeps non-ASCII bytes and only removes NULs and line breaks.
std::string SingleLine(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c == '\0') continue;
    if (c == '\r' || c == '\n') {
      // A whole run of CR and LF is one break. "a\r\nb" gives "a b", while "Hi\r\n there" gives
      // "Hi there" because the following space already separates the words.
      size_t j = i;
      while (j < v.size() && (v[j] == '\r' || v[j] == '\n')) ++j;
      // A line break before white space is folding: joining the lines is enough.
      bool folded = j < v.size() && (v[j] == ' ' || v[j] == '\t');
      if (!folded) out.push_back(' ');
      // The loop's ++i then lands on j, the first character after the break run.
      i = j - 1;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

// Takes the result word after '=' and stops at a space, a tab or a comment: "spf=Pass (sender ok)"
// gives "pass". A field without '=' gives empty.
std::string AuthValue(std::string_view field) {
  size_t eq = field.find('=');
  if (eq == std::string_view::npos) return {};
  std::string_view v = base::TrimSpace(field.substr(eq + 1));
  size_t cut = v.find_first_of(" \t(");
  if (cut != std::string_view::npos) v = v.substr(0, cut);
  return base::ToLowerUtf8(v);
}

// Only the first word of the first field, the authserv-id, is compared, case-insensitively: "mx 1"
// matches "MX".
bool AuthServIdMatches(std::string_view field, std::string_view id) {
  std::string_view f = base::TrimSpace(field);
  size_t cut = f.find_first_of(" \t");
  if (cut != std::string_view::npos) f = f.substr(0, cut);
  return base::EqualFold(f, id);
}

domain::AuthResults ParseAuthResults(const domain::HeaderMap& headers, std::string_view trusted_id) {
  domain::AuthResults r;
  for (const auto& [name, values] : headers) {
    if (!base::EqualFoldAscii(name, "Authentication-Results")) continue;
    for (const auto& value : values) {
      std::vector<std::string_view> fields;
      std::string_view rest = value;
      // Splits a header value on ';' and drops empty fields, so "mx; spf=pass;" gives two fields.
      while (true) {
        size_t semi = rest.find(';');
        std::string_view f = rest.substr(0, semi);
        if (!f.empty()) fields.push_back(f);
        if (semi == std::string_view::npos) break;
        rest.remove_prefix(semi + 1);
      }
      // With a trusted id set, headers from any other server are ignored entirely; with none set,
      // every Authentication-Results header counts.
      if (!trusted_id.empty() && (fields.empty() || !AuthServIdMatches(fields[0], trusted_id))) continue;
      for (std::string_view raw : fields) {
        std::string_view f = base::TrimSpace(raw);
        std::string* slot = nullptr;
        if (f.starts_with("spf=")) {
          slot = &r.SPF;
        } else if (f.starts_with("dkim=")) {
          slot = &r.DKIM;
        } else if (f.starts_with("dmarc=")) {
          slot = &r.DMARC;
        }
        // The first value found for a method wins, in header-map order, so a later header cannot
        // override it.
        if (slot && slot->empty()) *slot = AuthValue(f);
      }
    }
  }
  return r;
}

bool EarnedByGreylisting(const domain::Decision& d) {
  auto it = d.Refs.find("source");
  return it != d.Refs.end() && it->second == domain::ToText(domain::Source::Auto);
}

// With no reason text, a score of 3.5 gives "quorvane score=3.50".
std::string QuarantineReason(const domain::Decision& d) {
  if (!d.ReasonText.empty()) return SanitizeHeaderValue(d.ReasonText);
  return "quorvane score=" + TwoDecimals(d.Score);
}

std::string Net24(const base::IpAddr& ip) {
  return base::ClientNet(ip);
}

// Uses the first SIZE= argument, matched case-insensitively. Any non-digit gives 0, and so does a
// bare "SIZE=", which is skipped.
uint64_t AnnouncedSize(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a.size() <= 5 || !base::EqualFoldAscii(std::string_view(a).substr(0, 5), "SIZE=")) continue;
    uint64_t n = 0;
    for (size_t i = 5; i < a.size(); ++i) {
      if (a[i] < '0' || a[i] > '9') return 0;
      // The check comes before the next multiply, so n * 10 + 9 cannot overflow 64 bits; values
      // past 2^40 count as unknown (0).
      if (n > (uint64_t(1) << 40)) return 0;
      n = n * 10 + uint64_t(a[i] - '0');
    }
    return n;
  }
  return 0;
}

// Only Reject and Tempfail survive; every other action, Tag and Quarantine included, is recorded
// as Accept at MAIL and RCPT.
domain::Action StageRecordedAction(const domain::Enum<domain::Action>& action) {
  if (action == Act::Reject) return Act::Reject;
  if (action == Act::Tempfail) return Act::Tempfail;
  return Act::Accept;
}

Response MapStageAction(const domain::Enum<domain::Action>& action) {
  if (action == Act::Reject) return Response::Reject;
  if (action == Act::Tempfail) return Response::TempFail;
  return Response::Continue;
}

// Ranks end-of-message outcomes so that Quarantine beats Tag and Tag beats everything else.
int EomActionSeverity(const domain::Enum<domain::Action>& action) {
  if (action == Act::Tag) return 1;
  if (action == Act::Quarantine) return 2;
  return 0;
}

// ---- session ------------------------------------------------------------------

Session::Session(SessionConfig cfg) : cfg_(std::move(cfg)), rec_(cfg_.Rec ? *cfg_.Rec : *ports::NoRecorder()) {
  // With no recorder given, both the reference and the stored pointer use the no-op recorder.
  if (!cfg_.Rec) cfg_.Rec = ports::NoRecorder();
}

// A throw while logging is swallowed so that the stage still reaches StageError and answers
// TempFail.
template <class F>
Response Session::RecoverStage(domain::Stage stage, F&& work) {
  try {
    return work();
  } catch (const std::exception& e) {
    try {
      LogErrorf("panic in {}: {}", domain::ToText(stage), e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      LogErrorf("panic in {}: {}", domain::ToText(stage), "unknown exception");
    } catch (...) {
    }
  }
  StageError(stage);
  return Response::TempFail;
}

// Keeps connection data such as the client address and HELO. all_trusted_ starts true so that only
// recipients can clear it.
void Session::ResetMessage() {
  env_.MailFrom.clear();
  env_.SenderDomain.clear();
  env_.Recipient.clear();
  env_.QueueID.clear();
  recipients_.clear();
  headers_ = domain::HeaderMap{};
  subject_.clear();
  subject_seen_ = false;
  ReleaseBody();
  body_len_ = 0;
  size_hint_ = 0;
  body_truncated_ = false;
  header_bytes_ = 0;
  over_cap_ = false;
  eom_action_ = Act::Accept;
  rcpt_seen_ = false;
  all_trusted_ = true;
}

void Session::NewConnection() {
  env_ = domain::Envelope{};
  family_ = Family::None;
  ResetMessage();
}

Response Session::Connect(std::string_view, Family family, uint16_t, std::string_view address) {
  // Cleared first so that an address that does not parse leaves no client address from an earlier
  // Connect; LocalClient then treats an IP connection as not local.
  env_.ClientIP = base::IpAddr{};
  env_.ClientNet24.clear();
  family_ = family;
  // Sendmail writes IPv6 client addresses with this tag in front.
  if (family == Family::Inet6 && address.size() > 5 && base::EqualFoldAscii(address.substr(0, 5), "IPv6:"))
    address.remove_prefix(5);
  if (auto ip = base::ParseIp(address)) {
    env_.ClientIP = *ip;
    env_.ClientNet24 = Net24(*ip);
  }
  return Response::Continue;
}

Response Session::Helo(std::string_view name) {
  env_.Helo = std::string(name);
  return Response::Continue;
}

bool Session::LocalClient() const {
  switch (family_) {
    case Family::Inet4:
    case Family::Inet6:
      // An IP connection counts only with a loopback address; one whose
      // address does not parse cannot be vouched for as local.
      return env_.ClientIP.Valid() && env_.ClientIP.IsLoopback();
    case Family::Unix:
    case Family::Unknown:
    case Family::None:
      // No client address given: a Unix socket, an unknown family, or no
      // connect information at all (mail the server took on this host).
      break;
  }
  return true;
}

Response Session::MailFrom(std::string_view sender, const std::vector<std::string>& args) {
  return RecoverStage(Stage::Mail, [&] {
    // MAIL always starts a new message, dropping anything buffered by an aborted one.
    ResetMessage();
    // Capped at BodyCap so that a false SIZE= cannot make BodyChunk reserve more than the body may
    // hold.
    size_hint_ = size_t(std::min<uint64_t>(AnnouncedSize(args), BodyCap));
    env_.MailFrom = std::string(sender);
    env_.SenderDomain = base::DomainOf(sender);
    if (!cfg_.Policy) {
      LogErrorf("EvaluateMail: nil policy engine");
      StageError(Stage::Mail);
      return Response::TempFail;
    }
    auto [ctx, cancel] = Context::WithTimeout(cfg_.Serving, StageTimeout(cfg_.ReadTimeout));
    base::ScopeExit release(cancel);  // the stage time limit ends with the stage
    ports::Evaluation ev = cfg_.Policy->EvaluateMail(ctx, env_);
    if (ev.Error) {
      LogErrorf("EvaluateMail failed: {}", ev.Error->Text());
      StageError(Stage::Mail);
      return Response::TempFail;
    }
    RecordDecision(Stage::Mail, StageRecordedAction(ev.Decision.Action));
    return MapStageAction(ev.Decision.Action);
  });
}

bool Session::Charge(size_t n) {
  if (over_cap_) return false;
  // Written as a subtraction so the sum cannot overflow. This holds because header_bytes_ only
  // grows while it stays within HeaderCap.
  if (n <= HeaderCap - header_bytes_) {
    header_bytes_ += n;
    return true;
  }
  // Once set, it stays set until the next ResetMessage. The buffered data is freed at once, and
  // every later header, recipient and body piece answers TempFail.
  over_cap_ = true;
  LogWarnf("headers and recipients exceeded {} bytes; deferring the message", HeaderCap);
  headers_ = domain::HeaderMap{};
  recipients_.clear();
  ReleaseBody();
  return false;
}

Response Session::RcptTo(std::string_view recipient, const std::vector<std::string>&) {
  // After the cap is exceeded, a recipient is deferred without asking the engine.
  if (over_cap_) return Response::TempFail;
  return RecoverStage(Stage::Rcpt, [&] {
    env_.Recipient = std::string(recipient);
    if (!cfg_.Policy) {
      LogErrorf("EvaluateRcpt: nil policy engine");
      StageError(Stage::Rcpt);
      return Response::TempFail;
    }
    base::Time now = base::Time::Now();
    auto [ctx, cancel] = Context::WithTimeout(cfg_.Serving, StageTimeout(cfg_.ReadTimeout));
    base::ScopeExit release(cancel);  // the stage time limit ends with the stage
    ports::Evaluation ev = cfg_.Policy->EvaluateRcpt(ctx, env_, now);
    if (ev.Error) {
      LogErrorf("EvaluateRcpt failed: {}", ev.Error->Text());
      StageError(Stage::Rcpt);
      return Response::TempFail;
    }
    RecordDecision(Stage::Rcpt, StageRecordedAction(ev.Decision.Action));
    rcpt_seen_ = true;
    // Any recipient that is not a plain accept-and-allow, or whose allow came from greylisting,
    // rules out the end-of-message shortcut for the whole message.
    if (!(ev.Decision.Action == Act::Accept && ev.Decision.Verdict == domain::Verdict::Allow) ||
        EarnedByGreylisting(ev.Decision))
      all_trusted_ = false;
    Response r = MapStageAction(ev.Decision.Action);
    // Only recipients that continue are charged and become end-of-message targets.
    if (r == Response::Continue) {
      if (!Charge(env_.Recipient.size())) return Response::TempFail;
      recipients_.push_back(env_.Recipient);
    }
    return r;
  });
}

Response Session::Header(std::string_view name, std::string_view value) {
  if (!Charge(name.size() + value.size())) return Response::TempFail;
  std::string canon = base::CanonicalHeader(name);
  // When Subject repeats, the last value is used for tagging, while the map keeps every value in
  // arrival order.
  if (canon == "Subject") {
    subject_ = std::string(value);
    subject_seen_ = true;
  }
  headers_[std::move(canon)].emplace_back(value);
  return Response::Continue;
}

void Session::ReleaseBody() {
  // A fresh string frees the buffer's capacity, which clear() would keep.
  body_ = std::string{};
}

Response Session::BodyChunk(std::string_view bytes) {
  if (over_cap_) return Response::TempFail;
  if (body_truncated_) return Response::Continue;
  // The announced size (headers included) bounds the body: one buffer of
  // about the right size instead of doubling, which leaves up to half unused.
  if (body_.empty() && size_hint_ > bytes.size()) body_.reserve(size_hint_);
  size_t room = BodyCap - body_.size();
  if (bytes.size() <= room) {
    body_.append(bytes);
  } else {
    body_.append(bytes.substr(0, room));
    // Truncation is sticky: later pieces are accepted and dropped, and body_len_ counts only the
    // bytes kept.
    body_truncated_ = true;
    LogWarnf("body exceeded {} bytes; classifying truncated prefix", BodyCap);
  }
  body_len_ = body_.size();
  return Response::Continue;
}

bool Session::HasQuorvaneBypassMarker() const {
  // Canonicalised once, the same way Header canonicalises names, so that the lookups match.
  static const std::string released = base::CanonicalHeader(ReleasedMarker);
  static const std::string bypass = base::CanonicalHeader(BypassMarker);
  return headers_.contains(released) || headers_.contains(bypass);
}

domain::Message Session::BuildMessage() {
  // The engine gets the header map and body by move; the headers come back
  // after the evaluations and the body is dropped. The body is not parsed, so
  // the raw bytes are its text too: no copy of it is made here, and nothing
  // of it outlives end of message.
  domain::Message msg;
  msg.Envelope = env_;
  msg.Headers = std::move(headers_);
  msg.AuthResults = ParseAuthResults(msg.Headers, cfg_.TrustedAuthServId);
  msg.Subject = subject_;
  msg.Raw = std::move(body_);
  msg.RawIsText = true;
  // A moved-from string has an unspecified value, so it is reset explicitly.
  body_ = std::string{};
  return msg;
}

Response Session::EndOfMessage(Modifier& m) {
  return RecoverStage(Stage::Eom, [&] { return EndOfMessageStage(m); });
}

Response Session::EndOfMessageStage(Modifier& m) {
  if (over_cap_) {
    eom_action_ = Act::Tempfail;
    return Response::TempFail;
  }
  // The queue id comes from macro "i" only if it was not already set.
  if (env_.QueueID.empty()) env_.QueueID = m.Macro("i");

  // The bypass marker counts only from a local client, so a remote sender cannot skip
  // classification by adding the header.
  if ((HasQuorvaneBypassMarker() && LocalClient()) || (rcpt_seen_ && all_trusted_)) {
    ReleaseBody();
    eom_action_ = Act::Accept;
    RecordDecision(Stage::Eom, Act::Accept);
    return Response::Accept;
  }
  if (!cfg_.Policy) {
    LogErrorf("EvaluateMessage: nil policy engine");
    StageError(Stage::Eom);
    return Response::TempFail;
  }

  // With no accepted recipient kept, the last recipient seen is the single target.
  std::vector<std::string> targets = recipients_;
  if (targets.empty()) targets.push_back(env_.Recipient);

  auto [ctx, cancel] = Context::WithTimeout(cfg_.Serving, StageTimeout(cfg_.ReadTimeout));
  base::ScopeExit release(cancel);  // the stage time limit ends with the stage

  domain::Enum<domain::Action> best = Act::Accept;
  domain::Decision best_decision;
  {
    domain::Message msg = BuildMessage();
    // Its destructor runs on every exit from this block, early returns and exceptions included, so
    // headers_ is always given back.
    struct Restore {
      Session& S;
      domain::Message& Msg;
      ~Restore() {
        S.headers_ = std::move(Msg.Headers);
        // The body goes once the answer is written (base/release.hpp).
        base::ReleaseLaterMoved(std::move(Msg.Raw));
      }
    } restore{*this, msg};

    // The engine scores the content once and writes one row per recipient.
    std::vector<ports::Evaluation> evs = cfg_.Policy->EvaluateMessageForRecipients(ctx, msg, targets);
    // Results pair with targets by position, so the engine must return no more results than
    // targets.
    for (size_t i = 0; i < evs.size(); ++i) {
      ports::Evaluation& ev = evs[i];
      env_.Recipient = targets[i];
      if (ev.Error) {
        LogErrorf("EvaluateMessage failed: {}", ev.Error->Text());
        StageError(Stage::Eom);
        return Response::TempFail;
      }
      const domain::Enum<domain::Action> action = ev.Decision.Action;
      // The first failure, reject or tempfail defers the whole message, and later recipients are
      // not recorded.
      if (action == Act::Reject) {
        LogWarnf("policy returned reject at EOM (forbidden); deferring instead");
        RecordDecision(Stage::Eom, Act::Tempfail);
        return Response::TempFail;
      }
      if (action == Act::Tempfail) {
        RecordDecision(Stage::Eom, Act::Tempfail);
        return Response::TempFail;
      }
      RecordDecision(Stage::Eom, action);
      // The comparison is strict, so the first of equal severity wins: Tag, Quarantine, Tag picks
      // the second recipient's decision.
      if (EomActionSeverity(action) > EomActionSeverity(best)) {
        best = action;
        best_decision = std::move(ev.Decision);
      }
    }
  }

  eom_action_ = best;
  if (best == Act::Tag) {
    ApplyTags(m, best_decision);
    return Response::Accept;
  }
  if (best == Act::Quarantine) {
    ApplyTags(m, best_decision);
    // Tags are added before the quarantine request. A failed quarantine defers the message, while
    // a failed header change only logs.
    if (auto st = m.Quarantine(QuarantineReason(best_decision)); !st) {
      LogErrorf("quarantine failed: {}", st.error().Text());
      StageError(Stage::Eom);
      return Response::TempFail;
    }
    return Response::Accept;
  }
  return Response::Accept;
}

void Session::ApplyTags(Modifier& m, const domain::Decision& d) {
  const std::string score = TwoDecimals(d.Score);
  auto add = [&](std::string_view name, const std::string& value) {
    if (auto st = m.AddHeader(name, value); !st) LogErrorf("add {} failed: {}", name, st.error().Text());
  };
  add("X-Spam-Score", score);
  add("X-Spam-Status", fmt::format("{}, score={}", "Yes", score));
  if (!d.ReasonText.empty()) add("X-Spam-Reason", SanitizeHeaderValue(d.ReasonText));

  const std::string& prefix = cfg_.SubjectPrefix;
  if (prefix.empty()) return;
  // The first Subject (index 1) is changed, and the prefix is not added again if it is already
  // there.
  if (subject_seen_) {
    std::string value = subject_.starts_with(prefix) ? subject_ : prefix + subject_;
    if (auto st = m.ChangeHeader(1, "Subject", SingleLine(value)); !st)
      LogErrorf("change Subject failed: {}", st.error().Text());
  } else {
    // A new Subject gets the prefix without trailing white space: "[SPAM] " becomes "[SPAM]".
    std::string_view bare = prefix;
    while (!bare.empty() && (bare.back() == ' ' || bare.back() == '\t')) bare.remove_suffix(1);
    if (auto st = m.InsertHeader(0, "Subject", SingleLine(bare)); !st)
      LogErrorf("insert Subject failed: {}", st.error().Text());
  }
}

}  // namespace quorvane::milter
