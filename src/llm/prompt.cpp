/*
 * Builds the text sent to a language model: one fixed system prompt, plus user prompts that
 * describe either a single message or a sender with its sample messages. Each prompt is assembled
 * line by line by WriteMessageFeatures. Before they go out, sender addresses pass through
 * ScrubAddress, and long bodies and lists are cut by the truncation helpers. Pseudonym tokens of
 * the form T-digits are kept, because the system prompt tells the model to treat them as stable
 * identifiers.
 */
#include "llm/prompt.hpp"

#include <re2/re2.h>

#include <fmt/format.h>

#include "base/text.hpp"

namespace quorvane::llm {

namespace {

namespace d = domain;

// The first group is the local part and the second the domain; both allow Unicode letters and
// digits, so non-ASCII addresses are matched too.
const RE2& AddressPattern() {
  static const RE2 re(R"(([\p{L}\p{N}._%+\-]+)@([\p{L}\p{N}\-]+(?:\.[\p{L}\p{N}\-]+)*))", RE2::Quiet);
  return re;
}
const RE2& TokenPattern() {
  // Anchored at both ends, so a local part such as "xT-42" is not taken for a token.
  static const RE2 re(R"(^T-[0-9]+$)", RE2::Quiet);
  return re;
}

// Evaluating this while the program loads builds both patterns before their first use in
// ScrubAddress.
[[maybe_unused]] const bool patterns_ready = [] { return AddressPattern().ok() && TokenPattern().ok(); }();

constexpr size_t MaxListItems = d::PromptListItems;
constexpr size_t MaxBodyChars = d::PromptBodyChars;

}  // namespace

const std::string& SystemPrompt() {
  // Built once and joined with newlines; every call returns the same string.
  static const std::string prompt = base::Join(
      {
          "You are quorvane, an email spam-classification assistant for an offline training loop.",
          // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): long lines are split literals
          "Your task is to classify SENDER IDENTITIES and MESSAGE CONTENT as ham (legitimate) or spam "
          "(unsolicited commercial or abusive mail).",
          "Addresses may be pseudonymized as tokens like \"T-2381\"; reason about them as stable identifiers and "
          "never invent the real address.",
          "Answer with a SINGLE JSON object and NOTHING else (no markdown fences, no prose); the object must have "
          "exactly these fields:",
          "{",
          "  \"label\": \"ham\" | \"spam\" | \"unknown\",",
          "  \"verdict\": \"allow\" | \"deny\" | \"watch\" | \"unknown\",",
          "  \"confidence\": <number between 0 and 1>,",
          "  \"rationale\": \"<one short sentence>\",",
          // The rule language and its variables are named so that a proposed
          // rule compiles and can match; any other name reads as null.
          "  \"signatures\": [{\"name\": \"<short identifier>\", \"expr\": \"<boolean expression in the expr rule "
          "language over these message variables, all texts lower-cased: from, sender, sender_domain, domain, "
          "recipient, helo, client_ip, subject, body, body_text, body_html, urls (list), url_count, headers (map of "
          "lower-cased names), attachments (list of file extensions), attachment_count, spf, dkim, dmarc; operators "
          "and, or, not (...) with parentheses, ==, !=, <, >, in, contains, startsWith, endsWith, matches; functions "
          "icontains(s, sub), match(s, regex), imatch(s, regex), any(list, # contains 'x'), len(x); e.g. subject "
          "contains 'lottery' and not (spf == 'pass')>\", \"weight\": <number>, \"evidence\": \"<why>\"}]",
          "}",
          "\"signatures\" is optional and should only contain reusable rules for clearly repetitive spam; use [] "
          "when none apply.",
          "For ham prefer verdict \"allow\"; for confirmed spam prefer \"deny\"; when uncertain use \"watch\" and "
          "label \"unknown\".",
      },
      "\n");
  return prompt;
}

std::string ValueOrUnknown(std::string_view s) {
  return s.empty() ? "(unknown)" : std::string(s);
}
std::string ValueOrNone(std::string_view s) {
  return s.empty() ? "none" : std::string(s);
}

// Counts code points, not bytes; cut is the byte offset where the (n+1)th code point starts. For
// "héllo" with n = 2 the offsets are 0, 1 and 3, so cut is 3 and the result is "hé …[truncated]".
// Text of n code points or fewer comes back unchanged.
std::string TruncateWithNote(std::string_view text, size_t n) {
  size_t count = 0, cut = 0;
  for (size_t i = 0; i < text.size();) {
    if (count == n) cut = i;
    auto r = base::DecodeRune(text.substr(i));
    i += r.Width;
    ++count;
  }
  if (count <= n) return std::string(text);
  // The kept prefix is run through ValidUtf8, so the result stays valid UTF-8 even when the input
  // is not.
  return base::ValidUtf8(text.substr(0, cut)) + " …[truncated]";
}

// Keeps the first n items and adds a count of the rest, so 5 items with n = 3 give 3 items plus
// "…(+2 more)".
std::vector<std::string> TruncateList(const std::vector<std::string>& items, size_t n) {
  if (items.size() <= n) return items;
  std::vector<std::string> out(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(n));
  out.push_back(fmt::format("…(+{} more)", items.size() - n));
  return out;
}

std::string ScrubAddress(std::string_view text) {
  // Fast path: without an '@' there is nothing to match.
  if (text.find('@') == std::string_view::npos) return std::string(text);
  std::string out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece m[3];
  size_t pos = 0;
  // Searches from pos onward on each pass. A match is at least three bytes long, so pos always
  // moves forward and the loop ends.
  while (pos < text.size() && AddressPattern().Match(input, pos, text.size(), RE2::UNANCHORED, m, 3)) {
    size_t start = static_cast<size_t>(m[0].data() - text.data());
    out.append(text.substr(pos, start - pos));
    if (RE2::FullMatch(m[1], TokenPattern())) {
      out.append(m[0].data(), m[0].size());
    } else {
      out += "[redacted-address]@";
      out.append(m[2].data(), m[2].size());
    }
    pos = start + m[0].size();
  }
  // Copies the text after the last match, or all of it when nothing matched.
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

void WriteMessageFeatures(std::string& out, const d::Message& msg) {
  // Only MailFrom is scrubbed; the sender domain and HELO are written as they are.
  out += fmt::format("From: {}\n", ValueOrUnknown(ScrubAddress(msg.Envelope.MailFrom)));
  out += fmt::format("Sender-domain: {}\n", ValueOrUnknown(msg.Envelope.SenderDomain));
  if (!msg.Envelope.Helo.empty()) out += fmt::format("HELO: {}\n", msg.Envelope.Helo);
  out += fmt::format("Subject: {}\n", ValueOrUnknown(msg.Subject));
  out += fmt::format("Auth-Results: spf={} dkim={} dmarc={}\n", ValueOrNone(msg.AuthResults.SPF),
                     ValueOrNone(msg.AuthResults.DKIM), ValueOrNone(msg.AuthResults.DMARC));
  // URLs and attachments are each capped at MaxListItems entries, so a message with many links
  // cannot crowd out the rest of the prompt.
  if (!msg.URLs.empty()) out += fmt::format("URLs: {}\n", base::Join(TruncateList(msg.URLs, MaxListItems), ", "));
  if (!msg.Attachments.empty()) {
    std::vector<std::string> items;
    items.reserve(msg.Attachments.size());
    for (const auto& a : msg.Attachments) items.push_back(fmt::format("{}({})", a.Filename, a.ContentType));
    out += fmt::format("Attachments: {}\n", base::Join(TruncateList(items, MaxListItems), ", "));
  }
  // The text body only: a message without text (an HTML part of links and
  // attributes alone) sends no body rather than its markup, whose attribute
  // values and link targets a model would read as text.
  const std::string_view body = msg.TextBody();
  if (!body.empty()) out += fmt::format("Body:\n{}\n", TruncateWithNote(body, MaxBodyChars));
}

std::string ClassifyContentPrompt(const d::Message& msg) {
  std::string out = "Classify the following single email MESSAGE as ham or spam.\n\n";
  WriteMessageFeatures(out, msg);
  out += "\nRespond with the JSON object only.";
  return out;
}

std::string ClassifySenderPrompt(std::string_view address, std::string_view domain,
                                 const std::vector<d::Message>& samples) {
  std::string out = "Classify the following email SENDER based on the sample messages below.\n\n";
  out += fmt::format("Sender address: {}\n", ValueOrUnknown(ScrubAddress(address)));
  out += fmt::format("Sender domain: {}\n", ValueOrUnknown(domain));
  out += fmt::format("Number of samples: {}\n\n", samples.size());
  if (samples.empty()) {
    out += "(no sample messages provided)\n";
  } else {
    for (size_t i = 0; i < samples.size(); ++i) {
      // Samples are numbered from 1 and share the feature layout of the single-message prompt.
      out += fmt::format("--- sample {} ---\n", i + 1);
      WriteMessageFeatures(out, samples[i]);
    }
  }
  out +=
      "\nDecide whether this sender should be allow-listed, deny-listed, or watched. Respond with the JSON object "
      "only.";
  return out;
}

}  // namespace quorvane::llm
