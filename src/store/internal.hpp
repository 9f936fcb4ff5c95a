#pragma once
// Helpers shared by the repositories (not part of the store's interface).

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "domain/domain.hpp"
#include "schema/schema.hpp"
#include "store/pg.hpp"
#include "store/store.hpp"

namespace quorvane::store::detail {

inline base::Error not_found(std::string_view entity) {
  return base::Error(fmt::format("{} not found", entity), base::ErrorKind::NotFound);
}

// Checks one text value against the column's rules (enumeration set, not empty).
base::Status check(std::string_view table, std::string_view column, std::string_view value);

// Maps as one JSON object; an empty map travels as NULL and NULL reads as an empty map.
base::Result<pg::Param> text_map_param(const domain::TextMap& m);
base::Result<pg::Param> real_map_param(const domain::RealMap& m);
base::Result<domain::TextMap> text_map_from(const std::optional<std::string>& json);
base::Result<domain::RealMap> real_map_from(const std::optional<std::string>& json);

// t - d, without overflow at the ends of the range.
base::Time minus(const base::Time& t, base::Duration d);

// Appends a condition to a WHERE clause built from fixed fragments.
inline void where_and(std::string& where, std::string_view cond) {
  where += where.empty() ? " WHERE " : " AND ";
  where += cond;
}
inline std::string ph(size_t n) {
  return "$" + std::to_string(n);
}

// Appends LIMIT and OFFSET as bound parameters; 0 or less means none.
inline void limit_offset(std::string& sql, pg::Params& p, int64_t limit, int64_t offset = 0) {
  if (limit > 0) {
    p.push_back(pg::i64(limit));
    sql += " LIMIT " + ph(p.size());
  }
  if (offset > 0) {
    p.push_back(pg::i64(offset));
    sql += " OFFSET " + ph(p.size());
  }
}

}  // namespace quorvane::store::detail
