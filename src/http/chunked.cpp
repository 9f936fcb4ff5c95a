#include "http/chunked.hpp"

#include <algorithm>
#include <limits>

namespace quorvane::http {

namespace {

bool IsTchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void SkipBlanks(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

bool TakeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && IsTchar(static_cast<unsigned char>(s[n]))) ++n;
  s.remove_prefix(n);
  return n > 0;
}

bool TakeQuoted(std::string_view& s) {
  if (s.empty() || s.front() != '"') return false;
  for (size_t i = 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    if (c == '\\') {
      if (++i == s.size()) return false;
      c = static_cast<unsigned char>(s[i]);
      if (c != '\t' && (c < 0x20 || c == 0x7f)) return false;
    } else if (c != '\t' && (c < 0x20 || c == 0x7f)) {
      return false;
    }
  }
  return false;
}

// chunk-ext = *( BWS ";" BWS ext-name [ BWS "=" BWS ext-val ] )
bool ValidExtensions(std::string_view s) {
  while (!s.empty()) {
    SkipBlanks(s);
    if (s.empty() || s.front() != ';') return false;
    s.remove_prefix(1);
    SkipBlanks(s);
    if (!TakeToken(s)) return false;
    std::string_view rest = s;
    SkipBlanks(rest);
    if (!rest.empty() && rest.front() == '=') {
      rest.remove_prefix(1);
      SkipBlanks(rest);
      if (!TakeToken(rest) && !TakeQuoted(rest)) return false;
      s = rest;
    }
  }
  return true;
}

// Makes room for `need` bytes in all. The room grows by doubling but never
// past `limit` (need is within it), so a body's memory stays within what it
// is counted at; a string asked to grow in place could be given more.
void Reserve(std::string& body, size_t need, size_t limit) {
  if (body.capacity() >= need) return;
  std::string bigger;
  bigger.reserve(std::max(need, std::min(body.capacity() * 2, limit)));
  bigger.append(body);
  body.swap(bigger);
}

}  // namespace

// Whether a trailer line of at least `least` bytes, line end included,
// passes what is left of the head's limits.
bool ChunkedBody::TrailerTooLarge(size_t least) const {
  return least > MaxFieldLine || least > bytes_left_ - std::min(head_bytes_, bytes_left_);
}

size_t ChunkedBody::Put(std::string_view in, std::string& body) {
  size_t taken = 0;
  while (state_ == State::More && taken < in.size()) {
    std::string_view rest = in.substr(taken);
    if (phase_ == Phase::Data) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left_, rest.size()));
      Reserve(body, body.size() + n, body_limit_);
      body.append(rest.data(), n);
      left_ -= n;
      taken += n;
      if (left_ == 0) phase_ = Phase::DataEnd;
      continue;
    }
    if (phase_ == Phase::DataEnd) {
      if (rest.size() < 2) break;
      if (rest[0] != '\r' || rest[1] != '\n') {
        state_ = State::Malformed;
        break;
      }
      taken += 2;
      phase_ = Phase::SizeLine;
      continue;
    }
    // A line: the chunk-size line or a trailer field.
    size_t cr = rest.find('\r');
    if (cr == std::string_view::npos || cr + 1 == rest.size()) {
      // Unfinished: what it may grow to is bounded here, not by the sender.
      // A trailer line is judged by the least it can come to, so that it is
      // refused as soon as it must be and never sooner (a lone CR may be the
      // start of the empty line that ends the trailer, which costs nothing).
      if (phase_ == Phase::SizeLine) {
        if (rest.size() >= MaxSizeLine) state_ = State::Malformed;
      } else if (rest != "\r" && TrailerTooLarge(rest.size() + (cr == std::string_view::npos ? 2 : 1))) {
        state_ = State::HeadTooLarge;
      }
      break;
    }
    if (rest[cr + 1] != '\n') {
      // As the same bytes would have been judged had they come one by one.
      state_ = phase_ == Phase::Trailer && cr > 0 && TrailerTooLarge(cr + 2) ? State::HeadTooLarge : State::Malformed;
      break;
    }
    std::string_view line = rest.substr(0, cr);
    taken += cr + 2;
    if (phase_ == Phase::SizeLine) {
      if (cr + 2 > MaxSizeLine) {
        state_ = State::Malformed;
        break;
      }
      TakeSizeLine(line);
    } else {
      TakeTrailerLine(line);
    }
  }
  return taken;
}

void ChunkedBody::TakeSizeLine(std::string_view line) {
  uint64_t size = 0;
  size_t digits = 0;
  for (; digits < line.size(); ++digits) {
    int d = HexDigit(line[digits]);
    if (d < 0) break;
    if (size > (std::numeric_limits<uint64_t>::max() >> 4)) {
      state_ = State::Malformed;
      return;
    }
    size = (size << 4) | static_cast<uint64_t>(d);
  }
  if (digits == 0 || !ValidExtensions(line.substr(digits))) {
    state_ = State::Malformed;
    return;
  }
  if (size == 0) {
    phase_ = Phase::Trailer;
    return;
  }
  if (size > body_limit_ - body_) {
    state_ = State::TooLarge;
    return;
  }
  body_ += static_cast<size_t>(size);
  left_ = size;
  phase_ = Phase::Data;
}

void ChunkedBody::TakeTrailerLine(std::string_view line) {
  if (line.empty()) {
    state_ = State::Done;
    return;
  }
  if (TrailerTooLarge(line.size() + 2) || ++head_fields_ > fields_left_) {
    state_ = State::HeadTooLarge;
    return;
  }
  head_bytes_ += line.size() + 2;
  // field-name ":" OWS field-value OWS; a folded line is not taken.
  std::string_view s = line;
  if (!TakeToken(s) || s.empty() || s.front() != ':') {
    state_ = State::Malformed;
    return;
  }
  for (char ch : s.substr(1)) {
    auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c == 0x7f)) {
      state_ = State::Malformed;
      return;
    }
  }
}

}  // namespace quorvane::http
