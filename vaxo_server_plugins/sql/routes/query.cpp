#include "vaxo_server_plugins/sql/routes/query.h"

#include "vaxo_server_plugins/handler/response/written.h"
#include "vaxo_server_plugins/sql/service/query.h"

namespace vaxo_server_plugins::sql::routes {
namespace {

service::QueryAnswer run_query(const SqlQueryRoutes::ActiveIntegration& get_active_integration,
                               const requests::SqlQueryRequest& request, const handler::ExposedDefaultHeaders& headers) {
  const ActiveConnection active = get_active_integration(headers);
  std::optional<vaxo_model::Json> variables;
  if (request.variables) {
    // A map's names are distinct: each is appended as it stands, in the map's order.
    variables = vaxo_model::Json::object();
    auto& members = variables->get_ref<vaxo_model::Json::object_t&>();
    members.reserve(request.variables->size());
    for (const auto& [name, value] : *request.variables) members.emplace_back(name, value);
  }
  return service::query_answer(active.url, request.query, variables, &active.owner);
}

}  // namespace

const char* const kQueryDoc =
    "Handles the POST request to execute an SQL query.\n"
    "\n"
    "    This method is mapped to the POST route \"/query\". It processes an incoming\n"
    "    SQL query request, applying the necessary headers for response handling.\n"
    "    The function does not return any output or perform any visible action\n"
    "    since its functionality is not provided in the code.\n"
    "\n"
    "    Args:\n"
    "        request (SQLQueryRequest): The SQL query request object containing\n"
    "            the details of the query to be executed.\n"
    "        headers (ExposedDefaultHeaders): The headers to be applied,\n"
    "            which may include information for response management.\n"
    "\n"
    "    Returns:\n"
    "        The result of the SQL Query.\n"
    "    ";

SqlQueryRoutes::SqlQueryRoutes(std::shared_ptr<handler::Router> router_, ActiveIntegration get_active_integration_)
    : router(std::move(router_)), get_active_integration(std::move(get_active_integration_)) {
  // The handler holds its own copy of the look-up, so it outlives this object.
  router->post("/query")(vaxo_model::route(
      "query", kQueryDoc, {"request", "headers"},
      [get = get_active_integration](const requests::SqlQueryRequest& request,
                                     const handler::ExposedDefaultHeaders& headers) {
        // Rows go into the body as they are written, never built as a tree only to be written.
        auto answer = std::make_shared<service::QueryAnswer>(run_query(get, request, headers));
        handler::response::WrittenData data;
        if (answer->writes_text()) {
          data.write = [answer](std::string& out) {
            out += R"({"data":)";
            answer->write(out);
            out += R"(,"meta":null})";
          };
        }
        data.value = [answer] { return std::pair(answer->value(), vaxo_model::Json(nullptr)); };
        return vaxo_model::HandlerResult::object(std::move(data));
      }));
}

vaxo_model::Json SqlQueryRoutes::query(const requests::SqlQueryRequest& request,
                                       const handler::ExposedDefaultHeaders& headers) const {
  return run_query(get_active_integration, request, headers).value();
}

}  // namespace vaxo_server_plugins::sql::routes
