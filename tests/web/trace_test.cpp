// The trace sentences, one row per outcome a recipient can meet.

#include <gtest/gtest.h>

#include "support/enums.hpp"
#include "web/trace.hpp"

namespace quorvane::web {
namespace {

// Checks TraceReason, which turns a decision's action, verdict, score, reason text and greylist
// state into the sentence a recipient sees, and checks LowerFirstCodePoint on its own. Each Row
// fills a domain::Decision, converting the action and verdict strings with qvtest::As, and names
// the exact sentence expected. Rows are grouped by action so that each branch, with and without
// reason text, is met at least once.
struct Row {
  const char* Name;
  const char* Action;
  const char* Verdict;
  double Score;
  const char* ReasonText;
  const char* GreylistState;
  const char* Want;
};

TEST(TraceReason, EveryOutcome) {
  const Row rows[] = {
      {"tag rounds to one decimal", "tag", "suspicious", 6.25, "ignored", "",
       "Delivered, tagged as suspicious (score 6.2) \u2014 likely sorted into Junk."},
      {"tag whole score", "tag", "suspicious", 5, "", "",
       "Delivered, tagged as suspicious (score 5.0) \u2014 likely sorted into Junk."},
      {"accept after greylist pass", "accept", "unknown", 0, "greylist passed", "passed:3",
       "Delivered: accepted after greylist retry."},
      {"greylist pass wins over allow", "accept", "allow", 0, "", "passed:12",
       "Delivered: accepted after greylist retry."},
      {"accept allow-listed", "accept", "allow", 0, "allow-listed", "", "Delivered: sender is allow-listed."},
      {"accept with a pending greylist state is not a pass", "accept", "unknown", 0, "", "passed:", "Delivered clean."},
      {"accept clean", "accept", "unknown", 0.4, "", "", "Delivered clean."},
      {"reject lower-cases the first letter", "reject", "deny", 0, "Sender is deny-listed", "",
       "Rejected: sender is deny-listed"},
      {"reject keeps a repeated word", "reject", "deny", 0, "rejected: policy", "", "Rejected: rejected: policy"},
      {"reject lower-cases a non-ASCII first letter", "reject", "deny", 0, "\u00c9chec", "", "Rejected: \u00e9chec"},
      {"reject without text", "reject", "deny", 0, "", "", "Rejected: the sender is on the deny-list."},
      {"tempfail greylist text unchanged", "tempfail", "unknown", 0, "greylisted, will accept on retry after 4m0s",
       "deferred", "greylisted, will accept on retry after 4m0s"},
      {"tempfail fail-safe text unchanged", "tempfail", "unknown", 0, "internal error; deferred (fail-safe)", "",
       "internal error; deferred (fail-safe)"},
      {"tempfail without text", "tempfail", "unknown", 0, "", "",
       "Greylisted: a first delivery attempt is temporarily deferred; mail will be accepted on retry shortly."},
      {"quarantine whole score", "quarantine", "spam", 9, "", "",
       "Delivered to quarantine: classified as likely spam (score 9.0); awaiting review or release."},
      {"quarantine rounds", "quarantine", "spam", 7.96, "x", "",
       "Delivered to quarantine: classified as likely spam (score 8.0); awaiting review or release."},
      {"unknown action with text", "discard", "spam", 0, "Dropped by rule", "", "Dropped by rule"},
      {"unknown action without text", "discard", "spam", 0, "", "", "discard"},
      {"empty action without text", "", "", 0, "", "", ""},
      {"action compared exactly", "Accept", "allow", 0, "", "", "Accept"},
  };
  for (const auto& r : rows) {
    domain::Decision d;
    d.Action = qvtest::As<domain::Action>(r.Action);
    d.Verdict = qvtest::As<domain::Verdict>(r.Verdict);
    d.Score = r.Score;
    d.ReasonText = r.ReasonText;
    d.GreylistState = r.GreylistState;
    EXPECT_EQ(TraceReason(d), r.Want) << r.Name;
  }
}

TEST(LowerFirstCodePoint, OnlyTheFirstCodePointChanges) {
  EXPECT_EQ(LowerFirstCodePoint(""), "");
  EXPECT_EQ(LowerFirstCodePoint("ABC"), "aBC");
  EXPECT_EQ(LowerFirstCodePoint("abc"), "abc");
  EXPECT_EQ(LowerFirstCodePoint("1A"), "1A");
  // The lower-case form of U+0130 is more than one code point, and only the first of them is kept.
  EXPECT_EQ(LowerFirstCodePoint("\u0130stanbul"), "istanbul");  // the first code point of its lower-case form
  EXPECT_EQ(LowerFirstCodePoint("\u00dcBER"), "\u00fcBER");
  // An invalid leading byte is replaced by U+FFFD, and the rest of the string is kept.
  EXPECT_EQ(LowerFirstCodePoint("\xff"
                                "A"),
            "\ufffd"
            "A");
}

}  // namespace
}  // namespace quorvane::web
