#pragma once
// The small IMAP4rev1 subset the client speaks: a reader of server responses
// with bounded lines and literals, argument encoding that keeps CR, LF and
// NUL off command lines, and one method per command.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/context_mutex.hpp"
#include "base/error.hpp"
#include "imapx/conn.hpp"

namespace quorvane::imapx {

// Limits on what a server may make us hold: one line of response text
// between literals, and the literal bytes kept for one response (a larger
// literal is read and thrown away).
inline constexpr size_t MaxLineBytes = 1 << 20;
inline constexpr uint64_t MaxMessageBytes = 64ull << 20;
// Limits on one whole response: its lines together (literals split a
// response into lines, and an empty literal costs a few bytes to send), and
// the items it holds (atoms, strings, literals, lists), each of which costs
// far more memory than the two bytes a tiny atom takes on the wire.
inline constexpr size_t MaxResponseTextBytes = MaxLineBytes;
inline constexpr size_t MaxResponseItems = 4096;

// One item of a response, as far as the client looks into it.
struct Value {
  enum class Kind { Atom, String, Nil, List, Oversized };
  Kind Kind = Kind::Nil;
  std::string Text;          // Atom, String
  std::vector<Value> Items;  // List
  uint64_t Size = 0;         // Oversized: the literal's announced size
};

struct FetchItem {
  uint32_t Seq = 0;
  std::optional<uint32_t> Uid;
  std::optional<std::string> Body;    // the BODY[] section; absent when not sent or NIL
  std::optional<uint64_t> Oversized;  // BODY[] was larger than MaxMessageBytes
};

struct ListItem {
  std::vector<std::string> Attributes;
  std::string Name;  // as the server sent it (modified UTF-7)
};

// How an argument goes on the wire: a quoted string when every byte is
// printable ASCII, a synchronising literal otherwise; NUL cannot be sent.
enum class ArgForm { Quoted, Literal };
base::Result<ArgForm> FormOf(std::string_view s);
// The quoted form: "..." with \ and " escaped.
std::string QuoteArg(std::string_view s);

// Mailbox names travel in modified UTF-7 (RFC 3501, 5.1.3); invalid UTF-8
// input is encoded as U+FFFD. Every byte of the result is printable ASCII.
std::string EncodeMailbox(std::string_view utf8);
// The UTF-8 form of a name the server sent; text that is not valid modified
// UTF-7 comes back unchanged.
std::string DecodeMailbox(std::string_view mutf7);

// "since+1:*", or "1:*" for 0.
std::string UidRange(uint32_t since);

// One logged-in (or greeted) connection. Commands are serialised through
// Acquire/Release: a fetch running in a feeder task holds the session until
// it has read the command's completion.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<imapx::Conn> conn, std::chrono::nanoseconds cmd_timeout);

  const std::shared_ptr<imapx::Conn>& Conn() const { return conn_; }
  std::chrono::nanoseconds CmdTimeout() const { return cmd_timeout_; }

  // Waits until no other command is running (or the context ends).
  base::Status Acquire(const base::Context& ctx);
  void Release();
  // Waits, without a limit, until no command is running.
  void WaitIdle();

  // The server's greeting: "* OK" (or PREAUTH); BYE and anything else fail.
  base::Status Greeting(Clock::time_point deadline);
  base::Status Login(std::string_view user, std::string_view password, Clock::time_point deadline);
  base::Status Select(std::string_view mailbox, bool read_only, Clock::time_point deadline);
  // Each LIST answer is handed to on_item in order.
  base::Status List(std::string_view reference, std::string_view pattern, const std::function<void(ListItem)>& on_item,
                    Clock::time_point deadline);
  // Each FETCH answer is handed to on_item in order.
  base::Status UidFetch(std::string_view set, std::string_view items, const std::function<void(FetchItem)>& on_item,
                        Clock::time_point deadline);
  base::Status Logout(Clock::time_point deadline);

 private:
  struct Arg {
    std::string_view Text;
    bool Astring;  // encoded as quoted or literal; otherwise written as is
  };
  using UntaggedFn = std::function<base::Status(std::string_view name, uint32_t number)>;

  // Sends one command and reads responses up to its completion; untagged
  // responses go to on_untagged (name upper-cased, number for "* n NAME").
  base::Status Run(std::string_view verb, const std::vector<Arg>& args, const UntaggedFn& on_untagged,
                   Clock::time_point deadline);
  // Reads one response's start; for an untagged one calls on_untagged.
  base::Result<bool> ReadUntilTagged(const std::string& tag, const UntaggedFn& on_untagged, bool want_continuation,
                                     std::string* status, std::string* text);

  base::Result<char> Peek();
  base::Result<char> Get();
  base::Status Expect(char c);
  base::Status ExpectCrlf();
  base::Result<std::string> ReadToken();  // up to SP or CRLF, not consumed
  base::Result<std::string> ReadText();   // the rest of the line, CRLF consumed
  base::Status SkipRest();                // the rest of a response, literals included
  base::Result<Value> ReadValue(int depth = 0);
  base::Result<std::string> ReadLiteralBody(uint64_t n, bool* oversized);
  base::Result<uint64_t> ReadLiteralSize();
  base::Result<std::string> ReadAString();
  base::Status Fill();
  base::Status Fail(base::Error e);

  std::shared_ptr<imapx::Conn> conn_;
  std::chrono::nanoseconds cmd_timeout_;
  std::string buf_;
  size_t pos_ = 0;
  size_t line_len_ = 0;
  size_t response_text_ = 0;
  size_t response_items_ = 0;
  uint64_t literal_budget_ = MaxMessageBytes;
  Clock::time_point deadline_{};
  uint32_t next_tag_ = 1;
  std::optional<base::Error> broken_;
  std::string bye_;

  base::ContextMutex turn_;
};

}  // namespace quorvane::imapx
