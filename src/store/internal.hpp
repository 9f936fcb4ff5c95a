#pragma once
// Helpers shared by the repositories (not part of the store's interface).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "domain/domain.hpp"
#include "schema/schema.hpp"
#include "store/pg.hpp"
#include "store/store.hpp"

namespace quorvane::store::detail {

inline base::Error NotFound(std::string_view entity) {
  return base::Error(fmt::format("{} not found", entity), base::ErrorKind::NotFound);
}

// Checks one text value against the column's rules (enumeration set, not empty).
base::Status Check(std::string_view table, std::string_view column, std::string_view value);

// An enumeration column holds the field's text: a value of the set, or a
// foreign text another tool wrote, which reads back as that text.
template <domain::TextEnum E>
domain::Enum<E> EnumColumn(pg::RowReader& rd) {
  return domain::Enum<E>::FromText(rd.Str());
}

// Maps as one JSON object; an empty map travels as NULL and NULL reads as an empty map.
base::Result<pg::Param> TextMapParam(const domain::TextMap& m);
base::Result<pg::Param> RealMapParam(const domain::RealMap& m);
base::Result<domain::TextMap> TextMapFrom(const std::optional<std::string>& json);
base::Result<domain::RealMap> RealMapFrom(const std::optional<std::string>& json);

// The 64-bit first column of a statement's only row; none when it found no
// row, an error naming the entity when it found more than one.
base::Result<std::optional<int64_t>> OptionalI64(const pg::Rows& rows, std::string_view entity);

// t - d, without overflow at the ends of the range.
base::Time Minus(const base::Time& t, base::Duration d);

// Appends a condition to a WHERE clause built from fixed fragments.
inline void WhereAnd(std::string& where, std::string_view cond) {
  where += where.empty() ? " WHERE " : " AND ";
  where += cond;
}
inline std::string Ph(size_t n) {
  return "$" + std::to_string(n);
}

// Appends LIMIT and OFFSET as bound parameters; 0 or less means none.
inline void LimitOffset(std::string& sql, pg::Params& p, int64_t limit, int64_t offset = 0) {
  if (limit > 0) {
    p.push_back(pg::I64(limit));
    sql += " LIMIT " + Ph(p.size());
  }
  if (offset > 0) {
    p.push_back(pg::I64(offset));
    sql += " OFFSET " + Ph(p.size());
  }
}

// The greylist read by key, shared with the list lookup that reads a triplet
// in the same round trip.
const std::string& GreylistGetSql();
pg::Params GreylistKeyParams(const domain::GreylistKey& key);
base::Result<std::optional<domain::GreylistRecord>> GreylistFromRows(const pg::Rows& rows);

// The decision insert's fourteen parameters in column order, or the error that
// refuses the row before any statement.
base::Result<pg::Params> DecisionInsertParams(const domain::Decision& dec);
// The decision insert taking its row from source (a CTE that yields one row
// when the row is to be written), its fourteen parameters from $first on.
std::string DecisionInsertFromSql(std::string_view source, size_t first);

}  // namespace quorvane::store::detail
