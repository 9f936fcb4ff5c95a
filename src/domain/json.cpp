/*
 * Writes each shared domain record as one JSON object through a JsonWriter, with every nested
 * record written by the WriteJson overload for its own type. The private helpers each write a key
 * and then its value, so they only work while an object is open. Lists, maps and header maps
 * become null when empty. Times pass through WriteJsonTime and bytes through WriteJsonBytes. Lists
 * of records go through WriteJsonArray from the header, which calls WriteJson for each item, so
 * every element type needs an overload declared before that call is instantiated. Every WriteJson
 * pairs BeginObject with EndObject, so the writer is left at the depth where it started.
 */
#include "domain/json.hpp"

#include "base/base64.hpp"
#include "base/time.hpp"

namespace quorvane::domain {

using base::JsonWriter;

namespace {

// Also writes the values of each header in WriteHeaderMap, so a header name with no values comes
// out as null rather than an empty array; for example, {"x","y"} becomes ["x","y"].
void TextList(JsonWriter& w, std::string_view k, const std::vector<std::string>& v) {
  w.Key(k);
  if (v.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
}

// The elements go through WriteJsonArray, which needs a WriteJson overload for T; it serves the
// Attachment and Signature lists.
template <class T>
void RecordList(JsonWriter& w, std::string_view k, const std::vector<T>& v) {
  w.Key(k);
  if (v.empty()) {
    w.Null();
    return;
  }
  WriteJsonArray(w, v);
}

// A map of names to texts or numbers: one object member per entry.
template <class Map>
void WriteScalarMap(JsonWriter& w, std::string_view k, const Map& m) {
  w.Key(k);
  if (m.empty()) {
    w.Null();
    return;
  }
  w.BeginObject();
  // Each value is handed to Field with the map's own mapped type, so that type must be one
  // JsonWriter::Field accepts; members come out in the map's iteration order.
  for (const auto& [name, value] : m) w.Field(name, value);
  w.EndObject();
}

// Each header name becomes one member whose value is the list of that header's values, so
// {"Received": ["a", "b"]} keeps repeated headers together under one name.
void WriteHeaderMap(JsonWriter& w, std::string_view k, const HeaderMap& m) {
  w.Key(k);
  if (m.empty()) {
    w.Null();
    return;
  }
  w.BeginObject();
  for (const auto& [name, values] : m) TextList(w, name, values);
  w.EndObject();
}

// Writes the key first, so like the other helpers it can only be called inside an open object.
void TimeField(JsonWriter& w, std::string_view k, const Time& t) {
  w.Key(k);
  WriteJsonTime(w, t);
}

// The optional overload writes null for an absent time, so a consumer reads null here rather than
// a missing member.
void TimeField(JsonWriter& w, std::string_view k, const std::optional<Time>& t) {
  w.Key(k);
  WriteJsonTime(w, t);
}

// Unlike lists and maps, bytes never turn into null: WriteJsonBytes always writes a string.
void BytesField(JsonWriter& w, std::string_view k, const Bytes& b) {
  w.Key(k);
  WriteJsonBytes(w, b);
}

}  // namespace

void WriteJsonTime(JsonWriter& w, const Time& t) {
  w.String(base::FormatRfc3339Nano(t));
}

// The set case reuses the plain overload, so both forms format times the same way.
void WriteJsonTime(JsonWriter& w, const std::optional<Time>& t) {
  if (t) {
    WriteJsonTime(w, *t);
  } else {
    w.Null();
  }
}

void WriteJsonBytes(JsonWriter& w, const Bytes& b) {
  w.String(base::Base64Encode(b));
}

void WriteJson(JsonWriter& w, const SenderID& v) {
  w.BeginObject();
  w.Field("Address", v.Address);
  w.Field("Domain", v.Domain);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Scope& v) {
  w.BeginObject();
  w.Field("Kind", ToText(v.Kind));
  w.Field("Value", v.Value);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const AuthResults& v) {
  w.BeginObject();
  w.Field("SPF", v.SPF);
  w.Field("DKIM", v.DKIM);
  w.Field("DMARC", v.DMARC);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Attachment& v) {
  w.BeginObject();
  w.Field("Filename", v.Filename);
  w.Field("ContentType", v.ContentType);
  w.Field("Size", v.Size);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Envelope& v) {
  w.BeginObject();
  // The address object is written through its ToString, so consumers see only its text form.
  w.Field("ClientIP", v.ClientIP.ToString());
  w.Field("ClientNet24", v.ClientNet24);
  w.Field("Helo", v.Helo);
  w.Field("MailFrom", v.MailFrom);
  w.Field("SenderDomain", v.SenderDomain);
  w.Field("Recipient", v.Recipient);
  w.Field("QueueID", v.QueueID);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Message& v) {
  w.BeginObject();
  // A nested record is written as the key followed by its own overload, which opens and closes its
  // object.
  w.Key("Envelope");
  WriteJson(w, v.Envelope);
  WriteHeaderMap(w, "Headers", v.Headers);
  w.Key("AuthResults");
  WriteJson(w, v.AuthResults);
  w.Field("Subject", v.Subject);
  // The body comes from TextBody() rather than a stored member, so the written text is whatever
  // that accessor derives from the message.
  w.Field("BodyText", v.TextBody());
  w.Field("BodyHTML", v.BodyHTML);
  TextList(w, "URLs", v.URLs);
  RecordList(w, "Attachments", v.Attachments);
  // The whole raw message is written as one Base64 string, so the JSON grows with the message
  // size.
  BytesField(w, "Raw", v.Raw);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const ClassifierScore& v) {
  w.BeginObject();
  w.Field("Total", v.Total);
  WriteScalarMap(w, "Components", v.Components);
  TextList(w, "Reasons", v.Reasons);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const GreylistKey& v) {
  w.BeginObject();
  w.Field("Net24", v.Net24);
  w.Field("SenderDomain", v.SenderDomain);
  w.Field("Recipient", v.Recipient);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const GreylistRecord& v) {
  w.BeginObject();
  w.Key("Key");
  WriteJson(w, v.Key);
  TimeField(w, "FirstSeen", v.FirstSeen);
  TimeField(w, "LastSeen", v.LastSeen);
  w.Field("PassCount", v.PassCount);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const GreylistResult& v) {
  w.BeginObject();
  w.Field("Allow", v.Allow);
  // The duration's count is cast to int64_t, so the writer always sees one integer type whatever
  // the duration's representation.
  w.Field("RetryAfter", static_cast<int64_t>(v.RetryAfter.count()));
  TimeField(w, "FirstSeen", v.FirstSeen);
  w.Field("PassCount", v.PassCount);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Decision& v) {
  w.BeginObject();
  w.Field("ID", v.ID);
  w.Field("QueueID", v.QueueID);
  w.Field("Recipient", v.Recipient);
  w.Field("Sender", v.Sender);
  w.Field("Subject", v.Subject);
  w.Field("ClientIP", v.ClientIP);
  // Enums are written as their ToText names rather than their numbers, so renaming an enumerator
  // changes the JSON.
  w.Field("Stage", ToText(v.Stage));
  w.Field("Verdict", ToText(v.Verdict));
  w.Field("Action", ToText(v.Action));
  w.Field("Score", v.Score);
  w.Field("ReasonCode", v.ReasonCode);
  w.Field("ReasonText", v.ReasonText);
  // Refs goes through WriteScalarMap, so an empty map comes out as null.
  WriteScalarMap(w, "Refs", v.Refs);
  w.Field("GreylistState", v.GreylistState);
  TimeField(w, "CreatedAt", v.CreatedAt);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const ReputationEntry& v) {
  w.BeginObject();
  w.Field("ID", v.ID);
  w.Field("SubjectType", ToText(v.SubjectType));
  w.Field("SubjectValue", v.SubjectValue);
  w.Field("Verdict", ToText(v.Verdict));
  w.Key("Scope");
  WriteJson(w, v.Scope);
  w.Field("Confidence", v.Confidence);
  w.Field("Source", ToText(v.Source));
  w.Field("Evidence", v.Evidence);
  w.Field("HitCount", v.HitCount);
  TimeField(w, "CreatedAt", v.CreatedAt);
  TimeField(w, "UpdatedAt", v.UpdatedAt);
  TimeField(w, "ExpiresAt", v.ExpiresAt);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Signature& v) {
  w.BeginObject();
  w.Field("ID", v.ID);
  w.Field("Name", v.Name);
  w.Field("Expr", v.Expr);
  w.Field("Weight", v.Weight);
  w.Field("Enabled", v.Enabled);
  w.Field("Source", ToText(v.Source));
  w.Field("Evidence", v.Evidence);
  TimeField(w, "CreatedAt", v.CreatedAt);
  TimeField(w, "UpdatedAt", v.UpdatedAt);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Model& v) {
  w.BeginObject();
  w.Field("ID", v.ID);
  w.Field("Version", v.Version);
  w.Field("Kind", v.Kind);
  // The model blob is Base64-encoded in full, like the raw message bytes.
  BytesField(w, "Blob", v.Blob);
  TimeField(w, "CreatedAt", v.CreatedAt);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const EmbeddingHit& v) {
  w.BeginObject();
  w.Field("ID", v.ID);
  w.Field("Label", ToText(v.Label));
  w.Field("Distance", v.Distance);
  w.Field("Cluster", v.Cluster);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const StoredMessage& v) {
  w.BeginObject();
  w.Field("ID", v.ID);
  w.Field("QueueID", v.QueueID);
  w.Field("Recipient", v.Recipient);
  w.Field("Sender", v.Sender);
  w.Field("Subject", v.Subject);
  w.Field("Label", ToText(v.Label));
  w.Field("Quarantined", v.Quarantined);
  WriteScalarMap(w, "Features", v.Features);
  BytesField(w, "Raw", v.Raw);
  TimeField(w, "ReleasedAt", v.ReleasedAt);
  TimeField(w, "ExpiresAt", v.ExpiresAt);
  TimeField(w, "CreatedAt", v.CreatedAt);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const MagicLinkToken& v) {
  w.BeginObject();
  w.Field("ID", v.ID);
  w.Field("TokenHash", v.TokenHash);
  w.Field("Address", v.Address);
  TimeField(w, "ExpiresAt", v.ExpiresAt);
  TimeField(w, "UsedAt", v.UsedAt);
  w.Field("RequestIP", v.RequestIP);
  TimeField(w, "CreatedAt", v.CreatedAt);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const LLMVerdict& v) {
  w.BeginObject();
  w.Field("Label", ToText(v.Label));
  w.Field("Verdict", ToText(v.Verdict));
  w.Field("Confidence", v.Confidence);
  // Each signature is written as a full Signature object through its own WriteJson overload.
  RecordList(w, "Signatures", v.Signatures);
  w.Field("Rationale", v.Rationale);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const TrainOptions& v) {
  w.BeginObject();
  TextList(w, "Sources", v.Sources);
  w.Field("MaxEscalations", v.MaxEscalations);
  w.Field("DryRun", v.DryRun);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const TrainingSample& v) {
  w.BeginObject();
  w.Field("Source", v.Source);
  w.Field("Label", ToText(v.Label));
  w.Key("Message");
  // The nested message includes its headers, bodies and Base64 raw bytes, so a sample's JSON is at
  // least as large as its message.
  WriteJson(w, v.Message);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const TrainingStats& v) {
  w.BeginObject();
  w.Field("Scanned", v.Scanned);
  w.Field("Reinforced", v.Reinforced);
  w.Field("Escalated", v.Escalated);
  w.Field("NewEntries", v.NewEntries);
  w.Field("NewSignatures", v.NewSignatures);
  w.Field("Errors", v.Errors);
  w.Field("Provider", v.Provider);
  TimeField(w, "StartedAt", v.StartedAt);
  TimeField(w, "FinishedAt", v.FinishedAt);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const TrainingRun& v) {
  w.BeginObject();
  w.Field("ID", v.ID);
  w.Field("Source", v.Source);
  w.Key("Stats");
  // The stats are nested as an object, with their start and finish times written as RFC 3339
  // strings.
  WriteJson(w, v.Stats);
  w.EndObject();
}

}  // namespace quorvane::domain
