/*
 * Mounts the routes of plug-ins on the web application. While mounting, each handler parameter
 * gets a plan saying where its value comes from; the endpoint built for the route follows those
 * plans on a request, gathers the validation errors of its parameters and calls the wrapped
 * handler only when there are none. A remote plug-in is mounted at once with the routes it already
 * has, and its router is handed over again from a background thread after its tools have loaded.
 * Those threads use the handler and the plug-in, so both must live until the threads are joined,
 * which the destructor does.
 */
#include "vaxo_server_plugins/handler/fastapi.h"

#include "vaxo_json/parse.h"

#include <algorithm>
#include <any>
#include <cmath>
#include <exception>
#include <utility>

#include "vaxo_core/exceptions.h"
#include "vaxo_core/logging.h"
#include "vaxo_core/memory_budget.h"
#include "vaxo_core/setting_values.h"
#include "vaxo_http/errors.h"
#include "vaxo_server_plugins/common/exception.h"
#include "vaxo_server_plugins/common/remote/plugin.h"
#include "vaxo_server_plugins/handler/decorators.h"
#include "vaxo_server_plugins/handler/header.h"
#include "vaxo_server_plugins/handler/input.h"
#include "vaxo_server_plugins/handler/response/response.h"

namespace vaxo_server_plugins::handler {

namespace {

using vaxo_model::ErrorDetail;
using vaxo_model::Kind;
using vaxo_model::ObjectTable;
using vaxo_model::ParamInfo;
using vaxo_model::RecordTypePtr;
using vaxo_model::TypeDesc;
using vaxo_model::TypePtr;

// Request state entry that holds the converted headers, so the route's dependency and a handler
// parameter share one object.
constexpr const char* kExposedHeadersKey = "vaxo.exposed_default_headers";

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = vaxo_core::get_logger("vaxo_server_plugins.handler.fastapi");
  return l;
}

// Where a handler parameter is filled from.
enum class Source { Headers, RawHeaders, Request, FormRecord, BodyRecord, BodyValue, Path, Query, Unknown };

// Worked out once per parameter at mounting and then kept inside the endpoint, so a request never
// has to classify types again.
struct ParamPlan {
  std::string name;
  Source source;
  TypePtr type;
  RecordTypePtr record;  // FormRecord / BodyRecord
  bool required;
  bool is_list;  // Query: repeated values
  vaxo_model::Constraints constraints;  // Query / Path
};

// The type is recognised by its registered name, so renaming "InputFile" in the type description
// would turn uploads into ordinary fields.
bool is_input_file(const TypeDesc& t) { return t.kind == Kind::Custom && t.name == "InputFile"; }

// Takes off one optional layer only. The result refers into the type passed in, which must outlive
// it.
const TypeDesc& unwrap_optional(const TypeDesc& t) {
  if (t.kind == Kind::Optional && !t.args.empty() && t.args[0]) return *t.args[0];
  return t;
}

// Types read from the request body rather than the query string.
bool is_body_type(const TypeDesc& t) {
  // One body-like member is enough to send a whole optional or union to the body. A list follows
  // its element type: a list of strings is read from the query, a list of records from the body.
  switch (t.kind) {
    case Kind::Record:
    case Kind::TaggedUnion:
    case Kind::Map:
    case Kind::Any:
      return true;
    case Kind::Optional:
    case Kind::Union:
      for (const auto& m : t.args)
        if (m && is_body_type(*m)) return true;
      return false;
    case Kind::List:
      return !t.args.empty() && t.args[0] && is_body_type(*t.args[0]);
    default:
      return false;
  }
}

// A single file field makes the whole record a multipart form, its plain fields included.
bool has_input_file_field(const vaxo_model::RecordType& record) {
  for (const auto& f : record.fields())
    if (f.type && FastApiHttpHandler::_is_contain_input_file(*f.type)) return true;
  return false;
}

// Accepts "{id}" as well as a placeholder with a converter such as "{id:path}". Matching the
// closing brace or colon keeps "id" from being found in "{id_type}".
bool path_has_param(const std::string& path, const std::string& name) {
  return path.find("{" + name + "}") != std::string::npos || path.find("{" + name + ":") != std::string::npos;
}

// A record's schema for the OpenAPI document. A record declared in code keeps its schema (it is
// shared: records enclosing it take their parts from it). One made at run time (a remote tool's
// request) and never asked for its schema otherwise gets a document for each build, dropped
// after it: the document's text is what is kept, not thousands of trees.
vaxo_web::SchemaRef record_schema(vaxo_model::RecordTypePtr record) {
  // The lambda owns the record, so the schema can still be asked for after the mounting code has
  // gone.
  return vaxo_web::SchemaRef([record = std::move(record)]() -> vaxo_web::SchemaRef::Document {
    if (record->is_runtime() && !record->has_json_schema())
      return std::make_shared<const Json>(vaxo_model::json_schema(*record->type()));
    return record->json_schema_document();
  });
}

// The order of the tests decides. The exposed headers are themselves a record and must be caught
// before the record branch, or they would be read from the body; a name found in the path comes
// before the test for body types. What no branch claims is a query parameter.
std::vector<ParamPlan> plan_parameters(const RouteHandler& handler, const std::string& path) {
  static const TypePtr headers_type = vaxo_model::type_of<ExposedDefaultHeaders>();
  static const TypePtr raw_headers_type = vaxo_model::type_of<HttpHeaders>();
  static const TypePtr request_type = vaxo_model::type_of<vaxo_web::Request>();
  static const RecordTypePtr headers_record = ExposedDefaultHeaders::record_type();
  std::vector<ParamPlan> plans;
  for (const ParamInfo& p : handler.parameters()) {
    // A parameter without a type counts as "any", which is a body type, so it is read from the
    // body unless the path names it.
    ParamPlan plan{p.name, Source::Query, p.type ? p.type : TypeDesc::any(), nullptr, p.required, false, p.constraints};
    const TypeDesc& t = *plan.type;
    if (plan.type == headers_type || (t.kind == Kind::Record && t.record == headers_record)) {
      plan.source = Source::Headers;  // the type itself; an optional one is not converted
    } else if (plan.type == raw_headers_type) {
      plan.source = Source::RawHeaders;
    } else if (plan.type == request_type) {
      plan.source = Source::Request;
    } else if (t.kind == Kind::Record && t.record) {
      plan.record = t.record;
      plan.source = has_input_file_field(*t.record) ? Source::FormRecord : Source::BodyRecord;
    } else if (path_has_param(path, p.name)) {
      plan.source = Source::Path;
    } else if (t.kind == Kind::Opaque) {
      // The endpoint supplies nothing for such a parameter.
      plan.source = Source::Unknown;
    } else if (is_body_type(t)) {
      plan.source = Source::BodyValue;
    } else {
      // The optional layer is taken off first, so an optional list of strings also collects
      // repeated query values.
      plan.is_list = unwrap_optional(t).kind == Kind::List;
    }
    plans.push_back(std::move(plan));
  }
  return plans;
}

// A form field's text as the declared type reads it: JSON texts for lists, maps and records.
Json form_value(const std::string& text, const TypeDesc& type) {
  // Text that is not JSON is kept as a string, which leaves the verdict to the record's
  // validation. A field of a plain type is never parsed here: "5" sent for a string stays "5".
  if (is_body_type(type) || type.kind == Kind::List) {
    Json parsed = vaxo_json::parse_or_discarded(text);
    if (!parsed.is_discarded()) return parsed;
  }
  return Json(text);
}

// The JSON input of a record read from a multipart form; uploads go to `attachments`.
Json form_to_json(const vaxo_model::RecordType& record, const vaxo_web::FormData& form,
                  std::vector<std::any>& attachments) {
  // Builds the input from the record's declared fields, so form fields that the record does not
  // know are ignored.
  Json out = Json::object();
  for (const auto& field : record.fields()) {
    const std::string& key = field.key();
    const TypeDesc& type = unwrap_optional(*field.type);
    if (FastApiHttpHandler::_is_contain_input_file(*field.type)) {
      auto files = form.files_named(key);
      // Text sent where a file belongs stays in the input, so that validation refuses it
      // rather than the field looking absent.
      auto texts = form.fields.get_all(key);
      // Leaving the key out, rather than writing null, lets validation treat the field as absent.
      if (files.empty() && texts.empty()) continue;
      bool many = type.kind == Kind::List;
      // A union that offers a list of files beside a single file is always filled as a list, even
      // for one upload.
      if (type.kind == Kind::Union)
        for (const auto& m : type.args)
          if (m && m->kind == Kind::List) many = true;
      if (many) {
        Json refs = Json::array();
        for (const auto* f : files) {
          attachments.emplace_back(InputFile(*f));
          // The reference is the upload's position in attachments: the first file of the form gets
          // 0, the next 1, across all fields. Nothing may be removed from or reordered in that
          // vector before the record is parsed.
          refs.push_back(attachment_ref(attachments.size() - 1));
        }
        for (const auto& text : texts) refs.push_back(text);
        out[key] = std::move(refs);
      } else if (!texts.empty()) {
        // For a single-file field, text takes precedence over an upload of the same name, and the
        // last text sent is used.
        out[key] = texts.back();
      } else {
        // A field for one file takes the first upload sent under its name.
        attachments.emplace_back(InputFile(*files.front()));
        out[key] = attachment_ref(attachments.size() - 1);
      }
      continue;
    }
    auto values = form.fields.get_all(key);
    if (values.empty()) continue;
    if (type.kind == Kind::List) {
      const TypeDesc& item = type.args.empty() || !type.args[0] ? *TypeDesc::any() : *type.args[0];
      // A lone value may carry the whole list as JSON: "[1,2]" becomes a list of two numbers. Any
      // other lone value, such as "a", falls through and becomes a list of one.
      if (values.size() == 1) {
        Json whole = vaxo_json::parse_or_discarded(values.front());
        if (!whole.is_discarded() && whole.is_array()) {
          out[key] = std::move(whole);
          continue;
        }
      }
      Json list = Json::array();
      for (const auto& v : values) list.push_back(form_value(v, item));
      out[key] = std::move(list);
    } else {
      // When a field that is no list is repeated, the last value wins.
      out[key] = form_value(values.back(), type);
    }
  }
  return out;
}

// Strips the slashes at both ends before title-casing, so "/google_mail/" is cased from
// "google_mail". A prefix that is empty or holds only slashes gives no tag.
std::string tag_of(const std::string& prefix) {
  std::size_t b = prefix.find_first_not_of('/');
  if (b == std::string::npos) return {};
  std::size_t e = prefix.find_last_not_of('/');
  return vaxo_model::title_case(std::string_view(prefix).substr(b, e - b + 1));
}

// A handler's documentation as an operation's description: leading and trailing blank lines
// dropped, and the indentation that the lines after the first share taken off them (as
// documentation written inside code is indented).
std::string clean_doc(const std::string& doc) {
  // The lines are views into doc, so cutting them copies nothing until the result is put together.
  std::vector<std::string_view> lines;
  std::string_view rest = doc;
  while (true) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  auto is_blank = [](std::string_view line) { return line.find_first_not_of(" \t") == std::string_view::npos; };
  // The smallest indentation among the non-blank lines after the first; a tab counts as one
  // character. For "Lists mail.", then "One" indented by 4 and "Two" by 6, it is 4, so "Two" keeps
  // 2 spaces.
  std::size_t indent = std::string_view::npos;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (is_blank(lines[i])) continue;
    indent = std::min(indent, lines[i].find_first_not_of(" \t"));
  }
  auto first_text = lines.front().find_first_not_of(" \t");
  // The first line is stripped on its own and left out of the shared indentation, since
  // documentation often starts right after the opening quote.
  lines.front() = first_text == std::string_view::npos ? std::string_view() : lines.front().substr(first_text);
  for (std::size_t i = 1; i < lines.size(); ++i)
    lines[i] = is_blank(lines[i]) ? std::string_view() : lines[i].substr(std::min(indent, lines[i].size()));
  // Only blank lines at the two ends are dropped; those between paragraphs stay as empty lines.
  std::size_t begin = 0, end = lines.size();
  while (begin < end && lines[begin].empty()) ++begin;
  while (end > begin && lines[end - 1].empty()) --end;
  std::string out;
  for (std::size_t i = begin; i < end; ++i) {
    if (i > begin) out += '\n';
    std::string_view line = lines[i];
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    out += line;
  }
  return out;
}

// Converts the headers at the first call for a request and returns the same object to later ones.
std::shared_ptr<const ExposedDefaultHeaders> exposed_headers(vaxo_web::Request& request) {
  if (auto* h = request.state.get_if<std::shared_ptr<const ExposedDefaultHeaders>>(kExposedHeadersKey)) return *h;
  auto h = std::make_shared<const ExposedDefaultHeaders>(ExposedDefaultHeaders::from_headers(request.headers));
  request.state.set(kExposedHeadersKey, h);
  return h;
}

}  // namespace

// ---------------------------------------------------------------------------------------

FastApiHttpHandler::FastApiHttpHandler(vaxo_web::App& app, std::string base_api_prefix,
                                       std::shared_ptr<auth::AuthenticationSchema> authentication_schema)
    : HttpHandler(std::move(base_api_prefix), std::move(authentication_schema)), _app(&app) {}

// Shares ownership of the application. The raw pointer has to be taken before app is moved from,
// and since members are initialised in declaration order, _app must stay declared ahead of
// app_owner_.
FastApiHttpHandler::FastApiHttpHandler(std::shared_ptr<vaxo_web::App> app, std::string base_api_prefix,
                                       std::shared_ptr<auth::AuthenticationSchema> authentication_schema)
    : HttpHandler(std::move(base_api_prefix), std::move(authentication_schema)),
      _app(app.get()),
      app_owner_(std::move(app)) {}

// The background threads use this object, and destroying a std::thread that is still joinable ends
// the process, so they are joined before any member goes away.
FastApiHttpHandler::~FastApiHttpHandler() { wait_for_background_tasks(); }

// The threads are moved out under the lock and joined without it, so a long load does not block
// initialize_plugin. A task added after the swap is left for the next call.
void FastApiHttpHandler::wait_for_background_tasks() {
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(tasks_mutex_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks)
    if (t.joinable()) t.join();
}

// Fits what a handler returns into the data and meta types of the response envelope; a pair
// supplies both, while the other kinds leave meta open. A type that cannot be built is logged and
// gives null instead of stopping the caller.
RecordTypePtr FastApiHttpHandler::_create_response_model(const vaxo_model::ResultInfo& result) {
  try {
    switch (result.kind) {
      case vaxo_model::ResultKind::Any:
        return response::api_response_type(TypeDesc::any(), TypeDesc::any());
      case vaxo_model::ResultKind::Pair:
        return response::api_response_type(result.data, result.meta);
      case vaxo_model::ResultKind::None:
        return response::api_response_type(TypeDesc::null(), TypeDesc::any());
      case vaxo_model::ResultKind::Type:
        return response::api_response_type(result.type, TypeDesc::any());
    }
  } catch (const std::exception& e) {
    logger()->warn("Error creating response model: {}. Disabling response model.", e.what());
  }
  return nullptr;
}

// A list counts only when its direct element is a file, while optionals and unions are searched
// through all their layers. An optional list of files therefore counts, but a list of optional
// files does not.
bool FastApiHttpHandler::_is_contain_input_file(const TypeDesc& type) {
  if (is_input_file(type)) return true;
  if (type.kind == Kind::List) {
    for (const auto& a : type.args)
      if (a && is_input_file(*a)) return true;
    return false;
  }
  if (type.kind == Kind::Union || type.kind == Kind::Optional) {
    for (const auto& a : type.args)
      if (a && _is_contain_input_file(*a)) return true;
  }
  return false;
}

// Mounts what the router holds now and, for a remote plug-in, loads the tools on a thread of their
// own so that a slow remote does not delay the others. The thread keeps a bare pointer, so with
// this overload the caller must keep the plug-in alive until the tasks are joined.
void FastApiHttpHandler::initialize_plugin(Plugin& plugin) {
  auto* remote = dynamic_cast<common::remote::RemoteServerPlugin*>(&plugin);
  handle_routing(plugin.name(), plugin.router);
  if (remote != nullptr) {
    std::lock_guard lock(tasks_mutex_);
    tasks_.emplace_back([this, remote] {
      // An exception that leaves a thread's function ends the process, so a failed load is logged
      // here and affects only this plug-in's tools.
      try {
        _create_tools_remote(*remote);
      } catch (const std::exception& e) {
        logger()->error("Mounting the tools of {} failed: {}", remote->name(), e.what());
      }
    });
  }
}

// Keeps a share of the plug-in, which makes the background thread's bare pointer valid for as long
// as this handler lives. The pointer must not be null.
void FastApiHttpHandler::initialize_plugin(const std::shared_ptr<Plugin>& plugin) {
  {
    // This lock has to end before the call below, which locks the same mutex for a remote plug-in.
    std::lock_guard lock(tasks_mutex_);
    plugins_.push_back(plugin);
  }
  initialize_plugin(*plugin);
}

// Passes the whole router on again, not just the new tools. If loading fails, the routes mounted
// by the first pass are left as they are.
void FastApiHttpHandler::_create_tools_remote(common::remote::RemoteServerPlugin& plugin) {
  if (!plugin.ensure_tools_loaded()) {
    logger()->error("Failed to load tools for {}", plugin.name());
    return;
  }
  handle_routing(plugin.name(), plugin.router);
}

// Builds one endpoint with its options per router entry and adds them to the application together.
// It runs on the caller's thread or, for remote tools, on a background one.
void FastApiHttpHandler::handle_routing(const std::string& prefix, const std::shared_ptr<Router>& router) {
  vaxo_web::App& app = *_app;
  const std::string tag = tag_of(prefix);
  // The closures below hold their own share of the schema, so the key check does not depend on
  // this handler staying alive.
  const auto schema = authentication_schema;

  // Every route of a plug-in runs in the worker group named after the plug-in (its MCP
  // endpoint too), so its slow calls wait for a share of the workers instead of taking them all.
  const std::string& group = prefix;

  // Run for its effect on the request state; the returned headers are not needed here.
  vaxo_web::Dependency convert_headers = [](vaxo_web::Request& request) { exposed_headers(request); };
  // The API-key check, from the headers alone: run by the server before it reads a body that
  // has not arrived with the head, and again as the route's dependency.
  vaxo_web::HeadCheck check_key = [schema](const vaxo_web::Request& request) {
    // Leaves only_whitelisted at its default of false, so a client's own key is accepted as well
    // as a master key.
    if (schema) schema->verify_authenticated(HttpHeaders(request.headers));
  };
  vaxo_web::Dependency authenticate = [check_key](vaxo_web::Request& request) { check_key(request); };

  std::vector<vaxo_web::App::NewRoute> batch;
  for (const RouteEntry& route : router->get_routes()) {
    // The parts are joined without separators, so each brings its own slash: "/api", "/mail" and
    // "/send" give "/api/mail/send".
    const std::string full_path = base_api_prefix + prefix + route.path;
    logger()->info("Creating endpoint HttpMethod.{} {}", method_name(route.method), full_path);

    const RouteHandlerPtr& handler = route.handler;
    vaxo_web::RouteOptions options;
    if (!tag.empty()) options.tags.push_back(tag);

    options.description = clean_doc(handler->description());
    // Schemas are made when the OpenAPI document is first built, not while mounting.
    options.response_schema = vaxo_web::SchemaRef([handler] { return answer_schema(*handler); });

    options.dependencies.push_back(convert_headers);
    // Without a schema no route is guarded. The handler's marks are read into the options at this
    // point, so a mark set after mounting does not change the options of a route already added.
    const bool guarded = schema != nullptr && !is_public(*handler);
    if (guarded) {
      options.dependencies.push_back(authenticate);
      options.head_check = check_key;
    }
    options.api_key_security = guarded;
    options.worker_group = group;
    // A public route whose answer is built once never blocks: answered on the I/O thread.
    options.answers_inline = !guarded && handler->constant_answer.load();
    if (handler->host_work.load()) options.outside_group = [](const vaxo_web::Request&) { return true; };

    // Planned from the route's own path, so a placeholder in the base or plug-in prefix would not
    // be recognised as a path parameter.
    std::vector<ParamPlan> plans = plan_parameters(*handler, route.path);
    std::size_t body_params = 0;
    for (const auto& plan : plans) {
      switch (plan.source) {
        // A form record sets the body schema and media type outright, whereas a JSON body
        // parameter fills the schema only if none is set yet.
        case Source::FormRecord:
          options.request_body_schema = record_schema(plan.record);
          options.request_body_media_type = "multipart/form-data";
          break;
        case Source::BodyRecord:
        case Source::BodyValue:
          ++body_params;
          if (!options.request_body_schema) {
            options.request_body_schema = plan.record ? record_schema(plan.record)
                                                      : std::make_shared<const Json>(vaxo_model::json_schema(*plan.type));
          }
          break;
        case Source::Query: {
          Json p = Json::object();
          p["name"] = plan.name;
          p["in"] = "query";
          p["required"] = plan.required;
          p["schema"] = vaxo_model::json_schema(*plan.type);
          if (const ParamInfo* info = handler->parameter(plan.name); info && !info->description.empty())
            p["description"] = info->description;
          options.parameters.push_back(std::move(p));
          break;
        }
        default:
          break;
      }
    }
    // A single body parameter takes the whole body. With two, say "mail" and "options", the body
    // must be an object with a member for each: {"mail": ..., "options": ...}.
    const bool embed_body = body_params > 1;

    // Wrapped once per route; all requests to it share the result through the endpoint's capture.
    WrappedHandlerPtr wrapped = _wrap_response(handler);
    // The plans move into the closure, so mounting code must not use them after this point.
    // Whatever a request fills in is local to the call, which lets requests run side by side.
    vaxo_web::Handler endpoint = [wrapped, plans = std::move(plans), embed_body](vaxo_web::Request& request) {
      Json args = Json::object();
      ObjectTable objects;
      vaxo_model::ErrorList errors;
      std::vector<std::any> attachments;

      // A query or path value checked against its parameter here, so that an error names
      // where the value came from (["query", name]); only valid values reach the handler.
      auto take_checked = [&](const ParamPlan& plan, const char* where, Json value) {
        // Constraint failures are only added to the error list and do not clear ok, so the list's
        // length is compared as well. A value of the right type that breaks a constraint would
        // otherwise reach args.
        const std::size_t before = errors.size();
        vaxo_model::ParseContext ctx(errors, Json::array({where, plan.name}));
        bool ok = false;
        Json checked = vaxo_model::validate_value(*plan.type, value, ctx, ok);
        if (ok) vaxo_model::check_constraints(checked, plan.constraints, ctx);
        if (ok && errors.size() == before) args[plan.name] = std::move(checked);
      };

      // The body value of one parameter; null when the body (or its member) is absent.
      auto body_of = [&](const std::string& name) -> const Json* {
        // An empty body counts as absent, while a body holding the JSON text null is present and
        // goes on to validation.
        if (request.body.empty()) return nullptr;
        const Json& body = request.json();
        if (!embed_body) return &body;
        if (!body.is_object()) return nullptr;
        auto it = body.find(name);
        return it == body.end() ? nullptr : &*it;
      };

      // A failing parameter does not end the loop, so the caller learns of the errors in all
      // parameters from one answer.
      for (const ParamPlan& plan : plans) {
        switch (plan.source) {
          case Source::Headers:
            objects.emplace(plan.name, exposed_headers(request));
            break;
          case Source::RawHeaders:
            objects.emplace(plan.name, HttpHeaders(request.headers));
            break;
          case Source::Request:
            // The deleter does nothing because the request belongs to the server. A handler may
            // use this pointer during the call but must not keep it afterwards.
            objects.emplace(plan.name, std::shared_ptr<const vaxo_web::Request>(&request, [](const vaxo_web::Request*) {}));
            break;
          case Source::Path:
            if (auto it = request.path_params.find(plan.name); it != request.path_params.end())
              take_checked(plan, "path", Json(it->second));
            break;
          case Source::Query:
            // "?id=1&id=2" reaches the check as the list ["1", "2"]; a parameter that is no list
            // is looked up as one value. An absent optional one is left out of args.
            if (plan.is_list) {
              auto values = request.query.get_all(plan.name);
              if (!values.empty()) take_checked(plan, "query", Json(values));
              else if (plan.required) errors.add(ErrorDetail{Json::array({"query", plan.name}), "Field required", "missing"});
            } else if (auto value = request.query.get(plan.name)) {
              take_checked(plan, "query", Json(std::string(*value)));
            } else if (plan.required) {
              errors.add(ErrorDetail{Json::array({"query", plan.name}), "Field required", "missing"});
            }
            break;
          case Source::BodyRecord: {
            const Json* value = body_of(plan.name);
            if (value == nullptr) {
              if (plan.required) {
                // The location starts where the value was expected: ["body", "mail"] when the body
                // is shared among parameters, otherwise just ["body"].
                Json loc = embed_body ? Json::array({"body", plan.name}) : Json::array({"body"});
                errors.add(ErrorDetail{std::move(loc), "Field required", "missing"});
              }
              break;
            }
            try {
              Json loc = embed_body ? Json::array({"body", plan.name}) : Json::array({"body"});
              objects.emplace(plan.name, plan.record->parse(*value, std::move(loc)));
            } catch (const vaxo_model::ValidationError& e) {
              // Caught here so that the remaining parameters are still read; the combined list is
              // thrown after the loop.
              errors.append(e.list());
            }
            break;
          }
          case Source::BodyValue:
            // Goes on as the parsed JSON stands, and an absent value leaves its name out of args.
            if (const Json* value = body_of(plan.name)) args[plan.name] = *value;
            break;
          case Source::FormRecord: {
            Json input = form_to_json(*plan.record, request.form(), attachments);
            try {
              // Needs the very vector that form_to_json filled, because the references in input
              // are positions in it.
              objects.emplace(plan.name, plan.record->parse(input, Json::array({"body"}), &attachments));
            } catch (const vaxo_model::ValidationError& e) {
              errors.append(e.list());
            }
            break;
          }
          case Source::Unknown:
            break;
        }
      }
      // Thrown before the handler is called, so a request with any recorded error has no effect
      // through it.
      if (!errors.empty()) throw vaxo_model::ValidationError(std::move(errors));
      return (*wrapped)(args, objects);
    };

    batch.push_back({std::string(method_name(route.method)), full_path, std::move(endpoint), std::move(options)});
  }
  // One change of the route table for the whole plug-in.
  app.add_routes(std::move(batch));
}

namespace {

// At most `limit` bytes of a text for a log line (ids and URLs of outside calls can be megabytes).
std::string clipped(std::string_view text, std::size_t limit = 300) {
  // The limit counts the bytes kept, and the note comes on top: a text of 1000 bytes is logged as
  // its first 300 followed by "... (1000 bytes)".
  if (text.size() <= limit) return std::string(text);
  return std::string(text.substr(0, limit)) + "... (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace

void register_outside_error_handlers(vaxo_web::App& app) {
  // One rule for every plug-in (vaxo_http/errors.h): the status of the outside failure, with the
  // service's Retry-After when it asked the caller to wait.
  const auto answer = [](int status, const std::string& detail, const std::optional<std::string>& retry_after) {
    // Retry-After is written only when the failure carries one.
    vaxo_web::Response response = vaxo_web::error_response(status, detail);
    if (retry_after) response.set_header("Retry-After", *retry_after);
    return response;
  };
  app.add_exception_handler<vaxo_http::HttpError>([answer](vaxo_web::Request& request, const vaxo_http::HttpError& e) {
    const vaxo_http::GatewayFailure failure = vaxo_http::gateway_failure(e);
    // Both the path and the error text come from outside this process, so they are shortened
    // before logging.
    logger()->warn("Outside call failed on {} {}: {}", request.method, clipped(request.path), clipped(e.what()));
    return answer(failure.status, failure.detail, failure.retry_after);
  });
  // This error already carries its status, detail and waiting time, so it is answered as it is,
  // with no mapping and no log line.
  app.add_exception_handler<vaxo_http::OutsideServiceError>(
      [answer](vaxo_web::Request&, const vaxo_http::OutsideServiceError& e) {
        return answer(e.status_code(), e.what(), e.retry_after());
      });
}

// Answers an exhausted memory budget with the error's own status and always with a Retry-After, so
// clients know to try again.
void register_budget_error_handlers(vaxo_web::App& app) {
  app.add_exception_handler<vaxo_core::MemoryBudgetBusy>([](vaxo_web::Request&, const vaxo_core::MemoryBudgetBusy& e) {
    vaxo_web::Response response = vaxo_web::error_response(e.status_code(), e.what());
    response.set_header("Retry-After", e.retry_after());
    return response;
  });
}

// Reads the time limit, installs the error handlers and then mounts the plug-ins in list order.
// The application is held by reference and must outlive the returned handler. Releasing the last
// share of that handler waits for remote tools that are still loading.
std::shared_ptr<FastApiHttpHandler> mount_http_plugins(vaxo_web::App& app,
                                                       const std::vector<std::shared_ptr<Plugin>>& plugins,
                                                       std::shared_ptr<auth::AuthenticationSchema> authentication_schema,
                                                       std::string base_api_prefix, const vaxo_core::ConfigService* config) {
  // Stands in when the caller passes no configuration; it is declared at this level because
  // settings may refer to it until the function returns.
  const vaxo_core::ConfigService environment;
  const vaxo_core::ConfigService& settings = config != nullptr ? *config : environment;
  const auto limit = settings.get_optional(kRouteTimeLimitSetting);
  double seconds = kDefaultRouteTimeLimitSeconds;
  // An unset or empty setting keeps the default. "0" is accepted as no limit, while "abc" and "-5"
  // both throw.
  if (limit && !limit->empty()) {
    const auto read = vaxo_core::read_number(*limit);
    seconds = read.value_or(-1);
    if (!read || seconds < 0)
      throw vaxo_core::ConfigurationError(std::string("Setting ") + kRouteTimeLimitSetting +
                                          " must be a number of seconds (0: no limit)");
  }
  // Reached only with a valid setting, so a bad one throws before the application has been given
  // any handler or route.
  set_route_time_limit(seconds);
  common::register_integration_error_handlers(app);
  register_outside_error_handlers(app);
  register_budget_error_handlers(app);
  auto handler = std::make_shared<FastApiHttpHandler>(app, std::move(base_api_prefix), std::move(authentication_schema));
  // Null entries are skipped here because initialize_plugin dereferences its argument.
  for (const auto& plugin : plugins)
    if (plugin) handler->initialize_plugin(plugin);
  return handler;
}

}  // namespace vaxo_server_plugins::handler
