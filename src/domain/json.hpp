#pragma once
// JSON form of the shared records: one object per record with the declared
// field names in declared order, nested records as objects, times in RFC 3339
// with up to nine fractional digits, durations as nanoseconds, bytes as
// standard Base64, IP addresses as text ("" for none).
//
// Lists and maps: in memory an empty container is never told apart from an
// absent one, so an empty list or map is written as null, like an absent one.

#include <string>
#include <vector>

#include "base/json.hpp"
#include "domain/domain.hpp"

namespace quorvane::domain {

void WriteJson(base::JsonWriter& w, const SenderID& v);
void WriteJson(base::JsonWriter& w, const Scope& v);
void WriteJson(base::JsonWriter& w, const AuthResults& v);
void WriteJson(base::JsonWriter& w, const Attachment& v);
void WriteJson(base::JsonWriter& w, const Envelope& v);
void WriteJson(base::JsonWriter& w, const Message& v);
void WriteJson(base::JsonWriter& w, const ClassifierScore& v);
void WriteJson(base::JsonWriter& w, const GreylistKey& v);
void WriteJson(base::JsonWriter& w, const GreylistRecord& v);
void WriteJson(base::JsonWriter& w, const GreylistResult& v);
void WriteJson(base::JsonWriter& w, const Decision& v);
void WriteJson(base::JsonWriter& w, const ReputationEntry& v);
void WriteJson(base::JsonWriter& w, const Signature& v);
void WriteJson(base::JsonWriter& w, const Model& v);
void WriteJson(base::JsonWriter& w, const EmbeddingHit& v);
void WriteJson(base::JsonWriter& w, const StoredMessage& v);
void WriteJson(base::JsonWriter& w, const MagicLinkToken& v);
void WriteJson(base::JsonWriter& w, const LLMVerdict& v);
void WriteJson(base::JsonWriter& w, const TrainOptions& v);
void WriteJson(base::JsonWriter& w, const TrainingSample& v);
void WriteJson(base::JsonWriter& w, const TrainingStats& v);
void WriteJson(base::JsonWriter& w, const TrainingRun& v);

// Field value helpers, for callers that write records of their own.
void WriteJsonTime(base::JsonWriter& w, const Time& t);                 // RFC 3339, up to 9 digits
void WriteJsonTime(base::JsonWriter& w, const std::optional<Time>& t);  // null when absent
void WriteJsonBytes(base::JsonWriter& w, const Bytes& b);               // standard Base64

// A top-level list of records: always an array ([] when empty), since the
// caller holds a result list rather than a record field.
template <class T>
void WriteJsonArray(base::JsonWriter& w, const std::vector<T>& items) {
  w.BeginArray();
  for (const auto& item : items) WriteJson(w, item);
  w.EndArray();
}

template <class T>
std::string ToJson(const T& v, bool indent = false) {
  base::JsonWriter w(indent);
  WriteJson(w, v);
  return w.Take();
}

template <class T>
std::string ToJson(const std::vector<T>& items, bool indent = false) {
  base::JsonWriter w(indent);
  WriteJsonArray(w, items);
  return w.Take();
}

}  // namespace quorvane::domain
