#pragma once
// What the protocol layer calls for one connection, and the handle through
// which a handler reads macros and asks for message changes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "milter/codec.hpp"

namespace quorvane::milter {

// Protocol answers, each sent as the bare code without reply text.
enum class Response { Continue, Accept, Reject, TempFail };

char ResponseCode(Response r);

// The handle for the message in hand.
class Modifier {
 public:
  virtual ~Modifier() = default;
  // The macro's value; empty when the mail server did not send it. The name
  // may be given with or without braces.
  virtual std::string Macro(std::string_view name) const = 0;
  virtual base::Status AddHeader(std::string_view name, std::string_view value) = 0;
  virtual base::Status ChangeHeader(uint32_t index, std::string_view name, std::string_view value) = 0;
  virtual base::Status InsertHeader(uint32_t index, std::string_view name, std::string_view value) = 0;
  virtual base::Status Quarantine(std::string_view reason) = 0;
};

// One handler per connection; all calls come from that connection's thread, in order.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void NewConnection() = 0;
  virtual Response Connect(std::string_view host, Family family, uint16_t port, std::string_view address) = 0;
  virtual Response Helo(std::string_view name) = 0;
  virtual Response MailFrom(std::string_view sender, const std::vector<std::string>& args) = 0;
  virtual Response RcptTo(std::string_view recipient, const std::vector<std::string>& args) = 0;
  virtual Response Data() = 0;
  virtual Response Header(std::string_view name, std::string_view value) = 0;
  virtual Response Headers() = 0;
  virtual Response BodyChunk(std::string_view bytes) = 0;
  virtual Response EndOfMessage(Modifier& m) = 0;
  virtual void Abort() = 0;
  virtual Response Unknown(std::string_view command) = 0;
  virtual void Cleanup() = 0;
};

}  // namespace quorvane::milter
