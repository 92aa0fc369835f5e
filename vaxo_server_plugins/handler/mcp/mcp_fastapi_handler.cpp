/*
 * Puts the MCP servers of plug-ins on the host app and offers the plug-ins' HTTP route handlers as
 * MCP tools. mount_mcp_plugins builds the servers and the handler, whose constructor copies the
 * central OAuth routes before any plug-in is set up; _setup_mcp relies on that order when it
 * decides which forwarding routes to add. _create_tool_wrapper fixes a tool's schema and argument
 * plan at registration, and the closure it makes then resolves headers, checks the caller,
 * validates the arguments and runs the handler. Tools of remote plug-ins are made on background
 * threads, which the destructor joins.
 */
#include "vaxo_server_plugins/handler/mcp/mcp_fastapi_handler.h"

#include "vaxo_json/parse.h"

#include <regex>

#include <spdlog/spdlog.h>

#include "vaxo_core/auth.h"
#include "vaxo_core/infrastructure_error.h"
#include "vaxo_server_plugins/common/remote/plugin.h"
#include "vaxo_server_plugins/handler/header.h"
#include "vaxo_server_plugins/handler/mcp/auth/auth_tool.h"
#include "vaxo_server_plugins/handler/mcp/auth/vaxo_oauth_proxy.h"
#include "vaxo_web/test_client.h"

namespace vaxo_server_plugins::handler::mcp {

namespace {

using vaxo_model::FieldInfo;
using vaxo_model::Kind;
using vaxo_model::ParamInfo;
using vaxo_model::TypeDesc;

constexpr std::size_t kLoggedAnswerLimit = 500;

// The limit counts bytes, so a text of 501 bytes becomes its first 500 and "...", and a multi-byte
// character may be cut in two. That is acceptable for a log line, not for data sent on.
std::string clipped_answer(std::string_view text) {
  if (text.size() <= kLoggedAnswerLimit) return std::string(text);
  return std::string(text.substr(0, kLoggedAnswerLimit)) + "...";
}

// Records, enumerations, custom and opaque types give their bare name, which is what source_of and
// _is_excluded_parameter compare with; a type without a name falls back to its full text.
std::string type_name(const TypeDesc& t) {
  switch (t.kind) {
    case Kind::Record:
    case Kind::Enum:
    case Kind::Custom:
    case Kind::Opaque:
      if (!t.name.empty()) return t.name;
      break;
    default:
      break;
  }
  return t.text();
}

// How a handler parameter is filled at call time.
enum class ArgumentSource { Skip, ExposedHeaders, RawHeaders, Request, Value };

// The three types that the call itself supplies are tested before _is_excluded_parameter, because
// its list holds them as well and they would otherwise end as Skip.
ArgumentSource source_of(const ParamInfo& p) {
  if (!p.type) return ArgumentSource::Value;
  const std::string n = type_name(*p.type);
  if (n == "ExposedDefaultHeaders") return ArgumentSource::ExposedHeaders;
  if (n == "HttpHeaders") return ArgumentSource::RawHeaders;
  if (n == "Request") return ArgumentSource::Request;
  if (McpFastApiHandler::_is_excluded_parameter(*p.type)) return ArgumentSource::Skip;
  return ArgumentSource::Value;
}

struct ParsedUrl {
  std::string scheme, netloc, path;
};

// Not vaxo_core::parse_url: a resource may be a bare path, and the network location is kept as
// written for the base URL derived from it.
ParsedUrl parse_url(std::string_view url) {
  ParsedUrl out;
  std::string_view rest = url;
  if (auto sep = rest.find("://"); sep != std::string_view::npos) {
    const std::string_view scheme = rest.substr(0, sep);
    // The part before "://" must begin with a letter and go on with letters, digits, "+", "-" or
    // "."; if not, nothing is split off and the whole text is read as a path.
    bool ok = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0]));
    for (char c : scheme) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
    if (ok) {
      out.scheme = std::string(scheme);
      rest.remove_prefix(sep + 3);
      const auto end = rest.find_first_of("/?#");
      out.netloc = std::string(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
  }
  out.path = std::string(rest.substr(0, rest.find_first_of("?#")));
  return out;
}

// Empty pieces are dropped, so leading, doubled and trailing slashes do not matter: "/a//b/" gives
// "a" and "b", and "" or "/" gives nothing.
std::vector<std::string> path_pieces(const std::string& path) {
  std::vector<std::string> pieces;
  std::size_t i = 0;
  while (i <= path.size()) {
    auto j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) pieces.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return pieces;
}

std::string first_segment(const std::string& path) {
  auto pieces = path_pieces(path);
  return pieces.empty() ? std::string() : pieces.front();
}

vaxo_web::Response json_error(int status, const std::string& message) {
  return vaxo_web::Response::json(Json{{"error", message}}, status);
}

// Points the bearer challenge of a plug-in's MCP endpoint at the root metadata route, with the
// plug-in's MCP URL as the resource, so that standard clients find the document.
vaxo_web::Middleware challenge_rewriter(std::string plugin_name, std::shared_ptr<vaxo_mcp::AuthProvider> provider) {
  return [plugin_name = std::move(plugin_name), provider = std::move(provider)](vaxo_web::Request& request,
                                                                                const vaxo_web::Next& next) {
    // The rest of the chain runs first, because it is the finished answer that is edited. An
    // answer other than 401 or 403, or one without a quoted resource_metadata value, goes out as
    // it came.
    vaxo_web::Response response = next(request);
    if (response.status != 401 && response.status != 403) return response;
    auto header = response.header("WWW-Authenticate");
    if (!header) return response;
    std::string value(*header);
    const std::string marker = "resource_metadata=\"";
    const auto start = value.find(marker);
    if (start == std::string::npos) return response;
    const auto end = value.find('"', start + marker.size());
    if (end == std::string::npos) return response;
    const std::string base = vaxo_mcp::public_base(provider ? provider->base_url : std::string(), request);
    const std::string resource = base + "/" + plugin_name + "/mcp";
    const std::string link = base + std::string(vaxo_mcp::kProtectedResourceWellKnown) +
                             "/mcp?resource=" + vaxo_web::percent_encode(resource);
    value.replace(start + marker.size(), end - start - marker.size(), link);
    response.set_header("WWW-Authenticate", value);
    return response;
  };
}

}  // namespace

// Entries have the form of a first path segment without slashes, since _create_tools compares that
// segment with its exclusion list; they are not handler names.
const std::vector<std::string>& McpFastApiHandler::default_excluded_endpoints() {
  static const std::vector<std::string> v{"integrations", "integration-exists", "success-authorize-callback"};
  return v;
}

// Null server and app maps are replaced by empty ones, so later code uses both without a null
// test. _header_manager is made from the member _token_mapper, the parameter having been moved
// from, so that member must be declared before it.
McpFastApiHandler::McpFastApiHandler(vaxo_web::App& app_, std::shared_ptr<McpServerMap> mcps_,
                                     std::shared_ptr<McpAppMap> mcp_apps_,
                                     std::shared_ptr<vaxo_mcp::McpHttpApp> oauth_app_, std::string base_api_prefix,
                                     std::shared_ptr<handler::auth::AuthenticationSchema> authentication_schema_,
                                     std::shared_ptr<auth::VaxoTokenMapper> token_mapper, std::string mcp_name_,
                                     std::shared_ptr<vaxo_core::VerifyTokenService> verify_token_service_)
    : HttpHandler(std::move(base_api_prefix), std::move(authentication_schema_)),
      app(app_),
      mcp_name(std::move(mcp_name_)),
      mcps(mcps_ ? std::move(mcps_) : std::make_shared<McpServerMap>()),
      mcp_apps(mcp_apps_ ? std::move(mcp_apps_) : std::make_shared<McpAppMap>()),
      oauth_app(std::move(oauth_app_)),
      _token_mapper(std::move(token_mapper)),
      _header_manager(std::make_shared<VaxoHeaderManager>(_token_mapper)),
      verify_token_service(std::move(verify_token_service_)) {
  // Copied here, before any plug-in is set up, so that copied_oauth_routes_ is complete when
  // _setup_mcp asks it which paths are already served.
  if (oauth_app) _mount_oauth_routes();
  _bind_auth_schema_to_verifier();
}

// The background tasks use this object through a raw pointer, so they have to end before its
// members are destroyed; destroying a thread that is still joinable would also end the process.
McpFastApiHandler::~McpFastApiHandler() { wait_for_background_tasks(); }

void McpFastApiHandler::wait_for_background_tasks() {
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(tasks_mutex_);
    // The threads are taken out under the lock and joined without it, so a long wait does not
    // block code that needs the mutex. A task added after the swap is not waited for by this call.
    tasks.swap(tasks_);
  }
  for (auto& t : tasks)
    if (t.joinable()) t.join();
}

void McpFastApiHandler::initialize_plugin(Plugin& plugin) {
  // The shared pointer has an empty deleter and owns nothing: the caller must keep the plug-in
  // alive for as long as the handler, its tools or a background task may use it.
  initialize_mcp(std::shared_ptr<Plugin>(&plugin, [](Plugin*) {}));
}

// Nothing is put on the router here; _setup_mcp places the MCP routes directly on the host.
void McpFastApiHandler::handle_routing(const std::string& /*prefix*/, const std::shared_ptr<Router>& /*router*/) {}

void McpFastApiHandler::_setup_mcp(vaxo_web::App& host, const std::shared_ptr<Plugin>& plugin) {
  const std::string name = plugin->name();
  spdlog::info("Setting up MCP for plugin {}: /{}/mcp", name, name);
  const auto& mcp_app = mcp_apps->at(name);
  // The rewriter is added before the app is mounted, and only for a server with sign-in.
  if (const auto* server = mcps->find(name); server && *server && (*server)->auth())
    mcp_app->add_middleware(challenge_rewriter(name, (*server)->auth()));
  host.mount("/" + name, mcp_app, name, name);  // the plug-in's worker group, as its HTTP routes

  vaxo_web::RouteOptions hidden;
  hidden.include_in_schema = false;
  hidden.max_body_bytes = vaxo_mcp::kMaxOAuthBodyBytes;  // public: refused before it is read
  // One route serves the metadata of all plug-ins, as the plug-in is worked out from each request;
  // the flag keeps later plug-ins from adding it again. The lambda holds this, so the handler must
  // outlive the host's use of the route.
  if (!_oauth_resource_route_registered) {
    host.get(
        "/.well-known/oauth-protected-resource/{resource_path:path}",
        [this](vaxo_web::Request& request) { return _handle_oauth_protected_resource(request); }, hidden);
    _oauth_resource_route_registered = true;
  }
  for (const char* path : {"/consent/submit", "/authorize", "/token", "/callback"}) {
    // A copied central OAuth route of the same method and path keeps serving.
    if (copied_oauth_routes_.count({"POST", path})) continue;
    host.post(path, [this](vaxo_web::Request& request) { return _handle_proxy_routes(request); }, hidden);
  }

  if (std::dynamic_pointer_cast<common::remote::RemoteServerPlugin>(plugin)) {
    // Until its tools are there, the server's list says it is about to change.
    const auto server = mcps->at(name);
    // Set before the thread starts; otherwise a quick task could clear the mark first and leave
    // the list announced as loading for good.
    server->set_tools_loading(true);
    std::lock_guard lock(tasks_mutex_);
    // The captured plugin and server pointers are copies held by the task, while this stays valid
    // because the destructor joins. Exceptions are caught inside, since one that left the thread
    // function would end the process.
    tasks_.emplace_back([this, plugin, server] {
      try {
        _create_tools_remote(plugin);
      } catch (const std::exception& e) {
        spdlog::error("Failed to create tools for {}: {}", plugin->name(), e.what());
      }
      // Reached after a caught failure as well, so the list does not stay marked as loading when
      // the remote tools could not be made.
      server->set_tools_loading(false);
    });
    return;
  }
  _create_tools(plugin);
}

// ---- tools ---------------------------------------------------------------------------------

void McpFastApiHandler::_create_tools(const std::shared_ptr<Plugin>& plugin) {
  // Without a router the plug-in gets no tools at all, not even the authentication tool added
  // below.
  if (!plugin->router) return;
  const std::string plugin_name = plugin->name();
  const auto& server = mcps->at(plugin_name);
  auth::initialize_authentication_tool(*server, plugin, _token_mapper);
  for (const auto& route : plugin->router->get_routes()) {
    const std::string segment = first_segment(route.path);
    // The whole first segment must match: with "integrations" excluded, "/integrations/list" is
    // left out but "/integrations-x" is not.
    if (std::find(excluded_endpoints.begin(), excluded_endpoints.end(), segment) != excluded_endpoints.end()) continue;
    const std::string tool_name = plugin_name + "_" + route.handler->name();
    // The try is inside the loop, so a handler that cannot be described costs only its own tool.
    // The name joins plug-in and handler: "docs" and "search" give "docs_search".
    try {
      auto tool = _create_tool_wrapper(tool_name, route.handler);
      if (!tool) {
        spdlog::info("Skipping handler {} from MCP - not compatible", route.handler->name());
        continue;
      }
      mcps->at(plugin_name)->add_tool(std::move(*tool));
      spdlog::info("Registered tool: {}", tool_name);
    } catch (const std::exception& e) {
      spdlog::error("Failed to create tool {}: {}", tool_name, e.what());
    }
  }
  // The list is written here, on the mounting thread, rather than by the first client to ask.
  server->tools_list_text();
}

void McpFastApiHandler::_create_tools_remote(const std::shared_ptr<Plugin>& plugin) {
  auto remote = std::dynamic_pointer_cast<common::remote::RemoteServerPlugin>(plugin);
  // ensure_tools_loaded has to succeed before _create_tools walks the router. After a false result
  // the server is left without this plug-in's tools and the failure is only logged.
  if (remote && remote->ensure_tools_loaded()) {
    _create_tools(plugin);
    return;
  }
  spdlog::error("Failed to load tools for {}", plugin->name());
}

bool McpFastApiHandler::_is_invalid_mcp_tool(const RouteHandler& handler) const {
  // The parameter check may throw for a signature it cannot judge, and it runs before the
  // exclusion flag is read. _create_tools catches that and logs it as a failed tool rather than a
  // skipped one.
  if (_has_unsupported_mcp_request_parameters(handler)) return true;
  return handler.exclude_from_mcp.load();
}

std::optional<vaxo_mcp::Tool> McpFastApiHandler::_create_tool_wrapper(const std::string& name,
                                                                      const RouteHandlerPtr& handler) {
  if (_is_invalid_mcp_tool(*handler)) return std::nullopt;
  const std::vector<ParamInfo> sig = handler->parameters();
  auto [exposed, fields] = _process_handler_parameters(sig);
  // Two records share one name. The validation record also has the parameters filled by the host,
  // as optional fields of any type; the schema record, which clients see, leaves them out.
  auto validation_model = vaxo_model::make_record_type(name + "Arguments", std::move(fields));
  auto schema_model = vaxo_model::make_record_type(name + "Arguments", std::move(exposed));

  // The source of each argument is settled once at registration. A value that a client sends under
  // the name of a host-filled parameter is not used, because only Value entries read the validated
  // arguments.
  std::vector<std::pair<std::string, ArgumentSource>> plan;
  plan.reserve(sig.size());
  for (const auto& p : sig) plan.emplace_back(p.name, source_of(p));
  // The handler's argument names as the call's log line prints them: the same on every call.
  std::string params = "[";
  for (const auto& [param, source] : plan) {
    if (source == ArgumentSource::Skip) continue;
    // At the start params is just "[", of size 1, so the first name gets no comma: two parameters
    // a and b give "['a', 'b']".
    params += (params.size() > 1 ? ", '" : "'") + param + "'";
  }
  params += ']';

  WrappedHandlerPtr wrapped = _wrap_response(handler);
  vaxo_mcp::Tool tool;
  tool.name = name;
  tool.description = handler->description();
  // The argument record is this tool's alone: its schema is built for the tool and kept as text.
  Json input_schema = vaxo_model::json_schema(*schema_model->type());
  // A handler without visible parameters still gets an empty "properties" object, so the schema
  // has that member for every tool.
  if (!input_schema.contains("properties")) input_schema["properties"] = Json::object();
  // With the replace handler, bytes that are not valid UTF-8 in a description or default become
  // the replacement character instead of making dump throw and losing the tool.
  tool.input_schema_text = input_schema.dump(-1, ' ', false, Json::error_handler_t::replace);
  // Arguments are validated inside the call, after the API-key check, and a failure is
  // answered as {"error": ...} with isError true.
  tool.validate = nullptr;
  tool.function = [this, name, handler, wrapped, plan = std::move(plan), params = std::move(params), validation_model](
                      vaxo_mcp::Context& ctx, const Json& kwargs) -> Json {
    vaxo_web::Request* request = ctx.request_context.request;
    const vaxo_core::ClientLookupScope lookups;  // the key's client is found once for the call
    vaxo_mcp::AccessTokenPtr token = safe_get_access_token();
    // The token of the serving thread is preferred and the context's one is the fallback. It must
    // be known before platform_headers runs, since minting works from it.
    if (!token) token = ctx.access_token();
    const auto platform = _header_manager->platform_headers(request, token, &ctx);
    // This check stands outside both try blocks, so a refusal leaves with its own exception type
    // instead of becoming an {"error": ...} result. It also comes before validation, so a refused
    // caller gets no validation message. Public handlers skip it.
    if (authentication_schema && !handler->is_public.load()) authentication_schema->verify_authenticated(platform->http);

    Json arguments = Json::object();
    vaxo_model::ObjectTable objects;
    try {
      // Arguments that are not an object are read as {}, so a missing required parameter is
      // reported by the validation itself. What goes on to the handler comes from the parsed
      // record, not from kwargs.
      const Json validated = validation_model->parse(kwargs.is_object() ? kwargs : Json::object()).dump();
      for (const auto& [param, source] : plan) {
        switch (source) {
          case ArgumentSource::Skip:
            break;
          case ArgumentSource::ExposedHeaders:
            // The HTTP route's rules: names holding "_" are left out.
            objects.emplace(param, platform->exposed);
            break;
          case ArgumentSource::RawHeaders:
            objects.emplace(param, platform->http);
            break;
          case ArgumentSource::Request:
            // The pointer made here owns nothing, as the request belongs to the call, so a handler
            // must not keep it after returning. Without a request the parameter is simply absent
            // from the table.
            if (request != nullptr)
              objects.emplace(param, std::shared_ptr<const vaxo_web::Request>(request, [](const vaxo_web::Request*) {}));
            break;
          case ArgumentSource::Value:
            // A name missing from the validated record is left out rather than passed as null.
            if (auto it = validated.find(param); it != validated.end()) arguments[param] = *it;
            break;
        }
      }
    } catch (const std::exception& e) {
      throw vaxo_mcp::ToolErrorResult(Json{{"error", e.what()}});
    }

    try {
      spdlog::info("Executing handler {} with params: {}", name, params);
      return _execute_and_process_response(*wrapped, arguments, objects, name);
    } catch (const vaxo_mcp::ToolErrorResult&) {
      // Already carries its own JSON answer, so it passes unchanged instead of being rebuilt from
      // its message below.
      throw;
    } catch (const vaxo_core::InfrastructureError&) {
      throw;  // the host failed, not the call: the MCP endpoint answers 503
    } catch (const std::exception& e) {
      spdlog::info("Error executing handler {}: {}", name, e.what());
      throw vaxo_mcp::ToolErrorResult(Json{{"error", e.what()}});
    }
  };
  return tool;
}

Json McpFastApiHandler::_execute_and_process_response(const WrappedHandler& wrapped, const Json& arguments,
                                                      vaxo_model::ObjectTable& objects,
                                                      const std::string& tool_name) const {
  try {
    vaxo_web::Response response = wrapped(arguments, objects, AnswerForm::Value);
    // Turning the answer into text costs time on large results, so it is done only when debug
    // lines are written. It must come before the content is moved out below.
    if (spdlog::should_log(spdlog::level::debug)) {
      spdlog::debug("Response from handler {}: {}", tool_name,
                    clipped_answer(response.json_content ? response.json_content->dump() : response.body));
    }
    if (response.kind == vaxo_web::ResponseKind::Json) {
      // Content still held as JSON is moved out without a detour through text; the body is parsed
      // only when there is none.
      if (response.json_content) return std::move(*response.json_content);
      try {
        return vaxo_json::parse(response.body);
      } catch (const std::exception& e) {
        spdlog::info("Error parsing JSONResponse body: {}", e.what());
        throw vaxo_mcp::ToolErrorResult(Json{{"error", std::string("Could not decode JSONResponse body: ") + e.what()}});
      }
    }
    if (response.kind == vaxo_web::ResponseKind::Redirect) {
      // A tool result cannot redirect the client, so the target is handed over as data, for
      // example {"redirect": "/x", "status": 307}. A missing location gives an empty text.
      return Json{{"redirect", std::string(response.header("location").value_or(""))}, {"status", response.status}};
    }
    throw vaxo_mcp::ToolErrorResult(
        Json{{"error", "Request is correct and response is fetched, but we do not know how to handle it."}});
  } catch (const vaxo_mcp::ToolErrorResult&) {
    throw;
  } catch (const std::exception& e) {
    spdlog::info("Error in _execute_and_process_response: {}", e.what());
    // Rethrown with its type kept, because the calling closure tells an InfrastructureError from a
    // failure of the handler.
    throw;
  }
}

// ---- argument models -----------------------------------------------------------------------

bool McpFastApiHandler::_is_excluded_parameter(const TypeDesc& type) {
  // Parameters of these types are hidden from clients. A name added here without a matching case
  // in source_of is classed as Skip, so the handler is called without that argument.
  static const std::set<std::string, std::less<>> names{"Request",          "Response",        "JSONResponse",
                                                         "StreamingResponse", "RedirectResponse", "BackgroundTasks",
                                                         "ExposedDefaultHeaders", "HttpHeaders", "Context"};
  return names.count(type_name(type)) != 0;
}

// The words are sought in the type's full dotted text, module paths included: a record from a
// module such as "vaxo_server_plugins.common.file_type" counts as file-like ("type"), as does an
// enumeration from such a module inside an optional, but not that enumeration on its own.
bool McpFastApiHandler::_is_excluded_mcp_request_field(const TypeDesc& type) {
  static const char* const words[] = {"UploadFile", "InputFile", "bytes", "bytearray", "type", "object", "module"};
  // The words are matched as plain substrings with letter case: "app.bytestream.Item" is caught by
  // "bytes", while "app.Type" is not caught by "type".
  const std::string text = type.qualified_text();
  for (const char* w : words)
    if (text.find(w) != std::string::npos) return true;
  return false;
}

bool McpFastApiHandler::_check_mcp_request_parameter(const TypeDesc& model_type) {
  // Anything but a record with a field table throws, so a handler that takes, say, a bare string
  // among its visible parameters gets no tool.
  if (model_type.kind != Kind::Record || !model_type.record)
    throw std::invalid_argument("type " + model_type.text() + " has no field table");
  for (const auto& field : model_type.record->fields()) {
    const TypeDesc& t = *field.type;
    // Only a required file-like field rules the handler out, since a client could not fill it. An
    // optional one is passed over here, and _process_pydantic_model_for_mcp removes it when it is
    // on the parameter's own record.
    if (_is_excluded_mcp_request_field(t) && field.required) return true;
    if (t.kind == Kind::Record && t.record && _check_mcp_request_parameter(t)) return true;
    switch (t.kind) {
      case Kind::Optional:
      case Kind::Union:
      case Kind::TaggedUnion:
      case Kind::List:
      case Kind::Map:
        // Of the types inside an optional, union, list or map, only those that are records
        // themselves are followed; a list of lists of records is not opened further.
        for (const auto& member : t.args)
          if (member && member->kind == Kind::Record && member->record && _check_mcp_request_parameter(*member))
            return true;
        break;
      default:
        break;
    }
  }
  return false;
}

// Parameters that the host fills or skips are left out of the check. The others must have a
// declared type, and one unsupported record among them is enough to refuse the handler.
bool McpFastApiHandler::_has_unsupported_mcp_request_parameters(const RouteHandler& handler) {
  for (const auto& p : handler.parameters()) {
    if (!p.type) throw std::invalid_argument("parameter " + p.name + " has no declared type");
    if (_is_excluded_parameter(*p.type)) continue;
    if (_check_mcp_request_parameter(*p.type)) return true;
  }
  return false;
}

vaxo_model::RecordTypePtr McpFastApiHandler::_process_pydantic_model_for_mcp(const vaxo_model::RecordTypePtr& model) {
  std::vector<FieldInfo> kept;
  bool dropped = false;
  for (const auto& field : model->fields()) {
    // Only optional fields are dropped. Required file-like ones need no care here, because
    // _create_tool_wrapper has already refused such handlers. Fields of nested records are not
    // filtered.
    if (!field.required && _is_excluded_mcp_request_field(*field.type)) {
      dropped = true;
      continue;
    }
    kept.push_back(field);
  }
  // The same pointer is returned when nothing was dropped, and the caller compares pointers to see
  // whether the type must change. A filtered copy gets a name of its own: "Search" becomes
  // "SearchMcpFiltered".
  if (!dropped) return model;
  return vaxo_model::make_record_type(model->name() + "McpFiltered", std::move(kept), nullptr, model->description());
}

std::pair<std::vector<FieldInfo>, std::vector<FieldInfo>> McpFastApiHandler::_process_handler_parameters(
    const std::vector<ParamInfo>& sig) {
  std::vector<FieldInfo> exposed, fields;
  for (const auto& p : sig) {
    if (p.type && _is_excluded_parameter(*p.type)) {
      // Optional, of any type and null by default, so a call that leaves the name out still
      // validates. It goes into the second list only, and the client's schema therefore does not
      // show it.
      fields.push_back(FieldInfo{.name = p.name, .type = TypeDesc::any(), .required = false, .default_value = nullptr});
      continue;
    }
    vaxo_model::TypePtr type = p.type;
    if (type && type->kind == Kind::Record && type->record) {
      auto filtered = _process_pydantic_model_for_mcp(type->record);
      if (filtered != type->record) type = filtered->type();
    }
    FieldInfo f;
    f.name = p.name;
    f.type = type ? type : TypeDesc::any();
    f.required = p.required;
    // A default is taken over only for an optional parameter; a required one keeps an empty value
    // here.
    f.default_value = p.required ? Json() : p.default_value;
    f.description = p.description;
    f.constraints = p.constraints;
    // Copied into the first list before being moved into the second; the other way round the copy
    // would be taken from an emptied field.
    exposed.push_back(f);
    fields.push_back(std::move(f));
  }
  return {std::move(exposed), std::move(fields)};
}

// ---- protected-resource metadata -----------------------------------------------------------

std::optional<std::string> McpFastApiHandler::_extract_plugin_name_from_resource(
    const std::optional<std::string>& resource) const {
  if (!resource || resource->empty()) return std::nullopt;
  const auto pieces = path_pieces(parse_url(*resource).path);
  if (pieces.empty()) return std::nullopt;
  if (mcp_apps->contains(pieces.front())) return pieces.front();
  if (pieces.size() >= 2 && pieces.back() == "mcp" && mcp_apps->contains(pieces[pieces.size() - 2]))
    return pieces[pieces.size() - 2];
  return std::nullopt;
}

std::optional<std::string> McpFastApiHandler::_derive_base_url(const std::optional<std::string>& resource) {
  if (!resource || resource->empty()) return std::nullopt;
  const ParsedUrl url = parse_url(*resource);
  if (url.scheme.empty() || url.netloc.empty()) return std::nullopt;
  return url.scheme + "://" + url.netloc;
}

std::string McpFastApiHandler::_rewrite_mcp_url(const std::string& value, const std::string& plugin_name,
                                                const std::string& base_url, const std::string& plugin_mcp_url) {
  const std::string target = "/" + plugin_name + "/mcp";
  std::string u = value;
  for (const char* scheme : {"http://", "https://"}) {
    const std::string prefix = std::string(scheme) + IN_PROCESS_HOST;
    // Matches at the start of the text only. The in-process host is known to no client, so it is
    // exchanged for the public base before the path is looked at.
    if (value.rfind(prefix, 0) == 0) {
      u = base_url + value.substr(prefix.size());
      break;
    }
  }
  // A URL that already names the plug-in's endpoint is finished; going on would insert the plug-in
  // name a second time.
  if (u.find(target) != std::string::npos) return u;
  if (u == "/mcp" || u == "mcp") return plugin_mcp_url;
  for (std::size_t pos = u.find("/mcp"); pos != std::string::npos; pos = u.find("/mcp", pos + 1)) {
    const std::size_t after = pos + 4;
    if (after == u.size() || u[after] == '?' || u[after] == '/') return u.substr(0, pos) + target + u.substr(after);
  }
  return value;
}

Json McpFastApiHandler::_rewrite_well_known_payload(const Json& payload, const std::string& plugin_name,
                                                    const std::string& base_url, const std::string& plugin_mcp_url) {
  // Walks the payload recursively and rewrites text values only; object keys, numbers, booleans
  // and nulls stay as they are. It is a std::function because the lambda has to call itself.
  std::function<Json(const Json&)> transform = [&](const Json& v) -> Json {
    if (v.is_object()) {
      Json out = Json::object();
      for (const auto& [k, item] : v.items()) out[k] = transform(item);
      return out;
    }
    if (v.is_array()) {
      Json out = Json::array();
      for (const auto& item : v) out.push_back(transform(item));
      return out;
    }
    if (v.is_string()) return _rewrite_mcp_url(v.get<std::string>(), plugin_name, base_url, plugin_mcp_url);
    return v;
  };
  Json out = transform(payload);
  // Set after the walk, so the top-level resource is the given URL whatever the rewriting made of
  // it.
  if (out.is_object() && out.contains("resource")) out["resource"] = plugin_mcp_url;
  return out;
}

vaxo_web::Response McpFastApiHandler::_handle_oauth_protected_resource(vaxo_web::Request& request) const {
  std::optional<std::string> resource;
  // The plug-in is chosen by the resource query parameter alone. The path behind the well-known
  // prefix is merely handed on to the plug-in's app.
  if (auto r = request.query.get("resource")) resource = std::string(*r);
  const auto plugin_name = _extract_plugin_name_from_resource(resource);
  if (!plugin_name) return json_error(404, "Plugin not found");
  const auto it = request.path_params.find("resource_path");
  const std::string resource_path = it == request.path_params.end() ? std::string() : it->second;

  // The plug-in's own app is asked in process, without a network call. Its document therefore may
  // name IN_PROCESS_HOST, which the rewriting below replaces in MCP URLs.
  vaxo_web::TestClient client(mcp_apps->at(*plugin_name), IN_PROCESS_HOST);
  vaxo_web::Response inner = client.get(std::string(vaxo_mcp::kProtectedResourceWellKnown) + "/" + resource_path);
  if (inner.status != 200) return json_error(inner.status, "Not found");
  Json payload;
  try {
    payload = inner.json_content ? *inner.json_content : vaxo_json::parse(inner.body);
  } catch (const std::exception&) {
    return json_error(500, "Invalid well-known payload");
  }
  std::string base_url = _derive_base_url(resource).value_or("");
  if (base_url.empty()) {
    base_url = request.base_url();
    while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  }
  // The resource is passed as the client wrote it, so the document names exactly the resource that
  // was asked for. It has a value here, since without one no plug-in name would have been found.
  return vaxo_web::Response::json(_rewrite_well_known_payload(payload, *plugin_name, base_url, *resource), 200);
}

// ---- OAuth routes --------------------------------------------------------------------------

void McpFastApiHandler::_mount_oauth_routes() {
  spdlog::info("Adding centralized OAuth routes at root level");
  for (const auto& route : oauth_app->routes()) {
    // A route that cannot be added is logged and the loop goes on, so one clash does not cost the
    // remaining sign-in routes.
    try {
      if (route.mounted) {
        app.mount(route.path, route.mounted, route.name);
        spdlog::info("Mounted OAuth app at: {}", route.path);
        continue;
      }
      // _setup_mcp puts its own route on this path, which answers for the plug-in that is asked
      // about; a central copy would compete with it.
      if (route.path.rfind(vaxo_mcp::kProtectedResourceWellKnown, 0) == 0) {
        spdlog::info("Skipping OAuth route {} to allow custom MCP metadata", route.path);
        continue;
      }
      const std::string method = route.method.empty() ? std::string("GET") : route.method;
      app.route(method, route.path, route.handler, route.options);
      // Recorded only after route has succeeded: for a copy that failed, _setup_mcp still adds its
      // forwarder. The method is stored with "GET" filled in for an empty one, so that look-ups by
      // method and path match.
      copied_oauth_routes_.insert({method, route.path});
      spdlog::info("Added OAuth route: [{}] {}", method, route.path);
    } catch (const std::exception& e) {
      spdlog::error("Failed to add route {} {}: {}", route.method, route.path, e.what());
    }
  }
}

vaxo_web::Response McpFastApiHandler::_handle_proxy_routes(vaxo_web::Request& request) const {
  const std::string referer(request.header("referer").value_or(""));
  std::optional<std::string> plugin_name;
  if (!referer.empty()) {
    static const std::regex consent("/([^/]+)/consent");
    static const std::regex other("/([^/]+)/(authorize|token|callback)");
    std::smatch m;
    if (std::regex_search(referer, m, consent)) plugin_name = m[1].str();
    else if (std::regex_search(referer, m, other)) plugin_name = m[1].str();
  }
  if (!plugin_name || plugin_name->empty() || !mcp_apps->contains(*plugin_name))
    return json_error(404, "Could not determine plugin from referer");

  vaxo_web::TestClient client(mcp_apps->at(*plugin_name), IN_PROCESS_HOST);
  try {
    const vaxo_web::FormData& form = request.form();
    vaxo_web::QueryParams fields;
    std::set<std::string, std::less<>> seen;
    // Each name once, with its first value (a name's first field holds it: no look-up of the
    // name among all the fields, which a long form would pay for each name).
    for (const auto& [k, v] : form.fields) {
      if (seen.insert(k).second) fields.add(k, v);
    }
    // The in-process client starts without cookies, so the browser's are copied over for the
    // plug-in's app to see.
    for (const auto& [k, v] : request.cookies()) client.set_cookie(k, v);
    // The path is sent on unchanged: "/token" at the root becomes "/token" inside the plug-in's
    // app, since the client calls that app directly and not through its mount.
    vaxo_web::Response inner = client.post_form(request.path, fields);
    vaxo_web::Response out(inner.status, std::move(inner.body), "");
    // Emptied first, so that what goes out comes from the inner answer's headers alone.
    out.headers = vaxo_web::Headers();
    for (const auto& [k, v] : inner.headers)
      if (!out.headers.contains(k)) out.headers.set(k, v);
    return out;
  } catch (const std::exception& e) {
    return json_error(500, e.what());
  }
}

void McpFastApiHandler::_bind_auth_schema_to_verifier() {
  auto verifier = _get_vaxo_token_verifier();
  if (!verifier) return;
  // Null services are not passed on, so they do not replace what the verifier already has. This
  // runs from the constructor, before the plug-ins are set up.
  if (authentication_schema) verifier->set_authentication_schema(authentication_schema);
  if (verify_token_service) verifier->set_verify_token_service(verify_token_service);
}

std::shared_ptr<auth::VaxoTokenVerifier> McpFastApiHandler::_get_vaxo_token_verifier() const {
  for (const auto& [name, server] : *mcps) {
    if (!server) continue;
    auto proxy = std::dynamic_pointer_cast<vaxo_mcp::OAuthProxy>(server->auth());
    if (!proxy) continue;
    // The search stops at the first server whose sign-in proxy holds this kind of verifier.
    // Servers without sign-in, or with another provider or validator, are passed over, and null
    // means that nothing needs binding.
    if (auto v = std::dynamic_pointer_cast<auth::VaxoTokenVerifier>(proxy->_token_validator)) return v;
  }
  return nullptr;
}

// ---- mounting ------------------------------------------------------------------------------

std::shared_ptr<McpPlugins> mount_mcp_plugins(vaxo_web::App& app, const std::vector<std::shared_ptr<Plugin>>& plugins,
                                              const vaxo_core::HostServices& services,
                                              std::shared_ptr<handler::auth::AuthenticationSchema> authentication_schema,
                                              const std::string& listen_host) {
  auto out = std::make_shared<McpPlugins>();
  out->generator = std::make_shared<McpGenerator>(services.cache, services.encryption_manager, services.config.get());
  // The HTTP options are filled in before generate_fastmcp is called. Without a configuration only
  // the listening host is set and the other options keep their defaults.
  if (services.config) {
    out->generator->http_options = vaxo_mcp::HttpAppOptions::from_config(*services.config, listen_host);
  } else {
    out->generator->http_options.listen_host = listen_host;
  }
  std::vector<std::string> names;
  names.reserve(plugins.size());
  for (const auto& p : plugins) names.push_back(p->name());
  auto [mcps, mcp_apps, oauth_app] = out->generator->generate_fastmcp(names);
  auto mapper = std::make_shared<auth::VaxoTokenMapper>(services.cache, services.user_service, services.token_service,
                                                        services.encryption_manager);
  std::shared_ptr<vaxo_core::VerifyTokenService> verify = services.verify_token_service;
  // Without a verification service of its own, the host's token service takes that part; if both
  // are missing the pointer stays null, and the binding step skips it.
  if (!verify) verify = services.token_service;
  out->handler = std::make_shared<McpFastApiHandler>(app, mcps, mcp_apps, oauth_app, "/api",
                                                     std::move(authentication_schema), std::move(mapper), "vaxo",
                                                     std::move(verify));
  // The handler is complete at this point, with the central OAuth routes in place, so the plug-ins
  // can be set up in the order they were given.
  for (const auto& p : plugins) out->handler->initialize_plugin(p);
  out->lifespan = out->generator->lifespan();
  return out;
}

}  // namespace vaxo_server_plugins::handler::mcp
