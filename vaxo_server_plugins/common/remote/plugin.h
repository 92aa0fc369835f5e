#pragma once
// Base of plug-ins whose operations are the tools of a remote tool server.
//
// A subclass says how to list the server's tools (_fetch_tools), how to run one for a caller
// (execute_tool) and how a user connects, selects, reads and removes an account (the seven
// integration operations). The base does the rest:
//  - setup() registers the integration routes, in this order:
//      1 POST   /integrations                    start an OAuth2 authorization / store a custom configuration
//      2 GET    /integration-exists              whether the user has one
//      3 GET    /auth-schema                     accepted credential set-ups (public)
//      4 POST   /integrations/{user_identifier}  select an integration
//      5 DELETE /integrations/{user_identifier}  remove an integration
//      6 GET    /integrations/{user_identifier}  read an integration
//      7 GET    /success-authorize-callback      the OAuth2 return (public)
//    and then starts loading the tool list on a background thread that the plug-in owns;
//  - every loaded tool becomes POST "/" + tool key, whose request record is made at run time
//    from the tool's input JSON Schema (on BaseRequestModel); a call hands the record's fields
//    (without response_fields / response_filters, nulls removed) to execute_tool.
//
// Tool map: a JSON object from tool key to tool description {"name", "description",
// "input_schema"}. A key is used only when it is made of letters, digits, "_" and "-" and its
// path is not one of the plug-in's other routes; other tools are skipped with a warning. A tool
// whose schema cannot be converted (nesting deeper than kMaxSchemaDepth included) gets no route
// and the others are still offered.
//
// Thread safety: the tool map and route registration are guarded; tool handlers keep no state.
// A subclass whose _fetch_tools uses its own members must call join_loading() first thing in
// its destructor, so that the background load never runs against a half-destroyed object.
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vaxo_model/model.h"
#include "vaxo_server_plugins/common/auth/responses.h"
#include "vaxo_server_plugins/common/exception.h"
#include "vaxo_server_plugins/common/helper/integration.h"
#include "vaxo_server_plugins/common/requests.h"
#include "vaxo_server_plugins/handler/header.h"
#include "vaxo_server_plugins/handler/plugin.h"
#include "vaxo_server_plugins/handler/router.h"
#include "vaxo_web/request.h"
#include "vaxo_web/response.h"

namespace vaxo_server_plugins::common::remote {

using handler::ExposedDefaultHeaders;
using vaxo_model::Json;

class RemoteServerPlugin : public handler::Plugin {
 public:
  // Deepest nesting of objects, arrays and unions converted from a tool's input schema.
  static constexpr int kMaxSchemaDepth = 32;

  using handler::Plugin::Plugin;
  ~RemoteServerPlugin() override;

  // The remote server's base URL; the base never reads it.
  std::string base_url;
  // OAuth2 states; a subclass offering OAuth2 sets it. The OAuth2 return route needs it.
  std::shared_ptr<helper::IntegrationHelper> integration_helper;

  // Registers the integration routes, then starts loading the tools in the background.
  void setup() override;
  // Waits for the background load started by setup() (if any).
  void join_loading();

  // A copy of the tool map.
  Json tools() const;

  // ---- the error code of a failed OAuth2 return -------------------------------------------
  static VaxoOAuth2ErrorEnum oauth2_error_mapping(std::string_view provider_error) {
    return oauth2_error_for_text(provider_error);
  }
  static VaxoOAuth2ErrorEnum oauth2_error_mapping(const std::exception& error) {
    return oauth2_error_for_exception(error);
  }

  // ---- integration operations a subclass supplies ------------------------------------------
  // The authorization URL the user opens, or (for a service linked at once, without a
  // user's consent) an answer of the subclass's own; either becomes {"url": answer}.
  virtual Json initialize_authorization(const std::string& callback_url, const ExposedDefaultHeaders& headers) = 0;
  virtual Json initialize_custom_configuration(const Json& configuration, const ExposedDefaultHeaders& headers) = 0;
  // `params`: every query parameter of the return (texts), "state" holding the decoded state
  // record. The user identifier of the stored integration, or nothing.
  virtual std::optional<std::string> success_authorize_callback(const Json& params) = 0;
  virtual void remove_integration(const std::string& user_identifier, const ExposedDefaultHeaders& headers) = 0;
  virtual bool user_has_integration(const ExposedDefaultHeaders& headers) = 0;
  virtual void select_integration(const std::string& user_identifier, const ExposedDefaultHeaders& headers) = 0;
  virtual Json get_integration(const std::string& user_identifier, const ExposedDefaultHeaders& headers) = 0;

  // Default: {"supported_auth_types": [{"type": "oauth2"}]}. The answer must be the same at
  // every call: GET /auth-schema builds it once.
  virtual auth::PluginAuthenticationSchemeResponse available_auth_schemes() const;

  // ---- route handlers of routes 1, 2 and 7 -------------------------------------------------
  Json _handle_user_has_integration(const ExposedDefaultHeaders& headers);
  Json _handle_initialize_authorization(const AuthorizationRequest& request, const ExposedDefaultHeaders& headers);
  vaxo_web::Response _handle_success_authorize_callback(const vaxo_web::Request& request);

  // ---- tools -------------------------------------------------------------------------------
  // The complete tool map of the remote server; throws on failure. Runs on background threads.
  virtual Json _fetch_tools() = 0;
  // Runs a tool for the caller the headers identify (null when the call had none); the result
  // is the route's data.
  virtual Json execute_tool(const std::string& tool_name, const Json& arguments,
                            const ExposedDefaultHeaders* headers) = 0;

  // True when at least one tool is loaded, loading the list first when none is (after waiting
  // for the load setup() started). Never throws.
  bool ensure_tools_loaded();
  // One loading run: fetch, merge into the tool map, register every tool's route.
  // {"tools": tool map}, or nothing after a failure (logged). Never throws.
  std::optional<Json> generate_tools();
  // Registers POST "/" + key for every usable tool of the map.
  void _set_routes();

  // ---- input schema -> request record ----------------------------------------------------
  // `depth` counts the nesting levels above this schema; past kMaxSchemaDepth the conversion
  // throws std::invalid_argument.
  static vaxo_model::RecordTypePtr _create_basemodel_from_schema(const std::string& schema_name,
                                                                 const Json& json_schema, bool is_top_level = true,
                                                                 int depth = 0);
  static vaxo_model::FieldInfo _create_field_definition(const std::string& prop_name, const Json& prop_schema,
                                                        const std::set<std::string>& required_fields,
                                                        const std::string& schema_name, int depth = 0);
  static vaxo_model::TypePtr _get_field_declared_type(const Json& prop_schema, const std::string& prop_name,
                                                      const std::string& schema_name, int depth = 0);
  static vaxo_model::TypePtr _json_schema_to_declared_type(const Json& prop_schema, int depth = 0);
  static vaxo_model::TypePtr _handle_array_type(const Json& prop_schema, int depth = 0);
  // The "type" value (the first non-"null" member of a list); nothing when empty.
  static std::optional<Json> _normalize_schema_type(const Json& prop_schema);
  static vaxo_model::TypePtr _create_union_from_schemas(const Json& schemas, int depth = 0);

  // ---- tool handlers -------------------------------------------------------------------
  std::vector<vaxo_model::ParamInfo> _create_function_parameters(const std::string& tool_name,
                                                                 const Json& input_schema) const;
  static vaxo_model::ParamInfo _create_header_parameter();
  static vaxo_model::ParamInfo _create_basemodel_parameter(const std::string& param_name, const std::string& tool_name,
                                                           const Json& input_schema);
  handler::RouteHandlerPtr _convert_tool_schema_to_route_handler(const Json& tool_schema,
                                                                 const std::string& display_name);
  // The tool arguments of one call: the request record's fields without BaseRequestModel's.
  static Json _extract_tool_arguments(const Json& args, const vaxo_model::ObjectTable& objects);
  // A copy without null values (empty maps left by the cleaning go too; lists stay).
  static Json _remove_none_values(const Json& tool_args);

 private:
  // Whether `key` may become a route: allowed characters, and no other route on its path.
  bool usable_tool_key(const std::string& key, const std::set<std::string>& taken_paths) const;
  void set_routes_locked();

  mutable std::mutex tools_mutex_;  // guards tools_
  Json tools_ = Json::object();
  std::mutex routes_mutex_;  // one merge and route walk at a time
  std::set<std::string> tool_paths_;  // paths registered for tools (guarded by routes_mutex_)
  std::mutex loader_mutex_;
  std::thread loader_;
};

}  // namespace vaxo_server_plugins::common::remote
