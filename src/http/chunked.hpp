#pragma once
// The body of a request sent in chunks, decoded as it arrives. Each line (a
// chunk-size line or a trailer field) is taken as soon as it is complete, so
// what waits in the read buffer is at most one unfinished line: a chunk-size
// line is bounded by a small limit of its own, and the trailer is counted
// against what is left of the head's limits, as its fields are header fields
// sent late. Trailer fields are checked and dropped: no handler reads them.
// Private to the http library.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane::http {

class ChunkedBody {
 public:
  enum class State { More, Done, Malformed, TooLarge, HeadTooLarge };

  struct Limits {
    size_t Body = 0;        // bytes of chunk data in all
    size_t HeadBytes = 0;   // head and trailer lines together
    size_t HeadFields = 0;  // header and trailer fields together
    size_t UsedBytes = 0;   // taken by the head already
    size_t UsedFields = 0;  // the head's own fields
  };
  // Longest chunk-size line, extensions and line end included.
  static constexpr size_t MaxSizeLine = 1024;
  // Longest trailer field line; the head holds none longer either.
  static constexpr size_t MaxFieldLine = 64u << 10;

  explicit ChunkedBody(const Limits& limits)
      : body_limit_(limits.Body),
        bytes_left_(limits.HeadBytes > limits.UsedBytes ? limits.HeadBytes - limits.UsedBytes : 0),
        fields_left_(limits.HeadFields > limits.UsedFields ? limits.HeadFields - limits.UsedFields : 0) {}

  // Decodes from the front of `in`, appending chunk data to `body`; returns
  // how many bytes were taken (the rest must be offered again with more
  // behind it). Once the state is other than More, nothing more is taken.
  size_t Put(std::string_view in, std::string& body);
  State state() const { return state_; }

 private:
  enum class Phase { SizeLine, Data, DataEnd, Trailer };
  // Each takes one complete line, without its CRLF; a line it refuses sets
  // the state.
  void TakeSizeLine(std::string_view line);
  void TakeTrailerLine(std::string_view line);
  bool TrailerTooLarge(size_t least) const;

  size_t body_limit_;
  size_t bytes_left_;   // for the trailer
  size_t fields_left_;  // for the trailer
  Phase phase_ = Phase::SizeLine;
  State state_ = State::More;
  uint64_t left_ = 0;  // of the current chunk's data
  size_t body_ = 0;
  size_t head_bytes_ = 0;   // of the trailer lines taken
  size_t head_fields_ = 0;  // of the trailer
};

}  // namespace quorvane::http
