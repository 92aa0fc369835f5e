#pragma once
// Base interface for HTTP server implementations: the contract through which the host serves
// plug-ins (route tables for new plug-ins, mounting, the answer wrapper, the route catalogue).
#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>

#include "vaxo_model/model.h"
#include "vaxo_server_plugins/handler/auth/schema.h"
#include "vaxo_server_plugins/handler/plugin.h"
#include "vaxo_server_plugins/handler/router.h"
#include "vaxo_server_plugins/handler/schema.h"
#include "vaxo_web/response.h"

namespace vaxo_server_plugins::handler {

// The answer wrapper of one route handler. It presents the handler's name, description,
// parameters and result as its own, carries a copy of the handler's marker flags as they stood
// when it was made, and keeps the handler.
//
// A call runs the handler with the given arguments and turns its result into the answer:
//  - a redirect or streaming response of the framework passes through unchanged;
//  - another framework response gives its status and its body as the data;
//  - an ApiResponse gives its data and meta; a (data, meta) pair gives both (a framework
//    response as the first element gives its body, and the status stays 200);
//  - anything else is the data.
// The data's keys are put in snake_case (the meta is left as it is); then the request
// record's `response_filters` and `response_fields` narrow the data; the answer is the JSON
// envelope {"data", "meta"}. Nothing is caught: the handler's errors, validation errors and
// filter errors reach the caller.
//
// The request record is the first argument, in parameter order, whose declared type is a
// record derived from BaseRequestModel. Pass pre-built request records (e.g. holding uploads)
// in `objects` as vaxo_model::RecordValue; records given as JSON in `args` are validated here.
// Callbacks the call hands over belong to the client and user it authenticated as
// (common::CallbackCallerScope); when its request record names `callback_urls`, room for them is
// taken in the callback sender before the handler runs, and a call that finds none is refused
// (common::CallbackQueueFullError, 429 with Retry-After) without running it.
// A handler marked `constant_answer` is called once for its HTTP answer (AnswerForm::Text): a
// JSON answer is then kept, as its text, and handed back to every later call without calling
// the handler again (an error is not kept: the next call tries again).
// How a JSON answer is handed back: with its text in `body` (what an HTTP answer sends), or as
// the value in `json_content` only, for in-process callers that use the value (MCP tools).
enum class AnswerForm { Text, Value };

// Every call of a route handler through its wrapper (HTTP route and MCP tool alike) runs under
// a default soft time limit (vaxo_core/time_limit.h): the outbound HTTP client stops at it, and
// past it the call fails with "Soft time limit exceeded (N s)" (504). Work inside the call that
// carries a limit of its own (a job run in the request, a code run, a document conversion) runs
// under that limit instead, and the route's clock stands still meanwhile. A limit already in
// force stays. The setting VAXO_ROUTE_TIME_LIMIT gives the seconds (default 300; 0: no limit).
inline constexpr const char* kRouteTimeLimitSetting = "VAXO_ROUTE_TIME_LIMIT";
inline constexpr double kDefaultRouteTimeLimitSeconds = 300;
// The limit in force for the whole process (seconds, 0 none), and its change.
double route_time_limit() noexcept;
void set_route_time_limit(double seconds) noexcept;

class WrappedHandler {
 public:
  explicit WrappedHandler(RouteHandlerPtr handler);

  const RouteHandlerPtr& handler() const noexcept { return handler_; }
  const std::string& name() const noexcept { return handler_->name(); }
  const std::string& description() const noexcept { return handler_->description(); }
  const std::vector<vaxo_model::ParamInfo>& parameters() const noexcept { return handler_->parameters(); }
  const vaxo_model::ResultInfo& result() const noexcept { return handler_->result(); }
  bool is_public() const noexcept { return is_public_; }
  bool exclude_from_mcp() const noexcept { return exclude_from_mcp_; }

  vaxo_web::Response operator()(const Json& args, vaxo_model::ObjectTable& objects,
                                AnswerForm form = AnswerForm::Text) const;
  vaxo_web::Response operator()(const Json& args) const {
    vaxo_model::ObjectTable none;
    return (*this)(args, none);
  }

 private:
  struct KeptAnswer {
    std::once_flag once;
    std::optional<vaxo_web::Response> answer;  // a JSON answer, without its value
  };

  vaxo_web::Response answer(const Json& args, vaxo_model::ObjectTable& objects, AnswerForm form) const;

  RouteHandlerPtr handler_;
  bool is_public_;
  bool exclude_from_mcp_;
  std::vector<std::pair<std::string, vaxo_model::RecordTypePtr>> request_params_;
  bool takes_callback_urls_ = false;  // a request record has a `callback_urls` field
  std::shared_ptr<KeptAnswer> kept_;  // for handlers marked constant_answer
};
using WrappedHandlerPtr = std::shared_ptr<const WrappedHandler>;

// Turns a handler's result into the answer (the steps after the call, see WrappedHandler).
// `request` is the request record, if any.
vaxo_web::Response make_answer(vaxo_model::HandlerResult&& result, const vaxo_model::RecordValue* request,
                               AnswerForm form = AnswerForm::Text);

// A route's catalogue schemas, built on the catalogue's first use of the route handler and then
// shared, never changed, by every later reader. The three entries come from the handler's schema
// extractor; `answer` is the JSON Schema of the 200 answer, the {"data", "meta"} envelope
// ApiResponse[D, M] of the declared result (D and M are "any" where nothing is declared), or
// none when the envelope refuses the declared type (answer_schema()).
struct RouteSchemas {
  Json parameters;    // the catalogue's "parameters"
  Json request_body;  // the catalogue's "request_body"; null when the handler takes no request record
  Json response;      // the catalogue's "response"
  std::shared_ptr<const Json> answer;
};
using RouteSchemasPtr = std::shared_ptr<const RouteSchemas>;

// Base interface for HTTP server implementations.
class HttpHandler {
 public:
  using Injections = std::map<std::type_index, std::function<std::any()>>;

  explicit HttpHandler(std::string base_api_prefix = "/api",
                       std::shared_ptr<auth::AuthenticationSchema> authentication_schema = nullptr)
      : base_api_prefix(std::move(base_api_prefix)), authentication_schema(std::move(authentication_schema)) {}
  virtual ~HttpHandler() = default;
  HttpHandler(const HttpHandler&) = delete;
  HttpHandler& operator=(const HttpHandler&) = delete;

  // Prefix of every mounted route's URL, directly before the plug-in name.
  const std::string base_api_prefix;
  // The inbound check before every route not marked public; null: no route is guarded.
  const std::shared_ptr<auth::AuthenticationSchema> authentication_schema;

  // One entry: typeid(Router) -> a factory giving a new, empty std::shared_ptr<Router> per call.
  static Injections create_injections(HttpHandler* instance = nullptr);

  // Mounts the plug-in's routes: handle_routing(plugin.name(), plugin.router). Bindings may
  // replace it.
  virtual void initialize_plugin(Plugin& plugin) { handle_routing(plugin.name(), plugin.router); }
  // Does nothing when `instance` is null.
  static void initialize_plugin(HttpHandler* instance, Plugin& plugin) {
    if (instance != nullptr) instance->initialize_plugin(plugin);
  }

  virtual std::shared_ptr<SchemaExtractor> get_schema_extractor() = 0;
  // Mounts every route of `router`; `prefix` is the plug-in name.
  virtual void handle_routing(const std::string& prefix, const std::shared_ptr<Router>& router) = 0;

  // A redirect response to `url` (302 Found unless told).
  vaxo_web::Response redirect(std::string url, int status_code = 302) const;

  // The route catalogue: one map per route in route-table order with "method", "plugin_path",
  // "path", "docstring", "parameters", "request_body" (POST/PUT/PATCH with a request record
  // only) and "response". An empty list for a plug-in without a route table.
  Json get_plugin_routes(const Plugin& plugin);

  // The answer wrapper of `handler`.
  static WrappedHandlerPtr _wrap_response(RouteHandlerPtr handler);

  // The schemas of `handler` as this binding's schema extractor describes it, built on first
  // use and kept while the handler lives; later calls (any thread, any binding with the same
  // kind of extractor) answer the same document. Mounting a route does not build them: only
  // the catalogue reads them.
  RouteSchemasPtr route_schemas(const RouteHandlerPtr& handler);

  // The JSON Schema of `handler`'s 200 answer (RouteSchemas::answer); null when the envelope
  // refuses the declared type. Made anew for a declared result type; a handler declaring no
  // result, or none, gets the one schema every such handler shares.
  static std::shared_ptr<const Json> answer_schema(const vaxo_model::RouteHandler& handler);
};

}  // namespace vaxo_server_plugins::handler
