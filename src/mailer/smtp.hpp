#pragma once
// A plain SMTP client session (no TLS, no authentication): one command at a
// time, every reply read whole, each read and write bounded by the caller's
// context; when the context ends the connection is closed and the step fails
// with the context's error.

#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace quorvane::mailer {

class SmtpClient {
 public:
  // Connects over TCP to "host:port" ("[v6]:port") and reads the greeting.
  static base::Result<std::unique_ptr<SmtpClient>> Dial(const base::Context& ctx, std::string_view addr);
  ~SmtpClient();
  SmtpClient(const SmtpClient&) = delete;
  SmtpClient& operator=(const SmtpClient&) = delete;

  // EHLO, or HELO when the server refuses EHLO.
  base::Status Hello(const base::Context& ctx, std::string_view name);
  // Whether the EHLO answer offered the extension keyword (upper case).
  bool HasExtension(std::string_view keyword) const;
  base::Status Mail(const base::Context& ctx, std::string_view from);
  base::Status Rcpt(const base::Context& ctx, std::string_view to);
  base::Status Data(const base::Context& ctx);
  // Writes message text with CR LF line ends, doubling a leading dot.
  base::Status WriteData(const base::Context& ctx, std::string_view text);
  // The final dot line and the server's acceptance.
  base::Status CloseData(const base::Context& ctx);
  base::Status Quit(const base::Context& ctx);
  void Close();

 private:
  explicit SmtpClient(int fd) : fd_(fd) {}
  struct Reply {
    int Code = 0;
    std::string Text;  // lines joined by "\n"
  };
  base::Result<Reply> ReadReply(const base::Context& ctx);
  base::Status WriteAll(const base::Context& ctx, std::string_view data);
  // Sends one command line and expects a reply of the given class (2 for 2xx, 3 for 3xx).
  base::Result<Reply> Command(const base::Context& ctx, std::string_view line, int expect_class);
  base::Status Wait(const base::Context& ctx, short events);

  int fd_;
  std::string inbuf_;
  std::set<std::string, std::less<>> ext_;
};

}  // namespace quorvane::mailer
