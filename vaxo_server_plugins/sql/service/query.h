#pragma once
// Running one SQL statement against one database.
#include <optional>
#include <string>

#include "vaxo_model/model.h"
#include "vaxo_server_plugins/sql/service/engine.h"

namespace vaxo_server_plugins::sql::service {

using vaxo_model::Json;

// Runs `query` once on a fresh connection to `db_url_string` (opened through
// SqlUrlService::build_safe_url and closed before returning), in autocommit mode, with the
// entries of `variables` bound to the ":name" parameters of the text (never written into it).
//
// Answers the rows as a list of objects (columns in result order; integers, doubles, text,
// null; dates and times as ISO text "YYYY-MM-DDTHH:MM:SS"; exact decimals as numbers) when the
// statement yields rows, also none; else {"affected_rows": count}.
//
// Throws std::invalid_argument "Database URL and query must be provided" for an empty URL or
// query; DatabaseError "Database error: ..." for what the database or its driver reports;
// std::invalid_argument "Query execution error: ..." for anything else (the cause nested).
Json query_sql(const std::string& db_url_string, const std::string& query,
               const std::optional<Json>& variables = std::nullopt);

}  // namespace vaxo_server_plugins::sql::service
