#pragma once
// The HTTP binding: mounts every route of a plug-in's Router on the host's HTTP application.
//
// A route POST "/query" of the plug-in "sql" under the base prefix "/connectors/" is served at
// "/connectors/sql/query" (base prefix, plug-in name and route path joined as they are). Per
// request:
//  1. the request headers become an ExposedDefaultHeaders record (every route);
//  2. unless the handler is marked public or the binding has no authentication schema, the
//     schema's verify_authenticated(HttpHeaders) runs ("Invalid API key." 401 for the API-key
//     schema) before anything else is read;
//  3. the handler's parameters are filled: ExposedDefaultHeaders from step 1, HttpHeaders from
//     the raw headers, the framework's Request itself, a request record from the JSON body or,
//     when the record type itself has an InputFile field, from the multipart form (files become
//     InputFile values, and a text sent for a file field is kept so that validation refuses
//     it; text values of list, map and record fields are read as JSON texts),
//     path parameters by name, and every other parameter from the query string;
//  4. the handler runs inside HttpHandler::_wrap_response, whose answer (the {"data", "meta"}
//     envelope, or a redirect or stream) is the route's answer.
// Validation errors answer 422 {"detail": [errors]} through the application.
//
// The check of step 2 is also the route's head check (vaxo_web::RouteOptions::head_check): the
// server runs it before reading a body that has not arrived with the headers, so a request
// without a valid key is answered 401 before its body is read or spooled. Every route runs in
// the worker group named after the plug-in (vaxo_web::ServerOptions::worker_group_share).
//
// Every route is documented in the application's OpenAPI document: tag (the plug-in name
// without "/" and title-cased), the handler's documentation as the description, request body
// (JSON or multipart), query parameters, the 200 answer ApiResponse[D, M] built from the
// handler's declared result (answer_schema()), and, unless
// public, the caller's credentials (the API key, with the user's bearer token).
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vaxo_core/config_service.h"
#include "vaxo_server_plugins/handler/auth/schema.h"
#include "vaxo_server_plugins/handler/fastapi_schema.h"
#include "vaxo_server_plugins/handler/interface.h"
#include "vaxo_web/app.h"

namespace vaxo_server_plugins::common::remote {
class RemoteServerPlugin;
}

namespace vaxo_server_plugins::handler {

class FastApiHttpHandler : public HttpHandler {
 public:
  // `app` must outlive the handler.
  explicit FastApiHttpHandler(vaxo_web::App& app, std::string base_api_prefix = "/api",
                              std::shared_ptr<auth::AuthenticationSchema> authentication_schema = nullptr);
  // Keeps `app` alive as long as the handler.
  explicit FastApiHttpHandler(std::shared_ptr<vaxo_web::App> app, std::string base_api_prefix = "/api",
                              std::shared_ptr<auth::AuthenticationSchema> authentication_schema = nullptr);
  // Waits for the background mountings still running.
  ~FastApiHttpHandler() override;

  // The record type of the documented 200 answer, ApiResponse[D, M], for a declared result:
  // a (data, meta) pair gives (D, M), one type T gives (T, any), nothing declared (any value)
  // gives (any, any).
  // A type the envelope refuses logs "Error creating response model: ..." and gives null.
  static vaxo_model::RecordTypePtr _create_response_model(const vaxo_model::ResultInfo& result);

  // Mounts the plug-in's routes now; a remote tool-server plug-in is mounted once more by a
  // background thread once its tools have loaded ("Failed to load tools for <name>" at error
  // level when none load). The plug-in must outlive this handler; the shared_ptr form keeps it.
  void initialize_plugin(Plugin& plugin) override;
  void initialize_plugin(const std::shared_ptr<Plugin>& plugin);
  // The background mounting of a remote plug-in (runs on the calling thread).
  void _create_tools_remote(common::remote::RemoteServerPlugin& plugin);
  // Waits until every background mounting started so far has finished.
  void wait_for_background_tasks();

  void handle_routing(const std::string& prefix, const std::shared_ptr<Router>& router) override;

  // Whether a declared type holds an uploaded file: InputFile, a list of InputFile, or a union
  // (optional included) with such a member.
  static bool _is_contain_input_file(const vaxo_model::TypeDesc& type);

  std::shared_ptr<SchemaExtractor> get_schema_extractor() override { return _schema_extractor; }

 private:
  vaxo_web::App* _app;
  std::shared_ptr<vaxo_web::App> app_owner_;
  std::shared_ptr<FastApiSchemaExtractor> _schema_extractor = std::make_shared<FastApiSchemaExtractor>();
  std::mutex tasks_mutex_;
  std::vector<std::thread> tasks_;
  std::vector<std::shared_ptr<Plugin>> plugins_;  // kept alive for the background mountings
};

// Answers the failures of outbound calls that no plug-in handled as a gateway's errors instead
// of 500: a status from the outside service 502 "Bad gateway: the outside service answered N",
// an answer too large, not JSON or nested too deep, or no connection 502, a time-out 504. The
// message names no URL; the log line has the error's text cut to a few hundred bytes.
void register_outside_error_handlers(vaxo_web::App& app);

// Answers a conversion that found no room in the process's conversion budget
// (vaxo_core::MemoryBudgetBusy) with 503 and the Retry-After it names.
void register_budget_error_handlers(vaxo_web::App& app);

// Mounts `plugins` on `app` under `base_api_prefix` and answers the handler, which the caller
// keeps for as long as `app` serves (it owns the background mountings of remote plug-ins).
// `authentication_schema` null: no route is guarded. Puts the route time limit of `config`
// (VAXO_ROUTE_TIME_LIMIT; the environment's when null) in force and registers the integration
// and outside error handlers on `app`.
std::shared_ptr<FastApiHttpHandler> mount_http_plugins(vaxo_web::App& app,
                                                       const std::vector<std::shared_ptr<Plugin>>& plugins,
                                                       std::shared_ptr<auth::AuthenticationSchema> authentication_schema,
                                                       std::string base_api_prefix = "/connectors/",
                                                       const vaxo_core::ConfigService* config = nullptr);

}  // namespace vaxo_server_plugins::handler
