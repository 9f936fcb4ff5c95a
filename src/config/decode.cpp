// YAML decoding of the configuration over its defaults. Keys are matched
// exactly and unknown keys are ignored at every level. Messages name the line
// and the key but never the value: after environment expansion a value may
// hold a secret.

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "config/config.hpp"

namespace quorvane::config {

namespace {

using base::Status;
using YAML::Node;
using YAML::NodeType;

constexpr std::string_view kTagPlain = "?";
constexpr std::string_view kTagInt = "tag:yaml.org,2002:int";
constexpr std::string_view kTagFloat = "tag:yaml.org,2002:float";
constexpr std::string_view kTagBool = "tag:yaml.org,2002:bool";

std::unexpected<base::Error> fail_at(int line0, std::string_view what) {
  std::string msg = "yaml: line " + std::to_string(line0 + 1) + ": " + std::string(what);
  return base::fail(std::move(msg));
}

// A value's line: a null value ("key:" with nothing) carries the mark of the
// next token, so the key's line is the better one.
struct Where {
  std::string path;
  int line;
};

Where child(const Where& parent, std::string_view key, const Node& key_node) {
  std::string p = parent.path.empty() ? std::string(key) : parent.path + "." + std::string(key);
  return Where{std::move(p), key_node.Mark().line};
}

std::unexpected<base::Error> type_error(const Where& w, std::string_view expected) {
  return fail_at(w.line, "cannot decode " + w.path + ": expected " + std::string(expected));
}

std::string strip_underscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '_') out.push_back(c);
  return out;
}

// YAML integer forms: decimal, 0x hex, 0o octal, 0b binary, optional sign,
// "_" separators.
enum class IntParse { Ok, NotInt, Range };
IntParse parse_int(std::string_view raw, int64_t& out) {
  std::string s = strip_underscores(raw);
  std::string_view v = s;
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  int base = 10;
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X'))
    base = 16;
  else if (v.size() > 2 && v[0] == '0' && (v[1] == 'o' || v[1] == 'O'))
    base = 8;
  else if (v.size() > 2 && v[0] == '0' && (v[1] == 'b' || v[1] == 'B'))
    base = 2;
  if (base != 10) v.remove_prefix(2);
  if (v.empty()) return IntParse::NotInt;
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), mag, base);
  if (p != v.data() + v.size()) return IntParse::NotInt;
  if (ec == std::errc::result_out_of_range) return IntParse::Range;
  if (ec != std::errc()) return IntParse::NotInt;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (neg) {
    if (mag > kMax + 1) return IntParse::Range;
    out = mag == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
  } else {
    if (mag > kMax) return IntParse::Range;
    out = static_cast<int64_t>(mag);
  }
  return IntParse::Ok;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// YAML float forms: [-+]?(.digits|digits(.digits?)?)([eE][-+]?digits)?, .inf, .nan.
bool parse_float(std::string_view raw, double& out) {
  std::string s = strip_underscores(raw);
  std::string_view v = s;
  bool neg = false;
  std::string_view body = v;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    out = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return true;
  }
  if (v == ".nan" || v == ".NaN" || v == ".NAN") {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  // Check the shape first: from_chars alone would take "1." or "inf".
  size_t i = 0;
  size_t digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    size_t frac = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++frac;
    if (digits == 0 && frac == 0) return false;
  } else if (digits == 0) {
    return false;
  }
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exp;
    if (exp == 0) return false;
  }
  if (i != body.size()) return false;
  // strtod gives 0 on underflow and infinity on overflow; an overflowing
  // number is not a usable real.
  std::string text(body);
  double d = std::strtod(text.c_str(), nullptr);
  if (std::isinf(d)) return false;
  out = neg ? -d : d;
  return true;
}

bool is_scalar(const Node& n) {
  return n.Type() == NodeType::Scalar;
}
bool is_null(const Node& n) {
  return n.Type() == NodeType::Null;
}

Status decode_text(const Node& n, const Where& w, std::string& out) {
  if (is_null(n)) return {};
  if (!is_scalar(n)) return type_error(w, "a text");
  out = n.Scalar();
  return {};
}

Status decode_int(const Node& n, const Where& w, int64_t& out) {
  if (is_null(n)) return {};
  if (!is_scalar(n)) return type_error(w, "an integer");
  const std::string& tag = n.Tag();
  if (tag != kTagPlain && tag != kTagInt) return type_error(w, "an integer");
  int64_t v = 0;
  switch (parse_int(n.Scalar(), v)) {
    case IntParse::Ok: out = v; return {};
    case IntParse::Range: return fail_at(w.line, "cannot decode " + w.path + ": integer out of range");
    case IntParse::NotInt: break;
  }
  return type_error(w, "an integer");
}

Status decode_real(const Node& n, const Where& w, double& out) {
  if (is_null(n)) return {};
  if (!is_scalar(n)) return type_error(w, "a number");
  const std::string& tag = n.Tag();
  if (tag != kTagPlain && tag != kTagFloat && tag != kTagInt) return type_error(w, "a number");
  int64_t iv = 0;
  if (parse_int(n.Scalar(), iv) == IntParse::Ok) {
    out = static_cast<double>(iv);
    return {};
  }
  double d = 0;
  if (!parse_float(n.Scalar(), d)) return type_error(w, "a number");
  out = d;
  return {};
}

Status decode_opt_real(const Node& n, const Where& w, std::optional<double>& out) {
  if (is_null(n)) {
    out.reset();
    return {};
  }
  double d = 0;
  if (auto st = decode_real(n, w, d); !st) return st;
  out = d;
  return {};
}

Status decode_bool(const Node& n, const Where& w, bool& out) {
  if (is_null(n)) return {};
  if (!is_scalar(n)) return type_error(w, "true or false");
  const std::string& tag = n.Tag();
  const std::string& s = n.Scalar();
  if (tag == kTagPlain || tag == kTagBool || tag == "!") {
    if (s == "true" || s == "True" || s == "TRUE") {
      out = true;
      return {};
    }
    if (s == "false" || s == "False" || s == "FALSE") {
      out = false;
      return {};
    }
  }
  // The older YAML words, accepted where a boolean is expected.
  static const std::set<std::string, std::less<>> yes{"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
  static const std::set<std::string, std::less<>> no{"n", "N", "no", "No", "NO", "off", "Off", "OFF"};
  if (tag == kTagPlain || tag == "!") {
    if (yes.contains(s)) {
      out = true;
      return {};
    }
    if (no.contains(s)) {
      out = false;
      return {};
    }
  }
  return type_error(w, "true or false");
}

Status decode_duration(const Node& n, const Where& w, Duration& out) {
  if (is_null(n)) return {};
  constexpr std::string_view kWant = "a duration text such as 30s, 5m or 1h30m";
  if (!is_scalar(n)) return type_error(w, kWant);
  const std::string& tag = n.Tag();
  const std::string& s = n.Scalar();
  // A plain number (0 included) is a number, not a duration text.
  if (tag == kTagPlain) {
    int64_t iv = 0;
    double dv = 0;
    if (parse_int(s, iv) != IntParse::NotInt || parse_float(s, dv)) return type_error(w, kWant);
  } else if (tag == kTagInt || tag == kTagFloat || tag == kTagBool) {
    return type_error(w, kWant);
  }
  auto d = base::parse_duration(s);
  if (!d) return type_error(w, kWant);
  out = *d;
  return {};
}

// Walks a mapping's pairs, refusing repeated keys and calling field(key,
// value, where) for each; a null mapping keeps everything as it is. open holds
// the mappings whose merge keys are being followed: an alias can point back
// at one of them, and following it again would never end.
template <class F>
Status each_key(const Node& n, const Where& w, std::string_view expected, F&& field, std::vector<Node>& open) {
  if (is_null(n)) return {};
  if (n.Type() != NodeType::Map) return type_error(w, expected);
  for (const Node& o : open)
    if (o.is(n)) return fail_at(w.line, "map merge refers to a mapping that contains it");
  open.push_back(n);
  // Merge keys ("<<: *anchor") first, so that the mapping's own keys win.
  for (auto kv : n) {
    Node k = kv.first;
    if (!is_scalar(k) || k.Tag() != kTagPlain || k.Scalar() != "<<") continue;
    Node v = kv.second;
    Where mw{w.path, k.Mark().line};
    if (v.Type() == NodeType::Map) {
      if (auto st = each_key(v, mw, expected, field, open); !st) return st;
    } else if (v.Type() == NodeType::Sequence) {
      // Earlier maps of the list win over later ones.
      for (size_t i = v.size(); i-- > 0;) {
        if (v[i].Type() != NodeType::Map)
          return fail_at(mw.line, "map merge requires map or sequence of maps as the value");
        if (auto st = each_key(v[i], mw, expected, field, open); !st) return st;
      }
    } else {
      return fail_at(mw.line, "map merge requires map or sequence of maps as the value");
    }
  }
  open.pop_back();
  std::map<std::string, int, std::less<>> seen;
  for (auto kv : n) {
    Node k = kv.first;
    Node v = kv.second;
    if (!is_scalar(k)) continue;  // no record has such a key
    if (k.Tag() == kTagPlain && k.Scalar() == "<<") continue;
    const std::string& key = k.Scalar();
    int line = k.Mark().line;
    if (auto [pos, fresh] = seen.emplace(key, line); !fresh) {
      return fail_at(line, "mapping key \"" + key + "\" already defined at line " + std::to_string(pos->second + 1));
    }
    if (auto st = field(std::string_view(key), v, child(w, key, k)); !st) return st;
  }
  return {};
}

template <class F>
Status each_key(const Node& n, const Where& w, std::string_view expected, F&& field) {
  std::vector<Node> open;
  return each_key(n, w, expected, field, open);
}

template <class T, class F>
Status decode_list(const Node& n, const Where& w, std::vector<T>& out, std::string_view expected, F&& elem) {
  if (is_null(n)) {
    out.clear();
    return {};
  }
  if (n.Type() != NodeType::Sequence) return type_error(w, expected);
  std::vector<T> list;
  list.reserve(n.size());
  for (size_t i = 0; i < n.size(); ++i) {
    Node item = n[i];
    int line = is_null(item) ? w.line : item.Mark().line;
    Where iw{w.path + "[" + std::to_string(i) + "]", line};
    T value{};
    if (auto st = elem(item, iw, value); !st) return st;
    list.push_back(std::move(value));
  }
  out = std::move(list);
  return {};
}

Status decode_string_map(const Node& n, const Where& w, std::map<std::string, std::string>& out) {
  if (is_null(n)) {
    out.clear();
    return {};
  }
  std::map<std::string, std::string> m;
  auto st = each_key(n, w, "a mapping of texts", [&](std::string_view key, const Node& v, const Where& cw) -> Status {
    std::string value;
    if (auto s = decode_text(v, cw, value); !s) return s;
    m[std::string(key)] = std::move(value);
    return {};
  });
  if (!st) return st;
  out = std::move(m);
  return {};
}

constexpr std::string_view kSection = "a mapping of keys";

Status decode(const Node& n, const Where& w, MilterConfig& c) {
  return each_key(n, w, kSection, [&](std::string_view k, const Node& v, const Where& cw) -> Status {
    if (k == "network") return decode_text(v, cw, c.Network);
    if (k == "address") return decode_text(v, cw, c.Address);
    if (k == "read_timeout") return decode_duration(v, cw, c.ReadTimeout);
    if (k == "fail_mode") return decode_text(v, cw, c.FailMode);
    return {};
  });
}

Status decode(const Node& n, const Where& w, PostgresConfig& c) {
  return each_key(n, w, kSection, [&](std::string_view k, const Node& v, const Where& cw) -> Status {
    if (k == "dsn") return decode_text(v, cw, c.DSN);
    if (k == "max_open_conns") return decode_int(v, cw, c.MaxOpenConns);
    if (k == "max_idle_conns") return decode_int(v, cw, c.MaxIdleConns);
    if (k == "conn_max_lifetime") return decode_duration(v, cw, c.ConnMaxLifetime);
    return {};
  });
}

Status decode(const Node& n, const Where& w, LLMConfig& c) {
  return each_key(n, w, kSection, [&](std::string_view k, const Node& v, const Where& cw) -> Status {
    if (k == "provider") return decode_text(v, cw, c.Provider);
    if (k == "model") return decode_text(v, cw, c.Model);
    if (k == "endpoint") return decode_text(v, cw, c.Endpoint);
    if (k == "api_key_env") return decode_text(v, cw, c.APIKeyEnv);
    if (k == "timeout") return decode_duration(v, cw, c.Timeout);
    if (k == "rate_limit") return decode_int(v, cw, c.RateLimit);
    return {};
  });
}

Status decode(const Node& n, const Where& w, EmbedConfig& c) {
  return each_key(n, w, kSection, [&](std::string_view k, const Node& v, const Where& cw) -> Status {
    if (k == "provider") return decode_text(v, cw, c.Provider);
    if (k == "model") return decode_text(v, cw, c.Model);
    if (k == "endpoint") return decode_text(v, cw, c.Endpoint);
    if (k == "api_key_env") return decode_text(v, cw, c.APIKeyEnv);
    if (k == "dimensions") return decode_int(v, cw, c.Dimensions);
    if (k == "timeout") return decode_duration(v, cw, c.Timeout);
    if (k == "enabled") return decode_bool(v, cw, c.Enabled);
    return {};
  });
}

Status decode(const Node& n, const Where& w, IMAPAccount& c) {
  return each_key(n, w, kSection, [&](std::string_view k, const Node& v, const Where& cw) -> Status {
    if (k == "name") return decode_text(v, cw, c.Name);
    if (k == "host") return decode_text(v, cw, c.Host);
    if (k == "port") return decode_int(v, cw, c.Port);
    if (k == "username") return decode_text(v, cw, c.Username);
    if (k == "password_env") return decode_text(v, cw, c.PasswordEnv);
    if (k == "tls") return decode_bool(v, cw, c.TLS);
    if (k == "folder_labels") return decode_string_map(v, cw, c.FolderLabels);
    return {};
  });
}

Status decode(const Node& n, const Where& w, IMAPConfig& c) {
  return each_key(n, w, kSection, [&](std::string_view k, const Node& v, const Where& cw) -> Status {
    if (k == "accounts")
      return decode_list(v, cw, c.Accounts, "a list of accounts",
                         [](const Node& item, const Where& iw, IMAPAccount& a) { return decode(item, iw, a); });
    return {};
  });
}

Status decode(const Node& n, const Where& w, GreylistConfig& c) {
  return each_key(n, w, kSection, [&](std::string_view k, const Node& v, const Where& cw) -> Status {
    if (k == "min_delay") return decode_duration(v, cw, c.MinDelay);
    if (k == "retry_window") return decode_duration(v, cw, c.RetryWindow);
    if (k == "ttl") return decode_duration(v, cw, c.TTL);
    if (k == "auto_allow_after") return decode_int(v, cw, c.AutoAllowAfter);
    return {};
  });
}

Status decode(const Node& n, const Where& w, DomainPolicy& c) {
  return each_key(n, w, kSection, [&](std::string_view k, const Node& v, const Where& cw) -> Status {
    if (k == "domain") return decode_text(v, cw, c.Domain);
    if (k == "tag_threshold") return decode_opt_real(v, cw, c.TagThreshold);
    if (k == "quarantine_threshold") return decode_opt_real(v, cw, c.QuarThreshold);
    if (k == "portal_enabled") return decode_bool(v, cw, c.PortalEnabled);
    return {};
  });
}

Status decode(const Node& n, const Where& w, PolicyConfig& c) {
  return each_key(n, w, kSection, [&](std::string_view k, const Node& v, const Where& cw) -> Status {
    if (k == "tag_threshold") return decode_real(v, cw, c.TagThreshold);
    if (k == "quarantine_threshold") return decode_real(v, cw, c.QuarantineThreshold);
    if (k == "subject_tag_prefix") return decode_text(v, cw, c.SubjectTagPrefix);
    if (k == "domain_overrides")
      return decode_list(v, cw, c.DomainOverrides, "a list of domain overrides",
                         [](const Node& item, const Where& iw, DomainPolicy& p) { return decode(item, iw, p); });
    return {};
  });
}

Status decode(const Node& n, const Where& w, LDAPConfig& c) {
  return each_key(n, w, kSection, [&](std::string_view k, const Node& v, const Where& cw) -> Status {
    if (k == "url") return decode_text(v, cw, c.URL);
    if (k == "bind_dn") return decode_text(v, cw, c.BindDN);
    if (k == "bind_pass_env") return decode_text(v, cw, c.BindPassEnv);
    if (k == "user_base_dn") return decode_text(v, cw, c.UserBaseDN);
    if (k == "group_base_dn") return decode_text(v, cw, c.GroupBaseDN);
    if (k == "admin_group") return decode_text(v, cw, c.AdminGroup);
    return {};
  });
}

Status decode(const Node& n, const Where& w, WebConfig& c) {
  return each_key(n, w, kSection, [&](std::string_view k, const Node& v, const Where& cw) -> Status {
    if (k == "listen") return decode_text(v, cw, c.Listen);
    if (k == "ldap") return decode(v, cw, c.LDAP);
    if (k == "magic_link_ttl") return decode_duration(v, cw, c.MagicLinkTTL);
    if (k == "session_ttl") return decode_duration(v, cw, c.SessionTTL);
    if (k == "outbound_mailer") return decode_text(v, cw, c.OutboundMailer);
    if (k == "outbound_smtp_addr") return decode_text(v, cw, c.OutboundSMTPAddr);
    if (k == "rate_limit_per_hour") return decode_int(v, cw, c.RateLimitPerHour);
    if (k == "protected_domains")
      return decode_list(v, cw, c.ProtectedDomains, "a list of texts",
                         [](const Node& item, const Where& iw, std::string& s) { return decode_text(item, iw, s); });
    return {};
  });
}

Status decode(const Node& n, const Where& w, MetricsConfig& c) {
  return each_key(n, w, kSection, [&](std::string_view k, const Node& v, const Where& cw) -> Status {
    if (k == "listen") return decode_text(v, cw, c.Listen);
    return {};
  });
}

Status decode(const Node& n, const Where& w, LogConfig& c) {
  return each_key(n, w, kSection, [&](std::string_view k, const Node& v, const Where& cw) -> Status {
    if (k == "level") return decode_text(v, cw, c.Level);
    if (k == "format") return decode_text(v, cw, c.Format);
    return {};
  });
}

Status decode(const Node& n, const Where& w, Config& c) {
  return each_key(n, w, "a mapping of sections", [&](std::string_view k, const Node& v, const Where& cw) -> Status {
    if (k == "milter") return decode(v, cw, c.Milter);
    if (k == "postgres") return decode(v, cw, c.Postgres);
    if (k == "llm") return decode(v, cw, c.LLM);
    if (k == "embed") return decode(v, cw, c.Embed);
    if (k == "imap") return decode(v, cw, c.IMAP);
    if (k == "greylist") return decode(v, cw, c.Greylist);
    if (k == "policy") return decode(v, cw, c.Policy);
    if (k == "web") return decode(v, cw, c.Web);
    if (k == "metrics") return decode(v, cw, c.Metrics);
    if (k == "log") return decode(v, cw, c.Log);
    return {};
  });
}

}  // namespace

Status decode_yaml(std::string_view text, Config& cfg) {
  Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    int line = e.mark.is_null() ? 0 : e.mark.line;
    return fail_at(line, e.msg);
  } catch (const std::exception& e) {
    return base::fail(std::string("yaml: ") + e.what());
  }
  Config out = cfg;
  Where top{"", root.Mark().is_null() ? 0 : root.Mark().line};
  if (root.Type() != NodeType::Null && root.Type() != NodeType::Map) {
    return fail_at(top.line, "the file must be a mapping of sections");
  }
  try {
    if (auto st = decode(root, top, out); !st) return st;
  } catch (const std::exception& e) {
    return base::fail(std::string("yaml: ") + e.what());
  }
  cfg = std::move(out);
  return {};
}

}  // namespace quorvane::config
