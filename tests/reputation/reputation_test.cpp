#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "reputation/reputation.hpp"

using namespace quorvane;
using namespace std::chrono_literals;
namespace d = quorvane::domain;
using base::Time;

namespace {

const Time kNow = Time::from_unix(1'800'000'000, 500);

class FakeRepo : public ports::ReputationRepo {
 public:
  std::vector<d::ReputationEntry> entries;
  std::optional<base::Error> lookup_err;
  base::Result<d::ReputationEntry> upsert_result = d::ReputationEntry{};
  std::vector<d::ReputationEntry> upserted;
  int lookups = 0;
  d::SenderID last_sender;
  std::string last_recipient;

  base::Status Delete(const base::Context&, int64_t) override { return {}; }
  base::Status IncrHit(const base::Context&, int64_t) override {
    ADD_FAILURE() << "resolution must not count hits";
    return {};
  }
  base::Result<std::vector<d::ReputationEntry>> List(const base::Context&, const ports::ReputationFilter&) override {
    return entries;
  }
  base::Result<std::vector<d::ReputationEntry>> Lookup(const base::Context&, const d::SenderID& s,
                                                       std::string_view r) override {
    ++lookups;
    last_sender = s;
    last_recipient = std::string(r);
    if (lookup_err) return base::fail(*lookup_err);
    return entries;  // deliberately unfiltered: the service must apply scope and expiry itself
  }
  base::Result<d::ReputationEntry> Upsert(const base::Context&, const d::ReputationEntry& e) override {
    upserted.push_back(e);
    return upsert_result;
  }
};

d::ReputationEntry entry(int64_t id, std::string verdict, std::string kind, std::string value = "",
                         std::string source = "human", double conf = 1.0, Time updated = Time::from_unix(1000)) {
  d::ReputationEntry e;
  e.ID = id;
  e.SubjectType = "domain";
  e.SubjectValue = "example.org";
  e.Verdict = std::move(verdict);
  e.Scope = d::Scope{std::move(kind), std::move(value)};
  e.Source = std::move(source);
  e.Confidence = conf;
  e.UpdatedAt = updated;
  return e;
}

struct Fixture {
  std::shared_ptr<FakeRepo> repo = std::make_shared<FakeRepo>();
  std::shared_ptr<reputation::Service> svc = reputation::New(repo, {reputation::WithClock([] { return kNow; })});

  std::optional<d::ReputationEntry> resolve(std::string_view recipient,
                                            d::SenderID sender = {"a@example.org", "example.org"}) {
    auto r = svc->Resolve(base::Context(), sender, recipient);
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::nullopt;
  }
};

}  // namespace

TEST(ReputationResolve, ScopeAndExpiryFilter) {
  struct Case {
    std::string name;
    d::ReputationEntry e;
    std::string recipient;
    bool in_force;
  };
  auto expiring = [](Time t) {
    auto e = entry(1, "deny", "global");
    e.ExpiresAt = t;
    return e;
  };
  std::vector<Case> cases = {
      {"global at MAIL", entry(1, "deny", "global"), "", true},
      {"global at RCPT", entry(1, "deny", "global"), "bob@example.com", true},
      {"recipient entry with empty value at MAIL", entry(1, "deny", "recipient", ""), "", false},
      {"recipient_domain entry with empty value at MAIL", entry(1, "deny", "recipient_domain", ""), "", false},
      {"recipient_domain with empty value, recipient without domain", entry(1, "deny", "recipient_domain", ""), "bob@",
       false},
      {"recipient exact", entry(1, "deny", "recipient", "Bob@Example.COM"), "Bob@Example.COM", true},
      {"recipient differs in case", entry(1, "deny", "recipient", "bob@example.com"), "Bob@Example.COM", false},
      {"recipient_domain lower matches capitalised recipient", entry(1, "deny", "recipient_domain", "example.com"),
       "Bob@Example.COM", true},
      {"recipient_domain stored with capitals never applies", entry(1, "deny", "recipient_domain", "Example.COM"),
       "Bob@Example.COM", false},
      {"recipient_domain after the last @", entry(1, "deny", "recipient_domain", "c.example"), "a@b@c.example", true},
      {"unknown scope kind", entry(1, "deny", "tenant", ""), "bob@example.com", false},
      {"empty scope kind", entry(1, "deny", "", ""), "", false},
      {"expires exactly now", expiring(kNow), "", false},
      {"expires a nanosecond later", expiring(kNow.add(1ns)), "", true},
      {"expired a nanosecond ago", expiring(kNow.add(-1ns)), "", false},
      {"expiry compared as instant across zones", expiring(kNow.in_offset(3600)), "", false},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.repo->entries = {c.e};
    auto got = f.resolve(c.recipient);
    EXPECT_EQ(got.has_value(), c.in_force) << c.name;
  }
}

TEST(ReputationResolve, NothingInForceIsNotAnError) {
  Fixture f;
  auto r = f.svc->Resolve(base::Context(), {"", ""}, "");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
}

TEST(ReputationResolve, PassesSenderAndRecipientToLookup) {
  Fixture f;
  f.resolve("Bob@Example.COM", {"Alice@Example.ORG", "example.org"});
  EXPECT_EQ(f.repo->last_sender.Address, "Alice@Example.ORG");
  EXPECT_EQ(f.repo->last_sender.Domain, "example.org");
  EXPECT_EQ(f.repo->last_recipient, "Bob@Example.COM");
}

TEST(ReputationResolve, Precedence) {
  const Time t1 = Time::from_unix(1000), t2 = Time::from_unix(1000, 1);
  struct Case {
    std::string name;
    d::ReputationEntry loser, winner;
  };
  auto with_type = [](d::ReputationEntry e, std::string type) {
    e.SubjectType = std::move(type);
    return e;
  };
  std::vector<Case> cases = {
      {"scope before source", entry(1, "deny", "global", "", "human", 1.0),
       entry(2, "allow", "recipient", "bob@example.com", "auto", 0.5)},
      {"recipient over recipient_domain", entry(9, "deny", "recipient_domain", "example.com", "human", 1.0, t2),
       entry(1, "allow", "recipient", "bob@example.com", "auto", 0.1, t1)},
      {"recipient_domain over global", entry(9, "deny", "global", "", "human", 1.0, t2),
       entry(1, "allow", "recipient_domain", "example.com", "auto", 0.1, t1)},
      {"human over llm", entry(9, "deny", "global", "", "llm", 1.0, t2),
       entry(1, "allow", "global", "", "human", 0.1, t1)},
      {"llm over auto", entry(9, "deny", "global", "", "auto", 1.0, t2),
       entry(1, "allow", "global", "", "llm", 0.1, t1)},
      {"unknown source ranks as auto, confidence decides", entry(9, "deny", "global", "", "operator", 0.5, t2),
       entry(1, "allow", "global", "", "auto", 0.6, t1)},
      {"confidence", entry(9, "deny", "global", "", "human", 0.9, t2),
       entry(1, "allow", "global", "", "human", 1.0, t1)},
      {"later update wins, verdict plays no part", entry(9, "deny", "global", "", "human", 1.0, t1),
       entry(1, "allow", "global", "", "human", 1.0, t2)},
      {"update times compared as instants",
       entry(9, "deny", "global", "", "human", 1.0, Time::from_unix(1000 + 7200, 0, 3600)),
       entry(1, "allow", "global", "", "human", 1.0, Time::from_unix(1000 + 7200, 1, -3600))},
      {"equal update: larger id", entry(1, "deny", "global", "", "human", 1.0, t1),
       entry(2, "allow", "global", "", "human", 1.0, t1)},
      {"domain entry and address entry compete on the same keys", with_type(entry(1, "deny", "global"), "address"),
       with_type(entry(2, "allow", "global"), "domain")},
      {"same id: scope value bytes", entry(5, "deny", "global", "a", "human", 1.0, t1),
       entry(5, "deny", "global", "b", "human", 1.0, t1)},
      {"same id: verdict bytes", entry(5, "allow", "global", "", "human", 1.0, t1),
       entry(5, "deny", "global", "", "human", 1.0, t1)},
      {"same id: source bytes", entry(5, "deny", "global", "", "auto", 1.0, t1),
       entry(5, "deny", "global", "", "zzz", 1.0, t1)},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(reputation::less(c.loser, c.winner)) << c.name;
    EXPECT_FALSE(reputation::less(c.winner, c.loser)) << c.name;
    // Resolution picks the winner whatever the repository's order.
    for (bool winner_first : {true, false}) {
      Fixture f;
      f.repo->entries = winner_first ? std::vector{c.winner, c.loser} : std::vector{c.loser, c.winner};
      auto got = f.resolve("bob@example.com");
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(got->ID, c.winner.ID) << c.name;
      EXPECT_EQ(got->Verdict, c.winner.Verdict) << c.name;
      EXPECT_EQ(got->Source, c.winner.Source) << c.name;
      EXPECT_EQ(got->Scope, c.winner.Scope) << c.name;
    }
  }
}

TEST(ReputationResolve, ByteOrderIsUnsigned) {
  auto a = entry(5, "deny", "global", "a");
  auto b = entry(5, "deny", "global", "\xc3\xa9");  // é sorts after every ASCII byte
  EXPECT_TRUE(reputation::less(a, b));
  EXPECT_FALSE(reputation::less(b, a));
}

TEST(ReputationResolve, FullTieKeepsTheFirst) {
  auto a = entry(5, "deny", "global");
  a.Evidence = "first";
  auto b = a;
  b.Evidence = "second";
  Fixture f;
  f.repo->entries = {a, b};
  auto got = f.resolve("");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Evidence, "first");
}

TEST(ReputationResolve, ScopedAllowForItsRecipientGlobalDenyForOthers) {
  Fixture f;
  f.repo->entries = {entry(1, "deny", "global", "", "human", 1.0),
                     entry(2, "allow", "recipient", "bob@example.com", "auto", 0.5)};
  auto forBob = f.resolve("bob@example.com");
  ASSERT_TRUE(forBob.has_value());
  EXPECT_EQ(forBob->ID, 2);
  auto forCarol = f.resolve("carol@example.com");
  ASSERT_TRUE(forCarol.has_value());
  EXPECT_EQ(forCarol->ID, 1);
  auto atMail = f.resolve("");
  ASSERT_TRUE(atMail.has_value());
  EXPECT_EQ(atMail->ID, 1);
}

TEST(ReputationResolve, ExpiredWinnerFallsBackToNextEntry) {
  Fixture f;
  auto scoped = entry(2, "allow", "recipient", "bob@example.com");
  scoped.ExpiresAt = kNow;
  f.repo->entries = {scoped, entry(1, "deny", "global")};
  auto got = f.resolve("bob@example.com");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ID, 1);
}

TEST(ReputationResolve, EveryCallReadsTheRepository) {
  Fixture f;
  EXPECT_FALSE(f.resolve("").has_value());
  f.repo->entries = {entry(1, "deny", "global")};
  EXPECT_TRUE(f.resolve("").has_value());
  f.repo->entries.clear();
  EXPECT_FALSE(f.resolve("").has_value());
  EXPECT_EQ(f.repo->lookups, 3);
}

TEST(ReputationResolve, LookupErrorReturnedUnchanged) {
  Fixture f;
  f.repo->entries = {entry(1, "deny", "global")};
  f.repo->lookup_err = base::Error("context deadline exceeded", base::ErrorKind::DeadlineExceeded);
  auto r = f.svc->Resolve(base::Context(), {"a@example.org", "example.org"}, "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "context deadline exceeded");
  EXPECT_TRUE(r.error().is(base::ErrorKind::DeadlineExceeded));
}

TEST(ReputationResolve, DefaultClockIsTheSystemClock) {
  auto repo = std::make_shared<FakeRepo>();
  auto svc = reputation::New(repo);
  auto past = entry(1, "deny", "global");
  past.ExpiresAt = Time::from_unix(1000);
  auto future = entry(2, "deny", "global");
  future.ExpiresAt = Time::now().add(std::chrono::hours(1));
  repo->entries = {past, future};
  auto r = svc->Resolve(base::Context(), {"a@example.org", "example.org"}, "");
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ((*r)->ID, 2);
}

TEST(ReputationSet, ReturnsWhatTheRepositoryStored) {
  Fixture f;
  auto in = entry(0, "allow", "global");
  auto stored = in;
  stored.ID = 42;
  stored.CreatedAt = Time::from_unix(5);
  stored.UpdatedAt = Time::from_unix(6);
  f.repo->upsert_result = stored;
  auto r = f.svc->Set(base::Context(), in);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->ID, 42);
  EXPECT_EQ(r->CreatedAt, Time::from_unix(5));
  ASSERT_EQ(f.repo->upserted.size(), 1u);
  EXPECT_EQ(f.repo->upserted[0].ID, 0);
  EXPECT_EQ(f.repo->upserted[0].Verdict, "allow");

  f.repo->upsert_result = base::fail("duplicate key", base::ErrorKind::Constraint);
  auto e = f.svc->Set(base::Context(), in);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().text(), "duplicate key");
  EXPECT_TRUE(e.error().is(base::ErrorKind::Constraint));
}
