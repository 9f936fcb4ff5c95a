/*
 * Tests the mailer's address parsing, message assembly, body line-ending normalization and
 * delivery over its two transports. Every mailer comes from NewMailer with a fixed clock, so a
 * delivered message can be compared byte for byte with BuildMessage output. The sendmail transport
 * runs FakeSendmail, a shell script in a scratch directory that records its arguments and input
 * and exits with a status the test can change. The SMTP transport talks to SmtpSink, a loopback
 * server that answers each verb from its Replies table and records commands and data. Failure
 * cases check the exact error text of each step, including deadlines and cancellation carried by
 * Context.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "mailer/address.hpp"
#include "mailer/mailer.hpp"
#include "smtp_sink.hpp"
#include "support/files.hpp"

namespace {

using namespace std::chrono_literals;
using quorvane::base::Context;
using quorvane::base::ErrorKind;
using quorvane::base::Time;
using quorvane::config::WebConfig;
namespace m = quorvane::mailer;
namespace fs = std::filesystem;

// 2024-03-05T14:07:09+01:00, a Tuesday.
const Time When = Time::FromUnix(1709644029, 0, 3600);

// The transport is chosen only by OutboundMailer; every other WebConfig field keeps its default.
WebConfig Transport(const std::string& name) {
  WebConfig cfg;
  cfg.OutboundMailer = name;
  return cfg;
}

std::shared_ptr<m::Mailer> NewMailer(const std::string& transport, std::vector<m::Option> opts = {},
                                     const std::string& from = "quorvane@mx.test") {
  // The clock option is appended after the caller's options, so every mailer stamps When and its
  // output matches BuildMessage(..., When, ...).
  opts.push_back(m::WithClock([] { return When; }));
  return m::New(Transport(transport), from, std::move(opts));
}

// A display name, angle brackets or trailing comment is stripped down to the addr-spec. A quoted
// local part, a domain literal, a leading dash and non-ASCII characters all pass at this level.
// Send refuses the leading dash later.
TEST(Mailbox, AcceptsSingleAddressesAndRefusesTheRest) {
  struct Case {
    std::string In;
    // Err is compared only in the refused branch.
    std::string Addr;  // empty: refused
    std::string Err;
  } cases[] = {
      {"bob@example.com", "bob@example.com", ""},
      {"  Bob Smith <bob@example.com> ", "bob@example.com", ""},
      {"\"Smith, Bob\" <bob@example.com>", "bob@example.com", ""},
      {"<bob@example.com>", "bob@example.com", ""},
      {"bob@example.com (Bob)", "bob@example.com", ""},
      {"\"odd local\"@example.com", "\"odd local\"@example.com", ""},
      {"bob@[192.0.2.1]", "bob@[192.0.2.1]", ""},
      {"-bob@example.com", "-bob@example.com", ""},
      {"jürgen@exämple.de", "jürgen@exämple.de", ""},
      {"bob", "", "missing '@' or angle-addr"},
      {"", "", "no address"},
      {"bob@", "", "invalid domain: invalid string"},
      {"a..b@example.com", "", "invalid local part: misplaced dot in a..b"},
      {"bob@example.com, eve@example.com", "", "expected single address"},
      {"Bob <bob@example.com", "", "unclosed angle-addr"},
      {"friends: bob@example.com;", "", "missing '@' or angle-addr"},
      {"friends: <bob@example.com>;", "", "group syntax is not a single address"},
      {"bob@example.com\r\nRCPT TO:<eve@example.com>", "", "address contains CR, LF or NUL"},
      {"bob@example.com\n", "", "address contains CR, LF or NUL"},
      {std::string("bob@exa\0mple.com", 16), "", "address contains CR, LF or NUL"},
      {"bob@example.com (unclosed", "", "misformatted parenthetical comment"},
  };
  for (const auto& c : cases) {
    auto mb = m::ParseMailbox(c.In);
    if (c.Addr.empty()) {
      ASSERT_FALSE(mb) << c.In;
      EXPECT_EQ(mb.error().Text(), c.Err) << c.In;
    } else {
      // The streamed error text is evaluated only when the assertion fails, which is when mb holds
      // an error.
      ASSERT_TRUE(mb) << c.In << ": " << mb.error().Text();
      EXPECT_EQ(mb->Address, c.Addr) << c.In;
    }
  }
}

// CR and LF are removed from the subject while its other text is kept, so the injected "Bcc:"
// stays inside the Subject line and never becomes a header. Headers come in a fixed order, and the
// Date is shown in When's own +0100 offset.
TEST(Message, HeadersInOrderWithMailDateAndMarker) {
  std::string msg = m::BuildMessage("quorvane@mx.test", "bob@example.com", "Your link\r\nBcc: eve@example.com", When,
                                    "line one\nline two");
  EXPECT_EQ(msg,
            "From: quorvane@mx.test\r\n"
            "To: bob@example.com\r\n"
            "Subject: Your linkBcc: eve@example.com\r\n"
            "Date: Tue, 05 Mar 2024 14:07:09 +0100\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "X-Quorvane-Bypass: 1\r\n"
            "\r\n"
            "line one\r\nline two\r\n");
  EXPECT_EQ(msg.find("Message-ID"), std::string::npos);
}

// The zone is printed as a sign and hhmm. For example, 14:07:09 at +0100 is 13:07:09 UTC, which at
// -04:30 becomes 08:37:09 -0430. A leap day and a negative Unix time one day before the epoch are
// covered as well.
TEST(Message, MailDateForm) {
  EXPECT_EQ(quorvane::base::FormatMailDate(Time::FromUnix(0)), "Thu, 01 Jan 1970 00:00:00 +0000");
  EXPECT_EQ(quorvane::base::FormatMailDate(Time::FromUnix(1709644029, 0, -(4 * 3600 + 30 * 60))),
            "Tue, 05 Mar 2024 08:37:09 -0430");
  EXPECT_EQ(quorvane::base::FormatMailDate(Time::FromUnix(951782400)), "Tue, 29 Feb 2000 00:00:00 +0000");
  EXPECT_EQ(quorvane::base::FormatMailDate(Time::FromUnix(-86400)), "Wed, 31 Dec 1969 00:00:00 +0000");
}

// A bare LF, a bare CR and a CR LF each become one CR LF, and the result always ends in CR LF,
// even for an empty body. In "a\r\r\nb" the lone CR and the CR LF count as two line ends, which
// gives an empty line. Leading dots are left alone because dot doubling belongs to the SMTP layer.
TEST(Message, BodyLineEndsBecomeCRLF) {
  struct Case {
    std::string In, Want;
  } cases[] = {
      {"", "\r\n"},
      {"a", "a\r\n"},
      {"a\nb\n", "a\r\nb\r\n"},
      {"a\rb", "a\r\nb\r\n"},
      {"a\r\nb\r\n", "a\r\nb\r\n"},
      {"a\r\r\nb", "a\r\n\r\nb\r\n"},
      {".\n..x\n", ".\r\n..x\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(m::NormalizeBody(c.In), c.Want) << c.In;
}

// A sendmail stand-in that records its arguments and input and exits with the
// status written in its "status" file.
class FakeSendmail {
 public:
  // Each argument goes on its own line in args, and stdin is copied whole. A nonzero status also
  // prints a fixed stderr line, which the mailer's error text carries (see the exit-status case
  // below).
  FakeSendmail() {
    std::ofstream(dir_ / "sendmail") << "#!/bin/sh\n"
                                        "d=$(dirname \"$0\")\n"
                                        "printf '%s\\n' \"$@\" >\"$d/args\"\n"
                                        "cat >\"$d/stdin\"\n"
                                        "st=$(cat \"$d/status\")\n"
                                        "[ \"$st\" = 0 ] || echo \"sendmail: fatal: refused\" >&2\n"
                                        "exit \"$st\"\n";
    // The owner needs execute permission here; without it the mailer could not start the script.
    fs::permissions(dir_ / "sendmail", fs::perms::owner_all);
    // The status starts at 0, so runs succeed until a test changes it.
    SetStatus(0);
  }
  void SetStatus(int st) const { std::ofstream(dir_ / "status") << st << "\n"; }
  std::string Path() const { return (dir_ / "sendmail").string(); }
  std::string Args() const { return qvtest::Slurp(dir_ / "args"); }
  std::string Input() const { return qvtest::Slurp(dir_ / "stdin"); }
  // The args file is written only when the script runs, so its absence shows that nothing was
  // started.
  bool Ran() const { return fs::exists(dir_ / "args"); }

 private:
  qvtest::Scratch dir_;
};

// Send refuses a leading dash even though ParseMailbox accepts one. A recipient containing CR LF
// is quoted in the error with the CR LF escaped.
TEST(Send, RefusesBadAddressesBeforeRunningAnything) {
  FakeSendmail sm;
  struct Case {
    std::string From, To, Want;
  } cases[] = {
      {"  ", "bob@example.com", "mailer: empty envelope sender"},
      {"quorvane@mx.test", " \t ", "mailer: empty recipient"},
      {"quorvane@mx.test", "bob", "mailer: invalid recipient \"bob\": missing '@' or angle-addr"},
      {"quorvane@mx.test", "-oQ/tmp@example.com",
       "mailer: invalid recipient \"-oQ/tmp@example.com\": leading dash not allowed"},
      {"quorvane@mx.test", "bob@example.com\r\nDATA",
       "mailer: invalid recipient \"bob@example.com\\r\\nDATA\": address contains CR, LF or NUL"},
      {"quorvane", "bob@example.com", "mailer: invalid sender \"quorvane\": missing '@' or angle-addr"},
  };
  for (const auto& c : cases) {
    auto mailer = NewMailer("sendmail", {m::WithSendmailPath(sm.Path())}, c.From);
    auto st = mailer->Send(Context::Background(), c.To, "s", "b");
    ASSERT_FALSE(st) << c.Want;
    EXPECT_EQ(st.error().Text(), c.Want);
  }
  // One fake serves every case, so this single check shows that no case started it.
  EXPECT_FALSE(sm.Ran());
}

// The setting is trimmed and matched without regard to case. Anything other than smtp, including
// an empty or unknown value, selects sendmail.
TEST(Send, TransportFollowsTheSetting) {
  struct Case {
    std::string Setting;
    bool Smtp;
  } cases[] = {{" SMTP ", true}, {"smtp", true}, {"sendmail", false}, {"", false}, {"lmtp", false}};
  for (const auto& c : cases) EXPECT_EQ(NewMailer(c.Setting)->UsesSMTP(), c.Smtp) << c.Setting;
}

// The script receives -i, -f with the sender, then "--" before the recipient. Its stdin is exactly
// the built message, and a lone "." body line is passed through unchanged.
TEST(Sendmail, RunsWithExactArgumentsAndTheWholeMessage) {
  FakeSendmail sm;
  auto mailer = NewMailer("sendmail", {m::WithSendmailPath(sm.Path())});
  // The recipient is padded with spaces; the recorded arguments show it trimmed.
  auto st = mailer->Send(Context::Background(), "  bob@example.com ", "Sign in", "Hello\n.\nBye");
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(sm.Args(), "-i\n-f\nquorvane@mx.test\n--\nbob@example.com\n");
  EXPECT_EQ(sm.Input(), m::BuildMessage("quorvane@mx.test", "bob@example.com", "Sign in", When, "Hello\n.\nBye"));

  // The same mailer is reused, and the script reads its status file again on each run.
  sm.SetStatus(75);
  st = mailer->Send(Context::Background(), "bob@example.com", "Sign in", "Hello");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "mailer: sendmail to \"bob@example.com\": exit status 75: sendmail: fatal: refused");

  // A missing binary fails at start, and the error carries the system's error message.
  auto missing = NewMailer("sendmail", {m::WithSendmailPath("/nonexistent/sendmail")});
  st = missing->Send(Context::Background(), "bob@example.com", "s", "b");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "mailer: sendmail to \"bob@example.com\": start /nonexistent/sendmail: No such file or directory");
}

// The sink's default EHLO reply lists 8BITMIME and SMTPUTF8, so MAIL FROM carries both parameters.
// Data() undoes dot doubling and equals BuildMessage. WireData shows the wire form, where
// ".hidden" becomes "..hidden", "..two" becomes "...two" and "." becomes "..".
TEST(Smtp, DeliversWithEhloExtensionsAndDotTransparency) {
  qvtest::SmtpSink sink;
  sink.Start();
  auto mailer = NewMailer("smtp", {m::WithSMTPAddr(sink.Addr())});
  std::string body = ".hidden line\n..two dots\n.\nend";
  auto st = mailer->Send(Context::Background(), "bob@example.com", "Sign in", body);
  ASSERT_TRUE(st) << st.error().Text();
  auto cmds = sink.Commands();
  std::vector<std::string> want = {"EHLO localhost", "MAIL FROM:<quorvane@mx.test> BODY=8BITMIME SMTPUTF8",
                                   "RCPT TO:<bob@example.com>", "DATA", "QUIT"};
  EXPECT_EQ(cmds, want);
  EXPECT_EQ(sink.Data(), m::BuildMessage("quorvane@mx.test", "bob@example.com", "Sign in", When, body));
  EXPECT_NE(sink.WireData().find("\r\n..hidden line\r\n...two dots\r\n..\r\nend\r\n"), std::string::npos);
}

// Only the checked address goes out: a display name or comment around it
// reaches neither the envelope nor the headers.
TEST(Send, SendsTheBareAddressItChecked) {
  struct Case {
    std::string To, Addr;
  } cases[] = {
      {"Bob Smith <bob@example.com>", "bob@example.com"},
      {" \"x@evil.test\" <bob@example.com> ", "bob@example.com"},
      {"bob@example.com (x@evil.test)", "bob@example.com"},
  };
  // Each case gets a fresh fake and a fresh sink, so the recorded arguments and commands belong to
  // that case alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.To);
    FakeSendmail sm;
    auto st = NewMailer("sendmail", {m::WithSendmailPath(sm.Path())})->Send(Context::Background(), c.To, "s", "b");
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(sm.Args(), "-i\n-f\nquorvane@mx.test\n--\n" + c.Addr + "\n");
    EXPECT_EQ(sm.Input(), m::BuildMessage("quorvane@mx.test", c.Addr, "s", When, "b"));

    qvtest::SmtpSink sink;
    sink.Start();
    st = NewMailer("smtp", {m::WithSMTPAddr(sink.Addr())})->Send(Context::Background(), c.To, "s", "b");
    ASSERT_TRUE(st) << st.error().Text();
    auto cmds = sink.Commands();
    ASSERT_GE(cmds.size(), 3u);
    // Index 2 is RCPT, which follows EHLO and MAIL.
    EXPECT_EQ(cmds[2], "RCPT TO:<" + c.Addr + ">");
    EXPECT_EQ(sink.Data(), m::BuildMessage("quorvane@mx.test", c.Addr, "s", When, "b"));
  }
  // A dash at the start of the address inside the brackets is refused too.
  FakeSendmail sm;
  // The dash check applies to the parsed address inside the brackets, not to the raw input.
  auto st = NewMailer("sendmail", {m::WithSendmailPath(sm.Path())})
                ->Send(Context::Background(), "Eve <-oQ/tmp@example.com>", "s", "b");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "mailer: invalid recipient \"Eve <-oQ/tmp@example.com>\": leading dash not allowed");
  EXPECT_FALSE(sm.Ran());
}

// After a 502 to EHLO the mailer retries with HELO. No extensions are then known, so MAIL FROM
// goes out without parameters.
TEST(Smtp, FallsBackToHeloWhenEhloIsRefused) {
  qvtest::SmtpSink sink;
  sink.Replies["EHLO"] = "502 5.5.2 Error: command not recognized\r\n";
  sink.Start();
  auto st = NewMailer("smtp", {m::WithSMTPAddr(sink.Addr())})->Send(Context::Background(), "bob@example.com", "s", "b");
  ASSERT_TRUE(st) << st.error().Text();
  auto cmds = sink.Commands();
  ASSERT_GE(cmds.size(), 3u);
  EXPECT_EQ(cmds[0], "EHLO localhost");
  EXPECT_EQ(cmds[1], "HELO localhost");
  EXPECT_EQ(cmds[2], "MAIL FROM:<quorvane@mx.test>");
}

// Each case overrides one verb's reply, and the expected text names the failing step. A multi-line
// reply is joined with "\n", and the code is kept only once: "550-...no such user" followed by
// "550 ...postmaster" becomes "550 5.1.1 no such user\n5.1.1 see the postmaster". A reply that
// does not parse is quoted.
TEST(Smtp, EachStepFailsWithItsOwnTextAndTheWholeReply) {
  struct Case {
    std::string Verb, Reply, Want;
  } cases[] = {
      {"GREETING", "554 5.3.2 no service\r\n", "mailer: smtp dial \"ADDR\": 554 5.3.2 no service"},
      {"EHLO", "502 no\r\n", "mailer: smtp helo: 502 no"},  // HELO refused as well (below)
      {"MAIL", "550 5.7.1 sender refused\r\n", "mailer: smtp mail from: 550 5.7.1 sender refused"},
      {"RCPT", "550-5.1.1 no such user\r\n550 5.1.1 see the postmaster\r\n",
       "mailer: smtp rcpt to: 550 5.1.1 no such user\n5.1.1 see the postmaster"},
      {"DATA", "554 5.5.1 no valid recipients\r\n", "mailer: smtp data: 554 5.5.1 no valid recipients"},
      {".", "552 5.3.4 message too big\r\n", "mailer: smtp data close: 552 5.3.4 message too big"},
      {"QUIT", "500 what\r\n", "mailer: smtp quit: 500 what"},
      {"MAIL", "2x0 garbled\r\n", "mailer: smtp mail from: malformed reply \"2x0 garbled\""},
  };
  for (const auto& c : cases) {
    qvtest::SmtpSink sink;
    sink.Replies[c.Verb] = c.Reply;
    // A refused EHLO falls back to HELO, so HELO must be refused too for this step to fail.
    if (c.Verb == "EHLO") sink.Replies["HELO"] = c.Reply;
    sink.Start();
    auto st =
        NewMailer("smtp", {m::WithSMTPAddr(sink.Addr())})->Send(Context::Background(), "bob@example.com", "s", "b");
    ASSERT_FALSE(st) << c.Verb;
    std::string want = c.Want;
    // The sink's port is known only after it binds, so "ADDR" is filled in here.
    if (auto at = want.find("ADDR"); at != std::string::npos) want.replace(at, 4, sink.Addr());
    EXPECT_EQ(st.error().Text(), want);
  }
}

// An empty reply makes the sink go silent at that verb. The 300ms context must end the send well
// inside 5s, with a DeadlineExceeded error that names the stalled step.
TEST(Smtp, AStalledRelayEndsAtTheDeadline) {
  for (std::string verb : {"GREETING", "RCPT", "."}) {
    qvtest::SmtpSink sink;
    sink.Replies[verb] = "";
    sink.Start();
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 300ms);
    auto t0 = std::chrono::steady_clock::now();
    auto st = NewMailer("smtp", {m::WithSMTPAddr(sink.Addr())})->Send(ctx, "bob@example.com", "s", "b");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    ASSERT_FALSE(st) << verb;
    EXPECT_TRUE(st.error().Is(ErrorKind::DeadlineExceeded)) << st.error().Text();
    std::string step = verb == "GREETING" ? "mailer: smtp dial \"" + sink.Addr() + "\": "
                       : verb == "RCPT"   ? "mailer: smtp rcpt to: "
                                          : "mailer: smtp data close: ";
    EXPECT_EQ(st.error().Text(), step + "context deadline exceeded");
    cancel();
  }
}

// The address belongs to a sink destroyed at the end of the block, so nothing listens there and
// the dial is refused.
TEST(Smtp, RefusedConnectionAndEndedContext) {
  qvtest::SmtpSink sink;  // bound but not accepting: take its port, then close it
  std::string addr = sink.Addr();
  {
    qvtest::SmtpSink gone;
    addr = gone.Addr();
  }
  auto mailer = NewMailer("smtp", {m::WithSMTPAddr(addr)});
  auto st = mailer->Send(Context::Background(), "bob@example.com", "s", "b");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "mailer: smtp dial \"" + addr + "\": connect: Connection refused");

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // With a context already canceled, the error text has no step prefix.
  st = mailer->Send(ctx, "bob@example.com", "s", "b");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "context canceled");
}

}  // namespace
