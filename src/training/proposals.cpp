#include "training/proposals.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "base/netip.hpp"
#include "base/text.hpp"
#include "training/training.hpp"

namespace quorvane::training {

namespace d = domain;
namespace ex = classifier::expr;

namespace {

// A name or text a model proposed, short enough for a log line.
std::string Named(std::string_view s) {
  return base::Quote(base::Excerpt(s));
}

// A stored message as the milter would show it to the rules: the envelope,
// the subject and the body bytes after the header block, not decoded.
d::Message StoredAsReceived(const d::StoredMessage& m) {
  d::Message msg = StoredToMessage(m);
  std::string_view raw = m.Raw;
  size_t body = raw.find("\r\n\r\n");
  size_t skip = 4;
  if (size_t lf = raw.find("\n\n"); lf != std::string_view::npos && (body == std::string_view::npos || lf < body)) {
    body = lf;
    skip = 2;
  }
  msg.BodyText = body == std::string_view::npos ? std::string(raw) : std::string(raw.substr(body + skip));
  return msg;
}

// Stored messages read at a time while proposals are checked.
constexpr int64_t StoredPage = 16;

// A proposal on one message, alone within what all the model's rules of that
// message may take together when the classifier scores it: one that cannot
// finish there would never match on the mail path.
base::Result<ex::Outcome> EvalAlone(const ex::Program& program, const ex::Env& env, const base::Context& ctx) {
  ex::MachineBudget budget = ex::MachineRulesBudget(env);
  return ex::EvalWithin(program, env, ctx, nullptr, budget);
}

// What a rule of the model may not read: the connection and the envelope.
// Training samples carry neither, while every message on the mail path has
// both, so a rule that reads them is judged on mail unlike what it will meet.
constexpr std::string_view OutsideTheMessage[] = {"helo",          "client_ip", "from",     "sender",
                                                  "sender_domain", "domain",    "recipient"};

// One ordinary message: its envelope and connection, header fields, what a
// parser makes of its body, and the body as sent.
struct OrdinaryInput {
  std::string_view What;
  std::string_view ClientIP, Helo, MailFrom, Recipient;
  std::vector<std::pair<std::string_view, std::string_view>> Headers;
  d::AuthResults Auth;
  std::string_view Text, HTML;
  std::vector<std::string> URLs;
  std::string_view Raw;
};

std::vector<OrdinaryMessage> BuildOrdinaryMail() {
  const OrdinaryInput ordinary[] = {
      {"a short personal note",
       "198.51.100.23",
       "mail.example.org",
       "anna.berg@example.org",
       "erik.lind@example.net",
       {{"From", "Anna Berg <anna.berg@example.org>"},
        {"To", "Erik Lind <erik.lind@example.net>"},
        {"Subject", "Dinner on Friday?"},
        {"Date", "Tue, 15 Dec 2026 18:02:11 +0100"},
        {"Message-Id", "<20261215170211.4f2a@mail.example.org>"},
        {"Mime-Version", "1.0"},
        {"Content-Type", "text/plain; charset=utf-8"},
        {"Authentication-Results",
         "mx.example.net; spf=pass smtp.mailfrom=example.org; dkim=pass header.d=example.org; dmarc=pass "
         "header.from=example.org"}},
       {"pass", "pass", "pass"},
       "Hi Erik,\r\n\r\nAre you still up for dinner on Friday? I booked a table for two at 7.\r\nLet me know if "
       "that time works for you.\r\n\r\nAnna\r\n",
       "",
       {},
       ""},
      {"a reply with quoted text",
       "192.0.2.45",
       "smtp.corp.example",
       "jonas.holm@corp.example",
       "maria.ek@corp.example",
       {{"From", "Jonas Holm <jonas.holm@corp.example>"},
        {"To", "Maria Ek <maria.ek@corp.example>"},
        {"Subject", "Re: Quarterly report draft"},
        {"Date", "Mon, 14 Dec 2026 11:40:02 +0100"},
        {"Message-Id", "<b7c1e0a2-5d1f@corp.example>"},
        {"In-Reply-To", "<9e21f4c0-77aa@corp.example>"},
        {"References", "<9e21f4c0-77aa@corp.example>"},
        {"Mime-Version", "1.0"},
        {"Content-Type", "text/plain; charset=utf-8; format=flowed"}},
       {},
       "Thanks Maria, the numbers look right to me.\r\nI only changed the chart title on page 3.\r\n\r\nJonas"
       "\r\n\r\nOn Mon, 14 Dec 2026 at 09:12, Maria Ek <maria.ek@corp.example> wrote:\r\n> Hi Jonas,\r\n>\r\n"
       "> here is the draft of the quarterly report. Could you check the\r\n> figures in section 2 before "
       "Wednesday?\r\n>\r\n> Maria\r\n",
       "",
       {},
       ""},
      {"an HTML receipt",
       "203.0.113.80",
       "out-7.mailer.books.example.com",
       "bounce-10482@books.example.com",
       "erik.lind@example.net",
       {{"From", "Example Books <receipts@books.example.com>"},
        {"To", "erik.lind@example.net"},
        {"Subject", "Your receipt from Example Books (order 10482)"},
        {"Date", "Sat, 12 Dec 2026 10:15:40 +0000"},
        {"Message-Id", "<receipt-10482@books.example.com>"},
        {"Mime-Version", "1.0"},
        {"Content-Type", "text/html; charset=utf-8"},
        {"Content-Transfer-Encoding", "quoted-printable"},
        {"Authentication-Results",
         "mx.example.net; spf=pass smtp.mailfrom=books.example.com; dkim=pass header.d=books.example.com; "
         "dmarc=pass header.from=books.example.com"}},
       {"pass", "pass", "pass"},
       "",
       "<html><body><h1>Thank you for your order</h1>\r\n<p>Order 10482, 12 December 2026</p>\r\n<table>\r\n"
       "<tr><td>The Lighthouse Keeper, paperback</td><td>14.90 EUR</td></tr>\r\n<tr><td>Shipping</td><td>3.50 "
       "EUR</td></tr>\r\n<tr><td><b>Total</b></td><td><b>18.40 EUR</b></td></tr>\r\n</table>\r\n<p><a "
       "href=\"https://books.example.com/orders/10482\">View your order</a> or <a "
       "href=\"https://books.example.com/help\">contact us</a>.</p>\r\n</body></html>\r\n",
       {"https://books.example.com/orders/10482", "https://books.example.com/help"},
       "<html><body><h1>Thank you for your order</h1>\r\n<p>Order 10482, 12 December 2026</p>\r\n<table>\r\n"
       "<tr><td>The Lighthouse Keeper, paperback</td><td>14.90 EUR</td></tr>\r\n<tr><td>Shipping</td><td>3.50 "
       "EUR</td></tr>\r\n<tr><td><b>Total</b></td><td><b>18.40 EUR</b></td></tr>\r\n</table>\r\n<p><a href=3D=\r\n"
       "\"https://books.example.com/orders/10482\">View your order</a> or <a href=3D=\r\n"
       "\"https://books.example.com/help\">contact us</a>.</p>\r\n</body></html>\r\n"},
      {"a newsletter with links and an unsubscribe line",
       "198.51.100.140",
       "news.library.example.org",
       "newsletter-bounces@library.example.org",
       "erik.lind@example.net",
       {{"From", "Riverside Library <newsletter@library.example.org>"},
        {"To", "erik.lind@example.net"},
        {"Subject", "This week at the Riverside Library"},
        {"Date", "Thu, 10 Dec 2026 07:00:00 +0100"},
        {"Message-Id", "<nl-2026-50.8841@library.example.org>"},
        {"List-Id", "Riverside Library news <news.library.example.org>"},
        {"List-Unsubscribe", "<https://library.example.org/newsletter/unsubscribe?id=8841>"},
        {"Mime-Version", "1.0"},
        {"Content-Type", "multipart/alternative; boundary=\"=_nl_8841\""},
        {"Authentication-Results",
         "mx.example.net; spf=pass smtp.mailfrom=library.example.org; dkim=pass header.d=library.example.org; "
         "dmarc=none header.from=library.example.org"}},
       {"pass", "pass", "none"},
       "Riverside Library - news for December\r\n\r\nWinter reading club: every Tuesday at 17:00 in the "
       "reading room.\r\nDetails: https://library.example.org/events/winter-club\r\n\r\nNew in the catalogue: "
       "https://library.example.org/new\r\n\r\nYou receive this newsletter because you signed up at the front "
       "desk.\r\nUnsubscribe: https://library.example.org/newsletter/unsubscribe?id=8841\r\n",
       "<html><body><h2>Riverside Library - news for December</h2>\r\n<p>Winter reading club: every Tuesday at "
       "17:00 in the reading room. <a href=\"https://library.example.org/events/winter-club\">Details</a></p>\r\n"
       "<p><a href=\"https://library.example.org/new\">New in the catalogue</a></p>\r\n<p><small>You receive "
       "this newsletter because you signed up at the front desk. <a "
       "href=\"https://library.example.org/newsletter/unsubscribe?id=8841\">Unsubscribe</a></small></p>\r\n"
       "</body></html>\r\n",
       {"https://library.example.org/events/winter-club", "https://library.example.org/new",
        "https://library.example.org/newsletter/unsubscribe?id=8841"},
       "This is a multi-part message in MIME format.\r\n\r\n--=_nl_8841\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nContent-Transfer-Encoding: 7bit\r\n\r\nRiverside Library - news for December\r\n\r\n"
       "Winter reading club: every Tuesday at 17:00 in the reading room.\r\nDetails: "
       "https://library.example.org/events/winter-club\r\n\r\nNew in the catalogue: "
       "https://library.example.org/new\r\n\r\nYou receive this newsletter because you signed up at the front "
       "desk.\r\nUnsubscribe: https://library.example.org/newsletter/unsubscribe?id=8841\r\n\r\n--=_nl_8841\r\n"
       "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
       "<html><body><h2>Riverside Library - news for December</h2>\r\n<p>Winter reading club: every Tuesday at "
       "17:00 in the reading room. <a href=3D=\r\n\"https://library.example.org/events/winter-club\">Details</a>"
       "</p>\r\n<p><a href=3D\"https://library.example.org/new\">New in the catalogue</a></p>\r\n<p><small>You "
       "receive this newsletter because you signed up at the front desk. <a href=3D=\r\n"
       "\"https://library.example.org/newsletter/unsubscribe?id=3D8841\">Unsubscribe</a></small></p>\r\n"
       "</body></html>\r\n\r\n--=_nl_8841--\r\n"},
  };
  std::vector<OrdinaryMessage> out;
  for (const auto& mail : ordinary) {
    d::Message msg;
    if (auto ip = base::ParseIp(mail.ClientIP)) msg.Envelope.ClientIP = *ip;
    msg.Envelope.Helo = mail.Helo;
    msg.Envelope.MailFrom = mail.MailFrom;
    msg.Envelope.SenderDomain = mail.MailFrom.substr(mail.MailFrom.find('@') + 1);
    msg.Envelope.Recipient = mail.Recipient;
    for (const auto& [name, value] : mail.Headers) {
      msg.Headers[base::CanonicalHeader(name)].emplace_back(value);
      if (name == "Subject") msg.Subject = value;
    }
    msg.AuthResults = mail.Auth;
    // As the milter receives it: the body as sent is its text, not decoded.
    d::Message received = msg;
    received.Raw = mail.Raw.empty() ? mail.Text : mail.Raw;
    received.RawIsText = true;
    msg.BodyText = mail.Text;
    msg.BodyHTML = mail.HTML;
    msg.URLs = mail.URLs;
    out.push_back({fmt::format("{} as a folder holds it", mail.What), std::move(msg)});
    out.push_back({fmt::format("{} as the milter receives it", mail.What), std::move(received)});
  }
  return out;
}

}  // namespace

const std::vector<OrdinaryMessage>& OrdinaryMail() {
  static const std::vector<OrdinaryMessage> mail = BuildOrdinaryMail();
  return mail;
}

base::Result<std::shared_ptr<const ex::Program>> CompileProposal(const d::Signature& sig) {
  // A rule of negative weight can only let mail through that would be held;
  // one above the score's range would hold mail on its own.
  if (!std::isfinite(sig.Weight) || sig.Weight < 0 || sig.Weight > MaxProposedWeight) {
    return base::Fail(fmt::format("weight {} is not a number from 0 to {}", sig.Weight, MaxProposedWeight));
  }
  auto prog = ex::CompileModelProposal(sig.Expr);
  if (!prog) return base::Fail(base::Excerpt(prog.error().Text()));
  // What a rule reads is decided from the compiled program: names in its
  // text (a subject that mentions helo) do not count, $env reads them all.
  for (std::string_view name : OutsideTheMessage) {
    if (ex::ReadsVariable(**prog, name)) {
      return base::Fail(fmt::format("it reads {}, which is not the message's own content", name));
    }
  }
  // A rule that reads the clock would change its answer after the checks.
  if (ex::CallsFunction(**prog, "now"))
    return base::Fail("it reads the clock (now), which is not the message's own content");
  return std::move(*prog);
}

Proposals::Proposals(std::shared_ptr<ports::Logger> log, int64_t max_per_answer, int64_t max_per_pass)
    : log_(std::move(log)), max_per_answer_(max_per_answer), max_per_pass_(max_per_pass) {}

void Proposals::Consider(const base::Context& ctx, const std::vector<d::Signature>& sigs, const d::Message& sample,
                         std::string_view source, base::Time now) {
  // A rule that does not match what it was proposed from has no ground; one
  // that does is kept until every sample of the pass has been seen.
  std::optional<ex::Env> env;  // of the sample, built for the first proposal that needs it
  int64_t taken = 0, over = 0;
  for (const d::Signature& proposed : sigs) {
    if (base::TrimSpace(proposed.Expr).empty()) continue;
    if (taken >= max_per_answer_) {
      ++over;
      continue;
    }
    ++taken;
    if (ctx.Err()) continue;  // counted above; Check says why none is stored
    d::Signature sig = proposed;
    auto prog = CompileProposal(sig);
    if (!prog) {
      log_->Warnf("training: dropping proposed signature {}: {}", Named(sig.Name), prog.error().Text());
      continue;
    }
    if (!env) env = ex::BuildEnv(sample);
    const uint64_t budget = ex::MachineRulesBudget(*env).Steps;
    auto r = EvalAlone(**prog, *env, ctx);
    if (ctx.Err()) continue;
    if (r && *r == ex::Outcome::OverSteps) {
      log_->Warnf("training: dropping proposed signature {}: evaluation on its own sample takes more than {} steps",
                  Named(sig.Name), budget);
      continue;
    }
    if (!r || *r != ex::Outcome::Match) {
      log_->Warnf("training: dropping proposed signature {}: it does not match the sample it was proposed for",
                  Named(sig.Name));
      continue;
    }
    sig.Source = d::Source::Llm;
    if (sig.CreatedAt.IsZero()) sig.CreatedAt = now;
    sig.UpdatedAt = now;
    kept_.push_back(Kept{std::move(sig), std::move(*prog)});
  }
  if (over > 0) {
    log_->Warnf("training: dropping {} more proposed signature(s) for {}: one answer adds at most {}", over, source,
                max_per_answer_);
  }
}

std::vector<d::Signature> Proposals::Check(const base::Context& ctx, const std::vector<d::TrainingSample>& corpus,
                                           ports::MessageRepo* messages, int64_t& errors) {
  std::vector<Kept> kept = std::move(kept_);
  kept_.clear();
  // A pass that is stopped stores nothing it has not checked to the end.
  auto stopped = [&] {
    auto e = ctx.Err();
    if (e) log_->Warnf("training: {} proposed signature(s) not stored: {}", kept.size(), e->Text());
    return e.has_value();
  };
  if (kept.empty() || stopped()) return {};
  std::vector<std::string> dropped(kept.size());  // the reason, empty while kept
  size_t left = kept.size();
  // Every message the milter scans pays for every rule, and a rule that
  // matches mail known to be good would hold it: a proposal that is costly
  // on any message of the pass, or that matches a message known as ham or
  // one with nothing in it, is not stored.
  auto check = [&](const d::Message& msg, bool ham, std::string_view what) {
    const ex::Env env = ex::BuildEnv(msg);
    const uint64_t budget = ex::MachineRulesBudget(env).Steps;
    for (size_t i = 0; i < kept.size(); ++i) {
      if (!dropped[i].empty()) continue;
      auto r = EvalAlone(*kept[i].Program, env, ctx);
      if (!r) continue;  // counts as not matching, as when the milter scores; the end of ctx is looked at below
      if (*r == ex::Outcome::OverSteps) {
        dropped[i] = fmt::format("evaluation on {} takes more than {} steps", what, budget);
      } else if (*r == ex::Outcome::Match && ham) {
        dropped[i] = fmt::format("it matches {}", what);
      } else {
        continue;
      }
      --left;
    }
  };
  check(d::Message{}, true, "an empty message");
  // Ordinary mail stands in for ham that no pass may have seen yet.
  for (const auto& o : OrdinaryMail()) {
    if (left == 0 || ctx.Err()) break;
    check(o.Message, true, o.What);
  }
  for (const auto& sample : corpus) {
    if (left == 0 || ctx.Err()) break;
    const bool ham = sample.Label == d::Label::Ham;
    check(sample.Message, ham, fmt::format("{} sample of {}", ham ? "a ham" : "a", sample.Source));
  }
  // The review queue's bodies and the messages operators labelled are read
  // from the store a page at a time.
  for (int64_t after = 0; left > 0 && messages && !ctx.Err();) {
    auto page = messages->ListAfter(ctx, after, StoredPage);
    if (!page) {
      log_->Warnf("training: checking proposed signatures against stored messages: {}", page.error().Text());
      errors++;
      for (auto& d : dropped)
        if (d.empty()) d = "the stored messages could not be read to check it";
      break;
    }
    const int64_t before = after;
    for (const auto& m : *page) {
      if (left == 0 || ctx.Err()) break;
      const bool ham = m.Label == d::Label::Ham;
      check(StoredAsReceived(m), ham, fmt::format("stored message {}{}", m.ID, ham ? ", labelled ham" : ""));
      after = std::max(after, m.ID);
    }
    if (static_cast<int64_t>(page->size()) < StoredPage || after == before) break;
  }

  if (stopped()) return {};

  std::vector<d::Signature> pass;
  int64_t over = 0;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (!dropped[i].empty()) {
      log_->Warnf("training: dropping proposed signature {}: {}", Named(kept[i].Sig.Name), dropped[i]);
    } else if (static_cast<int64_t>(pass.size()) >= max_per_pass_) {
      ++over;
    } else {
      pass.push_back(std::move(kept[i].Sig));
    }
  }
  // Every stored rule costs every message the milter scans.
  if (over > 0) {
    log_->Warnf("training: dropping {} more proposed signature(s): one pass adds at most {}", over, max_per_pass_);
  }
  return pass;
}

}  // namespace quorvane::training
