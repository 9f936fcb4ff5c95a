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

void write_json(base::JsonWriter& w, const SenderID& v);
void write_json(base::JsonWriter& w, const Scope& v);
void write_json(base::JsonWriter& w, const AuthResults& v);
void write_json(base::JsonWriter& w, const Attachment& v);
void write_json(base::JsonWriter& w, const Envelope& v);
void write_json(base::JsonWriter& w, const Message& v);
void write_json(base::JsonWriter& w, const ClassifierScore& v);
void write_json(base::JsonWriter& w, const GreylistKey& v);
void write_json(base::JsonWriter& w, const GreylistRecord& v);
void write_json(base::JsonWriter& w, const GreylistResult& v);
void write_json(base::JsonWriter& w, const Decision& v);
void write_json(base::JsonWriter& w, const ReputationEntry& v);
void write_json(base::JsonWriter& w, const Signature& v);
void write_json(base::JsonWriter& w, const Model& v);
void write_json(base::JsonWriter& w, const EmbeddingHit& v);
void write_json(base::JsonWriter& w, const StoredMessage& v);
void write_json(base::JsonWriter& w, const MagicLinkToken& v);
void write_json(base::JsonWriter& w, const LLMVerdict& v);
void write_json(base::JsonWriter& w, const TrainOptions& v);
void write_json(base::JsonWriter& w, const TrainingSample& v);
void write_json(base::JsonWriter& w, const TrainingStats& v);
void write_json(base::JsonWriter& w, const TrainingRun& v);

// Field value helpers, for callers that write records of their own.
void write_json_time(base::JsonWriter& w, const Time& t);                 // RFC 3339, up to 9 digits
void write_json_time(base::JsonWriter& w, const std::optional<Time>& t);  // null when absent
void write_json_bytes(base::JsonWriter& w, const Bytes& b);               // standard Base64

// A top-level list of records: always an array ([] when empty), since the
// caller holds a result list rather than a record field.
template <class T>
void write_json_array(base::JsonWriter& w, const std::vector<T>& items) {
  w.begin_array();
  for (const auto& item : items) write_json(w, item);
  w.end_array();
}

template <class T>
std::string to_json(const T& v, bool indent = false) {
  base::JsonWriter w(indent);
  write_json(w, v);
  return w.take();
}

template <class T>
std::string to_json(const std::vector<T>& items, bool indent = false) {
  base::JsonWriter w(indent);
  write_json_array(w, items);
  return w.take();
}

}  // namespace quorvane::domain
