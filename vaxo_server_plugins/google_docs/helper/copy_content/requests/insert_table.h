#pragma once
// InsertTable: an "insertTable" request of an empty table of a given shape.
#include <cstdint>

#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/base.h"

namespace vaxo_server_plugins::google_docs::helper::copy_content::requests {

// {"insertTable": {"rows": rows, "columns": columns, "location": {...}}}.
class InsertTable final : public BatchUpdateRequest {
 public:
  InsertTable(std::int64_t rows, std::int64_t columns);

  // (DEFAULT_ELEMENT_LENGTH + rows) + rows * columns. The table element works out the extent
  // of a pasted table itself, without this value.
  std::int64_t length() const override;
  vaxo_core::Json paste(std::int64_t index, const SegmentId& segment_id = std::nullopt) const override;

  std::int64_t rows;
  std::int64_t columns;
};

}  // namespace vaxo_server_plugins::google_docs::helper::copy_content::requests
