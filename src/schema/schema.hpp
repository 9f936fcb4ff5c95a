#pragma once
// The nine record tables: the entity rules the application enforces (enumeration
// sets, not-empty texts, required columns) and the table definitions the
// migration builds from, plus the planner that turns a catalogue snapshot into
// the statements that bring the tables to this layout.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace quorvane::schema {

enum class Type { Varchar, Text, BigInt, Double, Bool, TimestampTz, Bytea, Jsonb };

// The type as the catalogue's format_type spells it (also used in DDL).
std::string_view SqlType(Type t);

struct Field {
  std::string Name;    // entity field name, as validation errors show it
  std::string Column;  // column name in the table
  schema::Type Type = schema::Type::Varchar;
  bool Nullable = false;
  std::optional<std::string> DbDefault;  // SQL literal ('' , 'global', 0, 1, true, false)
  std::vector<std::string_view> EnumValues;
  bool Required = false;   // not null without a default: an insert must set it
  bool NotEmpty = false;   // the empty text is refused
  bool Sensitive = false;  // never printed
  bool Immutable = false;  // written once at insert
  bool UpdateNow = false;  // set to the current time at every update
};

struct Index {
  std::string Name;
  std::vector<std::string> Columns;
  bool Unique = false;
};

struct Table {
  std::string Name;                   // decisions
  std::string Entity;                 // Decision
  std::vector<schema::Field> Fields;  // in column order, after id
  std::vector<Index> Indexes;

  const schema::Field* Field(std::string_view column) const;
};

// The nine tables, in name order.
const std::vector<Table>& Tables();
// One of the nine by table name; throws std::out_of_range for any other name.
const Table& TableNamed(std::string_view name);

// Application checks of one text value for a column (enumeration set and
// not-empty rule); Validation errors name Entity.field.
base::Status CheckValue(const Table& t, const Field& f, std::string_view value);
base::Error MissingRequired(const Table& t, const Field& f);

// ---- Migration planning -------------------------------------------------

// PostgreSQL cuts identifiers to 63 bytes (NAMEDATALEN - 1).
std::string TruncateIdentifier(std::string_view name);

// Compares a catalogue default (pg_get_expr form: ''::character varying,
// 'global'::character varying, '1'::double precision, 0, true) with a
// declared SQL literal.
bool SameDefault(std::optional<std::string_view> catalogue, std::optional<std::string_view> declared);

struct ColumnState {
  std::string Name;
  std::string Type;  // format_type
  bool NotNull = false;
  std::optional<std::string> DefaultExpr;
};

struct IndexState {
  std::string Name;
  bool Unique = false;
  bool Primary = false;
  std::vector<std::string> Columns;
};

struct TableState {
  std::string Name;
  std::vector<ColumnState> Columns;
  std::vector<IndexState> Indexes;
};

struct Catalogue {
  int ServerVersionNum = 0;                               // 150020
  std::string ServerVersion;                              // "15.20 (Debian ...)"
  std::map<std::string, TableState, std::less<>> Tables;  // only the tables that exist
};

// The statements, in order, that bring the tables to their definitions:
// create missing tables (with primary key and indexes), add missing columns,
// change type, nullability and default, create missing indexes. Never drops.
// Refuses servers older than PostgreSQL 10.
base::Result<std::vector<std::string>> Plan(const Catalogue& cat, const std::vector<Table>& defs = Tables());

// "CREATE TABLE ..." for one definition.
std::string CreateTableSql(const Table& t);

// Identifier in double quotes.
std::string QuoteIdent(std::string_view name);

}  // namespace quorvane::schema
