// The operator console through a real HTTP server on loopback, over fakes of
// its collaborators: validation answers, what reaches the collaborators, and
// the exact success answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "api/api.hpp"
#include "harness.hpp"
#include "support/capture.hpp"
#include "support/enums.hpp"

namespace quorvane::api {

namespace {

namespace d = domain;
using base::Context;
using base::Fail;
using base::Result;
using base::Time;

// Fake reputation service that records every Resolve query and every entry passed to Set, under a
// mutex because the live server calls it from its own threads. FailAll makes both calls fail,
// InForce is what every lookup answers, and Set answers with a copy of the entry under ID 42,
// which is the id the success answers are compared against.
class FakeReputation final : public ports::ReputationService {
 public:
  Result<std::optional<d::ReputationEntry>> Resolve(const Context&, const d::SenderID& s,
                                                    std::string_view rcpt) override {
    std::lock_guard lk(Mu);
    // The three lookup values are joined with '|' so one string comparison checks them all; a
    // request with no query parameters is recorded as "||".
    Asked.push_back(s.Address + "|" + s.Domain + "|" + std::string(rcpt));
    // The query is recorded before the failure check, so a failed lookup still shows what the
    // handler asked for.
    if (FailAll) return Fail("db down");
    return InForce;
  }
  Result<d::ReputationEntry> Set(const Context&, const d::ReputationEntry& e) override {
    std::lock_guard lk(Mu);
    // Unlike Resolve, a failing Set records nothing, so SetCalls holds only entries the fake
    // accepted.
    if (FailAll) return Fail("db down");
    SetCalls.push_back(e);
    d::ReputationEntry out = e;
    out.ID = 42;
    return out;
  }
  std::mutex Mu;
  std::vector<std::string> Asked;
  std::vector<d::ReputationEntry> SetCalls;
  // Left empty, Resolve finds nothing and the listing endpoint answers "[]".
  std::optional<d::ReputationEntry> InForce;
  bool FailAll = false;
};

// Signatures by name, as the repository keeps them.
class FakeSignatures final : public ports::SignatureRepo {
 public:
  // Rows are keyed by name, so deleting by ID has to scan every row. An unknown ID is NotFound,
  // which the console answers with 500 "delete failed" (see the DELETE of 12 and the second DELETE
  // of 1).
  base::Status Delete(const Context&, int64_t id) override {
    std::lock_guard lk(Mu);
    for (auto it = Rows.begin(); it != Rows.end(); ++it) {
      if (it->second.ID == id) {
        Rows.erase(it);
        return {};
      }
    }
    return Fail("not found", base::ErrorKind::NotFound);
  }
  Result<std::vector<d::Signature>> List(const Context&) override {
    std::lock_guard lk(Mu);
    std::vector<d::Signature> out;
    // std::map iterates in name order, which is why "a-first" (ID 2) is listed before "lottery"
    // (ID 1).
    for (const auto& [name, s] : Rows) out.push_back(s);
    return out;
  }
  // Enabled is ignored here: this returns every row, disabled ones included.
  Result<std::vector<d::Signature>> ListEnabled(const Context& ctx) override { return List(ctx); }
  Result<d::Signature> Upsert(const Context&, const d::Signature& s) override {
    std::lock_guard lk(Mu);
    auto it = Rows.find(s.Name);
    d::Signature out = s;
    // A known name keeps its stored ID and any id in the request is dropped. Example: "lottery"
    // first gets 1 from NextId, is posted again with id 77 and keeps 1, and then "a-first" gets 2.
    out.ID = it == Rows.end() ? NextId++ : it->second.ID;
    Rows[s.Name] = out;
    return out;
  }
  std::mutex Mu;
  std::map<std::string, d::Signature> Rows;
  int64_t NextId = 1;
};

// Only Search and CountSince do anything. The other calls fail with "not used", so a handler that
// reached them would show up as a failed request.
class FakeDecisions final : public ports::DecisionRepo {
 public:
  Result<std::vector<d::Decision>> ListByRecipient(const Context&, std::string_view, Time, int64_t) override {
    return Fail("not used");
  }
  base::Status Record(const Context&, const d::Decision&) override { return Fail("not used"); }
  Result<std::vector<d::Decision>> Search(const Context&, const ports::DecisionFilter& f) override {
    std::lock_guard lk(Mu);
    // The filter is recorded before the failure check, so tests can read the limit, offset and
    // bounds the handler derived from the query even when the search fails.
    Filters.push_back(f);
    if (FailAll) return Fail("db down");
    return Rows;
  }
  Result<ports::DecisionCounts> CountSince(const Context&, Time since) override {
    std::lock_guard lk(Mu);
    // The window start is recorded for every call, which lets the statistics test check it against
    // the fixture clock.
    CountSinceCalls.push_back(since);
    if (FailAll) return Fail("db down");
    return Counts;
  }
  std::mutex Mu;
  std::vector<ports::DecisionFilter> Filters;
  std::vector<Time> CountSinceCalls;
  std::vector<d::Decision> Rows;
  // Default-constructed: a zero total and empty maps, which the statistics answer shows as empty
  // objects.
  ports::DecisionCounts Counts;
  bool FailAll = false;
};

// Only Get does anything, and it takes no lock; the tests fill Rows before they send requests.
class FakeMessages final : public ports::MessageRepo {
 public:
  base::Status Delete(const Context&, int64_t) override { return Fail("not used"); }
  Result<std::optional<d::StoredMessage>> Get(const Context&, int64_t id) override {
    // ID 99 stands for a failing store, giving the 500 "lookup failed" cases.
    if (id == 99) return Fail("db down");
    auto it = Rows.find(id);
    // A missing row is an empty optional, not a failure; the console answers it with 404 "message
    // not found".
    if (it == Rows.end()) return std::optional<d::StoredMessage>{};
    return std::optional<d::StoredMessage>{it->second};
  }
  Result<bool> IsReleased(const Context&, int64_t) override { return Fail("not used"); }
  Result<std::vector<d::StoredMessage>> ListQuarantined(const Context&, std::string_view, int64_t) override {
    return Fail("not used");
  }
  base::Status MarkReleased(const Context&, int64_t) override { return Fail("not used"); }
  Result<std::vector<d::StoredMessage>> ListQuarantinedSummaries(const Context&, std::string_view, int64_t) override {
    return Fail("not used");
  }
  Result<bool> ClaimRelease(const Context&, int64_t, Time, Time) override { return Fail("not used"); }
  base::Status ReturnRelease(const Context&, int64_t, Time) override { return Fail("not used"); }
  Result<int64_t> PurgeExpired(const Context&, Time) override { return Fail("not used"); }
  Result<int64_t> Store(const Context&, const d::StoredMessage&) override { return Fail("not used"); }
  std::map<int64_t, d::StoredMessage> Rows;
};

// Records the options of every run. A non-empty Error makes the run fail with that text, which the
// console passes on inside its message ("training failed: imapx: login refused").
class FakeTrainer final : public ports::Trainer {
 public:
  Result<d::TrainingStats> Run(const Context&, const d::TrainOptions& o) override {
    std::lock_guard lk(Mu);
    Runs.push_back(o);
    if (!Error.empty()) return Fail(Error);
    return Stats;
  }
  std::mutex Mu;
  std::vector<d::TrainOptions> Runs;
  d::TrainingStats Stats;
  std::string Error;
};

class FakeReinjector final : public ports::Reinjector {
 public:
  base::Status Reinject(const Context&, const d::StoredMessage& m) override {
    std::lock_guard lk(Mu);
    // The ID is recorded before the error check, so Released lists attempts, failed ones included.
    Released.push_back(m.ID);
    if (!Error.empty()) return Fail(Error);
    return {};
  }
  std::mutex Mu;
  std::vector<int64_t> Released;
  std::string Error;
};

// Wires every fake, the capturing logger and the manual clock into Deps, builds the server with an
// empty config, and serves its router on a loopback port.
struct Fixture {
  Fixture() {
    Deps deps;
    deps.Authenticator = Auth;
    // Handlers take the time from this test-controlled clock, so the statistics window and any
    // time stamps are fixed.
    deps.Now = Clock.Func();
    deps.Reputation = Reputation;
    deps.Signatures = Signatures;
    deps.Decisions = Decisions;
    deps.Messages = Messages;
    deps.Trainer = Trainer;
    deps.Reinjector = Reinjector;
    deps.Log = Log;
    Srv = New(deps, {});
    Live = std::make_unique<LiveServer>(Srv->Router());
  }
  // The listener is stopped before Close, so no request is still running against a server that is
  // shutting down.
  ~Fixture() {
    Live.reset();
    Srv->Close();
  }
  qvtest::RawResponse Do(std::string_view method, std::string_view path, std::string_view body = {},
                         std::string_view headers = "Content-Type: application/json\r\n") {
    // Every request signs in as alice with Basic credentials. Headers default to a JSON content
    // type; passing "" sends none, which the training test relies on.
    return Live->Do(method, path, body, BasicHeader("alice", "s3cret") + std::string(headers));
  }

  ManualClock Clock{Time::FromUnix(1767225600)};  // 2026-01-01T00:00:00Z
  // Default member initializers run before the constructor body, so the fakes already exist when
  // they are wired into Deps.
  std::shared_ptr<FakeAuthenticator> Auth = std::make_shared<FakeAuthenticator>();
  std::shared_ptr<FakeReputation> Reputation = std::make_shared<FakeReputation>();
  std::shared_ptr<FakeSignatures> Signatures = std::make_shared<FakeSignatures>();
  std::shared_ptr<FakeDecisions> Decisions = std::make_shared<FakeDecisions>();
  std::shared_ptr<FakeMessages> Messages = std::make_shared<FakeMessages>();
  std::shared_ptr<FakeTrainer> Trainer = std::make_shared<FakeTrainer>();
  std::shared_ptr<FakeReinjector> Reinjector = std::make_shared<FakeReinjector>();
  std::shared_ptr<qvtest::CaptureLogger> Log = std::make_shared<qvtest::CaptureLogger>();
  std::shared_ptr<Server> Srv;
  std::unique_ptr<LiveServer> Live;
};

// The error record's message and code (the time stamp is the core's matter).
std::string ErrorOf(const qvtest::RawResponse& r) {
  // Both the prefix `{"error":"` and the separator `","code":"` are 10 characters long, which is
  // where the 10s below come from.
  auto code_at = r.Body.find("\",\"code\":\"");
  // A body that is not an error record gives a string no test expects, so the failure message
  // carries the whole body.
  if (!r.Body.starts_with("{\"error\":\"") || code_at == std::string::npos) return "not an error: " + r.Body;
  auto code_end = r.Body.find('"', code_at + 10);
  // Example: `{"error":"invalid id","code":"BAD_REQUEST",...}` gives message "invalid id" (from 10
  // up to the separator) and code "BAD_REQUEST" (from separator + 10 up to the next quote), joined
  // as "invalid id BAD_REQUEST".
  return r.Body.substr(10, code_at - 10) + " " + r.Body.substr(code_at + 10, code_end - code_at - 10);
}

// Table of malformed requests. Each case must get the given status and a JSON error record, and
// when the table is done no collaborator may have stored, trained or released anything. Among
// them: an unknown field ("x") and the wrong content type both refuse the body, "Address" and
// "ALLOW" show that values are matched exactly, 1e999 overflows a double and fails at decoding
// rather than as a confidence, and a weight sent as the string "2" is a type error.
TEST(OperatorConsole, ValidationAnswers) {
  Fixture f;
  // A valid body under a plain-text content type must still be refused.
  const std::string text = "Content-Type: text/plain\r\n";
  struct Case {
    std::string Method, Path, Body, Headers;
    int Status;
    std::string Error;
  } cases[] = {
      {"POST", "/api/operator/lists", "{", "", 400, "invalid request body BAD_REQUEST"},
      {"POST", "/api/operator/lists", R"({"subject_type":"address","subject_value":"a@b","verdict":"allow","x":1})", "",
       400, "invalid request body BAD_REQUEST"},
      {"POST", "/api/operator/lists", R"({"subject_type":"address","subject_value":"a@b","verdict":"allow"})", text,
       400, "invalid request body BAD_REQUEST"},
      {"POST", "/api/operator/lists", R"({"subject_type":"Address","subject_value":"a@b","verdict":"allow"})", "", 400,
       "subject_type and subject_value are required BAD_REQUEST"},
      {"POST", "/api/operator/lists", R"({"subject_type":"address","verdict":"allow"})", "", 400,
       "subject_type and subject_value are required BAD_REQUEST"},
      {"POST", "/api/operator/lists", R"({"subject_type":"address","subject_value":"a@b","verdict":"ALLOW"})", "", 400,
       "invalid verdict BAD_REQUEST"},
      {"POST", "/api/operator/lists", R"({"subject_type":"address","subject_value":"a@b","verdict":"unknown"})", "",
       400, "invalid verdict BAD_REQUEST"},
      {"POST", "/api/operator/lists",
       R"({"subject_type":"address","subject_value":"a@b","verdict":"deny","scope_kind":"recipient"})", "", 400,
       "invalid scope BAD_REQUEST"},
      {"POST", "/api/operator/lists",
       R"({"subject_type":"address","subject_value":"a@b","verdict":"deny","scope_kind":"domain","scope_value":"x"})",
       "", 400, "invalid scope BAD_REQUEST"},
      // Blank values and confidences outside 0 to 1 never reach the store.
      {"POST", "/api/operator/lists", R"({"subject_type":"address","subject_value":" \t ","verdict":"allow"})", "", 400,
       "subject_type and subject_value are required BAD_REQUEST"},
      {"POST", "/api/operator/lists",
       R"({"subject_type":"address","subject_value":"a@b","verdict":"deny","scope_kind":"recipient","scope_value":"  "})",
       "", 400, "invalid scope BAD_REQUEST"},
      {"POST", "/api/operator/lists",
       R"({"subject_type":"address","subject_value":"a@b","verdict":"deny","scope_kind":"recipient_domain","scope_value":"\u00a0"})",
       "", 400, "invalid scope BAD_REQUEST"},
      // Invisible format characters alone are as blank as spaces.
      {"POST", "/api/operator/lists",
       R"({"subject_type":"domain","subject_value":"\u200b\u00ad\ufeff","verdict":"allow"})", "", 400,
       "subject_type and subject_value are required BAD_REQUEST"},
      {"POST", "/api/operator/lists",
       R"({"subject_type":"address","subject_value":"a@b","verdict":"deny","scope_kind":"recipient","scope_value":"\u200b \ufeff"})",
       "", 400, "invalid scope BAD_REQUEST"},
      {"POST", "/api/operator/lists",
       R"({"subject_type":"address","subject_value":"a@b","verdict":"allow","confidence":1.5})", "", 400,
       "invalid confidence BAD_REQUEST"},
      {"POST", "/api/operator/lists",
       R"({"subject_type":"address","subject_value":"a@b","verdict":"allow","confidence":-0.1})", "", 400,
       "invalid confidence BAD_REQUEST"},
      {"POST", "/api/operator/lists",
       R"({"subject_type":"address","subject_value":"a@b","verdict":"allow","confidence":1e999})", "", 400,
       "invalid request body BAD_REQUEST"},
      {"POST", "/api/operator/signatures", R"({"name":"x"})", "", 400, "name and expr are required BAD_REQUEST"},
      {"POST", "/api/operator/signatures", R"({"expr":"true"})", "", 400, "name and expr are required BAD_REQUEST"},
      {"POST", "/api/operator/signatures", R"({"name":"x","expr":"subject ==","weight":"2"})", "", 400,
       "invalid request body BAD_REQUEST"},
      {"DELETE", "/api/operator/signatures/0", "", "", 400, "invalid id BAD_REQUEST"},
      {"DELETE", "/api/operator/signatures/-3", "", "", 400, "invalid id BAD_REQUEST"},
      {"DELETE", "/api/operator/signatures/abc", "", "", 400, "invalid id BAD_REQUEST"},
      {"DELETE", "/api/operator/signatures/99999999999999999999", "", "", 400, "invalid id BAD_REQUEST"},
      {"DELETE", "/api/operator/signatures/12", "", "", 500, "delete failed INTERNAL"},
      {"GET", "/api/operator/quarantine/x1", "", "", 400, "invalid id BAD_REQUEST"},
      {"GET", "/api/operator/quarantine/5", "", "", 404, "message not found NOT_FOUND"},
      {"GET", "/api/operator/quarantine/99", "", "", 500, "lookup failed INTERNAL"},
      {"POST", "/api/operator/quarantine/0/release", "", "", 400, "invalid id BAD_REQUEST"},
      {"POST", "/api/operator/quarantine/5/release", "", "", 404, "message not found NOT_FOUND"},
      {"POST", "/api/operator/quarantine/99/release", "", "", 500, "lookup failed INTERNAL"},
      {"POST", "/api/operator/train", R"({"sources":[]})", text, 400, "invalid request body BAD_REQUEST"},
      {"POST", "/api/operator/train", R"({"sources":"INBOX"})", "", 400, "invalid request body BAD_REQUEST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Method + " " + c.Path + " " + c.Body);
    // An empty Headers field means the JSON default. The argument is always passed, so Do's own
    // default never applies here.
    auto r = f.Do(c.Method, c.Path, c.Body, c.Headers.empty() ? "Content-Type: application/json\r\n" : c.Headers);
    EXPECT_EQ(r.Status, c.Status);
    // Error answers are JSON too, whatever the request's content type was.
    EXPECT_EQ(r.Headers["content-type"], "application/json");
    EXPECT_EQ(ErrorOf(r), c.Error);
  }
  // Subjects and scopes that show nothing are as blank as spaces.
  for (const std::string value : BlankValues) {
    SCOPED_TRACE(value);
    // Each BlankValues entry is spliced into the JSON string as it stands, once as the subject and
    // once as a recipient scope value; both must be refused.
    auto r = f.Do("POST", "/api/operator/lists",
                  R"({"subject_type":"domain","subject_value":")" + value + R"(","verdict":"allow"})",
                  "Content-Type: application/json\r\n");
    EXPECT_EQ(ErrorOf(r), "subject_type and subject_value are required BAD_REQUEST");
    r = f.Do(
        "POST", "/api/operator/lists",
        R"({"subject_type":"address","subject_value":"a@b","verdict":"deny","scope_kind":"recipient","scope_value":")" +
            value + R"("})",
        "Content-Type: application/json\r\n");
    EXPECT_EQ(ErrorOf(r), "invalid scope BAD_REQUEST");
  }
  // After every refused request in this test, nothing has reached the stores, the trainer or the
  // reinjector.
  EXPECT_TRUE(f.Reputation->SetCalls.empty());
  EXPECT_TRUE(f.Signatures->Rows.empty());
  EXPECT_TRUE(f.Trainer->Runs.empty());
  EXPECT_TRUE(f.Reinjector->Released.empty());
}

// With every collaborator failing, each route answers 500 with a fixed message of its own. The
// trainer's error text is the one cause that appears in an answer.
TEST(OperatorConsole, CollaboratorFailuresAre500sWithoutTheirCause) {
  Fixture f;
  f.Reputation->FailAll = true;
  f.Decisions->FailAll = true;
  f.Trainer->Error = "imapx: login refused";
  // Message 5 has to exist, so the release gets past the lookup and fails in the reinjector.
  f.Messages->Rows[5].ID = 5;
  f.Messages->Rows[5].Recipient = "bob@example.test";
  f.Reinjector->Error = "reinject: message already marked released";
  struct Case {
    std::string Method, Path, Body, Error;
  } cases[] = {
      {"GET", "/api/operator/lists?address=a@b", "", "lookup failed INTERNAL"},
      {"POST", "/api/operator/lists", R"({"subject_type":"ip","subject_value":"192.0.2.1","verdict":"deny"})",
       "set failed INTERNAL"},
      {"GET", "/api/operator/decisions", "", "search failed INTERNAL"},
      {"GET", "/api/operator/stats", "", "stats failed INTERNAL"},
      {"POST", "/api/operator/train", "", "training failed: imapx: login refused INTERNAL"},
      {"POST", "/api/operator/quarantine/5/release", "", "release failed INTERNAL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Method + " " + c.Path);
    auto r = f.Do(c.Method, c.Path, c.Body);
    EXPECT_EQ(r.Status, 500);
    EXPECT_EQ(ErrorOf(r), c.Error);
  }
  // The logger captures nothing for any of these failures.
  EXPECT_TRUE(f.Log->Lines().empty());
}

// whoami answers with the directory record for the signed-in user, marked no-store. The list
// lookup passes its query values through to Resolve unchanged.
TEST(OperatorConsole, WhoamiAndListLookups) {
  Fixture f;
  auto who = f.Do("GET", "/api/operator/whoami");
  EXPECT_EQ(who.Headers["cache-control"], "no-store");
  EXPECT_EQ(who.Body,
            "{\"UID\":\"alice\",\"Email\":\"alice@example.test\",\"DisplayName\":\"Alice\",\"IsAdmin\":true}\n");

  // With no query parameters, Resolve is still called with three empty values and InForce is
  // empty, so the answer is an empty array.
  auto none = f.Do("GET", "/api/operator/lists");
  EXPECT_EQ(none.Status, 200);
  EXPECT_EQ(none.Body, "[]\n");

  d::ReputationEntry e;
  e.ID = 7;
  e.SubjectType = d::SubjectType::Domain;
  e.SubjectValue = "spam.example";
  e.Verdict = d::Verdict::Deny;
  e.Scope = {d::ScopeKind::Global, ""};
  e.Confidence = 0.9;
  e.Source = d::Source::Llm;
  e.HitCount = 3;
  f.Reputation->InForce = e;
  // The address parameter appears twice and %20 decodes to a leading space; only the first value
  // is used, and it is kept as it is.
  auto one = f.Do("GET", "/api/operator/lists?address=%20A@Spam.example&domain=Spam.example&recipient=bob@x&address=z");
  EXPECT_EQ(one.Body,
            "[{\"id\":7,\"subject_type\":\"domain\",\"subject_value\":\"spam.example\",\"verdict\":\"deny\","
            "\"scope_kind\":\"global\",\"scope_value\":\"\",\"confidence\":0.9,\"source\":\"llm\",\"evidence\":\"\","
            "\"hit_count\":3}]\n");
  // Used exactly as given: first values, nothing trimmed or derived.
  EXPECT_EQ(f.Reputation->Asked.back(), " A@Spam.example|Spam.example|bob@x");
  EXPECT_EQ(f.Reputation->Asked.front(), "||");
}

// A field name written in capitals ("SUBJECT_TYPE") is accepted, although values are matched
// exactly. The global scope drops the scope_value that was sent, a missing confidence is 0, the
// source is always human, and the id comes from the fake's Set.
TEST(OperatorConsole, SetListEntry) {
  Fixture f;
  auto r = f.Do("POST", "/api/operator/lists",
                R"({"SUBJECT_TYPE":"address","subject_value":" Bob@Example.test","verdict":"allow",)"
                R"("scope_kind":"global","scope_value":"ignored","evidence":"known partner"})");
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(r.Body,
            "{\"id\":42,\"subject_type\":\"address\",\"subject_value\":\" Bob@Example.test\",\"verdict\":\"allow\","
            "\"scope_kind\":\"global\",\"scope_value\":\"\",\"confidence\":0,\"source\":\"human\","
            "\"evidence\":\"known partner\",\"hit_count\":0}\n");
  ASSERT_EQ(f.Reputation->SetCalls.size(), 1u);
  const auto& e = f.Reputation->SetCalls[0];
  EXPECT_EQ(e.Scope, (d::Scope{d::ScopeKind::Global, ""}));
  // No expiry is set, and the hit count starts at zero.
  EXPECT_FALSE(e.ExpiresAt);
  EXPECT_EQ(e.HitCount, 0);

  // A recipient_domain scope keeps its value with its case as sent, and the given confidence is
  // passed through.
  r = f.Do("POST", "/api/operator/lists",
           R"({"subject_type":"domain","subject_value":"x.example","verdict":"watch","scope_kind":"recipient_domain",)"
           R"("scope_value":"Rcpt.Example","confidence":0.75})");
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(f.Reputation->SetCalls[1].Scope, (d::Scope{d::ScopeKind::RecipientDomain, "Rcpt.Example"}));
  EXPECT_EQ(f.Reputation->SetCalls[1].Confidence, 0.75);
}

// Signatures are keyed by name, and the repository, not the request, assigns the id. Expressions
// are compiled before anything is stored.
TEST(OperatorConsole, SignaturesByNameAndCompiledBeforeStoring) {
  Fixture f;
  auto r = f.Do("POST", "/api/operator/signatures",
                R"j({"id":500,"name":"lottery","expr":"icontains(subject, 'lottery')","weight":4.5})j");
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(r.Body,
            "{\"id\":1,\"name\":\"lottery\",\"expr\":\"icontains(subject, 'lottery')\",\"weight\":4.5,"
            "\"enabled\":false,\"source\":\"human\",\"evidence\":\"\"}\n");
  r = f.Do("POST", "/api/operator/signatures",
           R"j({"id":77,"name":"lottery","expr":"icontains(subject, 'prize')","weight":2,"enabled":true})j");
  EXPECT_EQ(r.Body,
            "{\"id\":1,\"name\":\"lottery\",\"expr\":\"icontains(subject, 'prize')\",\"weight\":2,"
            "\"enabled\":true,\"source\":\"human\",\"evidence\":\"\"}\n");
  // The name sorts before "lottery", which makes the order of the listing below show through.
  ASSERT_EQ(f.Do("POST", "/api/operator/signatures", R"({"name":"a-first","expr":"url_count > 100"})").Status, 200);

  // A rule the classifier could never run is refused with the compiler's words.
  for (std::string bad : {"subject contains", "len(urls)", "1 + 2", "true)"}) {
    // Each broken expression is answered 400 with the compiler's message after a "compile rule: "
    // prefix, and is never stored.
    SCOPED_TRACE(bad);
    r = f.Do("POST", "/api/operator/signatures", R"({"name":"broken","expr":")" + bad + R"("})");
    EXPECT_EQ(r.Status, 400);
    EXPECT_TRUE(ErrorOf(r).starts_with("compile rule: ")) << r.Body;
    EXPECT_TRUE(ErrorOf(r).ends_with(" BAD_REQUEST")) << r.Body;
  }
  EXPECT_EQ(f.Signatures->Rows.count("broken"), 0u);

  r = f.Do("GET", "/api/operator/signatures");
  EXPECT_EQ(r.Body,
            "[{\"id\":2,\"name\":\"a-first\",\"expr\":\"url_count \\u003e 100\",\"weight\":0,\"enabled\":false,"
            "\"source\":\"human\",\"evidence\":\"\"},{\"id\":1,\"name\":\"lottery\",\"expr\":\"icontains(subject, "
            "'prize')\",\"weight\":2,\"enabled\":true,\"source\":\"human\",\"evidence\":\"\"}]\n");

  r = f.Do("DELETE", "/api/operator/signatures/1");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "{\"status\":\"deleted\"}\n");
  // The row is gone, so the fake answers NotFound and the console answers 500.
  EXPECT_EQ(f.Do("DELETE", "/api/operator/signatures/1").Status, 500);
  EXPECT_EQ(f.Do("GET", "/api/operator/signatures").Body.find("lottery"), std::string::npos);
}

// Each case maps a query to the filter that reaches Search. A missing or zero limit becomes 100,
// 1000 is cut to 500, a negative or non-numeric offset becomes 0, and a since that cannot be
// parsed gives no bound. In the until value, %2B decodes to '+', and 10:00 at +01:00 is 09:00 UTC.
TEST(OperatorConsole, DecisionSearchLimitsAndFilters) {
  Fixture f;
  struct Case {
    std::string Query;
    int64_t Limit, Offset;
    std::string Since, Until;  // RFC 3339, or empty for no bound
  } cases[] = {
      {"", 100, 0, "", ""},
      {"?limit=0&offset=-10", 100, 0, "", ""},
      {"?limit=1000&offset=20", 500, 20, "", ""},
      {"?limit=250&offset=abc", 250, 0, "", ""},
      {"?since=yesterday&until=2026-01-01T10:00:00.5%2B01:00", 100, 0, "", "2026-01-01T09:00:00Z"},
      {"?since=2025-12-31T00:00:00Z&recipient=Bob@x&sender=a@b", 100, 0, "2025-12-31T00:00:00Z", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Query);
    auto r = f.Do("GET", "/api/operator/decisions" + c.Query);
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Headers["cache-control"], "no-store");  // mail data
    EXPECT_EQ(r.Body, "[]\n");
    // back() is the filter of the request just sent.
    const auto& flt = f.Decisions->Filters.back();
    EXPECT_EQ(flt.Limit, c.Limit);
    EXPECT_EQ(flt.Offset, c.Offset);
    // A zero time means no bound, shown as an empty string.
    EXPECT_EQ(flt.Since.IsZero() ? "" : base::FormatRfc3339(flt.Since.Utc()), c.Since);
    EXPECT_EQ(flt.Until.IsZero() ? "" : base::FormatRfc3339(flt.Until.Utc()), c.Until);
  }
  // The last case sent these values, and they arrive as written, with their case.
  EXPECT_EQ(f.Decisions->Filters.back().Recipient, "Bob@x");
  EXPECT_EQ(f.Decisions->Filters.back().Sender, "a@b");

  d::Decision dec;
  dec.ID = 3;
  dec.Stage = d::Stage::Rcpt;
  dec.Verdict = d::Verdict::Deny;
  dec.Action = d::Action::Reject;
  dec.CreatedAt = Time::FromUnix(1767225600);
  f.Decisions->Rows = {dec};
  auto r = f.Do("GET", "/api/operator/decisions");
  // Only the start of the record and the action field are checked; the rest of the decision's
  // encoding is not pinned down here.
  EXPECT_TRUE(r.Body.starts_with("[{\"id\":3,")) << r.Body;
  EXPECT_NE(r.Body.find("\"action\":\"reject\""), std::string::npos) << r.Body;
}

// Statistics cover the 24 hours before the clock's now, using CountSince only. Here the window
// starts at 1767225600 - 86400.
TEST(OperatorConsole, StatisticsOverTheLastDay) {
  Fixture f;
  auto r = f.Do("GET", "/api/operator/stats");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "{\"by_action\":{},\"by_verdict\":{},\"total\":0,\"window_hours\":24}\n");
  ASSERT_EQ(f.Decisions->CountSinceCalls.size(), 1u);
  EXPECT_EQ(f.Decisions->CountSinceCalls[0], Time::FromUnix(1767225600 - 86400));
  // No Filters entry shows that the statistics route never calls Search.
  EXPECT_TRUE(f.Decisions->Filters.empty());

  f.Decisions->Counts.Total = 12500;
  f.Decisions->Counts.ByAction = {{"tempfail", 2500}, {"accept", 10000}};
  f.Decisions->Counts.ByVerdict = {{"unknown", 12000}, {"deny", 500}};
  r = f.Do("GET", "/api/operator/stats");
  // The keys come out sorted ("accept" before "tempfail"), whatever order the counts were given
  // in.
  EXPECT_EQ(r.Body,
            "{\"by_action\":{\"accept\":10000,\"tempfail\":2500},\"by_verdict\":{\"deny\":500,\"unknown\":12000},"
            "\"total\":12500,\"window_hours\":24}\n");
}

// The training pass runs inside the request, and its stats are encoded with their field names as
// they stand. The start time 1767225600 s plus 120000000 ns at an offset of 3600 s is written as
// 01:00:00.12+01:00, keeping both the fraction and the zone.
TEST(OperatorConsole, TrainingPassInsideTheRequest) {
  Fixture f;
  f.Trainer->Stats.Scanned = 3;
  f.Trainer->Stats.Escalated = 1;
  f.Trainer->Stats.Provider = "ollama";
  f.Trainer->Stats.StartedAt = Time::FromUnix(1767225600, 120000000, 3600);
  f.Trainer->Stats.FinishedAt = Time::FromUnix(1767225605, 0, 3600);

  // No body: no decoding, no content type needed.
  auto r = f.Do("POST", "/api/operator/train", "", "");
  // With no body, the trainer gets default options: no sources, no escalations and not a dry run.
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(r.Body,
            "{\"Scanned\":3,\"Reinforced\":0,\"Escalated\":1,\"NewEntries\":0,\"NewSignatures\":0,\"Errors\":0,"
            "\"Provider\":\"ollama\",\"StartedAt\":\"2026-01-01T01:00:00.12+01:00\","
            "\"FinishedAt\":\"2026-01-01T01:00:05+01:00\"}\n");
  ASSERT_EQ(f.Trainer->Runs.size(), 1u);
  EXPECT_TRUE(f.Trainer->Runs[0].Sources.empty());
  EXPECT_EQ(f.Trainer->Runs[0].MaxEscalations, 0);
  EXPECT_FALSE(f.Trainer->Runs[0].DryRun);

  r = f.Do("POST", "/api/operator/train",
           R"({"sources":["INBOX.Spam"," Review "],"max_escalations":5,"dry_run":true})");
  ASSERT_EQ(r.Status, 200) << r.Body;
  ASSERT_EQ(f.Trainer->Runs.size(), 2u);
  // Sources are passed through untrimmed (" Review " keeps its spaces).
  EXPECT_EQ(f.Trainer->Runs[1].Sources, (std::vector<std::string>{"INBOX.Spam", " Review "}));
  EXPECT_EQ(f.Trainer->Runs[1].MaxEscalations, 5);
  EXPECT_TRUE(f.Trainer->Runs[1].DryRun);
}

// Reading a stored message answers its metadata with no-store and without Raw. Releasing it
// reinjects it and logs the operator and the recipient at info level.
TEST(OperatorConsole, ReadAndReleaseStoredMessages) {
  Fixture f;
  d::StoredMessage m;
  m.ID = 5;
  m.QueueID = "4XyZ";
  m.Recipient = "bob@example.test";
  m.Sender = "alice@sender.example";
  m.Subject = "Hi";
  m.Label = d::Label::Spam;
  m.Quarantined = false;
  m.Raw = "Subject: Hi\r\n\r\nbody\r\n";
  m.CreatedAt = Time::FromUnix(1767225600);
  f.Messages->Rows[5] = m;

  auto r = f.Do("GET", "/api/operator/quarantine/5");
  EXPECT_EQ(r.Status, 200);
  // The creation time is written in UTC.
  EXPECT_EQ(r.Body,
            "{\"id\":5,\"queue_id\":\"4XyZ\",\"recipient\":\"bob@example.test\",\"sender\":\"alice@sender.example\","
            "\"subject\":\"Hi\",\"label\":\"spam\",\"quarantined\":false,\"created_at\":\"2026-01-01T00:00:00Z\"}\n");
  EXPECT_EQ(r.Headers["cache-control"], "no-store");

  r = f.Do("POST", "/api/operator/quarantine/5/release", "", "");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "{\"status\":\"released\"}\n");
  EXPECT_EQ(f.Reinjector->Released, std::vector<int64_t>{5});
  EXPECT_EQ(f.Log->At(ports::LogLevel::Info),
            std::vector<std::string>{"operator alice released quarantined message 5 (bob@example.test)"});
}

TEST(OperatorConsole, PagesOfOtherOriginsChangeNothing) {
  Fixture f;
  d::StoredMessage m;
  m.ID = 5;
  m.Recipient = "bob@example.test";
  m.Raw = "Subject: Hi\r\n\r\nbody\r\n";
  f.Messages->Rows[5] = m;

  // A browser that remembers the operator's Basic credentials sends them
  // along with a form another site posts: refused before they are checked.
  auto r = f.Do("POST", "/api/operator/quarantine/5/release", "", "Origin: https://evil.example.test\r\n");
  // The request is refused before the credentials are checked: the authenticator is never called,
  // and the operator rate limit keyed "op-user:alice" counts no hit.
  EXPECT_EQ(r.Status, 403);
  EXPECT_EQ(ErrorOf(r), "cross-origin request refused FORBIDDEN");
  // Sec-Fetch-Site: cross-site alone is enough to refuse, with no Origin at all.
  r = f.Do("DELETE", "/api/operator/signatures/3", "", "Sec-Fetch-Site: cross-site\r\n");
  EXPECT_EQ(r.Status, 403);
  EXPECT_EQ(f.Auth->Calls.load(), 0);
  EXPECT_TRUE(f.Reinjector->Released.empty());
  EXPECT_EQ(ServerTestAccess::OperatorLimit(*f.Srv).Hits("op-user:alice"), 0u);

  // Reading is not refused, and scripts that send no Origin go on working.
  EXPECT_EQ(f.Do("GET", "/api/operator/whoami", "", "Origin: https://evil.example.test\r\n").Status, 200);
  EXPECT_EQ(f.Do("POST", "/api/operator/quarantine/5/release", "", "").Status, 200);
  EXPECT_EQ(f.Reinjector->Released, std::vector<int64_t>{5});
}

}  // namespace

}  // namespace quorvane::api
