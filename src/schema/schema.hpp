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
std::string_view sql_type(Type t);

struct Field {
  std::string name;    // entity field name, as validation errors show it
  std::string column;  // column name in the table
  Type type = Type::Varchar;
  bool nullable = false;
  std::optional<std::string> db_default;  // SQL literal ('' , 'global', 0, 1, true, false)
  std::vector<std::string_view> enum_values;
  bool required = false;    // not null without a default: an insert must set it
  bool not_empty = false;   // the empty text is refused
  bool sensitive = false;   // never printed
  bool immutable = false;   // written once at insert
  bool update_now = false;  // set to the current time at every update
};

struct Index {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
};

struct Table {
  std::string name;           // decisions
  std::string entity;         // Decision
  std::vector<Field> fields;  // in column order, after id
  std::vector<Index> indexes;

  const Field* field(std::string_view column) const;
};

// The nine tables, in name order.
const std::vector<Table>& tables();
// One of the nine by table name; throws std::out_of_range for any other name.
const Table& table(std::string_view name);

// Application checks of one text value for a column (enumeration set and
// not-empty rule); Validation errors name Entity.field.
base::Status check_value(const Table& t, const Field& f, std::string_view value);
base::Error missing_required(const Table& t, const Field& f);

// ---- Migration planning -------------------------------------------------

// PostgreSQL cuts identifiers to 63 bytes (NAMEDATALEN - 1).
std::string truncate_identifier(std::string_view name);

// Compares a catalogue default (pg_get_expr form: ''::character varying,
// 'global'::character varying, '1'::double precision, 0, true) with a
// declared SQL literal.
bool same_default(std::optional<std::string_view> catalogue, std::optional<std::string_view> declared);

struct ColumnState {
  std::string name;
  std::string type;  // format_type
  bool not_null = false;
  std::optional<std::string> default_expr;
};

struct IndexState {
  std::string name;
  bool unique = false;
  bool primary = false;
  std::vector<std::string> columns;
};

struct TableState {
  std::string name;
  std::vector<ColumnState> columns;
  std::vector<IndexState> indexes;
};

struct Catalogue {
  int server_version_num = 0;                             // 150020
  std::string server_version;                             // "15.20 (Debian ...)"
  std::map<std::string, TableState, std::less<>> tables;  // only the tables that exist
};

// The statements, in order, that bring the tables to their definitions:
// create missing tables (with primary key and indexes), add missing columns,
// change type, nullability and default, create missing indexes. Never drops.
// Refuses servers older than PostgreSQL 10.
base::Result<std::vector<std::string>> plan(const Catalogue& cat, const std::vector<Table>& defs = tables());

// "CREATE TABLE ..." for one definition.
std::string create_table_sql(const Table& t);

// Identifier in double quotes.
std::string quote_ident(std::string_view name);

}  // namespace quorvane::schema
