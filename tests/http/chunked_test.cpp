/*
 * Tests a chunked transfer-coding decoder by feeding it input in slices, the way a connection
 * would, and checking the final state, the decoded body and how much input it keeps between
 * offers. Each input is decoded whole and again one byte at a time, and both runs must give the
 * same outcome. Limits cover the body size and a head budget that the trailer shares with the
 * request head. Further tests check that the body never outgrows its limit and that oversized
 * lines are refused early.
 */
#include "http/chunked.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace quorvane::http {
namespace {

using State = ChunkedBody::State;

// The defaults allow a 1000-byte body and a 32 KiB, 100-field head, of which the request head has
// already used 40 bytes and 2 fields; trailers may spend only the rest.
ChunkedBody::Limits Lim(size_t body = 1000, size_t head_bytes = 32u << 10, size_t head_fields = 100,
                        size_t used_bytes = 40, size_t used_fields = 2) {
  return {.Body = body,
          .HeadBytes = head_bytes,
          .HeadFields = head_fields,
          .UsedBytes = used_bytes,
          .UsedFields = used_fields};
}

// Offers `in` as a server would, `step` bytes at a time, keeping what the
// decoder leaves for the next offer. Returns the final state, the body, the
// most held back for a later offer and how much was offered.
struct Fed {
  State St;
  std::string Body;
  size_t MaxHeld = 0;
  size_t Offered = 0;
};
// Each `Put` returns how many bytes of `held` it consumed, and only those are erased. The tail it
// leaves is kept and re-offered with the next slice, so `MaxHeld` measures what the decoder would
// not consume yet.
Fed Feed(const ChunkedBody::Limits& lim, std::string_view in, size_t step) {
  ChunkedBody dec(lim);
  Fed out{State::More, {}};
  std::string held;
  // Stops as soon as the decoder leaves `More`, so `Offered` shows how far into the input a
  // refusal came.
  while (dec.state() == State::More && out.Offered < in.size()) {
    size_t n = std::min(step, in.size() - out.Offered);
    held.append(in.substr(out.Offered, n));
    out.Offered += n;
    held.erase(0, dec.Put(held, out.Body));
    // Measured only while more input is wanted; after a refusal the leftover no longer matters.
    if (dec.state() == State::More) out.MaxHeld = std::max(out.MaxHeld, held.size());
  }
  out.St = dec.state();
  return out;
}

// Trailer bytes are charged against what the head left, counting the line with its CRLF. For
// example, "A: b\r\n" is 6 bytes: with 94 already used, 94+6 reaches the limit of 100 exactly and
// decodes; with 95 it is over. Fields work the same way: 98 used plus two fields is 100, and a
// third field is refused.
TEST(ChunkedBody, DecodesAndRefusesByTheCase) {
  struct Case {
    const char* Name;
    std::string In;
    ChunkedBody::Limits L;
    State Want;
    std::string Body;  // when Done
  } cases[] = {
      {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", Lim(), State::Done, "hello world"},
      {"upper-case hex and leading zeros", "00A\r\n0123456789\r\n000\r\n\r\n", Lim(), State::Done, "0123456789"},
      {"extensions", "5 ; a = b;c=\"q\\\"x;\"\r\nhello\r\n0;last\r\n\r\n", Lim(), State::Done, "hello"},
      {"trailer fields", "1\r\nx\r\n0\r\nA: b\r\nC-D:\te \r\n\r\n", Lim(), State::Done, "x"},
      {"unfinished", "5\r\nhel", Lim(), State::More, ""},
      {"trailer fields at the limit with the head's", "0\r\nA: b\r\nB: c\r\n\r\n", Lim(1000, 32768, 100, 40, 98),
       State::Done, ""},
      {"one trailer field too many with the head's", "0\r\nA: b\r\nB: c\r\nC: d\r\n\r\n", Lim(1000, 32768, 100, 40, 98),
       State::HeadTooLarge, ""},
      {"trailer bytes past what the head left", "0\r\nA: " + std::string(50, 'v') + "\r\n\r\n",
       Lim(1000, 100, 100, 60, 2), State::HeadTooLarge, ""},
      {"unfinished trailer line past what the head left", "0\r\nA: " + std::string(200, 'v'),
       Lim(1000, 100, 100, 60, 2), State::HeadTooLarge, ""},
      // The empty line that ends the trailer costs nothing, however it comes.
      {"the last chunk with one byte of the head's limit left", "0\r\n\r\n", Lim(1000, 100, 100, 99, 2), State::Done,
       ""},
      {"the last chunk with nothing of the head's limit left", "0\r\n\r\n", Lim(1000, 100, 100, 100, 2), State::Done,
       ""},
      {"a trailer field that takes what the head left", "0\r\nA: b\r\n\r\n", Lim(1000, 100, 100, 94, 2), State::Done,
       ""},
      {"a trailer field one byte over what the head left", "0\r\nA: b\r\n\r\n", Lim(1000, 100, 100, 95, 2),
       State::HeadTooLarge, ""},
      {"a carriage return alone in a trailer line past what the head left",
       "0\r\nA: " + std::string(50, 'v') + "\rX\r\n\r\n", Lim(1000, 100, 100, 60, 2), State::HeadTooLarge, ""},
      {"a carriage return alone in a trailer line within the limits", "0\r\nA: b\rX\r\n\r\n", Lim(), State::Malformed,
       ""},
      {"a trailer field longer than a head's field may be", "0\r\nX-T: " + std::string(70000, 'a') + "\r\n\r\n",
       Lim(1000, 1 << 20, 100, 40, 2), State::HeadTooLarge, ""},
      {"trailer line without a colon", "0\r\nno colon\r\n\r\n", Lim(), State::Malformed, ""},
      {"folded trailer line", "0\r\nA: b\r\n c\r\n\r\n", Lim(), State::Malformed, ""},
      {"control character in a trailer value", std::string("0\r\nA: b\x01\r\n\r\n"), Lim(), State::Malformed, ""},
      {"size line with a long extension", "1;e=" + std::string(2000, 'a') + "\r\nx\r\n0\r\n\r\n", Lim(),
       State::Malformed, ""},
      {"size line without an end", "1;e=" + std::string(100000, 'a'), Lim(), State::Malformed, ""},
      {"no digits", "\r\n\r\n", Lim(), State::Malformed, ""},
      {"not hex", "g\r\nx\r\n0\r\n\r\n", Lim(), State::Malformed, ""},
      {"a sign", "+1\r\nx\r\n0\r\n\r\n", Lim(), State::Malformed, ""},
      {"blank after the size", "1 \r\nx\r\n0\r\n\r\n", Lim(), State::Malformed, ""},
      {"bare line feed", "1\nx\r\n0\r\n\r\n", Lim(), State::Malformed, ""},
      {"carriage return alone", "1\rx\r\n0\r\n\r\n", Lim(), State::Malformed, ""},
      {"extension without a name", "1;=a\r\nx\r\n0\r\n\r\n", Lim(), State::Malformed, ""},
      {"unclosed quoted extension", "1;a=\"b\r\nx\r\n0\r\n\r\n", Lim(), State::Malformed, ""},
      {"size beyond 64 bits", "10000000000000000\r\n", Lim(), State::Malformed, ""},
      {"data longer than its size", "1\r\nxy\r\n0\r\n\r\n", Lim(), State::Malformed, ""},
      {"one chunk over the body limit", "5\r\nhello\r\n0\r\n\r\n", Lim(4), State::TooLarge, ""},
      {"chunks together over the body limit", "3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n", Lim(5), State::TooLarge, ""},
      {"the largest size over the body limit", "ffffffffffffffff\r\n", Lim(), State::TooLarge, ""},
  };
  // The digit string "10000000000000000" is 2^64 and cannot fit, so it is malformed.
  // "ffffffffffffffff" does fit, so it is refused only for passing the body limit.
  for (const auto& c : cases) {
    // All at once, and a byte at a time: the same outcome.
    for (size_t step : {c.In.size(), size_t{1}}) {
      // Splitting into single bytes checks that a CRLF, an extension or a hex size split across
      // offers is decoded the same as when it arrives whole.
      SCOPED_TRACE(std::string(c.Name) + (step == 1 ? ", byte by byte" : ", at once"));
      auto got = Feed(c.L, c.In, step);
      EXPECT_EQ(got.St, c.Want);
      if (c.Want == State::Done) {
        EXPECT_EQ(got.Body, c.Body);
      }
    }
  }
}

// A body's memory stays within its limit, which is what it is counted at,
// whatever the size of its chunks and of the reads that bring them.
TEST(ChunkedBody, TheBodyHoldsNoMoreThanItsLimit) {
  std::string in;
  // Hex 64 is 100, so ten chunks of 100 bytes fill the 1000-byte limit exactly and must still
  // decode as Done.
  for (int i = 0; i < 10; ++i) in += "64\r\n" + std::string(100, static_cast<char>('a' + i)) + "\r\n";
  in += "0\r\n\r\n";
  for (size_t step : {in.size(), size_t{1}, size_t{37}}) {
    SCOPED_TRACE(step);
    auto got = Feed(Lim(1000), in, step);
    EXPECT_EQ(got.St, State::Done);
    EXPECT_EQ(got.Body.size(), 1000u);
    // Capacity must stay within the limit too, so the body may not be grown by doubling past it,
    // whether it is fed all at once, a byte at a time or 37 bytes at a time.
    EXPECT_LE(got.Body.capacity(), 1000u);
  }
}

// Each case is fed in 16 KiB reads, and the decoder must keep at most one line's worth between
// reads instead of piling up unconsumed input.
TEST(ChunkedBody, HoldsBackNoMoreThanOneBoundedLine) {
  constexpr size_t read = 16384;
  // About 20 MB of 6-byte fields; only the head's byte or field budget can stop it.
  std::string trailer_flood = "1\r\nx\r\n0\r\n";
  while (trailer_flood.size() < (20u << 20)) trailer_flood += "a: b\r\n";
  std::string trailer_fields = "1\r\nx\r\n0\r\n";
  // Each line is 28 + 300 + 2 = 330 bytes. The whole input is about 30000 bytes, far under the 1
  // MiB byte limit, so only the field count, 2 of 10 already used, can cause the refusal.
  while (trailer_fields.size() < 30000)
    trailer_fields += "abcdefghijklmnopqrstuvwxyz: " + std::string(300, 'v') + "\r\n";
  struct Case {
    const char* Name;
    std::string In;
    ChunkedBody::Limits L;
    State Want;
    size_t MaxHeld;  // held back for the next offer
  } cases[] = {
      {"a chunk-size line that never ends", "1;e=" + std::string(100u << 20, 'a'), Lim(), State::Malformed,
       ChunkedBody::MaxSizeLine},
      {"20 MB of short trailer fields", trailer_flood, Lim(), State::HeadTooLarge, 1000},
      {"long trailer fields under a large head limit", trailer_fields, Lim(1000, 1 << 20, 10, 40, 2),
       State::HeadTooLarge, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto got = Feed(c.L, c.In, read);
    EXPECT_EQ(got.St, c.Want);
    // A size line longer than `MaxSizeLine` must be refused without being held whole.
    EXPECT_LE(got.MaxHeld, c.MaxHeld);
    // Refused as soon as the limit is passed, long before the end.
    EXPECT_LE(got.Offered, c.L.HeadBytes + read);
  }
}

}  // namespace
}  // namespace quorvane::http
