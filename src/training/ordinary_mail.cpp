// The ordinary mail built into the checks of proposed signatures: the kinds
// of message every site receives, each with the envelope, connection and
// header fields of real mail. Rules that match it are refused, and a text it
// holds is not particular to any spam.

#include <algorithm>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/netip.hpp"
#include "base/text.hpp"
#include "training/proposals.hpp"

namespace quorvane::training {

namespace d = domain;

namespace {

// One ordinary message: its envelope and connection, the header fields its
// sender wrote, the authentication results, its text and HTML bodies and its
// attachments; Raw is the body as sent when it is not built from those.
struct OrdinaryInput {
  // A short label. BuildOrdinaryMail appends "as a folder holds it" or "as the milter receives it"
  // to it, naming each of the two messages it makes from this entry.
  std::string_view What;
  // The SMTP envelope and connection. ClientIP goes through ParseIp and is simply left unset when
  // it does not parse. An empty MailFrom, as the delivery status notification has, gives no sender
  // domain and a Return-Path of "<>".
  std::string_view ClientIP, Helo, MailFrom, Recipient;
  // The sender's header fields, in the order written. Each is filed under base::CanonicalHeader of
  // its name. A Mime-Version or Content-Type given here is replaced whenever BodyAsSent builds the
  // body itself.
  std::vector<std::pair<std::string_view, std::string_view>> Headers;
  // Copied into the message unchanged. When the Authentication-Results text is written, any empty
  // result in it becomes "none".
  d::AuthResults Auth;
  // The decoded bodies; either one may be empty. They become the folder form's BodyText and
  // BodyHTML and are searched for links. When Raw is empty, BodyAsSent also encodes them into the
  // body as sent.
  std::string_view Text, HTML;
  // In the milter form, each attachment becomes a part with a fixed base64 body. In the folder
  // form it becomes a record of size 2048. An empty file name leaves out the part's
  // Content-Disposition line.
  std::vector<std::pair<std::string_view, std::string_view>> Attachments;  // file name, content type
  // When set, this is used word for word as the body as sent, and the input's own Content-Type and
  // Content-Transfer-Encoding fields stay. The folder form still takes its bodies from Text and
  // HTML, so Raw holds those same bodies in their encoded form.
  std::string_view Raw;
};

// Each entry becomes two messages in BuildOrdinaryMail. An entry's position in this array picks
// its body style in BodyAsSent, so inserting, removing or reordering entries changes how every
// later entry is encoded.
const OrdinaryInput Ordinary[] = {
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
      {"Content-Type", "text/plain; charset=utf-8"}},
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
      {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Thunderbird/115.5.0"},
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
      {"Content-Transfer-Encoding", "quoted-printable"}},
     {"pass", "pass", "pass"},
     "",
     "<html><body><h1>Thank you for your order</h1>\r\n<p>Order 10482, 12 December 2026</p>\r\n<table>\r\n"
     "<tr><td>The Lighthouse Keeper, paperback</td><td>14.90 EUR</td></tr>\r\n<tr><td>Shipping</td><td>3.50 "
     "EUR</td></tr>\r\n<tr><td><b>Total</b></td><td><b>18.40 EUR</b></td></tr>\r\n</table>\r\n<p><a "
     "href=\"https://books.example.com/orders/10482\">View your order</a> or <a "
     "href=\"https://books.example.com/help\">contact us</a>.</p>\r\n</body></html>\r\n",
     {},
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
      {"Precedence", "bulk"},
      {"Mime-Version", "1.0"},
      {"Content-Type", "multipart/alternative; boundary=\"=_nl_8841\""}},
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
     {},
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
    // A list rewrites the footer, so the author's signature no longer holds.
    {"a mailing-list post",
     "198.51.100.77",
     "lists.example.org",
     "users-bounces@lists.example.org",
     "erik.lind@example.net",
     {{"From", "Peter Sand <peter.sand@example.com>"},
      {"To", "users@lists.example.org"},
      {"Subject", "[users] Backup job fails after upgrade to 3.2"},
      {"Date", "Wed, 9 Dec 2026 21:14:55 +0100"},
      {"Message-Id", "<CAF3x9Q1-7hd@mail.example.com>"},
      {"List-Id", "Users of the backup tool <users.lists.example.org>"},
      {"List-Post", "<mailto:users@lists.example.org>"},
      {"List-Unsubscribe",
       "<https://lists.example.org/mailman/options/users>, "
       "<mailto:users-request@lists.example.org?subject=unsubscribe>"},
      {"Precedence", "list"},
      {"DKIM-Signature",
       "v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.com; s=s1; h=from:to:subject:date; "
       "bh=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=; "
       "b=dzdVyOfAKCdLXdJOc9G2q8LoXSlEniSbav+yuU4zGeeruD00lszZVoG4ZHRNiYzR"}},
     {"pass", "fail", "fail"},
     "Hi all,\r\n\r\nafter upgrading to version 3.2 the nightly backup job fails with \"permission denied\" on "
     "/var/lib/app/data. The same configuration worked fine with 3.1. Has anyone else seen this, or is there a "
     "new option I missed in the release notes?\r\n\r\nThanks in advance,\r\nPeter\r\n\r\n"
     "_______________________________________________\r\nusers mailing list\r\nusers@lists.example.org\r\n"
     "https://lists.example.org/mailman/listinfo/users\r\n",
     "",
     {},
     ""},
    // Forwarded from another provider: its SPF record does not cover the forwarder.
    {"a forwarded message",
     "203.0.113.21",
     "relay.example.com",
     "carl.berg@example.com",
     "erik.lind@example.net",
     {{"From", "Carl Berg <carl.berg@example.com>"},
      {"To", "erik.lind@example.net"},
      {"Subject", "Fwd: Road works on Mill Street"},
      {"Date", "Thu, 10 Dec 2026 08:31:07 +0100"},
      {"Message-Id", "<5a1f0c93.fwd@example.com>"},
      {"Content-Type", "text/plain; charset=utf-8"}},
     {"softfail", "pass", "pass"},
     "FYI, see below - this will affect our street too.\r\n\r\n---------- Forwarded message ---------\r\n"
     "From: City Council <info@city.example.gov>\r\nDate: Wed, 9 Dec 2026 at 14:02\r\nSubject: Road works on "
     "Mill Street\r\nTo: residents@city.example.gov\r\n\r\nDear residents,\r\n\r\nfrom 4 January the northern "
     "part of Mill Street will be closed for about three weeks while the water mains are replaced. Parking is "
     "available on Church Road. We apologise for any inconvenience.\r\n\r\nKind regards,\r\nCity Council\r\n",
     "",
     {},
     ""},
    {"a calendar invitation",
     "192.0.2.45",
     "smtp.corp.example",
     "maria.ek@corp.example",
     "jonas.holm@corp.example",
     {{"From", "Maria Ek <maria.ek@corp.example>"},
      {"To", "Jonas Holm <jonas.holm@corp.example>, Erik Lind <erik.lind@example.net>"},
      {"Subject", "Invitation: Project kickoff @ Mon 11 Jan 2027 10:00 - 11:00 (CET)"},
      {"Date", "Fri, 11 Dec 2026 15:20:44 +0100"},
      {"Message-Id", "<invite.7781@corp.example>"}},
     {"pass", "pass", "pass"},
     "You have been invited to the following event.\r\n\r\nProject kickoff\r\nWhen: Monday 11 January 2027, "
     "10:00 - 11:00 (Central European Time)\r\nWhere: Meeting room 2, or join the video call: "
     "https://meet.corp.example/j/kickoff-2027\r\nWho: maria.ek@corp.example (organiser), jonas.holm@corp.example, "
     "erik.lind@example.net\r\n\r\nGoing? Yes - Maybe - No\r\n\r\nInvitation from the calendar of "
     "maria.ek@corp.example. Forwarding this invitation could allow any recipient to change your answer.\r\n",
     "",
     {{"invite.ics", "text/calendar"}},
     ""},
    {"a bill with a PDF attached",
     "203.0.113.130",
     "mta2.power.example.com",
     "billing@power.example.com",
     "erik.lind@example.net",
     {{"From", "Example Power <billing@power.example.com>"},
      {"To", "erik.lind@example.net"},
      {"Subject", "Your electricity bill for November 2026"},
      {"Date", "Mon, 7 Dec 2026 06:12:00 +0100"},
      {"Message-Id", "<bill-4471-2209-202611@power.example.com>"}},
     {"pass", "pass", "pass"},
     "Dear customer,\r\n\r\nplease find attached your bill for November 2026. The amount of 64.20 EUR will be "
     "debited from your account on 28 December.\r\n\r\nCustomer number: 4471-2209\r\nYou can view all your bills "
     "and change your payment details at https://my.power.example.com/bills\r\n\r\nBest regards,\r\nYour customer "
     "service team\r\n",
     "",
     {{"invoice_2026-11.pdf", "application/pdf"}},
     ""},
    {"a shipping notification",
     "198.51.100.61",
     "mail.parcel.example",
     "noreply@parcel.example",
     "erik.lind@example.net",
     {{"From", "Parcel Service <noreply@parcel.example>"},
      {"To", "erik.lind@example.net"},
      {"Subject", "Your parcel is on its way"},
      {"Date", "Sun, 13 Dec 2026 19:45:10 +0100"},
      {"Message-Id", "<JJD00012345678.notify@parcel.example>"}},
     {"pass", "pass", "pass"},
     "Hello Erik,\r\n\r\ngood news: your order 10482 has been shipped and should arrive on Tuesday, 15 December, "
     "between 9:00 and 13:00.\r\n\r\nTracking number: JJD00012345678\r\nTrack your parcel: "
     "https://track.parcel.example/t/JJD00012345678\r\n\r\nIf nobody is at home, the driver will leave a card and "
     "the parcel will wait for you at the nearest pick-up point for 7 days.\r\n",
     "<!DOCTYPE html>\r\n<html><head><meta charset=\"utf-8\"><title>Your parcel</title></head><body><p>Hello "
     "Erik,</p><p>good news: your order 10482 has been shipped and should arrive on "
     "<b>Tuesday, 15 December</b>, between 9:00 and 13:00.</p><p>Tracking number: JJD00012345678<br>"
     "<a href=\"https://track.parcel.example/t/JJD00012345678\">Track your parcel</a></p><p>If nobody is at "
     "home, the driver will leave a card and the parcel will wait for you at the nearest pick-up point for 7 "
     "days.</p></body></html>\r\n",
     {},
     ""},
    {"a sign-in code",
     "203.0.113.200",
     "out.accounts.example.com",
     "no-reply@accounts.example.com",
     "erik.lind@example.net",
     {{"From", "Example Accounts <no-reply@accounts.example.com>"},
      {"To", "erik.lind@example.net"},
      {"Subject", "Your verification code"},
      {"Date", "Sat, 12 Dec 2026 22:03:51 +0000"},
      {"Message-Id", "<code-482913.a81c@accounts.example.com>"}},
     {"pass", "pass", "pass"},
     "Hi Erik,\r\n\r\nyour verification code is 482913. It expires in 10 minutes.\r\n\r\nIf you did not try to "
     "sign in, you can ignore this message; someone may have typed your email address by mistake. To review "
     "recent activity or change your password, visit https://accounts.example.com/security\r\n\r\nThe Accounts "
     "team\r\nThis is an automated message, please do not reply.\r\n",
     "",
     {},
     ""},
    {"a work message with a spreadsheet attached",
     "192.0.2.45",
     "smtp.corp.example",
     "maria.ek@corp.example",
     "erik.lind@example.net",
     {{"From", "Maria Ek <maria.ek@corp.example>"},
      {"To", "ops-team@corp.example"},
      {"Cc", "Erik Lind <erik.lind@example.net>"},
      {"Subject", "Budget 2027 - updated figures"},
      {"Date", "Tue, 8 Dec 2026 16:48:29 +0100"},
      {"Message-Id", "<DB8PR03MB5931.budget@corp.example>"},
      {"X-Mailer", "Microsoft Outlook 16.0"},
      {"Thread-Topic", "Budget 2027 - updated figures"},
      {"Thread-Index", "AdtJc2Vb0Q1mXk3uS0a9h7lZtN1qPw=="},
      {"Accept-Language", "en-US, sv-SE"},
      {"Content-Language", "en-US"},
      {"X-MS-Has-Attach", "yes"},
      {"Importance", "normal"}},
     {"pass", "pass", "pass"},
     "Hi team,\r\n\r\nattached is the updated budget with the travel costs moved to Q2, as we agreed on Monday. "
     "Please add your comments in the sheet by Thursday so that I can send it to finance on Friday.\r\n\r\nBest,"
     "\r\nMaria\r\n\r\n--\r\nMaria Ek\r\nHead of Operations, Corp Example AB\r\nPhone +46 8 123 456 78\r\n",
     "",
     {{"budget-2027-v3.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"}},
     ""},
    {"photos from the family",
     "209.85.128.52",
     "mail-wm1-f52.mail.example.com",
     "karin.lind@mail.example.com",
     "erik.lind@example.net",
     {{"From", "Karin Lind <karin.lind@mail.example.com>"},
      {"To", "erik.lind@example.net"},
      {"Subject", "Photos from the weekend"},
      {"Date", "Sun, 6 Dec 2026 20:11:02 +0100"},
      {"Message-Id", "<2C9A4F1B-77D3-4B41-9E0A-55C1A9F0E2B7@mail.example.com>"},
      {"X-Mailer", "iPhone Mail (20B101)"}},
     {"pass", "pass", "pass"},
     "Here are some pictures from Saturday! The kids loved the snow and we stayed out until it got dark.\r\n\r\n"
     "Love,\r\nMum\r\n\r\nSent from my iPhone\r\n",
     "",
     {{"IMG_2041.jpg", "image/jpeg"}, {"IMG_2043.JPG", "image/jpeg"}},
     ""},
    {"a statement from the bank",
     "198.51.100.9",
     "mx-out.bank.example",
     "notifications@bank.example",
     "erik.lind@example.net",
     {{"From", "Example Bank <notifications@bank.example>"},
      {"To", "erik.lind@example.net"},
      {"Subject", "Your monthly statement is ready"},
      {"Date", "Tue, 1 Dec 2026 05:00:12 +0100"},
      {"Message-Id", "<stmt.202611.4821@bank.example>"}},
     {"pass", "pass", "pass"},
     "Dear Mr Lind,\r\n\r\nyour statement for the account ending in 4821 for November 2026 is now available in "
     "online banking.\r\n\r\nFor your security we never ask for your PIN, password or card details by email. "
     "Always sign in as usual through our website or the app.\r\n\r\nRegards,\r\nExample Bank\r\n",
     "<html>\r\n<head>\r\n<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\r\n</head>\r\n"
     "<body><p>Dear Mr Lind,</p><p>your statement for the account ending in 4821 for November 2026 is now "
     "available in <a href=\"https://www.bank.example/online\">online banking</a>.</p><p>For your security we "
     "never ask for your PIN, password or card details by email. Always sign in as usual through our website or "
     "the app.</p><p>Regards,<br>Example Bank</p></body></html>\r\n",
     {},
     ""},
    {"a letter from the school",
     "198.51.100.33",
     "mail.school.example.org",
     "office@school.example.org",
     "erik.lind@example.net",
     {{"From", "Hillside School <office@school.example.org>"},
      {"To", "parents@school.example.org"},
      {"Subject", "Winter concert on 18 December"},
      {"Date", "Fri, 4 Dec 2026 12:30:00 +0100"},
      {"Message-Id", "<concert-2026@school.example.org>"}},
     {"pass", "none", "none"},
     "Dear parents and guardians,\r\n\r\nthe winter concert of years 3 to 6 takes place on Friday, 18 December "
     "at 18:00 in the school hall. Doors open at 17:30. Tickets are free, but please register the number of "
     "seats you need by Monday using the form: https://school.example.org/forms/concert\r\n\r\nThe children "
     "should wear dark trousers or skirts and a white shirt.\r\n\r\nWith best wishes,\r\nThe school office\r\n",
     "",
     {},
     ""},
    {"a code review notification",
     "203.0.113.151",
     "out-21.smtp.code.example.com",
     "noreply@code.example.com",
     "jonas.holm@corp.example",
     {{"From", "Lena Park <notifications@code.example.com>"},
      {"To", "infra/deploy <deploy@noreply.code.example.com>"},
      {"Cc", "Jonas Holm <jonas.holm@corp.example>"},
      {"Subject", "Re: [infra/deploy] Fix retry logic in upload step (PR #418)"},
      {"Date", "Mon, 14 Dec 2026 09:58:41 -0800"},
      {"Message-Id", "<infra/deploy/pull/418/review/9921@code.example.com>"},
      {"In-Reply-To", "<infra/deploy/pull/418@code.example.com>"},
      {"List-Id", "infra/deploy <deploy.infra.code.example.com>"},
      {"List-Unsubscribe", "<https://code.example.com/notifications/unsubscribe/AB12CD34>"}},
     {"pass", "pass", "pass"},
     "@lena-park approved these changes.\r\n\r\n> The retries now back off exponentially and give up after five "
     "attempts.\r\n\r\nLooks good to me, thanks for adding the test.\r\n\r\n-- \r\nReply to this email directly "
     "or view it on the web: https://code.example.com/infra/deploy/pull/418#pullrequestreview-9921\r\nYou are "
     "receiving this because you authored the thread.\r\n",
     "",
     {},
     ""},
    {"an appointment reminder",
     "198.51.100.188",
     "smtp.dental.example",
     "reminders@dental.example",
     "erik.lind@example.net",
     {{"From", "Harbour Dental Clinic <reminders@dental.example>"},
      {"To", "erik.lind@example.net"},
      {"Subject", "Reminder: your appointment on 17 December"},
      {"Date", "Tue, 15 Dec 2026 08:00:00 +0100"},
      {"Message-Id", "<rem-88213-20261217@dental.example>"}},
     {"pass", "none", "none"},
     "Dear Erik Lind,\r\n\r\nthis is a reminder of your appointment with Dr. Novak on Thursday, 17 December 2026 "
     "at 08:45.\r\nAddress: Harbour Street 12, 2nd floor.\r\n\r\nIf you cannot come, please call us at "
     "+46 8 555 0192 at least 24 hours in advance, otherwise we have to charge a fee.\r\n\r\nSee you soon,\r\n"
     "Harbour Dental Clinic\r\n",
     "",
     {},
     ""},
    {"a travel booking confirmation",
     "203.0.113.74",
     "bounce.air.example.com",
     "booking@air.example.com",
     "erik.lind@example.net",
     {{"From", "Example Air <booking@air.example.com>"},
      {"To", "Erik Lind <erik.lind@example.net>"},
      {"Subject", "Booking confirmed: Stockholm - Berlin, 22 Dec"},
      {"Date", "Thu, 3 Dec 2026 17:22:09 +0100"},
      {"Message-Id", "<K7Q2LM.confirm@air.example.com>"}},
     {"pass", "pass", "pass"},
     "Thank you for booking with us. Here is a summary of your trip.\r\n\r\nBooking reference: K7Q2LM\r\nFlight EX "
     "1234, Tuesday 22 December "
     "2026\r\nDeparture 07:10 Stockholm Arlanda (ARN), Terminal 5\r\nArrival 09:00 Berlin Brandenburg (BER)\r\n"
     "Passenger: Erik Lind\r\nBaggage: 1 cabin bag, 1 checked bag (23 kg)\r\n\r\nCheck-in opens 24 hours before "
     "departure: https://www.air.example.com/checkin\r\nManage your booking: "
     "https://www.air.example.com/manage?ref=K7Q2LM\r\n",
     "<html><body><h1>Your trip to Berlin</h1><p>Booking reference: <b>K7Q2LM</b></p><table><tr><td>Flight</td>"
     "<td>EX 1234, Tuesday 22 December 2026</td></tr><tr><td>Departure</td><td>07:10 Stockholm Arlanda (ARN), "
     "Terminal 5</td></tr><tr><td>Arrival</td><td>09:00 Berlin Brandenburg (BER)</td></tr></table><p><a "
     "href=\"https://www.air.example.com/checkin\">Check in online</a> | <a "
     "href=\"https://www.air.example.com/manage?ref=K7Q2LM\">Manage your booking</a></p></body></html>\r\n",
     {},
     ""},
    {"an out-of-office reply",
     "192.0.2.45",
     "smtp.corp.example",
     "jonas.holm@corp.example",
     "anna.berg@example.org",
     {{"From", "Jonas Holm <jonas.holm@corp.example>"},
      {"To", "Anna Berg <anna.berg@example.org>"},
      {"Subject", "Automatic reply: Quarterly report draft"},
      {"Date", "Mon, 21 Dec 2026 10:02:13 +0100"},
      {"Message-Id", "<ooo.5513@corp.example>"},
      {"Auto-Submitted", "auto-replied"},
      {"X-Auto-Response-Suppress", "All"}},
     {"pass", "pass", "pass"},
     "Thank you for your message. I am out of the office until 4 January with limited access to email. For "
     "urgent matters please contact the service desk at +46 8 123 456 00 or servicedesk@corp.example.\r\n\r\n"
     "Merry Christmas and a happy new year!\r\nJonas\r\n",
     "",
     {},
     ""},
    {"an answer from a support desk",
     "198.51.100.102",
     "mail.hosting.example",
     "support@hosting.example",
     "erik.lind@example.net",
     {{"From", "Hosting Support <support@hosting.example>"},
      {"To", "erik.lind@example.net"},
      {"Subject", "[Ticket #58213] DNS changes not visible"},
      {"Date", "Wed, 2 Dec 2026 11:41:30 +0100"},
      {"Message-Id", "<ticket-58213-4@hosting.example>"},
      {"X-Mailer", "helpdesk 5.4"}},
     {"pass", "pass", "pass"},
     "--- Please reply above this line ---\r\n\r\nHello Erik,\r\n\r\nthank you for contacting us. The new records "
     "for example.net were published at 11:20 today; depending on the TTL of the old records it can take up to "
     "24 hours until all resolvers see them. You can check the current state with: dig +short www.example.net"
     "\r\n\r\nIf the problem persists tomorrow, simply reply to this message and we will look into it again."
     "\r\n\r\nKind regards,\r\nLena\r\nHosting Support\r\n",
     "",
     {{"screenshot.png", "image/png"}},
     ""},
    {"a delivery status notification",
     "192.0.2.1",
     "mx.example.net",
     "",
     "erik.lind@example.net",
     {{"From", "Mail Delivery System <MAILER-DAEMON@mx.example.net>"},
      {"To", "erik.lind@example.net"},
      {"Subject", "Undelivered Mail Returned to Sender"},
      {"Date", "Fri, 11 Dec 2026 09:17:45 +0100"},
      {"Message-Id", "<20261211081745.3C1A2@mx.example.net>"},
      {"Auto-Submitted", "auto-replied"}},
     {},
     "This is the mail system at host mx.example.net.\r\n\r\nI'm sorry to have to inform you that your message "
     "could not\r\nbe delivered to one or more recipients. It's attached below.\r\n\r\nFor further assistance, "
     "please send mail to postmaster.\r\n\r\n<anna.old@example.com>: host mail.example.com[203.0.113.9] said: "
     "550 5.1.1\r\n    <anna.old@example.com>: Recipient address rejected: User unknown (in reply to RCPT TO "
     "command)\r\n",
     "",
     {{"", "message/delivery-status"}, {"", "message/rfc822"}},
     ""},
    {"a note in German",
     "198.51.100.211",
     "mout.mail.example.de",
     "katrin.vogel@mail.example.de",
     "erik.lind@example.net",
     {{"From", "Katrin Vogel <katrin.vogel@mail.example.de>"},
      {"To", "Erik Lind <erik.lind@example.net>"},
      {"Subject", "Kurze Frage wegen Samstag"},
      {"Date", "Thu, 10 Dec 2026 19:26:40 +0100"},
      {"Message-Id", "<7e0c1d2a-3b4f@mail.example.de>"}},
     {"pass", "pass", "pass"},
     "Hallo Erik,\r\n\r\nkommst du am Samstag mit zum Wandern? Wir treffen uns um 9 Uhr am Bahnhof, Rückfahrt "
     "gegen 17 Uhr. Bring bitte etwas zu trinken mit, für das Mittagessen sorge ich.\r\n\r\nViele Grüße\r\n"
     "Katrin\r\n",
     "",
     {},
     ""},
    {"a note in Swedish",
     "198.51.100.23",
     "mail.example.org",
     "anna.berg@example.org",
     "erik.lind@example.net",
     {{"From", "Anna Berg <anna.berg@example.org>"},
      {"To", "Erik Lind <erik.lind@example.net>"},
      {"Subject", "Middag hos oss på lördag?"},
      {"Date", "Mon, 7 Dec 2026 12:05:19 +0100"},
      {"Message-Id", "<20261207110519.88c1@mail.example.org>"}},
     {"pass", "pass", "pass"},
     "Hej Erik!\r\n\r\nVill du och Sara komma på middag på lördag kl. 18? Vi lagar fisksoppa och det blir nog "
     "lite glögg också. Säg till om ni har några allergier.\r\n\r\nKram,\r\nAnna\r\n",
     "",
     {},
     ""},
    {"a social network notification",
     "203.0.113.97",
     "mx-out-3.social.example.com",
     "notify-bounces@social.example.com",
     "erik.lind@example.net",
     {{"From", "Social <notify@social.example.com>"},
      {"To", "Erik Lind <erik.lind@example.net>"},
      {"Subject", "Sara Berg commented on your photo"},
      {"Date", "Sat, 12 Dec 2026 14:44:02 +0000"},
      {"Message-Id", "<n.88213.c.5521@social.example.com>"},
      {"List-Unsubscribe", "<https://social.example.com/settings/notifications?u=erik>"}},
     {"pass", "pass", "pass"},
     "Sara Berg commented on your photo: \"What a view! Where was this taken?\"\r\n\r\nClick here to reply: "
     "https://social.example.com/p/88213/comments\r\n\r\nYou can change which notifications you receive in your "
     "settings: https://social.example.com/settings/notifications\r\nYou are receiving this email because you "
     "subscribed to notifications for your photos.\r\n",
     "<html><body><p><b>Sara Berg</b> commented on your photo: &quot;What a view! Where was this taken?&quot;</p>"
     "<p><a href=\"https://social.example.com/p/88213/comments\">Click here to reply</a></p><p><small>You can "
     "change which notifications you receive in your <a "
     "href=\"https://social.example.com/settings/notifications\">settings</a>.</small></p></body></html>\r\n",
     {},
     ""},
    {"a payslip notice",
     "192.0.2.45",
     "smtp.corp.example",
     "hr-services@corp.example",
     "erik.lind@example.net",
     {{"From", "HR Services <hr-services@corp.example>"},
      {"To", "erik.lind@example.net"},
      {"Subject", "Your payslip for December is available"},
      {"Date", "Fri, 18 Dec 2026 13:00:00 +0100"},
      {"Message-Id", "<payslip-202612-1187@corp.example>"}},
     {"pass", "pass", "pass"},
     "Hi Erik,\r\n\r\nyour payslip for December 2026 is now available in the HR portal: "
     "https://hr.corp.example/payslips\r\nYour salary will be paid on 23 December. Holiday pay for the days you "
     "did not take this year is included.\r\n\r\nQuestions? Contact payroll@corp.example.\r\n\r\nHR Services\r\n",
     "",
     {},
     ""},
    {"a message from a web form",
     "203.0.113.15",
     "web1.shop.example.com",
     "www-data@shop.example.com",
     "orders@shop.example.com",
     {{"From", "Contact form <www-data@shop.example.com>"},
      {"Reply-To", "olga.petrova@example.com"},
      {"To", "orders@shop.example.com"},
      {"Subject", "New message from the contact form"},
      {"Date", "Wed, 9 Dec 2026 10:12:33 +0100"},
      {"Message-Id", "<form.1765271553.2291@shop.example.com>"},
      {"X-Mailer", "PHP/8.2.7"}},
     {"none", "none", "none"},
     "Name: Olga Petrova\r\nEmail: olga.petrova@example.com\r\nPhone: +49 30 1234567\r\nMessage:\r\nHello, I "
     "ordered a wooden table on 2 December (order 2291) and it has not arrived yet. Could you please tell me when "
     "it will be delivered? Thank you!\r\n\r\n--\r\nSent via the contact form at https://shop.example.com/contact"
     "\r\n",
     "",
     {},
     ""},
    {"a job application with a CV attached",
     "198.51.100.240",
     "smtp.provider.example.net",
     "nadia.haddad@provider.example.net",
     "jobs@corp.example",
     {{"From", "Nadia Haddad <nadia.haddad@provider.example.net>"},
      {"To", "jobs@corp.example"},
      {"Subject", "Application: Junior Accountant (ref. 2026-114)"},
      {"Date", "Sun, 13 Dec 2026 21:07:36 +0100"},
      {"Message-Id", "<f3e2d1c0-9b8a-4c7d-8e6f-5a4b3c2d1e0f@provider.example.net>"},
      {"User-Agent", "Mozilla Thunderbird"}},
     {"pass", "pass", "pass"},
     "Dear Sir or Madam,\r\n\r\nI would like to apply for the position of Junior Accountant advertised on your "
     "website. Please find attached my CV and a cover letter. I have just finished my degree in economics and "
     "worked part-time in the finance department of a logistics company for two years.\r\n\r\nI look forward to "
     "hearing from you.\r\n\r\nYours faithfully,\r\nNadia Haddad\r\nMobile: +33 6 12 34 56 78\r\n",
     "",
     {{"CV_Nadia_Haddad.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"Cover letter.pdf", "application/pdf"}},
     ""},
    {"a note of congratulations",
     "198.51.100.57",
     "smtp.example.com",
     "tom.wade@example.com",
     "erik.lind@example.net",
     {{"From", "Tom Wade <tom.wade@example.com>"},
      {"To", "Erik Lind <erik.lind@example.net>"},
      {"Subject", "Congratulations!"},
      {"Date", "Tue, 1 Dec 2026 18:40:51 +0000"},
      {"Message-Id", "<a1b2c3d4.tom@example.com>"}},
     {"pass", "pass", "pass"},
     "Hi Erik,\r\n\r\nI just heard about the new job - congratulations, that is great news! We should celebrate. "
     "Are you free for lunch next week? Tuesday or Wednesday would work for me.\r\n\r\nCheers,\r\nTom\r\n",
     "",
     {},
     ""},
};

// The links of a text, as a message parser finds them: from http:// or
// https:// up to a blank, a quote or an angle bracket.
void AddLinks(std::vector<std::string>& urls, std::string_view text) {
  // Finds each "http" in turn. Only a match that starts a full scheme is taken as a link, so a
  // word such as "httpd" is skipped.
  for (size_t at = 0; (at = text.find("http", at)) != std::string_view::npos;) {
    std::string_view rest = text.substr(at);
    if (!rest.starts_with("http://") && !rest.starts_with("https://")) {
      // Not a link: the search resumes one character later, past this match.
      ++at;
      continue;
    }
    // A link ends at the first blank, tab, CR, LF, quote or angle bracket. So href="..." ends at
    // its closing quote, and <...> ends at its bracket. When no terminator follows, npos makes
    // substr take the rest of the text.
    size_t end = rest.find_first_of(" \t\r\n\"'<>");
    std::string url(rest.substr(0, end));
    while (!url.empty() && (url.back() == '.' || url.back() == ',')) url.pop_back();
    if (std::find(urls.begin(), urls.end(), url) == urls.end()) urls.push_back(url);
    // The search resumes just after the kept link. The trimmed dots and commas are scanned again,
    // but they cannot start a match. A link is at least seven characters long, so the scan always
    // moves forward.
    at += url.size();
  }
}

// How mailers write a body, taken in turn: the character set, the
// encoding of a text part and the style of a multipart boundary.
struct Style {
  // Charset is written into the text part's Content-Type as is, including a quoted value.
  // TextEncoding names the text part's transfer encoding; only "base64" makes BodyAsSent encode
  // the text. Boundary is a format string whose {} takes the entry's index.
  std::string_view Charset, TextEncoding, Boundary;
};
// Entry i takes Styles[i % 6]. For example, entry 7 gets the second style, and its boundary has 7
// in place of {}.
constexpr Style Styles[] = {
    {"utf-8", "8bit", "----=_Part_{}_1894716237.1765276812311"},
    {"us-ascii", "7bit", "_000_DB9PR07MB7081{}EURPRD07PROD_"},
    {"\"utf-8\"", "quoted-printable", "Apple-Mail=_5C2E1D0B-{}-4C65-9B0F-2F6A8E0B1C39"},
    {"iso-8859-1", "quoted-printable", "b1_{}a3f0c6e9d8b7a1f2e4c5d6b7a8f9e0d1"},
    {"windows-1252", "8bit", "000000000000{}b2c9a805f3e1d4c7"},
    {"UTF-8", "base64", "=_{}_7e9d1c2b3a4f5e6d"},
};

// Base64 in lines of 76, as mailers send it.
std::string Base64Lines(std::string_view data) {
  // The whole input is encoded first and then cut into lines. An empty input gives an empty
  // string, with no line break.
  const std::string encoded = base::Base64Encode(data);
  std::string out;
  // Each slice is 76 characters, except the last, which takes only what remains, because append
  // clamps the count at the end. For example, 100 encoded characters give a line of 76 and a line
  // of 24, each ending in CRLF.
  for (size_t at = 0; at < encoded.size(); at += 76) out.append(encoded, at, 76).append("\r\n");
  return out;
}

// The body as sent when the input gives none, with its Content-Type and
// Content-Transfer-Encoding: the text alone, or a MIME body of the text, the
// HTML (in base64) and the attachments (their bytes shortened).
std::string BodyAsSent(const OrdinaryInput& in, size_t index, std::string& content_type, std::string& encoding) {
  // A given Raw body wins, and the two out-parameters are left as the caller passed them (empty).
  // The caller therefore keeps the input's own Content-Type and transfer encoding fields.
  if (!in.Raw.empty()) return std::string(in.Raw);
  // The style depends on the entry's position, not on its content, which spreads the six styles
  // over the list.
  const Style& style = Styles[index % std::size(Styles)];
  const std::string text_type = fmt::format("text/plain; charset={}", style.Charset);
  const bool base64_text = style.TextEncoding == "base64";
  // A message with only a text body is sent single-part. The text part's own type becomes the
  // message's Content-Type, with no MIME wrapper.
  if (in.HTML.empty() && in.Attachments.empty()) {
    // Indexes 1, 5, 9 and so on also get format=flowed. This runs apart from the six-way style
    // cycle, so index 5 gets the last style (UTF-8, base64) and flowed together.
    content_type = text_type + (index % 4 == 1 ? "; format=flowed" : "");
    encoding = style.TextEncoding;
    // Only the base64 style changes the text. Any other style returns it as written, with its CRLF
    // line ends.
    return base64_text ? Base64Lines(in.Text) : std::string(in.Text);
  }
  // The pattern comes from the table at run time, so fmt::runtime is needed to format it. Putting
  // the index into it gives each entry sharing a style a boundary of its own.
  const std::string boundary = fmt::format(fmt::runtime(style.Boundary), index);
  // The preamble before the first delimiter, text that MIME readers do not show.
  std::string out = "This is a multi-part message in MIME format.\r\n\r\n";
  // Appends one part: the delimiter line, its Content-Type and transfer encoding, a blank line,
  // the body and a closing CRLF.
  auto part = [&](std::string_view type, std::string_view enc, std::string_view body) {
    out += fmt::format("--{}\r\nContent-Type: {}\r\nContent-Transfer-Encoding: {}\r\n\r\n{}\r\n", boundary, type, enc,
                       body);
  };
  // The text part comes first and is written only when there is text. The receipt, for example,
  // has HTML alone and gets no text part.
  if (!in.Text.empty()) part(text_type, style.TextEncoding, base64_text ? Base64Lines(in.Text) : std::string(in.Text));
  // HTML is always sent in base64 with charset utf-8, whatever charset and encoding the style
  // gives the text.
  if (!in.HTML.empty()) part("text/html; charset=utf-8", "base64", Base64Lines(in.HTML));
  // Each attachment part gets the same base64 line whatever its content type, so only its headers
  // tell one attachment from another.
  for (const auto& [name, type] : in.Attachments) {
    out += fmt::format("--{}\r\nContent-Type: {}\r\n", boundary, type);
    // A part without a file name gets no Content-Disposition, like the delivery-status and rfc822
    // parts of the bounce.
    if (!name.empty()) out += fmt::format("Content-Disposition: attachment; filename=\"{}\"\r\n", name);
    out += "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjcKJcfsj6IKNSAwIG9iago8PC9MZW5ndGggNiAwIFI+PgpzdHJl\r\n";
  }
  // The closing delimiter, with the trailing "--" that ends the multipart body.
  out += fmt::format("--{}--\r\n", boundary);
  // "mixed" when there are attachments, and "alternative" when the parts are only text and HTML.
  // The quoted boundary matches the delimiter lines written above.
  content_type =
      fmt::format("multipart/{}; boundary=\"{}\"", in.Attachments.empty() ? "alternative" : "mixed", boundary);
  return out;
}

// Makes two messages from each input, so the result has twice as many entries as Ordinary, in the
// same order.
std::vector<OrdinaryMessage> BuildOrdinaryMail() {
  std::vector<OrdinaryMessage> out;
  // Moves on once per entry, including entries that bring their own Raw, so an entry's style
  // depends only on its position.
  size_t index = 0;
  for (const auto& mail : Ordinary) {
    d::Message msg;
    // An address that does not parse leaves ClientIP at its default instead of failing the build.
    if (auto ip = base::ParseIp(mail.ClientIP)) msg.Envelope.ClientIP = *ip;
    msg.Envelope.Helo = mail.Helo;
    msg.Envelope.MailFrom = mail.MailFrom;
    // The sender domain is everything after the first "@". An empty MailFrom leaves it empty, and
    // the Authentication-Results field then gets an empty smtp.mailfrom.
    if (size_t at = mail.MailFrom.find('@'); at != std::string_view::npos)
      msg.Envelope.SenderDomain = mail.MailFrom.substr(at + 1);
    msg.Envelope.Recipient = mail.Recipient;
    // What the receiving server adds in transit: the rules of a model never
    // read these fields, but ordinary mail holds them.
    std::string_view date;
    // The Received line reuses the message's own Date value. Without a Date field, the line ends
    // with nothing after the semicolon.
    for (const auto& [name, value] : mail.Headers)
      if (name == "Date") date = value;
    // The line is built from the entry's HELO name (written twice), its client address and its
    // recipient. The receiving host and the queue id are the same fixed text for every entry.
    msg.Headers["Received"].push_back(
        fmt::format("from {} ({} [{}]) by mx.example.net (Postfix) with ESMTPS id 4Fq2L81xk7z9 for <{}>; {}", mail.Helo,
                    mail.Helo, mail.ClientIP, mail.Recipient, date));
    // Each empty result is written as "none". The reply with quoted text has no results at all, so
    // it gets spf=none, dkim=none and dmarc=none.
    msg.Headers["Authentication-Results"].push_back(fmt::format(
        "mx.example.net; spf={} smtp.mailfrom={}; dkim={}; dmarc={}", mail.Auth.SPF.empty() ? "none" : mail.Auth.SPF,
        msg.Envelope.SenderDomain, mail.Auth.DKIM.empty() ? "none" : mail.Auth.DKIM,
        mail.Auth.DMARC.empty() ? "none" : mail.Auth.DMARC));
    std::string content_type, encoding;
    // index++ passes this entry's position and moves on for the next one. content_type and
    // encoding come back empty for an entry with its own Raw.
    std::string raw = BodyAsSent(mail, index++, content_type, encoding);
    for (const auto& [name, value] : mail.Headers) {
      // Repeated names add to the same list, in the order written. Fields named Received or
      // Authentication-Results would add after the ones set above.
      msg.Headers[base::CanonicalHeader(name)].emplace_back(value);
      // The subject is also kept in the message's own field. If Subject appeared twice, the last
      // one would win.
      if (name == "Subject") msg.Subject = value;
    }
    // Only a body that BodyAsSent built replaces the sender's Mime-Version and Content-Type, so
    // the header describes the body that is actually sent. An entry with Raw keeps its own fields.
    if (!content_type.empty()) {
      // Assignment replaces the whole list, so a Mime-Version the sender wrote is not kept beside
      // this one.
      msg.Headers["Mime-Version"] = {"1.0"};
      msg.Headers["Content-Type"] = {content_type};
    }
    // A multipart body leaves the encoding empty. So a top-level Content-Transfer-Encoding is set
    // only for a single text part, and the parts of a multipart body carry their own.
    if (!encoding.empty()) msg.Headers["Content-Transfer-Encoding"] = {encoding};
    // Copied as given, empty results included. Only the Authentication-Results text turns them
    // into "none".
    msg.AuthResults = mail.Auth;
    // As the milter receives it: the body as sent is its text, not decoded.
    d::Message received = msg;
    // The copy was taken before the fields below are set. So the milter form has no Return-Path,
    // Delivered-To, decoded bodies, links or attachment records; it has only the headers and the
    // raw body.
    received.Raw = std::move(raw);
    // Set only on the milter form. The folder form leaves both Raw and RawIsText at their
    // defaults.
    received.RawIsText = true;
    // As a folder holds it: delivered, decoded, its links and attachments found.
    msg.Headers["Return-Path"] = {fmt::format("<{}>", mail.MailFrom)};
    msg.Headers["Delivered-To"] = {std::string(mail.Recipient)};
    // The folder form's bodies come straight from the input. They are not obtained by decoding the
    // body as sent.
    msg.BodyText = mail.Text;
    msg.BodyHTML = mail.HTML;
    // Links from the text come first, then any new ones from the HTML. A link found in both, like
    // the newsletter's unsubscribe link, is listed once.
    AddLinks(msg.URLs, mail.Text);
    AddLinks(msg.URLs, mail.HTML);
    for (const auto& [name, type] : mail.Attachments)
      msg.Attachments.push_back({std::string(name), std::string(type), 2048});
    // The folder form is pushed before the milter form. So each even position holds a folder form,
    // and the position after it holds the milter form of the same input.
    out.push_back({fmt::format("{} as a folder holds it", mail.What), std::move(msg)});
    out.push_back({fmt::format("{} as the milter receives it", mail.What), std::move(received)});
  }
  return out;
}

}  // namespace

// Built on the first call and kept for the life of the process. C++ runs the initialisation of a
// function-local static once, even when first calls happen at the same time, and every call
// returns the same vector.
const std::vector<OrdinaryMessage>& OrdinaryMail() {
  static const std::vector<OrdinaryMessage> mail = BuildOrdinaryMail();
  return mail;
}

}  // namespace quorvane::training
