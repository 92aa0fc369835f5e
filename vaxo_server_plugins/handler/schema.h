#pragma once
// Route schemas: how a route handler's declared parameters and result type are described in
// JSON Schema for the route catalogue.
#include "vaxo_model/model.h"

namespace vaxo_server_plugins::handler {

using Json = vaxo_model::Json;

// Base class for framework-specific schema extraction.
class SchemaExtractor {
 public:
  virtual ~SchemaExtractor() = default;
  // The JSON Schema of one type.
  virtual Json get_type_schema(const vaxo_model::TypeDesc& type) = 0;
  // Constraints of one declared parameter (an object, empty when none).
  virtual Json get_param_constraints(const vaxo_model::ParamInfo& param) = 0;
  // {name: {"name", "required", "schema", ...constraints}} per declared parameter, in order.
  virtual Json get_route_parameters(const vaxo_model::RouteHandler& handler) = 0;
  // The schema of the record taken by the parameter named "request"; null when none.
  virtual Json get_request_body(const vaxo_model::RouteHandler& handler) = 0;
  // The schema of the declared result ({"type": "object", "properties": {data, meta}} for a
  // (data, meta) pair).
  virtual Json get_response_schema(const vaxo_model::RouteHandler& handler) = 0;
};

// The common behaviour of the last three operations; bindings supply the first two.
//
// Types: records give the data-model facility's JSON Schema with every "$ref" node typed
// ("string" for an enumeration's definition, else "object"); lists {"type": "array", "items"};
// an optional T gives T's schema; text, integers, numbers, booleans their own type; a map with
// no declared value type {"type": "object"}; anything else {"type": "any"}.
class BaseSchemaExtractor : public SchemaExtractor {
 public:
  Json get_type_schema(const vaxo_model::TypeDesc& type) override;
  // Adds "type" to every map that holds "$ref" and no "type", judged against `root_schema`
  // (`schema` itself when null). Walks maps and lists of maps; changes `schema` in place.
  virtual void _add_types_to_refs(Json& schema, const Json* root_schema = nullptr);
  // Whether the local reference `ref_path` ("#/$defs/Name") points at a map holding "enum".
  // Throws nlohmann's type_error when `ref_path` is not text.
  virtual bool _is_enum_ref(const Json& schema, const Json& ref_path);
  // The base knows no constraints: always an empty map.
  Json get_param_constraints(const vaxo_model::ParamInfo& param) override;
  Json get_route_parameters(const vaxo_model::RouteHandler& handler) override;
  Json get_request_body(const vaxo_model::RouteHandler& handler) override;
  Json get_response_schema(const vaxo_model::RouteHandler& handler) override;
};

}  // namespace vaxo_server_plugins::handler
