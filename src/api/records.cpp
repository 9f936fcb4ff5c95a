// The records the API answers with, built from domain values and written as JSON.
#include "api/conventions.hpp"

#include "base/time.hpp"

namespace quorvane::api {

// Every timestamp the API writes goes through here, so RFC 3339 text is decided in one place.
std::string FormatAPITime(const base::Time& t) {
  return base::FormatRfc3339(t);
}

// Aggregate initialization is positional: the order below must follow DecisionDTO's member order,
// or values land in the wrong fields. Enum members are turned into their text names with ToText.
DecisionDTO ToDecisionDTO(const domain::Decision& d) {
  return DecisionDTO{d.ID,
                     d.QueueID,
                     d.Recipient,
                     d.Sender,
                     d.Subject,
                     d.ClientIP,
                     std::string(domain::ToText(d.Stage)),
                     std::string(domain::ToText(d.Verdict)),
                     std::string(domain::ToText(d.Action)),
                     d.Score,
                     d.ReasonCode,
                     d.ReasonText,
                     d.Refs,
                     d.GreylistState,
                     FormatAPITime(d.CreatedAt)};
}

// The output keeps the input's order and has one record for each decision. Reserving first means a
// single allocation.
std::vector<DecisionDTO> ToDecisionDTOs(const std::vector<domain::Decision>& ds) {
  std::vector<DecisionDTO> out;
  out.reserve(ds.size());
  for (const auto& d : ds) out.push_back(ToDecisionDTO(d));
  return out;
}

// Positional like ToDecisionDTO, two members per line. Label becomes text and Quarantined stays a
// bool.
StoredMessageDTO ToStoredMessageDTO(const domain::StoredMessage& m) {
  return StoredMessageDTO{m.ID,          m.QueueID,
                          m.Recipient,   m.Sender,
                          m.Subject,     std::string(domain::ToText(m.Label)),
                          m.Quarantined, FormatAPITime(m.CreatedAt)};
}

// The entry's Scope is split into a kind text and a separate value. Every enum is written as its
// text name.
ReputationDTO ToReputationDTO(const domain::ReputationEntry& e) {
  return ReputationDTO{e.ID,
                       std::string(domain::ToText(e.SubjectType)),
                       e.SubjectValue,
                       std::string(domain::ToText(e.Verdict)),
                       std::string(domain::ToText(e.Scope.Kind)),
                       e.Scope.Value,
                       e.Confidence,
                       std::string(domain::ToText(e.Source)),
                       e.Evidence,
                       e.HitCount};
}

// Keys are written in a fixed order. "refs" and "greylist_state" are left out entirely when empty,
// so a reader must treat a missing key as empty. Refs becomes a nested object with one string
// field per entry, in the container's iteration order.
void EncodeJSON(base::JsonWriter& w, const DecisionDTO& v) {
  w.BeginObject();
  w.Field("id", v.ID);
  w.Field("queue_id", v.QueueID);
  w.Field("recipient", v.Recipient);
  w.Field("sender", v.Sender);
  w.Field("subject", v.Subject);
  w.Field("client_ip", v.ClientIP);
  w.Field("stage", v.Stage);
  w.Field("verdict", v.Verdict);
  w.Field("action", v.Action);
  w.Field("score", v.Score);
  w.Field("reason_code", v.ReasonCode);
  w.Field("reason_text", v.ReasonText);
  if (!v.Refs.empty()) {
    w.Key("refs").BeginObject();
    for (const auto& [k, val] : v.Refs) w.Field(k, val);
    w.EndObject();
  }
  if (!v.GreylistState.empty()) w.Field("greylist_state", v.GreylistState);
  w.Field("created_at", v.CreatedAt);
  w.EndObject();
}

// A flat object with every field always present. "quarantined" is written as a JSON boolean.
void EncodeJSON(base::JsonWriter& w, const StoredMessageDTO& v) {
  w.BeginObject();
  w.Field("id", v.ID);
  w.Field("queue_id", v.QueueID);
  w.Field("recipient", v.Recipient);
  w.Field("sender", v.Sender);
  w.Field("subject", v.Subject);
  w.Field("label", v.Label);
  w.Field("quarantined", v.Quarantined);
  w.Field("created_at", v.CreatedAt);
  w.EndObject();
}

// A flat object with every field always present, including an empty evidence text.
void EncodeJSON(base::JsonWriter& w, const ReputationDTO& v) {
  w.BeginObject();
  w.Field("id", v.ID);
  w.Field("subject_type", v.SubjectType);
  w.Field("subject_value", v.SubjectValue);
  w.Field("verdict", v.Verdict);
  w.Field("scope_kind", v.ScopeKind);
  w.Field("scope_value", v.ScopeValue);
  w.Field("confidence", v.Confidence);
  w.Field("source", v.Source);
  w.Field("evidence", v.Evidence);
  w.Field("hit_count", v.HitCount);
  w.EndObject();
}

}  // namespace quorvane::api
