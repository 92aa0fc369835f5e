#include "vaxo_server_plugins/handler/fastapi_schema.h"

#include <cmath>
#include <cstdint>

namespace vaxo_server_plugins::handler {

namespace {

// Whole bounds are written as integers (1, not 1.0).
Json bound(double v) {
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9.0e15) return static_cast<std::int64_t>(v);
  return v;
}

}  // namespace

Json FastApiSchemaExtractor::get_type_schema(const vaxo_model::TypeDesc& type) {
  // Records (compiled or made at run time) are this facility's only class-like types; their
  // schema is the facility's, with typed references, as the base gives it.
  return BaseSchemaExtractor::get_type_schema(type);
}

Json FastApiSchemaExtractor::get_param_constraints(const vaxo_model::ParamInfo& param) {
  Json out = Json::object();
  // Only a marked parameter says more than its name, type and default, whatever its type.
  if (param.marker == vaxo_model::ParamMarker::none) return out;
  const vaxo_model::Constraints& c = param.constraints;
  if (c.gt) out["exclusiveMinimum"] = bound(*c.gt);
  if (c.ge) out["minimum"] = bound(*c.ge);
  if (c.lt) out["exclusiveMaximum"] = bound(*c.lt);
  if (c.le) out["maximum"] = bound(*c.le);
  if (c.min_length) out["minLength"] = *c.min_length;
  if (c.max_length) out["maxLength"] = *c.max_length;
  if (c.pattern) out["pattern"] = c.pattern->source;
  if (c.min_items) out["minItems"] = *c.min_items;
  if (c.max_items) out["maxItems"] = *c.max_items;
  if (param.enum_values) out["enum"] = Json(*param.enum_values);
  const Json description = param.description.empty() ? Json(nullptr) : Json(param.description);
  if (param.marker == vaxo_model::ParamMarker::query) {
    out["in"] = "query";
    out["default"] = param.default_value;
    out["description"] = description;
  } else {
    out["in"] = "path";
    out["required"] = true;
    out["description"] = description;
  }
  return out;
}

}  // namespace vaxo_server_plugins::handler
