#include "vaxo_server_plugins/sql/service/query.h"

#include <exception>
#include <set>
#include <string_view>
#include <utility>

#include "vaxo_core/time_limit.h"
#include "vaxo_json/member_index.h"
#include "vaxo_server_plugins/sql/service/connection.h"
#include "vaxo_server_plugins/sql/service/rows.h"
#include "vaxo_server_plugins/sql/service/url.h"

namespace vaxo_server_plugins::sql::service {
namespace {

// How long this program waits past the statement time-out for the server's own time-out
// error before it gives up on the connection.
constexpr std::chrono::seconds kServerGrace{2};

// The open connections of a statement: the one of its target's back end.
struct Connections {
  PostgresqlConnection* postgresql = nullptr;
  MysqlConnection* mysql = nullptr;
  sqlite_api::sqlite3* sqlite = nullptr;
};

// The statement on an open connection.
detail::Answer run(const Connections& connections, Backend backend, const std::string& query,
                   const std::optional<Json>& variables) {
  const bool has_values = variables && variables->is_object() && !variables->empty();
  std::vector<detail::ParameterUse> uses;
  if (query.find(':') != std::string::npos) uses = detail::find_parameters(query);
  // Every name the text uses needs a value: SQLite would otherwise run the statement with
  // NULL in its place. Values for names the text does not use are ignored. Each use finds its
  // value once, through an index: the text may use many names, and the caller give many values.
  static const Json no_values = Json::object();
  vaxo_json::MemberIndex values(has_values ? *variables : no_values);
  std::set<std::string_view> missing;  // reported in name order
  for (auto& use : uses)
    if ((use.value = values.find(use.name)) == nullptr) missing.insert(use.name);
  if (!missing.empty())
    throw DatabaseError("A value is required for bind parameter '" + std::string(*missing.begin()) + "'");

  detail::Limits limits;
  limits.timeout = statement_timeout();
  // SQLite runs in this process: its deadline is the time-out itself.
  limits.deadline = std::chrono::steady_clock::now() + limits.timeout +
                    (backend == Backend::sqlite ? std::chrono::seconds(0) : kServerGrace);
  limits.max_bytes = max_result_bytes();
  detail::Answer result;
  switch (backend) {
    case Backend::postgresql:
      result = detail::run_postgresql(*connections.postgresql, query, uses, limits);
      break;
    case Backend::mysql:
      result = detail::run_mysql(*connections.mysql, query, uses, limits);
      break;
    case Backend::sqlite:
      result = detail::run_sqlite(connections.sqlite, query, uses, limits);
      break;
  }
  return result;
}

detail::Answer query_with(const std::string& db_url_string, const std::string& query,
                          const std::optional<Json>& variables, const DatabaseOwner* owner) {
  if (db_url_string.empty() || query.empty()) throw std::invalid_argument("Database URL and query must be provided");

  std::string password;
  try {
    ConnectionTarget target = resolve_safe_connection(db_url_string, owner);
    password = target.password;
    detail::Answer result;
    {
      // Every call stands alone, on a connection of its own that is closed before the answer
      // is given: nothing of one call (cached pages, schema, settings, temporary objects) is
      // there for the next. No transaction is opened, so each change is committed by the
      // database as it runs (autocommit) and the reported count is what persists.
      switch (target.backend) {
        case Backend::postgresql: {
          const std::unique_ptr<PostgresqlConnection> connection = open_postgresql(target);
          result = run({.postgresql = connection.get()}, target.backend, query, variables);
          break;
        }
        case Backend::mysql: {
          const std::unique_ptr<MysqlConnection> connection = open_mysql(target);
          result = run({.mysql = connection.get()}, target.backend, query, variables);
          break;
        }
        case Backend::sqlite: {
          const std::unique_ptr<SqliteConnection> connection = open_sqlite(target);
          result = run({.sqlite = connection->get()}, target.backend, query, variables);
          break;
        }
      }
    }
    return result;
  } catch (const DatabaseError& e) {
    std::throw_with_nested(DatabaseError("Database error: " + scrub(e.what(), password)));
  } catch (const vaxo_core::WorkStopped&) {
    // The server stopped the request's work: no fault of the statement's, answered as its stop.
    throw;
  } catch (const vaxo_core::ValueError&) {
    // The answer's size limit, with its own message; the rows read so far are freed.
    throw;
  } catch (const std::exception& e) {
    std::throw_with_nested(std::invalid_argument("Query execution error: " + scrub(e.what(), password)));
  }
}

}  // namespace

QueryAnswer::QueryAnswer(Json value, std::shared_ptr<detail::RowWriter> rows)
    : value_(std::move(value)), rows_(std::move(rows)) {}

Json QueryAnswer::value() {
  if (!rows_) return std::move(value_);
  return std::exchange(rows_, nullptr)->take(detail::Limits{});
}

bool QueryAnswer::writes_text() const { return rows_ != nullptr; }

void QueryAnswer::write(std::string& out) {
  if (rows_) std::exchange(rows_, nullptr)->write(out);
}

namespace {

QueryAnswer kept(detail::Answer answer) {
  return QueryAnswer(std::move(answer.value), std::shared_ptr<detail::RowWriter>(std::move(answer.rows)));
}

}  // namespace

QueryAnswer query_answer(const std::string& db_url_string, const std::string& query,
                         const std::optional<Json>& variables, const DatabaseOwner* owner) {
  return kept(query_with(db_url_string, query, variables, owner));
}

Json query_sql(const std::string& db_url_string, const std::string& query, const std::optional<Json>& variables,
               const DatabaseOwner* owner) {
  return query_answer(db_url_string, query, variables, owner).value();
}

}  // namespace vaxo_server_plugins::sql::service
