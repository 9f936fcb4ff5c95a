#include "domain/json.hpp"

#include "base/base64.hpp"
#include "base/time.hpp"

namespace quorvane::domain {

using base::JsonWriter;

namespace {

void text_list(JsonWriter& w, std::string_view k, const std::vector<std::string>& v) {
  w.key(k);
  if (v.empty()) {
    w.null();
    return;
  }
  w.begin_array();
  for (const auto& s : v) w.string(s);
  w.end_array();
}

template <class T>
void record_list(JsonWriter& w, std::string_view k, const std::vector<T>& v) {
  w.key(k);
  if (v.empty()) {
    w.null();
    return;
  }
  write_json_array(w, v);
}

void text_map(JsonWriter& w, std::string_view k, const TextMap& m) {
  w.key(k);
  if (m.empty()) {
    w.null();
    return;
  }
  w.begin_object();
  for (const auto& [name, value] : m) w.field(name, value);
  w.end_object();
}

void real_map(JsonWriter& w, std::string_view k, const RealMap& m) {
  w.key(k);
  if (m.empty()) {
    w.null();
    return;
  }
  w.begin_object();
  for (const auto& [name, value] : m) w.field(name, value);
  w.end_object();
}

void header_map(JsonWriter& w, std::string_view k, const HeaderMap& m) {
  w.key(k);
  if (m.empty()) {
    w.null();
    return;
  }
  w.begin_object();
  for (const auto& [name, values] : m) text_list(w, name, values);
  w.end_object();
}

void time_field(JsonWriter& w, std::string_view k, const Time& t) {
  w.key(k);
  write_json_time(w, t);
}

void time_field(JsonWriter& w, std::string_view k, const std::optional<Time>& t) {
  w.key(k);
  write_json_time(w, t);
}

void bytes_field(JsonWriter& w, std::string_view k, const Bytes& b) {
  w.key(k);
  write_json_bytes(w, b);
}

}  // namespace

void write_json_time(JsonWriter& w, const Time& t) {
  w.string(base::format_rfc3339_nano(t));
}

void write_json_time(JsonWriter& w, const std::optional<Time>& t) {
  if (t) {
    write_json_time(w, *t);
  } else {
    w.null();
  }
}

void write_json_bytes(JsonWriter& w, const Bytes& b) {
  w.string(base::base64_encode(b));
}

void write_json(JsonWriter& w, const SenderID& v) {
  w.begin_object();
  w.field("Address", v.Address);
  w.field("Domain", v.Domain);
  w.end_object();
}

void write_json(JsonWriter& w, const Scope& v) {
  w.begin_object();
  w.field("Kind", v.Kind);
  w.field("Value", v.Value);
  w.end_object();
}

void write_json(JsonWriter& w, const AuthResults& v) {
  w.begin_object();
  w.field("SPF", v.SPF);
  w.field("DKIM", v.DKIM);
  w.field("DMARC", v.DMARC);
  w.end_object();
}

void write_json(JsonWriter& w, const Attachment& v) {
  w.begin_object();
  w.field("Filename", v.Filename);
  w.field("ContentType", v.ContentType);
  w.field("Size", v.Size);
  w.end_object();
}

void write_json(JsonWriter& w, const Envelope& v) {
  w.begin_object();
  w.field("ClientIP", v.ClientIP.to_string());
  w.field("ClientNet24", v.ClientNet24);
  w.field("Helo", v.Helo);
  w.field("MailFrom", v.MailFrom);
  w.field("SenderDomain", v.SenderDomain);
  w.field("Recipient", v.Recipient);
  w.field("QueueID", v.QueueID);
  w.end_object();
}

void write_json(JsonWriter& w, const Message& v) {
  w.begin_object();
  w.key("Envelope");
  write_json(w, v.Envelope);
  header_map(w, "Headers", v.Headers);
  w.key("AuthResults");
  write_json(w, v.AuthResults);
  w.field("Subject", v.Subject);
  w.field("BodyText", v.BodyText);
  w.field("BodyHTML", v.BodyHTML);
  text_list(w, "URLs", v.URLs);
  record_list(w, "Attachments", v.Attachments);
  bytes_field(w, "Raw", v.Raw);
  w.end_object();
}

void write_json(JsonWriter& w, const ClassifierScore& v) {
  w.begin_object();
  w.field("Total", v.Total);
  real_map(w, "Components", v.Components);
  text_list(w, "Reasons", v.Reasons);
  w.end_object();
}

void write_json(JsonWriter& w, const GreylistKey& v) {
  w.begin_object();
  w.field("Net24", v.Net24);
  w.field("SenderDomain", v.SenderDomain);
  w.field("Recipient", v.Recipient);
  w.end_object();
}

void write_json(JsonWriter& w, const GreylistRecord& v) {
  w.begin_object();
  w.key("Key");
  write_json(w, v.Key);
  time_field(w, "FirstSeen", v.FirstSeen);
  time_field(w, "LastSeen", v.LastSeen);
  w.field("PassCount", v.PassCount);
  w.end_object();
}

void write_json(JsonWriter& w, const GreylistResult& v) {
  w.begin_object();
  w.field("Allow", v.Allow);
  w.field("RetryAfter", static_cast<int64_t>(v.RetryAfter.count()));
  time_field(w, "FirstSeen", v.FirstSeen);
  w.field("PassCount", v.PassCount);
  w.end_object();
}

void write_json(JsonWriter& w, const Decision& v) {
  w.begin_object();
  w.field("ID", v.ID);
  w.field("QueueID", v.QueueID);
  w.field("Recipient", v.Recipient);
  w.field("Sender", v.Sender);
  w.field("Subject", v.Subject);
  w.field("ClientIP", v.ClientIP);
  w.field("Stage", v.Stage);
  w.field("Verdict", v.Verdict);
  w.field("Action", v.Action);
  w.field("Score", v.Score);
  w.field("ReasonCode", v.ReasonCode);
  w.field("ReasonText", v.ReasonText);
  text_map(w, "Refs", v.Refs);
  w.field("GreylistState", v.GreylistState);
  time_field(w, "CreatedAt", v.CreatedAt);
  w.end_object();
}

void write_json(JsonWriter& w, const ReputationEntry& v) {
  w.begin_object();
  w.field("ID", v.ID);
  w.field("SubjectType", v.SubjectType);
  w.field("SubjectValue", v.SubjectValue);
  w.field("Verdict", v.Verdict);
  w.key("Scope");
  write_json(w, v.Scope);
  w.field("Confidence", v.Confidence);
  w.field("Source", v.Source);
  w.field("Evidence", v.Evidence);
  w.field("HitCount", v.HitCount);
  time_field(w, "CreatedAt", v.CreatedAt);
  time_field(w, "UpdatedAt", v.UpdatedAt);
  time_field(w, "ExpiresAt", v.ExpiresAt);
  w.end_object();
}

void write_json(JsonWriter& w, const Signature& v) {
  w.begin_object();
  w.field("ID", v.ID);
  w.field("Name", v.Name);
  w.field("Expr", v.Expr);
  w.field("Weight", v.Weight);
  w.field("Enabled", v.Enabled);
  w.field("Source", v.Source);
  w.field("Evidence", v.Evidence);
  time_field(w, "CreatedAt", v.CreatedAt);
  time_field(w, "UpdatedAt", v.UpdatedAt);
  w.end_object();
}

void write_json(JsonWriter& w, const Model& v) {
  w.begin_object();
  w.field("ID", v.ID);
  w.field("Version", v.Version);
  w.field("Kind", v.Kind);
  bytes_field(w, "Blob", v.Blob);
  time_field(w, "CreatedAt", v.CreatedAt);
  w.end_object();
}

void write_json(JsonWriter& w, const EmbeddingHit& v) {
  w.begin_object();
  w.field("ID", v.ID);
  w.field("Label", v.Label);
  w.field("Distance", v.Distance);
  w.field("Cluster", v.Cluster);
  w.end_object();
}

void write_json(JsonWriter& w, const StoredMessage& v) {
  w.begin_object();
  w.field("ID", v.ID);
  w.field("QueueID", v.QueueID);
  w.field("Recipient", v.Recipient);
  w.field("Sender", v.Sender);
  w.field("Subject", v.Subject);
  w.field("Label", v.Label);
  w.field("Quarantined", v.Quarantined);
  real_map(w, "Features", v.Features);
  bytes_field(w, "Raw", v.Raw);
  time_field(w, "ReleasedAt", v.ReleasedAt);
  time_field(w, "ExpiresAt", v.ExpiresAt);
  time_field(w, "CreatedAt", v.CreatedAt);
  w.end_object();
}

void write_json(JsonWriter& w, const MagicLinkToken& v) {
  w.begin_object();
  w.field("ID", v.ID);
  w.field("TokenHash", v.TokenHash);
  w.field("Address", v.Address);
  time_field(w, "ExpiresAt", v.ExpiresAt);
  time_field(w, "UsedAt", v.UsedAt);
  w.field("RequestIP", v.RequestIP);
  time_field(w, "CreatedAt", v.CreatedAt);
  w.end_object();
}

void write_json(JsonWriter& w, const LLMVerdict& v) {
  w.begin_object();
  w.field("Label", v.Label);
  w.field("Verdict", v.Verdict);
  w.field("Confidence", v.Confidence);
  record_list(w, "Signatures", v.Signatures);
  w.field("Rationale", v.Rationale);
  w.end_object();
}

void write_json(JsonWriter& w, const TrainOptions& v) {
  w.begin_object();
  text_list(w, "Sources", v.Sources);
  w.field("MaxEscalations", v.MaxEscalations);
  w.field("DryRun", v.DryRun);
  w.end_object();
}

void write_json(JsonWriter& w, const TrainingSample& v) {
  w.begin_object();
  w.field("Source", v.Source);
  w.field("Label", v.Label);
  w.key("Message");
  write_json(w, v.Message);
  w.end_object();
}

void write_json(JsonWriter& w, const TrainingStats& v) {
  w.begin_object();
  w.field("Scanned", v.Scanned);
  w.field("Reinforced", v.Reinforced);
  w.field("Escalated", v.Escalated);
  w.field("NewEntries", v.NewEntries);
  w.field("NewSignatures", v.NewSignatures);
  w.field("Errors", v.Errors);
  w.field("Provider", v.Provider);
  time_field(w, "StartedAt", v.StartedAt);
  time_field(w, "FinishedAt", v.FinishedAt);
  w.end_object();
}

void write_json(JsonWriter& w, const TrainingRun& v) {
  w.begin_object();
  w.field("ID", v.ID);
  w.field("Source", v.Source);
  w.key("Stats");
  write_json(w, v.Stats);
  w.end_object();
}

}  // namespace quorvane::domain
