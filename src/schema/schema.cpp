#include "schema/schema.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "base/text.hpp"

namespace quorvane::schema {

namespace {

using base::ErrorKind;

constexpr std::string_view kStages[] = {"connect", "helo", "mail", "rcpt", "data", "eom"};
constexpr std::string_view kVerdicts[] = {"unknown", "allow", "deny", "watch"};
constexpr std::string_view kActions[] = {"accept", "tag", "quarantine", "tempfail", "reject"};
constexpr std::string_view kSubjectTypes[] = {"address", "domain", "ip", "signature"};
constexpr std::string_view kScopeKinds[] = {"global", "recipient_domain", "recipient"};
constexpr std::string_view kSources[] = {"auto", "llm", "human"};
constexpr std::string_view kLabels[] = {"unknown", "ham", "spam"};

template <size_t N>
std::vector<std::string_view> set(const std::string_view (&v)[N]) {
  return {std::begin(v), std::end(v)};
}

// Small builders keep the table list readable.
Field col(std::string name, Type t) {
  Field f;
  f.column = name;
  f.name = std::move(name);
  f.type = t;
  return f;
}
Field with_default(Field f, std::string lit) {
  f.db_default = std::move(lit);
  return f;
}
Field required(Field f) {
  f.required = true;
  return f;
}
Field not_empty(Field f) {
  f.not_empty = true;
  return f;
}
Field nullable(Field f) {
  f.nullable = true;
  return f;
}
Field enums(Field f, std::vector<std::string_view> v) {
  f.enum_values = std::move(v);
  return f;
}
Field immutable(Field f) {
  f.immutable = true;
  return f;
}
Field sensitive(Field f) {
  f.sensitive = true;
  return f;
}
Field update_now(Field f) {
  f.update_now = true;
  return f;
}
Field text_empty(std::string name, Type t = Type::Varchar) {
  return with_default(col(std::move(name), t), "''");
}
Field created(std::string name = "created_at") {
  return immutable(col(std::move(name), Type::TimestampTz));
}

std::vector<Table> build() {
  std::vector<Table> v;
  v.push_back(Table{
      "decisions",
      "Decision",
      {text_empty("queue_id"), text_empty("recipient"), text_empty("sender"), text_empty("subject", Type::Text),
       text_empty("client_ip"), required(enums(col("stage", Type::Varchar), set(kStages))),
       required(enums(col("verdict", Type::Varchar), set(kVerdicts))),
       required(enums(col("action", Type::Varchar), set(kActions))), with_default(col("score", Type::Double), "0"),
       text_empty("reason_code"), text_empty("reason_text", Type::Text), nullable(col("refs", Type::Jsonb)),
       text_empty("greylist_state"), created()},
      {{"decision_recipient_created_at", {"recipient", "created_at"}, false},
       {"decision_sender", {"sender"}, false},
       {"decision_created_at", {"created_at"}, false}}});
  v.push_back(Table{
      "greylist_triplets",
      "GreylistTriplet",
      {required(not_empty(col("net24", Type::Varchar))), text_empty("sender_domain"), text_empty("recipient"),
       created("first_seen"), col("last_seen", Type::TimestampTz), with_default(col("pass_count", Type::BigInt), "0")},
      {{"greylisttriplet_net24_sender_domain_recipient", {"net24", "sender_domain", "recipient"}, true},
       {"greylisttriplet_last_seen", {"last_seen"}, false}}});
  v.push_back(Table{"magic_link_tokens",
                    "MagicLinkToken",
                    {sensitive(required(not_empty(col("token_hash", Type::Varchar)))),
                     required(not_empty(col("address", Type::Varchar))), required(col("expires_at", Type::TimestampTz)),
                     nullable(col("used_at", Type::TimestampTz)), text_empty("request_ip"), created()},
                    {{"magiclinktoken_token_hash", {"token_hash"}, true},
                     {"magiclinktoken_address", {"address"}, false},
                     {"magiclinktoken_expires_at", {"expires_at"}, false}}});
  v.push_back(Table{
      "models",
      "Model",
      {with_default(col("version", Type::BigInt), "1"), required(not_empty(col("kind", Type::Varchar))),
       nullable(col("blob", Type::Bytea)), created()},
      {{"model_kind_version", {"kind", "version"}, true}, {"model_kind_created_at", {"kind", "created_at"}, false}}});
  v.push_back(Table{"pseudonym_maps",
                    "PseudonymMap",
                    {required(not_empty(col("token", Type::Varchar))),
                     sensitive(required(not_empty(col("real", Type::Varchar)))), created()},
                    {{"pseudonymmap_token", {"token"}, true}, {"pseudonymmap_real", {"real"}, true}}});
  v.push_back(Table{"reputation_entries",
                    "ReputationEntry",
                    {required(enums(col("subject_type", Type::Varchar), set(kSubjectTypes))),
                     required(not_empty(col("subject_value", Type::Varchar))),
                     required(enums(col("verdict", Type::Varchar), set(kVerdicts))),
                     enums(with_default(col("scope_kind", Type::Varchar), "'global'"), set(kScopeKinds)),
                     text_empty("scope_value"), with_default(col("confidence", Type::Double), "0"),
                     enums(with_default(col("source", Type::Varchar), "'auto'"), set(kSources)),
                     text_empty("evidence", Type::Text), with_default(col("hit_count", Type::BigInt), "0"), created(),
                     update_now(col("updated_at", Type::TimestampTz)), nullable(col("expires_at", Type::TimestampTz))},
                    {{"reputationentry_subject_type_subject_value_scope_kind_scope_value",
                      {"subject_type", "subject_value", "scope_kind", "scope_value"},
                      true},
                     {"reputationentry_verdict", {"verdict"}, false},
                     {"reputationentry_expires_at", {"expires_at"}, false}}});
  v.push_back(Table{"signatures",
                    "Signature",
                    {required(not_empty(col("name", Type::Varchar))), required(not_empty(col("expr", Type::Text))),
                     with_default(col("weight", Type::Double), "1"), with_default(col("enabled", Type::Bool), "true"),
                     enums(with_default(col("source", Type::Varchar), "'auto'"), set(kSources)),
                     text_empty("evidence", Type::Text), created(), update_now(col("updated_at", Type::TimestampTz))},
                    {{"signature_name", {"name"}, true}, {"signature_enabled", {"enabled"}, false}}});
  {
    Field label = enums(with_default(col("label", Type::Varchar), "'unknown'"), set(kLabels));
    label.name = "msg_label";
    v.push_back(
        Table{"stored_messages",
              "StoredMessage",
              {text_empty("queue_id"), text_empty("recipient"), text_empty("sender"), text_empty("subject", Type::Text),
               label, with_default(col("quarantined", Type::Bool), "false"), nullable(col("features", Type::Jsonb)),
               nullable(col("raw", Type::Bytea)), nullable(col("released_at", Type::TimestampTz)),
               nullable(col("expires_at", Type::TimestampTz)), created()},
              {{"storedmessage_recipient_quarantined", {"recipient", "quarantined"}, false},
               {"storedmessage_expires_at", {"expires_at"}, false},
               {"storedmessage_label", {"label"}, false}}});
  }
  v.push_back(
      Table{"training_runs",
            "TrainingRun",
            {text_empty("source"), with_default(col("scanned", Type::BigInt), "0"),
             with_default(col("reinforced", Type::BigInt), "0"), with_default(col("escalated", Type::BigInt), "0"),
             with_default(col("new_entries", Type::BigInt), "0"),
             with_default(col("new_signatures", Type::BigInt), "0"), with_default(col("errors", Type::BigInt), "0"),
             text_empty("provider"), created("started_at"), nullable(col("finished_at", Type::TimestampTz))},
            {{"trainingrun_started_at", {"started_at"}, false}}});
  return v;
}

// Strips a pg_get_expr default down to its literal: ''::character varying -> '',
// '1'::double precision -> 1, ('x'::text) -> 'x', 0 -> 0. Quoted literals keep
// their quotes only when the content is not a number, so '0'::double precision
// and 0 compare equal.
std::string normalise_default(std::string_view s) {
  auto trim = [](std::string_view x) {
    while (!x.empty() && std::isspace(static_cast<unsigned char>(x.front()))) x.remove_prefix(1);
    while (!x.empty() && std::isspace(static_cast<unsigned char>(x.back()))) x.remove_suffix(1);
    return x;
  };
  s = trim(s);
  while (s.size() >= 2 && s.front() == '(' && s.back() == ')') s = trim(s.substr(1, s.size() - 2));
  std::string lit;
  bool quoted = false;
  if (!s.empty() && s.front() == '\'') {
    // A quoted literal with doubled quotes inside, then casts.
    size_t i = 1;
    while (i < s.size()) {
      if (s[i] == '\'') {
        if (i + 1 < s.size() && s[i + 1] == '\'') {
          lit.push_back('\'');
          i += 2;
          continue;
        }
        break;
      }
      lit.push_back(s[i++]);
    }
    quoted = true;
  } else {
    size_t cast = s.find("::");
    lit = std::string(trim(s.substr(0, cast)));
    while (lit.size() >= 2 && lit.front() == '(' && lit.back() == ')')
      lit = std::string(trim(std::string_view(lit).substr(1, lit.size() - 2)));
  }
  // Numbers compare by value.
  if (!lit.empty()) {
    char* end = nullptr;
    double d = std::strtod(lit.c_str(), &end);
    if (end && *end == '\0') return fmt::format("num:{}", d);
  }
  if (quoted) return "str:" + lit;
  std::string lower;
  for (char c : lit) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return "lit:" + lower;
}

}  // namespace

std::string_view sql_type(Type t) {
  switch (t) {
    case Type::Varchar: return "character varying";
    case Type::Text: return "text";
    case Type::BigInt: return "bigint";
    case Type::Double: return "double precision";
    case Type::Bool: return "boolean";
    case Type::TimestampTz: return "timestamp with time zone";
    case Type::Bytea: return "bytea";
    case Type::Jsonb: return "jsonb";
  }
  return "text";
}

const Field* Table::field(std::string_view column) const {
  for (const auto& f : fields)
    if (f.column == column) return &f;
  return nullptr;
}

const std::vector<Table>& tables() {
  static const std::vector<Table> t = build();
  return t;
}

const Table& table(std::string_view name) {
  for (const auto& t : tables())
    if (t.name == name) return t;
  throw std::out_of_range("schema: unknown table");
}

base::Status check_value(const Table& t, const Field& f, std::string_view value) {
  if (!f.enum_values.empty() && std::find(f.enum_values.begin(), f.enum_values.end(), value) == f.enum_values.end()) {
    // The refused value is quoted so an empty one shows as "", and escaped so
    // an outside value cannot break a log line.
    return base::fail(fmt::format("validator failed for field \"{}.{}\": {}: invalid enum value for {} field: {}",
                                  t.entity, f.name, t.entity, f.name, base::quote(f.sensitive ? "" : value)),
                      ErrorKind::Validation);
  }
  if (f.not_empty && value.empty()) {
    return base::fail(
        fmt::format("validator failed for field \"{}.{}\": value is less than the required length", t.entity, f.name),
        ErrorKind::Validation);
  }
  return {};
}

base::Error missing_required(const Table& t, const Field& f) {
  return base::Error(fmt::format("missing required field \"{}.{}\"", t.entity, f.name), ErrorKind::Validation);
}

std::string truncate_identifier(std::string_view name) {
  constexpr size_t kMax = 63;
  if (name.size() <= kMax) return std::string(name);
  size_t n = kMax;
  // Never cut inside a UTF-8 sequence, as the server does not either.
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return std::string(name.substr(0, n));
}

bool same_default(std::optional<std::string_view> catalogue, std::optional<std::string_view> declared) {
  if (!catalogue || !declared) return !catalogue && !declared;
  return normalise_default(*catalogue) == normalise_default(*declared);
}

std::string quote_ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

namespace {

std::string column_sql(const Field& f) {
  std::string s = fmt::format("{} {}", quote_ident(f.column), sql_type(f.type));
  if (!f.nullable) s += " NOT NULL";
  if (f.db_default) s += " DEFAULT " + *f.db_default;
  return s;
}

std::string index_sql(const Table& t, const Index& ix) {
  std::string cols;
  for (const auto& c : ix.columns) {
    if (!cols.empty()) cols += ", ";
    cols += quote_ident(c);
  }
  return fmt::format("CREATE {}INDEX {} ON {} ({})", ix.unique ? "UNIQUE " : "", quote_ident(ix.name),
                     quote_ident(t.name), cols);
}

}  // namespace

std::string create_table_sql(const Table& t) {
  std::string s = fmt::format("CREATE TABLE {} ({} bigint NOT NULL GENERATED BY DEFAULT AS IDENTITY",
                              quote_ident(t.name), quote_ident("id"));
  for (const auto& f : t.fields) s += ", " + column_sql(f);
  s += ", PRIMARY KEY (\"id\"))";
  return s;
}

base::Result<std::vector<std::string>> plan(const Catalogue& cat, const std::vector<Table>& defs) {
  if (cat.server_version_num < 100000) {
    return base::fail(
        fmt::format("schema: PostgreSQL 10 or later is required, the server is version {}",
                    cat.server_version.empty() ? std::to_string(cat.server_version_num) : cat.server_version));
  }
  std::vector<std::string> out;
  for (const auto& t : defs) {
    auto it = cat.tables.find(t.name);
    if (it == cat.tables.end()) {
      out.push_back(create_table_sql(t));
      for (const auto& ix : t.indexes) out.push_back(index_sql(t, ix));
      continue;
    }
    const TableState& st = it->second;
    auto find_col = [&](std::string_view name) -> const ColumnState* {
      for (const auto& c : st.columns)
        if (c.name == name) return &c;
      return nullptr;
    };
    std::vector<std::string> alters;
    for (const auto& f : t.fields) {
      const ColumnState* c = find_col(f.column);
      if (!c) {
        alters.push_back("ADD COLUMN " + column_sql(f));
        continue;
      }
      std::string qc = quote_ident(f.column);
      if (c->type != sql_type(f.type)) {
        alters.push_back(fmt::format("ALTER COLUMN {} TYPE {}", qc, sql_type(f.type)));
      }
      if (!same_default(c->default_expr ? std::optional<std::string_view>(*c->default_expr) : std::nullopt,
                        f.db_default ? std::optional<std::string_view>(*f.db_default) : std::nullopt)) {
        if (f.db_default)
          alters.push_back(fmt::format("ALTER COLUMN {} SET DEFAULT {}", qc, *f.db_default));
        else
          alters.push_back(fmt::format("ALTER COLUMN {} DROP DEFAULT", qc));
      }
      if (c->not_null == f.nullable) {
        alters.push_back(fmt::format("ALTER COLUMN {} {} NOT NULL", qc, f.nullable ? "DROP" : "SET"));
      }
    }
    if (!alters.empty()) {
      std::string s = "ALTER TABLE " + quote_ident(t.name) + " ";
      for (size_t i = 0; i < alters.size(); ++i) s += (i ? ", " : "") + alters[i];
      out.push_back(std::move(s));
    }
    std::set<std::string> have;
    for (const auto& ix : st.indexes) have.insert(ix.name);
    for (const auto& ix : t.indexes) {
      if (!have.count(truncate_identifier(ix.name))) out.push_back(index_sql(t, ix));
    }
  }
  return out;
}

}  // namespace quorvane::schema
