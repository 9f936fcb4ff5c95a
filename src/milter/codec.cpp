/*
 * Frames and unframes milter packets and converts their data to and from plain values. Framer
 * copies a stream into one buffer and hands out owned Packets. PacketReader hands out views into
 * its own buffer and can split a body packet into pieces. Both check the announced length before
 * they wait for the payload, so a frame with a bad length fails as soon as its four length bytes
 * arrive. The Decode functions parse the data of packets from the mail server, and the Encode
 * functions build the reply frames, always with a length that counts the command byte.
 */
#include "milter/codec.hpp"

#include <cstring>

#include <fmt/format.h>

namespace quorvane::milter {

using base::Fail;
using base::Result;
using base::Status;

// Reads the first four bytes as a big-endian number; the caller must pass at least four bytes.
uint32_t GetU32(std::string_view b) {
  return (uint32_t(uint8_t(b[0])) << 24) | (uint32_t(uint8_t(b[1])) << 16) | (uint32_t(uint8_t(b[2])) << 8) |
         uint32_t(uint8_t(b[3]));
}

void PutU32(std::string& out, uint32_t v) {
  out.push_back(char(v >> 24));
  out.push_back(char(v >> 16));
  out.push_back(char(v >> 8));
  out.push_back(char(v));
}

// The length includes the command byte, so a length of 0 cannot be a valid frame.
Status CheckLength(uint32_t len, uint32_t max_packet) {
  if (len == 0) return Fail("empty packet");
  if (len > max_packet) return Fail(fmt::format("packet of {} bytes exceeds the limit of {}", len, max_packet));
  return {};
}

// Forgets the bytes before pos once they are all consumed, or once they are
// most of a large buffer.
static void DropConsumed(std::string& buf, size_t& pos) {
  if (pos == buf.size()) {
    buf.clear();
    pos = 0;
  } else if (pos > 65536 && pos * 2 > buf.size()) {
    buf.erase(0, pos);
    pos = 0;
  }
}

Result<std::optional<Packet>> Framer::Next() {
  std::string_view rest(buf_.data() + pos_, buf_.size() - pos_);
  if (rest.size() < 4) return std::optional<Packet>{};
  uint32_t len = GetU32(rest);
  // The error path leaves pos_ where it is, so every later call returns the same error for the
  // same frame.
  if (auto st = CheckLength(len, max_); !st) return std::unexpected(st.error());
  // The four length bytes 00 00 00 03 followed by 'X', 'a' and 'b' yield command 'X' with data
  // "ab" and advance pos_ by 7.
  if (rest.size() - 4 < len) return std::optional<Packet>{};
  Packet p;
  p.Command = rest[4];
  p.Data.assign(rest.substr(5, len - 1));
  pos_ += 4 + size_t(len);
  DropConsumed(buf_, pos_);
  return std::optional<Packet>(std::move(p));
}

char* PacketReader::Space(size_t n) {
  // When every byte has been taken, the buffer is reused from its start rather than appended to.
  if (pos_ == end_) {
    pos_ = end_ = 0;
    // A buffer grown for one large command packet is not kept for the
    // connection's lifetime.
    if (buf_.size() > 4 * n && buf_.size() > (size_t{256} << 10)) buf_ = std::string();
  }
  // Unread bytes are moved to the front only when the free tail is too short, and the buffer grows
  // only if that move still leaves too little room; either step can invalidate the views held by
  // earlier Items.
  if (buf_.size() - end_ < n) {
    if (pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    if (buf_.size() - end_ < n) buf_.resize(end_ + n);
  }
  return buf_.data() + end_;
}

void PacketReader::Feed(std::string_view bytes) {
  if (bytes.empty()) return;
  std::memcpy(Space(bytes.size()), bytes.data(), bytes.size());
  Commit(bytes.size());
}

size_t PacketReader::Want() const {
  // Outside a packet, this counts the bytes still missing from the five-byte header of length and
  // command; inside one, it counts the payload bytes not yet buffered.
  if (!in_packet_) return Buffered() < 5 ? 5 - Buffered() : 0;
  return left_ > Buffered() ? left_ - Buffered() : 0;
}

Result<std::optional<PacketReader::Item>> PacketReader::Next(bool negotiated) {
  if (!in_packet_) {
    if (Buffered() < 4) return std::optional<Item>{};
    uint32_t len = GetU32(std::string_view(buf_.data() + pos_, 4));
    // A length no packet may have is refused before its command byte.
    if (auto st = CheckLength(len); !st) return std::unexpected(st.error());
    if (Buffered() < 5) return std::optional<Item>{};
    char command = buf_[pos_ + 4];
    // A refused frame is not consumed, so pos_ and in_packet_ stay as they were.
    if (!negotiated && command != cmd::OptNeg)
      return Fail(fmt::format("expected negotiation, got command 0x{:02x}", uint8_t(command)));
    uint32_t max = command == cmd::OptNeg ? MaxNegotiationPacket : command == cmd::Body ? MaxPacket : MaxCommandPacket;
    if (auto st = CheckLength(len, max); !st) return std::unexpected(st.error());
    pos_ += 5;
    in_packet_ = true;
    command_ = command;
    // left_ counts payload only, because len includes the command byte.
    left_ = len - 1;
  }
  // Items point into the buffer; it is only moved or reused by the next
  // Space, when the caller is done with them.
  std::string_view rest(buf_.data() + pos_, Buffered());
  Item it;
  it.Command = command_;
  if (rest.size() >= left_) {
    it.Data = rest.substr(0, left_);
    pos_ += left_;
    in_packet_ = false;
    left_ = 0;
    return std::optional<Item>(it);
  }
  // A body packet with an announced length of 11 carries 10 payload bytes; if only 4 of them are
  // buffered, a piece of 4 comes out and left_ drops to 6, and when the other 6 arrive they come
  // out as the whole item with IsPiece false. Packets of any other command wait until they are
  // complete.
  if (command_ != cmd::Body || rest.empty()) return std::optional<Item>{};
  // The bytes of a body packet so far go on at once.
  it.IsPiece = true;
  it.Data = rest;
  left_ -= rest.size();
  pos_ += rest.size();
  return std::optional<Item>(it);
}

Result<OptNeg> DecodeOptneg(std::string_view data) {
  // Extra bytes after the three numbers are ignored.
  if (data.size() < 12) return Fail("short negotiation packet");
  return OptNeg{GetU32(data.substr(0, 4)), GetU32(data.substr(4, 4)), GetU32(data.substr(8, 4))};
}

std::vector<std::string> SplitCstrings(std::string_view data) {
  std::vector<std::string> out;
  // Empty input gives an empty vector, and a trailing NUL does not add an empty string, but
  // "a\0\0b" gives "a", "" and "b".
  while (!data.empty()) {
    size_t z = data.find('\0');
    if (z == std::string_view::npos) {
      out.emplace_back(data);
      break;
    }
    out.emplace_back(data.substr(0, z));
    data.remove_prefix(z + 1);
  }
  return out;
}

// Reads one NUL-terminated string from the front of data.
static std::optional<std::string> TakeCstring(std::string_view& data) {
  size_t z = data.find('\0');
  if (z == std::string_view::npos) return std::nullopt;
  std::string s(data.substr(0, z));
  data.remove_prefix(z + 1);
  return s;
}

Result<ConnectInfo> DecodeConnect(std::string_view data) {
  ConnectInfo ci;
  auto host = TakeCstring(data);
  if (!host) return Fail("malformed connect packet");
  ci.Host = std::move(*host);
  if (data.empty()) return Fail("malformed connect packet");
  char fam = data[0];
  data.remove_prefix(1);
  switch (fam) {
    // The Unknown family carries no port or address, so the packet ends here.
    case 'U': ci.Family = Family::Unknown; return ci;
    case 'L': ci.Family = Family::Unix; break;
    case '4': ci.Family = Family::Inet4; break;
    case '6': ci.Family = Family::Inet6; break;
    default: return Fail("unknown protocol family in connect packet");
  }
  if (data.size() < 2) return Fail("malformed connect packet");
  // The port is two big-endian bytes.
  ci.Port = uint16_t((uint8_t(data[0]) << 8) | uint8_t(data[1]));
  data.remove_prefix(2);
  auto addr = TakeCstring(data);
  // An address with no NUL terminator takes the rest of the data.
  ci.Address = addr ? std::move(*addr) : std::string(data);
  return ci;
}

std::string StripAngle(std::string_view s) {
  if (s.size() >= 2 && s.front() == '<' && s.back() == '>') s = s.substr(1, s.size() - 2);
  return std::string(s);
}

Result<Address> DecodeAddress(std::string_view data) {
  auto parts = SplitCstrings(data);
  // This fails only for empty data, because any non-empty data yields at least one string.
  if (parts.empty()) return Fail("malformed address packet");
  Address a;
  a.Addr = StripAngle(parts[0]);
  a.Args.assign(parts.begin() + 1, parts.end());
  return a;
}

Result<std::pair<std::string, std::string>> DecodeHeader(std::string_view data) {
  auto name = TakeCstring(data);
  if (!name) return Fail("malformed header packet");
  std::string value;
  if (auto v = TakeCstring(data)) {
    value = std::move(*v);
  } else {
    // A value with no NUL terminator takes the rest of the data.
    value.assign(data);
  }
  return std::pair{std::move(*name), std::move(value)};
}

Result<Macros> DecodeMacros(std::string_view data) {
  if (data.empty()) return Fail("malformed macro packet");
  Macros m;
  m.Stage = data[0];
  auto parts = SplitCstrings(data.substr(1));
  // If the names and values are uneven in number, the last name has no value and is dropped.
  for (size_t i = 0; i + 1 < parts.size(); i += 2) m.Pairs.emplace_back(std::move(parts[i]), std::move(parts[i + 1]));
  return m;
}

std::string Encode(char command, std::string_view data) {
  std::string out;
  out.reserve(5 + data.size());
  // The length counts the command byte, so an empty payload is encoded as 00 00 00 01 followed by
  // the command.
  PutU32(out, uint32_t(data.size() + 1));
  out.push_back(command);
  out.append(data);
  return out;
}

// A NUL inside a value would end it early on the wire and shift the next
// field, so it is dropped.
static void AppendCstring(std::string& out, std::string_view s) {
  for (char c : s)
    if (c != '\0') out.push_back(c);
  out.push_back('\0');
}

std::string EncodeOptneg(uint32_t version, uint32_t actions, uint32_t protocol) {
  std::string d;
  PutU32(d, version);
  PutU32(d, actions);
  PutU32(d, protocol);
  return Encode(reply::OptNeg, d);
}

std::string EncodeAddHeader(std::string_view name, std::string_view value) {
  std::string d;
  AppendCstring(d, name);
  AppendCstring(d, value);
  return Encode(reply::AddHeader, d);
}

namespace {

// The change and insert replies share one form: index, name, value.
std::string EncodeIndexedHeader(char code, uint32_t index, std::string_view name, std::string_view value) {
  // The index goes first as a big-endian number, followed by the name and the value, each
  // NUL-terminated.
  std::string d;
  PutU32(d, index);
  AppendCstring(d, name);
  AppendCstring(d, value);
  return Encode(code, d);
}

}  // namespace

std::string EncodeChangeHeader(uint32_t index, std::string_view name, std::string_view value) {
  return EncodeIndexedHeader(reply::ChangeHeader, index, name, value);
}

std::string EncodeInsertHeader(uint32_t index, std::string_view name, std::string_view value) {
  return EncodeIndexedHeader(reply::InsertHeader, index, name, value);
}

std::string EncodeQuarantine(std::string_view reason) {
  std::string d;
  AppendCstring(d, reason);
  return Encode(reply::Quarantine, d);
}

}  // namespace quorvane::milter
