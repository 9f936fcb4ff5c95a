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
std::string EncodeConnect(std::string_view host, std::string_view ip, uint16_t port);
std::string EncodeHelo(std::string_view name);
// MAIL and RCPT: the address in angle brackets, then the ESMTP arguments.
std::string EncodeAddress(char command, std::string_view addr, const std::vector<std::string>& args = {});
std::string EncodeHeader(std::string_view name, std::string_view value);
std::string EncodeMacros(char stage, const std::vector<std::pair<std::string, std::string>>& pairs);

// A modification request or final answer from the filter.
struct Reply {
  char Code = 0;
  uint32_t Index = 0;  // change/insert header
  std::string Name;    // header name
  std::string Value;   // header value or quarantine reason
};
base::Result<Reply> DecodeReply(const milter::Packet& p);

// Answers that end a stage (as opposed to modification requests, which
// precede the final answer at end of message).
bool IsFinal(char code);
// A short name for a reply code: "continue", "accept", "reject", ...
std::string_view ReplyName(char code);

}  // namespace quorvane::milterload
