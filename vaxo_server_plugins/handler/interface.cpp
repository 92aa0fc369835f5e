#include "vaxo_server_plugins/handler/interface.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <typeindex>
#include <unordered_map>
#include <stdexcept>
#include <utility>

#include "vaxo_core/auth.h"
#include "vaxo_core/json.h"
#include "vaxo_core/logging.h"
#include "vaxo_core/time_limit.h"
#include "vaxo_json/object_builder.h"
#include "vaxo_server_plugins/handler/fastapi.h"
#include "vaxo_server_plugins/common/callback.h"
#include "vaxo_server_plugins/common/filter/filter.h"
#include "vaxo_server_plugins/handler/header.h"
#include "vaxo_server_plugins/handler/model.h"
#include "vaxo_server_plugins/handler/response/response.h"
#include "vaxo_server_plugins/handler/response/written.h"

namespace vaxo_server_plugins::handler {

namespace {

using vaxo_model::HandlerResult;

// A handler's schemas as `extractor` describes them, made once (below).
RouteSchemasPtr schemas_of(const RouteHandlerPtr& handler, SchemaExtractor& extractor);

const std::shared_ptr<spdlog::logger>& interface_logger() {
  static const auto l = vaxo_core::get_logger("vaxo_server_plugins.handler.interface");
  return l;
}

// Every object key at any depth in snake_case, as vaxo_core::convert_keys_to_snake_case does,
// moving the values instead of copying the tree.
void snake_case_keys_in_place(Json& value) {
  if (value.is_array()) {
    for (Json& item : value.get_ref<Json::array_t&>()) snake_case_keys_in_place(item);
    return;
  }
  if (!value.is_object()) return;
  auto& object = value.get_ref<Json::object_t&>();
  bool changed = false;
  for (auto& [key, member] : object) {
    // Only ASCII capitals change a key's spelling.
    if (!changed && !vaxo_core::kept_in_snake_case(key)) changed = true;
    snake_case_keys_in_place(member);
  }
  if (!changed) return;
  // Keys that come out the same keep the first one's place and the last one's value.
  Json out = vaxo_core::object_with_capacity(object.size());
  auto& renamed = out.get_ref<Json::object_t&>();
  for (auto& [key, member] : object) renamed.emplace_back(vaxo_core::to_snake_case(key), std::move(member));
  value = vaxo_json::without_repeated_keys(std::move(out));
}

// Moves an object out of a result we own (HandlerResult hands out const access only).
template <class T>
T take_object(HandlerResult& result) {
  return std::move(*const_cast<T*>(result.get<T>()));
}

// The body that a framework response holds: its JSON content, else its bytes as text.
Json body_of(vaxo_web::Response& response) {
  if (response.json_content) return std::move(*response.json_content);
  return Json(std::move(response.body));
}

bool derives_from_base_request(const vaxo_model::RecordType& type) {
  static const vaxo_model::RecordTypePtr base = BaseRequestModel::record_type();
  return &type == base.get() || type.derives_from(*base);
}

}  // namespace

vaxo_web::Response make_answer(HandlerResult&& result, const vaxo_model::RecordValue* request, AnswerForm form) {
  int status = 200;
  Json data;
  Json meta;
  // The caller's response filters and fields (the request record's), when it has any.
  Json filters;
  Json fields;
  if (request != nullptr && *request) {
    // Only the two members read here are written out of the record (a long list elsewhere in
    // it costs nothing more).
    std::set<std::string, std::less<>> others;
    for (const auto& field : request->type()->fields()) {
      if (field.name != "response_filters" && field.name != "response_fields") others.insert(field.name);
    }
    Json asked = request->dump({.exclude = &others});
    if (auto it = asked.find("response_filters"); it != asked.end() && it->is_array() && !it->empty()) {
      filters = std::move(*it);
    }
    if (auto it = asked.find("response_fields"); it != asked.end() && it->is_array() && !it->empty()) {
      fields = std::move(*it);
    }
  }
  if (result.kind == HandlerResult::Kind::Object && result.is<response::WrittenData>()) {
    auto written = take_object<response::WrittenData>(result);
    if (form == AnswerForm::Text && written.write && filters.is_null() && fields.is_null()) {
      std::string body;
      written.write(body);
      vaxo_web::Response answer(200, std::move(body), "application/json");
      answer.kind = vaxo_web::ResponseKind::Json;
      return answer;
    }
    auto [data_value, meta_value] = written.value();
    result = HandlerResult::pair(std::move(data_value), std::move(meta_value));
  }
  switch (result.kind) {
    case HandlerResult::Kind::Nothing:
      break;
    case HandlerResult::Kind::Value:
      if (result.is<response::ApiResponse>() && result.value.is_object()) {
        data = std::move(result.value["data"]);
        meta = std::move(result.value["meta"]);
      } else {
        data = std::move(result.value);
      }
      break;
    case HandlerResult::Kind::Pair:
      if (result.is<vaxo_web::Response>() && result.has_object()) {
        auto response = take_object<vaxo_web::Response>(result);
        data = body_of(response);
      } else {
        data = std::move(result.value);
      }
      meta = std::move(result.meta);
      break;
    case HandlerResult::Kind::Object:
      if (result.is<vaxo_web::Response>()) {
        auto response = take_object<vaxo_web::Response>(result);
        if (response.kind == vaxo_web::ResponseKind::Redirect || response.kind == vaxo_web::ResponseKind::Streaming)
          return response;
        status = response.status;
        data = body_of(response);
      } else if (result.is<response::ApiResponse>()) {
        auto envelope = take_object<response::ApiResponse>(result);
        data = std::move(envelope.data);
        meta = std::move(envelope.meta);
      } else {
        throw std::logic_error(std::string("route handler result of type ") + result.type.name() +
                               " cannot be written as JSON");
      }
      break;
  }

  data = vaxo_core::to_dict(std::move(data));
  snake_case_keys_in_place(data);

  if (!filters.is_null()) {
    data = common::filter::filter_items_by_custom_fields(
        std::move(data), vaxo_model::parse<std::vector<common::filter::CustomFieldFilter>>(filters));
  }
  if (!fields.is_null()) data = vaxo_core::filter_json(data, fields.get<std::vector<std::string>>());

  Json envelope = vaxo_core::object_with_capacity(2);
  envelope["data"] = std::move(data);
  envelope["meta"] = std::move(meta);
  if (form == AnswerForm::Value) {
    vaxo_web::Response answer = vaxo_web::Response::json(Json(nullptr), status);
    answer.body.clear();
    answer.json_content = std::move(envelope);
    return answer;
  }
  return vaxo_web::Response::json(std::move(envelope), status);
}

namespace {
// The request field that names a call's callback URLs.
constexpr const char* kCallbackUrlsField = "callback_urls";
}  // namespace

WrappedHandler::WrappedHandler(RouteHandlerPtr handler)
    : handler_(std::move(handler)),
      is_public_(handler_->is_public.load()),
      exclude_from_mcp_(handler_->exclude_from_mcp.load()),
      kept_(handler_->constant_answer.load() ? std::make_shared<KeptAnswer>() : nullptr) {
  for (const vaxo_model::ParamInfo& param : handler_->parameters()) {
    if (param.type && param.type->kind == vaxo_model::Kind::Record && param.type->record &&
        derives_from_base_request(*param.type->record)) {
      request_params_.emplace_back(param.name, param.type->record);
      if (param.type->record->field(kCallbackUrlsField) != nullptr) takes_callback_urls_ = true;
    }
  }
}

vaxo_web::Response WrappedHandler::operator()(const Json& args, vaxo_model::ObjectTable& objects,
                                              AnswerForm form) const {
  if (!kept_ || form != AnswerForm::Text) return answer(args, objects, form);
  std::optional<vaxo_web::Response> fresh;
  std::call_once(kept_->once, [&] {
    fresh = answer(args, objects, form);
    if (fresh->kind == vaxo_web::ResponseKind::Json) {
      kept_->answer = *fresh;
      kept_->answer->json_content.reset();  // the text is what is sent
    }
  });
  if (fresh) return std::move(*fresh);
  if (kept_->answer) return *kept_->answer;
  return answer(args, objects, form);  // not a JSON answer: never kept
}

namespace {
std::atomic<double> route_time_limit_seconds{kDefaultRouteTimeLimitSeconds};

// The credentials the call's headers hold (those the route's check read): the API key and the
// user's "Authorization"; empty when the route takes no headers.
struct CallCredentials {
  std::string api_key;
  std::string authorization;
};

CallCredentials credentials_of(const vaxo_model::ObjectTable& objects) {
  for (const auto& [name, value] : objects) {
    if (const auto* exposed = std::any_cast<std::shared_ptr<const ExposedDefaultHeaders>>(&value); exposed && *exposed)
      return {(*exposed)->x_api_key, (*exposed)->authorization.value_or("")};
  }
  for (const auto& [name, value] : objects) {
    if (const auto* raw = std::any_cast<HttpHeaders>(&value))
      return {raw->get_header("x-api-key").value_or(""), raw->get_header("authorization").value_or("")};
  }
  return {};
}

// How many deliveries the request's `callback_urls` ask for (at most the most delivered to).
std::size_t callback_url_count(const vaxo_model::RecordValue& request) {
  if (request.type()->field(kCallbackUrlsField) == nullptr) return 0;
  const Json value = request.dump();
  const auto urls = value.find(kCallbackUrlsField);
  if (urls == value.end()) return 0;
  try {
    return std::min(common::parse_callback_urls(*urls).size(), common::MAX_CALLBACK_URLS);
  } catch (const std::invalid_argument&) {
    return 0;  // nothing will be delivered to them
  }
}
}  // namespace

double route_time_limit() noexcept { return route_time_limit_seconds.load(std::memory_order_relaxed); }

void set_route_time_limit(double seconds) noexcept {
  route_time_limit_seconds.store(seconds > 0 ? seconds : 0, std::memory_order_relaxed);
}

vaxo_web::Response WrappedHandler::answer(const Json& args, vaxo_model::ObjectTable& objects, AnswerForm form) const {
  const vaxo_core::ClientLookupScope lookups;  // the key's client is found once for the call
  std::optional<vaxo_core::ScopedDefaultTimeLimit> limit;
  if (const double seconds = route_time_limit(); seconds > 0) limit.emplace(seconds);
  // Callbacks the call hands over belong to the client and user it authenticated as.
  CallCredentials credentials = credentials_of(objects);
  common::CallbackCallerScope caller(common::CallbackCallerScope::OfCredentials{}, std::move(credentials.api_key),
                                     std::move(credentials.authorization));
  // Validate the request record here (when it was not handed in built) so that the answer
  // can read its response filters and fields; the handler receives this same record.
  const vaxo_model::RecordValue* request = nullptr;
  for (const auto& [name, type] : request_params_) {
    auto it = objects.find(name);
    if (it == objects.end() && args.is_object()) {
      auto arg = args.find(name);
      if (arg == args.end()) continue;
      vaxo_model::RecordValue value;
      try {
        value = type->parse(*arg, Json::array({name}));
      } catch (const vaxo_model::ValidationError&) {
        continue;  // the call below reports every invalid argument
      }
      it = objects.emplace(name, std::move(value)).first;
    }
    if (it == objects.end()) continue;
    if (const auto* value = std::any_cast<vaxo_model::RecordValue>(&it->second)) {
      if (request == nullptr) request = value;
    }
  }
  // Room for the call's callbacks comes before its work, or the call is refused.
  if (takes_callback_urls_ && request != nullptr) caller.reserve(callback_url_count(*request));
  HandlerResult result = handler_->call(args, objects);
  return make_answer(std::move(result), request, form);
}

HttpHandler::Injections HttpHandler::create_injections(HttpHandler* /*instance*/) {
  Injections injections;
  injections.emplace(std::type_index(typeid(Router)), [] { return std::any(std::make_shared<Router>()); });
  return injections;
}

vaxo_web::Response HttpHandler::redirect(std::string url, int status_code) const {
  return vaxo_web::Response::redirect(std::move(url), status_code);
}

Json HttpHandler::get_plugin_routes(const Plugin& plugin) {
  Json routes = Json::array();
  if (!plugin.router) return routes;
  const std::shared_ptr<SchemaExtractor> extractor = get_schema_extractor();
  const std::string name = plugin.name();
  for (const RouteEntry& route : plugin.router->get_routes()) {
    const RouteHandler& handler = *route.handler;
    Json entry = Json::object();
    const std::string_view method = method_name(route.method);
    entry["method"] = method;
    entry["plugin_path"] = route.path;
    entry["path"] = base_api_prefix + name + route.path;
    entry["docstring"] = handler.description().empty() ? std::string("No description available") : handler.description();
    const RouteSchemasPtr schemas = schemas_of(route.handler, *extractor);
    entry["parameters"] = schemas->parameters;
    if (method == "POST" || method == "PUT" || method == "PATCH") {
      if (!schemas->request_body.is_null() && !schemas->request_body.empty()) entry["request_body"] = schemas->request_body;
    }
    entry["response"] = schemas->response;
    routes.push_back(std::move(entry));
  }
  return routes;
}

WrappedHandlerPtr HttpHandler::_wrap_response(RouteHandlerPtr handler) {
  return std::make_shared<const WrappedHandler>(std::move(handler));
}

namespace {

// The schemas made so far, per route handler and kind of schema extractor. An entry holds its
// handler weakly; entries of handlers gone (a remote plug-in's tools mounted again) are dropped
// now and then.
class SchemaShelf {
 public:
  RouteSchemasPtr find(const RouteHandlerPtr& handler, std::type_index extractor) {
    std::lock_guard lock(mutex_);
    auto it = kept_.find({handler.get(), extractor});
    if (it == kept_.end() || it->second.handler.lock() != handler) return nullptr;
    return it->second.schemas;
  }
  // The schemas kept for `handler`: `built`, or those another caller kept first.
  RouteSchemasPtr keep(const RouteHandlerPtr& handler, std::type_index extractor, RouteSchemasPtr built) {
    std::lock_guard lock(mutex_);
    if (kept_.size() >= prune_at_) {
      for (auto it = kept_.begin(); it != kept_.end();) {
        if (it->second.handler.expired()) it = kept_.erase(it);
        else ++it;
      }
      prune_at_ = std::max<std::size_t>(256, kept_.size() * 2);
    }
    auto [it, added] = kept_.try_emplace({handler.get(), extractor}, Kept{handler, built});
    if (!added && it->second.handler.lock() != handler) it->second = Kept{handler, std::move(built)};
    return it->second.schemas;
  }

 private:
  struct Key {
    const vaxo_model::RouteHandler* handler;
    std::type_index extractor;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return std::hash<const void*>()(k.handler) * 31 + k.extractor.hash_code();
    }
  };
  struct Kept {
    std::weak_ptr<const vaxo_model::RouteHandler> handler;
    RouteSchemasPtr schemas;
  };
  std::mutex mutex_;
  std::unordered_map<Key, Kept, KeyHash> kept_;
  std::size_t prune_at_ = 256;
};

SchemaShelf& schema_shelf() {
  static SchemaShelf shelf;
  return shelf;
}

}  // namespace

namespace {

RouteSchemasPtr schemas_of(const RouteHandlerPtr& handler, SchemaExtractor& extractor) {
  const std::type_index kind(typeid(extractor));
  if (RouteSchemasPtr kept = schema_shelf().find(handler, kind)) return kept;
  // Built outside the lock; two first callers may both build, and the first kept wins.
  auto built = std::make_shared<RouteSchemas>();
  built->parameters = extractor.get_route_parameters(*handler);
  built->request_body = extractor.get_request_body(*handler);
  built->response = extractor.get_response_schema(*handler);
  built->answer = HttpHandler::answer_schema(*handler);
  return schema_shelf().keep(handler, kind, std::move(built));
}

}  // namespace

namespace {

std::shared_ptr<const Json> make_answer_schema(const vaxo_model::ResultInfo& result) {
  if (vaxo_model::RecordTypePtr model = FastApiHttpHandler::_create_response_model(result)) {
    try {
      return model->json_schema_document();
    } catch (const std::exception& e) {
      interface_logger()->warn("Error creating response model: {}. Disabling response model.", e.what());
    }
  }
  return nullptr;
}

}  // namespace

std::shared_ptr<const Json> HttpHandler::answer_schema(const vaxo_model::RouteHandler& handler) {
  const vaxo_model::ResultInfo& result = handler.result();
  // Most handlers declare no result (every remote tool): they share one envelope's schema, as do
  // those declaring none.
  if (result.kind == vaxo_model::ResultKind::Any) {
    static const std::shared_ptr<const Json> any = make_answer_schema(result);
    return any;
  }
  if (result.kind == vaxo_model::ResultKind::None) {
    static const std::shared_ptr<const Json> none = make_answer_schema(result);
    return none;
  }
  return make_answer_schema(result);
}

RouteSchemasPtr HttpHandler::route_schemas(const RouteHandlerPtr& handler) {
  return schemas_of(handler, *get_schema_extractor());
}

}  // namespace vaxo_server_plugins::handler
