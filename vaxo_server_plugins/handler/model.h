#pragma once
// Base model for all requests that enables response field filtering.
#include <optional>
#include <string>
#include <vector>

#include "vaxo_model/model.h"
#include "vaxo_server_plugins/common/filter/models.h"

namespace vaxo_server_plugins::handler {

inline constexpr const char* kResponseFieldsDescription =
    "List of dot-notation field paths to include in the response. This is a post-processing filter that does not "
    "alter the data request nor the 3rd party response data.\n"
    "\n"
    "**How to use:**\n"
    "Specify field paths using dot notation to include only those fields in the response. Supports nested fields "
    "(e.g., 'user.name', 'payload.headers'). When filtering lists, each item is filtered recursively. If a "
    "top-level field is specified without sub-fields, the entire value is included. If nested fields are "
    "specified, only those nested fields are included.";

inline constexpr const char* kResponseFiltersDescription =
    "Filters to apply to response items. This is a post-processing filter that does not alter the data request "
    "nor the 3rd party response data.\n"
    "\n"
    "**How to use:**\n"
    "- `field_name`: The field to filter on. Supports dot notation for nested fields (e.g., 'creator.age'). When "
    "filtering list items, this filters the items themselves. When using `root`, this filters elements within the "
    "array at the `root` path.\n"
    "- `root`: Optional path to an array of dictionaries. When set, filters the array elements at this path "
    "instead of filtering the items themselves. Use dot notation (e.g., 'payload.headers'). **Important**: The "
    "`root` path must target an array of dictionaries (the last array before filtering by `field_name` value), and "
    "`field_name` should be a field within those dictionary elements. In nested array structures, `root` should "
    "point to the final array of dictionaries that contain the `field_name` field. Otherwise no filtering will "
    "occur.";

// Base model for all requests that enables response field filtering. Request records of the
// plug-ins derive from it: VAXO_RECORD(SearchRequest, BaseRequestModel, "...", ...).
struct BaseRequestModel : vaxo_model::Record {
  std::optional<std::vector<std::string>> response_fields;
  std::optional<std::vector<common::filter::CustomFieldFilter>> response_filters;

  static vaxo_model::Json response_fields_examples();
  // Each path within the dot-path bounds of the filters, and the list within its bounds
  // (common::filter::kMaxResponseFields, kMaxPathTextBytes).
  static void check_response_fields(std::optional<std::vector<std::string>>& fields);
  // The list within common::filter::kMaxResponseFilters and kMaxPathTextBytes.
  static void check_response_filters(std::optional<std::vector<common::filter::CustomFieldFilter>>& filters);
  static vaxo_model::Json response_filters_examples();

  VAXO_RECORD_DECL(BaseRequestModel, vaxo_model::Record, "Base model for all requests that enables response field filtering.",
              VAXO_FIELD(response_fields, kResponseFieldsDescription)
                  .examples(response_fields_examples())
                  .validator(&check_response_fields),
              VAXO_FIELD(response_filters, kResponseFiltersDescription)
                  .examples(response_filters_examples())
                  .validator(&check_response_filters));
};

}  // namespace vaxo_server_plugins::handler
