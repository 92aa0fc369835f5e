// Statements on SQLite: parameters bound by name, each value read with its own storage class,
// and a progress handler that interrupts the statement at the run's deadline or once the run's
// work was stopped.
#include <soci/sqlite3/soci-sqlite3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "vaxo_core/crypto.h"
#include "vaxo_core/time_limit.h"
#include "vaxo_json/key_index.h"
#include "vaxo_server_plugins/sql/service/engine.h"
#include "vaxo_server_plugins/sql/service/rows.h"

namespace vaxo_server_plugins::sql::service::detail {
namespace {

int past_deadline_or_stopped(void* deadline) {
  return std::chrono::steady_clock::now() > *static_cast<const std::chrono::steady_clock::time_point*>(deadline) ||
         vaxo_core::stop_requested();
}

// Removes the progress handler when the run ends, however it ends.
struct StatementGuard {
  sqlite_api::sqlite3* connection;
  sqlite_api::sqlite3_stmt* statement = nullptr;
  ~StatementGuard() {
    using namespace sqlite_api;
    sqlite3_finalize(statement);
    sqlite3_progress_handler(connection, 0, nullptr, nullptr);
  }
};

[[noreturn]] void fail_sqlite(sqlite_api::sqlite3* connection, int code, const Limits& limits) {
  using namespace sqlite_api;
  // Interrupted, or no longer waiting for a lock, because the work was stopped.
  vaxo_core::check_work_stopped();
  if (code == SQLITE_INTERRUPT) throw_timeout(limits);
  throw DatabaseError(sqlite3_errmsg(connection));
}

int bind(sqlite_api::sqlite3_stmt* statement, int index, const Json& value) {
  using namespace sqlite_api;
  switch (value.type()) {
    case Json::value_t::null:
      return sqlite3_bind_null(statement, index);
    case Json::value_t::boolean:
      return sqlite3_bind_int64(statement, index, value.get<bool>() ? 1 : 0);
    case Json::value_t::number_integer:
      return sqlite3_bind_int64(statement, index, value.get<long long>());
    case Json::value_t::number_unsigned:
      if (value.get<unsigned long long>() <= static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
        return sqlite3_bind_int64(statement, index, value.get<long long>());
      break;
    case Json::value_t::number_float:
      return sqlite3_bind_double(statement, index, value.get<double>());
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      return sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    default:
      break;
  }
  // Larger unsigned numbers, lists and objects: their JSON text.
  const std::string text = value.dump();
  return sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace

Answer run_sqlite(sqlite_api::sqlite3* connection, const std::string& query, const std::vector<ParameterUse>& uses,
                  const Limits& limits) {
  using namespace sqlite_api;
  StatementGuard guard{connection};
  std::chrono::steady_clock::time_point deadline = limits.deadline;
  sqlite3_progress_handler(connection, 1000, past_deadline_or_stopped, &deadline);

  // Only the first statement of the text runs.
  int code = sqlite3_prepare_v2(connection, query.c_str(), static_cast<int>(query.size()), &guard.statement, nullptr);
  if (code != SQLITE_OK) fail_sqlite(connection, code, limits);
  if (guard.statement == nullptr) {  // no statement at all (blank text or a comment)
    Answer out;
    out.value = Json::object();
    out.value["affected_rows"] = 0;
    return out;
  }
  // Each ":name" of the statement that the text uses takes its value. The statement's
  // parameters are walked in turn and each found among the uses through the key index (SQLite
  // finds a name among its parameters one by one, and a text may use many names).
  if (!uses.empty()) {
    vaxo_json::KeyIndex<std::vector<ParameterUse>, &ParameterUse::name> used;
    const int parameters = sqlite3_bind_parameter_count(guard.statement);
    for (int index = 1; index <= parameters; ++index) {
      const char* name = sqlite3_bind_parameter_name(guard.statement, index);
      if (name == nullptr || name[0] != ':') continue;
      const std::size_t use = used.find(uses, name + 1);
      if (use != used.npos && (code = bind(guard.statement, index, *uses[use].value)) != SQLITE_OK)
        fail_sqlite(connection, code, limits);
    }
  }

  const int columns = sqlite3_column_count(guard.statement);
  std::unique_ptr<RowWriter> rows;
  if (columns > 0) {
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(columns));
    for (int i = 0; i < columns; ++i) {
      const char* name = sqlite3_column_name(guard.statement, i);
      names.emplace_back(name ? name : "");
    }
    rows = std::make_unique<RowWriter>(std::move(names), limits.max_bytes);
  }
  while ((code = sqlite3_step(guard.statement)) == SQLITE_ROW) {
    if (!rows) continue;
    rows->begin_row();
    for (int i = 0; i < columns; ++i) {
      switch (sqlite3_column_type(guard.statement, i)) {
        case SQLITE_INTEGER:
          rows->add_integer(static_cast<long long>(sqlite3_column_int64(guard.statement, i)), 20);
          break;
        case SQLITE_FLOAT:
          // NaN and infinities have no JSON form: null.
          rows->add_double(sqlite3_column_double(guard.statement, i), 24);
          break;
        case SQLITE_TEXT: {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(guard.statement, i));
          const auto size = static_cast<std::size_t>(sqlite3_column_bytes(guard.statement, i));
          rows->add_database_text(std::string_view(text, size), size + 2);
          break;
        }
        case SQLITE_BLOB: {
          const auto* bytes = static_cast<const char*>(sqlite3_column_blob(guard.statement, i));
          const auto size = static_cast<std::size_t>(sqlite3_column_bytes(guard.statement, i));
          const std::string value = vaxo_core::base64_encode(std::string_view(bytes, size));
          rows->add_text(value, value.size() + 2);
          break;
        }
        default:
          rows->add_null();
          break;
      }
    }
  }
  if (code != SQLITE_DONE) fail_sqlite(connection, code, limits);
  Answer out;
  if (rows) {
    out.rows = std::move(rows);
  } else {
    out.value = Json::object();
    out.value["affected_rows"] = sqlite3_changes(connection);
  }
  return out;
}

}  // namespace vaxo_server_plugins::sql::service::detail
