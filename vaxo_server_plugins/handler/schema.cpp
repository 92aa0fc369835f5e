#include "vaxo_server_plugins/handler/schema.h"

#include <string>
#include <string_view>

namespace vaxo_server_plugins::handler {

namespace {

using vaxo_model::Kind;
using vaxo_model::TypeDesc;

Json any_schema() { return Json{{"type", "any"}}; }

}  // namespace

Json BaseSchemaExtractor::get_type_schema(const TypeDesc& type) {
  switch (type.kind) {
    case Kind::Record: {
      if (!type.record) return any_schema();
      Json schema = type.record->json_schema();
      _add_types_to_refs(schema);
      return schema;
    }
    case Kind::List: {
      Json items = type.args.empty() || !type.args[0] ? any_schema() : get_type_schema(*type.args[0]);
      return Json{{"type", "array"}, {"items", std::move(items)}};
    }
    case Kind::Optional:
      // An optional T is described as T itself, with no mark that the value may be null.
      if (!type.args.empty() && type.args[0]) return get_type_schema(*type.args[0]);
      return any_schema();
    case Kind::Union:
      if (type.args.size() == 2 && type.args[0] && type.args[1] && type.args[1]->kind == Kind::Null)
        return get_type_schema(*type.args[0]);
      return any_schema();
    case Kind::String:
      return Json{{"type", "string"}};
    case Kind::Integer:
      return Json{{"type", "integer"}};
    case Kind::Number:
      return Json{{"type", "number"}};
    case Kind::Boolean:
      return Json{{"type", "boolean"}};
    case Kind::Map:
      // Only a map without a declared value type is a plain object.
      if (type.args.empty()) return Json{{"type", "object"}};
      return any_schema();
    default:
      return any_schema();
  }
}

void BaseSchemaExtractor::_add_types_to_refs(Json& schema, const Json* root_schema) {
  if (!schema.is_object()) return;
  const Json& root = root_schema != nullptr ? *root_schema : schema;
  if (schema.contains("$ref") && !schema.contains("type")) {
    const bool is_enum = _is_enum_ref(root, schema["$ref"]);
    schema["type"] = is_enum ? "string" : "object";
  }
  for (auto& [key, value] : schema.items()) {
    (void)key;
    if (value.is_object()) {
      _add_types_to_refs(value, &root);
    } else if (value.is_array()) {
      for (Json& item : value)
        if (item.is_object()) _add_types_to_refs(item, &root);
    }
  }
}

bool BaseSchemaExtractor::_is_enum_ref(const Json& schema, const Json& ref_path) {
  const std::string& ref = ref_path.get_ref<const std::string&>();  // not text: type_error
  if (ref.rfind("#/", 0) != 0) return false;
  std::size_t start = ref.find_first_not_of("#/");
  std::string_view rest = start == std::string::npos ? std::string_view() : std::string_view(ref).substr(start);
  const Json* current = &schema;
  std::size_t pos = 0;
  while (true) {
    std::size_t slash = rest.find('/', pos);
    std::string_view segment = rest.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (!current->is_object()) return false;
    auto it = current->find(std::string(segment));
    if (it == current->end()) return false;
    current = &*it;
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return current->is_object() && current->contains("enum");
}

Json BaseSchemaExtractor::get_param_constraints(const vaxo_model::ParamInfo& /*param*/) { return Json::object(); }

Json BaseSchemaExtractor::get_route_parameters(const vaxo_model::RouteHandler& handler) {
  Json out = Json::object();
  for (const vaxo_model::ParamInfo& param : handler.parameters()) {
    if (param.name == "self") continue;
    Json entry = Json::object();
    entry["name"] = param.name;
    entry["required"] = param.required;
    entry["schema"] = get_type_schema(param.type ? *param.type : *vaxo_model::TypeDesc::any());
    Json constraints = get_param_constraints(param);
    if (constraints.is_object() && !constraints.empty()) {
      for (auto it = constraints.begin(); it != constraints.end(); ++it) entry[it.key()] = it.value();
    }
    out[param.name] = std::move(entry);
  }
  return out;
}

Json BaseSchemaExtractor::get_request_body(const vaxo_model::RouteHandler& handler) {
  const vaxo_model::ParamInfo* request = handler.parameter("request");
  if (request == nullptr || !request->type || request->type->kind != vaxo_model::Kind::Record) return nullptr;
  return get_type_schema(*request->type);
}

Json BaseSchemaExtractor::get_response_schema(const vaxo_model::RouteHandler& handler) {
  const vaxo_model::ResultInfo& result = handler.result();
  switch (result.kind) {
    case vaxo_model::ResultKind::Pair: {
      Json properties = Json::object();
      properties["data"] = get_type_schema(*result.data);
      properties["meta"] = get_type_schema(*result.meta);
      return Json{{"type", "object"}, {"properties", std::move(properties)}};
    }
    case vaxo_model::ResultKind::Type:
      return get_type_schema(*result.type);
    case vaxo_model::ResultKind::None:
      return get_type_schema(*vaxo_model::TypeDesc::null());
    case vaxo_model::ResultKind::Any:
      break;
  }
  return get_type_schema(*vaxo_model::TypeDesc::any());
}

}  // namespace vaxo_server_plugins::handler
