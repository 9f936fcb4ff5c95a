/*
 * Wraps a libpq result and reads it field by field. Rows owns the pg_result and clears it on
 * destruction or move-assignment. Rows answers with empty values, zero counts and NULL cells when
 * it holds none. RowReader walks one row column by column: each getter reads the current column as
 * text, advances, and converts it. The first failure is kept as an error naming the 1-based
 * column, for Status to report once the row is read.
 */
#include "store/pg.hpp"

#include <libpq-fe.h>

#include <charconv>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace quorvane::store::pg {

using base::Fail;

// ---- Results ------------------------------------------------------------------

Rows::Rows(pg_result* r) : r_(r) {}
// The source is left null so only one destructor calls PQclear on the result.
Rows::Rows(Rows&& o) noexcept : r_(o.r_) {
  o.r_ = nullptr;
}
Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    if (r_) PQclear(r_);
    r_ = o.r_;
    o.r_ = nullptr;
  }
  return *this;
}
Rows::~Rows() {
  if (r_) PQclear(r_);
}
int Rows::size() const {
  return r_ ? PQntuples(r_) : 0;
}
int Rows::Columns() const {
  return r_ ? PQnfields(r_) : 0;
}
bool Rows::IsNull(int row, int col) const {
  return !r_ || PQgetisnull(r_, row, col);
}
std::string_view Rows::Value(int row, int col) const {
  if (!r_) return {};
  return std::string_view(PQgetvalue(r_, row, col), static_cast<size_t>(PQgetlength(r_, row, col)));
}
int64_t Rows::Affected() const {
  if (!r_) return 0;
  const char* s = PQcmdTuples(r_);
  int64_t n = 0;
  // PQcmdTuples gives an empty string for commands without a row count; from_chars then fails and
  // n stays 0.
  std::from_chars(s, s + std::strlen(s), n);
  return n;
}

void RowReader::SetErr(std::string msg) {
  // Only the first error is kept; later failures are ignored so the message names where reading
  // first went wrong.
  if (!err_) err_ = base::Error(fmt::format("read column {}: {}", col_ + 1, msg));
}
base::Status RowReader::Status() const {
  if (err_) return Fail(*err_);
  return {};
}
bool RowReader::Null() {
  // A column past the end counts as NULL, so the optional getters return nullopt there instead of
  // setting an error.
  return col_ >= rows_.Columns() || rows_.IsNull(row_, col_);
}

std::string RowReader::Str() {
  // A missing column sets an error without advancing; a NULL cell comes back as an empty string,
  // since PQgetvalue gives "" for NULL.
  if (col_ >= rows_.Columns()) {
    SetErr("no such column");
    return {};
  }
  std::string s(rows_.Value(row_, col_));
  ++col_;
  return s;
}
std::optional<std::string> RowReader::OptStr() {
  if (Null()) {
    ++col_;
    return std::nullopt;
  }
  return Str();
}
int64_t RowReader::I64() {
  std::string s = Str();
  // Any earlier error, not just one from this column, makes the typed getters return zero values.
  if (err_) return 0;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing characters, as in "12x", and out-of-range values both count as errors.
  if (ec != std::errc() || p != s.data() + s.size()) SetErr(fmt::format("not an integer: {:?}", s));
  return v;
}
double RowReader::F64() {
  std::string s = Str();
  if (err_) return 0;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The spelled infinities written by the F64 parameter builder are accepted when from_chars
  // rejects them.
  if (ec != std::errc() || p != s.data() + s.size()) {
    if (s == "Infinity") return std::numeric_limits<double>::infinity();
    if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
    SetErr(fmt::format("not a number: {:?}", s));
  }
  return v;
}
bool RowReader::Boolean() {
  std::string s = Str();
  if (err_) return false;
  // Both the server's one-letter t/f form and the spelled words are accepted.
  if (s == "t" || s == "true") return true;
  if (s == "f" || s == "false") return false;
  SetErr(fmt::format("not a boolean: {:?}", s));
  return false;
}
base::Time RowReader::Time() {
  // NULL yields a default Time rather than an error; OptTime checks for NULL first so it can
  // return nullopt.
  if (Null()) {
    ++col_;
    return base::Time{};
  }
  std::string s = Str();
  if (err_) return {};
  auto t = ParseTime(s);
  if (!t) {
    SetErr(t.error().Text());
    return {};
  }
  return *t;
}
std::optional<base::Time> RowReader::OptTime() {
  if (Null()) {
    ++col_;
    return std::nullopt;
  }
  return Time();
}
std::string RowReader::Bytes() {
  if (Null()) {
    ++col_;
    return {};
  }
  std::string s = Str();
  if (err_) return {};
  size_t n = 0;
  // Text-format bytea is decoded by libpq, and the buffer it returns must be freed with PQfreemem
  // after copying.
  unsigned char* b = PQunescapeBytea(reinterpret_cast<const unsigned char*>(s.c_str()), &n);
  if (!b) {
    SetErr("cannot decode bytea");
    return {};
  }
  std::string out(reinterpret_cast<const char*>(b), n);
  PQfreemem(b);
  return out;
}

}  // namespace quorvane::store::pg
