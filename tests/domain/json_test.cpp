/*
 * Pins the exact JSON that ToJson writes for domain records: key order, enum texts, RFC 3339
 * times, and null for unset optionals and empty containers. Each test fills a default record with
 * a few fields, then compares the whole output or searches it for a fragment. Any change in key
 * order, escaping, number format or indentation fails here. At parses a time text for the
 * fixtures.
 */
#include "domain/json.hpp"

#include <gtest/gtest.h>

#include "base/netip.hpp"
#include "support/enums.hpp"

using namespace quorvane;
using namespace quorvane::domain;

namespace {

// If parsing fails, At records the failure and returns the default Time, so the test still runs
// its comparisons and reports both errors.
Time At(const char* text) {
  auto t = base::ParseRfc3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(Time{});
}

TEST(DomainJson, ReputationEntryWithoutExpiry) {
  ReputationEntry e;
  e.ID = 7;
  e.SubjectType = SubjectType::Domain;
  e.SubjectValue = "example.com";
  e.Verdict = Verdict::Deny;
  e.Scope = Scope{ScopeKind::Global, ""};
  e.Confidence = 1;
  e.Source = Source::Human;
  e.Evidence = "spam <run> & more";
  e.CreatedAt = At("2026-07-04T13:01:16Z");
  e.UpdatedAt = At("2026-07-04T13:01:16.5+02:00");
  EXPECT_EQ(ToJson(e),
            "{\"ID\":7,\"SubjectType\":\"domain\",\"SubjectValue\":\"example.com\",\"Verdict\":\"deny\","
            "\"Scope\":{\"Kind\":\"global\",\"Value\":\"\"},\"Confidence\":1,\"Source\":\"human\","
            "\"Evidence\":\"spam \\u003crun\\u003e \\u0026 more\",\"HitCount\":0,"
            "\"CreatedAt\":\"2026-07-04T13:01:16Z\",\"UpdatedAt\":\"2026-07-04T13:01:16.5+02:00\","
            "\"ExpiresAt\":null}");
  // A set expiry is written with all nine fraction digits when the last one is not zero.
  e.ExpiresAt = At("2027-01-01T00:00:00.000000001Z");
  EXPECT_NE(ToJson(e).find("\"ExpiresAt\":\"2027-01-01T00:00:00.000000001Z\""), std::string::npos);
}

TEST(DomainJson, IndentedRecordWithNestedScope) {
  ReputationEntry e;
  e.Scope = Scope{ScopeKind::Recipient, "bob@example.org"};
  // With true, output is indented two spaces per level with a blank after each colon, and the
  // nested Scope object goes one level deeper.
  const std::string out = ToJson(e, true);
  EXPECT_EQ(out.substr(0, 12), "{\n  \"ID\": 0,");
  EXPECT_NE(out.find("  \"Scope\": {\n    \"Kind\": \"recipient\",\n    \"Value\": \"bob@example.org\"\n  },\n"),
            std::string::npos)
      << out;
  // A default Time is written as the first instant of year 1 in UTC.
  EXPECT_NE(out.find("\"CreatedAt\": \"0001-01-01T00:00:00Z\""), std::string::npos);
  EXPECT_TRUE(out.ends_with(",\n  \"ExpiresAt\": null\n}")) << out;
}

TEST(DomainJson, ClassifierScoreContainers) {
  ClassifierScore s;
  s.Total = 7.25;
  // An empty Components map and an empty Reasons list are written as null, not as {} or [].
  EXPECT_EQ(ToJson(s), "{\"Total\":7.25,\"Components\":null,\"Reasons\":null}");
  s.Components = {{"statistical", 0.85}, {"embedding", 1e-7}, {"rules", 10}};
  s.Reasons = {"rule:a", "b"};
  // Map keys come out sorted: embedding, rules, statistical. 1e-7 keeps its exponent form and 10
  // is written without a fraction.
  EXPECT_EQ(ToJson(s),
            "{\"Total\":7.25,\"Components\":{\"embedding\":1e-7,\"rules\":10,\"statistical\":0.85},"
            "\"Reasons\":[\"rule:a\",\"b\"]}");
}

TEST(DomainJson, DecisionRefsInByteOrder) {
  Decision d;
  d.Stage = Stage::Rcpt;
  d.Refs = {{"b", "2"}, {"B", "1"}, {"a", "\xFF"}};
  d.CreatedAt = Time::FromUnix(0);
  const std::string out = ToJson(d);
  EXPECT_NE(out.find("\"Refs\":{\"B\":\"1\",\"a\":\"\\ufffd\",\"b\":\"2\"},\"GreylistState\":\"\","
                     "\"CreatedAt\":\"1970-01-01T00:00:00Z\"}"),
            std::string::npos)
      << out;
  // Once cleared, the map is written as null again.
  d.Refs.clear();
  EXPECT_NE(ToJson(d).find("\"Refs\":null"), std::string::npos);
}

TEST(DomainJson, BytesIpAndDuration) {
  StoredMessage m;
  // Raw bytes are written as base64, so the 0xFF byte passes through intact.
  m.Raw = "Subject: hi\r\n\r\n\xFF";
  // The third argument is an offset in seconds. At -3600 the same instant as 13:01:16Z is written
  // as 12:01:16-01:00.
  m.ReleasedAt = Time::FromUnix(1783170076, 0, -3600);
  EXPECT_EQ(ToJson(m),
            "{\"ID\":0,\"QueueID\":\"\",\"Recipient\":\"\",\"Sender\":\"\",\"Subject\":\"\",\"Label\":\"\","
            "\"Quarantined\":false,\"Features\":null,\"Raw\":\"U3ViamVjdDogaGkNCg0K/w==\","
            "\"ReleasedAt\":\"2026-07-04T12:01:16-01:00\",\"ExpiresAt\":null,"
            "\"CreatedAt\":\"0001-01-01T00:00:00Z\"}");

  Envelope env;
  // An unset address is written as empty text, not null.
  EXPECT_NE(ToJson(env).find("{\"ClientIP\":\"\",\"ClientNet24\":\"\""), std::string::npos);
  env.ClientIP = *base::ParseIp("::ffff:192.0.2.1");
  EXPECT_NE(ToJson(env).find("\"ClientIP\":\"::ffff:192.0.2.1\""), std::string::npos);

  GreylistResult g;
  // Durations are integer nanoseconds: 5 minutes is 300 s × 10^9 = 300000000000.
  g.RetryAfter = std::chrono::minutes(5);
  EXPECT_EQ(ToJson(g),
            "{\"Allow\":false,\"RetryAfter\":300000000000,\"FirstSeen\":\"0001-01-01T00:00:00Z\","
            "\"PassCount\":0}");
}

TEST(DomainJson, TrainingStatsAndLists) {
  TrainingStats s;
  s.Scanned = 12;
  s.Provider = "ollama";
  // 250000000 nanoseconds are written as .25, with trailing zeros dropped.
  s.StartedAt = Time::FromUnix(1783170076, 250000000);
  EXPECT_EQ(ToJson(s),
            "{\"Scanned\":12,\"Reinforced\":0,\"Escalated\":0,\"NewEntries\":0,\"NewSignatures\":0,\"Errors\":0,"
            "\"Provider\":\"ollama\",\"StartedAt\":\"2026-07-04T13:01:16.25Z\","
            "\"FinishedAt\":\"0001-01-01T00:00:00Z\"}");

  std::vector<Signature> sigs(1);
  sigs[0].Name = "n";
  sigs[0].Weight = 2.5;
  sigs[0].Enabled = true;
  // A top-level vector of records is a JSON array. An empty one stays [] even when indented,
  // unlike empty container fields, which are null.
  EXPECT_EQ(ToJson(sigs),
            "[{\"ID\":0,\"Name\":\"n\",\"Expr\":\"\",\"Weight\":2.5,\"Enabled\":true,\"Source\":\"\","
            "\"Evidence\":\"\",\"CreatedAt\":\"0001-01-01T00:00:00Z\",\"UpdatedAt\":\"0001-01-01T00:00:00Z\"}]");
  EXPECT_EQ(ToJson(std::vector<Signature>{}, true), "[]");

  LLMVerdict v;
  EXPECT_NE(ToJson(v).find("\"Signatures\":null"), std::string::npos);
}

TEST(DomainJson, MessageHeaders) {
  Message m;
  m.Headers["Subject"] = {"one", "two"};
  // An empty header list is null inside the map, while the map itself is still an object.
  m.Headers["X-Empty"] = {};
  m.Attachments.push_back({"a.pdf", "application/pdf", 42});
  const std::string out = ToJson(m);
  EXPECT_NE(out.find("\"Headers\":{\"Subject\":[\"one\",\"two\"],\"X-Empty\":null}"), std::string::npos) << out;
  EXPECT_NE(out.find("\"URLs\":null,\"Attachments\":[{\"Filename\":\"a.pdf\",\"ContentType\":\"application/pdf\","
                     "\"Size\":42}],\"Raw\":\"\"}"),
            std::string::npos)
      << out;
}

}  // namespace
