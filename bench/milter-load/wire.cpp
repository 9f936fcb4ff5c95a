#include "wire.hpp"

#include <fmt/format.h>

namespace quorvane::milterload {

using base::fail;
namespace reply = milter::reply;

namespace {

void cstr(std::string& out, std::string_view s) {
  out.append(s);
  out.push_back('\0');
}

}  // namespace

std::string encode_connect(std::string_view host, std::string_view ip, uint16_t port) {
  std::string d;
  cstr(d, host);
  d.push_back(ip.find(':') != std::string_view::npos ? '6' : '4');
  d.push_back(char(port >> 8));
  d.push_back(char(port & 0xff));
  cstr(d, ip);
  return milter::encode(milter::cmd::Connect, d);
}

std::string encode_helo(std::string_view name) {
  std::string d;
  cstr(d, name);
  return milter::encode(milter::cmd::Helo, d);
}

std::string encode_address(char command, std::string_view addr, const std::vector<std::string>& args) {
  std::string d = "<";
  d.append(addr);
  d.push_back('>');
  d.push_back('\0');
  for (const auto& a : args) cstr(d, a);
  return milter::encode(command, d);
}

std::string encode_header(std::string_view name, std::string_view value) {
  std::string d;
  cstr(d, name);
  cstr(d, value);
  return milter::encode(milter::cmd::Header, d);
}

std::string encode_macros(char stage, const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string d(1, stage);
  for (const auto& [k, v] : pairs) {
    cstr(d, k);
    cstr(d, v);
  }
  return milter::encode(milter::cmd::Macro, d);
}

base::Result<Reply> decode_reply(const milter::Packet& p) {
  Reply r;
  r.code = p.command;
  std::string_view d = p.data;
  switch (p.command) {
    case reply::AddHeader: {
      auto parts = milter::split_cstrings(d);
      if (parts.size() < 2) return fail("malformed add-header request");
      r.name = std::move(parts[0]);
      r.value = std::move(parts[1]);
      return r;
    }
    case reply::ChangeHeader:
    case reply::InsertHeader: {
      if (d.size() < 4) return fail(fmt::format("malformed header request '{}'", p.command));
      r.index = milter::get_u32(d.substr(0, 4));
      auto parts = milter::split_cstrings(d.substr(4));
      if (parts.size() < 2) return fail(fmt::format("malformed header request '{}'", p.command));
      r.name = std::move(parts[0]);
      r.value = std::move(parts[1]);
      return r;
    }
    case reply::Quarantine: {
      auto parts = milter::split_cstrings(d);
      if (!parts.empty()) r.value = std::move(parts[0]);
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
      r.value.assign(d);
      return r;
    default: return fail(fmt::format("unexpected reply code 0x{:02x}", uint8_t(p.command)));
  }
}

bool is_final(char code) {
  return code == reply::Accept || code == reply::Continue || code == reply::Discard || code == reply::Reject ||
         code == reply::TempFail || code == 'y';
}

std::string_view reply_name(char code) {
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
