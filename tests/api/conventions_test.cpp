// Request bodies, query integers and record forms, read and written as the
// handlers do, over a real HTTP server where the wire matters.

#include <gtest/gtest.h>

#include "api/conventions.hpp"
#include "harness.hpp"
#include "http/router.hpp"
#include "support/enums.hpp"

namespace quorvane::api {
namespace {

struct Probe {
  std::string Name;
  int64_t ID = 0;
  double Weight = 0;
  bool Enabled = false;
  std::vector<std::string> Sources;

  void BindJSON(JSONFields& f) {
    f.Text("name", Name);
    f.Int("id", ID);
    f.Real("weight", Weight);
    f.Bool("enabled", Enabled);
    f.TextList("sources", Sources);
  }
};

// Echoes the decoded record, or answers 400 as every handler does.
LiveServer& DecodeServer() {
  // Started once on first use and then reused by every case. The handler decodes a Probe and
  // echoes each field back as a JSON string. Sources are wrapped in brackets one by one, so
  // "[INBOX][review]" shows both the order of the list and where each entry ends.
  static LiveServer live([](http::Request& req, http::Response& res) {
    Probe p;
    // Any refusal from DecodeJSON becomes the same 400 answer, so the test can only check the
    // shared error form, not which rule refused the body.
    if (!DecodeJSON(req, p)) return BadRequest(res, InvalidBodyMessage);
    std::string sources;
    for (const auto& s : p.Sources) sources += "[" + s + "]";
    WriteJSON(res, 200,
              std::map<std::string, std::string>{{"name", p.Name},
                                                 {"id", std::to_string(p.ID)},
                                                 {"weight", base::FormatRealJson(p.Weight)},
                                                 {"enabled", p.Enabled ? "true" : "false"},
                                                 {"sources", sources}});
  });
  return live;
}

TEST(DecodeJSON, RefusalsAndAcceptances) {
  const std::string json = "Content-Type: application/json\r\n";
  // The name alone is MaxBodyBytes long, so with its wrapper the first value runs past the cap and
  // is refused. In fits_then_junk the record ends well inside the cap and only padding and
  // "garbage" lie beyond it. That body is accepted, because reading stops after the first complete
  // value.
  std::string big_value = "{\"name\":\"" + std::string(MaxBodyBytes, 'x') + "\"}";
  std::string fits = "{\"name\":\"ok\"}";
  std::string fits_then_junk = fits + std::string(MaxBodyBytes + 10, ' ') + "garbage";
  struct Case {
    std::string What, Headers, Body;
    bool Ok;
    std::string Expect;  // part of the echoed answer
  } cases[] = {
      {"plain", json, R"({"name":"a","id":7,"weight":0.5,"enabled":true,"sources":["INBOX","review"]})", true,
       R"("enabled":"true","id":"7","name":"a","sources":"[INBOX][review]","weight":"0.5")"},
      {"capital type and charset", "Content-Type: Application/JSON; charset=utf-8\r\n", R"({"name":"a"})", true,
       "\"a\""},
      {"unparsable type with json prefix", "Content-Type: application/json;;=\r\n", R"({"name":"a"})", true, "\"a\""},
      {"text/plain", "Content-Type: text/plain\r\n", R"({"name":"a"})", false, ""},
      {"no content type", "", R"({"name":"a"})", false, ""},
      {"json-ish subtype", "Content-Type: application/jsonx\r\n", R"({"name":"a"})", false, ""},
      {"keys in any case", json, R"({"NAME":"b","Id":3})", true, R"("id":"3","name":"b")"},
      {"unknown key", json, R"({"name":"a","admin":true})", false, ""},
      {"trailing data not examined", json, R"({"name":"a"} {"admin":true} garbage)", true, "\"a\""},
      {"empty body", json, "", false, ""},
      {"blank body", json, "   ", false, ""},
      {"incomplete", json, R"({"name":"a")", false, ""},
      {"malformed", json, R"({name:"a"})", false, ""},
      {"array instead of record", json, R"([1,2])", false, ""},
      {"string for int", json, R"({"id":"7"})", false, ""},
      {"real for int", json, R"({"id":1.5})", false, ""},
      {"int out of range", json, R"({"id":9223372036854775808})", false, ""},
      {"number for text", json, R"({"name":5})", false, ""},
      {"text for bool", json, R"({"enabled":"yes"})", false, ""},
      {"number in text list", json, R"({"sources":["a",1]})", false, ""},
      {"null keeps zero values", json, R"({"name":null,"id":null})", true, R"("id":"0","name":"")"},
      {"integer for real", json, R"({"weight":2})", true, R"("weight":"2")"},
      {"value past the cap", json, big_value, false, ""},
      {"value inside the cap, more after it", json, fits_then_junk, true, "\"ok\""},
  };
  // The cases show that keys match in any letter case and unknown keys refuse the body. A JSON
  // null leaves the field at its zero value. An integer is taken for a real, and
  // 9223372036854775808, one past the int64 maximum, is refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    auto r = DecodeServer().Do("POST", "/", c.Body, c.Headers);
    // Ok only says the exchange completed on the wire. The status is checked after it.
    ASSERT_TRUE(r.Ok);
    if (c.Ok) {
      EXPECT_EQ(r.Status, 200) << r.Body;
      EXPECT_NE(r.Body.find(c.Expect), std::string::npos) << r.Body;
    } else {
      EXPECT_EQ(r.Status, 400);
      // Only the start of the answer is compared, because the timestamp differs from run to run.
      EXPECT_TRUE(r.Body.starts_with(R"({"error":"invalid request body","code":"BAD_REQUEST","timestamp":")"))
          << r.Body;
    }
  }
}

// The decoding errors quote only the start of what the client sent.
TEST(DecodeJSON, ErrorsQuoteTheBodyShort) {
  // There are three 900,000-byte bodies: an unterminated text value, a huge unknown key and a bare
  // unterminated string. Each must fail with an error text under 500 characters, so the message
  // cannot carry the body back.
  const std::string blob(900'000, 'x');
  for (const std::string& body : {"{\"name\": \"" + blob, "{\"" + blob + "\": 1}", "\"" + blob}) {
    http::Request req;
    req.Headers.Set("Content-Type", "application/json");
    req.Body = body;
    Probe p;
    auto st = DecodeJSON(req, p);
    ASSERT_FALSE(st);
    EXPECT_LT(st.error().Text().size(), 500u) << st.error().Text().substr(0, 300);
  }
}

// The error names the content type, and Name stays empty. Together these show that the body was
// never bound once the type was refused.
TEST(DecodeJSON, ContentTypeIsCheckedBeforeTheBody) {
  http::Request req;
  req.Headers.Add("Content-Type", "text/plain");
  req.Body = "{\"name\":\"a\"}";
  Probe p;
  auto st = DecodeJSON(req, p);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "api: content-type must be application/json");
  EXPECT_TRUE(p.Name.empty());
}

// QueryInt falls back to the default for a missing, empty, partly numeric or overflowing value. It
// accepts zero and negatives, and %2B decodes to a plus sign. QueryIntClamped also turns zero and
// negatives into the default and caps anything above the maximum: 100000 gives 500. With
// "limit=7&limit=9" the first value wins.
TEST(QueryInt, DefaultsAndClamping) {
  auto with = [](std::string q) {
    http::Request req;
    req.RawQuery = std::move(q);
    return req;
  };
  struct Case {
    std::string Query;
    int64_t Plain, Clamped;  // QueryInt(…, 100) and QueryIntClamped(…, 100, 500)
  } cases[] = {
      {"", 100, 100},
      {"limit=", 100, 100},
      {"limit=0", 0, 100},
      {"limit=-5", -5, 100},
      {"limit=abc", 100, 100},
      {"limit=12abc", 100, 100},
      {"limit=250", 250, 250},
      {"limit=%2B250", 250, 250},
      {"limit=100000", 100000, 500},
      {"limit=9223372036854775807", 9223372036854775807, 500},
      {"limit=9223372036854775808", 100, 100},
      {"limit=-9223372036854775808", INT64_MIN, 100},
      {"limit=7&limit=9", 7, 7},
      {"other=3", 100, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Query);
    auto req = with(c.Query);
    EXPECT_EQ(QueryInt(req, "limit", 100), c.Plain);
    EXPECT_EQ(QueryIntClamped(req, "limit", 100, 500), c.Clamped);
  }
  // A maximum of 0 means no cap.
  auto req = with("limit=100000");
  EXPECT_EQ(QueryIntClamped(req, "limit", 100, 0), 100000);
}

// WriteJSON ends the body with a newline. That newline is checked and cut off, so the expected
// texts below can be compared whole.
std::string Encode(const auto& v) {
  http::Response res;
  WriteJSON(res, 200, v);
  EXPECT_EQ(res.Headers.Get("Content-Type"), "application/json");
  EXPECT_TRUE(res.Body.ends_with("}\n") || res.Body.ends_with("]\n"));
  return res.Body.substr(0, res.Body.size() - 1);
}

TEST(RecordForms, KeyOrderOmittedKeysAndTimes) {
  domain::Decision d;
  d.ID = 42;
  d.QueueID = "4XyZ";
  d.Recipient = "bob@example.test";
  d.Sender = "x@spam.test";
  d.Subject = "<win> & more";
  d.ClientIP = "192.0.2.7";
  d.Stage = quorvane::domain::Stage::Eom;
  d.Verdict = quorvane::domain::Verdict::Unknown;
  d.Action = quorvane::domain::Action::Tag;
  d.Score = 6.5;
  d.ReasonCode = "content_tag";
  d.ReasonText = "score above tag threshold";
  d.CreatedAt = base::Time::FromUnix(1740821400, 500000000, 3600);  // 2025-03-01T10:30:00+01:00, with a fraction
  EXPECT_EQ(Encode(ToDecisionDTO(d)),
            R"({"id":42,"queue_id":"4XyZ","recipient":"bob@example.test","sender":"x@spam.test",)"
            R"("subject":"\u003cwin\u003e \u0026 more","client_ip":"192.0.2.7","stage":"eom","verdict":"unknown",)"
            R"("action":"tag","score":6.5,"reason_code":"content_tag","reason_text":"score above tag threshold",)"
            R"("created_at":"2025-03-01T10:30:00+01:00"})");
  // Once set, refs and greylist_state appear between reason_text and created_at, with refs in
  // ascending key order. After Utc() the same instant reads 09:30:00Z.
  d.Refs = {{"signature", "s1"}, {"list", "7"}};
  d.GreylistState = "passed:3";
  d.CreatedAt = d.CreatedAt.Utc();
  std::string with = Encode(ToDecisionDTO(d));
  EXPECT_NE(with.find(R"("reason_text":"score above tag threshold","refs":{"list":"7","signature":"s1"},)"
                      R"("greylist_state":"passed:3","created_at":"2025-03-01T09:30:00Z"})"),
            std::string::npos)
      << with;

  // Raw, Features and ReleasedAt are set here, yet the expected form has none of them. The empty
  // sender is still written as "".
  domain::StoredMessage m;
  m.ID = 3;
  m.QueueID = "Q1";
  m.Recipient = "bob@example.test";
  m.Sender = "";
  m.Subject = "hi";
  m.Label = quorvane::domain::Label::Spam;
  m.Quarantined = true;
  m.Raw = "raw text";
  m.Features = {{"score", 9.5}};
  m.ReleasedAt = base::Time::FromUnix(1740821400);
  m.CreatedAt = base::Time::FromUnix(1740821400);
  EXPECT_EQ(Encode(ToStoredMessageDTO(m)),
            R"({"id":3,"queue_id":"Q1","recipient":"bob@example.test","sender":"","subject":"hi","label":"spam",)"
            R"("quarantined":true,"created_at":"2025-03-01T09:30:00Z"})");

  // The expected form keeps the empty evidence as "", but it has no created_at key for this entry.
  domain::ReputationEntry e;
  e.ID = 9;
  e.SubjectType = quorvane::domain::SubjectType::Domain;
  e.SubjectValue = "spam.test";
  e.Verdict = quorvane::domain::Verdict::Deny;
  e.Scope = {domain::ScopeKind::Recipient, "bob@example.test"};
  e.Confidence = 0.85;
  e.Source = quorvane::domain::Source::Human;
  e.Evidence = "";
  e.HitCount = 12;
  e.CreatedAt = base::Time::FromUnix(1);
  EXPECT_EQ(Encode(ToReputationDTO(e)),
            R"({"id":9,"subject_type":"domain","subject_value":"spam.test","verdict":"deny",)"
            R"("scope_kind":"recipient","scope_value":"bob@example.test","confidence":0.85,"source":"human",)"
            R"("evidence":"","hit_count":12})");

  // Lists are [] when empty; key-value tables in ascending key order.
  EXPECT_EQ(Encode(ToDecisionDTOs({})), "[]");
  // The keys come out as by_action before total, whatever order they are given in.
  EXPECT_EQ(Encode(std::map<std::string, int64_t>{{"total", 0}, {"by_action", 1}}), R"({"by_action":1,"total":0})");
  http::Response none;
  // With a 204 the body stays empty, yet the JSON content type is still set.
  WriteJSON(none, 204);
  EXPECT_EQ(none.Body, "");
  EXPECT_EQ(none.Headers.Get("Content-Type"), "application/json");
}

}  // namespace
}  // namespace quorvane::api

namespace quorvane::api {
namespace {

// ShapeRefusal takes a plain-text answer the server made itself and rewrites it in the API's error
// form. The status stays unchanged and the error code is chosen from it. The timestamp must end in
// Z, so it is written in UTC.
TEST(ShapeRefusal, TheServersOwnRefusalsInTheApisErrorForm) {
  struct Case {
    int Status, Want;
    std::string Text;
  } cases[] = {
      {400, 400, R"({"error":"invalid request body","code":"BAD_REQUEST","timestamp":")"},
      {413, 413, R"({"error":"request body too large","code":"BODY_TOO_LARGE","timestamp":")"},
      {431, 431, R"({"error":"request header fields too large","code":"HEADERS_TOO_LARGE","timestamp":")"},
      {501, 501, R"({"error":"not implemented","code":"NOT_IMPLEMENTED","timestamp":")"},
      {503, 503, R"({"error":"server busy","code":"UNAVAILABLE","timestamp":")"},
  };
  for (const auto& c : cases) {
    http::Response res;
    // This mimics the server's own text/plain refusal before it is reshaped.
    res.Write(c.Status, "plain text\n", "text/plain; charset=utf-8");
    ShapeRefusal(res);
    EXPECT_EQ(res.Status, c.Want) << c.Status;
    EXPECT_EQ(res.Headers.Get("Content-Type"), "application/json") << c.Status;
    EXPECT_TRUE(res.Body.starts_with(c.Text)) << res.Body;
    EXPECT_TRUE(res.Body.ends_with("Z\"}\n")) << res.Body;
  }
}

}  // namespace
}  // namespace quorvane::api
