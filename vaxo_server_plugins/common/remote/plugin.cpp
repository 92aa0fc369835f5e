/*
 * Exposes the tools of a remote server as POST routes and registers the routes by which a user
 * connects an account. setup() adds the integration routes and starts a thread that fetches the
 * tool map; ensure_tools_loaded() waits for that thread and adds the tool routes, or runs a load
 * itself if the map is still empty. For a route, the tool's JSON Schema is converted recursively
 * into a record type, and the route's invoker turns a validated call back into plain JSON
 * arguments for execute_tool. The tool map and the set of tool paths have separate mutexes; where
 * both are needed, routes_mutex_ is taken before tools_mutex_, and neither is held during the
 * remote fetch.
 */
#include "vaxo_server_plugins/common/remote/plugin.h"

#include <exception>
#include <stdexcept>

#include "vaxo_core/infrastructure_error.h"
#include "vaxo_core/logging.h"
#include "vaxo_json/object_builder.h"
#include "vaxo_server_plugins/handler/decorators.h"
#include "vaxo_server_plugins/handler/model.h"
#include "vaxo_server_plugins/utils/request.h"

namespace vaxo_server_plugins::common::remote {

namespace {

using vaxo_model::FieldInfo;
using vaxo_model::HandlerResult;
using vaxo_model::ObjectTable;
using vaxo_model::ParamInfo;
using vaxo_model::RecordTypePtr;
using vaxo_model::RecordValue;
using vaxo_model::TypeDesc;
using vaxo_model::TypePtr;

// The logger is looked up at the first call and shared by later ones; initialisation of a
// function-local static is thread-safe, which matters because the loader thread logs too.
const std::shared_ptr<spdlog::logger>& remote_logger() {
  static const auto l = vaxo_core::get_logger("vaxo_server_plugins.common.remote.plugin");
  return l;
}

// Set on the loader thread that setup() starts: its generate_tools merges the tools and leaves
// their routes to ensure_tools_loaded.
thread_local bool t_routes_deferred = false;

// Built once from the record type, so a field added to BaseRequestModel is left out of tool
// arguments without a change here. The set must live as long as the process, because
// _extract_tool_arguments hands its address to the dump options.
const std::set<std::string, std::less<>>& base_request_fields() {
  static const std::set<std::string, std::less<>> names = [] {
    std::set<std::string, std::less<>> out;
    for (const FieldInfo& f : handler::BaseRequestModel::record_type()->fields()) out.insert(f.name);
    return out;
  }();
  return names;
}

// Absent, null, false, 0, "", [] and {} count as empty.
bool is_empty_value(const Json* v) {
  // The pointer test has to come first, since the checks below dereference v. Callers can
  // therefore pass the result of member() straight in.
  if (v == nullptr || v->is_null()) return true;
  if (v->is_boolean()) return !v->get<bool>();
  if (v->is_number()) return v->get<double>() == 0.0;
  if (v->is_string() || v->is_array() || v->is_object()) return v->empty();
  return false;
}

// The result points into `object`, so it is valid only while that object lives and is not changed.
// Null means the key is absent or `object` is no JSON object; a key present with the value null
// gives a non-null pointer, which is why callers test is_null() separately.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Bounds the mutual recursion of the schema converters, so a deeply nested schema from the server
// ends in an exception and not in an exhausted stack. With the limit of 32, depth 32 is still
// converted and depth 33 throws.
void check_depth(int depth) {
  if (depth > RemoteServerPlugin::kMaxSchemaDepth)
    throw std::invalid_argument("input schema nests deeper than " +
                                std::to_string(RemoteServerPlugin::kMaxSchemaDepth) + " levels");
}

const Json& require_object(const Json& schema, const char* what) {
  if (!schema.is_object()) throw std::invalid_argument(std::string(what) + " must be a JSON object");
  return schema;
}

// Maps a single type name. "array" is handled by the caller before it gets here, and an "object"
// that arrives here has not been made into a record, so it accepts arbitrary members.
TypePtr type_from_table(const std::optional<Json>& normalised) {
  if (normalised && normalised->is_string()) {
    const std::string& t = normalised->get_ref<const std::string&>();
    if (t == "string") return TypeDesc::string();
    if (t == "integer") return TypeDesc::integer();
    if (t == "number") return TypeDesc::number();
    if (t == "boolean") return TypeDesc::boolean();
    if (t == "object") return TypeDesc::map_of(TypeDesc::any());
    if (t == "null") return TypeDesc::null();
  }
  // An absent type, a name outside the table or a value that is not a string falls back to string
  // and does not fail the tool.
  return TypeDesc::string();
}

// The key becomes a path segment, so characters that would change the path's shape, such as "/" or
// the braces of a path parameter, must not pass. The ranges are spelled out to stay independent of
// the locale: "get-user_2" passes, while "a/b" and the bytes of a non-ASCII letter do not.
bool key_is_well_formed(const std::string& key) {
  if (key.empty()) return false;
  for (char c : key) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The headers record handed to a tool call: pre-built by the binding, or given as JSON.
const ExposedDefaultHeaders* find_headers(const Json& args, const ObjectTable& objects,
                                          std::optional<ExposedDefaultHeaders>& parsed) {
  // An entry in the object table settles the matter: if it holds none of the types below, the
  // result is null and the JSON arguments are not consulted. The pointer form of any_cast gives
  // null on a mismatch and does not throw, which lets the forms be tried in turn.
  if (auto it = objects.find("http_headers"); it != objects.end()) {
    const std::any& a = it->second;
    if (auto* p = std::any_cast<ExposedDefaultHeaders>(&a)) return p;
    if (auto* p = std::any_cast<std::shared_ptr<ExposedDefaultHeaders>>(&a)) return p->get();
    if (auto* p = std::any_cast<std::shared_ptr<const ExposedDefaultHeaders>>(&a)) return p->get();
    if (auto* p = std::any_cast<RecordValue>(&a)) return p->get<ExposedDefaultHeaders>();
    return nullptr;
  }
  if (const Json* h = member(args, "http_headers"); h != nullptr && h->is_object()) {
    // The parsed record is stored in the caller's optional, so the returned pointer outlives this
    // function. The caller must keep `parsed` alive for as long as it uses the headers.
    parsed = vaxo_model::parse<ExposedDefaultHeaders>(*h, Json::array({"http_headers"}));
    return &*parsed;
  }
  return nullptr;
}

}  // namespace

// Destroying a std::thread that is still joinable terminates the process, so the loader is joined
// before the members go.
RemoteServerPlugin::~RemoteServerPlugin() { join_loading(); }

void RemoteServerPlugin::join_loading() {
  // The mutex stays held during the join, so concurrent callers all wait until the load is over
  // and only one of them joins. Code that runs on the loader thread, _fetch_tools included, must
  // not call this, as the thread would then be waited for while it waits itself.
  std::lock_guard lock(loader_mutex_);
  if (loader_.joinable()) loader_.join();
}

// Returns a copy so that callers can walk the map without the lock. It takes tools_mutex_, which
// is not recursive, so it must not be called with that mutex held.
Json RemoteServerPlugin::tools() const {
  std::lock_guard lock(tools_mutex_);
  return tools_;
}

auth::PluginAuthenticationSchemeResponse RemoteServerPlugin::available_auth_schemes() const {
  auth::PluginAuthenticationSchemeResponse response;
  response.supported_auth_types.emplace_back(auth::OAuth2AuthenticationScheme{});
  return response;
}

// ---------------------------------------------------------------------------------------
// Construction and integration routes.

void RemoteServerPlugin::setup() {
  using vaxo_model::route;
  // The router must be set before setup() is called; it is dereferenced here without a check.
  handler::Router& r = *router;
  const std::string with_user = "/integrations/{user_identifier}";

  r.post("/integrations")(route("_handle_initialize_authorization", "Handle integration initialization request.",
                                {"request", "headers"},
                                [this](const AuthorizationRequest& request, const ExposedDefaultHeaders& headers) {
                                  return _handle_initialize_authorization(request, headers);
                                }));
  // The check may link a no-auth application at the remote server: it stays in the plug-in's group.
  r.get("/integration-exists")(route("_handle_user_has_integration", "Handle user integration existence check.",
                                     {"headers"}, [this](const ExposedDefaultHeaders& headers) {
                                       return _handle_user_has_integration(headers);
                                     }));
  handler::public_(r.get("/auth-schema")(handler::constant_answer(
      route("auth_schema", "Handle authentication schema request.", {"headers"},
            [this](const ExposedDefaultHeaders&) { return available_auth_schemes(); }))));
  r.post(with_user)(route("select_integration", "", {"user_identifier", "headers"},
                          [this](const std::string& user_identifier, const ExposedDefaultHeaders& headers) {
                            // A failed operation is reported in the body as success false with its
                            // message. The InfrastructureError branch has to stay ahead of the
                            // general one, or a host failure would be answered as an ordinary
                            // failed selection.
                            try {
                              select_integration(user_identifier, headers);
                              return Json{{"success", true}};
                            } catch (const vaxo_core::InfrastructureError&) {
                              throw;  // the host failed: answered 503
                            } catch (const std::exception& e) {
                              return Json{{"success", false}, {"error", e.what()}};
                            }
                          }));
  r.delete_(with_user)(route("remove_integration", "", {"user_identifier", "headers"},
                             [this](const std::string& user_identifier, const ExposedDefaultHeaders& headers) {
                               try {
                                 remove_integration(user_identifier, headers);
                                 return Json{{"success", true}};
                               } catch (const vaxo_core::InfrastructureError&) {
                                 throw;  // the host failed: answered 503
                               } catch (const std::exception& e) {
                                 return Json{{"success", false}, {"error", e.what()}};
                               }
                             }));
  r.get(with_user)(route("get_integration", "", {"user_identifier", "headers"},
                         [this](const std::string& user_identifier, const ExposedDefaultHeaders& headers) {
                           try {
                             return get_integration(user_identifier, headers);
                           } catch (const vaxo_core::InfrastructureError&) {
                             throw;  // the host failed: answered 503
                           } catch (const std::exception&) {
                             // Unlike the select and remove routes, this one answers with a fixed
                             // text, so the message of the exception does not reach the caller.
                             return Json{{"success", false}, {"error", "No Integration Found"}};
                           }
                         }));
  handler::public_(r.get("/success-authorize-callback")(
      route("success_authorize_callback", "", {"request"},
            [this](const vaxo_web::Request& request) { return _handle_success_authorize_callback(request); })));

  // Load the tools once the routes above are in place; the thread is ours until joined. Their
  // routes wait for ensure_tools_loaded: the HTTP handler walks the router once when it takes
  // the plug-in up and again after ensure_tools_loaded, and a route in place at the first walk
  // would be built twice.
  join_loading();
  // Assigning to a std::thread that is still joinable terminates the process, which is why an
  // earlier load is joined just above. That join takes loader_mutex_ itself, so the lock can only
  // be taken after it.
  std::lock_guard lock(loader_mutex_);
  loader_ = std::thread([this] {
    // The flag is thread-local and must be set before the load begins. A generate_tools() running
    // on another thread still sees false and registers its routes at once.
    t_routes_deferred = true;
    generate_tools();
  });
}

Json RemoteServerPlugin::_handle_user_has_integration(const ExposedDefaultHeaders& headers) {
  return Json{{"has_integration", user_has_integration(headers)}};
}

Json RemoteServerPlugin::_handle_initialize_authorization(const AuthorizationRequest& request,
                                                          const ExposedDefaultHeaders& headers) {
  // The request is one of two alternatives, and each has its own answer: {"url": ...} for OAuth2,
  // {"result": ..., "success": true} for a custom configuration. A third alternative would need a
  // branch here, because the std::get below throws for it.
  if (const auto* oauth2 = std::get_if<Oauth2AuthorizationRequest>(&request)) {
    // The validator can refuse only by throwing, as its result is not looked at; it must run
    // before the subclass starts an authorization with this URL.
    utils::validate_callback_url(oauth2->callback_url);
    return Json{{"url", initialize_authorization(oauth2->callback_url, headers)}};
  }
  const auto& custom = std::get<CustomConfigurationRequest>(request);
  Json out = Json::object();
  out["result"] = initialize_custom_configuration(custom.configuration, headers);
  out["success"] = true;
  return out;
}

vaxo_web::Response RemoteServerPlugin::_handle_success_authorize_callback(const vaxo_web::Request& request) {
  auto state = request.query.get("state");
  // Until the state has been decoded there is no callback URL to report to, so failures up to that
  // point are thrown without one. Later failures carry the URL in an OAuth2CallbackException.
  if (!state || state->empty()) throw InvalidOAuth2StateException();
  if (!integration_helper) throw std::logic_error("plug-in " + name() + " has no integration helper");

  auto [state_data, callback_url] = integration_helper->get_state_data(std::string(*state));

  // An error sent by the provider is mapped from its own text. The check stands outside the try
  // block, so its exception is not caught below and mapped a second time.
  if (auto error = request.query.get("error"); error && !error->empty())
    throw OAuth2CallbackException(oauth2_error_mapping(*error), callback_url);

  try {
    vaxo_json::ObjectBuilder query(request.query.size() + 1);
    for (const auto& [name, value] : request.query) query.add(name, value);  // the first value of a repeated name
    // Replaces the raw state text copied by the loop with the decoded record, which is what
    // success_authorize_callback expects under that name. The extra slot in the builder's size is
    // for this entry.
    query.set("state", std::move(state_data));
    Json params = query.take();

    auto user_identifier = success_authorize_callback(params);
    if (user_identifier && !user_identifier->empty())
      callback_url = utils::append_query_param(callback_url, "user_identifier", *user_identifier);
    return vaxo_web::Response::redirect(callback_url, 307);
  } catch (const std::exception& e) {
    // The original exception is kept nested inside the new one, so its cause is still there for
    // whoever handles it, while the error code and callback URL travel on the outside.
    std::throw_with_nested(OAuth2CallbackException(oauth2_error_mapping(e), callback_url));
  }
}

// ---------------------------------------------------------------------------------------
// Tool loading.

bool RemoteServerPlugin::ensure_tools_loaded() {
  try {
    // A load started by setup() and still running is waited for, not doubled: the server is
    // asked again only when that load found nothing.
    join_loading();
    {
      // The loader filled the tool list; the routes of tools that have none yet are added here,
      // under the route lock, once: a second caller finds them in place.
      std::lock_guard walk(routes_mutex_);
      // A default-constructed Json is null, and it stays null when the map is empty; that is how
      // the code below tells "nothing loaded" from a copy to walk. Copying keeps tools_mutex_ free
      // while schemas are converted.
      Json snapshot;
      {
        std::lock_guard lock(tools_mutex_);
        if (!tools_.empty()) snapshot = tools_;
      }
      if (!snapshot.is_null()) {
        for (const auto& [key, description] : snapshot.items()) {
          const std::string path = "/" + key;
          // The path is recorded before the conversion is tried, so a tool whose schema fails is
          // logged once and skipped at later calls.
          if (!tool_paths_.insert(path).second) continue;  // in place, or tried once and refused
          try {
            router->add_route(handler::HttpMethod::POST, path, _convert_tool_schema_to_route_handler(description, key));
          } catch (const std::exception& e) {
            // Only this tool is left out; the others keep their routes.
            remote_logger()->warn("❌ Failed to generate tools: tool {}: {}", key, e.what());
          }
        }
        // True means that the map holds a tool, even if none of its tools could be given a route.
        return true;
      }
    }
    // Reached only with an empty map. The block above has ended by now and released routes_mutex_,
    // which generate_tools() takes itself. Its result is not needed, since the map is examined
    // afterwards.
    generate_tools();
    std::lock_guard lock(tools_mutex_);
    return !tools_.empty();
  } catch (const std::exception& e) {
    remote_logger()->warn("Failed to load tools for {}: {}", name(), e.what());
    return false;
  }
}

// Decides on one key before it enters the map. The malformed key is logged as a JSON string, so
// control characters in it appear escaped in the log.
bool RemoteServerPlugin::usable_tool_key(const std::string& key, const std::set<std::string>& taken_paths) const {
  if (!key_is_well_formed(key)) {
    remote_logger()->warn("Skipping tool {} of {}: a tool key may hold only letters, digits, '_' and '-'", Json(key).dump(),
                   name());
    return false;
  }
  if (taken_paths.count("/" + key)) {
    remote_logger()->warn("Skipping tool {} of {}: its path is taken by another route of the plug-in", key, name());
    return false;
  }
  return true;
}

std::optional<Json> RemoteServerPlugin::generate_tools() {
  try {
    // The fetch runs before a lock is taken, so a slow server does not block readers of the map or
    // a route walk in progress.
    Json fetched = _fetch_tools();
    if (fetched.is_object() && !fetched.empty()) {
      std::lock_guard walk(routes_mutex_);
      // Paths of tools registered earlier are left out, otherwise a repeated load would refuse its
      // own tools. Only paths are compared, not methods: a tool keyed "auth-schema" is refused
      // although that route is a GET and tools are POST.
      std::set<std::string> taken;
      if (router)
        for (const auto& entry : router->get_routes())
          if (!tool_paths_.count(entry.path)) taken.insert(entry.path);
      {
        std::lock_guard lock(tools_mutex_);
        // Merges into the existing map: a key fetched again gets the new description, and a key
        // missing from this fetch keeps its old entry.
        vaxo_json::ObjectBuilder tools(std::move(tools_), fetched.size());
        for (auto& [key, description] : fetched.items())
          if (usable_tool_key(key, taken)) tools.set(key, std::move(description));
        tools_ = tools.take();
      }
      // The inner block has released tools_mutex_ by this point; set_routes_locked() reads the map
      // through tools(), which locks it again.
      if (!t_routes_deferred) set_routes_locked();
    } else if (!fetched.is_null() && !fetched.is_object()) {
      // Thrown only to reach the handler below, which logs it and returns nothing. A null or an
      // empty object is no failure: the map stays as it was and is returned.
      throw std::invalid_argument("the tool list is not a JSON object");
    }
    std::lock_guard lock(tools_mutex_);
    return Json{{"tools", tools_}};
  } catch (const std::exception& e) {
    remote_logger()->warn("❌ Failed to generate tools: {}", e.what());
    return std::nullopt;
  }
}

void RemoteServerPlugin::_set_routes() {
  std::lock_guard walk(routes_mutex_);
  set_routes_locked();
}

// The caller must hold routes_mutex_, which guards tool_paths_, and must not hold tools_mutex_.
void RemoteServerPlugin::set_routes_locked() {
  Json snapshot = tools();
  if (snapshot.empty()) {
    remote_logger()->warn("❌ No tools found for {}", name());
    return;
  }
  for (const auto& [key, description] : snapshot.items()) {
    const std::string path = "/" + key;
    try {
      auto handler = _convert_tool_schema_to_route_handler(description, key);
      router->add_route(handler::HttpMethod::POST, path, std::move(handler));
      // Recorded only once the route is in place. A tool that fails here stays unrecorded, so
      // ensure_tools_loaded() tries it once more.
      tool_paths_.insert(path);
    } catch (const std::exception& e) {
      // Only this tool is left out; the others keep their routes.
      remote_logger()->warn("❌ Failed to generate tools: tool {}: {}", key, e.what());
    }
  }
}

// ---------------------------------------------------------------------------------------
// Input schema -> request record.

RecordTypePtr RemoteServerPlugin::_create_basemodel_from_schema(const std::string& schema_name,
                                                                const Json& json_schema, bool is_top_level,
                                                                int depth) {
  check_depth(depth);
  require_object(json_schema, "an object schema");
  static const Json empty_object = Json::object();
  const Json* properties = member(json_schema, "properties");
  if (properties == nullptr) properties = &empty_object;
  require_object(*properties, "\"properties\"");
  // Names in "required" that have no entry in "properties" have no effect, because only the
  // properties are walked. If "required" is not a list, every field is optional.
  std::set<std::string> required;
  if (const Json* r = member(json_schema, "required"); r != nullptr && r->is_array())
    for (const Json& n : *r)
      if (n.is_string()) required.insert(n.get<std::string>());

  std::vector<FieldInfo> fields;
  fields.reserve(properties->size());
  // Fields sit one level below their object: the properties of the top schema, at depth 0, are
  // converted at depth 1.
  for (const auto& [prop_name, prop_schema] : properties->items())
    fields.push_back(_create_field_definition(prop_name, prop_schema, required, schema_name, depth + 1));
  // Only the outermost record derives from BaseRequestModel, so the response options are accepted
  // beside the tool's own fields and not inside nested objects.
  RecordTypePtr base = is_top_level ? handler::BaseRequestModel::record_type() : nullptr;
  return vaxo_model::make_record_type(schema_name, std::move(fields), std::move(base));
}

FieldInfo RemoteServerPlugin::_create_field_definition(const std::string& prop_name, const Json& prop_schema,
                                                       const std::set<std::string>& required_fields,
                                                       const std::string& schema_name, int depth) {
  FieldInfo field;
  field.name = prop_name;
  TypePtr type = _get_field_declared_type(prop_schema, prop_name, schema_name, depth);
  if (required_fields.count(prop_name)) {
    field.type = std::move(type);
    field.required = true;
  } else {
    // A null type already admits null and is not wrapped again. An optional integer with
    // "default": 5 becomes an optional integer defaulting to 5; without a default it starts as
    // null, and _remove_none_values later drops it from the call.
    field.type = type->kind == vaxo_model::Kind::Null ? type : TypeDesc::optional_of(type);
    field.required = false;
    const Json* def = member(prop_schema, "default");
    field.default_value = def != nullptr ? *def : Json(nullptr);
  }
  if (const Json* d = member(prop_schema, "description"); d != nullptr && d->is_string())
    field.description = d->get<std::string>();
  return field;
}

TypePtr RemoteServerPlugin::_get_field_declared_type(const Json& prop_schema, const std::string& prop_name,
                                                     const std::string& schema_name, int depth) {
  check_depth(depth);
  require_object(prop_schema, "a property schema");
  const Json* type = member(prop_schema, "type");
  // "properties" alone is enough to make a record when the type is absent or null. A type list
  // such as ["object", "null"] does not match here; it is reduced to "object" further down and
  // becomes a map of arbitrary values.
  if (prop_schema.contains("properties") && (type == nullptr || type->is_null() || *type == "object")) {
    // The parent's name is put in front, so properties of the same name under different parents
    // give differently named records.
    auto record = _create_basemodel_from_schema(schema_name + "_" + vaxo_model::title_case(prop_name), prop_schema,
                                                false, depth);
    return record->type();
  }
  if (type != nullptr && *type == "array") {
    static const Json empty_object = Json::object();
    const Json* items = member(prop_schema, "items");
    // An array without "items" is treated as having an empty item schema, which converts to a list
    // of strings.
    if (items == nullptr) items = &empty_object;
    require_object(*items, "\"items\"");
    const Json* item_type = member(*items, "type");
    // Items become a record only when they state the type "object" and have "properties"; other
    // item schemas go through the general conversion.
    if (item_type != nullptr && *item_type == "object" && items->contains("properties")) {
      auto record = _create_basemodel_from_schema(schema_name + "_" + vaxo_model::title_case(prop_name) + "Item",
                                                  *items, false, depth + 1);
      return TypeDesc::list_of(record->type());
    }
    return TypeDesc::list_of(_json_schema_to_declared_type(*items, depth + 1));
  }
  return _json_schema_to_declared_type(prop_schema, depth);
}

TypePtr RemoteServerPlugin::_json_schema_to_declared_type(const Json& prop_schema, int depth) {
  check_depth(depth);
  require_object(prop_schema, "a schema");
  // "oneOf" is looked at before "anyOf", and both before "type": a schema with "oneOf" and "type"
  // is converted from "oneOf" alone.
  if (const Json* one_of = member(prop_schema, "oneOf")) return _create_union_from_schemas(*one_of, depth);
  if (const Json* any_of = member(prop_schema, "anyOf")) return _create_union_from_schemas(*any_of, depth);
  auto normalised = _normalize_schema_type(prop_schema);
  if (normalised && *normalised == "array") return _handle_array_type(prop_schema, depth);
  return type_from_table(normalised);
}

TypePtr RemoteServerPlugin::_handle_array_type(const Json& prop_schema, int depth) {
  check_depth(depth);
  const Json* items = member(prop_schema, "items");
  // Covers missing, null and empty "items" alike, so the object check in the recursive call is not
  // reached with a null pointer.
  if (is_empty_value(items)) return TypeDesc::list_of(TypeDesc::string());
  return TypeDesc::list_of(_json_schema_to_declared_type(*items, depth + 1));
}

std::optional<Json> RemoteServerPlugin::_normalize_schema_type(const Json& prop_schema) {
  const Json* type = member(prop_schema, "type");
  if (is_empty_value(type)) return std::nullopt;
  if (type->is_array()) {
    // The first member other than "null" wins and the rest are dropped: ["null", "integer",
    // "string"] gives "integer". A list holding only "null" gives nothing, which the type table
    // turns into string.
    for (const Json& t : *type)
      if (!(t.is_string() && t == "null")) return t;
    return std::nullopt;
  }
  return *type;
}

TypePtr RemoteServerPlugin::_create_union_from_schemas(const Json& schemas, int depth) {
  check_depth(depth);
  if (!schemas.is_array() || schemas.empty())
    throw std::invalid_argument("\"oneOf\" and \"anyOf\" must be non-empty lists of schemas");
  // Compares converted types, not schemas, and keeps the order of first appearance. For string,
  // integer and an unknown type name the members convert to string, integer, string, and the union
  // is string or integer.
  std::vector<TypePtr> distinct;
  for (const Json& s : schemas) {
    TypePtr t = _json_schema_to_declared_type(s, depth + 1);
    bool seen = false;
    for (const TypePtr& d : distinct)
      if (vaxo_model::same_type(*d, *t)) seen = true;
    if (!seen) distinct.push_back(std::move(t));
  }
  // A union needs at least two alternatives; when the members all convert to the same type, that
  // type is used directly.
  if (distinct.size() == 1) return distinct.front();
  return TypeDesc::union_of(std::move(distinct));
}

// ---------------------------------------------------------------------------------------
// Tool handlers.

ParamInfo RemoteServerPlugin::_create_header_parameter() {
  ParamInfo p;
  p.name = "http_headers";
  p.type = vaxo_model::type_of<ExposedDefaultHeaders>();
  p.required = true;
  return p;
}

ParamInfo RemoteServerPlugin::_create_basemodel_parameter(const std::string& param_name, const std::string& tool_name,
                                                          const Json& input_schema) {
  ParamInfo p;
  p.name = param_name;
  p.type = _create_basemodel_from_schema(vaxo_model::title_case(tool_name) + "Request", input_schema)->type();
  p.required = true;
  return p;
}

std::vector<ParamInfo> RemoteServerPlugin::_create_function_parameters(const std::string& tool_name,
                                                                       const Json& input_schema) const {
  std::vector<ParamInfo> params;
  params.push_back(_create_header_parameter());
  // A tool without input properties gets only the headers parameter, so its route takes no request
  // record. A missing, null or non-object schema ends up here the same way.
  if (!is_empty_value(member(input_schema, "properties")))
    params.push_back(_create_basemodel_parameter("request", tool_name, input_schema));
  return params;
}

// The map key names the route, while the description's "name" is what the remote server is asked
// to run. With key "search_v2" and name "search", POST /search_v2 executes "search".
handler::RouteHandlerPtr RemoteServerPlugin::_convert_tool_schema_to_route_handler(const Json& tool_schema,
                                                                                   const std::string& display_name) {
  const Json* name_value = member(tool_schema, "name");
  if (name_value == nullptr || !name_value->is_string())
    throw std::invalid_argument("the tool description has no \"name\"");
  const std::string tool_name = name_value->get<std::string>();
  const Json* input = member(tool_schema, "input_schema");
  const Json input_schema = input == nullptr || input->is_null() ? Json::object() : *input;

  auto params = _create_function_parameters(tool_name, input_schema);

  std::string description;
  // A missing description gets a generated text, a null one stays empty, and a value of another
  // type is shown as its JSON text.
  if (const Json* d = member(tool_schema, "description")) {
    if (d->is_string()) description = d->get<std::string>();
    else if (!d->is_null()) description = d->dump();
  } else {
    description = "Remote tool: " + tool_name;
  }

  auto handler = std::make_shared<vaxo_model::RouteHandler>(display_name, std::move(description));
  handler->set_parameters(std::move(params));
  handler->set_result(vaxo_model::ResultInfo{});
  // The handler keeps a plain pointer to the plug-in, so it must not be called after the plug-in
  // is destroyed. The tool name is captured by value because the description it came from may be
  // gone by then.
  handler->set_invoker([this, tool_name](const Json& args, ObjectTable& objects) -> HandlerResult {
    Json tool_args = _remove_none_values(_extract_tool_arguments(args, objects));
    // Declared here because `headers` may point into it; it has to live until execute_tool
    // returns.
    std::optional<ExposedDefaultHeaders> parsed;
    const ExposedDefaultHeaders* headers = find_headers(args, objects, parsed);
    return HandlerResult::json(execute_tool(tool_name, tool_args, headers));
  });
  return handler;
}

Json RemoteServerPlugin::_extract_tool_arguments(const Json& args, const ObjectTable& objects) {
  vaxo_model::DumpOptions options;
  if (auto it = objects.find("request"); it != objects.end()) {
    // A record in the object table takes precedence over the JSON arguments. An entry of another
    // type, or one holding no record, gives empty arguments and does not fall back to them.
    if (const auto* value = std::any_cast<RecordValue>(&it->second); value != nullptr && *value) {
      const auto& base = handler::BaseRequestModel::record_type();
      // The base fields are excluded only for records built on BaseRequestModel. Another record
      // may use the same field names for real arguments, so it is written out whole.
      const bool is_request = value->type().get() == base.get() || value->type()->derives_from(*base);
      if (is_request) options.exclude = &base_request_fields();
      return value->dump(options);
    }
    return Json::object();
  }
  const Json* request = member(args, "request");
  if (is_empty_value(request)) return Json::object();
  if (request->is_object()) {
    // Validated against the request record: its written-out form, BaseRequestModel's fields
    // included; those are never tool arguments.
    Json out = *request;
    for (const auto& name : base_request_fields()) out.erase(name);
    return out;
  }
  // A request that is neither empty nor an object is wrapped under its own name: 5 becomes
  // {"request": 5}. A 0 never gets this far, as it counts as empty above.
  return Json{{"request", *request}};
}

// Cleans recursively: {"a": null, "b": {"c": null}, "d": [null, {"e": null}, 1]} becomes {"d":
// [null, 1]}. Objects that are or become empty are dropped, also inside lists, so later list items
// can move forward.
Json RemoteServerPlugin::_remove_none_values(const Json& tool_args) {
  if (!tool_args.is_object()) return Json::object();
  vaxo_json::ObjectBuilder out(tool_args.size());
  for (const auto& [key, value] : tool_args.items()) {
    if (value.is_null()) continue;
    if (value.is_object()) {
      Json cleaned = _remove_none_values(value);
      if (!cleaned.empty()) out.set(key, std::move(cleaned));
    } else if (value.is_array()) {
      Json list = Json::array();
      for (const Json& item : value) {
        if (item.is_object()) {
          Json cleaned = _remove_none_values(item);
          if (!cleaned.empty()) list.push_back(std::move(cleaned));
        } else {
          // Items that are not objects are kept as they are, nulls and nested lists included.
          list.push_back(item);
        }
      }
      out.set(key, std::move(list));
    } else {
      out.set(key, value);
    }
  }
  return out.take();
}

}  // namespace vaxo_server_plugins::common::remote
