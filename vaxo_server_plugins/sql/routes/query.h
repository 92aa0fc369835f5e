#pragma once
// The query route of the SQL plug-in: POST "/query".
#include <functional>
#include <memory>
#include <string>

#include "vaxo_server_plugins/handler/header.h"
#include "vaxo_server_plugins/handler/router.h"
#include "vaxo_server_plugins/sql/requests/query.h"
#include "vaxo_server_plugins/sql/service/engine.h"

namespace vaxo_server_plugins::sql::routes {

// The route's description, as the route catalogue and the OpenAPI document show it.
extern const char* const kQueryDoc;

// SQL Query Routes.
// The caller's active connection: its database URL and whose SQLite files it may reach.
struct ActiveConnection {
  std::string url;
  service::DatabaseOwner owner;
};

class SqlQueryRoutes {
 public:
  using ActiveIntegration = std::function<ActiveConnection(const handler::ExposedDefaultHeaders&)>;

  // Registers POST "/query" on `router`.
  SqlQueryRoutes(std::shared_ptr<handler::Router> router, ActiveIntegration get_active_integration);

  // Runs the request's SQL on the caller's active integration: the rows, or
  // {"affected_rows": n}.
  vaxo_model::Json query(const requests::SqlQueryRequest& request, const handler::ExposedDefaultHeaders& headers) const;

  std::shared_ptr<handler::Router> router;
  ActiveIntegration get_active_integration;
};

}  // namespace vaxo_server_plugins::sql::routes
