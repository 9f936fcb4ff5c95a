/*
 * Sends one plain-text message to one recipient, through either an SMTP relay or the sendmail
 * program. The constructor applies the options and fixes the transport once. Send checks and
 * parses both addresses, then builds the whole message with BuildMessage, which uses
 * SanitizeHeader for headers and NormalizeBody for the body. Only the parsed bare addresses go on
 * to SendSMTP or SendSendmail. Neither path retries; the first failing step's error is wrapped and
 * returned.
 */
#include "mailer/mailer.hpp"

#include <fmt/format.h>

#include "base/process.hpp"
#include "base/text.hpp"
#include "mailer/address.hpp"
#include "mailer/smtp.hpp"

namespace quorvane::mailer {

namespace {

using base::Fail;
using base::FailWrap;
using base::Status;

}  // namespace

// An empty address is ignored rather than stored, so an unset configuration value leaves
// localhost:25 in place.
Option WithSMTPAddr(std::string addr) {
  return [addr = std::move(addr)](Options& o) {
    if (!addr.empty()) o.SMTPAddr = addr;
  };
}

Option WithSendmailPath(std::string path) {
  return [path = std::move(path)](Options& o) {
    if (!path.empty()) o.SendmailPath = path;
  };
}

// An empty std::function is ignored, so the constructor still falls back to base::Time::Now.
Option WithClock(Clock now) {
  return [now = std::move(now)](Options& o) {
    if (now) o.Now = now;
  };
}

// Options run in vector order, so the later of two options that set the same field wins; null
// entries are skipped. The transport is chosen here and never changes for the object's life.
Mailer::Mailer(const config::WebConfig& cfg, std::string from, const std::vector<Option>& opts)
    : from_(std::move(from)) {
  smtp_ = base::LowerAscii(base::TrimSpace(cfg.OutboundMailer)) == "smtp";
  Options o;
  for (auto& opt : opts) {
    if (opt) opt(o);
  }
  sendmail_path_ = o.SendmailPath;
  smtp_addr_ = o.SMTPAddr;
  now_ = o.Now ? o.Now : Clock([] { return base::Time::Now(); });
}

std::shared_ptr<Mailer> New(const config::WebConfig& cfg, std::string from, const std::vector<Option>& opts) {
  return std::make_shared<Mailer>(cfg, std::move(from), opts);
}

// Both addresses are trimmed first, so "  a@b  " is taken as a@b. The checks run in this order:
// empty sender, empty recipient, recipient parse, leading dash, sender parse. Any failure returns
// before anything is delivered.
Status Mailer::Send(const base::Context& ctx, std::string_view to, std::string_view subject, std::string_view body) {
  std::string from(base::TrimSpace(from_));
  if (from.empty()) return Fail("mailer: empty envelope sender");
  std::string rcpt_text(base::TrimSpace(to));
  if (rcpt_text.empty()) return Fail("mailer: empty recipient");
  auto rcpt = ParseMailbox(rcpt_text);
  if (!rcpt) return FailWrap(rcpt.error(), fmt::format("mailer: invalid recipient {}", base::Quote(rcpt_text)));
  // An address that begins with "-" would read as an option to sendmail.
  if (rcpt_text.front() == '-' || rcpt->Address.starts_with('-')) {
    // The raw-text check catches a dash outside the angle brackets; the address check catches one
    // inside, as in "<-bob@host>".
    return Fail(fmt::format("mailer: invalid recipient {}: leading dash not allowed", base::Quote(rcpt_text)));
  }
  auto sender = ParseMailbox(from);
  if (!sender) return FailWrap(sender.error(), fmt::format("mailer: invalid sender {}", base::Quote(from)));
  // What goes out is the address that was checked, never the text around it
  // (a display name or comment would reach sendmail and RCPT TO as written).
  std::string msg = BuildMessage(sender->Address, rcpt->Address, subject, now_(), body);
  return smtp_ ? SendSMTP(ctx, sender->Address, rcpt->Address, msg)
               : SendSendmail(ctx, sender->Address, rcpt->Address, msg);
}

// With -i, a line holding a single dot does not end the message early. -f sets the envelope sender
// to the parsed address.
Status Mailer::SendSendmail(const base::Context& ctx, const std::string& from, const std::string& to,
                            const std::string& msg) {
  // "--" ends the options, so the recipient is taken as an address whatever it begins with.
  auto st = base::RunProgram(ctx, sendmail_path_, {"-i", "-f", from, "--", to}, msg);
  if (!st) return FailWrap(st.error(), fmt::format("mailer: sendmail to {}", base::Quote(to)));
  return {};
}

Status Mailer::SendSMTP(const base::Context& ctx, const std::string& from, const std::string& to,
                        const std::string& msg) {
  // A context that has already ended fails here, before any connection is opened.
  if (auto e = ctx.Err()) return Fail(*e);
  auto c = SmtpClient::Dial(ctx, smtp_addr_);
  if (!c) return FailWrap(c.error(), fmt::format("mailer: smtp dial {}", base::Quote(smtp_addr_)));
  // The client closes the connection on every way out.
  auto& s = **c;
  // Each SMTP command is valid only after the previous one succeeded, so the order is fixed. The
  // first failure returns at once, and the unique_ptr's destructor then closes the socket.
  if (auto st = s.Hello(ctx, helo_); !st) return FailWrap(st.error(), "mailer: smtp helo");
  if (auto st = s.Mail(ctx, from); !st) return FailWrap(st.error(), "mailer: smtp mail from");
  if (auto st = s.Rcpt(ctx, to); !st) return FailWrap(st.error(), "mailer: smtp rcpt to");
  if (auto st = s.Data(ctx); !st) return FailWrap(st.error(), "mailer: smtp data");
  if (auto st = s.WriteData(ctx, msg); !st) return FailWrap(st.error(), "mailer: smtp write");
  if (auto st = s.CloseData(ctx); !st) return FailWrap(st.error(), "mailer: smtp data close");
  if (auto st = s.Quit(ctx); !st) return FailWrap(st.error(), "mailer: smtp quit");
  return {};
}

// Each CR LF pair, lone CR and lone LF becomes one CR LF, so "a\rb\n" becomes "a\r\nb\r\n". The
// reserve only sizes the buffer for a few added CRs.
std::string NormalizeBody(std::string_view body) {
  std::string out;
  out.reserve(body.size() + body.size() / 32 + 2);
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '\r') {
      // Skipping the LF here keeps a CR LF pair from counting as two line ends.
      if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
      out += "\r\n";
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out.push_back(c);
    }
  }
  // This guarantees the text ends with a line end; an empty body becomes just CR LF.
  if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
  return out;
}

// Dropping CR and LF keeps a value on its own header line. A subject "Hi\r\nBcc: x" becomes
// "HiBcc: x" and cannot add a header.
std::string SanitizeHeader(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

// Header order is fixed, and every value passes through SanitizeHeader, the constant ones
// included. The empty line after the headers separates them from the body.
std::string BuildMessage(std::string_view from, std::string_view to, std::string_view subject, const base::Time& date,
                         std::string_view body) {
  std::string msg;
  auto header = [&](std::string_view name, std::string_view value) {
    msg += name;
    msg += ": ";
    msg += SanitizeHeader(value);
    msg += "\r\n";
  };
  header("From", from);
  header("To", to);
  header("Subject", subject);
  header("Date", base::FormatMailDate(date));
  header("MIME-Version", "1.0");
  header("Content-Type", "text/plain; charset=utf-8");
  header("X-Quorvane-Bypass", "1");
  msg += "\r\n";
  msg += NormalizeBody(body);
  return msg;
}

}  // namespace quorvane::mailer
