#include "milter/session.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "base/context.hpp"
#include "base/netip.hpp"
#include "base/scope.hpp"
#include "base/text.hpp"

namespace quorvane::milter {

namespace act = domain::action;
using base::Context;

namespace {

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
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

bool equal_fold(std::string_view a, std::string_view b) {
  return base::to_lower_utf8(a) == base::to_lower_utf8(b);
}

bool ascii_equal_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A real with two decimals, written the way the rest of the system prints
// reals that are not numbers.
std::string two_decimals(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:.2f}", v);
}

}  // namespace

// ---- helpers ------------------------------------------------------------------

base::Duration stageTimeout(base::Duration read_timeout) {
  if (read_timeout > base::Duration::zero()) return 2 * read_timeout;
  return std::chrono::seconds(30);
}

std::string sanitizeHeaderValue(std::string_view text) {
  std::string s = replace_all(text, "\r\n", " ");
  s = replace_all(s, "\r", " ");
  s = replace_all(s, "\n", " ");
  std::string_view t = base::TrimSpace(s);
  std::string out;
  out.reserve(t.size());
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

std::string singleLine(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c == '\0') continue;
    if (c == '\r' || c == '\n') {
      size_t j = i;
      while (j < v.size() && (v[j] == '\r' || v[j] == '\n')) ++j;
      // A line break before white space is folding: joining the lines is enough.
      bool folded = j < v.size() && (v[j] == ' ' || v[j] == '\t');
      if (!folded) out.push_back(' ');
      i = j - 1;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

std::string authValue(std::string_view field) {
  size_t eq = field.find('=');
  if (eq == std::string_view::npos) return {};
  std::string_view v = base::TrimSpace(field.substr(eq + 1));
  size_t cut = v.find_first_of(" \t(");
  if (cut != std::string_view::npos) v = v.substr(0, cut);
  return base::to_lower_utf8(v);
}

bool authServIDMatches(std::string_view field, std::string_view id) {
  std::string_view f = base::TrimSpace(field);
  size_t cut = f.find_first_of(" \t");
  if (cut != std::string_view::npos) f = f.substr(0, cut);
  return equal_fold(f, id);
}

domain::AuthResults parseAuthResults(const domain::HeaderMap& headers, std::string_view trustedID) {
  domain::AuthResults r;
  for (const auto& [name, values] : headers) {
    if (!ascii_equal_fold(name, "Authentication-Results")) continue;
    for (const auto& value : values) {
      std::vector<std::string_view> fields;
      std::string_view rest = value;
      while (true) {
        size_t semi = rest.find(';');
        std::string_view f = rest.substr(0, semi);
        if (!f.empty()) fields.push_back(f);
        if (semi == std::string_view::npos) break;
        rest.remove_prefix(semi + 1);
      }
      if (!trustedID.empty() && (fields.empty() || !authServIDMatches(fields[0], trustedID))) continue;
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
        if (slot && slot->empty()) *slot = authValue(f);
      }
    }
  }
  return r;
}

bool earnedByGreylisting(const domain::Decision& d) {
  auto it = d.Refs.find("source");
  return it != d.Refs.end() && it->second == domain::source::Auto;
}

std::string quarantineReason(const domain::Decision& d) {
  if (!d.ReasonText.empty()) return sanitizeHeaderValue(d.ReasonText);
  return "quorvane score=" + two_decimals(d.Score);
}

std::string net24(const base::IpAddr& ip) {
  return base::client_net(ip);
}

uint64_t announcedSize(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a.size() <= 5 || !ascii_equal_fold(std::string_view(a).substr(0, 5), "SIZE=")) continue;
    uint64_t n = 0;
    for (size_t i = 5; i < a.size(); ++i) {
      if (a[i] < '0' || a[i] > '9') return 0;
      if (n > (uint64_t(1) << 40)) return 0;
      n = n * 10 + uint64_t(a[i] - '0');
    }
    return n;
  }
  return 0;
}

domain::Action stageRecordedAction(std::string_view action) {
  if (action == act::Reject || action == act::Tempfail) return domain::Action(action);
  return domain::Action(act::Accept);
}

Response mapStageAction(std::string_view action) {
  if (action == act::Reject) return Response::Reject;
  if (action == act::Tempfail) return Response::TempFail;
  return Response::Continue;
}

int eomActionSeverity(std::string_view action) {
  if (action == act::Tag) return 1;
  if (action == act::Quarantine) return 2;
  return 0;
}

// ---- session ------------------------------------------------------------------

session::session(SessionConfig cfg) : cfg_(std::move(cfg)), rec_(cfg_.rec ? *cfg_.rec : *metrics::Nop()) {
  if (!cfg_.rec) cfg_.rec = metrics::Nop();
}

template <class F>
Response session::recoverStage(std::string_view stage, F&& work) {
  try {
    return work();
  } catch (const std::exception& e) {
    try {
      logErrorf("panic in {}: {}", stage, e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      logErrorf("panic in {}: {}", stage, "unknown exception");
    } catch (...) {
    }
  }
  rec_.StageError(stage);
  return Response::TempFail;
}

void session::resetMessage() {
  env_.MailFrom.clear();
  env_.SenderDomain.clear();
  env_.Recipient.clear();
  env_.QueueID.clear();
  recipients_.clear();
  headers_ = domain::HeaderMap{};
  subject_.clear();
  subjectSeen_ = false;
  releaseBody();
  bodyLen_ = 0;
  sizeHint_ = 0;
  bodyTruncated_ = false;
  headerBytes_ = 0;
  overCap_ = false;
  eomAction_ = domain::Action(act::Accept);
  rcptSeen_ = false;
  allTrusted_ = true;
}

void session::NewConnection() {
  env_ = domain::Envelope{};
  family_ = Family::None;
  resetMessage();
}

Response session::Connect(std::string_view, Family family, uint16_t, std::string_view address) {
  env_.ClientIP = base::IpAddr{};
  env_.ClientNet24.clear();
  family_ = family;
  // Sendmail writes IPv6 client addresses with this tag in front.
  if (family == Family::Inet6 && address.size() > 5 && ascii_equal_fold(address.substr(0, 5), "IPv6:"))
    address.remove_prefix(5);
  if (auto ip = base::parse_ip(address)) {
    env_.ClientIP = *ip;
    env_.ClientNet24 = net24(*ip);
  }
  return Response::Continue;
}

Response session::Helo(std::string_view name) {
  env_.Helo = std::string(name);
  return Response::Continue;
}

bool session::localClient() const {
  switch (family_) {
    case Family::Inet4:
    case Family::Inet6:
      // An IP connection counts only with a loopback address; one whose
      // address does not parse cannot be vouched for as local.
      return env_.ClientIP.valid() && env_.ClientIP.is_loopback();
    case Family::Unix:
    case Family::Unknown:
    case Family::None:
      // No client address given: a Unix socket, an unknown family, or no
      // connect information at all (mail the server took on this host).
      break;
  }
  return true;
}

Response session::MailFrom(std::string_view sender, const std::vector<std::string>& args) {
  return recoverStage("mail", [&] {
    resetMessage();
    sizeHint_ = size_t(std::min<uint64_t>(announcedSize(args), kBodyCap));
    env_.MailFrom = std::string(sender);
    env_.SenderDomain = base::domain_of(sender);
    if (!cfg_.policy) {
      logErrorf("EvaluateMail: nil policy engine");
      rec_.StageError("mail");
      return Response::TempFail;
    }
    auto [ctx, cancel] = Context::with_timeout(cfg_.serving, stageTimeout(cfg_.ReadTimeout));
    base::ScopeExit release(cancel);  // the stage time limit ends with the stage
    ports::Evaluation ev = cfg_.policy->EvaluateMail(ctx, env_);
    if (ev.error) {
      logErrorf("EvaluateMail failed: {}", ev.error->text());
      rec_.StageError("mail");
      return Response::TempFail;
    }
    rec_.Decision("mail", stageRecordedAction(ev.action));
    return mapStageAction(ev.action);
  });
}

bool session::charge(size_t n) {
  if (overCap_) return false;
  if (n <= kHeaderCap - headerBytes_) {
    headerBytes_ += n;
    return true;
  }
  overCap_ = true;
  logWarnf("headers and recipients exceeded {} bytes; deferring the message", kHeaderCap);
  headers_ = domain::HeaderMap{};
  recipients_.clear();
  releaseBody();
  return false;
}

Response session::RcptTo(std::string_view recipient, const std::vector<std::string>&) {
  if (overCap_) return Response::TempFail;
  return recoverStage("rcpt", [&] {
    env_.Recipient = std::string(recipient);
    if (!cfg_.policy) {
      logErrorf("EvaluateRcpt: nil policy engine");
      rec_.StageError("rcpt");
      return Response::TempFail;
    }
    base::Time now = base::Time::now();
    auto [ctx, cancel] = Context::with_timeout(cfg_.serving, stageTimeout(cfg_.ReadTimeout));
    base::ScopeExit release(cancel);  // the stage time limit ends with the stage
    ports::Evaluation ev = cfg_.policy->EvaluateRcpt(ctx, env_, now);
    if (ev.error) {
      logErrorf("EvaluateRcpt failed: {}", ev.error->text());
      rec_.StageError("rcpt");
      return Response::TempFail;
    }
    rec_.Decision("rcpt", stageRecordedAction(ev.action));
    rcptSeen_ = true;
    if (!(ev.action == act::Accept && ev.decision.Verdict == domain::verdict::Allow) ||
        earnedByGreylisting(ev.decision))
      allTrusted_ = false;
    Response r = mapStageAction(ev.action);
    if (r == Response::Continue) {
      if (!charge(env_.Recipient.size())) return Response::TempFail;
      recipients_.push_back(env_.Recipient);
    }
    return r;
  });
}

Response session::Header(std::string_view name, std::string_view value) {
  if (!charge(name.size() + value.size())) return Response::TempFail;
  std::string canon = base::canonical_header(name);
  if (canon == "Subject") {
    subject_ = std::string(value);
    subjectSeen_ = true;
  }
  headers_[std::move(canon)].emplace_back(value);
  return Response::Continue;
}

void session::releaseBody() {
  body_ = std::string{};
}

Response session::BodyChunk(std::string_view bytes) {
  if (overCap_) return Response::TempFail;
  if (bodyTruncated_) return Response::Continue;
  // The announced size (headers included) bounds the body: one buffer of
  // about the right size instead of doubling, which leaves up to half unused.
  if (body_.empty() && sizeHint_ > bytes.size()) body_.reserve(sizeHint_);
  size_t room = kBodyCap - body_.size();
  if (bytes.size() <= room) {
    body_.append(bytes);
  } else {
    body_.append(bytes.substr(0, room));
    bodyTruncated_ = true;
    logWarnf("body exceeded {} bytes; classifying truncated prefix", kBodyCap);
  }
  bodyLen_ = body_.size();
  return Response::Continue;
}

bool session::hasQuorvaneBypassMarker() const {
  static const std::string released = base::canonical_header(kReleasedMarker);
  static const std::string bypass = base::canonical_header(kBypassMarker);
  return headers_.contains(released) || headers_.contains(bypass);
}

domain::Message session::buildMessage() {
  // The engine gets the header map and body by move; the headers come back
  // after the evaluations and the body is dropped, so a 25 MiB body is copied
  // once (for BodyText) only and nothing of it outlives end of message.
  domain::Message msg;
  msg.Envelope = env_;
  msg.Headers = std::move(headers_);
  msg.AuthResults = parseAuthResults(msg.Headers, cfg_.trustedAuthServID);
  msg.Subject = subject_;
  msg.BodyText.assign(body_);
  msg.Raw = std::move(body_);
  body_ = std::string{};
  return msg;
}

Response session::EndOfMessage(Modifier& m) {
  return recoverStage("eom", [&] { return endOfMessage(m); });
}

Response session::endOfMessage(Modifier& m) {
  if (overCap_) {
    eomAction_ = domain::Action(act::Tempfail);
    return Response::TempFail;
  }
  if (env_.QueueID.empty()) env_.QueueID = m.Macro("i");

  if ((hasQuorvaneBypassMarker() && localClient()) || (rcptSeen_ && allTrusted_)) {
    releaseBody();
    eomAction_ = domain::Action(act::Accept);
    rec_.Decision("eom", act::Accept);
    return Response::Accept;
  }
  if (!cfg_.policy) {
    logErrorf("EvaluateMessage: nil policy engine");
    rec_.StageError("eom");
    return Response::TempFail;
  }

  std::vector<std::string> targets = recipients_;
  if (targets.empty()) targets.push_back(env_.Recipient);

  auto [ctx, cancel] = Context::with_timeout(cfg_.serving, stageTimeout(cfg_.ReadTimeout));
  base::ScopeExit release(cancel);  // the stage time limit ends with the stage

  domain::Action best(act::Accept);
  domain::Decision bestDecision;
  {
    domain::Message msg = buildMessage();
    struct Restore {
      session& s;
      domain::Message& msg;
      ~Restore() {
        s.headers_ = std::move(msg.Headers);
        msg.BodyText = std::string{};
        s.body_ = std::move(msg.Raw);
        s.releaseBody();
      }
    } restore{*this, msg};

    for (const auto& rcpt : targets) {
      env_.Recipient = rcpt;
      msg.Envelope.Recipient = rcpt;
      ports::Evaluation ev = cfg_.policy->EvaluateMessage(ctx, msg);
      if (ev.error) {
        logErrorf("EvaluateMessage failed: {}", ev.error->text());
        rec_.StageError("eom");
        return Response::TempFail;
      }
      if (ev.action == act::Reject) {
        logWarnf("policy returned reject at EOM (forbidden); deferring instead");
        rec_.Decision("eom", act::Tempfail);
        return Response::TempFail;
      }
      if (ev.action == act::Tempfail) {
        rec_.Decision("eom", act::Tempfail);
        return Response::TempFail;
      }
      rec_.Decision("eom", ev.action);
      if (eomActionSeverity(ev.action) > eomActionSeverity(best)) {
        best = ev.action;
        bestDecision = std::move(ev.decision);
      }
    }
  }

  eomAction_ = best;
  if (best == act::Tag) {
    applyTags(m, bestDecision);
    return Response::Accept;
  }
  if (best == act::Quarantine) {
    applyTags(m, bestDecision);
    if (auto st = m.Quarantine(quarantineReason(bestDecision)); !st) {
      logErrorf("quarantine failed: {}", st.error().text());
      rec_.StageError("eom");
      return Response::TempFail;
    }
    return Response::Accept;
  }
  return Response::Accept;
}

void session::applyTags(Modifier& m, const domain::Decision& d) {
  const std::string score = two_decimals(d.Score);
  auto add = [&](std::string_view name, const std::string& value) {
    if (auto st = m.AddHeader(name, value); !st) logErrorf("add {} failed: {}", name, st.error().text());
  };
  add("X-Spam-Score", score);
  add("X-Spam-Status", fmt::format("{}, score={}", "Yes", score));
  if (!d.ReasonText.empty()) add("X-Spam-Reason", sanitizeHeaderValue(d.ReasonText));

  const std::string& prefix = cfg_.subjectPrefix;
  if (prefix.empty()) return;
  if (subjectSeen_) {
    std::string value = subject_.starts_with(prefix) ? subject_ : prefix + subject_;
    if (auto st = m.ChangeHeader(1, "Subject", singleLine(value)); !st)
      logErrorf("change Subject failed: {}", st.error().text());
  } else {
    std::string_view bare = prefix;
    while (!bare.empty() && (bare.back() == ' ' || bare.back() == '\t')) bare.remove_suffix(1);
    if (auto st = m.InsertHeader(0, "Subject", singleLine(bare)); !st)
      logErrorf("insert Subject failed: {}", st.error().text());
  }
}

}  // namespace quorvane::milter
