/*
 * Tests Load and Defaults, which turn a YAML file into a Config. Per these tests, Load expands
 * environment references over the raw text before parsing, and then decodes onto the defaults.
 * Unknown keys are ignored, null keeps the prior value, and wrong types fail the whole load.
 * LoadText writes the text to a scratch directory first, and MustLoad wraps it for texts that must
 * load. The tests cover durations, error texts, merge keys, and lists that DecodeYaml replaces in
 * place.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/config.hpp"
#include "support/files.hpp"

namespace quorvane::config {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The scratch directory is removed when this returns; Load has finished reading by then, so only
// the Result leaves.
base::Result<Config> LoadText(const std::string& text) {
  qvtest::Scratch dir;
  return Load(dir.Write("quorvane.yaml", text).string());
}

// Uses EXPECT so the calling test goes on; on failure it returns Config{} and the caller's checks
// still run against that.
Config MustLoad(const std::string& text) {
  auto r = LoadText(text);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return r ? *r : Config{};
}

// Pins every default; a changed default must also change here, and in the example file, which
// ExampleFileHoldsTheDefaults compares whole.
TEST(Defaults, EveryKey) {
  Config c = Defaults();
  EXPECT_EQ(c.Milter.Network, "tcp");
  EXPECT_EQ(c.Milter.Address, ":8893");
  EXPECT_EQ(c.Milter.ReadTimeout, 30s);
  EXPECT_EQ(c.Milter.FailMode, "tempfail");
  EXPECT_EQ(c.Postgres.DSN, "");
  EXPECT_EQ(c.Postgres.MaxOpenConns, 10);
  EXPECT_EQ(c.Postgres.MaxIdleConns, 5);
  EXPECT_EQ(c.Postgres.ConnMaxLifetime, 1h);
  EXPECT_EQ(c.LLM.Provider, "mistral");
  EXPECT_EQ(c.LLM.Model, "");
  EXPECT_EQ(c.LLM.Endpoint, "");
  EXPECT_EQ(c.LLM.APIKeyEnv, "");
  EXPECT_EQ(c.LLM.Timeout, 30s);
  EXPECT_EQ(c.LLM.RateLimit, 60);
  EXPECT_EQ(c.LLM.MaxSignatures, 10);
  EXPECT_EQ(c.LLM.MaxPassSignatures, 20);
  EXPECT_EQ(c.LLM.MaxEnabledSignatures, 50);
  EXPECT_EQ(c.Embed.Provider, "local");
  EXPECT_EQ(c.Embed.Dimensions, 768);
  EXPECT_EQ(c.Embed.Timeout, 30s);
  EXPECT_FALSE(c.Embed.Enabled);
  EXPECT_TRUE(c.IMAP.Accounts.empty());
  // 512 << 20 is 536870912 bytes, 512 MiB.
  EXPECT_EQ(c.IMAP.MaxCorpusBytes, 512 << 20);
  EXPECT_EQ(c.Greylist.MinDelay, 1min);
  EXPECT_EQ(c.Greylist.RetryWindow, 8h);
  // 864 hours is 36 days.
  EXPECT_EQ(c.Greylist.TTL, 864h);
  EXPECT_EQ(c.Greylist.AutoAllowAfter, 3);
  EXPECT_EQ(c.Policy.TagThreshold, 5.0);
  EXPECT_EQ(c.Policy.QuarantineThreshold, 9.0);
  EXPECT_EQ(c.Policy.SubjectTagPrefix, "[SPAM] ");
  EXPECT_TRUE(c.Policy.DomainOverrides.empty());
  EXPECT_EQ(c.Web.Listen, ":8080");
  EXPECT_EQ(c.Web.LDAP.URL, "");
  EXPECT_EQ(c.Web.LDAP.AdminGroup, "");
  EXPECT_EQ(c.Web.LDAP.Timeout, 10s);
  EXPECT_EQ(c.Web.MagicLinkTTL, 15min);
  EXPECT_EQ(c.Web.SessionTTL, 45min);
  EXPECT_EQ(c.Web.OutboundMailer, "sendmail");
  EXPECT_EQ(c.Web.OutboundSMTPAddr, "localhost:25");
  EXPECT_EQ(c.Web.RateLimitPerHour, 10);
  EXPECT_EQ(c.Web.RecipientDelimiter, "+");
  EXPECT_TRUE(c.Web.ProtectedDomains.empty());
  EXPECT_EQ(c.Web.MaxConnections, 512);
  EXPECT_EQ(c.Web.MaxConnectionsPerClient, 64);
  // 67108864 is 64 << 20, 64 MiB.
  EXPECT_EQ(c.Web.MaxPendingBodyBytes, 67108864);
  EXPECT_EQ(c.Web.IdleTimeout, 5s);
  EXPECT_EQ(c.Web.ReadHeaderTimeout, 5s);
  EXPECT_EQ(c.Web.ReadTimeout, 30s);
  EXPECT_EQ(c.Web.ShutdownTimeout, 5s);
  EXPECT_EQ(c.Web.SendmailPath, "/usr/sbin/sendmail");
  EXPECT_EQ(c.Metrics.Listen, ":9090");
  EXPECT_EQ(c.Log.Level, "info");
  EXPECT_EQ(c.Log.Format, "json");
}

// The example holds the defaults, except that it keeps as many idle database
// connections as open ones so a busy daemon does not reconnect, and that it
// binds the milter and metrics listeners to loopback.
TEST(Load, ExampleFileHoldsTheDefaults) {
  // The example file's path comes from the QV_EXAMPLE_CONFIG macro.
  auto r = Load(QV_EXAMPLE_CONFIG);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Postgres.MaxIdleConns, r->Postgres.MaxOpenConns);
  Config want = Defaults();
  // Guards the claim above: if the defaults ever made the two counts equal, this fails, so the
  // stated difference gets revisited.
  EXPECT_NE(want.Postgres.MaxIdleConns, want.Postgres.MaxOpenConns);
  want.Postgres.MaxIdleConns = want.Postgres.MaxOpenConns;
  EXPECT_EQ(r->Milter.Address, "127.0.0.1:8893");
  EXPECT_EQ(r->Metrics.Listen, "127.0.0.1:9090");
  want.Milter.Address = r->Milter.Address;
  want.Metrics.Listen = r->Metrics.Listen;
  // Compares the whole struct with operator==, so any other key where the example strays from the
  // defaults fails here.
  EXPECT_TRUE(*r == want);
}

TEST(Load, EmptyPathGivesDefaults) {
  auto r = Load("");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Greylist.MinDelay, 1min);
}

TEST(Load, EmptyOrCommentOnlyFileGivesDefaults) {
  // An empty text, comments only, and a lone document marker all parse as an empty document.
  for (const char* text : {"", "# nothing here\n   # still nothing\n", "---\n"}) {
    Config c = MustLoad(text);
    EXPECT_EQ(c.Milter.Address, ":8893") << text;
    EXPECT_EQ(c.Log.Format, "json") << text;
  }
}

TEST(Load, ReadErrors) {
  auto r = Load("/nonexistent/qv.yaml");
  ASSERT_FALSE(r.has_value());
  // The error nests three layers: "config: read <path>", then the failed step "open <path>", then
  // the system reason.
  EXPECT_EQ(r.error().Text(),
            "config: read /nonexistent/qv.yaml: open /nonexistent/qv.yaml: no such file or directory");

  // The temp directory exists, so opening succeeds and the failure comes at the read step, as
  // "read <dir>: is a directory".
  std::string dir = fs::temp_directory_path().string();
  auto d = Load(dir);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Text(), "config: read " + dir + ": read " + dir + ": is a directory");
}

TEST(Load, FullFile) {
  // Every key gets a value that differs from its default. Some values use other YAML forms: 1m30s,
  // hexadecimal 0x10, fractional 1.5h, 1_024 with a digit separator, and "yes" for true.
  Config c = MustLoad(R"(
milter:
  network: unix
  address: /run/qv.sock
  read_timeout: 1m30s
  fail_mode: accept
postgres:
  dsn: postgres://u@h/db
  max_open_conns: 20
  max_idle_conns: 0x10
  conn_max_lifetime: 1.5h
llm:
  provider: openai
  model: m
  endpoint: http://x
  api_key_env: LLM_KEY
  timeout: 10s
  rate_limit: 5
  max_signatures: 3
  max_pass_signatures: 7
  max_enabled_signatures: 9
embed:
  provider: remote
  dimensions: 1_024
  timeout: 300ms
  enabled: true
imap:
  accounts:
    - name: main
      host: imap.example.org
      port: 993
      username: u
      password_env: IMAP_PW
      tls: yes
      folder_labels: {Junk: spam, Inbox: ham}
  max_corpus_bytes: 1048576
greylist:
  min_delay: 2m
  retry_window: 4h
  ttl: 0s
  auto_allow_after: 7
policy:
  tag_threshold: 4
  quarantine_threshold: 8.5
  subject_tag_prefix: "[JUNK] "
  domain_overrides:
    - domain: a.example
      tag_threshold: 3.5
      quarantine_threshold: 7
      portal_enabled: true
    - domain: b.example
web:
  listen: 127.0.0.1:8081
  ldap:
    url: ldaps://ldap
    bind_dn: cn=svc
    bind_pass_env: LDAP_PW
    user_base_dn: ou=people
    group_base_dn: ou=groups
    admin_group: admins
    timeout: 2500ms
  magic_link_ttl: 10m
  session_ttl: 1h
  outbound_mailer: smtp
  outbound_smtp_addr: relay:25
  rate_limit_per_hour: 3
  recipient_delimiter: "-+"
  protected_domains: [a.example, b.example]
  max_connections: 64
  max_connections_per_client: 8
  max_pending_body_bytes: 1048576
  idle_timeout: 2s
  read_header_timeout: 3s
  read_timeout: 12s
  shutdown_timeout: 20s
  sendmail_path: /usr/lib/sendmail
metrics:
  listen: 127.0.0.1:9191
log:
  level: debug
  format: text
)");
  EXPECT_EQ(c.Milter.Network, "unix");
  EXPECT_EQ(c.Milter.ReadTimeout, 90s);
  EXPECT_EQ(c.Milter.FailMode, "accept");
  EXPECT_EQ(c.Postgres.DSN, "postgres://u@h/db");
  EXPECT_EQ(c.Postgres.MaxOpenConns, 20);
  // 0x10 is read as hexadecimal, 16.
  EXPECT_EQ(c.Postgres.MaxIdleConns, 16);
  // 1.5h is 90 minutes.
  EXPECT_EQ(c.Postgres.ConnMaxLifetime, 90min);
  EXPECT_EQ(c.LLM.Provider, "openai");
  EXPECT_EQ(c.LLM.APIKeyEnv, "LLM_KEY");
  EXPECT_EQ(c.LLM.Timeout, 10s);
  EXPECT_EQ(c.LLM.RateLimit, 5);
  EXPECT_EQ(c.LLM.MaxSignatures, 3);
  EXPECT_EQ(c.LLM.MaxPassSignatures, 7);
  EXPECT_EQ(c.LLM.MaxEnabledSignatures, 9);
  EXPECT_EQ(c.Embed.Provider, "remote");
  EXPECT_EQ(c.Embed.Model, "");
  // The underscore in 1_024 is a digit separator, giving 1024.
  EXPECT_EQ(c.Embed.Dimensions, 1024);
  EXPECT_EQ(c.Embed.Timeout, 300ms);
  EXPECT_TRUE(c.Embed.Enabled);
  ASSERT_EQ(c.IMAP.Accounts.size(), 1u);
  const auto& a = c.IMAP.Accounts[0];
  EXPECT_EQ(a.Name, "main");
  EXPECT_EQ(a.Port, 993);
  EXPECT_EQ(a.PasswordEnv, "IMAP_PW");
  EXPECT_TRUE(a.TLS);
  EXPECT_EQ(a.FolderLabels, (std::map<std::string, std::string>{{"Junk", "spam"}, {"Inbox", "ham"}}));
  EXPECT_EQ(c.IMAP.MaxCorpusBytes, 1048576);
  EXPECT_EQ(c.Greylist.MinDelay, 2min);
  // An explicit 0s is kept, not treated as unset.
  EXPECT_EQ(c.Greylist.TTL, 0s);
  EXPECT_EQ(c.Greylist.AutoAllowAfter, 7);
  EXPECT_EQ(c.Policy.TagThreshold, 4.0);
  EXPECT_EQ(c.Policy.QuarantineThreshold, 8.5);
  EXPECT_EQ(c.Policy.SubjectTagPrefix, "[JUNK] ");
  ASSERT_EQ(c.Policy.DomainOverrides.size(), 2u);
  EXPECT_EQ(c.Policy.DomainOverrides[0].TagThreshold, 3.5);
  EXPECT_EQ(c.Policy.DomainOverrides[0].QuarThreshold, 7.0);
  EXPECT_TRUE(c.Policy.DomainOverrides[0].PortalEnabled);
  EXPECT_EQ(c.Policy.DomainOverrides[1].Domain, "b.example");
  // The second override gives only a domain, so its optional thresholds stay empty and are not
  // filled from the policy section.
  EXPECT_FALSE(c.Policy.DomainOverrides[1].TagThreshold.has_value());
  EXPECT_FALSE(c.Policy.DomainOverrides[1].QuarThreshold.has_value());
  EXPECT_EQ(c.Web.Listen, "127.0.0.1:8081");
  EXPECT_EQ(c.Web.LDAP.URL, "ldaps://ldap");
  EXPECT_EQ(c.Web.LDAP.BindPassEnv, "LDAP_PW");
  EXPECT_EQ(c.Web.LDAP.GroupBaseDN, "ou=groups");
  EXPECT_EQ(c.Web.LDAP.AdminGroup, "admins");
  EXPECT_EQ(c.Web.LDAP.Timeout, 2500ms);
  EXPECT_EQ(c.Web.MagicLinkTTL, 10min);
  EXPECT_EQ(c.Web.SessionTTL, 1h);
  EXPECT_EQ(c.Web.OutboundMailer, "smtp");
  EXPECT_EQ(c.Web.OutboundSMTPAddr, "relay:25");
  EXPECT_EQ(c.Web.RateLimitPerHour, 3);
  EXPECT_EQ(c.Web.RecipientDelimiter, "-+");
  EXPECT_EQ(c.Web.ProtectedDomains, (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(c.Web.MaxConnections, 64);
  EXPECT_EQ(c.Web.MaxConnectionsPerClient, 8);
  EXPECT_EQ(c.Web.MaxPendingBodyBytes, 1048576);
  EXPECT_EQ(c.Web.IdleTimeout, 2s);
  EXPECT_EQ(c.Web.ReadHeaderTimeout, 3s);
  EXPECT_EQ(c.Web.ReadTimeout, 12s);
  EXPECT_EQ(c.Web.ShutdownTimeout, 20s);
  EXPECT_EQ(c.Web.SendmailPath, "/usr/lib/sendmail");
  EXPECT_EQ(c.Metrics.Listen, "127.0.0.1:9191");
  EXPECT_EQ(c.Log.Level, "debug");
  EXPECT_EQ(c.Log.Format, "text");
}

// A misspelt key, a key in another case, and an unknown section are skipped. So is arbitrary
// nested content under an unknown key, with no type checks applied to it.
TEST(Load, UnknownKeysIgnoredAndPartialSections) {
  Config c = MustLoad(R"(
greylist:
  min_dealy: 5m
  retry_window: 2h
  nested: {deep: [1, 2, {x: y}]}
Greylist:
  min_delay: 9m
unknown_section:
  anything: 1
web:
  ldap:
    url: ldap://x
    bogus: 1
)");
  EXPECT_EQ(c.Greylist.MinDelay, 1min);  // misspelt key ignored, keys are case-sensitive
  EXPECT_EQ(c.Greylist.RetryWindow, 2h);
  EXPECT_EQ(c.Greylist.TTL, 864h);  // the rest of a given section keeps its defaults
  EXPECT_EQ(c.Greylist.AutoAllowAfter, 3);
  EXPECT_EQ(c.Web.LDAP.URL, "ldap://x");
  // Giving only web.ldap leaves the section's other keys at their defaults.
  EXPECT_EQ(c.Web.Listen, ":8080");
  EXPECT_EQ(c.Web.SessionTTL, 45min);
}

TEST(Load, NullAndEmptyValues) {
  // An empty value, "~" and "null" are all null and keep the default. Only the quoted "" sets an
  // empty value.
  Config c = MustLoad(R"(
milter:
  address:
  network: ""
  read_timeout: ~
postgres:
  max_open_conns: null
embed:
  enabled:
policy:
  tag_threshold:
  domain_overrides:
web:
  protected_domains: []
  ldap:
metrics:
)");
  EXPECT_EQ(c.Milter.Address, ":8893");  // null keeps the default
  EXPECT_EQ(c.Milter.Network, "");       // a quoted empty text is a value
  EXPECT_EQ(c.Milter.ReadTimeout, 30s);
  EXPECT_EQ(c.Postgres.MaxOpenConns, 10);
  EXPECT_FALSE(c.Embed.Enabled);
  EXPECT_EQ(c.Policy.TagThreshold, 5.0);
  EXPECT_TRUE(c.Policy.DomainOverrides.empty());
  EXPECT_TRUE(c.Web.ProtectedDomains.empty());
  EXPECT_EQ(c.Metrics.Listen, ":9090");

  // Nulls inside list items leave optional thresholds unset. A bare "-" still adds an account,
  // with every field at its default.
  Config o = MustLoad(R"(
policy:
  domain_overrides:
    - domain: x.example
      tag_threshold:
      quarantine_threshold: ~
imap:
  accounts:
    - name: a
      folder_labels:
    -
)");
  ASSERT_EQ(o.Policy.DomainOverrides.size(), 1u);
  EXPECT_FALSE(o.Policy.DomainOverrides[0].TagThreshold.has_value());
  EXPECT_FALSE(o.Policy.DomainOverrides[0].QuarThreshold.has_value());
  ASSERT_EQ(o.IMAP.Accounts.size(), 2u);
  EXPECT_TRUE(o.IMAP.Accounts[0].FolderLabels.empty());
  EXPECT_EQ(o.IMAP.Accounts[1].Name, "");
}

TEST(Load, ScalarsIntoText) {
  // A number or boolean scalar given to a text field keeps its literal text; single quotes are
  // stripped.
  Config c = MustLoad("llm:\n  model: 123\n  endpoint: true\npolicy:\n  subject_tag_prefix: '[S] '\n");
  EXPECT_EQ(c.LLM.Model, "123");
  EXPECT_EQ(c.LLM.Endpoint, "true");
  EXPECT_EQ(c.Policy.SubjectTagPrefix, "[S] ");
}

// Only duration text is accepted. Plain numbers fail, even 0, yet a quoted '0' parses as a
// duration while '30' does not, because a bare 30 has no unit. Negative values are allowed.
TEST(Load, Durations) {
  struct Case {
    const char* Value;
    bool Ok;
    Duration Want;
  } cases[] = {
      {"0s", true, 0s},       {"'0'", true, 0s},  // quoted: a duration text
      {"1h30m", true, 90min}, {"1.5h", true, 90min},    {"-5s", true, -5s},  {"300ms", true, 300ms},
      {"0", false, {}},       {"30", false, {}},        {"1.5", false, {}},  {"'30'", false, {}},
      {"true", false, {}},    {"5 minutes", false, {}}, {"[1s]", false, {}}, {"{a: 1}", false, {}},
  };
  for (const auto& c : cases) {
    auto r = LoadText(std::string("greylist:\n  ttl: ") + c.Value + "\n");
    EXPECT_EQ(r.has_value(), c.Ok) << c.Value << (r ? "" : " -> " + r.error().Text());
    // Checks r as well, so that no failed Result is dereferenced when a case that should fail
    // loads anyway.
    if (r && c.Ok) {
      EXPECT_EQ(r->Greylist.TTL, c.Want) << c.Value;
    }
  }
}

TEST(Load, TypeErrorsFailTheLoad) {
  // Each text must fail. The cases are non-numeric or quoted text into numbers, a fraction into an
  // integer, a value past the 64-bit range, a non-boolean, and sequences or scalars where a
  // mapping or text is expected, including at the top level.
  const char* bad[] = {
      "postgres:\n  max_open_conns: ten\n",
      "postgres:\n  max_open_conns: '10'\n",
      "postgres:\n  max_open_conns: 1.5\n",
      "postgres:\n  max_open_conns: 99999999999999999999\n",
      "embed:\n  enabled: maybe\n",
      "policy:\n  tag_threshold: high\n",
      "policy:\n  tag_threshold: '5'\n",
      "policy:\n  domain_overrides:\n    - domain: a\n      tag_threshold: x\n",
      "policy:\n  domain_overrides: a.example\n",
      "policy:\n  domain_overrides: [a.example]\n",
      "web:\n  protected_domains: a.example\n",
      "web:\n  protected_domains: [[a]]\n",
      "web:\n  listen: [a, b]\n",
      "milter: 5\n",
      "milter: [a]\n",
      "- a\n- b\n",
      "just a text\n",
      "imap:\n  accounts:\n    - folder_labels: [a]\n",
  };
  for (const char* text : bad) {
    auto r = LoadText(text);
    EXPECT_FALSE(r.has_value()) << text;
  }
}

TEST(Load, ParseErrorNamesPathAndLine) {
  qvtest::Scratch dir;
  // The message names the file, the line of the bad value (4), the dotted key greylist.ttl and the
  // accepted form.
  std::string path = dir.Write("quorvane.yaml", "log:\n  level: info\ngreylist:\n  ttl: 0\n").string();
  auto r = Load(path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "config: parse " + path +
                ": yaml: line 4: cannot decode greylist.ttl: expected a duration text such as 30s, 5m or 1h30m");

  std::string g = dir.Write("g.yaml", "milter:\n  address: :1\n   network: x: y\n").string();
  auto s = Load(g);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Text().starts_with("config: parse " + g + ": yaml: line 3: ")) << s.error().Text();

  // A key repeated in one mapping fails, and the message names both lines.
  std::string h = dir.Write("h.yaml", "web:\n  rate_limit_per_hour: 1\n  rate_limit_per_hour: 2\n").string();
  auto t = Load(h);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Text(),
            "config: parse " + h + ": yaml: line 3: mapping key \"rate_limit_per_hour\" already defined at line 2");
}

TEST(Load, ValuesNeverInErrors) {
  ::setenv("QV_T_SECRET", "s3cr3t-pass", 1);
  // Expansion puts the secret text into an integer field; decoding fails, and the message must not
  // contain the value.
  auto r = LoadText("postgres:\n  max_open_conns: $QV_T_SECRET\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text().find("s3cr3t"), std::string::npos) << r.error().Text();
  ::unsetenv("QV_T_SECRET");
}

TEST(Load, EnvironmentExpandedBeforeParsing) {
  ::setenv("QV_T_DSN", "host=db user=q", 1);
  ::setenv("QV_T_KEY", "milter", 1);
  ::setenv("QV_T_MULTI", "x\n  address: :7777", 1);
  // Expansion works on raw text. $QV_T_KEY becomes the key "milter", the newline in QV_T_MULTI
  // starts a new line so "address" becomes a sibling key, and $$ gives $. The unset name and the
  // unclosed "${" in the comment do not break the load.
  Config c = MustLoad(R"(
# comment mentioning $QV_T_UNSET_THING and ${unclosed
postgres:
  dsn: "$QV_T_DSN"
$QV_T_KEY:
  network: $QV_T_MULTI
log:
  level: WARN$$
)");
  EXPECT_EQ(c.Postgres.DSN, "host=db user=q");
  EXPECT_EQ(c.Milter.Network, "x");
  EXPECT_EQ(c.Milter.Address, ":7777");  // replacement is plain text
  EXPECT_EQ(c.Log.Level, "WARN$");
  ::unsetenv("QV_T_DSN");
  ::unsetenv("QV_T_KEY");
  ::unsetenv("QV_T_MULTI");
}

TEST(Load, AnchorsAndMergeKeys) {
  // A merge key takes one alias or a list of them. The mapping's own keys beat merged ones, and in
  // a list the earlier map wins: port 993 from acct over 143 from more.
  Config c = MustLoad(R"(
x-defaults: &acct
  host: imap.example.org
  port: 993
  tls: true
x-more: &more
  port: 143
  username: shared
imap:
  accounts:
    - <<: *acct
      name: first
      port: 1993
    - <<: [*acct, *more]
      name: second
)");
  ASSERT_EQ(c.IMAP.Accounts.size(), 2u);
  EXPECT_EQ(c.IMAP.Accounts[0].Host, "imap.example.org");
  EXPECT_EQ(c.IMAP.Accounts[0].Port, 1993);  // the mapping's own key wins
  EXPECT_TRUE(c.IMAP.Accounts[0].TLS);
  EXPECT_EQ(c.IMAP.Accounts[1].Port, 993);  // the earlier merged map wins
  EXPECT_EQ(c.IMAP.Accounts[1].Username, "shared");
  // A merge value must be a mapping or a list of them; a scalar fails.
  EXPECT_FALSE(LoadText("milter:\n  <<: 5\n").has_value());

  // A merge that points back at its own mapping fails the load.
  for (const char* text :
       {"milter: &m\n  <<: *m\n  address: x\n", "x: &a\n  y: &b\n    <<: *a\n  <<: *b\nmilter:\n  <<: *a\n"}) {
    auto r = LoadText(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_NE(r.error().Text().find("map merge refers to a mapping that contains it"), std::string::npos)
        << r.error().Text();
  }
  // The same anchor merged in several places is no loop.
  Config twice = MustLoad("x: &a\n  address: a\nmilter:\n  <<: [*a, *a]\nmetrics:\n  <<: *a\n");
  EXPECT_EQ(twice.Milter.Address, "a");
}

TEST(Load, GivenListReplacesWhole) {
  Config c = MustLoad("web:\n  protected_domains: [a.example]\n");
  EXPECT_EQ(c.Web.ProtectedDomains, std::vector<std::string>{"a.example"});
  Config base = c;
  // Decoding over a configuration that already has a list replaces it.
  ASSERT_TRUE(DecodeYaml("web:\n  protected_domains: [b.example, c.example]\n", base).has_value());
  EXPECT_EQ(base.Web.ProtectedDomains, (std::vector<std::string>{"b.example", "c.example"}));
  // For a list an explicit null empties the list, while on a scalar key a null keeps the prior
  // value.
  ASSERT_TRUE(DecodeYaml("web:\n  protected_domains:\n", base).has_value());
  EXPECT_TRUE(base.Web.ProtectedDomains.empty());
}

}  // namespace
}  // namespace quorvane::config
