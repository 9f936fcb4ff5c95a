/*
 * Produces a repeatable stream of mail: Build makes one generator and asks Next for each index in
 * turn. Next picks the kind of mail from the index, lets one of the kind builders (personal note,
 * reply, receipt, newsletter, notification, list post) fill a Draft with people, subject, text,
 * HTML, extra header fields and attachments, and then Finish renders that Draft into a message
 * with envelope, the full header set, authentication results, links, attachments and the body as
 * sent. Every choice comes from one pseudo-random sequence drawn in a fixed order, so adding,
 * removing or reordering a single draw changes every message after it. AsReceived derives the
 * milter's view of a finished message.
 */
#pragma once
// A corpus of ordinary mail that the checks of proposed signatures have never
// seen: personal notes, replies with quotes, receipts, newsletters,
// notifications and mailing-list posts, each with the header fields real
// mail carries on arrival (a chain of Received fields, Return-Path,
// Delivered-To, authentication results, signatures, mailer names), built
// from templates by a seeded generator, so the same messages every run.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/netip.hpp"
#include "base/text.hpp"
#include "domain/domain.hpp"

namespace qvtest {

class OrdinaryCorpus {
 public:
  // count messages as a folder holds them: headers, decoded bodies, links,
  // attachments and the body as sent in Raw.
  static std::vector<quorvane::domain::Message> Build(int count) {
    // A fresh generator per call, so equal counts give identical messages and Build(10) begins
    // with the five messages Build(5) returns.
    OrdinaryCorpus c;
    std::vector<quorvane::domain::Message> out;
    for (int i = 0; i < count; ++i) out.push_back(c.Next(i));
    return out;
  }

  // The same message as the milter receives it: the envelope, the fields up
  // to the receiving server's, and the body as sent for its text.
  static quorvane::domain::Message AsReceived(const quorvane::domain::Message& m) {
    // Works on a copy, leaving the folder version untouched.
    quorvane::domain::Message r = m;
    r.Headers.erase("Return-Path");
    r.Headers.erase("Delivered-To");
    r.Headers.erase("X-Original-To");
    // The delivery into the mailbox comes after the milter.
    auto& received = r.Headers["Received"];
    // Finish adds the mailbox delivery hop as the first Received value, so erasing the front drops
    // exactly that hop. operator[] inserts an empty list when the field is absent, and the check
    // then skips the erase.
    if (!received.empty()) received.erase(received.begin());
    // Only the undecoded body in Raw is left, which is all the milter has at that point.
    r.BodyText.clear();
    r.BodyHTML.clear();
    r.URLs.clear();
    r.Attachments.clear();
    r.RawIsText = true;
    return r;
  }

 private:
  using S = std::vector<std::string_view>;

  // Fixed seed: every generator starts the same sequence.
  uint64_t state_ = 0x9e3779b97f4a7c15ULL;
  uint32_t Rand() {
    // One 64-bit linear congruential step; shifting right by 33 keeps the top 31 bits, so Rand
    // always returns a value below 2^31.
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state_ >> 33);
  }
  // n must be above zero or the modulo divides by zero; Below(10) gives 0 to 9.
  size_t Below(size_t n) { return Rand() % n; }
  // Chance(30) is true when the draw lands in 0 to 29, roughly three times in ten.
  bool Chance(int percent) { return static_cast<int>(Below(100)) < percent; }
  std::string_view Pick(const S& s) { return s[Below(s.size())]; }
  // Both ends are included: Between(6, 22) is 6 plus Below(17), giving 6 to 22; hi must not be
  // below lo.
  int Between(int lo, int hi) { return lo + static_cast<int>(Below(static_cast<size_t>(hi - lo + 1))); }

  // ---- people and places
  const S first_ = {"Oliver", "Amelia", "Noah",   "Isla",  "Liam",   "Sofia", "Lucas", "Emma",  "Mateo",
                    "Chloe",  "Ethan",  "Grace",  "Jakob", "Freya",  "Hugo",  "Mila",  "Leon",  "Nora",
                    "Samuel", "Ava",    "Daniel", "Elena", "Ravi",   "Priya", "Kenji", "Yuki",  "Omar",
                    "Leila",  "Pavel",  "Marta",  "Tomás", "Ingrid", "Björn", "Zoë",   "Fatima"};
  const S last_ = {"Smith",   "Jones",   "Taylor",   "Brown", "Novak",  "Müller", "Rossi",  "García",  "Dubois",
                   "Larsen",  "Nilsson", "Kowalski", "Patel", "Kim",    "Sato",   "Haddad", "Ivanova", "O'Neill",
                   "Fischer", "Moreau",  "Berg",     "Costa", "Walker", "Young",  "Hughes"};
  // Private mail domains, used by Someone for non-work people.
  const S mail_domains_ = {"mailbox.example",  "post.example.net", "inbox.example.org", "fastmail.example",
                           "home.example.com", "web.example.de",   "correo.example.es", "provider.example.fr"};
  // Company domains, used for work correspondents.
  const S work_domains_ = {"acme-corp.example",    "northwind.example", "globex.example.com", "initech.example",
                           "umbrella.example.org", "stark-ind.example", "wayne-ent.example",  "hooli.example"};
  const S cities_ = {"Lisbon", "Oslo", "Vienna", "Dublin", "Prague", "Madrid", "Helsinki", "Warsaw", "Munich", "Lyon"};
  // Mailer names written into X-Mailer or User-Agent for mail sent by a person.
  const S mailers_ = {"Microsoft Outlook 16.0",  "Apple Mail (2.3731.700.6)", "Mozilla Thunderbird",
                      "Roundcube Webmail/1.6.5", "iPhone Mail (21C66)",       "Evolution 3.50.2",
                      "K-9 Mail for Android",    "Mutt/2.2.12 (2023-09-09)"};

  // Addr is the full address and Domain its part after the @; shops and services leave Last empty,
  // which Finish reads as a non-person sender.
  struct Person {
    std::string First, Last, Addr, Domain;
  };
  // Four draws per call: first name, last name, domain and nothing else, so every address is
  // first.last@domain.
  Person Someone(bool work) {
    Person p;
    p.First = Pick(first_);
    p.Last = Pick(last_);
    p.Domain = work ? Pick(work_domains_) : Pick(mail_domains_);
    std::string local = quorvane::base::LowerAscii(p.First) + "." + quorvane::base::LowerAscii(p.Last);
    // Apostrophes and every byte at or above 0x80 become 'x', so "O'Neill" gives "oxneill" and
    // each byte of a two-byte letter becomes its own 'x'.
    for (auto& ch : local)
      if (static_cast<unsigned char>(ch) >= 0x80 || ch == '\'') ch = 'x';
    p.Addr = local + "@" + p.Domain;
    return p;
  }
  // A name as a host name's label: lower-cased, with hyphens for the rest.
  static std::string Slug(std::string_view name) {
    // Each byte that is not an ASCII letter or digit becomes a hyphen, one for one: "Home &
    // Garden" gives "home---garden".
    std::string slug = quorvane::base::LowerAscii(name);
    for (auto& ch : slug)
      if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '-';
    return slug;
  }
  std::string Display(const Person& p) { return fmt::format("{} {} <{}>", p.First, p.Last, p.Addr); }
  // Weekday and day of month come from i alone, the month from i / 28, then four more draws fill
  // in the time and the zone. Example: i = 30 gives "Wed, 3 Feb 2027" plus a random time.
  std::string Date(int i) {
    static const char* days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return fmt::format("{}, {} {} 2027 {:02}:{:02}:{:02} {}", days[i % 7], 1 + i % 28, months[(i / 28) % 12],
                       Between(6, 22), Between(0, 59), Between(0, 59), Chance(70) ? "+0100" : "+0000");
  }
  std::string Ip() {
    // A dotted quad whose first octet comes from a short list and the others from 1 to 254, so
    // ParseIp in Finish can read it.
    return fmt::format("{}.{}.{}.{}", Pick({"198", "203", "192", "185", "91"}), Between(1, 254), Between(1, 254),
                       Between(1, 254));
  }
  // Twelve hex digits: eight from one draw, zero-padded, and four from the low 16 bits of a second
  // draw.
  std::string Id() { return fmt::format("{:08x}{:04x}", Rand(), Rand() & 0xffff); }

  // ---- bodies
  std::string Sentences(const S& pool, int n) {
    std::string out;
    // The only draw, so every call costs one number from the sequence whatever n is.
    size_t start = Below(pool.size());
    for (int k = 0; k < n; ++k) {
      if (!out.empty()) out += ' ';
      out += pool[(start + static_cast<size_t>(k) * 7) % pool.size()];
    }
    return out;
  }

  const S personal_ = {
      "Thanks for having us over last night, the food was amazing.",
      "Are you around this weekend? We were thinking of going to the lake if the weather holds.",
      "I found the book you mentioned - it is on the shelf by the door, come and grab it whenever.",
      "Can you pick up the kids from practice on Thursday? I have a late meeting.",
      "Mum says hello and asks whether you are coming for the holidays.",
      "The plumber is coming on Monday between 8 and 12, so someone needs to be home.",
      "Hope you have a lovely day and get spoiled rotten.",
      "Just landed, the flight was fine. I will call you once I get to the hotel.",
      "Do you still have the number of that electrician? Our kitchen lights keep flickering.",
      "We booked the cabin for the first week of July, so it comes to 300 each.",
      "Sorry I missed your call, I was out in the garden. Talk tonight?",
      "Could you send me the pictures from the wedding when you have a moment?",
      "Running ten minutes late, order me a coffee please.",
      "Great to see you at the reunion. Let's not wait another ten years!",
      "The car is back from the garage; it was only the battery after all.",
      "I left your jacket in the hall cupboard, don't forget it next time.",
      "Shall we try the new Thai place on Friday? I heard the curry is excellent.",
      "Dad's surgery went well and he is already complaining about the hospital food.",
  };
  // The empty entry makes some personal notes go out with no Subject field at all.
  const S personal_subjects_ = {"Weekend?",        "Thursday",    "the cabin",     "Quick question", "pictures",
                                "Happy birthday!", "Landed",      "Electrician",   "Holiday plans",  "",
                                "Tonight",         "Your jacket", "Friday dinner", "News about Dad", "Car"};
  const S work_subjects_ = {"Project timeline", "Invoice 2291",     "Agenda for Tuesday", "Server migration",
                            "Offsite planning", "Contract renewal", "Interview schedule", "Q3 numbers",
                            "Website copy",     "Holiday rota",     "Training budget",    "Vendor shortlist"};
  const S work_ = {
      "Sounds good, let's go with option B.",
      "I have added my comments in the shared document.",
      "Can we move this to next week? I am travelling until Wednesday.",
      "Thanks, received. I will forward it to accounting.",
      "Agreed. I will update the ticket and let the client know.",
      "Attached is the revised version with the changes we discussed.",
      "The figures for March are still missing, could you check with the regional office?",
      "Please review the draft before Friday so we can send it out on Monday.",
      "The migration window is Saturday from 22:00 to 02:00; I will be on call.",
      "We need two more quotes before procurement will sign off.",
      "Let me know if the room on the third floor works for everyone.",
      "I spoke to legal and they are fine with the new wording in section 4.",
  };
  // Each template uses {f} for the recipient's first name and {me} for the sender's, which Fill
  // replaces.
  const S foreign_ = {
      "Hallo {f},\r\n\r\nkönnen wir das Treffen auf Donnerstag verschieben? Ich bin am Mittwoch leider krank.\r\n\r\n"
      "Liebe Grüße\r\n{me}",
      "Bonjour {f},\r\n\r\nmerci pour ton message. Je serai à Lyon la semaine prochaine, on pourrait déjeuner "
      "ensemble mardi ?\r\n\r\nBises,\r\n{me}",
      "Hola {f},\r\n\r\n¿qué tal el viaje? Te mando las fotos de la cena del sábado. ¡Un abrazo!\r\n\r\n{me}",
      "Hej {f}!\r\n\r\nTack för senast, det var jättetrevligt. Ses vi på fotbollen på söndag?\r\n\r\nHälsningar\r\n"
      "{me}",
  };

  // Replaces every {f}, then every {me}: "Hi {f}," with "Emma" gives "Hi Emma,".
  static std::string Fill(std::string_view tpl, std::string_view f, std::string_view me) {
    std::string out(tpl);
    for (size_t at; (at = out.find("{f}")) != std::string::npos;) out.replace(at, 3, f);
    for (size_t at; (at = out.find("{me}")) != std::string::npos;) out.replace(at, 4, me);
    return out;
  }

  // Next sets To before calling a kind builder, so builders can address the recipient; each
  // builder sets From and the body, and Finish renders the rest.
  struct Draft {
    Person From, To;
    std::string Subject, Text, HTML;
    std::vector<std::pair<std::string, std::string>> Fields;       // written by the sender
    std::vector<std::pair<std::string, std::string>> Attachments;  // name, type
    bool List = false;    // a mailing list resends it: the author's signature breaks
    bool Base64 = false;  // the HTML part is sent in base64
  };

  // About one note in eight is a foreign-language note with its own greeting and signature. The
  // rest are greeting, one to three sentences and a sign-off.
  void Personal(Draft& d) {
    d.From = Someone(false);
    if (Chance(12)) {
      d.Subject = Pick({"Hallo!", "Petite question", "¿Qué tal?", "Tack!"});
      d.Text = Fill(Pick(foreign_), d.To.First, d.From.First);
      return;
    }
    d.Subject = Pick(personal_subjects_);
    // An empty subject becomes "Re: hi" so a reply never has a bare "Re: ".
    if (Chance(20)) d.Subject = "Re: " + (d.Subject.empty() ? std::string("hi") : d.Subject);
    // The greeting is filled with an empty sender name and the sign-off with an empty recipient
    // name, as each uses only one placeholder.
    d.Text = fmt::format(
        "{}\r\n\r\n{}\r\n\r\n{}\r\n",
        Fill(Pick({"Hi {f},", "Hey {f},", "Hello {f},", "{f},", "Dear {f},"}), d.To.First, ""),
        Sentences(personal_, Between(1, 3)),
        Fill(Pick({"Cheers,\r\n{me}", "Love,\r\n{me}", "{me}", "Talk soon,\r\n{me}", "Best,\r\n{me}", "x {me}"}), "",
             d.From.First));
    if (Chance(30))
      d.Text += Pick({"\r\nSent from my phone\r\n", "\r\nSent from my iPhone\r\n", "\r\nGet Outlook for Android\r\n"});
    if (Chance(15)) d.Attachments.push_back({fmt::format("IMG_{}.jpg", Between(1000, 9999)), "image/jpeg"});
  }

  // Replies quote earlier text in one of two layouts: an inline "wrote:" block or a separator with
  // the quoted header fields.
  void Reply(Draft& d) {
    d.From = Someone(true);
    const std::string topic(Pick(work_subjects_));
    d.Subject = (Chance(20) ? "RE: " : "Re: ") + topic;
    std::string quoted = Sentences(work_, Between(2, 4));
    std::string quote;
    // Cuts every 60 bytes regardless of word ends and prefixes "> ": a 130-byte quote becomes
    // three lines of 60, 60 and 10 bytes.
    for (size_t at = 0; at < quoted.size(); at += 60) quote += "> " + quoted.substr(at, 60) + "\r\n";
    const std::string when = Date(Between(0, 300));
    if (Chance(50)) {
      d.Text = fmt::format("{}\r\n\r\n{}\r\n\r\nOn {}, {} {} <{}> wrote:\r\n{}", Sentences(work_, Between(1, 2)),
                           d.From.First, when, d.To.First, d.To.Last, d.To.Addr, quote);
    } else {
      d.Text = fmt::format(
          "{}\r\n\r\nKind regards,\r\n{} {}\r\n\r\n________________________________\r\nFrom: {} {} <{}>\r\nSent: "
          "{}\r\nTo: {} {}\r\nSubject: {}\r\n\r\n{}\r\n",
          Sentences(work_, Between(1, 3)), d.From.First, d.From.Last, d.To.First, d.To.Last, d.To.Addr, when,
          d.From.First, d.From.Last, topic, quoted);
      // Only the separator layout carries Thread-Topic.
      d.Fields.push_back({"Thread-Topic", topic});
    }
    // In-Reply-To and References each take a new Id, so they name different messages, both under
    // the sender's domain.
    d.Fields.push_back({"In-Reply-To", "<" + Id() + "@" + d.From.Domain + ">"});
    d.Fields.push_back({"References", "<" + Id() + "@" + d.From.Domain + ">"});
    if (Chance(25))
      d.Attachments.push_back(
          {Pick({"draft-v2.docx", "figures.xlsx", "notes.pdf", "slides.pptx"}).data(), "application/octet-stream"});
  }

  void Receipt(Draft& d) {
    static const S shops = {"Green Grocer", "Bookworm", "Cycle Hub", "Home & Garden", "Pixel Store", "Tea House"};
    static const S items = {"Paperback novel",   "Bicycle lights", "Garden hose 20 m",        "USB-C cable",
                            "Green tea 250 g",   "Desk lamp",      "Running socks (3 pairs)", "Phone case",
                            "Potting soil 40 l", "Notebook A5"};
    // The shop name fills the display name; the empty Last leads Finish to render From as "Shop
    // <address>" and to use bulk mailer names.
    const std::string shop(Pick(shops));
    const std::string slug = Slug(shop);
    d.From = {shop, "", "orders@" + slug + ".example", slug + ".example"};
    const int order = Between(10000, 99999);
    d.Subject = fmt::format(
        "{} #{}", Pick({"Order confirmation", "Your receipt", "Thanks for your order", "Payment received for order"}),
        order);
    std::string lines, rows;
    int total = 0;
    // The count is drawn once when the loop starts: one to four item lines.
    for (int k = Between(1, 4); k > 0; --k) {
      const std::string item(Pick(items));
      const int cents = Between(199, 8999);
      // Total in cents, printed as euros and cents: items of 1250 and 299 cents give "Total: 15.49
      // EUR".
      total += cents;
      lines += fmt::format("{:<28} {}.{:02} EUR\r\n", item, cents / 100, cents % 100);
      rows += fmt::format("<tr><td>{}</td><td>{}.{:02} EUR</td></tr>", item, cents / 100, cents % 100);
    }
    const std::string link = fmt::format("https://{}/account/orders/{}", d.From.Domain, order);
    d.Text = fmt::format(
        "Hello {},\r\n\r\nthank you for shopping with {}. Here is a summary of your order {}:"
        "\r\n\r\n{}\r\nTotal: {}.{:02} EUR\r\n\r\nView your order: {}\r\n",
        d.To.First, shop, order, lines, total / 100, total % 100, link);
    d.HTML = fmt::format(
        "<!DOCTYPE html><html><body><p>Hello {},</p><p>thank you for shopping with {}.</p><table>{}"
        "</table><p><b>Total: {}.{:02} EUR</b></p><p><a href=\"{}\">View your order</a></p>"
        "</body></html>",
        d.To.First, shop, rows, total / 100, total % 100, link);
    d.Base64 = Chance(50);
    if (Chance(30)) d.Attachments.push_back({fmt::format("receipt-{}.pdf", order), "application/pdf"});
  }

  void Newsletter(Draft& d) {
    static const S orgs = {"City Museum",    "Riverside Runners", "Open Source Weekly", "The Daily Herb",
                           "Animal Shelter", "Jazz Club",         "Community Garden",   "Photography Society"};
    static const S topics = {
        "Our spring exhibition opens on the 14th with a talk by the curator.",
        "The club run on Sunday starts at 9:00 from the boathouse; all paces welcome.",
        "Version 4.2 is out with faster start-up and a new plugin interface.",
        "Five recipes for busy weeknights, all ready in under 30 minutes.",
        "We found homes for 42 animals last month - thank you to all volunteers!",
        "Tickets for the summer festival are now on sale.",
        "Workshop: composting for beginners, Saturday at 10:00.",
        "Member photos of the month and the results of the winter contest.",
    };
    // One index serves both the organisation and its lead item, so each newsletter opens with the
    // item that matches its sender.
    const size_t which = Below(orgs.size());
    const std::string org(orgs[which]);
    const std::string slug = Slug(org);
    d.From = {org, "", "news@" + slug + ".example", slug + ".example"};
    d.Subject = fmt::format("{} - {}", org, Pick({"news for this month", "what's on", "upcoming events", "issue 37"}));
    const std::string more = fmt::format("https://www.{}/news/{}", d.From.Domain, Between(100, 999));
    const std::string unsub = fmt::format("https://www.{}/unsubscribe?u={}", d.From.Domain, Id());
    d.Text = fmt::format(
        "{}\r\n\r\n{}\r\n\r\n{}\r\nRead more: {}\r\n\r\n--\r\nYou are receiving this email "
        "because you subscribed on our website.\r\nUnsubscribe: {}\r\n",
        org, topics[which], Sentences(topics, 2), more, unsub);
    // Doubled braces are fmt's escape for a literal brace in the style rule.
    d.HTML = fmt::format(
        "<html><head><meta charset=\"utf-8\"><style>body{{font-family:sans-serif}}</style></head>"
        "<body><h1>{}</h1><p>{}</p><p>{}</p><p><a href=\"{}\">Read more</a></p><hr><p "
        "style=\"font-size:small\">You are receiving this email because you subscribed on our "
        "website. <a href=\"{}\">Unsubscribe</a></p></body></html>",
        org, topics[which], Sentences(topics, 2), more, unsub);
    // Newsletters carry the one-click unsubscribe fields and bulk precedence.
    d.Fields.push_back({"List-Unsubscribe", "<" + unsub + ">"});
    d.Fields.push_back({"List-Unsubscribe-Post", "List-Unsubscribe=One-Click"});
    d.Fields.push_back({"Precedence", "bulk"});
    d.Base64 = Chance(60);
  }

  void Notification(Draft& d) {
    static const S services = {"Parcel Express", "CloudDrive", "Example Bank", "CodeHost",      "Tracker",
                               "Airline",        "Library",    "Clinic",       "Phone Company", "Social"};
    // One draw picks both the service and the matching case; the last service falls to the default
    // case.
    const size_t which = Below(services.size());
    const std::string svc(services[which]);
    const std::string slug = Slug(svc);
    d.From = {svc, "", "no-reply@" + slug + ".example", slug + ".example"};
    const std::string link = fmt::format("https://{}/{}", d.From.Domain, Id());
    // One number shared by the case: parcel, order, build, issue or flight number, and also fed to
    // Date where a date is needed.
    const int n = Between(100, 9999);
    switch (which) {
      case 0:
        d.Subject = "Your parcel has been shipped";
        d.Text = fmt::format(
            "Hi {},\r\n\r\nyour parcel {} is on its way and will be delivered on {}.\r\nTrack it "
            "here: {}\r\n",
            d.To.First, n, Pick({"Monday", "Tuesday", "Wednesday", "Thursday", "Friday"}), link);
        break;
      case 1:
        d.Subject = fmt::format("{} shared a folder with you", Pick(first_));
        d.Text = fmt::format(
            "\"Holiday {}\" was shared with you.\r\n\r\nOpen folder: {}\r\n\r\nYou received this "
            "email because someone shared a folder with {}.\r\n",
            Between(2019, 2026), link, d.To.Addr);
        break;
      case 2:
        d.Subject = Pick({"Your card was used", "Payment received", "Your statement is ready"});
        d.Text = fmt::format(
            "Dear customer,\r\n\r\na payment of {}.{:02} EUR on the account ending in {} was "
            "processed on {}.\r\nIf you do not recognise it, call the number on the back of your "
            "card.\r\n",
            n / 10, n % 100, Between(1000, 9999), Date(n));
        break;
      case 3:
        d.Subject = fmt::format(
            "[team/{}] {} (#{})", Pick({"api", "website", "billing", "infra"}),
            Pick({"Build failed: main", "Fix flaky login test", "Bump dependency versions", "Add dark mode"}), n);
        d.Text = fmt::format(
            "{} commented:\r\n\r\n> {}\r\n\r\nView it on CodeHost: {}\r\nYou are receiving this "
            "because you are subscribed to this thread.\r\n",
            Pick(first_),
            Pick({"Looks good to me.", "Can you rebase this on main?", "The pipeline fails on step 3, see the log."}),
            link);
        // Build notices carry a List-Id, as repository notifications do.
        d.Fields.push_back({"List-Id", "team/api <api.team.codehost.example>"});
        break;
      case 4:
        d.Subject = fmt::format("[PROJ-{}] {}", n,
                                Pick({"Update the onboarding guide", "Printer on floor 2 jams", "Renew SSL certificate",
                                      "Quarterly access review"}));
        d.Text = fmt::format("{} changed the status to In Progress.\r\n\r\nView issue: {}\r\n", Pick(first_), link);
        break;
      case 5:
        d.Subject = fmt::format("Check in now for your flight to {}", Pick(cities_));
        d.Text = fmt::format(
            "Check-in for flight EX{} is now open.\r\nCheck in online: {}\r\nPlease be at the gate "
            "30 minutes before departure.\r\n",
            n, link);
        break;
      case 6:
        d.Subject = "Items due soon";
        d.Text = fmt::format(
            "Dear reader,\r\n\r\nthe following items are due back on {}:\r\n- {}\r\n\r\nRenew them "
            "online: {}\r\n",
            Date(n), Pick({"The Long Way Home", "A Short History of Maps", "Cooking with Herbs"}), link);
        break;
      case 7:
        // The minutes are 0, 15, 30 or 45, drawn after the hour.
        d.Subject = fmt::format("Appointment reminder: {} at {}:{:02}", Date(n).substr(0, 11), Between(8, 16),
                                Between(0, 3) * 15);
        d.Text =
            "This is a reminder of your appointment. If you need to cancel, please let us know 24 hours in "
            "advance.\r\nManage appointments: " +
            link + "\r\n";
        break;
      case 8:
        d.Subject = "Your bill is ready";
        d.Text = fmt::format(
            "Hello {},\r\n\r\nyour bill for this month is {}.{:02} EUR and will be collected by "
            "direct debit.\r\nSee details: {}\r\n",
            d.To.First, n / 100, n % 100, link);
        // Only bills carry an attachment among the notifications.
        d.Attachments.push_back({fmt::format("bill-{}.pdf", n), "application/pdf"});
        break;
      default:
        d.Subject = fmt::format("{} sent you a message", Pick(first_));
        d.Text = fmt::format(
            "You have a new message.\r\n\r\nRead and reply: {}\r\n\r\nManage email "
            "notifications: https://{}/settings\r\n",
            link, d.From.Domain);
        d.HTML = fmt::format(
            "<html><body><p>You have a new message.</p><p><a href=\"{}\">Read and reply</a></p>"
            "</body></html>",
            link);
        d.Base64 = Chance(50);
    }
  }

  void ListPost(Draft& d) {
    static const S lists = {"users", "devel", "hiking-club", "neighbours", "book-club", "homelab"};
    static const S posts = {
        "Has anyone managed to run the exporter behind a reverse proxy? I keep getting 502 errors.",
        "The next walk is on Saturday; we meet at the car park at 8:30. Bring water and a snack.",
        "Reminder: the street party is on the 21st. We still need volunteers for the barbecue.",
        "This month we are reading the second half of the book; see you on Wednesday at 19:00.",
        "I upgraded the NAS to the new firmware and the fans are much quieter now.",
        "Try setting the timeout to 30 seconds in the config file and restart the service.",
        "Does anyone have a ladder I could borrow this weekend?",
        "The patch is attached; it fixes the crash when the config file is empty.",
    };
    // The list name goes into the subject tag, the footer and the List-* fields.
    const std::string list(Pick(lists));
    d.From = Someone(false);
    // Marks the message as resent by the list: Finish then uses the list's domain for the envelope
    // and makes a broken author signature likely.
    d.List = true;
    d.Subject = fmt::format("{}[{}] {}", Chance(40) ? "Re: " : "", list,
                            Pick({"Question about the config", "Saturday walk", "Street party", "Next meeting",
                                  "Firmware upgrade", "Borrowing a ladder", "Proxy errors"}));
    d.Text = fmt::format(
        "{}\r\n\r\n{}\r\n\r\n{}\r\n\r\n_______________________________________________\r\n{} "
        "mailing list\r\n{}@lists.example.org\r\nhttps://lists.example.org/mailman/listinfo/{}\r\n",
        Chance(50) ? "Hi all," : "Hello everyone,", Sentences(posts, Between(1, 3)), d.From.First, list, list, list);
    d.Fields.push_back({"List-Id", fmt::format("<{}.lists.example.org>", list)});
    d.Fields.push_back({"List-Post", fmt::format("<mailto:{}@lists.example.org>", list)});
    d.Fields.push_back({"List-Unsubscribe", fmt::format("<https://lists.example.org/mailman/options/{}>", list)});
    d.Fields.push_back({"Precedence", "list"});
    d.Fields.push_back({"Sender", fmt::format("\"{}\" <{}-bounces@lists.example.org>", list, list)});
  }

  quorvane::domain::Message Next(int i) {
    Draft d;
    // The recipient is drawn first, with even odds of a work address.
    d.To = Someone(Chance(50));
    // The index picks the kind in a cycle of eight: two personal notes, a reply, a receipt, a
    // newsletter, two notifications and a list post.
    switch (i % 8) {
      case 0:
      case 1: Personal(d); break;
      case 2: Reply(d); break;
      case 3: Receipt(d); break;
      case 4: Newsletter(d); break;
      case 5:
      case 6: Notification(d); break;
      default: ListPost(d); break;
    }
    return Finish(d, i);
  }

  // Fields are added in the order a received message lists them: delivery fields and the relay
  // chain first, then authentication, then what the sender wrote, then the body.
  quorvane::domain::Message Finish(Draft& d, int i) {
    namespace b = quorvane::base;
    quorvane::domain::Message m;
    const std::string sender_domain = d.List ? "lists.example.org" : d.From.Domain;
    // List posts use the list's bounce address; about three other messages in ten use a bounce
    // address on the sender's domain instead of the From address.
    const std::string mail_from = d.List ? "users-bounces@lists.example.org"
                                         : (Chance(30) ? "bounce-" + Id() + "@" + sender_domain : d.From.Addr);
    // One date stamps every Received field and the Date field.
    const std::string client = Ip(), relay = Ip(), date = Date(i);
    const std::string helo = (Chance(50) ? "mail." : "smtp-out-" + std::to_string(Between(1, 9)) + ".") + sender_domain;
    m.Envelope.MailFrom = mail_from;
    m.Envelope.SenderDomain = sender_domain;
    m.Envelope.Recipient = d.To.Addr;
    m.Envelope.Helo = helo;
    // ClientIP is set only when the drawn address parses; otherwise it keeps its default.
    if (auto ip = b::ParseIp(client)) m.Envelope.ClientIP = *ip;
    // Names are put in canonical form and values appended, so repeated fields such as Received
    // keep the order they were added in.
    auto add = [&](std::string name, std::string value) {
      m.Headers[b::CanonicalHeader(name)].push_back(std::move(value));
    };
    // The chain of servers, newest first: delivery into the mailbox, the
    // receiving server, the sender's outgoing server.
    add("Return-Path", "<" + mail_from + ">");
    add("Delivered-To", d.To.Addr);
    if (Chance(40)) add("X-Original-To", d.To.Addr);
    add("Received", fmt::format("from mx1.{} by imap.{} with LMTP id {} for <{}>; {}", d.To.Domain, d.To.Domain, Id(),
                                d.To.Addr, date));
    // The receiving server's hop names the sending server by its HELO name and the drawn client
    // address.
    add("Received", fmt::format("from {} ({} [{}]) by mx1.{} (Postfix) with ESMTPS id {} for <{}>; {}", helo, helo,
                                client, d.To.Domain, Id(), d.To.Addr, date));
    // About six in ten messages also show the sender's own submission hop from a private address.
    if (Chance(60))
      add("Received", fmt::format("from [10.{}.{}.{}] (unknown [{}]) by {} with ESMTPSA id {}; {}", Between(0, 9),
                                  Between(0, 254), Between(1, 254), relay, helo, Id(), date));
    // Forwarded mail, about one in seventeen, fails SPF softly and gets ARC fields below.
    const bool forwarded = Chance(6);
    const std::string spf = forwarded ? "softfail" : (Chance(5) ? "none" : "pass");
    const std::string dkim = d.List && Chance(60) ? "fail" : (Chance(8) ? "none" : "pass");
    // DMARC passes when either SPF or DKIM passes; otherwise it is fail or none at even odds.
    // Example: a list post with dkim=fail and spf=pass still has dmarc=pass.
    const std::string dmarc = dkim == "pass" || spf == "pass" ? "pass" : (Chance(50) ? "fail" : "none");
    add("Authentication-Results",
        fmt::format("mx1.{}; spf={} smtp.mailfrom={}; dkim={} header.d={}; dmarc={} "
                    "header.from={}",
                    d.To.Domain, spf, sender_domain, dkim, d.From.Domain, dmarc, d.From.Domain));
    if (Chance(30)) add("Received-SPF", spf + " (mailfrom) identity=mailfrom; client-ip=" + client);
    if (forwarded) {
      add("ARC-Seal", "i=1; a=rsa-sha256; t=1767225600; cv=none; d=forwarder.example; s=arc-2027; b=kq8f...");
      add("ARC-Authentication-Results", "i=1; forwarder.example; spf=pass smtp.mailfrom=" + sender_domain);
    }
    if (Chance(20)) add("X-Spam-Status", fmt::format("No, score={}.{} required=5.0", Between(-2, 2), Between(0, 9)));
    // Only a DKIM result of none skips the signature field, so failed checks still carry a
    // signature.
    if (dkim != "none")
      add("DKIM-Signature",
          fmt::format("v=1; a=rsa-sha256; c=relaxed/relaxed; d={}; s=sel{}; h=from:to:subject:"
                      "date:message-id; bh={}=; b={}",
                      d.From.Domain, Between(1, 3), b::Base64Encode(Id()), b::Base64Encode(Id() + Id())));
    // What the sender wrote.
    add("From", d.From.Last.empty() ? fmt::format("{} <{}>", d.From.First, d.From.Addr) : Display(d.From));
    add("To", Chance(30) ? d.To.Addr : Display(d.To));
    // An empty subject adds no Subject field, and m.Subject stays empty as well.
    if (!d.Subject.empty()) add("Subject", d.Subject);
    add("Date", date);
    add("Message-ID", "<" + Id() + "." + std::to_string(i) + "@" + d.From.Domain + ">");
    // Lists, shops and services get a bulk mailer name in about three cases in ten; people get a
    // personal mailer in about seven in ten, under one of two field names.
    if (d.List || d.From.Last.empty()) {
      if (Chance(30)) add("X-Mailer", std::string(Pick({"PHPMailer 6.9.1", "Mailgun", "mailing-list-manager 3.3.9"})));
    } else if (Chance(70)) {
      add(Chance(50) ? "X-Mailer" : "User-Agent", std::string(Pick(mailers_)));
    }
    // The builder's own fields come after the standard ones, in the order the builder added them.
    for (auto& [name, value] : d.Fields) add(name, value);
    add("MIME-Version", "1.0");
    m.Subject = d.Subject;
    m.BodyText = d.Text;
    m.BodyHTML = d.HTML;
    m.AuthResults = {spf, dkim, dmarc};
    // Collects links from both versions of the body.
    for (const std::string* text : {&d.Text, &d.HTML}) {
      for (size_t at = 0; (at = text->find("https://", at)) != std::string::npos;) {
        // A link ends at a space, CR, LF, quote or angle bracket; with none found, end is npos and
        // substr takes the rest of the text.
        size_t end = text->find_first_of(" \r\n\"<>", at);
        std::string url = text->substr(at, end - at);
        // A link found in both the text and the HTML is listed once, at its first position.
        if (std::find(m.URLs.begin(), m.URLs.end(), url) == m.URLs.end()) m.URLs.push_back(url);
        at += url.size();
      }
    }
    // Sizes are drawn independently of the bytes Raw holds for each attachment.
    for (const auto& [name, type] : d.Attachments) m.Attachments.push_back({name, type, Between(2000, 900000)});

    // The body as sent.
    const std::string charset(Pick({"utf-8", "UTF-8", "\"utf-8\"", "us-ascii", "iso-8859-1", "windows-1252"}));
    // Plain text with no attachments goes out as a single part whose Raw is the text itself.
    if (d.HTML.empty() && d.Attachments.empty()) {
      add("Content-Type", "text/plain; charset=" + charset + (Chance(30) ? "; format=flowed" : ""));
      add("Content-Transfer-Encoding", std::string(Pick({"7bit", "8bit", "quoted-printable"})));
      m.Raw = d.Text;
      return m;
    }
    const std::string boundary = fmt::format("{}_{}", Pick({"----=_Part_", "--Apple-Mail=_", "_000_", "b1_"}), Id());
    add("Content-Type",
        fmt::format("multipart/{}; boundary=\"{}\"", d.Attachments.empty() ? "alternative" : "mixed", boundary));
    std::string raw;
    // Each part is the boundary line, its own type and encoding fields, a blank line and the body.
    auto part = [&](std::string_view type, std::string_view encoding, std::string_view body) {
      raw += fmt::format("--{}\r\nContent-Type: {}\r\nContent-Transfer-Encoding: {}\r\n\r\n{}\r\n", boundary, type,
                         encoding, body);
    };
    part("text/plain; charset=" + charset, "8bit", d.Text);
    if (!d.HTML.empty()) {
      if (d.Base64) {
        std::string encoded = b::Base64Encode(d.HTML), lines;
        // Base64 lines are wrapped at 76 characters: a 200-character encoding becomes lines of 76,
        // 76 and 48.
        for (size_t at = 0; at < encoded.size(); at += 76) lines += encoded.substr(at, 76) + "\r\n";
        part("text/html; charset=utf-8", "base64", lines);
      } else {
        part("text/html; charset=utf-8", "quoted-printable", d.HTML);
      }
    }
    for (const auto& [name, type] : d.Attachments) {
      // Each attachment body is encoded from its name and three Ids, so every attachment part has
      // different content.
      raw += fmt::format(
          "--{}\r\nContent-Type: {}; name=\"{}\"\r\nContent-Disposition: attachment; "
          "filename=\"{}\"\r\nContent-Transfer-Encoding: base64\r\n\r\n{}\r\n",
          boundary, type, name, name, b::Base64Encode(name + Id() + Id() + Id()));
    }
    // The closing boundary carries two trailing hyphens and ends the multipart body.
    raw += "--" + boundary + "--\r\n";
    m.Raw = std::move(raw);
    return m;
  }
};

}  // namespace qvtest
