#pragma once
// The schema extractor of the HTTP binding.
#include "vaxo_server_plugins/handler/schema.h"

namespace vaxo_server_plugins::handler {

// Describes types as BaseSchemaExtractor does, and adds a marked parameter's declaration to its
// catalogue entry (`ParamSpec::query`, `ParamSpec::path`): its bounds ("exclusiveMinimum",
// "minimum", "exclusiveMaximum", "maximum", "minLength", "maxLength", "pattern", "minItems",
// "maxItems", "enum", in that order), then for a query parameter "in": "query", its "default"
// and its "description" (null when it has none), for a path parameter "in": "path",
// "required": true and its "description". An unmarked parameter adds nothing.
class FastApiSchemaExtractor : public BaseSchemaExtractor {
 public:
  Json get_type_schema(const vaxo_model::TypeDesc& type) override;
  Json get_param_constraints(const vaxo_model::ParamInfo& param) override;
};

}  // namespace vaxo_server_plugins::handler
