#pragma once
// The mail server's side of the milter wire format, on top of the daemon's
// own codec (framing, command and reply codes): the packets a mail server
// sends and the decoding of the filter's answers and modification requests.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "milter/codec.hpp"

namespace quorvane::milterload {

// Packets sent by the mail server.
std::string encode_connect(std::string_view host, std::string_view ip, uint16_t port);
std::string encode_helo(std::string_view name);
// MAIL and RCPT: the address in angle brackets, then the ESMTP arguments.
std::string encode_address(char command, std::string_view addr, const std::vector<std::string>& args = {});
std::string encode_header(std::string_view name, std::string_view value);
std::string encode_macros(char stage, const std::vector<std::pair<std::string, std::string>>& pairs);

// A modification request or final answer from the filter.
struct Reply {
  char code = 0;
  uint32_t index = 0;  // change/insert header
  std::string name;    // header name
  std::string value;   // header value or quarantine reason
};
base::Result<Reply> decode_reply(const milter::Packet& p);

// Answers that end a stage (as opposed to modification requests, which
// precede the final answer at end of message).
bool is_final(char code);
// A short name for a reply code: "continue", "accept", "reject", ...
std::string_view reply_name(char code);

}  // namespace quorvane::milterload
