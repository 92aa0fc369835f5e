#pragma once
// What the three database back ends of query.cpp share: the ":name" parameters of a statement
// text, the limits of one run, the typed reading of values given as text, and the answer's rows
// built under a size limit.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vaxo_model/model.h"

namespace sqlite_api {
struct sqlite3;
}

namespace vaxo_server_plugins::sql::service {
class PostgresqlConnection;
class MysqlConnection;
}  // namespace vaxo_server_plugins::sql::service

namespace vaxo_server_plugins::sql::service::detail {

using vaxo_model::Json;

// One ":name" in a statement text, outside quoted text and "::" casts.
struct ParameterUse {
  std::size_t at = 0;      // position of the ":"
  std::size_t length = 0;  // ":" and the name
  std::string name;
  const Json* value = nullptr;  // the value given for the name, once looked up
};
std::vector<ParameterUse> find_parameters(std::string_view sql);

struct Limits {
  std::chrono::seconds timeout{300};                 // the statement time-out
  std::chrono::steady_clock::time_point deadline{};  // when this program stops waiting
  std::size_t max_bytes = 0;                         // largest answer, in JSON bytes
  mutable std::size_t answer_bytes = 0;              // the answer's size, once taken
};

// How many rows a statement reads, at most, between two looks at the stop of its work when its
// rows arrive without a wait.
inline constexpr std::size_t kRowsBetweenStopChecks = 1024;

// Throws DatabaseError "Statement timeout: ..." naming the limit; `detail` is the driver's
// text, if any.
[[noreturn]] void throw_timeout(const Limits& limits, std::string_view detail = {});

// Values read from the text forms that the databases send.
Json integer_value(std::string_view text);  // signed or unsigned 64-bit; else a double
Json float_value(std::string_view text);    // NaN and infinities have no JSON form: null
Json decimal_value(std::string_view text);  // an integer when written as one, else a double
// "YYYY-MM-DD HH:MM:SS[.f][+HH[:MM[:SS]]]" as ISO 8601: "T" between date and time and the
// offset as "+HH:MM[:SS]" (values of another form, like "infinity", stay as they are).
std::string iso_date_time(std::string_view text);
// "HH:MM:SS[.f]+HH[:MM[:SS]]": the offset as "+HH:MM[:SS]".
std::string iso_time_with_offset(std::string_view text);

// The rows of an answer: a list of objects with the result's columns in order. Counts the
// approximate size of the answer's JSON text while the rows arrive and throws ValueError once
// it passes the limit, so that fetching stops at once.
//
// Values are kept packed while they arrive (a type byte and the value's bytes, in chunks), not
// as JSON values, which take several times the size of their text: an answer refused for its
// size never holds more than about the limit. The JSON rows are built by take(), once the
// whole answer is known to fit, and each chunk is freed as soon as its rows are built.
class RowWriter {
 public:
  RowWriter(std::vector<std::string> names, std::size_t max_bytes);

  std::size_t columns() const { return names_.size(); }
  // Starts the next row; then one add_*() per column, in order.
  void begin_row();
  // `text_bytes`: the length of the value's JSON text.
  void add_null() { put_tag(kNull, 4); }
  void add_bool(bool value) { put_tag(value ? kTrue : kFalse, value ? 4 : 5); }
  void add_integer(long long value, std::size_t text_bytes);
  void add_unsigned(unsigned long long value, std::size_t text_bytes);
  void add_double(double value, std::size_t text_bytes);  // NaN and infinities: null
  // A number, boolean or null as integer_value()/float_value()/decimal_value() give it.
  void add_scalar(const Json& value, std::size_t text_bytes);
  // Text as it is (valid UTF-8).
  void add_text(std::string_view text, std::size_t text_bytes);
  // Text from the database: invalid UTF-8 sequences replaced by U+FFFD.
  void add_database_text(std::string_view text, std::size_t text_bytes);
  // The rows; their size goes to `limits.answer_bytes`. A name given twice keeps its first
  // place and its last value.
  Json take(const Limits& limits);
  // Appends the JSON text of the rows as an answer writes take()'s rows, and frees them: each
  // key in snake_case (names that come out the same keep the first one's place and the last
  // one's value, as the answer's key conversion has it), invalid UTF-8 in names replaced, as
  // an answer's writer does.
  void write(std::string& out);

 private:
  enum Tag : unsigned char { kNull, kFalse, kTrue, kInt8, kInt16, kInt32, kInt64, kUnsigned, kDouble, kText };

  void count(std::size_t bytes);
  // Room for `bytes` more packed bytes in the last chunk.
  std::string& room(std::size_t bytes);
  void put_tag(Tag tag, std::size_t text_bytes);
  template <class T>
  void put_fixed(Tag tag, T value, std::size_t text_bytes);

  // Calls on_row(index) at each row's start and on_value(column, value) for each of its values,
  // freeing each chunk once read.
  template <class OnRow, class OnValue>
  void drain(OnRow on_row, OnValue on_value);

  std::vector<std::string> names_;
  // Of each column, its member among the distinct names in the order they first come
  // (take()'s members: a name given twice is one member); of each member, its first column.
  std::vector<std::size_t> member_of_;
  std::vector<std::size_t> first_column_;
  std::size_t row_bytes_ = 2;  // "{}" and the "," between rows, plus every key with its quotes and ":"
  std::size_t bytes_ = 2;      // "[]"
  std::size_t max_bytes_;
  std::size_t rows_ = 0;
  std::vector<std::string> chunks_;
};

// What a statement gave: its rows, still packed, when it yields columns (also no row); else
// `value` ({"affected_rows": n}).
struct Answer {
  Json value;
  std::unique_ptr<RowWriter> rows;
};

// The statement on each kind of database. Every use in `uses` holds its value.
// Once the work of the thread was stopped, the statement ends on the server too and WorkStopped
// is thrown (connection.h; on SQLite the statement is interrupted).
Answer run_postgresql(const PostgresqlConnection& connection, const std::string& query,
                      const std::vector<ParameterUse>& uses, const Limits& limits);
Answer run_mysql(MysqlConnection& connection, const std::string& query, const std::vector<ParameterUse>& uses,
                 const Limits& limits);
Answer run_sqlite(sqlite_api::sqlite3* connection, const std::string& query, const std::vector<ParameterUse>& uses,
                  const Limits& limits);

}  // namespace vaxo_server_plugins::sql::service::detail
