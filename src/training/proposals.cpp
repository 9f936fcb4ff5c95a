#include "training/proposals.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "base/base64.hpp"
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

// A proposal on one message within the bound each of a model's rules has
// when the classifier scores that message: one that cannot finish there
// would never match on the mail path.
base::Result<ex::Outcome> EvalAlone(const ex::Program& program, const ex::Env& env, const base::Context& ctx) {
  ex::MachineBudget budget = ex::MachineRulesBudget(env);
  return ex::EvalWithin(program, env, ctx, nullptr, budget);
}

// What a rule of the model may not read: the connection and the envelope.
// Training samples carry neither, while every message on the mail path has
// both, so a rule that reads them is judged on mail unlike what it will meet.
constexpr std::string_view OutsideTheMessage[] = {"helo",          "client_ip", "from",     "sender",
                                                  "sender_domain", "domain",    "recipient"};

// Header fields that mail gains on its way rather than from its sender: the
// receiving servers' trace (the receiving server's own Received field holds
// the client's address and HELO), what delivery adds (the envelope's sender
// and recipients), the receiving side's checks (spf, dkim and dmarc give
// their results) and the marks of filters, ours included.
constexpr std::string_view TransitFields[] = {
    "received",      "x-received",      "return-path", "delivered-to", "x-original-to", "envelope-to",
    "x-envelope-to", "x-envelope-from", "x-rcpt-to",   "received-spf", "x-greylist",    "authentication-results"};
constexpr std::string_view TransitPrefixes[] = {"arc-", "x-spam-", "x-virus-", "x-quorvane-",
                                                "x-ms-exchange-organization-"};

bool AddedInTransit(std::string_view field) {
  for (std::string_view f : TransitFields)
    if (field == f) return true;
  for (std::string_view p : TransitPrefixes)
    if (field.starts_with(p)) return true;
  return false;
}

// The words that can make a text particular to spam: runs of letters and
// digits, of MinParticularWord characters or more in a text looked for
// anywhere, of MinParticularValueWord or more in a whole value (as "exe"
// among the attachments' extensions). Shorter words, and words of digits
// alone (years, amounts, times), turn up in any mail.
constexpr size_t MinParticularWord = 4;
constexpr size_t MinParticularValueWord = 3;

// The words of a lower-cased text: runs of ASCII letters and digits and of
// the bytes of other characters.
template <class F>
void EachWord(std::string_view text, F f) {
  auto in_word = [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x80 || std::isalnum(b);
  };
  for (size_t i = 0; i < text.size();) {
    if (!in_word(text[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && in_word(text[end])) ++end;
    f(text.substr(i, end - i));
    i = end;
  }
}

bool Counts(std::string_view word, size_t min) {
  const auto chars = std::count_if(word.begin(), word.end(), [](char c) { return (c & 0xC0) != 0x80; });
  return static_cast<size_t>(chars) >= min &&
         !std::all_of(word.begin(), word.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// What fills ordinary mail besides the built-in messages' own texts: the
// large mail providers (senders, Message-Ids, signatures), the platforms
// whose links and notifications every site receives, the mail clients and
// sending services that name themselves in X-Mailer and User-Agent, and the
// words of MIME and of common header fields. A rule on them matches far more
// than the spam it was proposed for.
constexpr std::string_view CommonInMail =
    "gmail.com googlemail.com mail.gmail.com outlook.com hotmail.com live.com msn.com yahoo.com ymail.com aol.com "
    "icloud.com me.com mac.com protonmail.com proton.me gmx.net gmx.de gmx.com web.de t-online.de mail.ru yandex.ru "
    "qq.com 163.com orange.fr free.fr laposte.net libero.it comcast.net zoho.com fastmail.com mail.com seznam.cz "
    "google.com docs.google.com drive.google.com forms.gle meet.google.com youtube.com youtu.be microsoft.com "
    "office.com office365.com sharepoint.com onedrive.live.com teams.microsoft.com outlook.office365.com "
    "protection.outlook.com apple.com facebook.com facebookmail.com instagram.com whatsapp.com linkedin.com "
    "twitter.com x.com t.co amazon.com amazonaws.com amazonses.com paypal.com zoom.us dropbox.com github.com "
    "gitlab.com slack.com atlassian.net salesforce.com mailchimp.com mcsv.net list-manage.com sendgrid.net "
    "mailgun.org sparkpostmail.com bit.ly tinyurl.com wordpress.com medium.com eventbrite.com doodle.com "
    "booking.com airbnb.com ebay.com spotify.com netflix.com wikipedia.org calendly.com surveymonkey.com "
    "typeform.com wetransfer.com shopify.com stripe.com\n"
    "Microsoft Outlook, Outlook for iOS, Outlook for Android, Apple Mail, iPhone Mail, iPad Mail, Mozilla "
    "Thunderbird, Evolution, KMail, Mutt, NeoMutt, Alpine, Roundcube Webmail, SquirrelMail, Horde, RainLoop, "
    "SnappyMail, Zimbra, Lotus Notes, Samsung Email, K-9 Mail, FairEmail, Spark, Airmail, Postbox, Mailspring, "
    "eM Client, The Bat!, Claws Mail, Sylpheed, Gmail, Yahoo Mail, PHPMailer, SwiftMailer, Symfony Mailer, "
    "Nodemailer, JavaMail, Mailchimp, Mandrill, SendGrid, Mailgun, Postmark, Amazon SES, SparkPost, Brevo, "
    "Sendinblue, Klaviyo, HubSpot, Marketo, Constant Contact, Campaign Monitor, MailerLite, Mailman, Sympa, "
    "LISTSERV, phpList, WordPress, Drupal, Jira, Confluence, Zendesk, Freshdesk, Help Scout\n"
    "multipart/mixed multipart/alternative multipart/related multipart/signed multipart/report message/rfc822 "
    "message/delivery-status text/plain text/html text/calendar application/pdf application/octet-stream "
    "application/pkcs7-signature application/pgp-signature image/png image/jpeg image/gif; charset us-ascii utf-8 "
    "iso-8859-1 iso-8859-15 windows-1252; 7bit 8bit base64 quoted-printable binary; format=flowed delsp=yes; "
    "inline attachment filename; undisclosed-recipients; importance: high normal low; x-priority: 1 (highest) 3 "
    "(normal) 5 (lowest); auto-submitted: auto-generated auto-replied; precedence: bulk list junk";

// The texts of the ordinary mail as rules see them (lower-cased): each
// variable, header field, link and attachment, also as base64 in its three
// alignments (a raw body sends text so), and the common names, one a line;
// and the words of all of them.
struct OrdinaryTexts {
  std::string Lines;
  std::unordered_set<std::string> Words;

  void Add(std::string_view text) {
    EachWord(text, [&](std::string_view w) { Words.emplace(w); });
    Lines.append(text).push_back('\n');
  }
};

const OrdinaryTexts& Ordinary() {
  static const OrdinaryTexts ordinary = [] {
    OrdinaryTexts out;
    auto add = [&](auto& self, const ex::Value& v) -> void {
      if (v.Type() == ex::Type::Str) {
        const std::string_view text = v.AsStr();
        out.Add(text);
        for (size_t skip = 0; skip < 3 && skip < text.size(); ++skip)
          out.Add(base::LowerAscii(base::Base64Encode(text.substr(skip))));
      } else if (v.Type() == ex::Type::List) {
        for (const auto& item : v.AsList().Items) self(self, item);
      } else if (v.Type() == ex::Type::Map) {
        for (const auto& entry : v.AsMap().Entries) self(self, entry.second);
      }
    };
    for (const auto& o : OrdinaryMail()) add(add, ex::BuildEnv(o.Message).Whole());
    out.Add(base::ToLowerUtf8(CommonInMail));
    return out;
  }();
  return ordinary;
}

// Whether a text a rule looks for is particular to spam: one of its words
// is missing from the ordinary mail, anywhere in its texts for a text looked
// for anywhere (a word of the ordinary mail holds "agra" for "paragraph"),
// among its words for a whole value (so that "exe" among the attachments'
// extensions counts, while a header field's value written a little
// differently from the ordinary mail's does not).
bool Particular(ex::Sought kind, std::string_view sought) {
  std::string text;
  ex::AppendLower(text, sought);
  const OrdinaryTexts& ordinary = Ordinary();
  bool particular = false;
  EachWord(text, [&](std::string_view w) {
    if (particular) return;
    if (kind == ex::Sought::Value) {
      particular = Counts(w, MinParticularValueWord) && !ordinary.Words.contains(std::string(w));
    } else {
      particular = Counts(w, MinParticularWord) && ordinary.Lines.find(w) == std::string::npos;
    }
  });
  return particular;
}

// The most texts one proposal may look for: each is judged against the
// ordinary mail, and a model's rule looks for a few.
constexpr int MaxSoughtTexts = 64;

}  // namespace

base::Result<std::shared_ptr<const ex::Program>> CompileProposal(const d::Signature& sig) {
  // A rule of negative weight can only let mail through that would be held;
  // one above the score's range would hold mail on its own.
  if (!std::isfinite(sig.Weight) || sig.Weight < 0 || sig.Weight > MaxProposedWeight) {
    return base::Fail(fmt::format("weight {} is not a number from 0 to {}", sig.Weight, MaxProposedWeight));
  }
  auto prog = ex::CompileModelProposal(sig.Expr);
  if (!prog) return base::Fail(base::Excerpt(prog.error().Text()));
  // What a rule reads is decided from the compiled program: names in its
  // text (a subject that mentions helo) do not count. $env is the whole
  // environment, the connection and the envelope with it.
  if (ex::ReadsVariable(**prog, "$env")) {
    return base::Fail("it reads $env, which holds the connection and the envelope, not only the message's own content");
  }
  for (std::string_view name : OutsideTheMessage) {
    if (ex::ReadsVariable(**prog, name)) {
      return base::Fail(fmt::format("it reads {}, which is not the message's own content", name));
    }
  }
  // A rule that reads the clock would change its answer after the checks.
  if (ex::CallsFunction(**prog, "now"))
    return base::Fail("it reads the clock (now), which is not the message's own content");
  // A pattern built from the message is compiled on every message it meets.
  if (ex::HasComputedPattern(**prog)) return base::Fail("its pattern is built when it runs, not written as a literal");
  // Fields added in transit read the connection and the envelope all the
  // same, and a field name built at run time, or the whole map, reaches them.
  const ex::HeaderReads headers = ex::HeadersRead(**prog);
  if (headers.Other) {
    return base::Fail(
        "it reads headers other than by a field name written as a literal (a computed name, the keys, the count "
        "or the whole map)");
  }
  for (const std::string& name : headers.Names) {
    if (std::string field = base::ToLowerUtf8(name); AddedInTransit(field)) {
      return base::Fail(
          fmt::format("it reads the header field {}, which is added in transit, not written by the sender",
                      base::Quote(base::Excerpt(field))));
    }
  }
  // A rule must hold because of what is particular to spam, not because of
  // lengths, counts, negations or texts ordinary mail holds too: those match
  // whatever mail the checks have not seen.
  int judged = 0;
  const bool needs = ex::NeedsParticularText(**prog, [&](ex::Sought kind, std::string_view text) {
    return ++judged <= MaxSoughtTexts && Particular(kind, text);
  });
  if (judged > MaxSoughtTexts)
    return base::Fail(
        fmt::format("it looks for more than {} texts, each judged against ordinary mail", MaxSoughtTexts));
  if (!needs) {
    return base::Fail(fmt::format(
        "it can match without a text particular to spam: each way it matches must look for a word of at least {} "
        "characters, not all digits, that ordinary mail lacks",
        MinParticularWord));
  }
  // Its cost on any message the classifier accepts, read from its program.
  if (auto admitted = ex::AdmitModelRule(**prog); !admitted) return base::Fail(admitted.error().Text());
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
