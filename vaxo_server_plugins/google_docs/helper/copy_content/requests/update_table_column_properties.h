#pragma once
// UpdateTableColumnProperties: an "updateTableColumnProperties" request setting every property
// of one column of the table that starts at the paste index.
#include <cstdint>

#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/base.h"

namespace vaxo_server_plugins::google_docs::helper::copy_content::requests {

// {"updateTableColumnProperties": {"tableStartLocation": {index, segment}, "columnIndices":
//  [column], "tableColumnProperties": properties, "fields": "*"}}; length NO_CONTENT_LENGTH.
class UpdateTableColumnProperties final : public BatchUpdateRequest {
 public:
  UpdateTableColumnProperties(std::int64_t column, vaxo_core::Json properties);

  std::int64_t length() const override;
  vaxo_core::Json paste(std::int64_t index, const SegmentId& segment_id = std::nullopt) const override;

  std::int64_t column;         // zero-based
  vaxo_core::Json properties;  // a Docs API table column properties object, sent whole
};

}  // namespace vaxo_server_plugins::google_docs::helper::copy_content::requests
