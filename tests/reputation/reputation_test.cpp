/*
 * Tests how the reputation service picks the entry in force for a sender and recipient, the
 * ranking order reputation::Less that decides between entries, and Set. The fake repository
 * returns its whole list on every Lookup, so scope matching, expiry and ranking are all the
 * service's own work. The fake also records the arguments, the lookup count and the upserted
 * entries. Each Fixture pairs a fresh fake with a service whose clock always returns FixedNow, so
 * expiry cases can sit exactly on, just before or just after the present.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "reputation/reputation.hpp"
#include "support/enums.hpp"

using namespace quorvane;
using namespace std::chrono_literals;
namespace d = quorvane::domain;
using base::Time;

namespace {

// The instant the Fixture's clock returns; the expiry cases are built from it with Add and
// InOffset.
const Time FixedNow = Time::FromUnix(1'800'000'000, 500);

class FakeRepo : public ports::ReputationRepo {
 public:
  std::vector<d::ReputationEntry> Entries;
  // When set, Lookup fails with this error instead of returning Entries.
  std::optional<base::Error> LookupErr;
  // What Upsert returns; a test puts an error here to check that Set passes it on.
  base::Result<d::ReputationEntry> UpsertResult = d::ReputationEntry{};
  std::vector<d::ReputationEntry> Upserted;
  // Counts Lookup calls, so a test can show that results are not cached between calls.
  int Lookups = 0;
  d::SenderID LastSender;
  std::string LastRecipient;

  base::Status Delete(const base::Context&, int64_t) override { return {}; }
  // Resolve only reads, so any call here fails the running test.
  base::Status IncrHit(const base::Context&, int64_t) override {
    ADD_FAILURE() << "resolution must not count hits";
    return {};
  }
  base::Result<std::vector<d::ReputationEntry>> List(const base::Context&, const ports::ReputationFilter&) override {
    return Entries;
  }
  base::Result<std::vector<d::ReputationEntry>> Lookup(const base::Context&, const d::SenderID& s,
                                                       std::string_view r) override {
    ++Lookups;
    LastSender = s;
    LastRecipient = std::string(r);
    if (LookupErr) return base::Fail(*LookupErr);
    return Entries;  // deliberately unfiltered: the service must apply scope and expiry itself
  }
  base::Result<d::ReputationEntry> Upsert(const base::Context&, const d::ReputationEntry& e) override {
    Upserted.push_back(e);
    return UpsertResult;
  }
};

// Builds a domain entry for example.org. The strings go through qvtest::As, so cases can also name
// kinds and sources outside the known set, such as tenant, operator or zzz. Unless given, the
// source is human, the confidence 1.0 and the update time unix 1000.
d::ReputationEntry Entry(int64_t id, std::string verdict, std::string kind, std::string value = "",
                         std::string source = "human", double conf = 1.0, Time updated = Time::FromUnix(1000)) {
  d::ReputationEntry e;
  e.ID = id;
  e.SubjectType = d::SubjectType::Domain;
  e.SubjectValue = "example.org";
  e.Verdict = qvtest::As<d::Verdict>(verdict);
  e.Scope = d::Scope{qvtest::As<d::ScopeKind>(kind), std::move(value)};
  e.Source = qvtest::As<d::Source>(source);
  e.Confidence = conf;
  e.UpdatedAt = updated;
  return e;
}

struct Fixture {
  std::shared_ptr<FakeRepo> Repo = std::make_shared<FakeRepo>();
  std::shared_ptr<reputation::Service> Svc = reputation::New(Repo, {reputation::WithClock([] { return FixedNow; })});

  // Records a failure if the call errors and then yields nullopt, so an unexpected error also
  // shows up as nothing in force.
  std::optional<d::ReputationEntry> Resolve(std::string_view recipient,
                                            d::SenderID sender = {"a@example.org", "example.org"}) {
    auto r = Svc->Resolve(base::Context(), sender, recipient);
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::nullopt;
  }
};

}  // namespace

TEST(ReputationResolve, ScopeAndExpiryFilter) {
  struct Case {
    std::string Name;
    d::ReputationEntry E;
    std::string Recipient;
    bool InForce;
  };
  auto expiring = [](Time t) {
    auto e = Entry(1, "deny", "global");
    e.ExpiresAt = t;
    return e;
  };
  std::vector<Case> cases = {
      {"global at MAIL", Entry(1, "deny", "global"), "", true},
      {"global at RCPT", Entry(1, "deny", "global"), "bob@example.com", true},
      {"recipient entry with empty value at MAIL", Entry(1, "deny", "recipient", ""), "", false},
      {"recipient_domain entry with empty value at MAIL", Entry(1, "deny", "recipient_domain", ""), "", false},
      {"recipient_domain with empty value, recipient without domain", Entry(1, "deny", "recipient_domain", ""), "bob@",
       false},
      {"recipient exact", Entry(1, "deny", "recipient", "Bob@Example.COM"), "Bob@Example.COM", true},
      {"lower-case recipient entry, capitalised recipient", Entry(1, "deny", "recipient", "bob@example.com"),
       "Bob@Example.COM", true},
      {"capitalised recipient entry, recipient spelled otherwise", Entry(1, "deny", "recipient", "Bob@Example.COM"),
       "bob@example.com", false},
      {"recipient entry of another address", Entry(1, "deny", "recipient", "bob@example.com"), "BOBBY@Example.COM",
       false},
      {"recipient_domain lower matches capitalised recipient", Entry(1, "deny", "recipient_domain", "example.com"),
       "Bob@Example.COM", true},
      {"recipient_domain stored with capitals never applies", Entry(1, "deny", "recipient_domain", "Example.COM"),
       "Bob@Example.COM", false},
      {"recipient_domain after the last @", Entry(1, "deny", "recipient_domain", "c.example"), "a@b@c.example", true},
      {"unknown scope kind", Entry(1, "deny", "tenant", ""), "bob@example.com", false},
      {"empty scope kind", Entry(1, "deny", "", ""), "", false},
      {"expires exactly now", expiring(FixedNow), "", false},
      {"expires a nanosecond later", expiring(FixedNow.Add(1ns)), "", true},
      {"expired a nanosecond ago", expiring(FixedNow.Add(-1ns)), "", false},
      {"expiry compared as instant across zones", expiring(FixedNow.InOffset(3600)), "", false},
  };
  for (const auto& c : cases) {
    // A fresh Fixture for each case keeps one case's entries and lookup count out of the next.
    Fixture f;
    f.Repo->Entries = {c.E};
    auto got = f.Resolve(c.Recipient);
    EXPECT_EQ(got.has_value(), c.InForce) << c.Name;
  }
}

// An empty repository gives a successful result that holds no entry, even with an empty sender and
// recipient.
TEST(ReputationResolve, NothingInForceIsNotAnError) {
  Fixture f;
  auto r = f.Svc->Resolve(base::Context(), {"", ""}, "");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
}

// Sender and recipient reach Lookup exactly as given, without the case folding that scope matching
// uses.
TEST(ReputationResolve, PassesSenderAndRecipientToLookup) {
  Fixture f;
  f.Resolve("Bob@Example.COM", {"Alice@Example.ORG", "example.org"});
  EXPECT_EQ(f.Repo->LastSender.Address, "Alice@Example.ORG");
  EXPECT_EQ(f.Repo->LastSender.Domain, "example.org");
  EXPECT_EQ(f.Repo->LastRecipient, "Bob@Example.COM");
}

// In each pair, loser and winner differ on one key and tie on every earlier one. The keys, most
// significant first, are: scope (recipient, then recipient_domain, then global), source rank
// (human, then llm, then auto, with unknown ranked as auto), confidence, update instant, larger
// ID, and then the bytes of the scope value, the verdict and the source.
TEST(ReputationResolve, Precedence) {
  const Time t1 = Time::FromUnix(1000), t2 = Time::FromUnix(1000, 1);
  struct Case {
    std::string Name;
    d::ReputationEntry Loser, Winner;
  };
  auto with_type = [](d::ReputationEntry e, std::string type) {
    e.SubjectType = qvtest::As<d::SubjectType>(type);
    return e;
  };
  // Worked example for the update-time case: both entries fall on unix second 8200 and the winner
  // is one step later. Their offsets of +3600 and -3600 would put the loser's wall-clock time two
  // hours ahead, so only a comparison of instants picks the winner.
  std::vector<Case> cases = {
      {"scope before source", Entry(1, "deny", "global", "", "human", 1.0),
       Entry(2, "allow", "recipient", "bob@example.com", "auto", 0.5)},
      {"recipient over recipient_domain", Entry(9, "deny", "recipient_domain", "example.com", "human", 1.0, t2),
       Entry(1, "allow", "recipient", "bob@example.com", "auto", 0.1, t1)},
      {"recipient_domain over global", Entry(9, "deny", "global", "", "human", 1.0, t2),
       Entry(1, "allow", "recipient_domain", "example.com", "auto", 0.1, t1)},
      {"human over llm", Entry(9, "deny", "global", "", "llm", 1.0, t2),
       Entry(1, "allow", "global", "", "human", 0.1, t1)},
      {"llm over auto", Entry(9, "deny", "global", "", "auto", 1.0, t2),
       Entry(1, "allow", "global", "", "llm", 0.1, t1)},
      {"unknown source ranks as auto, confidence decides", Entry(9, "deny", "global", "", "operator", 0.5, t2),
       Entry(1, "allow", "global", "", "auto", 0.6, t1)},
      {"confidence", Entry(9, "deny", "global", "", "human", 0.9, t2),
       Entry(1, "allow", "global", "", "human", 1.0, t1)},
      {"later update wins, verdict plays no part", Entry(9, "deny", "global", "", "human", 1.0, t1),
       Entry(1, "allow", "global", "", "human", 1.0, t2)},
      {"update times compared as instants",
       Entry(9, "deny", "global", "", "human", 1.0, Time::FromUnix(1000 + 7200, 0, 3600)),
       Entry(1, "allow", "global", "", "human", 1.0, Time::FromUnix(1000 + 7200, 1, -3600))},
      {"equal update: larger id", Entry(1, "deny", "global", "", "human", 1.0, t1),
       Entry(2, "allow", "global", "", "human", 1.0, t1)},
      {"domain entry and address entry compete on the same keys", with_type(Entry(1, "deny", "global"), "address"),
       with_type(Entry(2, "allow", "global"), "domain")},
      {"same id: scope value bytes", Entry(5, "deny", "global", "a", "human", 1.0, t1),
       Entry(5, "deny", "global", "b", "human", 1.0, t1)},
      {"same id: verdict bytes", Entry(5, "allow", "global", "", "human", 1.0, t1),
       Entry(5, "deny", "global", "", "human", 1.0, t1)},
      {"same id: source bytes", Entry(5, "deny", "global", "", "auto", 1.0, t1),
       Entry(5, "deny", "global", "", "zzz", 1.0, t1)},
  };
  for (const auto& c : cases) {
    // Less(a, b) holds when a ranks below b; checking both directions shows the order is strict
    // for each pair.
    EXPECT_TRUE(reputation::Less(c.Loser, c.Winner)) << c.Name;
    EXPECT_FALSE(reputation::Less(c.Winner, c.Loser)) << c.Name;
    // Resolution picks the winner whatever the repository's order.
    for (bool winner_first : {true, false}) {
      Fixture f;
      f.Repo->Entries = winner_first ? std::vector{c.Winner, c.Loser} : std::vector{c.Loser, c.Winner};
      auto got = f.Resolve("bob@example.com");
      ASSERT_TRUE(got.has_value()) << c.Name;
      EXPECT_EQ(got->ID, c.Winner.ID) << c.Name;
      // In the same-id cases the ID cannot tell the entries apart, so verdict, source and scope
      // are compared as well.
      EXPECT_EQ(got->Verdict, c.Winner.Verdict) << c.Name;
      EXPECT_EQ(got->Source, c.Winner.Source) << c.Name;
      EXPECT_EQ(got->Scope, c.Winner.Scope) << c.Name;
    }
  }
}

// Scope value bytes must compare as unsigned; as signed char, a byte of 0x80 or more would be
// negative and sort before a.
TEST(ReputationResolve, ByteOrderIsUnsigned) {
  auto a = Entry(5, "deny", "global", "a");
  auto b = Entry(5, "deny", "global", "\xc3\xa9");  // é sorts after every ASCII byte
  EXPECT_TRUE(reputation::Less(a, b));
  EXPECT_FALSE(reputation::Less(b, a));
}

// Evidence is not a ranking key, so a and b tie on every key. The entry met first in repository
// order is kept, which means the best entry is replaced only on a strict Less.
TEST(ReputationResolve, FullTieKeepsTheFirst) {
  auto a = Entry(5, "deny", "global");
  a.Evidence = "first";
  auto b = a;
  b.Evidence = "second";
  Fixture f;
  f.Repo->Entries = {a, b};
  auto got = f.Resolve("");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Evidence, "first");
}

// One repository serves three calls. For bob, the recipient allow is in scope and beats the global
// deny despite its lower source and confidence. For carol it is out of scope, and at MAIL
// recipient entries never apply, so both of those calls get the global deny.
TEST(ReputationResolve, ScopedAllowForItsRecipientGlobalDenyForOthers) {
  Fixture f;
  f.Repo->Entries = {Entry(1, "deny", "global", "", "human", 1.0),
                     Entry(2, "allow", "recipient", "bob@example.com", "auto", 0.5)};
  auto for_bob = f.Resolve("bob@example.com");
  ASSERT_TRUE(for_bob.has_value());
  EXPECT_EQ(for_bob->ID, 2);
  auto for_carol = f.Resolve("carol@example.com");
  ASSERT_TRUE(for_carol.has_value());
  EXPECT_EQ(for_carol->ID, 1);
  auto at_mail = f.Resolve("");
  ASSERT_TRUE(at_mail.has_value());
  EXPECT_EQ(at_mail->ID, 1);
}

// Expiry is applied before ranking: the recipient entry would win on scope, but it expires exactly
// at FixedNow, so it is dropped and the global entry is chosen.
TEST(ReputationResolve, ExpiredWinnerFallsBackToNextEntry) {
  Fixture f;
  auto scoped = Entry(2, "allow", "recipient", "bob@example.com");
  scoped.ExpiresAt = FixedNow;
  f.Repo->Entries = {scoped, Entry(1, "deny", "global")};
  auto got = f.Resolve("bob@example.com");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ID, 1);
}

// Each Resolve reads the repository again, so changes to Entries show at once and Lookups reaches
// 3.
TEST(ReputationResolve, EveryCallReadsTheRepository) {
  Fixture f;
  EXPECT_FALSE(f.Resolve("").has_value());
  f.Repo->Entries = {Entry(1, "deny", "global")};
  EXPECT_TRUE(f.Resolve("").has_value());
  f.Repo->Entries.clear();
  EXPECT_FALSE(f.Resolve("").has_value());
  EXPECT_EQ(f.Repo->Lookups, 3);
}

// The repository's error comes back with its text and kind intact, even though Entries holds an
// entry in force.
TEST(ReputationResolve, LookupErrorReturnedUnchanged) {
  Fixture f;
  f.Repo->Entries = {Entry(1, "deny", "global")};
  f.Repo->LookupErr = base::Error("context deadline exceeded", base::ErrorKind::DeadlineExceeded);
  auto r = f.Svc->Resolve(base::Context(), {"a@example.org", "example.org"}, "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "context deadline exceeded");
  EXPECT_TRUE(r.error().Is(base::ErrorKind::DeadlineExceeded));
}

// Without WithClock the service reads the system clock: an expiry at unix 1000 has passed, while
// one an hour after Time::Now is still in force.
TEST(ReputationResolve, DefaultClockIsTheSystemClock) {
  auto repo = std::make_shared<FakeRepo>();
  auto svc = reputation::New(repo);
  auto past = Entry(1, "deny", "global");
  past.ExpiresAt = Time::FromUnix(1000);
  auto future = Entry(2, "deny", "global");
  future.ExpiresAt = Time::Now().Add(std::chrono::hours(1));
  repo->Entries = {past, future};
  auto r = svc->Resolve(base::Context(), {"a@example.org", "example.org"}, "");
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ((*r)->ID, 2);
}

// Set hands the entry to Upsert as given, ID 0 included, and returns the repository's stored
// version rather than its input, so the ID and timestamps the repository assigned reach the
// caller.
TEST(ReputationSet, ReturnsWhatTheRepositoryStored) {
  Fixture f;
  auto in = Entry(0, "allow", "global");
  auto stored = in;
  stored.ID = 42;
  stored.CreatedAt = Time::FromUnix(5);
  stored.UpdatedAt = Time::FromUnix(6);
  f.Repo->UpsertResult = stored;
  auto r = f.Svc->Set(base::Context(), in);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->ID, 42);
  EXPECT_EQ(r->CreatedAt, Time::FromUnix(5));
  ASSERT_EQ(f.Repo->Upserted.size(), 1u);
  EXPECT_EQ(f.Repo->Upserted[0].ID, 0);
  EXPECT_EQ(f.Repo->Upserted[0].Verdict, "allow");

  // A failing Upsert is returned unchanged, with both its text and its error kind.
  f.Repo->UpsertResult = base::Fail("duplicate key", base::ErrorKind::Constraint);
  auto e = f.Svc->Set(base::Context(), in);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Text(), "duplicate key");
  EXPECT_TRUE(e.error().Is(base::ErrorKind::Constraint));
}
