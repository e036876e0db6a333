#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/value.hpp"
#include "engine/mssql/sql_session.hpp"

namespace nodewarden::engine::mssql {

// Reads the columns of one row into typed values, keeping the first failure
// (a NULL where a value is required, a missing column, a value of the wrong
// kind); the reads after it give empty values. Check error() once at the end.
class RowReader {
 public:
  explicit RowReader(const ValueList& row) : row_(row) {}

  int64_t Int(size_t i) { return Take(i, ReadInt).value_or(0); }
  double Double(size_t i) { return Take(i, ReadDouble).value_or(0); }
  bool Bool(size_t i) { return Take(i, ReadBool).value_or(false); }
  std::string Text(size_t i) { return Take(i, ReadText).value_or(""); }
  TimeValue Time(size_t i) { return Take(i, ReadTime).value_or(TimeValue{}); }
  std::optional<int64_t> OptInt(size_t i) { return Take(i, ReadOptInt).value_or(std::nullopt); }
  std::optional<double> OptDouble(size_t i) {
    return Take(i, ReadOptDouble).value_or(std::nullopt);
  }
  std::optional<std::string> OptText(size_t i) {
    return Take(i, ReadOptText).value_or(std::nullopt);
  }
  std::optional<TimeValue> OptTime(size_t i) { return Take(i, ReadOptTime).value_or(std::nullopt); }

  const std::optional<Error>& error() const { return error_; }

 private:
  template <typename Fn>
  auto Take(size_t i, Fn read) -> std::optional<typename decltype(read(Value()))::value_type> {
    if (error_) return std::nullopt;
    if (i >= row_.size()) {
      error_ =
          Error::Invalid(fmt::format("expected at least {} columns, got {}", i + 1, row_.size()));
      return std::nullopt;
    }
    auto v = read(row_[i]);
    if (!v) {
      error_ = Error::Invalid(fmt::format("column {}: {}", i, v.error().message()));
      return std::nullopt;
    }
    return std::move(*v);
  }

  const ValueList& row_;
  std::optional<Error> error_;
};

// The rows of the first result set; none when the batch sent no result set.
inline const std::vector<ValueList>& FirstRows(const BatchResult& batch) {
  static const std::vector<ValueList> kNone;
  return batch.empty() ? kNone : batch.front().rows;
}

// The first row of the first result set of `sql`; an error when the batch
// failed or gave no row.
Expected<ValueList> SingleRow(SqlSession& db, const std::string& sql);
// The first column of SingleRow as text or integer.
Expected<std::string> SingleText(SqlSession& db, const std::string& sql);
Expected<int64_t> SingleInt(SqlSession& db, const std::string& sql);

}  // namespace nodewarden::engine::mssql
