#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/update_table_column_properties.h"

#include <utility>

namespace vaxo_server_plugins::google_docs::helper::copy_content::requests {

UpdateTableColumnProperties::UpdateTableColumnProperties(std::int64_t column, vaxo_core::Json properties)
    : column(column), properties(std::move(properties)) {}

std::int64_t UpdateTableColumnProperties::length() const { return NO_CONTENT_LENGTH; }

vaxo_core::Json UpdateTableColumnProperties::paste(std::int64_t index, const SegmentId& segment_id) const {
  vaxo_core::Json body = vaxo_core::object_with_capacity(4);
  body["tableStartLocation"] = location_map(index, segment_id);
  body["columnIndices"] = vaxo_core::Json::array({column});
  body["tableColumnProperties"] = properties;
  body["fields"] = "*";
  vaxo_core::Json request = vaxo_core::object_with_capacity(1);
  request["updateTableColumnProperties"] = std::move(body);
  return request;
}

}  // namespace vaxo_server_plugins::google_docs::helper::copy_content::requests
