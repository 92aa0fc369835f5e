#pragma once
// The body of POST "/query".
#include <map>
#include <optional>
#include <string>

#include "vaxo_model/model.h"

namespace vaxo_server_plugins::sql::requests {

// The SQL query request. Not a BaseRequestModel: the answer takes no field selection or
// filters.
struct SqlQueryRequest : vaxo_model::Record {
  std::string query;
  std::optional<std::map<std::string, vaxo_model::Json>> variables;

  VAXO_RECORD_DECL(SqlQueryRequest, vaxo_model::Record,
              "The SQL query request.\n\nResponse fields are not supported for this request, use appropriate SQL "
              "query to get the desired fields.",
              VAXO_FIELD(query, "The SQL query to be executed."),
              VAXO_FIELD(variables, "Variables to be passed to the query. Defaults to None."));
};

}  // namespace vaxo_server_plugins::sql::requests
