#pragma once
// Plain records and text enumerations exchanged through the ports. Records
// carry no behaviour apart from Specificity of Scope and Rank of Source.
// Field names are kept as declared because records are printed as JSON with
// exactly these names.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/netip.hpp"
#include "base/time.hpp"

namespace quorvane::domain {

using base::Duration;
using base::IpAddr;
using base::Time;

// Text enumerations: the value is the text itself, compared exactly. An empty
// value means "not filled in"; the store decides what to do with it.
using Verdict = std::string;
using Action = std::string;
using Stage = std::string;
using ScopeKind = std::string;
using Label = std::string;
using SubjectType = std::string;
using Source = std::string;

namespace verdict {
inline constexpr std::string_view Unknown = "unknown", Allow = "allow", Deny = "deny", Watch = "watch";
}
namespace action {
inline constexpr std::string_view Accept = "accept", Tag = "tag", Quarantine = "quarantine", Tempfail = "tempfail",
                                  Reject = "reject";
}
namespace stage {
inline constexpr std::string_view Connect = "connect", Helo = "helo", Mail = "mail", Rcpt = "rcpt", Data = "data",
                                  Eom = "eom";
}
namespace scope_kind {
inline constexpr std::string_view Global = "global", RecipientDomain = "recipient_domain", Recipient = "recipient";
}
namespace label {
inline constexpr std::string_view Unknown = "unknown", Ham = "ham", Spam = "spam";
}
namespace subject_type {
inline constexpr std::string_view Address = "address", Domain = "domain", Ip = "ip", Signature = "signature";
}
namespace source {
inline constexpr std::string_view Auto = "auto", Llm = "llm", Human = "human";
}

// Value sets in declared order (for validation and help texts).
inline const std::vector<std::string_view>& VerdictValues() {
  static const std::vector<std::string_view> v{verdict::Unknown, verdict::Allow, verdict::Deny, verdict::Watch};
  return v;
}
inline const std::vector<std::string_view>& ActionValues() {
  static const std::vector<std::string_view> v{action::Accept, action::Tag, action::Quarantine, action::Tempfail,
                                               action::Reject};
  return v;
}
inline const std::vector<std::string_view>& StageValues() {
  static const std::vector<std::string_view> v{stage::Connect, stage::Helo, stage::Mail,
                                               stage::Rcpt,    stage::Data, stage::Eom};
  return v;
}
inline const std::vector<std::string_view>& ScopeKindValues() {
  static const std::vector<std::string_view> v{scope_kind::Global, scope_kind::RecipientDomain, scope_kind::Recipient};
  return v;
}
inline const std::vector<std::string_view>& LabelValues() {
  static const std::vector<std::string_view> v{label::Unknown, label::Ham, label::Spam};
  return v;
}
inline const std::vector<std::string_view>& SubjectTypeValues() {
  static const std::vector<std::string_view> v{subject_type::Address, subject_type::Domain, subject_type::Ip,
                                               subject_type::Signature};
  return v;
}
inline const std::vector<std::string_view>& SourceValues() {
  static const std::vector<std::string_view> v{source::Auto, source::Llm, source::Human};
  return v;
}

// 3 for exactly "human", 2 for exactly "llm", 1 for anything else.
inline int Rank(std::string_view src) {
  if (src == source::Human) return 3;
  if (src == source::Llm) return 2;
  return 1;
}

using HeaderMap = std::map<std::string, std::vector<std::string>>;
using TextMap = std::map<std::string, std::string>;
using RealMap = std::map<std::string, double>;
using Bytes = std::string;

struct SenderID {
  std::string Address;
  std::string Domain;
};

struct Scope {
  ScopeKind Kind;
  std::string Value;

  // 3 for exactly "recipient", 2 for exactly "recipient_domain", 1 otherwise.
  int Specificity() const {
    if (Kind == scope_kind::Recipient) return 3;
    if (Kind == scope_kind::RecipientDomain) return 2;
    return 1;
  }
  friend bool operator==(const Scope&, const Scope&) = default;
};

struct AuthResults {
  std::string SPF;
  std::string DKIM;
  std::string DMARC;
  friend bool operator==(const AuthResults&, const AuthResults&) = default;
};

struct Attachment {
  std::string Filename;
  std::string ContentType;
  int64_t Size = 0;
  friend bool operator==(const Attachment&, const Attachment&) = default;
};

struct Envelope {
  IpAddr ClientIP;
  std::string ClientNet24;
  std::string Helo;
  std::string MailFrom;
  std::string SenderDomain;
  std::string Recipient;
  std::string QueueID;
};

struct Message {
  domain::Envelope Envelope;
  HeaderMap Headers;
  domain::AuthResults AuthResults;
  std::string Subject;
  std::string BodyText;
  std::string BodyHTML;
  std::vector<std::string> URLs;
  std::vector<Attachment> Attachments;
  Bytes Raw;
  // Mail taken from the mail server is not parsed: its text body is Raw
  // itself, and BodyText stays empty instead of holding a second copy.
  bool RawIsText = false;

  // The text body, wherever it is kept.
  std::string_view TextBody() const { return RawIsText ? std::string_view(Raw) : std::string_view(BodyText); }
};

struct ClassifierScore {
  double Total = 0;
  RealMap Components;
  std::vector<std::string> Reasons;
};

struct GreylistKey {
  std::string Net24;
  std::string SenderDomain;
  std::string Recipient;
  friend bool operator==(const GreylistKey&, const GreylistKey&) = default;
};

struct GreylistRecord {
  GreylistKey Key;
  Time FirstSeen;
  Time LastSeen;
  int64_t PassCount = 0;
};

struct GreylistResult {
  bool Allow = false;
  Duration RetryAfter{0};
  Time FirstSeen;
  int64_t PassCount = 0;
};

struct Decision {
  int64_t ID = 0;
  std::string QueueID;
  std::string Recipient;
  std::string Sender;
  std::string Subject;
  std::string ClientIP;
  domain::Stage Stage;
  domain::Verdict Verdict;
  domain::Action Action;
  double Score = 0;
  std::string ReasonCode;
  std::string ReasonText;
  TextMap Refs;
  std::string GreylistState;
  Time CreatedAt;
};

struct ReputationEntry {
  int64_t ID = 0;
  domain::SubjectType SubjectType;
  std::string SubjectValue;
  domain::Verdict Verdict;
  domain::Scope Scope;
  double Confidence = 0;
  domain::Source Source;
  std::string Evidence;
  int64_t HitCount = 0;
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<Time> ExpiresAt;
};

struct Signature {
  int64_t ID = 0;
  std::string Name;
  std::string Expr;
  double Weight = 0;
  bool Enabled = false;
  domain::Source Source;
  std::string Evidence;
  Time CreatedAt;
  Time UpdatedAt;
};

struct Model {
  int64_t ID = 0;
  int64_t Version = 0;
  std::string Kind;
  Bytes Blob;
  Time CreatedAt;
};

struct EmbeddingHit {
  int64_t ID = 0;
  domain::Label Label;
  double Distance = 0;
  std::string Cluster;
};

struct StoredMessage {
  int64_t ID = 0;
  std::string QueueID;
  std::string Recipient;
  std::string Sender;
  std::string Subject;
  domain::Label Label;
  bool Quarantined = false;
  RealMap Features;
  Bytes Raw;
  std::optional<Time> ReleasedAt;
  std::optional<Time> ExpiresAt;
  Time CreatedAt;
};

struct MagicLinkToken {
  int64_t ID = 0;
  std::string TokenHash;
  std::string Address;
  Time ExpiresAt;
  std::optional<Time> UsedAt;
  std::string RequestIP;
  Time CreatedAt;
};

struct LLMVerdict {
  domain::Label Label;
  domain::Verdict Verdict;
  double Confidence = 0;
  std::vector<Signature> Signatures;
  std::string Rationale;
};

struct TrainOptions {
  std::vector<std::string> Sources;
  int64_t MaxEscalations = 0;
  bool DryRun = false;
};

struct TrainingSample {
  std::string Source;
  domain::Label Label;
  domain::Message Message;
};

struct TrainingStats {
  int64_t Scanned = 0;
  int64_t Reinforced = 0;
  int64_t Escalated = 0;
  int64_t NewEntries = 0;
  int64_t NewSignatures = 0;
  int64_t Errors = 0;
  std::string Provider;
  Time StartedAt;
  Time FinishedAt;
};

struct TrainingRun {
  int64_t ID = 0;
  std::string Source;
  TrainingStats Stats;
};

}  // namespace quorvane::domain
