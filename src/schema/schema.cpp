/*
 * Declares the database tables the program expects (column types, defaults, null rules,
 * enumeration value sets and indexes) and turns the gap between that declaration and a read
 * catalogue into SQL statements. Build assembles the list, and Tables builds and keeps it once.
 * Plan walks the declared tables: a table missing from the catalogue gets CREATE TABLE and all its
 * indexes, while an existing one gets a single ALTER TABLE with its column changes and CREATE
 * INDEX for each index name not found. Plan only adds or changes and never drops anything.
 * CheckValue and MissingRequired build validation errors from the same field flags.
 */
#include "schema/schema.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "base/text.hpp"
#include "domain/domain.hpp"

namespace quorvane::schema {

namespace {

using base::ErrorKind;

// An enumeration column takes its value set from the record's enumeration.
template <domain::TextEnum E>
std::vector<std::string_view> Set() {
  // The values keep the order that domain::Values gives, and CheckValue accepts exactly these
  // texts.
  std::vector<std::string_view> out;
  for (E v : domain::Values<E>()) out.push_back(domain::ToText(v));
  return out;
}

// Small builders keep the table list readable.
Field Col(std::string name, Type t) {
  Field f;
  // name is copied into Column before it is moved into Name, so the two start equal; swapping
  // these lines would leave Column empty. Name may be changed later without touching the column.
  f.Column = name;
  f.Name = std::move(name);
  f.Type = t;
  return f;
}
// Each builder takes the field by value and returns it changed, so the builders nest, as in
// Required(NotEmpty(Col(...))).
Field WithDefault(Field f, std::string lit) {
  f.DbDefault = std::move(lit);
  return f;
}
Field Required(Field f) {
  f.Required = true;
  return f;
}
Field NotEmpty(Field f) {
  f.NotEmpty = true;
  return f;
}
Field Nullable(Field f) {
  f.Nullable = true;
  return f;
}
Field Enums(Field f, std::vector<std::string_view> v) {
  f.EnumValues = std::move(v);
  return f;
}
Field Immutable(Field f) {
  f.Immutable = true;
  return f;
}
Field Sensitive(Field f) {
  f.Sensitive = true;
  return f;
}
Field UpdateNow(Field f) {
  f.UpdateNow = true;
  return f;
}
Field TextEmpty(std::string name, Type t = Type::Varchar) {
  // The default is the SQL literal '', so the column is NOT NULL, yet an insert may leave it out.
  return WithDefault(Col(std::move(name), t), "''");
}
Field Created(std::string name = "created_at") {
  // An immutable timestamp column with no database default, named created_at unless another name
  // is given, such as first_seen or started_at.
  return Immutable(Col(std::move(name), Type::TimestampTz));
}

std::vector<Table> Build() {
  std::vector<Table> v;
  // Stage, verdict and action must be given, and each must be one of its enumeration's texts.
  v.push_back(Table{
      "decisions",
      "Decision",
      {TextEmpty("queue_id"), TextEmpty("recipient"), TextEmpty("sender"), TextEmpty("subject", Type::Text),
       TextEmpty("client_ip"), Required(Enums(Col("stage", Type::Varchar), Set<domain::Stage>())),
       Required(Enums(Col("verdict", Type::Varchar), Set<domain::Verdict>())),
       Required(Enums(Col("action", Type::Varchar), Set<domain::Action>())),
       WithDefault(Col("score", Type::Double), "0"), TextEmpty("reason_code"), TextEmpty("reason_text", Type::Text),
       Nullable(Col("refs", Type::Jsonb)), TextEmpty("greylist_state"), Created()},
      {{"decision_recipient_created_at", {"recipient", "created_at"}, false},
       // A sender's newest page is read off the index in order, however many
       // rows the sender has. Databases made before keep their (sender) index:
       // the migration drops nothing.
       {"decision_sender_created_at", {"sender", "created_at"}, false},
       {"decision_created_at", {"created_at"}, false}}});
  // The unique index keeps one row per net24, sender domain and recipient. last_seen has no
  // default but is still NOT NULL.
  v.push_back(Table{
      "greylist_triplets",
      "GreylistTriplet",
      {Required(NotEmpty(Col("net24", Type::Varchar))), TextEmpty("sender_domain"), TextEmpty("recipient"),
       Created("first_seen"), Col("last_seen", Type::TimestampTz), WithDefault(Col("pass_count", Type::BigInt), "0")},
      {{"greylisttriplet_net24_sender_domain_recipient", {"net24", "sender_domain", "recipient"}, true},
       {"greylisttriplet_last_seen", {"last_seen"}, false}}});
  // Hash and address must be non-empty, and the unique index allows one row per hash.
  v.push_back(Table{"magic_link_tokens",
                    "MagicLinkToken",
                    {Sensitive(Required(NotEmpty(Col("token_hash", Type::Varchar)))),
                     Required(NotEmpty(Col("address", Type::Varchar))), Required(Col("expires_at", Type::TimestampTz)),
                     Nullable(Col("used_at", Type::TimestampTz)), TextEmpty("request_ip"), Created()},
                    {{"magiclinktoken_token_hash", {"token_hash"}, true},
                     {"magiclinktoken_address", {"address"}, false},
                     {"magiclinktoken_expires_at", {"expires_at"}, false}}});
  // The unique index on kind and version allows one row per pair, and version defaults to 1.
  v.push_back(Table{
      "models",
      "Model",
      {WithDefault(Col("version", Type::BigInt), "1"), Required(NotEmpty(Col("kind", Type::Varchar))),
       Nullable(Col("blob", Type::Bytea)), Created()},
      {{"model_kind_version", {"kind", "version"}, true}, {"model_kind_created_at", {"kind", "created_at"}, false}}});
  // Both token and real have unique indexes, so each token maps to one value and each value to one
  // token.
  v.push_back(Table{"pseudonym_maps",
                    "PseudonymMap",
                    {Required(NotEmpty(Col("token", Type::Varchar))),
                     Sensitive(Required(NotEmpty(Col("real", Type::Varchar)))), Created()},
                    {{"pseudonymmap_token", {"token"}, true}, {"pseudonymmap_real", {"real"}, true}}});
  // The unique index allows one entry per subject and scope; an entry with no scope given is
  // global with an empty scope value. Defaults of text columns carry their SQL quotes.
  v.push_back(Table{"reputation_entries",
                    "ReputationEntry",
                    {Required(Enums(Col("subject_type", Type::Varchar), Set<domain::SubjectType>())),
                     Required(NotEmpty(Col("subject_value", Type::Varchar))),
                     Required(Enums(Col("verdict", Type::Varchar), Set<domain::Verdict>())),
                     Enums(WithDefault(Col("scope_kind", Type::Varchar), "'global'"), Set<domain::ScopeKind>()),
                     TextEmpty("scope_value"), WithDefault(Col("confidence", Type::Double), "0"),
                     Enums(WithDefault(Col("source", Type::Varchar), "'auto'"), Set<domain::Source>()),
                     TextEmpty("evidence", Type::Text), WithDefault(Col("hit_count", Type::BigInt), "0"), Created(),
                     UpdateNow(Col("updated_at", Type::TimestampTz)), Nullable(Col("expires_at", Type::TimestampTz))},
                    {{"reputationentry_subject_type_subject_value_scope_kind_scope_value",
                      {"subject_type", "subject_value", "scope_kind", "scope_value"},
                      true},
                     {"reputationentry_verdict", {"verdict"}, false},
                     {"reputationentry_expires_at", {"expires_at"}, false}}});
  v.push_back(Table{"signatures",
                    "Signature",
                    {Required(NotEmpty(Col("name", Type::Varchar))), Required(NotEmpty(Col("expr", Type::Text))),
                     WithDefault(Col("weight", Type::Double), "1"), WithDefault(Col("enabled", Type::Bool), "true"),
                     Enums(WithDefault(Col("source", Type::Varchar), "'auto'"), Set<domain::Source>()),
                     TextEmpty("evidence", Type::Text), Created(), UpdateNow(Col("updated_at", Type::TimestampTz))},
                    {{"signature_name", {"name"}, true}, {"signature_enabled", {"enabled"}, false}}});
  {
    // The field is called msg_label in error texts, while the column stays label, which is the
    // name Table::Field and Plan look up.
    Field label = Enums(WithDefault(Col("label", Type::Varchar), "'unknown'"), Set<domain::Label>());
    label.Name = "msg_label";
    v.push_back(
        Table{"stored_messages",
              "StoredMessage",
              {TextEmpty("queue_id"), TextEmpty("recipient"), TextEmpty("sender"), TextEmpty("subject", Type::Text),
               label, WithDefault(Col("quarantined", Type::Bool), "false"), Nullable(Col("features", Type::Jsonb)),
               Nullable(Col("raw", Type::Bytea)), Nullable(Col("released_at", Type::TimestampTz)),
               Nullable(Col("expires_at", Type::TimestampTz)), Created(),
               // When a release took the message, until its final mark.
               Nullable(Col("release_claimed_at", Type::TimestampTz))},
              {{"storedmessage_recipient_quarantined", {"recipient", "quarantined"}, false},
               {"storedmessage_expires_at", {"expires_at"}, false},
               {"storedmessage_label", {"label"}, false}}});
  }
  v.push_back(
      Table{"training_runs",
            "TrainingRun",
            {TextEmpty("source"), WithDefault(Col("scanned", Type::BigInt), "0"),
             WithDefault(Col("reinforced", Type::BigInt), "0"), WithDefault(Col("escalated", Type::BigInt), "0"),
             WithDefault(Col("new_entries", Type::BigInt), "0"), WithDefault(Col("new_signatures", Type::BigInt), "0"),
             WithDefault(Col("errors", Type::BigInt), "0"), TextEmpty("provider"), Created("started_at"),
             Nullable(Col("finished_at", Type::TimestampTz))},
            {{"trainingrun_started_at", {"started_at"}, false}}});
  return v;
}

// Strips a pg_get_expr default down to its literal: ''::character varying -> '',
// '1'::double precision -> 1, ('x'::text) -> 'x', 0 -> 0. Quoted literals keep
// their quotes only when the content is not a number, so '0'::double precision
// and 0 compare equal.
std::string NormaliseDefault(std::string_view s) {
  // Outer parentheses are stripped before the quote test, so ('x'::text) is read like 'x'::text.
  s = base::TrimAsciiSpace(s);
  while (s.size() >= 2 && s.front() == '(' && s.back() == ')') s = base::TrimAsciiSpace(s.substr(1, s.size() - 2));
  std::string lit;
  bool quoted = false;
  if (!s.empty() && s.front() == '\'') {
    // A quoted literal with doubled quotes inside, then casts.
    size_t i = 1;
    // The content runs to the first quote that is not doubled, and the cast after it is ignored.
    // Example: 'it''s'::text gives it's and then str:it's.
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
    // For an unquoted default, the text before the first :: is kept and parentheses are stripped
    // again, so (0)::bigint gives 0.
    size_t cast = s.find("::");
    lit = std::string(base::TrimAsciiSpace(s.substr(0, cast)));
    while (lit.size() >= 2 && lit.front() == '(' && lit.back() == ')')
      lit = std::string(base::TrimAsciiSpace(std::string_view(lit).substr(1, lit.size() - 2)));
  }
  // Numbers compare by value.
  if (!lit.empty()) {
    char* end = nullptr;
    double d = std::strtod(lit.c_str(), &end);
    // strtod must consume the whole literal. So '1'::double precision and 1 become the same double
    // and give the same num: text, while a text like 1 day stays a literal.
    if (end && *end == '\0') return fmt::format("num:{}", d);
  }
  // The prefixes keep a quoted word apart from a bare keyword: 'true' gives str:true, while true
  // and TRUE both give lit:true.
  if (quoted) return "str:" + lit;
  return "lit:" + base::LowerAscii(lit);
}

}  // namespace

// Plan compares the catalogue's type text with these strings exactly. If they were spelled any
// other way than the catalogue reports them, every plan would add a TYPE change.
std::string_view SqlType(Type t) {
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

const schema::Field* Table::Field(std::string_view column) const {
  // Looks up by database column, not by Name; returns nullptr when no field has that column.
  for (const auto& f : Fields)
    if (f.Column == column) return &f;
  return nullptr;
}

const std::vector<Table>& Tables() {
  // The table list is built on the first call only; a function-local static is initialised once,
  // even when threads race.
  static const std::vector<Table> t = Build();
  return t;
}

const Table& TableNamed(std::string_view name) {
  for (const auto& t : Tables())
    if (t.Name == name) return t;
  // An unknown name throws rather than returning something callers would have to check.
  throw std::out_of_range("schema: unknown table");
}

base::Status CheckValue(const Table& t, const Field& f, std::string_view value) {
  // The enum test comes first, so an empty value fails as an invalid enum value unless the list
  // holds it. A Sensitive field's value is shown as an empty quote. Required is not checked here;
  // MissingRequired gives that error.
  if (!f.EnumValues.empty() && std::find(f.EnumValues.begin(), f.EnumValues.end(), value) == f.EnumValues.end()) {
    // The refused value is quoted so an empty one shows as "", and escaped so
    // an outside value cannot break a log line.
    return base::Fail(fmt::format("validator failed for field \"{}.{}\": {}: invalid enum value for {} field: {}",
                                  t.Entity, f.Name, t.Entity, f.Name, base::Quote(f.Sensitive ? "" : value)),
                      ErrorKind::Validation);
  }
  if (f.NotEmpty && value.empty()) {
    return base::Fail(
        fmt::format("validator failed for field \"{}.{}\": value is less than the required length", t.Entity, f.Name),
        ErrorKind::Validation);
  }
  return {};
}

base::Error MissingRequired(const Table& t, const Field& f) {
  return base::Error(fmt::format("missing required field \"{}.{}\"", t.Entity, f.Name), ErrorKind::Validation);
}

// The server keeps identifiers to 63 bytes and stores longer index names cut. Example:
// reputationentry_subject_type_subject_value_scope_kind_scope_value has 65 bytes and is held
// ending in _scope_val. Plan must match that form, or it would create the index again on every
// run.
std::string TruncateIdentifier(std::string_view name) {
  // Never cut inside a UTF-8 sequence, as the server does not either.
  return std::string(base::CutUtf8(name, 63));
}

bool SameDefault(std::optional<std::string_view> catalogue, std::optional<std::string_view> declared) {
  // Both absent counts as the same default. Only one present counts as different, which Plan turns
  // into SET or DROP DEFAULT.
  if (!catalogue || !declared) return !catalogue && !declared;
  return NormaliseDefault(*catalogue) == NormaliseDefault(*declared);
}

std::string QuoteIdent(std::string_view name) {
  // Wraps the name in double quotes and doubles any quote inside, so a"b becomes "a""b" and every
  // name keeps its exact case.
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

namespace {

std::string ColumnSql(const Field& f) {
  // The declared default goes in as written, as SQL, and the column is NOT NULL unless the field
  // is Nullable.
  std::string s = fmt::format("{} {}", QuoteIdent(f.Column), SqlType(f.Type));
  if (!f.Nullable) s += " NOT NULL";
  if (f.DbDefault) s += " DEFAULT " + *f.DbDefault;
  return s;
}

std::string IndexSql(const Table& t, const Index& ix) {
  std::string cols;
  for (const auto& c : ix.Columns) {
    if (!cols.empty()) cols += ", ";
    cols += QuoteIdent(c);
  }
  // There is no IF NOT EXISTS, so Plan emits this only for an index whose name it did not find.
  return fmt::format("CREATE {}INDEX {} ON {} ({})", ix.Unique ? "UNIQUE " : "", QuoteIdent(ix.Name),
                     QuoteIdent(t.Name), cols);
}

}  // namespace

std::string CreateTableSql(const Table& t) {
  // Every table gets a generated bigint id as primary key besides its Fields; Plan does not check
  // id on existing tables.
  std::string s = fmt::format("CREATE TABLE {} ({} bigint NOT NULL GENERATED BY DEFAULT AS IDENTITY",
                              QuoteIdent(t.Name), QuoteIdent("id"));
  for (const auto& f : t.Fields) s += ", " + ColumnSql(f);
  s += ", PRIMARY KEY (\"id\"))";
  return s;
}

base::Result<std::vector<std::string>> Plan(const Catalogue& cat, const std::vector<Table>& defs) {
  // 100000 is PostgreSQL 10 in server_version_num form, as the message states, and that release is
  // the first with identity columns. The message prefers the server's own version text when it has
  // one.
  if (cat.ServerVersionNum < 100000) {
    return base::Fail(
        fmt::format("schema: PostgreSQL 10 or later is required, the server is version {}",
                    cat.ServerVersion.empty() ? std::to_string(cat.ServerVersionNum) : cat.ServerVersion));
  }
  std::vector<std::string> out;
  for (const auto& t : defs) {
    auto it = cat.Tables.find(t.Name);
    if (it == cat.Tables.end()) {
      // A missing table is created whole, followed by each of its indexes, and gets no ALTER.
      out.push_back(CreateTableSql(t));
      for (const auto& ix : t.Indexes) out.push_back(IndexSql(t, ix));
      continue;
    }
    const TableState& st = it->second;
    auto find_col = [&](std::string_view name) -> const ColumnState* {
      for (const auto& c : st.Columns)
        if (c.Name == name) return &c;
      return nullptr;
    };
    std::vector<std::string> alters;
    for (const auto& f : t.Fields) {
      // Columns are matched by name, and catalogue columns that no field declares are left alone.
      const ColumnState* c = find_col(f.Column);
      if (!c) {
        alters.push_back("ADD COLUMN " + ColumnSql(f));
        continue;
      }
      std::string qc = QuoteIdent(f.Column);
      if (c->Type != SqlType(f.Type)) {
        // The type texts are compared exactly, and a change is a bare TYPE with no USING clause.
        alters.push_back(fmt::format("ALTER COLUMN {} TYPE {}", qc, SqlType(f.Type)));
      }
      if (!SameDefault(c->DefaultExpr ? std::optional<std::string_view>(*c->DefaultExpr) : std::nullopt,
                       f.DbDefault ? std::optional<std::string_view>(*f.DbDefault) : std::nullopt)) {
        if (f.DbDefault)
          alters.push_back(fmt::format("ALTER COLUMN {} SET DEFAULT {}", qc, *f.DbDefault));
        else
          alters.push_back(fmt::format("ALTER COLUMN {} DROP DEFAULT", qc));
      }
      // NotNull equal to Nullable means the two disagree: a nullable field over a NOT NULL column
      // gets DROP NOT NULL, and a required field over a nullable column gets SET NOT NULL.
      if (c->NotNull == f.Nullable) {
        alters.push_back(fmt::format("ALTER COLUMN {} {} NOT NULL", qc, f.Nullable ? "DROP" : "SET"));
      }
    }
    if (!alters.empty()) {
      // All column changes of a table go into one comma-joined ALTER TABLE. It is emitted before
      // the table's missing indexes, so an index over a new column comes after that column.
      std::string s = "ALTER TABLE " + QuoteIdent(t.Name) + " ";
      for (size_t i = 0; i < alters.size(); ++i) s += (i ? ", " : "") + alters[i];
      out.push_back(std::move(s));
    }
    std::set<std::string> have;
    for (const auto& ix : st.Indexes) have.insert(ix.Name);
    for (const auto& ix : t.Indexes) {
      // Indexes are matched by truncated name only, so an index with the same name but other
      // columns is left as it is.
      if (!have.count(TruncateIdentifier(ix.Name))) out.push_back(IndexSql(t, ix));
    }
  }
  return out;
}

}  // namespace quorvane::schema
