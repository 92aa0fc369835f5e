#pragma once
// Running one SQL statement against one database.
#include <memory>
#include <optional>
#include <string>

#include "vaxo_model/model.h"
#include "vaxo_server_plugins/sql/service/engine.h"

namespace vaxo_server_plugins::sql::service {

using vaxo_model::Json;

// Runs `query` once on a fresh connection to `db_url_string` (opened through
// SqlUrlService::build_safe_url and closed before returning), in autocommit mode, with the
// entries of `variables` bound to the ":name" parameters of the text (as bound parameters on
// PostgreSQL and SQLite, as escaped literals on MySQL, whose text protocol has no other way).
// SQLite files are those of `owner` (see resolve_connection).
//
// Answers the rows as a list of objects (columns in result order) when the statement yields
// rows, also none; else {"affected_rows": count}. Values keep their kind: integers, floating
// numbers, exact decimals as numbers (integers when written without a fraction), booleans,
// text, null; dates "YYYY-MM-DD", times "HH:MM:SS[.ffffff]", timestamps
// "YYYY-MM-DDTHH:MM:SS[.ffffff]" with "+HH:MM" when the value has an offset; binary values as
// base64 text.
//
// The statement may run VAXO_SQL_STATEMENT_TIMEOUT seconds and its rows may come to
// VAXO_SQL_MAX_RESULT_BYTES bytes of JSON; fetching stops as soon as either is passed.
//
// Throws std::invalid_argument "Database URL and query must be provided" for an empty URL or
// query; DatabaseError "Database error: ..." for what the database or its driver reports (a
// time-out as "Database error: Statement timeout: ..."); vaxo_core::ValueError "Query result too
// large: ..." past the size limit; std::invalid_argument "Query execution error: ..." for
// anything else (the cause nested). All are value errors, but for vaxo_core::WorkStopped, thrown
// as it is once the work of the calling thread was stopped (vaxo_core::ScopedStopFlag): the
// connect or the statement then ends at once, the statement on the server too.
namespace detail {
class RowWriter;
}

// An answer of query_answer: what query_sql gives, with the rows still packed until asked
// for, as a value or as JSON text.
class QueryAnswer {
 public:
  QueryAnswer(Json value, std::shared_ptr<detail::RowWriter> rows);
  // The answer as query_sql gives it. Once, or after nothing else was taken.
  Json value();
  // Whether write() can be used: the answer is rows.
  bool writes_text() const;
  // Appends the rows' JSON text: the value's as an answer writes it, keys in snake_case. Once.
  void write(std::string& out);

 private:
  Json value_;
  std::shared_ptr<detail::RowWriter> rows_;
};

Json query_sql(const std::string& db_url_string, const std::string& query,
               const std::optional<Json>& variables = std::nullopt, const DatabaseOwner* owner = nullptr);
// The same, with the answer kept as it came (for writing it straight into a body).
QueryAnswer query_answer(const std::string& db_url_string, const std::string& query,
                         const std::optional<Json>& variables = std::nullopt, const DatabaseOwner* owner = nullptr);

}  // namespace vaxo_server_plugins::sql::service
