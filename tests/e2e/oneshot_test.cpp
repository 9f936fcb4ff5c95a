// The one-shot commands against the test cluster: what they print, what they
// write, and the errors an administrator sees.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dbtest.hpp"

namespace {

using namespace qve2e;

// Fixture for the one-shot commands: each test gets a migrated schema and one config file, and
// every command runs against that schema from the scratch directory.
class OneShot : public DaemonDB {
 protected:
  // Migrate only runs when the base setup neither skipped nor failed fatally, so a skipped test
  // never touches the database.
  void SetUp() override {
    DaemonDB::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Migrate();
    cfg_ = Config("127.0.0.1:0").string();
  }
  // Appends "-c <config>" after the caller's arguments, so the config option always comes last,
  // after the subcommand's own options; args is taken by value, so the caller's vector is left
  // untouched.
  Ran Cmd(std::vector<std::string> args) {
    args.push_back("-c");
    args.push_back(cfg_);
    return RunBinary(args, scratch_.Path());
  }
  std::string cfg_;
};

std::string JsonField(const std::string& json, const std::string& key) {
  auto at = json.find("\"" + key + "\": ");
  if (at == std::string::npos) return "<none>";
  at += key.size() + 4;
  return json.substr(at, json.find_first_of(",\n", at) - at);
}

// Options left out take defaults: address type, deny verdict, global scope and confidence 1.
// Types, verdicts, subjects and scope values are trimmed (the non-breaking space included) and
// lower-cased; scope "domain" is stored as recipient_domain, and a global scope drops its value.
TEST_F(OneShot, ListAddStoresWhatWasAsked) {
  struct Case {
    std::vector<std::string> Args;
    std::string Type, Subject, Verdict, Kind, Value, Confidence;
  } cases[] = {
      {{"--subject", "spam@example.org"}, "address", "spam@example.org", "deny", "global", "", "1"},
      // Domains are stored in lower case, without surrounding blanks.
      {{"--type", " Domain ", "--subject", " Example.NET\u00a0", "--verdict", "ALLOW", "--scope", "domain",
        "--scope-value", "Corp.Example "},
       "domain",
       "example.net",
       "allow",
       "recipient_domain",
       "corp.example",
       "1"},
      {{"--subject", "\tJohn.Doe@Example.ORG ", "--type", "\u00a0address"},
       "address",
       "john.doe@example.org",
       "deny",
       "global",
       "",
       "1"},
      {{"--subject", "x@example.org", "--scope", "global", "--scope-value", "ignored"},
       "address",
       "x@example.org",
       "deny",
       "global",
       "",
       "1"},
      {{"--type", "ip", "--subject", "192.0.2.7", "--verdict", "watch", "--scope", "recipient", "--scope-value",
        "Bob@example.net", "--confidence", "0.5"},
       "ip",
       "192.0.2.7",
       "watch",
       "recipient",
       "bob@example.net",  // recipients are stored lower-cased
       "0.5"},
  };
  // Each case is checked three ways: the JSON on stdout, the stored row found by the printed id,
  // and the log line on stderr.
  for (const auto& c : cases) {
    std::vector<std::string> args{"list", "add"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    Ran r = Cmd(args);
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_TRUE(r.Out.starts_with("{\n  \"ID\": ")) << r.Out;
    EXPECT_EQ(JsonField(r.Out, "Source"), "\"human\"");
    EXPECT_EQ(JsonField(r.Out, "Confidence"), c.Confidence) << r.Out;
    auto id = JsonField(r.Out, "ID");
    // The row must match the id and all six expected fields at once, so a count of 1 means the
    // stored, normalised form is exactly the expected one.
    EXPECT_EQ(Count("SELECT count(*) FROM reputation_entries WHERE id = " + id + " AND subject_type = '" + c.Type +
                    "' AND subject_value = '" + c.Subject + "' AND verdict = '" + c.Verdict + "' AND scope_kind = '" +
                    c.Kind + "' AND scope_value = '" + c.Value + "' AND source = 'human'"),
              1)
        << r.Out;
    // The stderr line shows the normalised subject and type, not what was typed.
    EXPECT_NE(r.Err.find("list add: entry " + id + " (" + c.Type + " " + c.Subject + " -> " + c.Verdict +
                         ", scope=" + c.Kind + ")"),
              std::string::npos)
        << r.Err;
  }
  // The same subject and scope again updates the entry in place.
  Ran again = Cmd({"list", "add", "--subject", "spam@example.org", "--verdict", "allow"});
  // A count of 1 shows no second row was made, and the printed verdict shows the row was changed.
  ASSERT_EQ(again.Status, 0) << again.Err;
  EXPECT_EQ(Count("SELECT count(*) FROM reputation_entries WHERE subject_value = 'spam@example.org'"), 1);
  EXPECT_EQ(JsonField(again.Out, "Verdict"), "\"allow\"");
}

// Every refusal must exit 1 with nothing on stdout and exactly one "quorvane: " line on stderr. An
// unknown type, a missing subject and a blank subject all get the same message, as do a recipient
// scope with no value or a blank value and the unknown scope "tenant". NaN, +Inf and values
// outside 0 to 1 are refused as confidence.
TEST_F(OneShot, ListAddRefusesBadOptions) {
  struct Case {
    std::vector<std::string> Args;
    std::string Err;
  } cases[] = {
      {{"--type", "email", "--subject", "x"},
       "list add: --type (address|domain|ip|signature) and --subject are required"},
      {{"--type", "domain"}, "list add: --type (address|domain|ip|signature) and --subject are required"},
      {{"--subject", "x", "--verdict", "unknown"}, "list add: invalid --verdict (allow|deny|watch)"},
      {{"--subject", "x", "--scope", "recipient"}, "list add: invalid --scope/--scope-value"},
      {{"--subject", "x", "--scope", "tenant", "--scope-value", "y"}, "list add: invalid --scope/--scope-value"},
      {{"--subject", " \t "}, "list add: --type (address|domain|ip|signature) and --subject are required"},
      {{"--subject", "x", "--scope", "recipient", "--scope-value", " "}, "list add: invalid --scope/--scope-value"},
      {{"--subject", "x", "--confidence", "NaN"}, "list add: --confidence must be a number from 0.0 to 1.0"},
      {{"--subject", "x", "--confidence", "+Inf"}, "list add: --confidence must be a number from 0.0 to 1.0"},
      {{"--subject", "x", "--confidence", "7"}, "list add: --confidence must be a number from 0.0 to 1.0"},
      {{"--subject", "x", "--confidence", "-1"}, "list add: --confidence must be a number from 0.0 to 1.0"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"list", "add"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    Ran r = Cmd(args);
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err, "quorvane: " + c.Err + "\n");
  }
  // No case left a row behind, so each option is refused before anything is written.
  EXPECT_EQ(Count("SELECT count(*) FROM reputation_entries"), 0);
}

TEST_F(OneShot, ListShowAndRemove) {
  ASSERT_EQ(Cmd({"list", "add", "--subject", "a@example.org", "--evidence",
                 "an evidence text of well over forty characters in all"})
                .Status,
            0);
  ASSERT_EQ(Cmd({"list", "add", "--type", "domain", "--subject", "example.net", "--verdict", "allow"}).Status, 0);
  // The address entry was added first, so it holds the smallest id.
  int64_t first = Count("SELECT min(id) FROM reputation_entries");

  Ran all = Cmd({"list", "show"});
  ASSERT_EQ(all.Status, 0) << all.Err;
  std::string a = std::to_string(first);
  EXPECT_TRUE(all.Out.starts_with("ID")) << all.Out;
  // The evidence column is cut to 39 characters followed by an ellipsis.
  EXPECT_NE(all.Out.find("an evidence text of well over forty cha\u2026\n"), std::string::npos) << all.Out;
  // Rows are listed by id, so the older address row comes before the domain row.
  EXPECT_LT(all.Out.find("a@example.org"), all.Out.find("example.net  "));

  // An unknown type and a limit of 0 give the same table as no options at all.
  Ran bogus = Cmd({"list", "show", "--type", "bogus", "--limit", "0"});
  EXPECT_EQ(bogus.Out, all.Out);
  Ran domains = Cmd({"list", "show", "--type", "domain"});
  EXPECT_EQ(domains.Out.find("a@example.org"), std::string::npos) << domains.Out;
  EXPECT_NE(domains.Out.find("example.net"), std::string::npos) << domains.Out;
  // The newest entry comes first before the limit; the table is by id.
  Ran wide = Cmd({"list", "show", "--limit", "3000000000"});
  EXPECT_EQ(wide.Status, 0) << wide.Err;
  EXPECT_EQ(wide.Out, all.Out);
  // The limit keeps only the newest entry, here the domain.
  Ran one = Cmd({"list", "show", "--limit", "1"});
  EXPECT_NE(one.Out.find("example.net"), std::string::npos) << one.Out;
  EXPECT_EQ(one.Out.find("a@example.org"), std::string::npos) << one.Out;

  Ran removed = Cmd({"list", "remove", "--id", a});
  EXPECT_EQ(removed.Status, 0) << removed.Err;
  EXPECT_EQ(removed.Out, "removed entry " + a + "\n");
  // Removing the same id a second time fails with status 1 and prints nothing on stdout.
  Ran again = Cmd({"list", "remove", "--id", a});
  EXPECT_EQ(again.Status, 1);
  EXPECT_EQ(again.Out, "");
  EXPECT_TRUE(again.Err.starts_with("quorvane: list remove: ")) << again.Err;
  Ran no_id = Cmd({"list", "remove"});
  EXPECT_EQ(no_id.Err, "quorvane: list remove: --id is required\n");
  // Only the domain entry remains after the removal.
  EXPECT_EQ(Count("SELECT count(*) FROM reputation_entries"), 1);
}

TEST_F(OneShot, LearnCopiesTheMessageWithTheLabel) {
  // RETURNING lets Count hand back the new row's id. The original is labelled unknown, is
  // quarantined and was created a day ago, so the copy's newer created_at can be told apart.
  int64_t id = Count(
      "INSERT INTO stored_messages (queue_id, recipient, sender, subject, label, quarantined, features, raw, "
      "expires_at, created_at) VALUES ('Q1', 'b@example.net', 'a@example.org', 'hi', 'unknown', true, "
      "'{\"x\": 1.5}', 'raw text', now() + interval '1 day', now() - interval '1 day') RETURNING id");
  ASSERT_GT(id, 0);
  Ran r = Cmd({"learn", "--ham", "--id", std::to_string(id)});
  ASSERT_EQ(r.Status, 0) << r.Err;
  // Only two rows exist, so the larger id is the copy.
  int64_t copy = Count("SELECT max(id) FROM stored_messages");
  EXPECT_NE(copy, id);
  EXPECT_EQ(r.Out, "labeled message " + std::to_string(id) + " as ham (corpus entry " + std::to_string(copy) + ")\n");
  // The copy must carry the ham label, must not be quarantined, must keep every other field
  // including expires_at, and must be newer than the original.
  EXPECT_EQ(Count("SELECT count(*) FROM stored_messages a JOIN stored_messages o ON o.id = " + std::to_string(id) +
                  " WHERE a.id = " + std::to_string(copy) +
                  " AND a.label = 'ham' AND NOT a.quarantined AND a.queue_id = o.queue_id AND a.recipient = o.recipient"
                  " AND a.sender = o.sender AND a.subject = o.subject AND a.features = o.features AND a.raw = o.raw"
                  " AND a.expires_at = o.expires_at AND a.created_at > o.created_at"),
            1);
  // The original row keeps its label and its quarantine.
  EXPECT_EQ(Count("SELECT count(*) FROM stored_messages WHERE id = " + std::to_string(id) +
                  " AND label = 'unknown' AND quarantined"),
            1);

  Ran missing = Cmd({"learn", "--spam", "--id", "999999"});
  EXPECT_EQ(missing.Status, 1);
  EXPECT_EQ(missing.Out, "");
  EXPECT_EQ(missing.Err, "quorvane: learn: message 999999 not found\n");
}

TEST_F(OneShot, StatsCountsTheWindow) {
  // In the default 24-hour window, the rows at 1, 2 and 3 hours count and the one at 48 hours does
  // not: accept 2 and tempfail 1, allow 1 and unknown 2, total 3.
  Sql("INSERT INTO decisions (stage, verdict, action, created_at) VALUES "
      "('rcpt', 'unknown', 'tempfail', now() - interval '1 hour'), "
      "('eom', 'allow', 'accept', now() - interval '2 hours'), "
      "('eom', 'unknown', 'accept', now() - interval '3 hours'), "
      "('eom', 'deny', 'reject', now() - interval '48 hours')");
  Ran r = Cmd({"stats"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out,
            "{\n  \"by_action\": {\n    \"accept\": 2,\n    \"tempfail\": 1\n  },\n  \"by_verdict\": {\n"
            "    \"allow\": 1,\n    \"unknown\": 2\n  },\n  \"total\": 3,\n  \"window_hours\": 24\n}\n");
  // The --hours=72 form widens the window to take in the 48-hour row, giving 4.
  Ran wide = Cmd({"stats", "--hours=72"});
  EXPECT_NE(wide.Out.find("\"total\": 4,"), std::string::npos) << wide.Out;
  // A negative window matches nothing: both maps are empty and the hours are echoed back as given.
  Ran future = Cmd({"stats", "--hours", "-1"});
  EXPECT_EQ(future.Out, "{\n  \"by_action\": {},\n  \"by_verdict\": {},\n  \"total\": 0,\n  \"window_hours\": -1\n}\n");
  // Hours past the 32-bit range are echoed back unchanged and count all four rows.
  Ran huge = Cmd({"stats", "--hours", "3000000000"});
  ASSERT_EQ(huge.Status, 0) << huge.Err;
  EXPECT_NE(huge.Out.find("\"total\": 4,\n  \"window_hours\": 3000000000\n"), std::string::npos) << huge.Out;
}

// Every decision of the window counts, not a sample of the newest.
TEST_F(OneShot, StatsCountsTheWholeWindow) {
  // For g from 1 to 12000, g % 3 = 0 holds for 4000 rows, which become deny/reject; the other 8000
  // become unknown/accept. Ages of g % 600 minutes stay under 10 hours, so every row is inside the
  // 24-hour window.
  Sql("INSERT INTO decisions (stage, verdict, action, created_at) SELECT 'rcpt', "
      "CASE WHEN g % 3 = 0 THEN 'deny' ELSE 'unknown' END, CASE WHEN g % 3 = 0 THEN 'reject' ELSE 'accept' END, "
      "now() - interval '1 minute' * (g % 600) FROM generate_series(1, 12000) AS g");
  Ran r = Cmd({"stats", "--hours", "24"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out,
            "{\n  \"by_action\": {\n    \"accept\": 8000,\n    \"reject\": 4000\n  },\n  \"by_verdict\": {\n"
            "    \"deny\": 4000,\n    \"unknown\": 8000\n  },\n  \"total\": 12000,\n  \"window_hours\": 24\n}\n");
}

TEST_F(OneShot, ClassifyScoresWithoutWriting) {
  auto eml = scratch_.Write(
      "m.eml", "From: a@example.org\r\nTo: b@example.net\r\nSubject: hello\r\n\r\nSee http://x.example/\r\n");
  // Classify scores a file: the output carries the total, components and reasons, no decision row
  // is written, and stderr lacks "initial reload".
  Ran r = Cmd({"classify", eml.string()});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_TRUE(r.Out.starts_with("{\n  \"Total\": ")) << r.Out;
  EXPECT_NE(r.Out.find("\n  \"Components\": "), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("\n  \"Reasons\": "), std::string::npos) << r.Out;
  EXPECT_EQ(Count("SELECT count(*) FROM decisions"), 0);
  EXPECT_EQ(r.Err.find("initial reload"), std::string::npos) << r.Err;
}

// Lines past the parser's limits are never cut from what the rules read. An
// HTML part hides its payload behind 2,001 lines of a boundary whose
// multipart has closed (text, as the MIME library reads them), or of the
// boundary still open, which pass the part limit: what follows is still read.
TEST_F(OneShot, ClassifyReadsWhatLiesPastTheParserLimits) {
  // Two rules of weight 5 each: one on the HTML body text and one on the URL list. The doubled
  // quotes escape single quotes inside the SQL literals.
  Sql("INSERT INTO signatures (name, expr, weight, enabled, source, created_at, updated_at) VALUES "
      "('hidden-html', 'body_html contains ''spam payload''', 5, true, 'human', now(), now()), "
      "('hidden-url', 'any(urls, # == ''http://spam.example/x'')', 5, true, 'human', now(), now())");
  // An outer multipart/mixed part (A) holds a closed alternative part (B) and an HTML part. The
  // padding goes inside that part's hidden div, ahead of the payload and its link.
  auto message = [](const std::string& padding) {
    return "From: a@example.net\r\nSubject: offer\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=A\r\n\r\n"
           "--A\r\nContent-Type: multipart/alternative; boundary=B\r\n\r\n"
           "--B\r\nContent-Type: text/plain\r\n\r\nhello\r\n--B--\r\n"
           "--A\r\nContent-Type: text/html\r\n\r\n<div style=\"display:none\">\r\n" +
           padding + "</div><p>SPAM PAYLOAD <a href=\"http://spam.example/x\">here</a></p>\r\n--A--\r\n";
  };
  // 2001 copies of one line.
  auto repeat = [](const std::string& line) {
    std::string s;
    for (int i = 0; i < 2001; ++i) s += line;
    return s;
  };
  // The Reasons lines expected when both rules fire.
  const std::string both = "    \"rule:hidden-html(+5)\",\n    \"rule:hidden-url(+5)\"\n";
  struct Case {
    std::string Name, Padding, Reasons, Warning;
  } cases[] = {
      {"no padding", "", both, ""},
      {"a closed boundary", repeat("--B\r\n"), both, ""},
      // Past the part limit the rest of the message is read as text.
      {"the open boundary", repeat("--A\r\n"), "    \"rule:hidden-url(+5)\"\n",
       "mime: a message met the parser's limits (parts); what lies past them is read as text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto eml = scratch_.Write("hidden.eml", message(c.Padding));
    Ran r = Cmd({"classify", eml.string()});
    ASSERT_EQ(r.Status, 0) << r.Err;
    // The whole Reasons array, closing bracket included, must match, so an extra or missing reason
    // fails.
    EXPECT_NE(r.Out.find("\"Reasons\": [\n" + c.Reasons + "  ]"), std::string::npos) << r.Out;
    if (c.Warning.empty()) {
      // With no warning expected, stderr must not mention "mime:" at all.
      EXPECT_EQ(r.Err.find("mime:"), std::string::npos) << r.Err;
    } else {
      EXPECT_NE(r.Err.find(c.Warning), std::string::npos) << r.Err;
    }
  }
}

// What is not a regular file, or is larger than a message can be, is
// refused before it is read.
TEST_F(OneShot, ClassifyRefusesWhatIsNoMessageFile) {
  auto big = scratch_ / "big.eml";
  // The file is created empty and then extended to 64 MiB, well past the 30408704-byte (29 MiB)
  // limit named in the error.
  ASSERT_EQ(::truncate(scratch_.Write("big.eml", "").c_str(), 64L * 1024 * 1024), 0);
  struct Case {
    std::string Path, Err;
  } cases[] = {
      {"/dev/zero", "quorvane: classify: read /dev/zero: not a regular file\n"},
      {scratch_.Path().string(), "quorvane: classify: read " + scratch_.Path().string() + ": not a regular file\n"},
      {big.string(), "quorvane: classify: read " + big.string() + ": file is larger than 30408704 bytes\n"},
  };
  // A device, a directory and the oversized file each exit 1 with nothing on stdout and a single
  // error line naming the path.
  for (const auto& c : cases) {
    Ran r = Cmd({"classify", c.Path});
    EXPECT_EQ(r.Status, 1) << c.Path;
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err, c.Err);
  }
}

}  // namespace
