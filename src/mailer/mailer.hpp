#pragma once
// Outbound mail: one plain-text message to one recipient, through the local
// sendmail program or a plain SMTP relay. Every message carries the bypass
// marker so the milter does not scan the system's own mail.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "config/config.hpp"
#include "ports/ports.hpp"

namespace quorvane::mailer {

inline constexpr std::string_view DefaultSendmailPath = "/usr/sbin/sendmail";
inline constexpr std::string_view DefaultSMTPAddr = "localhost:25";
inline constexpr std::string_view LoopbackHost = "localhost";

using Clock = std::function<base::Time()>;

struct Options {
  std::string SMTPAddr = std::string(DefaultSMTPAddr);
  std::string SendmailPath = std::string(DefaultSendmailPath);
  Clock Now;
};
using Option = std::function<void(Options&)>;

// Replaces the relay address; an empty address keeps the default.
Option WithSMTPAddr(std::string addr);
// Runs another program in place of /usr/sbin/sendmail; an empty path keeps it.
Option WithSendmailPath(std::string path);
// Replaces the clock of the Date header.
Option WithClock(Clock now);

class Mailer final : public ports::Mailer {
 public:
  // The transport is SMTP when cfg.OutboundMailer, trimmed and lower-cased,
  // is "smtp"; the sendmail program otherwise.
  Mailer(const config::WebConfig& cfg, std::string from, const std::vector<Option>& opts = {});

  base::Status Send(const base::Context& ctx, std::string_view to, std::string_view subject,
                    std::string_view body) override;

  bool UsesSMTP() const { return smtp_; }

 private:
  base::Status SendSendmail(const base::Context& ctx, const std::string& from, const std::string& to,
                            const std::string& msg);
  base::Status SendSMTP(const base::Context& ctx, const std::string& from, const std::string& to,
                        const std::string& msg);

  std::string from_;
  bool smtp_ = false;
  std::string sendmail_path_;
  std::string smtp_addr_;
  std::string helo_ = std::string(LoopbackHost);
  Clock now_;
};

std::shared_ptr<Mailer> New(const config::WebConfig& cfg, std::string from, const std::vector<Option>& opts = {});

// CR LF line ends throughout, ending with CR LF; lines are otherwise untouched.
std::string NormalizeBody(std::string_view body);
// The value with every CR and LF removed.
std::string SanitizeHeader(std::string_view value);
// The whole message: From, To, Subject, Date, MIME-Version, Content-Type and
// the bypass marker, an empty line, then the normalised body.
std::string BuildMessage(std::string_view from, std::string_view to, std::string_view subject, const base::Time& date,
                         std::string_view body);

}  // namespace quorvane::mailer
