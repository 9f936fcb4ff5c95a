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

namespace quorvane::api {

namespace {

namespace d = domain;
using base::Context;
using base::fail;
using base::Result;
using base::Time;

class FakeReputation final : public ports::ReputationService {
 public:
  Result<std::optional<d::ReputationEntry>> Resolve(const Context&, const d::SenderID& s,
                                                    std::string_view rcpt) override {
    std::lock_guard lk(mu);
    asked.push_back(s.Address + "|" + s.Domain + "|" + std::string(rcpt));
    if (fail_all) return fail("db down");
    return in_force;
  }
  Result<d::ReputationEntry> Set(const Context&, const d::ReputationEntry& e) override {
    std::lock_guard lk(mu);
    if (fail_all) return fail("db down");
    set.push_back(e);
    d::ReputationEntry out = e;
    out.ID = 42;
    return out;
  }
  std::mutex mu;
  std::vector<std::string> asked;
  std::vector<d::ReputationEntry> set;
  std::optional<d::ReputationEntry> in_force;
  bool fail_all = false;
};

// Signatures by name, as the repository keeps them.
class FakeSignatures final : public ports::SignatureRepo {
 public:
  base::Status Delete(const Context&, int64_t id) override {
    std::lock_guard lk(mu);
    for (auto it = rows.begin(); it != rows.end(); ++it) {
      if (it->second.ID == id) {
        rows.erase(it);
        return {};
      }
    }
    return fail("not found", base::ErrorKind::NotFound);
  }
  Result<std::vector<d::Signature>> List(const Context&) override {
    std::lock_guard lk(mu);
    std::vector<d::Signature> out;
    for (const auto& [name, s] : rows) out.push_back(s);
    return out;
  }
  Result<std::vector<d::Signature>> ListEnabled(const Context& ctx) override { return List(ctx); }
  Result<d::Signature> Upsert(const Context&, const d::Signature& s) override {
    std::lock_guard lk(mu);
    auto it = rows.find(s.Name);
    d::Signature out = s;
    out.ID = it == rows.end() ? next_id++ : it->second.ID;
    rows[s.Name] = out;
    return out;
  }
  std::mutex mu;
  std::map<std::string, d::Signature> rows;
  int64_t next_id = 1;
};

class FakeDecisions final : public ports::DecisionRepo {
 public:
  Result<std::vector<d::Decision>> ListByRecipient(const Context&, std::string_view, Time, int64_t) override {
    return fail("not used");
  }
  base::Status Record(const Context&, const d::Decision&) override { return fail("not used"); }
  Result<std::vector<d::Decision>> Search(const Context&, const ports::DecisionFilter& f) override {
    std::lock_guard lk(mu);
    filters.push_back(f);
    if (fail_all) return fail("db down");
    return rows;
  }
  Result<ports::DecisionCounts> CountSince(const Context&, Time since) override {
    std::lock_guard lk(mu);
    count_since.push_back(since);
    if (fail_all) return fail("db down");
    return counts;
  }
  std::mutex mu;
  std::vector<ports::DecisionFilter> filters;
  std::vector<Time> count_since;
  std::vector<d::Decision> rows;
  ports::DecisionCounts counts;
  bool fail_all = false;
};

class FakeMessages final : public ports::MessageRepo {
 public:
  base::Status Delete(const Context&, int64_t) override { return fail("not used"); }
  Result<std::optional<d::StoredMessage>> Get(const Context&, int64_t id) override {
    if (id == 99) return fail("db down");
    auto it = rows.find(id);
    if (it == rows.end()) return std::optional<d::StoredMessage>{};
    return std::optional<d::StoredMessage>{it->second};
  }
  Result<bool> IsReleased(const Context&, int64_t) override { return fail("not used"); }
  Result<std::vector<d::StoredMessage>> ListQuarantined(const Context&, std::string_view, int64_t) override {
    return fail("not used");
  }
  base::Status MarkReleased(const Context&, int64_t) override { return fail("not used"); }
  Result<int64_t> PurgeExpired(const Context&, Time) override { return fail("not used"); }
  Result<int64_t> Store(const Context&, const d::StoredMessage&) override { return fail("not used"); }
  std::map<int64_t, d::StoredMessage> rows;
};

class FakeTrainer final : public ports::Trainer {
 public:
  Result<d::TrainingStats> Run(const Context&, const d::TrainOptions& o) override {
    std::lock_guard lk(mu);
    runs.push_back(o);
    if (!error.empty()) return fail(error);
    return stats;
  }
  std::mutex mu;
  std::vector<d::TrainOptions> runs;
  d::TrainingStats stats;
  std::string error;
};

class FakeReinjector final : public ports::Reinjector {
 public:
  base::Status Reinject(const Context&, const d::StoredMessage& m) override {
    std::lock_guard lk(mu);
    released.push_back(m.ID);
    if (!error.empty()) return fail(error);
    return {};
  }
  std::mutex mu;
  std::vector<int64_t> released;
  std::string error;
};

struct Fixture {
  Fixture() {
    Deps deps;
    deps.Authenticator = std::make_shared<FakeAuthenticator>();
    deps.Now = clock.Func();
    deps.Reputation = reputation;
    deps.Signatures = signatures;
    deps.Decisions = decisions;
    deps.Messages = messages;
    deps.Trainer = trainer;
    deps.Reinjector = reinjector;
    deps.Log = log;
    srv = New(deps, {});
    live = std::make_unique<LiveServer>(srv->Router());
  }
  ~Fixture() {
    live.reset();
    srv->Close();
  }
  qvtest::RawResponse Do(std::string_view method, std::string_view path, std::string_view body = {},
                         std::string_view headers = "Content-Type: application/json\r\n") {
    return live->Do(method, path, body, BasicHeader("alice", "s3cret") + std::string(headers));
  }

  ManualClock clock{Time::from_unix(1767225600)};  // 2026-01-01T00:00:00Z
  std::shared_ptr<FakeReputation> reputation = std::make_shared<FakeReputation>();
  std::shared_ptr<FakeSignatures> signatures = std::make_shared<FakeSignatures>();
  std::shared_ptr<FakeDecisions> decisions = std::make_shared<FakeDecisions>();
  std::shared_ptr<FakeMessages> messages = std::make_shared<FakeMessages>();
  std::shared_ptr<FakeTrainer> trainer = std::make_shared<FakeTrainer>();
  std::shared_ptr<FakeReinjector> reinjector = std::make_shared<FakeReinjector>();
  std::shared_ptr<qvtest::CaptureLogger> log = std::make_shared<qvtest::CaptureLogger>();
  std::shared_ptr<Server> srv;
  std::unique_ptr<LiveServer> live;
};

// The error record's message and code (the time stamp is the core's matter).
std::string ErrorOf(const qvtest::RawResponse& r) {
  auto code_at = r.body.find("\",\"code\":\"");
  if (!r.body.starts_with("{\"error\":\"") || code_at == std::string::npos) return "not an error: " + r.body;
  auto code_end = r.body.find('"', code_at + 10);
  return r.body.substr(10, code_at - 10) + " " + r.body.substr(code_at + 10, code_end - code_at - 10);
}

TEST(OperatorConsole, ValidationAnswers) {
  Fixture f;
  const std::string text = "Content-Type: text/plain\r\n";
  struct Case {
    std::string method, path, body, headers;
    int status;
    std::string error;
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
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    auto r = f.Do(c.method, c.path, c.body, c.headers.empty() ? "Content-Type: application/json\r\n" : c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers["content-type"], "application/json");
    EXPECT_EQ(ErrorOf(r), c.error);
  }
  EXPECT_TRUE(f.reputation->set.empty());
  EXPECT_TRUE(f.signatures->rows.empty());
  EXPECT_TRUE(f.trainer->runs.empty());
  EXPECT_TRUE(f.reinjector->released.empty());
}

TEST(OperatorConsole, CollaboratorFailuresAre500sWithoutTheirCause) {
  Fixture f;
  f.reputation->fail_all = true;
  f.decisions->fail_all = true;
  f.trainer->error = "imapx: login refused";
  f.messages->rows[5].ID = 5;
  f.messages->rows[5].Recipient = "bob@example.test";
  f.reinjector->error = "reinject: message already marked released";
  struct Case {
    std::string method, path, body, error;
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
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = f.Do(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(ErrorOf(r), c.error);
  }
  EXPECT_TRUE(f.log->Lines().empty());
}

TEST(OperatorConsole, WhoamiAndListLookups) {
  Fixture f;
  auto who = f.Do("GET", "/api/operator/whoami");
  EXPECT_EQ(who.body,
            "{\"UID\":\"alice\",\"Email\":\"alice@example.test\",\"DisplayName\":\"Alice\",\"IsAdmin\":true}\n");

  auto none = f.Do("GET", "/api/operator/lists");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "[]\n");

  d::ReputationEntry e;
  e.ID = 7;
  e.SubjectType = "domain";
  e.SubjectValue = "spam.example";
  e.Verdict = "deny";
  e.Scope = {"global", ""};
  e.Confidence = 0.9;
  e.Source = "llm";
  e.HitCount = 3;
  f.reputation->in_force = e;
  auto one = f.Do("GET", "/api/operator/lists?address=%20A@Spam.example&domain=Spam.example&recipient=bob@x&address=z");
  EXPECT_EQ(one.body,
            "[{\"id\":7,\"subject_type\":\"domain\",\"subject_value\":\"spam.example\",\"verdict\":\"deny\","
            "\"scope_kind\":\"global\",\"scope_value\":\"\",\"confidence\":0.9,\"source\":\"llm\",\"evidence\":\"\","
            "\"hit_count\":3}]\n");
  // Used exactly as given: first values, nothing trimmed or derived.
  EXPECT_EQ(f.reputation->asked.back(), " A@Spam.example|Spam.example|bob@x");
  EXPECT_EQ(f.reputation->asked.front(), "||");
}

TEST(OperatorConsole, SetListEntry) {
  Fixture f;
  auto r = f.Do("POST", "/api/operator/lists",
                R"({"SUBJECT_TYPE":"address","subject_value":" Bob@Example.test","verdict":"allow",)"
                R"("scope_kind":"global","scope_value":"ignored","evidence":"known partner"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            "{\"id\":42,\"subject_type\":\"address\",\"subject_value\":\" Bob@Example.test\",\"verdict\":\"allow\","
            "\"scope_kind\":\"global\",\"scope_value\":\"\",\"confidence\":0,\"source\":\"human\","
            "\"evidence\":\"known partner\",\"hit_count\":0}\n");
  ASSERT_EQ(f.reputation->set.size(), 1u);
  const auto& e = f.reputation->set[0];
  EXPECT_EQ(e.Scope, (d::Scope{"global", ""}));
  EXPECT_FALSE(e.ExpiresAt);
  EXPECT_EQ(e.HitCount, 0);

  r = f.Do("POST", "/api/operator/lists",
           R"({"subject_type":"domain","subject_value":"x.example","verdict":"watch","scope_kind":"recipient_domain",)"
           R"("scope_value":"Rcpt.Example","confidence":1.5})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(f.reputation->set[1].Scope, (d::Scope{"recipient_domain", "Rcpt.Example"}));
  EXPECT_EQ(f.reputation->set[1].Confidence, 1.5);
}

TEST(OperatorConsole, SignaturesByNameAndCompiledBeforeStoring) {
  Fixture f;
  auto r = f.Do("POST", "/api/operator/signatures",
                R"j({"id":500,"name":"lottery","expr":"icontains(subject, 'lottery')","weight":4.5})j");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            "{\"id\":1,\"name\":\"lottery\",\"expr\":\"icontains(subject, 'lottery')\",\"weight\":4.5,"
            "\"enabled\":false,\"source\":\"human\",\"evidence\":\"\"}\n");
  r = f.Do("POST", "/api/operator/signatures",
           R"j({"id":77,"name":"lottery","expr":"icontains(subject, 'prize')","weight":2,"enabled":true})j");
  EXPECT_EQ(r.body,
            "{\"id\":1,\"name\":\"lottery\",\"expr\":\"icontains(subject, 'prize')\",\"weight\":2,"
            "\"enabled\":true,\"source\":\"human\",\"evidence\":\"\"}\n");
  ASSERT_EQ(f.Do("POST", "/api/operator/signatures", R"({"name":"a-first","expr":"url_count > 100"})").status, 200);

  // A rule the classifier could never run is refused with the compiler's words.
  for (std::string bad : {"subject contains", "len(urls)", "1 + 2", "true)"}) {
    SCOPED_TRACE(bad);
    r = f.Do("POST", "/api/operator/signatures", R"({"name":"broken","expr":")" + bad + R"("})");
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(ErrorOf(r).starts_with("compile rule: ")) << r.body;
    EXPECT_TRUE(ErrorOf(r).ends_with(" BAD_REQUEST")) << r.body;
  }
  EXPECT_EQ(f.signatures->rows.count("broken"), 0u);

  r = f.Do("GET", "/api/operator/signatures");
  EXPECT_EQ(r.body,
            "[{\"id\":2,\"name\":\"a-first\",\"expr\":\"url_count \\u003e 100\",\"weight\":0,\"enabled\":false,"
            "\"source\":\"human\",\"evidence\":\"\"},{\"id\":1,\"name\":\"lottery\",\"expr\":\"icontains(subject, "
            "'prize')\",\"weight\":2,\"enabled\":true,\"source\":\"human\",\"evidence\":\"\"}]\n");

  r = f.Do("DELETE", "/api/operator/signatures/1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"deleted\"}\n");
  EXPECT_EQ(f.Do("DELETE", "/api/operator/signatures/1").status, 500);
  EXPECT_EQ(f.Do("GET", "/api/operator/signatures").body.find("lottery"), std::string::npos);
}

TEST(OperatorConsole, DecisionSearchLimitsAndFilters) {
  Fixture f;
  struct Case {
    std::string query;
    int64_t limit, offset;
    std::string since, until;  // RFC 3339, or empty for no bound
  } cases[] = {
      {"", 100, 0, "", ""},
      {"?limit=0&offset=-10", 100, 0, "", ""},
      {"?limit=1000&offset=20", 500, 20, "", ""},
      {"?limit=250&offset=abc", 250, 0, "", ""},
      {"?since=yesterday&until=2026-01-01T10:00:00.5%2B01:00", 100, 0, "", "2026-01-01T09:00:00Z"},
      {"?since=2025-12-31T00:00:00Z&recipient=Bob@x&sender=a@b", 100, 0, "2025-12-31T00:00:00Z", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = f.Do("GET", "/api/operator/decisions" + c.query);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "[]\n");
    const auto& flt = f.decisions->filters.back();
    EXPECT_EQ(flt.Limit, c.limit);
    EXPECT_EQ(flt.Offset, c.offset);
    EXPECT_EQ(flt.Since.is_zero() ? "" : base::format_rfc3339(flt.Since.utc()), c.since);
    EXPECT_EQ(flt.Until.is_zero() ? "" : base::format_rfc3339(flt.Until.utc()), c.until);
  }
  EXPECT_EQ(f.decisions->filters.back().Recipient, "Bob@x");
  EXPECT_EQ(f.decisions->filters.back().Sender, "a@b");

  d::Decision dec;
  dec.ID = 3;
  dec.Stage = "rcpt";
  dec.Verdict = "deny";
  dec.Action = "reject";
  dec.CreatedAt = Time::from_unix(1767225600);
  f.decisions->rows = {dec};
  auto r = f.Do("GET", "/api/operator/decisions");
  EXPECT_TRUE(r.body.starts_with("[{\"id\":3,")) << r.body;
  EXPECT_NE(r.body.find("\"action\":\"reject\""), std::string::npos) << r.body;
}

TEST(OperatorConsole, StatisticsOverTheLastDay) {
  Fixture f;
  auto r = f.Do("GET", "/api/operator/stats");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"by_action\":{},\"by_verdict\":{},\"total\":0,\"window_hours\":24}\n");
  ASSERT_EQ(f.decisions->count_since.size(), 1u);
  EXPECT_EQ(f.decisions->count_since[0], Time::from_unix(1767225600 - 86400));
  EXPECT_TRUE(f.decisions->filters.empty());

  f.decisions->counts.Total = 12500;
  f.decisions->counts.ByAction = {{"tempfail", 2500}, {"accept", 10000}};
  f.decisions->counts.ByVerdict = {{"unknown", 12000}, {"deny", 500}};
  r = f.Do("GET", "/api/operator/stats");
  EXPECT_EQ(r.body,
            "{\"by_action\":{\"accept\":10000,\"tempfail\":2500},\"by_verdict\":{\"deny\":500,\"unknown\":12000},"
            "\"total\":12500,\"window_hours\":24}\n");
}

TEST(OperatorConsole, TrainingPassInsideTheRequest) {
  Fixture f;
  f.trainer->stats.Scanned = 3;
  f.trainer->stats.Escalated = 1;
  f.trainer->stats.Provider = "ollama";
  f.trainer->stats.StartedAt = Time::from_unix(1767225600, 120000000, 3600);
  f.trainer->stats.FinishedAt = Time::from_unix(1767225605, 0, 3600);

  // No body: no decoding, no content type needed.
  auto r = f.Do("POST", "/api/operator/train", "", "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            "{\"Scanned\":3,\"Reinforced\":0,\"Escalated\":1,\"NewEntries\":0,\"NewSignatures\":0,\"Errors\":0,"
            "\"Provider\":\"ollama\",\"StartedAt\":\"2026-01-01T01:00:00.12+01:00\","
            "\"FinishedAt\":\"2026-01-01T01:00:05+01:00\"}\n");
  ASSERT_EQ(f.trainer->runs.size(), 1u);
  EXPECT_TRUE(f.trainer->runs[0].Sources.empty());
  EXPECT_EQ(f.trainer->runs[0].MaxEscalations, 0);
  EXPECT_FALSE(f.trainer->runs[0].DryRun);

  r = f.Do("POST", "/api/operator/train",
           R"({"sources":["INBOX.Spam"," Review "],"max_escalations":5,"dry_run":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(f.trainer->runs.size(), 2u);
  EXPECT_EQ(f.trainer->runs[1].Sources, (std::vector<std::string>{"INBOX.Spam", " Review "}));
  EXPECT_EQ(f.trainer->runs[1].MaxEscalations, 5);
  EXPECT_TRUE(f.trainer->runs[1].DryRun);
}

TEST(OperatorConsole, ReadAndReleaseStoredMessages) {
  Fixture f;
  d::StoredMessage m;
  m.ID = 5;
  m.QueueID = "4XyZ";
  m.Recipient = "bob@example.test";
  m.Sender = "alice@sender.example";
  m.Subject = "Hi";
  m.Label = "spam";
  m.Quarantined = false;
  m.Raw = "Subject: Hi\r\n\r\nbody\r\n";
  m.CreatedAt = Time::from_unix(1767225600);
  f.messages->rows[5] = m;

  auto r = f.Do("GET", "/api/operator/quarantine/5");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\"id\":5,\"queue_id\":\"4XyZ\",\"recipient\":\"bob@example.test\",\"sender\":\"alice@sender.example\","
            "\"subject\":\"Hi\",\"label\":\"spam\",\"quarantined\":false,\"created_at\":\"2026-01-01T00:00:00Z\"}\n");

  r = f.Do("POST", "/api/operator/quarantine/5/release", "", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"released\"}\n");
  EXPECT_EQ(f.reinjector->released, std::vector<int64_t>{5});
  EXPECT_EQ(f.log->At(ports::LogLevel::Info),
            std::vector<std::string>{"operator alice released quarantined message 5 (bob@example.test)"});
}

}  // namespace

}  // namespace quorvane::api
