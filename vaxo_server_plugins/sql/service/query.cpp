#include "vaxo_server_plugins/sql/service/query.h"

#include <soci/soci.h>

#include <cstdio>
#include <ctime>
#include <deque>
#include <exception>
#include <limits>
#include <set>
#include <string_view>

#include "vaxo_core/text.h"
#include "vaxo_server_plugins/sql/service/url.h"

namespace vaxo_server_plugins::sql::service {
namespace {

// The ":name" parameters of an SQL text, outside quoted text and "::" casts.
std::set<std::string, std::less<>> parameter_names(std::string_view sql) {
  std::set<std::string, std::less<>> names;
  const auto name_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  for (std::size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      const std::size_t end = sql.find(c, i + 1);
      if (end == std::string_view::npos) break;
      i = end;
    } else if (c == ':') {
      if (i + 1 < sql.size() && sql[i + 1] == ':') {
        ++i;
        continue;
      }
      std::size_t j = i + 1;
      while (j < sql.size() && name_char(sql[j])) ++j;
      if (j > i + 1) names.emplace(sql.substr(i + 1, j - i - 1));
      i = j - 1;
    }
  }
  return names;
}

// Text that is no valid UTF-8 (a byte column read as text, a Latin-1 database) has each
// invalid sequence replaced by U+FFFD, so that the answer can always be written as JSON.
Json text_value(std::string&& text) {
  if (vaxo_core::is_valid_utf8(text)) return Json(std::move(text));
  return Json(vaxo_core::repair_utf8(text));
}

std::string iso_text(const std::tm& t) {
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  return buffer;
}

Json column_value(const soci::row& row, std::size_t i) {
  if (row.get_indicator(i) == soci::i_null) return nullptr;
  switch (row.get_properties(i).get_data_type()) {
    case soci::dt_string:
    case soci::dt_xml:
      return text_value(row.get<std::string>(i));
    case soci::dt_date:
      return iso_text(row.get<std::tm>(i));
    case soci::dt_double:
      return row.get<double>(i);
    case soci::dt_integer:
      return row.get<int>(i);
    case soci::dt_long_long:
      return row.get<long long>(i);
    case soci::dt_unsigned_long_long:
      return row.get<unsigned long long>(i);
    case soci::dt_blob:
      break;
  }
  return nullptr;  // binary values have no JSON form
}

// Keeps the bound values alive while the statement runs.
struct Bindings {
  std::deque<std::string> texts;
  std::deque<long long> integers;
  std::deque<double> doubles;
  std::deque<soci::indicator> indicators;
};

void bind(soci::details::prepare_temp_type& statement, Bindings& store, const std::string& name, const Json& value,
          Backend backend) {
  switch (value.type()) {
    case Json::value_t::null:
      store.texts.emplace_back();
      store.indicators.push_back(soci::i_null);
      (statement, soci::use(store.texts.back(), store.indicators.back(), name));
      return;
    case Json::value_t::boolean:
      if (backend == Backend::postgresql) {
        store.texts.emplace_back(value.get<bool>() ? "true" : "false");
        (statement, soci::use(store.texts.back(), name));
      } else {
        store.integers.push_back(value.get<bool>() ? 1 : 0);
        (statement, soci::use(store.integers.back(), name));
      }
      return;
    case Json::value_t::number_integer:
      store.integers.push_back(value.get<long long>());
      (statement, soci::use(store.integers.back(), name));
      return;
    case Json::value_t::number_unsigned:
      if (value.get<unsigned long long>() <= static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
        store.integers.push_back(value.get<long long>());
        (statement, soci::use(store.integers.back(), name));
      } else {
        store.texts.emplace_back(value.dump());
        (statement, soci::use(store.texts.back(), name));
      }
      return;
    case Json::value_t::number_float:
      store.doubles.push_back(value.get<double>());
      (statement, soci::use(store.doubles.back(), name));
      return;
    case Json::value_t::string:
      store.texts.emplace_back(value.get<std::string>());
      (statement, soci::use(store.texts.back(), name));
      return;
    default:  // lists and objects go as their JSON text
      store.texts.emplace_back(value.dump());
      (statement, soci::use(store.texts.back(), name));
      return;
  }
}

Json run(soci::session& session, Backend backend, const std::string& query, const std::optional<Json>& variables) {
  soci::row row;
  Bindings store;
  soci::details::prepare_temp_type prepared = (session.prepare << query);
  (prepared, soci::into(row));
  const bool has_values = variables && variables->is_object() && !variables->empty();
  if (query.find(':') != std::string::npos) {
    const auto names = parameter_names(query);
    // Every name the text uses needs a value: SQLite would otherwise run the statement with
    // NULL in its place. Only those names are bound (SOCI refuses a value for a name it lacks).
    for (const auto& name : names)
      if (!has_values || !variables->contains(name))
        throw DatabaseError("A value is required for bind parameter '" + name + "'");
    if (has_values)
      for (const auto& [name, value] : variables->items())
        if (names.count(name)) bind(prepared, store, name, value, backend);
  }
  soci::statement statement(prepared);
  bool got = statement.execute(true);

  if (row.size() == 0) {
    Json out = Json::object();
    out["affected_rows"] = statement.get_affected_rows();
    return out;
  }

  const std::size_t columns = row.size();
  std::vector<std::string> names(columns);
  for (std::size_t i = 0; i < columns; ++i) names[i] = row.get_properties(i).get_name();

  Json rows = Json::array();
  auto& list = rows.get_ref<Json::array_t&>();
  while (got) {
    Json item = Json::object();
    auto& object = item.get_ref<Json::object_t&>();
    object.reserve(columns);
    for (std::size_t i = 0; i < columns; ++i) object[names[i]] = column_value(row, i);
    list.push_back(std::move(item));
    got = statement.fetch();
  }
  return rows;
}

}  // namespace

Json query_sql(const std::string& db_url_string, const std::string& query, const std::optional<Json>& variables) {
  if (db_url_string.empty() || query.empty()) throw std::invalid_argument("Database URL and query must be provided");

  std::string password;
  try {
    const std::string safe_url = SqlUrlService::build_safe_url(db_url_string);
    ConnectionTarget target = resolve_connection(safe_url);
    password = std::move(target.password);
    Json result;
    {
      // Every statement stands alone: no transaction is opened, so each change is committed
      // by the database as it runs (autocommit) and the reported count is what persists.
      std::unique_ptr<soci::session> session = open_session(safe_url);
      result = run(*session, target.backend, query, variables);
    }
    return result;
  } catch (const DatabaseError& e) {
    std::throw_with_nested(DatabaseError("Database error: " + scrub(e.what(), password)));
  } catch (const soci::soci_error& e) {
    std::throw_with_nested(DatabaseError("Database error: " + scrub(e.get_error_message(), password)));
  } catch (const std::exception& e) {
    std::throw_with_nested(std::invalid_argument("Query execution error: " + scrub(e.what(), password)));
  }
}

}  // namespace vaxo_server_plugins::sql::service
