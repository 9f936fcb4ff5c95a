#pragma once
// The configuration file: one record per section, the built-in defaults and
// the loader. Each section record is handed by value to the component that
// reads it; nothing here checks the values, the readers apply their own
// fall-backs.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"

namespace quorvane::config {

using base::Duration;
using namespace std::chrono_literals;

struct MilterConfig {
  std::string Network = "tcp";
  std::string Address = ":8893";
  Duration ReadTimeout = 30s;
  std::string FailMode = "tempfail";

  bool operator==(const MilterConfig&) const = default;
};

struct PostgresConfig {
  std::string DSN;  // holds credentials: never log or print it
  int64_t MaxOpenConns = 10;
  int64_t MaxIdleConns = 5;
  Duration ConnMaxLifetime = 1h;

  bool operator==(const PostgresConfig&) const = default;
};

struct LLMConfig {
  std::string Provider = "mistral";
  std::string Model;
  std::string Endpoint;
  std::string APIKeyEnv;  // name of the variable holding the key, not the key
  Duration Timeout = 30s;
  int64_t RateLimit = 60;
  int64_t MaxSignatures = 10;         // signatures taken from one answer; 0 or less: none
  int64_t MaxPassSignatures = 20;     // signatures one training pass may store; 0 or less: none
  int64_t MaxEnabledSignatures = 50;  // model-proposed signatures enabled at once; 0 or less: none

  bool operator==(const LLMConfig&) const = default;
};

struct EmbedConfig {
  std::string Provider = "local";
  std::string Model;
  std::string Endpoint;
  std::string APIKeyEnv;
  int64_t Dimensions = 768;
  Duration Timeout = 30s;
  bool Enabled = false;

  bool operator==(const EmbedConfig&) const = default;
};

struct IMAPAccount {
  std::string Name;
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string PasswordEnv;
  bool TLS = false;
  std::map<std::string, std::string> FolderLabels;

  bool operator==(const IMAPAccount&) const = default;
};

struct IMAPConfig {
  std::vector<IMAPAccount> Accounts;
  int64_t MaxCorpusBytes = 512 << 20;  // message text a training pass holds; 0 or less: the default

  bool operator==(const IMAPConfig&) const = default;
};

struct GreylistConfig {
  Duration MinDelay = 1min;
  Duration RetryWindow = 8h;
  Duration TTL = 864h;
  int64_t AutoAllowAfter = 3;

  bool operator==(const GreylistConfig&) const = default;
};

struct DomainPolicy {
  std::string Domain;
  std::optional<double> TagThreshold;
  std::optional<double> QuarThreshold;
  bool PortalEnabled = false;

  bool operator==(const DomainPolicy&) const = default;
};

struct PolicyConfig {
  double TagThreshold = 5.0;
  double QuarantineThreshold = 9.0;
  std::string SubjectTagPrefix = "[SPAM] ";
  std::vector<DomainPolicy> DomainOverrides;

  bool operator==(const PolicyConfig&) const = default;
};

struct LDAPConfig {
  std::string URL;
  std::string BindDN;
  std::string BindPassEnv;
  std::string UserBaseDN;
  std::string GroupBaseDN;
  std::string AdminGroup;
  // How long one sign-in check may wait on the directory; zero or less: 10s.
  Duration Timeout = 10s;

  bool operator==(const LDAPConfig&) const = default;
};

struct WebConfig {
  std::string Listen = ":8080";
  LDAPConfig LDAP;
  Duration MagicLinkTTL = 15min;
  Duration SessionTTL = 45min;
  std::string OutboundMailer = "sendmail";
  std::string OutboundSMTPAddr = "localhost:25";
  int64_t RateLimitPerHour = 10;
  // Characters that end a mailbox's local part before an address extension,
  // each on its own ("+" in carol+news@example.org); empty for none.
  std::string RecipientDelimiter = "+";
  std::vector<std::string> ProtectedDomains;
  int64_t MaxConnections = 512;
  int64_t MaxConnectionsPerClient = 64;
  int64_t MaxPendingBodyBytes = int64_t{64} << 20;
  Duration IdleTimeout = 5s;
  Duration ReadHeaderTimeout = 5s;
  Duration ReadTimeout = 30s;
  Duration ShutdownTimeout = 5s;
  std::string SendmailPath = "/usr/sbin/sendmail";

  bool operator==(const WebConfig&) const = default;
};

struct MetricsConfig {
  std::string Listen = ":9090";

  bool operator==(const MetricsConfig&) const = default;
};

struct LogConfig {
  std::string Level = "info";
  std::string Format = "json";

  bool operator==(const LogConfig&) const = default;
};

struct Config {
  MilterConfig Milter;
  PostgresConfig Postgres;
  LLMConfig LLM;
  EmbedConfig Embed;
  IMAPConfig IMAP;
  GreylistConfig Greylist;
  PolicyConfig Policy;
  WebConfig Web;
  MetricsConfig Metrics;
  LogConfig Log;

  bool operator==(const Config&) const = default;
};

// The complete built-in configuration.
Config Defaults();

// Reads the file at path over the defaults; an empty path gives the defaults.
// Errors: "config: read <path>: <cause>" and "config: parse <path>: <cause>".
base::Result<Config> Load(std::string_view path);

// Expands environment references in text: $NAME, ${NAME}, the one-character
// names $1, $*, ${?}…; "$$" and "${$}" give "$"; "${}" and an unclosed "${"
// are dropped; any other "$" stays. Unset variables give the empty text.
std::string ExpandEnv(std::string_view text);

// Decodes YAML text over cfg (used by Load after expansion). The error is the
// reader's message naming the line, without the "config:" prefix.
base::Status DecodeYaml(std::string_view text, Config& cfg);

}  // namespace quorvane::config
