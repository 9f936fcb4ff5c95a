/*
 * Builds the packets a mail server sends to a milter filter and decodes the filter's replies. Each
 * Encode function assembles a payload of NUL-terminated strings, plus fixed binary fields where
 * the packet has them, and passes it to milter::Encode with the command code for framing.
 * DecodeReply turns a received packet into a Reply, filling only the fields its code carries.
 * IsFinal and ReplyName classify a reply code.
 */
#include "wire.hpp"

#include <fmt/format.h>

namespace quorvane::milterload {

using base::Fail;
namespace reply = milter::reply;

namespace {

// Appends s and then one NUL byte, the string form every payload below is built from.
void Cstr(std::string& out, std::string_view s) {
  out.append(s);
  out.push_back('\0');
}

}  // namespace

std::string EncodeConnect(std::string_view host, std::string_view ip, uint16_t port) {
  std::string d;
  Cstr(d, host);
  // The family byte is '6' when the address contains a colon, otherwise '4'; the port follows as
  // two bytes, high byte first.
  d.push_back(ip.find(':') != std::string_view::npos ? '6' : '4');
  d.push_back(char(port >> 8));
  d.push_back(char(port & 0xff));
  Cstr(d, ip);
  return milter::Encode(milter::cmd::Connect, d);
}

std::string EncodeHelo(std::string_view name) {
  std::string d;
  Cstr(d, name);
  return milter::Encode(milter::cmd::Helo, d);
}

// The address is wrapped in angle brackets before its NUL, so "a@b" becomes "<a@b>\0". Each ESMTP
// argument then follows as its own NUL-terminated string, and the caller's command code decides
// whether this is MAIL or RCPT.
std::string EncodeAddress(char command, std::string_view addr, const std::vector<std::string>& args) {
  std::string d = "<";
  d.append(addr);
  d.push_back('>');
  d.push_back('\0');
  for (const auto& a : args) Cstr(d, a);
  return milter::Encode(command, d);
}

std::string EncodeHeader(std::string_view name, std::string_view value) {
  std::string d;
  Cstr(d, name);
  Cstr(d, value);
  return milter::Encode(milter::cmd::Header, d);
}

std::string EncodeMacros(char stage, const std::vector<std::pair<std::string, std::string>>& pairs) {
  // The stage byte comes first, followed by alternating key and value strings.
  std::string d(1, stage);
  for (const auto& [k, v] : pairs) {
    Cstr(d, k);
    Cstr(d, v);
  }
  return milter::Encode(milter::cmd::Macro, d);
}

base::Result<Reply> DecodeReply(const milter::Packet& p) {
  // Code always holds the packet's command; Index, Name and Value keep their defaults unless the
  // case below sets them.
  Reply r;
  r.Code = p.Command;
  std::string_view d = p.Data;
  switch (p.Command) {
    case reply::AddHeader: {
      auto parts = milter::SplitCstrings(d);
      // Fewer than two strings fails; any strings after the first two are ignored.
      if (parts.size() < 2) return Fail("malformed add-header request");
      r.Name = std::move(parts[0]);
      r.Value = std::move(parts[1]);
      return r;
    }
    case reply::ChangeHeader:
    case reply::InsertHeader: {
      // The first four bytes are the index; shorter payloads fail here, before substr and GetU32
      // read them.
      if (d.size() < 4) return Fail(fmt::format("malformed header request '{}'", p.Command));
      r.Index = milter::GetU32(d.substr(0, 4));
      auto parts = milter::SplitCstrings(d.substr(4));
      if (parts.size() < 2) return Fail(fmt::format("malformed header request '{}'", p.Command));
      r.Name = std::move(parts[0]);
      r.Value = std::move(parts[1]);
      return r;
    }
    case reply::Quarantine: {
      auto parts = milter::SplitCstrings(d);
      // An empty payload leaves the reason empty rather than failing.
      if (!parts.empty()) r.Value = std::move(parts[0]);
      return r;
    }
    case reply::OptNeg:
    case reply::Accept:
    case reply::Continue:
    case reply::Discard:
    case reply::Reject:
    case reply::TempFail:
    case 'y':  // a reply code with text
    case 'p':  // progress
      // These codes keep their payload as raw bytes, NULs included.
      r.Value.assign(d);
      return r;
    // Any other code fails, and its byte is printed as two hex digits.
    default: return Fail(fmt::format("unexpected reply code 0x{:02x}", uint8_t(p.Command)));
  }
}

// Progress, option negotiation and the modification codes return false.
bool IsFinal(char code) {
  return code == reply::Accept || code == reply::Continue || code == reply::Discard || code == reply::Reject ||
         code == reply::TempFail || code == 'y';
}

std::string_view ReplyName(char code) {
  switch (code) {
    case reply::Accept: return "accept";
    case reply::Continue: return "continue";
    case reply::Discard: return "discard";
    case reply::Reject: return "reject";
    case reply::TempFail: return "tempfail";
    case 'y': return "replycode";
    default: return "other";
  }
}

}  // namespace quorvane::milterload
