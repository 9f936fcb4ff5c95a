#pragma once
// A strict reader of one RFC 5322 mailbox: a bare address, or a display
// name with the address in angle brackets, comments allowed around them.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quorvane::mailer {

struct Mailbox {
  std::string Name;     // display name as written (quotes removed), may be empty
  std::string Address;  // local-part@domain
};

// Exactly one mailbox; groups, lists and trailing text are refused, and so is
// any CR, LF or NUL, so an accepted text cannot end a command line.
base::Result<Mailbox> ParseMailbox(std::string_view text);

}  // namespace quorvane::mailer
