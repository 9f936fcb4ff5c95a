#pragma once
// Plain records and enumerations exchanged through the ports. Records
// carry no behaviour apart from Specificity of Scope and Rank of Source.
// Field names are kept as declared because records are printed as JSON with
// exactly these names.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/netip.hpp"
#include "base/time.hpp"

namespace quorvane::domain {

using base::Duration;
using base::IpAddr;
using base::Time;

// The record enumerations. Each has one table of texts below, the only place
// a value meets its stored and printed text: ToText on the way out, Parse<E>
// on the way in. Record fields hold them as Enum<E> (below), which also keeps
// an empty or foreign text.
enum class Verdict : uint8_t { Unknown, Allow, Deny, Watch };
enum class Action : uint8_t { Accept, Tag, Quarantine, Tempfail, Reject };
enum class Stage : uint8_t { Connect, Helo, Mail, Rcpt, Data, Eom };
enum class ScopeKind : uint8_t { Global, RecipientDomain, Recipient };
enum class Label : uint8_t { Unknown, Ham, Spam };
enum class SubjectType : uint8_t { Address, Domain, Ip, Signature };
enum class Source : uint8_t { Auto, Llm, Human };

// Texts in enumerator order.
template <class E>
struct EnumTexts;
template <>
struct EnumTexts<Verdict> {
  static constexpr std::array<std::string_view, 4> Texts{"unknown", "allow", "deny", "watch"};
};
template <>
struct EnumTexts<Action> {
  static constexpr std::array<std::string_view, 5> Texts{"accept", "tag", "quarantine", "tempfail", "reject"};
};
template <>
struct EnumTexts<Stage> {
  static constexpr std::array<std::string_view, 6> Texts{"connect", "helo", "mail", "rcpt", "data", "eom"};
};
template <>
struct EnumTexts<ScopeKind> {
  static constexpr std::array<std::string_view, 3> Texts{"global", "recipient_domain", "recipient"};
};
template <>
struct EnumTexts<Label> {
  static constexpr std::array<std::string_view, 3> Texts{"unknown", "ham", "spam"};
};
template <>
struct EnumTexts<SubjectType> {
  static constexpr std::array<std::string_view, 4> Texts{"address", "domain", "ip", "signature"};
};
template <>
struct EnumTexts<Source> {
  static constexpr std::array<std::string_view, 3> Texts{"auto", "llm", "human"};
};

template <class E>
concept TextEnum = std::is_enum_v<E> && requires { EnumTexts<E>::Texts; };

template <TextEnum E>
constexpr std::string_view ToText(E e) {
  const auto& texts = EnumTexts<E>::Texts;
  const auto i = static_cast<size_t>(e);
  return i < texts.size() ? texts[i] : std::string_view();
}

namespace detail {
template <TextEnum E>
inline constexpr auto AllValues = [] {
  std::array<E, EnumTexts<E>::Texts.size()> out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<E>(i);
  return out;
}();
}  // namespace detail

// The declared values in declared order.
template <TextEnum E>
constexpr std::span<const E> Values() {
  return detail::AllValues<E>;
}

// The value whose text is exactly `text` (case matters); none for any other
// text, the empty one included.
template <TextEnum E>
constexpr std::optional<E> Parse(std::string_view text) {
  for (E v : Values<E>())
    if (ToText(v) == text) return v;
  return std::nullopt;
}

// A record's enumeration field: one of E's values, nothing (a field not yet
// filled in; empty text), or a text outside the set that came from elsewhere
// (a row another tool wrote, a request) kept exactly as it came, so that it
// reads back and prints unchanged. Such a text equals none of E's values; the
// edge that writes or acts on the field decides what it means there.
template <TextEnum E>
class Enum {
 public:
  constexpr Enum() = default;
  constexpr Enum(E v) : value_(v) {}  // implicit: a value of the set is always a valid field

  static Enum FromText(std::string_view text) {
    Enum e;
    if (auto v = Parse<E>(text))
      e.value_ = *v;
    else
      e.other_ = text;
    return e;
  }

  std::string_view Text() const { return value_ ? ToText(*value_) : std::string_view(other_); }
  // The value when the field holds one of the set.
  constexpr std::optional<E> Value() const { return value_; }
  bool Empty() const { return !value_ && other_.empty(); }

  friend bool operator==(const Enum& a, const Enum& b) { return a.value_ == b.value_ && a.other_ == b.other_; }
  friend constexpr bool operator==(const Enum& a, E b) { return a.value_ == b; }

 private:
  std::optional<E> value_;
  std::string other_;
};

template <TextEnum E>
std::string_view ToText(const Enum<E>& e) {
  return e.Text();
}

// 3 for Human, 2 for Llm, 1 for anything else (Auto, nothing, other text).
constexpr int Rank(const Enum<Source>& src) {
  if (src == Source::Human) return 3;
  if (src == Source::Llm) return 2;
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
  Enum<domain::ScopeKind> Kind;
  std::string Value;

  // 3 for Recipient, 2 for RecipientDomain, 1 otherwise.
  int Specificity() const {
    if (Kind == ScopeKind::Recipient) return 3;
    if (Kind == ScopeKind::RecipientDomain) return 2;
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

// The body bytes the classifier looks at, on the mail path and in training.
inline constexpr size_t BodyCap = 26'214'400;

// What the content prompt shows of one message: the first PromptListItems
// URLs and attachments (the rest counted), and the first PromptBodyChars
// characters of the text body.
inline constexpr size_t PromptListItems = 20;
inline constexpr size_t PromptBodyChars = 4000;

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

// The bytes of text a message record holds, what a training pass counts
// against its corpus limit.
inline size_t MessageBytes(const Message& m) {
  size_t n = m.Subject.size() + m.BodyText.size() + m.BodyHTML.size() + m.Raw.size();
  for (const auto& [name, values] : m.Headers) {
    n += name.size();
    for (const auto& v : values) n += v.size();
  }
  for (const auto& u : m.URLs) n += u.size();
  for (const auto& a : m.Attachments) n += a.Filename.size() + a.ContentType.size();
  return n;
}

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
  Enum<domain::Stage> Stage;
  Enum<domain::Verdict> Verdict;
  Enum<domain::Action> Action;
  double Score = 0;
  std::string ReasonCode;
  std::string ReasonText;
  TextMap Refs;
  std::string GreylistState;
  Time CreatedAt;
};

struct ReputationEntry {
  int64_t ID = 0;
  Enum<domain::SubjectType> SubjectType;
  std::string SubjectValue;
  Enum<domain::Verdict> Verdict;
  domain::Scope Scope;
  double Confidence = 0;
  Enum<domain::Source> Source;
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
  Enum<domain::Source> Source;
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
  Enum<domain::Label> Label;
  double Distance = 0;
  std::string Cluster;
};

struct StoredMessage {
  int64_t ID = 0;
  std::string QueueID;
  std::string Recipient;
  std::string Sender;
  std::string Subject;
  Enum<domain::Label> Label;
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
  Enum<domain::Label> Label;
  Enum<domain::Verdict> Verdict;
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
  Enum<domain::Label> Label;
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
