/*
 * Builds the request for an empty table from a row and column count; cell contents are no part of
 * it.
 */
#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/insert_table.h"

#include <utility>

namespace vaxo_server_plugins::google_docs::helper::copy_content::requests {

InsertTable::InsertTable(std::int64_t rows, std::int64_t columns) : rows(rows), columns(columns) {}

// One base length, one unit per row and one per cell: 2 rows by 3 columns give
// DEFAULT_ELEMENT_LENGTH + 2 + 6.
std::int64_t InsertTable::length() const { return (DEFAULT_ELEMENT_LENGTH + rows) + rows * columns; }

vaxo_core::Json InsertTable::paste(std::int64_t index, const SegmentId& segment_id) const {
  vaxo_core::Json body = vaxo_core::object_with_capacity(3);
  body["rows"] = rows;
  body["columns"] = columns;
  body["location"] = location_map(index, segment_id);
  vaxo_core::Json request = vaxo_core::object_with_capacity(1);
  request["insertTable"] = std::move(body);
  return request;
}

}  // namespace vaxo_server_plugins::google_docs::helper::copy_content::requests
