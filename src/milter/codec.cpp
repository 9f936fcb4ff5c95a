#include "milter/codec.hpp"

#include <fmt/format.h>

namespace quorvane::milter {

using base::fail;
using base::Result;
using base::Status;

uint32_t get_u32(std::string_view b) {
  return (uint32_t(uint8_t(b[0])) << 24) | (uint32_t(uint8_t(b[1])) << 16) | (uint32_t(uint8_t(b[2])) << 8) |
         uint32_t(uint8_t(b[3]));
}

void put_u32(std::string& out, uint32_t v) {
  out.push_back(char(v >> 24));
  out.push_back(char(v >> 16));
  out.push_back(char(v >> 8));
  out.push_back(char(v));
}

Status check_length(uint32_t len, uint32_t max_packet) {
  if (len == 0) return fail("empty packet");
  if (len > max_packet) return fail(fmt::format("packet of {} bytes exceeds the limit of {}", len, max_packet));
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

Result<std::optional<Packet>> Framer::next() {
  std::string_view rest(buf_.data() + pos_, buf_.size() - pos_);
  if (rest.size() < 4) return std::optional<Packet>{};
  uint32_t len = get_u32(rest);
  if (auto st = check_length(len, max_); !st) return std::unexpected(st.error());
  if (rest.size() - 4 < len) return std::optional<Packet>{};
  Packet p;
  p.command = rest[4];
  p.data.assign(rest.substr(5, len - 1));
  pos_ += 4 + size_t(len);
  DropConsumed(buf_, pos_);
  return std::optional<Packet>(std::move(p));
}

void PacketReader::Consume(size_t n) {
  pos_ += n;
  DropConsumed(buf_, pos_);
}

void PacketReader::Feed(std::string_view bytes) {
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  buf_.append(bytes);
}

size_t PacketReader::Want() const {
  if (!in_packet_) return buffered() < 5 ? 5 - buffered() : 0;
  return left_ > buffered() ? left_ - buffered() : 0;
}

Result<std::optional<PacketReader::Item>> PacketReader::Next(bool negotiated) {
  if (!in_packet_) {
    if (buffered() < 4) return std::optional<Item>{};
    uint32_t len = get_u32(std::string_view(buf_.data() + pos_, 4));
    // A length no packet may have is refused before its command byte.
    if (auto st = check_length(len); !st) return std::unexpected(st.error());
    if (buffered() < 5) return std::optional<Item>{};
    char command = buf_[pos_ + 4];
    if (!negotiated && command != cmd::OptNeg)
      return fail(fmt::format("expected negotiation, got command 0x{:02x}", uint8_t(command)));
    uint32_t max = command == cmd::OptNeg ? kMaxNegotiationPacket
                   : command == cmd::Body ? kMaxPacket
                                          : kMaxCommandPacket;
    if (auto st = check_length(len, max); !st) return std::unexpected(st.error());
    Consume(5);
    in_packet_ = true;
    command_ = command;
    left_ = len - 1;
  }
  std::string_view rest(buf_.data() + pos_, buffered());
  if (rest.size() >= left_) {
    Item it;
    it.packet.command = command_;
    it.packet.data.assign(rest.substr(0, left_));
    Consume(left_);
    in_packet_ = false;
    left_ = 0;
    return std::optional<Item>(std::move(it));
  }
  if (command_ != cmd::Body || rest.empty()) return std::optional<Item>{};
  // The bytes of a body packet so far go on at once; the buffer is emptied
  // by the caller's next Feed.
  Item it;
  it.is_piece = true;
  it.piece = rest;
  left_ -= rest.size();
  pos_ += rest.size();
  return std::optional<Item>(std::move(it));
}

Result<OptNeg> decode_optneg(std::string_view data) {
  if (data.size() < 12) return fail("short negotiation packet");
  return OptNeg{get_u32(data.substr(0, 4)), get_u32(data.substr(4, 4)), get_u32(data.substr(8, 4))};
}

std::vector<std::string> split_cstrings(std::string_view data) {
  std::vector<std::string> out;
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
static std::optional<std::string> take_cstring(std::string_view& data) {
  size_t z = data.find('\0');
  if (z == std::string_view::npos) return std::nullopt;
  std::string s(data.substr(0, z));
  data.remove_prefix(z + 1);
  return s;
}

Result<ConnectInfo> decode_connect(std::string_view data) {
  ConnectInfo ci;
  auto host = take_cstring(data);
  if (!host) return fail("malformed connect packet");
  ci.host = std::move(*host);
  if (data.empty()) return fail("malformed connect packet");
  char fam = data[0];
  data.remove_prefix(1);
  switch (fam) {
    case 'U': ci.family = Family::Unknown; return ci;
    case 'L': ci.family = Family::Unix; break;
    case '4': ci.family = Family::Inet4; break;
    case '6': ci.family = Family::Inet6; break;
    default: return fail("unknown protocol family in connect packet");
  }
  if (data.size() < 2) return fail("malformed connect packet");
  ci.port = uint16_t((uint8_t(data[0]) << 8) | uint8_t(data[1]));
  data.remove_prefix(2);
  auto addr = take_cstring(data);
  ci.address = addr ? std::move(*addr) : std::string(data);
  return ci;
}

std::string strip_angle(std::string_view s) {
  if (s.size() >= 2 && s.front() == '<' && s.back() == '>') s = s.substr(1, s.size() - 2);
  return std::string(s);
}

Result<Address> decode_address(std::string_view data) {
  auto parts = split_cstrings(data);
  if (parts.empty()) return fail("malformed address packet");
  Address a;
  a.addr = strip_angle(parts[0]);
  a.args.assign(parts.begin() + 1, parts.end());
  return a;
}

Result<std::pair<std::string, std::string>> decode_header(std::string_view data) {
  auto name = take_cstring(data);
  if (!name) return fail("malformed header packet");
  std::string value;
  if (auto v = take_cstring(data)) {
    value = std::move(*v);
  } else {
    value.assign(data);
  }
  return std::pair{std::move(*name), std::move(value)};
}

Result<Macros> decode_macros(std::string_view data) {
  if (data.empty()) return fail("malformed macro packet");
  Macros m;
  m.stage = data[0];
  auto parts = split_cstrings(data.substr(1));
  for (size_t i = 0; i + 1 < parts.size(); i += 2) m.pairs.emplace_back(std::move(parts[i]), std::move(parts[i + 1]));
  return m;
}

std::string encode(char command, std::string_view data) {
  std::string out;
  out.reserve(5 + data.size());
  put_u32(out, uint32_t(data.size() + 1));
  out.push_back(command);
  out.append(data);
  return out;
}

// A NUL inside a value would end it early on the wire and shift the next
// field, so it is dropped.
static void append_cstring(std::string& out, std::string_view s) {
  for (char c : s)
    if (c != '\0') out.push_back(c);
  out.push_back('\0');
}

std::string encode_optneg(uint32_t version, uint32_t actions, uint32_t protocol) {
  std::string d;
  put_u32(d, version);
  put_u32(d, actions);
  put_u32(d, protocol);
  return encode(reply::OptNeg, d);
}

std::string encode_add_header(std::string_view name, std::string_view value) {
  std::string d;
  append_cstring(d, name);
  append_cstring(d, value);
  return encode(reply::AddHeader, d);
}

std::string encode_change_header(uint32_t index, std::string_view name, std::string_view value) {
  std::string d;
  put_u32(d, index);
  append_cstring(d, name);
  append_cstring(d, value);
  return encode(reply::ChangeHeader, d);
}

std::string encode_insert_header(uint32_t index, std::string_view name, std::string_view value) {
  std::string d;
  put_u32(d, index);
  append_cstring(d, name);
  append_cstring(d, value);
  return encode(reply::InsertHeader, d);
}

std::string encode_quarantine(std::string_view reason) {
  std::string d;
  append_cstring(d, reason);
  return encode(reply::Quarantine, d);
}

}  // namespace quorvane::milter
