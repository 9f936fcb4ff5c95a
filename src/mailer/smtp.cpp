/*
 * Speaks plain SMTP over one non-blocking TCP socket, for a single message. Dial resolves and
 * connects through Connect, then reads the greeting. Each later step writes through WriteAll and
 * reads through ReadReply, and both block only inside Wait. Wait polls the socket together with an
 * eventfd that the context signals when it ends. Bytes read past one reply stay in inbuf_ for the
 * next ReadReply. Hello must come before Mail, because the extension keywords it records decide
 * which parameters Mail adds.
 */
#include "mailer/smtp.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/netip.hpp"
#include "base/text.hpp"

namespace quorvane::mailer {

namespace {

using base::Context;
using base::Fail;
using base::Result;
using base::Status;

// These limits mean a server cannot make the client buffer without end: at most 4096 bytes in a
// line and at most 200 lines in one reply.
constexpr size_t MaxReplyLine = 4096;
constexpr size_t MaxReplyLines = 200;

Status ContextError(const Context& ctx) {
  if (auto e = ctx.Err()) return Fail(*e);
  return {};
}

// Waits for fd to be ready for events, or for the context to end.
Status WaitFd(const Context& ctx, int fd, short events) {
  if (auto st = ContextError(ctx); !st) return st;
  // The eventfd gives poll something to wake on: the OnDone callback writes 1 to it when the
  // context ends, which makes it readable.
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return Fail(std::string("eventfd: ") + std::strerror(errno));
  {
    base::Registration reg = ctx.OnDone([wake] {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
    });
    for (;;) {
      struct pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
      // The timeout of -1 means no timeout, so only the socket or the context can end the wait. A
      // signal interruption (EINTR) just polls again.
      int n = ::poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int e = errno;
        // The registration is reset before the eventfd is closed, so the callback can no longer
        // write to a descriptor number that might be reused.
        reg.Reset();
        ::close(wake);
        return Fail(std::string("poll: ") + std::strerror(e));
      }
      // Cancellation is checked first, so the context wins when both are ready at once. Any socket
      // event counts as ready, an error or hang-up included; the following send or recv reports
      // the real error.
      if (p[1].revents) break;
      if (p[0].revents) {
        reg.Reset();
        ::close(wake);
        return {};
      }
    }
  }
  ::close(wake);
  // This is reached only after the wake descriptor fired, and the Registration has already gone
  // out of scope. It falls back to base::CanceledError when Err() is empty.
  return Fail(ctx.Err().value_or(base::CanceledError()));
}

// The host ("localhost" when empty) and the port, which must be given.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr) {
  // Example: ":25" gives ("localhost", "25"), while "relay" fails with "missing port".
  auto hp = base::SplitHostPort(addr);
  if (!hp && hp.error() == base::HostPortError::TooManyColons) {
    return Fail("address " + std::string(addr) + ": too many colons");
  }
  if (!hp || hp->Port.empty()) return Fail("address " + std::string(addr) + ": missing port");
  if (hp->Host.empty()) hp->Host = "localhost";
  return std::pair{std::move(hp->Host), std::move(hp->Port)};
}

// Non-blocking connect to each resolved address in turn, within the context.
Result<int> Connect(const Context& ctx, std::string_view addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) return Fail(hp.error());
  // AF_UNSPEC lets getaddrinfo return both IPv4 and IPv6 addresses, which are tried in the order
  // returned.
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  int rc = ::getaddrinfo(hp->first.c_str(), hp->second.c_str(), &hints, &res);
  if (rc != 0) return Fail("lookup " + hp->first + ": " + ::gai_strerror(rc));
  // Holds the most recent failure, which becomes the error when no address connects.
  std::string last = "no address found";
  for (auto* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = std::string("socket: ") + std::strerror(errno);
      continue;
    }
    // A non-blocking connect may still complete at once. EINPROGRESS means the outcome is known
    // only once the socket becomes writable.
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      ::freeaddrinfo(res);
      return fd;
    }
    if (errno != EINPROGRESS) {
      last = std::string("connect: ") + std::strerror(errno);
      ::close(fd);
      continue;
    }
    // An ended context stops the whole dial instead of moving on to the next address.
    if (auto st = WaitFd(ctx, fd, POLLOUT); !st) {
      ::close(fd);
      ::freeaddrinfo(res);
      return Fail(st.error());
    }
    // Writability only means the attempt finished. SO_ERROR tells whether it succeeded; a failure
    // closes this socket and moves on to the next address.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err == 0) {
      ::freeaddrinfo(res);
      return fd;
    }
    last = std::string("connect: ") + std::strerror(err);
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return Fail(last);
}

bool IsDigits3(std::string_view s) {
  return s.size() >= 3 && std::isdigit(static_cast<unsigned char>(s[0])) &&
         std::isdigit(static_cast<unsigned char>(s[1])) && std::isdigit(static_cast<unsigned char>(s[2]));
}

// A server's reply as an error: "550 5.1.1 no such user".
base::Error ReplyError(int code, const std::string& text) {
  return base::Error(std::to_string(code) + " " + text);
}

}  // namespace

// The unique_ptr owns the descriptor from here on, so a failed read or a non-220 greeting closes
// the socket when c is dropped. Only 220 exactly is accepted.
Result<std::unique_ptr<SmtpClient>> SmtpClient::Dial(const Context& ctx, std::string_view addr) {
  auto fd = Connect(ctx, addr);
  if (!fd) return Fail(fd.error());
  std::unique_ptr<SmtpClient> c(new SmtpClient(*fd));
  auto greeting = c->ReadReply(ctx);
  if (!greeting) return Fail(greeting.error());
  if (greeting->Code != 220) return Fail(ReplyError(greeting->Code, greeting->Text));
  return c;
}

SmtpClient::~SmtpClient() {
  Close();
}

void SmtpClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status SmtpClient::Wait(const Context& ctx, short events) {
  if (fd_ < 0) return Fail("connection closed");
  auto st = WaitFd(ctx, fd_, events);
  // A context that ended leaves nothing usable on this connection.
  if (!st && ctx.Done()) Close();
  return st;
}

// Loops until every byte is sent, waiting for writability before each send. MSG_NOSIGNAL turns a
// write to a closed peer into an EPIPE error rather than a SIGPIPE. EAGAIN, EINTR and a zero-byte
// send simply go round again.
Status SmtpClient::WriteAll(const Context& ctx, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    if (auto st = Wait(ctx, POLLOUT); !st) return st;
    ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return Fail(std::string("write: ") + std::strerror(errno));
    }
  }
  return {};
}

// Reads lines until one has a space as its fourth character, or holds only the three digits.
// Example: "250-mx\r\n250-8BITMIME\r\n250 SIZE\r\n" gives Code 250 and Text "mx\n8BITMIME\nSIZE".
Result<SmtpClient::Reply> SmtpClient::ReadReply(const Context& ctx) {
  Reply reply;
  for (size_t lines = 0;; ++lines) {
    size_t eol;
    // Anything after the first LF stays in inbuf_, so a reply that arrives together with the next
    // one is not lost.
    while ((eol = inbuf_.find('\n')) == std::string::npos) {
      // This is checked before each read, so a server that never sends LF cannot grow the buffer
      // much past the limit.
      if (inbuf_.size() > MaxReplyLine) return Fail("reply line too long");
      if (auto st = Wait(ctx, POLLIN); !st) return Fail(st.error());
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return Fail("connection closed by server");
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return Fail(std::string("read: ") + std::strerror(errno));
      }
      inbuf_.append(buf, static_cast<size_t>(n));
    }
    std::string line = inbuf_.substr(0, eol);
    inbuf_.erase(0, eol + 1);
    // A bare LF ending is accepted as well as CR LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > MaxReplyLine) return Fail("reply line too long");
    // The three digits must be followed by a space, a dash or nothing, so "25" and "250x" are
    // malformed.
    if (!IsDigits3(line) || (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
      return Fail("malformed reply " + base::Quote(line));
    }
    int code = std::stoi(line.substr(0, 3));
    // Every line of one reply must carry the first line's code.
    if (lines > 0 && code != reply.Code) return Fail("malformed reply " + base::Quote(line));
    reply.Code = code;
    if (lines > 0) reply.Text += "\n";
    if (line.size() > 4) reply.Text += line.substr(4);
    if (line.size() <= 3 || line[3] == ' ') return reply;
    // Only continuation lines reach this check, so a reply can have 200 lines only when the 200th
    // is the final one.
    if (lines + 1 >= MaxReplyLines) return Fail("reply has too many lines");
  }
}

// Refusing CR, LF and NUL stops an argument from ending the command line early and starting a
// second command. The reply class is code / 100, so DATA, which expects 3, passes 354 and fails
// 250.
Result<SmtpClient::Reply> SmtpClient::Command(const Context& ctx, std::string_view line, int expect_class) {
  if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return Fail("command contains CR, LF or NUL");
  }
  if (auto st = WriteAll(ctx, std::string(line) + "\r\n"); !st) return Fail(st.error());
  auto reply = ReadReply(ctx);
  if (!reply) return reply;
  if (reply->Code / 100 != expect_class) return Fail(ReplyError(reply->Code, reply->Text));
  return reply;
}

// Extensions come from the EHLO reply lines after the first, whose text is the server's greeting.
// Each keyword is the text before the first space, upper-cased, so "size 1000" records SIZE.
Status SmtpClient::Hello(const Context& ctx, std::string_view name) {
  std::string ehlo = "EHLO " + std::string(name);
  if (ehlo.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return Fail("command contains CR, LF or NUL");
  }
  if (auto st = WriteAll(ctx, ehlo + "\r\n"); !st) return st;
  auto reply = ReadReply(ctx);
  if (!reply) return Fail(reply.error());
  if (reply->Code == 250) {
    ext_.clear();
    size_t start = reply->Text.find('\n');
    while (start != std::string::npos) {
      size_t end = reply->Text.find('\n', start + 1);
      std::string l = reply->Text.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
      std::string kw = l.substr(0, l.find(' '));
      for (auto& ch : kw) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      if (!kw.empty()) ext_.insert(kw);
      start = end;
    }
    return {};
  }
  // The server refused EHLO: greet the old way.
  auto helo = Command(ctx, "HELO " + std::string(name), 2);
  if (!helo) return Fail(helo.error());
  return {};
}

bool SmtpClient::HasExtension(std::string_view keyword) const {
  return ext_.find(keyword) != ext_.end();
}

// BODY=8BITMIME and SMTPUTF8 are added only when the EHLO reply advertised them.
Status SmtpClient::Mail(const Context& ctx, std::string_view from) {
  std::string line = "MAIL FROM:<" + std::string(from) + ">";
  if (HasExtension("8BITMIME")) line += " BODY=8BITMIME";
  if (HasExtension("SMTPUTF8")) line += " SMTPUTF8";
  auto r = Command(ctx, line, 2);
  if (!r) return Fail(r.error());
  return {};
}

Status SmtpClient::Rcpt(const Context& ctx, std::string_view to) {
  auto r = Command(ctx, "RCPT TO:<" + std::string(to) + ">", 2);
  if (!r) return Fail(r.error());
  return {};
}

Status SmtpClient::Data(const Context& ctx) {
  auto r = Command(ctx, "DATA", 3);
  if (!r) return Fail(r.error());
  return {};
}

Status SmtpClient::WriteData(const Context& ctx, std::string_view text) {
  // Transparency (RFC 5321 4.5.2): a line that begins with "." gets one more.
  std::string out;
  out.reserve(text.size() + text.size() / 64 + 8);
  // line_start begins true, so a dot as the very first byte is doubled too. Example: ".a\nb" is
  // sent as "..a\r\nb\r\n".
  bool line_start = true;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (line_start && c == '.') out.push_back('.');
    if (c == '\n' && (i == 0 || text[i - 1] != '\r')) out.push_back('\r');
    out.push_back(c);
    line_start = c == '\n';
  }
  // Ending on a line end puts the dot line written by CloseData on a line of its own. Empty text
  // writes nothing.
  if (!out.empty() && !line_start) out += "\r\n";
  return WriteAll(ctx, out);
}

// Any 2xx reply accepts the message; a 4xx or 5xx comes back as an error with the server's code
// and text.
Status SmtpClient::CloseData(const Context& ctx) {
  if (auto st = WriteAll(ctx, ".\r\n"); !st) return st;
  auto reply = ReadReply(ctx);
  if (!reply) return Fail(reply.error());
  if (reply->Code / 100 != 2) return Fail(ReplyError(reply->Code, reply->Text));
  return {};
}

// In SendSMTP this runs after the message was already accepted, yet a failed QUIT still fails the
// whole send.
Status SmtpClient::Quit(const Context& ctx) {
  auto r = Command(ctx, "QUIT", 2);
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace quorvane::mailer
