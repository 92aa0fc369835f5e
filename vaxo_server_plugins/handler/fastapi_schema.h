#pragma once
// The schema extractor of the HTTP binding.
#include "vaxo_server_plugins/handler/schema.h"

namespace vaxo_server_plugins::handler {

// Describes types as BaseSchemaExtractor does, and adds the query-parameter declaration of a
// parameter to its catalogue entry: a parameter that has a default and carries bounds or a
// description (declared with ParamSpec) is a query parameter, described by its bounds
// ("exclusiveMinimum", "minimum", "exclusiveMaximum", "maximum", "minLength", "maxLength",
// "pattern", "minItems", "maxItems", in that order), then "in": "query", its "default" and
// its "description" (null when it has none).
class FastApiSchemaExtractor : public BaseSchemaExtractor {
 public:
  Json get_type_schema(const vaxo_model::TypeDesc& type) override;
  Json get_param_constraints(const vaxo_model::ParamInfo& param) override;
};

}  // namespace vaxo_server_plugins::handler
