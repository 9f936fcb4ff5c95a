// Recipient portal handlers: sign-in links, the session address and
// sign-out, personal list entries, the quarantine list and release by the
// recipient. The session check has run before every handler but the two
// sign-in ones.

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "api/api.hpp"
#include "api/conventions.hpp"
#include "base/netip.hpp"
#include "base/text.hpp"

namespace quorvane::api {

namespace {

using namespace std::chrono_literals;
namespace d = domain;

constexpr int64_t QuarantineDefaultLimit = 50;
constexpr int64_t QuarantineMaxLimit = 500;
// The longest address an SMTP path carries (256 octets less the brackets).
constexpr size_t MaxAddressOctets = 254;

struct MagicLinkRequest {
  std::string Address;
  void BindJSON(JSONFields& f) { f.Text("address", Address); }
};

struct RecipientListRequest {
  std::string SubjectType;
  std::string SubjectValue;
  std::string Verdict;
  std::string Evidence;
  void BindJSON(JSONFields& f) {
    f.Text("subject_type", SubjectType);
    f.Text("subject_value", SubjectValue);
    f.Text("verdict", Verdict);
    f.Text("evidence", Evidence);
  }
};

// A small answer object: text values under keys written in the given order.
struct TextObject {
  std::vector<std::pair<std::string_view, std::string>> Fields;
};
void EncodeJSON(base::JsonWriter& w, const TextObject& o) {
  w.BeginObject();
  for (const auto& [k, v] : o.Fields) w.Field(k, v);
  w.EndObject();
}

// The same whether or not a link goes out.
TextObject SignInAnswer() {
  return TextObject{{{"message", "if we handle that address, you'll receive a link shortly"}, {"status", "ok"}}};
}

base::Duration MagicLinkLifetime(const config::WebConfig& cfg) {
  return cfg.MagicLinkTTL > base::Duration::zero() ? cfg.MagicLinkTTL : base::Duration(15min);
}

bool SameAddress(std::string_view a, std::string_view b) {
  return base::ToLowerUtf8(a) == base::ToLowerUtf8(b);
}

// The host part of a Host value; an IPv6 literal loses its brackets. A value
// that does not split into host and port is kept whole.
std::string HostPart(std::string_view host) {
  if (auto hp = base::SplitHostPort(host)) return std::move(hp->Host);
  return std::string(host);
}

// Labels of ASCII letters, digits and hyphens, 1 to 63 each, 253 at most in
// all. Anything else in a Host value (a slash, an at sign, a port) could
// make the link point somewhere other than the name that was checked.
bool IsDNSName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  size_t label = 0;
  for (char c : s) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok || ++label > 63) return false;
  }
  return label > 0;
}

// A bare local@domain form: one "@", a dot-atom local part without the
// routing characters "%" and "!" (a relay may still route on them and deliver
// the link elsewhere), no quoted local part. Bytes beyond ASCII pass, for
// internationalised local parts.
bool IsBareAddress(std::string_view address) {
  const size_t at = address.find('@');
  if (at == std::string_view::npos || at == 0 || address.find('@', at + 1) != std::string_view::npos) return false;
  const std::string_view local = address.substr(0, at);
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) return false;
  constexpr std::string_view Specials = "#$&'*+-/=?^_`{|}~.";
  for (char c : local) {
    const auto u = static_cast<unsigned char>(c);
    bool ok = u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              Specials.find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string Server::TrustedHost(const http::Request& req, std::string_view address) const {
  const std::string_view raw = req.Header("Host");
  std::string host = base::ToLowerUtf8(base::TrimAsciiSpace(HostPart(raw)));
  std::string own = EmailDomain(address);
  // The link carries the address's token, so it may only point into the
  // address's own domain: a host under another protected domain is someone
  // else's site.
  if (!own.empty() && protected_.contains(own)) {
    if (IsDNSName(host) && (host == own || (host.size() > own.size() + 1 && host.ends_with(own) &&
                                            host[host.size() - own.size() - 1] == '.'))) {
      return host;
    }
    return own;
  }
  if (!protected_.empty()) return *protected_.begin();
  return std::string(raw);
}

std::string Server::MagicLinkURL(const http::Request& req, std::string_view address, std::string_view token) const {
  // The token's alphabet (letters, digits, "-" and "_") needs no escaping.
  return fmt::format("https://{}/api/recipient/magic-link/consume?token={}", TrustedHost(req, address), token);
}

void Server::IssueMagicLink(std::string address, std::string link, domain::MagicLinkToken token) {
  // The task has its own deadline: the request's context ends when the answer is written.
  bool queued = issue_queue_.TryPush([this, address, link = std::move(link),
                                      token = std::move(token)](const base::Context& ctx) {
    if (!deps_.MagicLink) {
      Logf(ports::LogLevel::Info, fmt::format("magic-link create failed for {}: no sign-in link store", address));
      return;
    }
    if (auto id = deps_.MagicLink->Create(ctx, token); !id) {
      Logf(ports::LogLevel::Info, fmt::format("magic-link create failed for {}: {}", address, id.error().Text()));
      return;
    }
    const std::string body = fmt::format(
        "Open this link to view what happened to your mail:\n\n{}\n\nThis link is single-use and "
        "expires in {}.",
        link, base::FormatDuration(MagicLinkLifetime(cfg_)));
    base::Status sent =
        deps_.Mailer ? deps_.Mailer->Send(ctx, address, "quorvane access link", body) : base::Fail("no mailer");
    if (!sent) {
      Logf(ports::LogLevel::Info, fmt::format("magic-link mail send failed for {}: {}", address, sent.error().Text()));
    }
  });
  // The client's answer stays the same: it must not tell what happened.
  if (!queued)
    Logf(ports::LogLevel::Warn, fmt::format("magic-link mail dropped for {}: the mail queue is full", address));
}

void Server::HandleMagicLinkRequest(http::Request& req, http::Response& res) {
  MagicLinkRequest body;
  if (!DecodeJSON(req, body)) return BadRequest(res, InvalidBodyMessage);
  // Trimmed of every white space the mailer trims, so that the count below
  // is kept under the very address the link is mailed to.
  const std::string address = base::ToLowerUtf8(base::TrimSpace(body.Address));
  // Longer than any SMTP path allows: no mail could reach it, so nothing is
  // counted or kept for it.
  if (address.size() > MaxAddressOctets) return WriteJSON(res, 200, SignInAnswer());
  const base::Time now = now_();
  const std::string ip = ClientIP(req);

  // Both keys are counted together or not at all: a refused request adding
  // fresh keys would let a flood push other counts out of the table. The
  // address counts under the mailbox it reaches, so address extensions
  // (carol+1@, carol+2@, ...) do not multiply one person's mail.
  if (!issue_limit_.AllowAll({"ip:" + LimiterClientKey(req), "addr:" + MailboxOf(address, cfg_.RecipientDelimiter)},
                             now)) {
    return TooManyRequests(res, "too many requests, try again later");
  }

  if (std::string dom = EmailDomain(address); !dom.empty() && protected_.contains(dom) && IsBareAddress(address)) {
    std::string token = RandomToken();
    std::string link = MagicLinkURL(req, address, token);
    d::MagicLinkToken rec;
    rec.TokenHash = HashToken(token);
    rec.Address = address;
    rec.ExpiresAt = now.Add(MagicLinkLifetime(cfg_));
    rec.RequestIP = ip;
    rec.CreatedAt = now;
    IssueMagicLink(address, std::move(link), std::move(rec));
  }
  WriteJSON(res, 200, SignInAnswer());
}

void Server::HandleMagicLinkConsume(http::Request& req, http::Response& res) {
  // A HEAD (a mail scanner looking ahead at the link) must not use it up.
  if (req.Method != "GET") return WriteError(res, 405, "method not allowed", "METHOD_NOT_ALLOWED");
  const std::string token = req.Query("token");
  if (token.empty()) return BadRequest(res, "token required");
  const base::Time now = now_();
  if (!deps_.MagicLink) return Unauthorized(res, "invalid or expired link");
  auto got = deps_.MagicLink->Consume(req.Context, HashToken(token), now);
  if (!got) {
    Logf(ports::LogLevel::Info, fmt::format("magic-link consume failed: {}", got.error().Text()));
    return Unauthorized(res, "invalid or expired link");
  }
  if (!*got || (*got)->Address.empty()) return Unauthorized(res, "invalid or expired link");
  const std::string& address = (*got)->Address;
  std::string session = sessions_.Create(SessionKind::Recipient, address, std::nullopt, now);
  SetSessionCookie(res, session, now.Add(sessions_.TTL()));
  WriteJSON(res, 200, TextObject{{{"address", address}, {"status", "authenticated"}}});
}

void Server::HandleRecipientWhoami(http::Request& req, http::Response& res) {
  WriteJSON(res, 200, TextObject{{{"address", RecipientFrom(req)}}});
}

void Server::HandleRecipientLogout(http::Request& req, http::Response& res) {
  if (std::string token = ReadCookie(req, SessionCookieName); !token.empty()) sessions_.Destroy(token);
  ClearSessionCookie(res);
  WriteJSON(res, 200, TextObject{{{"status", "logged out"}}});
}

void Server::HandleRecipientSetList(http::Request& req, http::Response& res) {
  const std::string rcpt = RecipientFrom(req);
  if (rcpt.empty()) return Unauthorized(res, "recipient session required");
  RecipientListRequest body;
  if (!DecodeJSON(req, body)) return BadRequest(res, InvalidBodyMessage);
  const auto subject_type = d::Parse<d::SubjectType>(body.SubjectType);
  if (subject_type != d::SubjectType::Address && subject_type != d::SubjectType::Domain) {
    return BadRequest(res, "subject_type must be address or domain");
  }
  if (base::IsBlank(body.SubjectValue)) return BadRequest(res, "subject_value is required");
  const auto verdict = d::Parse<d::Verdict>(body.Verdict);
  if (verdict != d::Verdict::Allow && verdict != d::Verdict::Deny) {
    return BadRequest(res, "verdict must be allow or deny");
  }

  const base::Time now = now_();
  d::ReputationEntry e;
  e.SubjectType = *subject_type;
  e.SubjectValue = body.SubjectValue;
  e.Verdict = *verdict;
  e.Scope = d::Scope{d::ScopeKind::Recipient, rcpt};
  e.Confidence = 1.0;
  e.Source = d::Source::Human;
  e.Evidence = body.Evidence;
  e.CreatedAt = now;
  e.UpdatedAt = now;
  if (!deps_.Reputation) return ServerError(res, "set failed");
  auto stored = deps_.Reputation->Set(req.Context, e);
  if (!stored) return ServerError(res, "set failed");
  WriteJSON(res, 200, ToReputationDTO(*stored));
}

void Server::HandleRecipientQuarantine(http::Request& req, http::Response& res) {
  const std::string rcpt = RecipientFrom(req);
  if (rcpt.empty()) return Unauthorized(res, "recipient session required");
  const int64_t limit = QueryIntClamped(req, "limit", QuarantineDefaultLimit, QuarantineMaxLimit);
  if (!deps_.Messages) return ServerError(res, "quarantine lookup failed");
  auto rows = deps_.Messages->ListQuarantinedSummaries(req.Context, rcpt, limit);
  if (!rows) return ServerError(res, "quarantine lookup failed");
  std::vector<StoredMessageDTO> out;
  for (const auto& m : *rows) {
    if (SameAddress(m.Recipient, rcpt)) out.push_back(ToStoredMessageDTO(m));
  }
  WriteJSON(res, 200, out);
}

void Server::HandleRecipientRelease(http::Request& req, http::Response& res) {
  const std::string rcpt = RecipientFrom(req);
  if (rcpt.empty()) return Unauthorized(res, "recipient session required");
  auto found = MessageFromPath(req, res, [&](const d::StoredMessage& m) { return SameAddress(m.Recipient, rcpt); });
  if (!found) return;
  if (!found->Message.Quarantined) return BadRequest(res, "message is not quarantined");
  if (!deps_.Reinjector || !deps_.Reinjector->Reinject(req.Context, found->Message)) {
    return ServerError(res, "release failed");
  }
  Logf(ports::LogLevel::Info, fmt::format("recipient {} released quarantined message {}", rcpt, found->ID));
  WriteJSON(res, 200, TextObject{{{"status", "released"}}});
}

}  // namespace quorvane::api
