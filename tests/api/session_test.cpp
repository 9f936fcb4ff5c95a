// Sessions, limiters, tokens and the small shared helpers.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "api/session.hpp"
#include "http/http.hpp"

namespace quorvane::api {
namespace {

using namespace std::chrono_literals;

const base::Time T0 = base::Time::FromUnix(1767225600);  // 2026-01-01T00:00:00Z

TEST(RateLimiter, SlidingWindow) {
  RateLimiter l(10, 1h, 100000);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(l.Allow("k", T0.Add(i * 1min))) << i;
  EXPECT_FALSE(l.Allow("k", T0.Add(30min)));
  EXPECT_TRUE(l.Over("k", T0.Add(30min)));
  // A refused hit is not recorded, so it does not push the reopening back.
  EXPECT_FALSE(l.Allow("k", T0.Add(59min)));
  EXPECT_EQ(l.Hits("k"), 10u);
  // Exactly one window after the first hit, that hit no longer counts.
  EXPECT_FALSE(l.Over("k", T0.Add(1h)));
  EXPECT_TRUE(l.Allow("k", T0.Add(1h)));
  EXPECT_FALSE(l.Allow("k", T0.Add(1h)));
  // Other keys are separate.
  EXPECT_TRUE(l.Allow("other", T0));
}

TEST(RateLimiter, OverRecordsNothingAndDropsStaleKeys) {
  RateLimiter l(5, 15min, 100000);
  EXPECT_FALSE(l.Over("never", T0));
  EXPECT_EQ(l.Keys(), 0u);
  EXPECT_TRUE(l.Allow("k", T0));
  EXPECT_FALSE(l.Over("k", T0.Add(1min)));
  EXPECT_EQ(l.Hits("k"), 1u);
  EXPECT_FALSE(l.Over("k", T0.Add(15min)));
  EXPECT_EQ(l.Keys(), 0u);
}

TEST(RateLimiter, SweepKeepsKeysWithHitsInTheWindow) {
  RateLimiter l(5, 15min, 100000);
  l.Allow("old", T0);
  l.Allow("mixed", T0);
  l.Allow("mixed", T0.Add(10min));
  l.Sweep(T0.Add(15min));
  EXPECT_EQ(l.Keys(), 1u);
  EXPECT_EQ(l.Hits("mixed"), 2u);  // kept as it is
  EXPECT_EQ(l.Hits("old"), 0u);
}

TEST(RateLimiter, KeyCap) {
  RateLimiter l(3, 1h, 1000);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(l.Allow("k" + std::to_string(i), T0.Add(i * 1ms)));
  // Full: a new key is counted, in place of the key whose last hit is oldest.
  EXPECT_TRUE(l.Allow("new", T0.Add(1min)));
  EXPECT_EQ(l.Keys(), 1000u);
  EXPECT_EQ(l.Hits("k0"), 0u);
  EXPECT_EQ(l.Hits("new"), 1u);
  // A key with hits in the window goes on up to its limit, and a recent hit
  // keeps it from being the next to go.
  EXPECT_TRUE(l.Allow("k1", T0.Add(1min)));
  EXPECT_TRUE(l.Allow("k1", T0.Add(1min)));
  EXPECT_FALSE(l.Allow("k1", T0.Add(1min)));
  EXPECT_TRUE(l.Allow("newer", T0.Add(2min)));
  EXPECT_EQ(l.Hits("k1"), 3u);
  EXPECT_EQ(l.Hits("k2"), 0u);
  EXPECT_EQ(l.Keys(), 1000u);
}

// Floods from many addresses must neither stop the count of a newcomer nor
// lock every newcomer out: each table is flooded well past its cap.
TEST(RateLimiter, AFloodedTableKeepsCountingAndLetsNewcomersIn) {
  constexpr size_t Cap = 100000;
  struct Case {
    const char* Name;
    int64_t Max;
    base::Duration Window;
    int FloodKeys;  // each flooding key uses up its whole limit
  } cases[] = {
      {"operator failures", 5, 15min, 120000},
      {"sign-in requests", 10, 1h, 110000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    RateLimiter l(c.Max, c.Window, Cap);
    base::Time t = T0;
    for (int k = 0; k < c.FloodKeys; ++k) {
      t = t.Add(1ms);
      for (int64_t i = 0; i < c.Max; ++i) l.Allow("ip:flood" + std::to_string(k), t);
    }
    EXPECT_EQ(l.Keys(), Cap);
    // A newcomer is let in, and its hits are counted up to the limit.
    t = t.Add(1ms);
    for (int64_t i = 0; i < c.Max; ++i) EXPECT_TRUE(l.Allow("ip:newcomer", t)) << i;
    EXPECT_FALSE(l.Allow("ip:newcomer", t));
    EXPECT_TRUE(l.Over("ip:newcomer", t));
    // The flood goes on; the newcomer's recent entry is not the one to go.
    for (int k = 0; k < 1000; ++k) l.Allow("ip:more" + std::to_string(k), t.Add(1s));
    EXPECT_TRUE(l.Over("ip:newcomer", t.Add(1s)));
    EXPECT_LE(l.Keys(), Cap);
  }
}

TEST(RateLimiter, TakeChecksAndCountsTogether) {
  RateLimiter l(2, 15min, 100000);
  EXPECT_TRUE(l.Take({"a", "b"}, T0));
  EXPECT_EQ(l.Hits("a"), 1u);
  EXPECT_EQ(l.Hits("b"), 1u);
  EXPECT_TRUE(l.Allow("b", T0));
  // "b" is full: nothing is recorded under either key.
  EXPECT_FALSE(l.Take({"a", "b"}, T0.Add(1s)));
  EXPECT_FALSE(l.AllowAll({"a", "b"}, T0.Add(1s)));
  EXPECT_EQ(l.Hits("a"), 1u);
  EXPECT_EQ(l.Hits("b"), 2u);
  // A success gives its hit back; a hit that is not there changes nothing.
  l.Settle({"b"}, T0, true);
  EXPECT_EQ(l.Hits("b"), 1u);
  l.Settle({"b"}, T0.Add(5s), true);
  EXPECT_EQ(l.Hits("b"), 1u);
  l.Settle({"a"}, T0, true);
  EXPECT_EQ(l.Keys(), 1u);  // a key left without hits goes
  l.Settle({"missing"}, T0, true);
  // A failure keeps its hit.
  EXPECT_TRUE(l.Take({"c"}, T0));
  l.Settle({"c"}, T0, false);
  EXPECT_EQ(l.Hits("c"), 1u);

  // Parallel takers of one key: exactly max pass.
  RateLimiter p(5, 15min, 100000);
  std::atomic<int> passed{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 32; ++t)
    ts.emplace_back([&, t] {
      if (p.Take({"op-ip:x", "op-user:" + std::to_string(t % 3)}, T0)) passed.fetch_add(1);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(passed.load(), 5);
  EXPECT_EQ(p.Hits("op-ip:x"), 5u);
}

// A key at its limit only through attempts in flight waits for them: hits
// given back let it through, hits kept as failures refuse it.
TEST(RateLimiter, TakeWaitsForAttemptsInFlight) {
  struct Case {
    const char* Name;
    bool FirstSucceed;
    bool Passes;
  } cases[] = {{"the attempts in flight succeed", true, true}, {"they fail", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    RateLimiter l(2, 15min, 100000);
    ASSERT_TRUE(l.Take({"ip", "user"}, T0));
    ASSERT_TRUE(l.Take({"ip", "user"}, T0));
    EXPECT_FALSE(l.Take({"ip", "user"}, T0));  // no waiting asked for
    std::atomic<bool> done{false};
    bool passed = false;
    std::thread waiter([&] {
      passed = l.Take({"ip", "user"}, T0, std::chrono::steady_clock::now() + 60s);
      done = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(done.load());  // still waiting
    l.Settle({"ip", "user"}, T0, c.FirstSucceed);
    l.Settle({"ip", "user"}, T0, c.FirstSucceed);
    waiter.join();
    EXPECT_EQ(passed, c.Passes);
    EXPECT_EQ(l.Hits("ip"), c.Passes ? 1u : 2u);
  }
  // Failures already settled refuse at once, without waiting.
  RateLimiter l(1, 15min, 100000);
  l.Allow("ip", T0);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(l.Take({"ip"}, T0, t0 + 60s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  // The wait ends at the time given.
  ASSERT_TRUE(l.Take({"other"}, T0));
  EXPECT_FALSE(l.Take({"other"}, T0, std::chrono::steady_clock::now() + 20ms));
}

// Calls that wait under one key, the client's or the account's, are a few
// at most: the next one is refused at once, while the waiting ones and other
// keys go on as before.
TEST(RateLimiter, AFewCallsWaitUnderOneKey) {
  struct Case {
    const char* Name;
    std::function<std::vector<std::string>(int)> Keys;  // the call's two keys
    std::string Shared;
  } cases[] = {
      {"one client, many accounts",
       [](int i) {
         return std::vector<std::string>{"ip", "user" + std::to_string(i)};
       },
       "ip"},
      {"one account, many clients",
       [](int i) {
         return std::vector<std::string>{"ip" + std::to_string(i), "user"};
       },
       "user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    RateLimiter l(2, 15min, 100000);
    auto take = [&](int i, std::optional<std::chrono::steady_clock::time_point> until) {
      const auto k = c.Keys(i);
      return l.Take({k[0], k[1]}, T0, until);
    };
    ASSERT_TRUE(take(0, std::nullopt));
    ASSERT_TRUE(take(1, std::nullopt));
    const auto far = std::chrono::steady_clock::now() + 120s;
    std::atomic<int> ended{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < RateLimiter::MaxWaiting; ++i) {
      waiters.emplace_back([&, i] {
        EXPECT_FALSE(take(10 + i, far));
        ended.fetch_add(1);
      });
    }
    for (auto t = std::chrono::steady_clock::now(); l.Waiting(c.Shared) < RateLimiter::MaxWaiting;) {
      ASSERT_LT(std::chrono::steady_clock::now() - t, 30s) << l.Waiting(c.Shared);
      std::this_thread::sleep_for(5ms);
    }
    // One more is refused without waiting for anything.
    std::atomic<bool> refused{false}, done{false};
    std::thread extra([&] {
      refused = !take(100, far);
      done = true;
    });
    for (auto t = std::chrono::steady_clock::now(); !done && std::chrono::steady_clock::now() - t < 20s;)
      std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(done.load());
    EXPECT_EQ(ended.load(), 0);  // the others still wait
    EXPECT_TRUE(l.Take({"elsewhere"}, T0, far));
    // The attempts in flight fail: every waiter is refused, and none is left.
    l.Settle({c.Keys(0)[0], c.Keys(0)[1]}, T0, false);
    l.Settle({c.Keys(1)[0], c.Keys(1)[1]}, T0, false);
    extra.join();
    for (auto& t : waiters) t.join();
    EXPECT_TRUE(refused.load());
    EXPECT_EQ(l.Waiting(c.Shared), 0);
    EXPECT_EQ(l.Hits(c.Shared), 2u);
  }
}

// A full table drops keys below their limit, oldest last hit first, before
// any key at its limit; so a flood of fresh keys, however large, cannot
// flush a count that holds someone back.
TEST(RateLimiter, KeysAtTheirLimitOutliveFloodsOfFreshKeys) {
  constexpr size_t Cap = 1000;
  RateLimiter l(5, 15min, Cap);
  base::Time t = T0;
  for (int i = 0; i < 5; ++i) l.Allow("op-user:alice", t);
  // Many times the table's size in keys of one hit each.
  for (int k = 0; k < 20 * static_cast<int>(Cap); ++k) {
    t = t.Add(1ms);
    l.Allow("op-user:fresh" + std::to_string(k), t);
  }
  EXPECT_TRUE(l.Over("op-user:alice", t));
  EXPECT_EQ(l.Keys(), Cap);
  // Keys at their limit from a flood fill the table all but one place...
  for (int k = 0; k < static_cast<int>(Cap) - 2; ++k) {
    t = t.Add(1ms);
    for (int i = 0; i < 5; ++i) l.Allow("op-ip:flood" + std::to_string(k), t);
  }
  for (int k = 0; k < 100; ++k) l.Allow("op-user:more" + std::to_string(k), t.Add(1s));
  EXPECT_TRUE(l.Over("op-user:alice", t.Add(1s)));
  // ...and only more of them than the table holds push the oldest out.
  for (int i = 0; i < 5; ++i) l.Allow("op-ip:last", t.Add(2s));
  for (int i = 0; i < 5; ++i) l.Allow("op-ip:after", t.Add(2s));
  EXPECT_FALSE(l.Over("op-user:alice", t.Add(2s)));
  EXPECT_TRUE(l.Over("op-ip:flood0", t.Add(2s)));
  EXPECT_LE(l.Keys(), Cap);

  // A key whose oldest hit has left the window is below its limit again and
  // goes before the keys still at theirs.
  RateLimiter w(2, 15min, 3);
  w.Allow("old", T0);
  w.Allow("old", T0.Add(10min));
  w.Allow("full", T0.Add(1min));
  w.Allow("full", T0.Add(1min));
  w.Allow("open", T0.Add(14min));
  w.Allow("new", T0.Add(15min + 1s));  // "old" is down to one hit, older than "open"'s
  EXPECT_EQ(w.Hits("old"), 0u);
  EXPECT_EQ(w.Hits("open"), 1u);
  EXPECT_TRUE(w.Over("full", T0.Add(15min + 1s)));
  w.Sweep(T0.Add(16min + 1s));  // "full" has left the window whole
  EXPECT_EQ(w.Keys(), 2u);
}

TEST(RateLimiter, LongKeysAreCountedApart) {
  RateLimiter l(2, 1h, 100);
  const std::string a = "addr:" + std::string(1 << 20, 'x') + "@a.test";
  const std::string b = "addr:" + std::string(1 << 20, 'x') + "@b.test";
  EXPECT_TRUE(l.Allow(a, T0));
  EXPECT_TRUE(l.Allow(a, T0));
  EXPECT_FALSE(l.Allow(a, T0));
  EXPECT_TRUE(l.Allow(b, T0));
  EXPECT_EQ(l.Hits(a), 2u);
  EXPECT_EQ(l.Hits(b), 1u);
  EXPECT_EQ(l.Keys(), 2u);
}

TEST(RateLimiter, SweepAfterReleaseAndFlood) {
  RateLimiter l(5, 15min, 3);
  l.Allow("a", T0);
  l.Allow("a", T0.Add(10min));
  l.Allow("b", T0.Add(1min));
  l.Settle({"a"}, T0.Add(10min), true);  // "a" is back to its first hit only
  l.Allow("c", T0.Add(2min));
  l.Allow("d", T0.Add(3min));  // full: "a" (last hit at T0) goes
  EXPECT_EQ(l.Hits("a"), 0u);
  l.Sweep(T0.Add(16min + 1s));
  EXPECT_EQ(l.Keys(), 2u);
  EXPECT_EQ(l.Hits("c"), 1u);
  EXPECT_EQ(l.Hits("d"), 1u);
}

TEST(RateLimiter, ConcurrentHitsLoseNoUpdates) {
  RateLimiter l(500, 1h, 100000);
  std::atomic<int> allowed{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 64; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (l.Allow("shared", T0)) allowed.fetch_add(1);
        l.Allow("own" + std::to_string(t), T0);
        l.Over("shared", T0);
        if (i % 10 == 0) l.Sweep(T0);
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(allowed.load(), 500);
  EXPECT_EQ(l.Hits("shared"), 500u);
  for (int t = 0; t < 64; ++t) EXPECT_EQ(l.Hits("own" + std::to_string(t)), 50u);
}

TEST(SessionStore, LifeOfASession) {
  SessionStore s(45min);
  std::string tok = s.Create(SessionKind::Recipient, "bob@example.test", std::nullopt, T0);
  auto got = s.Get(tok, T0.Add(44min));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Subject, "bob@example.test");
  EXPECT_EQ(got->Expires, T0.Add(45min));
  EXPECT_FALSE(s.Get("unknown", T0));
  // At exactly the expiry it is gone, and removed.
  EXPECT_FALSE(s.Get(tok, T0.Add(45min)));
  EXPECT_EQ(s.Size(), 0u);

  std::string a = s.Create(SessionKind::Recipient, "a@x.test", std::nullopt, T0);
  std::string b = s.Create(SessionKind::Recipient, "b@x.test", std::nullopt, T0.Add(10min));
  s.Reap(T0.Add(45min));  // a's expiry is at this instant
  EXPECT_FALSE(s.Get(a, T0));
  EXPECT_TRUE(s.Get(b, T0.Add(45min)));
  s.Destroy(b);
  s.Destroy(b);  // unknown: no error
  EXPECT_EQ(s.Size(), 0u);
}

TEST(SessionStore, ConcurrentUse) {
  SessionStore s(45min);
  std::vector<std::thread> ts;
  std::atomic<int> found{0};
  for (int t = 0; t < 64; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::string tok = s.Create(SessionKind::Recipient, "u" + std::to_string(t), std::nullopt, T0);
        if (s.Get(tok, T0.Add(1min))) found.fetch_add(1);
        if (i % 2) s.Destroy(tok);
        if (i % 5 == 0) s.Reap(T0);
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(found.load(), 64 * 20);
  EXPECT_EQ(s.Size(), 64u * 10);
}

TEST(Tokens, FormAndHash) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string t = RandomToken();
    ASSERT_EQ(t.size(), 43u);
    for (char c : t) ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(HashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HashToken("").size(), 64u);
}

TEST(Helpers, ClientIPAndEmailDomain) {
  struct {
    const char* Remote;
    const char* Ip;
  } addrs[] = {{"192.0.2.1:5555", "192.0.2.1"},
               {"[2001:db8::1]:443", "2001:db8::1"},
               {"[::1]:1", "::1"},
               {"[2001:db8::2]", "2001:db8::2"},  // no port: brackets removed
               {"2001:db8::3", "2001:db8::3"},
               {"unix", "unix"}};
  for (const auto& a : addrs) {
    http::Request req;
    req.RemoteAddr = a.Remote;
    req.Headers.Add("X-Forwarded-For", "203.0.113.9");  // never consulted
    EXPECT_EQ(ClientIP(req), a.Ip) << a.Remote;
  }
  // The limiters count an IPv6 client by its /64, any other by its address.
  struct {
    const char* Remote;
    const char* Key;
  } keys[] = {{"192.0.2.1:5555", "192.0.2.1"},
              {"[2001:db8:1:2:aaaa::1]:443", "2001:db8:1:2::/64"},
              {"[2001:db8:1:2:ffff:ffff:ffff:ffff]:443", "2001:db8:1:2::/64"},
              {"[2001:db8:1:3::1]:443", "2001:db8:1:3::/64"},
              {"[::ffff:192.0.2.7]:25", "::ffff:192.0.2.7"},
              {"unix", "unix"}};
  for (const auto& k : keys) {
    http::Request req;
    req.RemoteAddr = k.Remote;
    EXPECT_EQ(LimiterClientKey(req), k.Key) << k.Remote;
  }
  EXPECT_EQ(EmailDomain("  Bob@Example.TEST \t"), "example.test");
  EXPECT_EQ(EmailDomain("a@b@Sub.Example"), "sub.example");
  EXPECT_EQ(EmailDomain("bob@"), "");
  EXPECT_EQ(EmailDomain("bob"), "");
}

// The mailbox an address reaches, as the mail system splits off an address
// extension.
TEST(Helpers, MailboxOf) {
  struct {
    const char* Address;
    const char* Delimiters;
    const char* Mailbox;
  } cases[] = {
      {"carol+news@example.org", "+", "carol@example.org"},
      {"Carol+News+More@Example.org", "+", "carol@example.org"},  // the first delimiter ends it
      {"carol@example.org", "+", "carol@example.org"},
      {"carol+@example.org", "+", "carol@example.org"},
      {"+carol@example.org", "+", "+carol@example.org"},  // nothing before it: not split
      {"carol-news@example.org", "+", "carol-news@example.org"},
      {"carol-news@example.org", "+-", "carol@example.org"},  // each character a delimiter
      {"carol+a-b@example.org", "-+", "carol@example.org"},
      {"carol+news@example.org", "", "carol+news@example.org"},  // none
      {"a+b@c+d@example.org", "+", "a@example.org"},             // the local part ends at the last "@"
      {"carol+news", "+", "carol+news"},                         // no "@": no mailbox to reach
      {"j\xC3\xB6rg\xC2\xA7x@example.org", "\xC2\xA7", "j\xC3\xB6rg@example.org"},  // characters, not bytes
      {"j\xC3\xB6rg@example.org", "\xC3\x80", "j\xC3\xB6rg@example.org"},           // U+00C0 is not part of U+00F6
  };
  for (const auto& c : cases) EXPECT_EQ(MailboxOf(c.Address, c.Delimiters), c.Mailbox) << c.Address;
}

TEST(Cookies, SessionCookieAttributes) {
  http::Response res;
  SetSessionCookie(res, "tok-_1", base::Time::FromUnix(1740821400, 0, 3600));
  EXPECT_EQ(res.Headers.Get("Set-Cookie"),
            "quorvane_session=tok-_1; Path=/; Expires=Sat, 01 Mar 2025 09:30:00 GMT; HttpOnly; Secure; SameSite=Lax");
  http::Response out;
  ClearSessionCookie(out);
  EXPECT_EQ(out.Headers.Get("Set-Cookie"), "quorvane_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
  EXPECT_EQ(base::FormatHttpDate(base::Time::FromUnix(0)), "Thu, 01 Jan 1970 00:00:00 GMT");

  http::Request req;
  req.Headers.Add("Cookie", "a=1; quorvane_session=bad\\value; b=2");
  req.Headers.Add("Cookie", "quorvane_session=good");
  EXPECT_EQ(ReadCookie(req, "quorvane_session"), "good");
  EXPECT_EQ(ReadCookie(req, "b"), "2");
  EXPECT_EQ(ReadCookie(req, "missing"), "");
}

}  // namespace
}  // namespace quorvane::api
