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

// yaml-cpp tags plain, unquoted scalars "?"; the other three are the explicit !!int, !!float and
// !!bool tags. The decoders check the tag before the text, so a quoted "5" is not taken as an
// integer.
constexpr std::string_view TagPlain = "?";
constexpr std::string_view TagInt = "tag:yaml.org,2002:int";
constexpr std::string_view TagFloat = "tag:yaml.org,2002:float";
constexpr std::string_view TagBool = "tag:yaml.org,2002:bool";

std::unexpected<base::Error> FailAt(int line0, std::string_view what) {
  std::string msg = "yaml: line " + std::to_string(line0 + 1) + ": " + std::string(what);
  return base::Fail(std::move(msg));
}

// A value's line: a null value ("key:" with nothing) carries the mark of the
// next token, so the key's line is the better one.
struct Where {
  // Dotted key path from the root, such as web.ldap.timeout; list items add an index, as in
  // imap.accounts[0].port.
  std::string Path;
  // Zero-based, like yaml-cpp marks.
  int Line;
};

// Takes the line from the key node. A top-level key gets its bare name as its path, because the
// root's path is empty.
Where Child(const Where& parent, std::string_view key, const Node& key_node) {
  std::string p = parent.Path.empty() ? std::string(key) : parent.Path + "." + std::string(key);
  return Where{std::move(p), key_node.Mark().line};
}

std::unexpected<base::Error> TypeError(const Where& w, std::string_view expected) {
  return FailAt(w.Line, "cannot decode " + w.Path + ": expected " + std::string(expected));
}

// Both number parsers strip every "_" before reading the text, so "1_000" reads as 1000.
std::string StripUnderscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '_') out.push_back(c);
  return out;
}

// YAML integer forms: decimal, 0x hex, 0o octal, 0b binary, optional sign,
// "_" separators.
enum class IntParse { Ok, NotInt, Range };
// Parses into an unsigned magnitude first so that the most negative value fits.
// "-0x8000_0000_0000_0000" gives magnitude 2^63, which is Max + 1 and becomes INT64_MIN; the same
// text without the sign is Range. A prefix needs a digit after it: "0x" alone stays base 10 and
// fails as NotInt.
IntParse ParseInt(std::string_view raw, int64_t& out) {
  std::string s = StripUnderscores(raw);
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
  // A bare sign or an empty text is not an integer.
  if (v.empty()) return IntParse::NotInt;
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), mag, base);
  // from_chars stops at the first non-digit, so "12abc" and "1.5" are NotInt. That lets DecodeReal
  // fall through to ParseFloat.
  if (p != v.data() + v.size()) return IntParse::NotInt;
  // An overflow still consumes every digit, so it reaches this test and is reported as out of
  // range rather than as a type error.
  if (ec == std::errc::result_out_of_range) return IntParse::Range;
  if (ec != std::errc()) return IntParse::NotInt;
  constexpr uint64_t Max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (neg) {
    if (mag > Max + 1) return IntParse::Range;
    out = mag == Max + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
  } else {
    if (mag > Max) return IntParse::Range;
    out = static_cast<int64_t>(mag);
  }
  return IntParse::Ok;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// YAML float forms: [-+]?(.digits|digits(.digits?)?)([eE][-+]?digits)?, .inf, .nan.
bool ParseFloat(std::string_view raw, double& out) {
  std::string s = StripUnderscores(raw);
  std::string_view v = s;
  bool neg = false;
  std::string_view body = v;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  // Three spellings of infinity, each with an optional sign; "-.Inf" gives negative infinity.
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
  // digits counts the integer part. The shape test accepts "1.", ".5" and "2e10", and refuses ".",
  // "e5", "1e" and "inf".
  size_t digits = 0;
  while (i < body.size() && IsDigit(body[i])) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    size_t frac = 0;
    while (i < body.size() && IsDigit(body[i])) ++i, ++frac;
    // A dot needs a digit on at least one side.
    if (digits == 0 && frac == 0) return false;
  } else if (digits == 0) {
    return false;
  }
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp = 0;
    while (i < body.size() && IsDigit(body[i])) ++i, ++exp;
    // An exponent marker needs at least one digit after its optional sign.
    if (exp == 0) return false;
  }
  if (i != body.size()) return false;
  // strtod gives 0 on underflow and infinity on overflow; an overflowing
  // number is not a usable real.
  std::string text(body);
  // strtod reads the unsigned body and the sign is applied afterwards. "1e400" overflows to
  // infinity and is refused, while "1e-400" underflows to zero and is kept.
  double d = std::strtod(text.c_str(), nullptr);
  if (std::isinf(d)) return false;
  out = neg ? -d : d;
  return true;
}

bool IsScalar(const Node& n) {
  return n.Type() == NodeType::Scalar;
}
bool IsNullNode(const Node& n) {
  return n.Type() == NodeType::Null;
}

// Null leaves out unchanged, so "listen:" with no value keeps the default instead of setting empty
// text. Any scalar is taken as text whatever its tag, so "true" or "25" are kept as written.
Status DecodeText(const Node& n, const Where& w, std::string& out) {
  if (IsNullNode(n)) return {};
  if (!IsScalar(n)) return TypeError(w, "a text");
  out = n.Scalar();
  return {};
}

// Only plain or !!int scalars pass. A quoted "10" or a float such as 1.5 gets "expected an
// integer", while 2^63 gets the separate "integer out of range" message.
Status DecodeInt(const Node& n, const Where& w, int64_t& out) {
  if (IsNullNode(n)) return {};
  if (!IsScalar(n)) return TypeError(w, "an integer");
  const std::string& tag = n.Tag();
  if (tag != TagPlain && tag != TagInt) return TypeError(w, "an integer");
  int64_t v = 0;
  switch (ParseInt(n.Scalar(), v)) {
    case IntParse::Ok: out = v; return {};
    case IntParse::Range: return FailAt(w.Line, "cannot decode " + w.Path + ": integer out of range");
    case IntParse::NotInt: break;
  }
  return TypeError(w, "an integer");
}

// Integers are tried first, so "0x10" and "1_000" read as 16.0 and 1000.0. Only when that fails is
// the float grammar used, so a decimal too long for int64 still parses as a float. An !!int tag is
// allowed because any integer is a number here.
Status DecodeReal(const Node& n, const Where& w, double& out) {
  if (IsNullNode(n)) return {};
  if (!IsScalar(n)) return TypeError(w, "a number");
  const std::string& tag = n.Tag();
  if (tag != TagPlain && tag != TagFloat && tag != TagInt) return TypeError(w, "a number");
  int64_t iv = 0;
  if (ParseInt(n.Scalar(), iv) == IntParse::Ok) {
    out = static_cast<double>(iv);
    return {};
  }
  double d = 0;
  if (!ParseFloat(n.Scalar(), d)) return TypeError(w, "a number");
  out = d;
  return {};
}

// Unlike DecodeReal, a null value resets the optional, so an empty "tag_threshold:" inside a
// domain override leaves that override unset.
Status DecodeOptReal(const Node& n, const Where& w, std::optional<double>& out) {
  if (IsNullNode(n)) {
    out.reset();
    return {};
  }
  double d = 0;
  if (auto st = DecodeReal(n, w, d); !st) return st;
  out = d;
  return {};
}

// true and false in three casings are accepted plain, with a !!bool tag, or with the "!" tag
// yaml-cpp gives quoted scalars, so a quoted "true" works too.
Status DecodeBool(const Node& n, const Where& w, bool& out) {
  if (IsNullNode(n)) return {};
  if (!IsScalar(n)) return TypeError(w, "true or false");
  const std::string& tag = n.Tag();
  const std::string& s = n.Scalar();
  if (tag == TagPlain || tag == TagBool || tag == "!") {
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
  // The older words need a plain or quoted scalar: "!!bool yes" is refused, while a plain yes or a
  // quoted "on" becomes a boolean.
  if (tag == TagPlain || tag == "!") {
    if (yes.contains(s)) {
      out = true;
      return {};
    }
    if (no.contains(s)) {
      out = false;
      return {};
    }
  }
  return TypeError(w, "true or false");
}

// Takes only text that base::ParseDuration accepts, such as 1h30m. A plain scalar that reads as an
// integer (even an out-of-range one) or as a float is refused, as are !!int, !!float and !!bool
// scalars, so "30" reports the wanted form instead of guessing a unit. A quoted "30s" skips the
// number test and goes straight to ParseDuration.
Status DecodeDuration(const Node& n, const Where& w, Duration& out) {
  if (IsNullNode(n)) return {};
  constexpr std::string_view DurationWanted = "a duration text such as 30s, 5m or 1h30m";
  if (!IsScalar(n)) return TypeError(w, DurationWanted);
  const std::string& tag = n.Tag();
  const std::string& s = n.Scalar();
  // A plain number (0 included) is a number, not a duration text.
  if (tag == TagPlain) {
    int64_t iv = 0;
    double dv = 0;
    if (ParseInt(s, iv) != IntParse::NotInt || ParseFloat(s, dv)) return TypeError(w, DurationWanted);
  } else if (tag == TagInt || tag == TagFloat || tag == TagBool) {
    return TypeError(w, DurationWanted);
  }
  auto d = base::ParseDuration(s);
  if (!d) return TypeError(w, DurationWanted);
  out = *d;
  return {};
}

// Walks a mapping's pairs, refusing repeated keys and calling field(key,
// value, where) for each; a null mapping keeps everything as it is. open holds
// the mappings whose merge keys are being followed: an alias can point back
// at one of them, and following it again would never end.
template <class F>
Status EachKey(const Node& n, const Where& w, std::string_view expected, F&& field, std::vector<Node>& open) {
  // A section written with nothing after it, such as "web:", keeps every default of that section.
  if (IsNullNode(n)) return {};
  if (n.Type() != NodeType::Map) return TypeError(w, expected);
  // Compares node identity with is(), not content, so only the very mapping still being followed
  // counts as a cycle.
  for (const Node& o : open)
    if (o.is(n)) return FailAt(w.Line, "map merge refers to a mapping that contains it");
  // n stays in open only while its merge keys are followed. The same map merged twice side by side
  // is accepted, because it is popped in between.
  open.push_back(n);
  // Merge keys ("<<: *anchor") first, so that the mapping's own keys win.
  for (auto kv : n) {
    Node k = kv.first;
    // Only a plain "<<" is a merge key. A quoted "<<" is passed to field like any other key in the
    // second loop.
    if (!IsScalar(k) || k.Tag() != TagPlain || k.Scalar() != "<<") continue;
    Node v = kv.second;
    // Merged fields report the line of the << key and keep the parent's path, since they fill the
    // same record.
    Where mw{w.Path, k.Mark().line};
    // With <<: [*a, *b], a key set in both maps ends up with a's value, because the list is
    // applied from its end.
    if (v.Type() == NodeType::Map) {
      if (auto st = EachKey(v, mw, expected, field, open); !st) return st;
    } else if (v.Type() == NodeType::Sequence) {
      // Earlier maps of the list win over later ones.
      for (size_t i = v.size(); i-- > 0;) {
        if (v[i].Type() != NodeType::Map)
          return FailAt(mw.Line, "map merge requires map or sequence of maps as the value");
        if (auto st = EachKey(v[i], mw, expected, field, open); !st) return st;
      }
    } else {
      return FailAt(mw.Line, "map merge requires map or sequence of maps as the value");
    }
  }
  // Merged values go through field before the mapping's own keys, which then overwrite them.
  // Duplicates are checked only among the own keys, so a key that is both merged and written
  // directly is not an error.
  open.pop_back();
  std::map<std::string, int, std::less<>> seen;
  for (auto kv : n) {
    Node k = kv.first;
    Node v = kv.second;
    if (!IsScalar(k)) continue;  // no record has such a key
    if (k.Tag() == TagPlain && k.Scalar() == "<<") continue;
    const std::string& key = k.Scalar();
    int line = k.Mark().line;
    if (auto [pos, fresh] = seen.emplace(key, line); !fresh) {
      return FailAt(line, "mapping key \"" + key + "\" already defined at line " + std::to_string(pos->second + 1));
    }
    // The first failing field ends the walk with the record half filled; DecodeYaml discards that
    // copy.
    if (auto st = field(std::string_view(key), v, Child(w, key, k)); !st) return st;
  }
  return {};
}

template <class F>
Status EachKey(const Node& n, const Where& w, std::string_view expected, F&& field) {
  // Each call starts with no open mappings. Nested sections enter through this overload again, so
  // cycle tracking covers one mapping's merge chain, not the whole file.
  std::vector<Node> open;
  return EachKey(n, w, expected, field, open);
}

template <class T, class F>
Status DecodeList(const Node& n, const Where& w, std::vector<T>& out, std::string_view expected, F&& elem) {
  // A null list empties the field instead of keeping the default, unlike a null scalar;
  // "protected_domains:" alone leaves no domains.
  if (IsNullNode(n)) {
    out.clear();
    return {};
  }
  if (n.Type() != NodeType::Sequence) return TypeError(w, expected);
  // Items are decoded into a fresh vector that is assigned only at the end, so a configured list
  // replaces the default whole and never appends to it.
  std::vector<T> list;
  list.reserve(n.size());
  for (size_t i = 0; i < n.size(); ++i) {
    Node item = n[i];
    // A null item has no useful mark of its own, so it is reported at the list key's line.
    int line = IsNullNode(item) ? w.Line : item.Mark().line;
    Where iw{w.Path + "[" + std::to_string(i) + "]", line};
    // Each item starts from its type's defaults: an account without a port gets 0, and a null item
    // becomes a default-built element.
    T value{};
    if (auto st = elem(item, iw, value); !st) return st;
    list.push_back(std::move(value));
  }
  out = std::move(list);
  return {};
}

// A null mapping clears the labels. Otherwise each value must be text, a key with no value maps to
// empty text, and a failure leaves out untouched.
Status DecodeStringMap(const Node& n, const Where& w, std::map<std::string, std::string>& out) {
  if (IsNullNode(n)) {
    out.clear();
    return {};
  }
  std::map<std::string, std::string> m;
  auto st = EachKey(n, w, "a mapping of texts", [&](std::string_view key, const Node& v, const Where& cw) -> Status {
    std::string value;
    if (auto s = DecodeText(v, cw, value); !s) return s;
    m[std::string(key)] = std::move(value);
    return {};
  });
  if (!st) return st;
  out = std::move(m);
  return {};
}

// Wording for a section whose value is not a mapping, as in "cannot decode web.ldap: expected a
// mapping of keys".
constexpr std::string_view Section = "a mapping of keys";

// Each section decoder routes an exact YAML key to its field's decoder and returns the first
// failure. Any other key is left alone without looking at its value.
Status Decode(const Node& n, const Where& w, MilterConfig& c) {
  return EachKey(n, w, Section, [&](std::string_view k, const Node& v, const Where& cw) -> Status {
    if (k == "network") return DecodeText(v, cw, c.Network);
    if (k == "address") return DecodeText(v, cw, c.Address);
    if (k == "read_timeout") return DecodeDuration(v, cw, c.ReadTimeout);
    if (k == "fail_mode") return DecodeText(v, cw, c.FailMode);
    return {};
  });
}

Status Decode(const Node& n, const Where& w, PostgresConfig& c) {
  return EachKey(n, w, Section, [&](std::string_view k, const Node& v, const Where& cw) -> Status {
    if (k == "dsn") return DecodeText(v, cw, c.DSN);
    // Pool sizes take any int64; no range is checked here.
    if (k == "max_open_conns") return DecodeInt(v, cw, c.MaxOpenConns);
    if (k == "max_idle_conns") return DecodeInt(v, cw, c.MaxIdleConns);
    if (k == "conn_max_lifetime") return DecodeDuration(v, cw, c.ConnMaxLifetime);
    return {};
  });
}

Status Decode(const Node& n, const Where& w, LLMConfig& c) {
  return EachKey(n, w, Section, [&](std::string_view k, const Node& v, const Where& cw) -> Status {
    if (k == "provider") return DecodeText(v, cw, c.Provider);
    if (k == "model") return DecodeText(v, cw, c.Model);
    if (k == "endpoint") return DecodeText(v, cw, c.Endpoint);
    if (k == "api_key_env") return DecodeText(v, cw, c.APIKeyEnv);
    if (k == "timeout") return DecodeDuration(v, cw, c.Timeout);
    if (k == "rate_limit") return DecodeInt(v, cw, c.RateLimit);
    if (k == "max_signatures") return DecodeInt(v, cw, c.MaxSignatures);
    if (k == "max_pass_signatures") return DecodeInt(v, cw, c.MaxPassSignatures);
    if (k == "max_enabled_signatures") return DecodeInt(v, cw, c.MaxEnabledSignatures);
    return {};
  });
}

Status Decode(const Node& n, const Where& w, EmbedConfig& c) {
  return EachKey(n, w, Section, [&](std::string_view k, const Node& v, const Where& cw) -> Status {
    if (k == "provider") return DecodeText(v, cw, c.Provider);
    if (k == "model") return DecodeText(v, cw, c.Model);
    if (k == "endpoint") return DecodeText(v, cw, c.Endpoint);
    if (k == "api_key_env") return DecodeText(v, cw, c.APIKeyEnv);
    if (k == "dimensions") return DecodeInt(v, cw, c.Dimensions);
    if (k == "timeout") return DecodeDuration(v, cw, c.Timeout);
    if (k == "enabled") return DecodeBool(v, cw, c.Enabled);
    return {};
  });
}

Status Decode(const Node& n, const Where& w, IMAPAccount& c) {
  return EachKey(n, w, Section, [&](std::string_view k, const Node& v, const Where& cw) -> Status {
    if (k == "name") return DecodeText(v, cw, c.Name);
    if (k == "host") return DecodeText(v, cw, c.Host);
    if (k == "port") return DecodeInt(v, cw, c.Port);
    if (k == "username") return DecodeText(v, cw, c.Username);
    if (k == "password_env") return DecodeText(v, cw, c.PasswordEnv);
    if (k == "tls") return DecodeBool(v, cw, c.TLS);
    if (k == "folder_labels") return DecodeStringMap(v, cw, c.FolderLabels);
    return {};
  });
}

Status Decode(const Node& n, const Where& w, IMAPConfig& c) {
  return EachKey(n, w, Section, [&](std::string_view k, const Node& v, const Where& cw) -> Status {
    // Each account is decoded by the IMAPAccount decoder, with its index added to the path.
    if (k == "accounts")
      return DecodeList(v, cw, c.Accounts, "a list of accounts",
                        [](const Node& item, const Where& iw, IMAPAccount& a) { return Decode(item, iw, a); });
    if (k == "max_corpus_bytes") return DecodeInt(v, cw, c.MaxCorpusBytes);
    return {};
  });
}

Status Decode(const Node& n, const Where& w, GreylistConfig& c) {
  return EachKey(n, w, Section, [&](std::string_view k, const Node& v, const Where& cw) -> Status {
    if (k == "min_delay") return DecodeDuration(v, cw, c.MinDelay);
    if (k == "retry_window") return DecodeDuration(v, cw, c.RetryWindow);
    if (k == "ttl") return DecodeDuration(v, cw, c.TTL);
    if (k == "auto_allow_after") return DecodeInt(v, cw, c.AutoAllowAfter);
    return {};
  });
}

Status Decode(const Node& n, const Where& w, DomainPolicy& c) {
  return EachKey(n, w, Section, [&](std::string_view k, const Node& v, const Where& cw) -> Status {
    if (k == "domain") return DecodeText(v, cw, c.Domain);
    // A key that is absent leaves the optional as it was, which is unset by default.
    if (k == "tag_threshold") return DecodeOptReal(v, cw, c.TagThreshold);
    if (k == "quarantine_threshold") return DecodeOptReal(v, cw, c.QuarThreshold);
    if (k == "portal_enabled") return DecodeBool(v, cw, c.PortalEnabled);
    return {};
  });
}

Status Decode(const Node& n, const Where& w, PolicyConfig& c) {
  return EachKey(n, w, Section, [&](std::string_view k, const Node& v, const Where& cw) -> Status {
    if (k == "tag_threshold") return DecodeReal(v, cw, c.TagThreshold);
    if (k == "quarantine_threshold") return DecodeReal(v, cw, c.QuarantineThreshold);
    if (k == "subject_tag_prefix") return DecodeText(v, cw, c.SubjectTagPrefix);
    if (k == "domain_overrides")
      return DecodeList(v, cw, c.DomainOverrides, "a list of domain overrides",
                        [](const Node& item, const Where& iw, DomainPolicy& p) { return Decode(item, iw, p); });
    return {};
  });
}

Status Decode(const Node& n, const Where& w, LDAPConfig& c) {
  return EachKey(n, w, Section, [&](std::string_view k, const Node& v, const Where& cw) -> Status {
    if (k == "url") return DecodeText(v, cw, c.URL);
    if (k == "bind_dn") return DecodeText(v, cw, c.BindDN);
    if (k == "bind_pass_env") return DecodeText(v, cw, c.BindPassEnv);
    if (k == "user_base_dn") return DecodeText(v, cw, c.UserBaseDN);
    if (k == "group_base_dn") return DecodeText(v, cw, c.GroupBaseDN);
    if (k == "admin_group") return DecodeText(v, cw, c.AdminGroup);
    if (k == "timeout") return DecodeDuration(v, cw, c.Timeout);
    return {};
  });
}

Status Decode(const Node& n, const Where& w, WebConfig& c) {
  return EachKey(n, w, Section, [&](std::string_view k, const Node& v, const Where& cw) -> Status {
    if (k == "listen") return DecodeText(v, cw, c.Listen);
    // The ldap subsection nests one level deeper, so its errors name paths such as web.ldap.url.
    if (k == "ldap") return Decode(v, cw, c.LDAP);
    if (k == "magic_link_ttl") return DecodeDuration(v, cw, c.MagicLinkTTL);
    if (k == "session_ttl") return DecodeDuration(v, cw, c.SessionTTL);
    if (k == "outbound_mailer") return DecodeText(v, cw, c.OutboundMailer);
    if (k == "outbound_smtp_addr") return DecodeText(v, cw, c.OutboundSMTPAddr);
    if (k == "rate_limit_per_hour") return DecodeInt(v, cw, c.RateLimitPerHour);
    if (k == "recipient_delimiter") return DecodeText(v, cw, c.RecipientDelimiter);
    if (k == "max_connections") return DecodeInt(v, cw, c.MaxConnections);
    if (k == "max_connections_per_client") return DecodeInt(v, cw, c.MaxConnectionsPerClient);
    if (k == "max_pending_body_bytes") return DecodeInt(v, cw, c.MaxPendingBodyBytes);
    if (k == "idle_timeout") return DecodeDuration(v, cw, c.IdleTimeout);
    if (k == "read_header_timeout") return DecodeDuration(v, cw, c.ReadHeaderTimeout);
    if (k == "read_timeout") return DecodeDuration(v, cw, c.ReadTimeout);
    if (k == "shutdown_timeout") return DecodeDuration(v, cw, c.ShutdownTimeout);
    if (k == "sendmail_path") return DecodeText(v, cw, c.SendmailPath);
    if (k == "protected_domains")
      return DecodeList(v, cw, c.ProtectedDomains, "a list of texts",
                        [](const Node& item, const Where& iw, std::string& s) { return DecodeText(item, iw, s); });
    return {};
  });
}

Status Decode(const Node& n, const Where& w, MetricsConfig& c) {
  return EachKey(n, w, Section, [&](std::string_view k, const Node& v, const Where& cw) -> Status {
    if (k == "listen") return DecodeText(v, cw, c.Listen);
    return {};
  });
}

Status Decode(const Node& n, const Where& w, LogConfig& c) {
  return EachKey(n, w, Section, [&](std::string_view k, const Node& v, const Where& cw) -> Status {
    if (k == "level") return DecodeText(v, cw, c.Level);
    if (k == "format") return DecodeText(v, cw, c.Format);
    return {};
  });
}

// Sections are matched by name. An unknown section is skipped together with its contents, so
// nothing inside it can cause a type error.
Status Decode(const Node& n, const Where& w, Config& c) {
  return EachKey(n, w, "a mapping of sections", [&](std::string_view k, const Node& v, const Where& cw) -> Status {
    if (k == "milter") return Decode(v, cw, c.Milter);
    if (k == "postgres") return Decode(v, cw, c.Postgres);
    if (k == "llm") return Decode(v, cw, c.LLM);
    if (k == "embed") return Decode(v, cw, c.Embed);
    if (k == "imap") return Decode(v, cw, c.IMAP);
    if (k == "greylist") return Decode(v, cw, c.Greylist);
    if (k == "policy") return Decode(v, cw, c.Policy);
    if (k == "web") return Decode(v, cw, c.Web);
    if (k == "metrics") return Decode(v, cw, c.Metrics);
    if (k == "log") return Decode(v, cw, c.Log);
    return {};
  });
}

}  // namespace

// Parses the whole text first, then decodes into a copy of cfg and commits only on success, so cfg
// ends up either fully updated or unchanged.
Status DecodeYaml(std::string_view text, Config& cfg) {
  Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    int line = e.mark.is_null() ? 0 : e.mark.line;
    return FailAt(line, e.msg);
  } catch (const std::exception& e) {
    // Any other exception from parsing is reported without a line.
    return base::Fail(std::string("yaml: ") + e.what());
  }
  Config out = cfg;
  Where top{"", root.Mark().is_null() ? 0 : root.Mark().line};
  // A document that is a scalar or a list is refused. An empty document is null and passes,
  // leaving every default.
  if (root.Type() != NodeType::Null && root.Type() != NodeType::Map) {
    return FailAt(top.Line, "the file must be a mapping of sections");
  }
  // Exceptions raised while walking the nodes also become an error, and out is dropped.
  try {
    if (auto st = Decode(root, top, out); !st) return st;
  } catch (const std::exception& e) {
    return base::Fail(std::string("yaml: ") + e.what());
  }
  cfg = std::move(out);
  return {};
}

}  // namespace quorvane::config
