#pragma once
// Table: one copied table, its shape, its column properties and the structural elements of
// every cell.
//
// paste(index) gives the "insertTable" at `index`, one "updateTableColumnProperties" per
// column-property entry at the table's start (`index` + 1, behind the newline that the insert
// puts at `index`), then every cell's elements, row by row and cell by cell, at a running index
// that starts at `index` + TABLE_START_OFFSET_FROM_TRUE_LOCATION and counts one unit for each
// row start, each cell start and each cell's own newline. The new table already holds an empty
// paragraph in every cell: the pasted content goes in front of its newline.
//
// Example: 2 x 2, two column-property entries, one element of length 1 per cell, at 10:
// insert at 10; columns 0 and 1 at 11; cells pasted at 14, 17, 21, 24; length() 17.
#include <cstdint>
#include <vector>

#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/structural_element/base.h"
#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/update_table_column_properties.h"

namespace vaxo_server_plugins::google_docs::helper::copy_content::requests::structural_element {

// Units between the paste index and the first row's start: the newline that "insertTable"
// places at the paste index, and the table's own start.
inline constexpr std::int64_t TABLE_START_OFFSET_FROM_TRUE_LOCATION = 2;

// Rows of cells; a cell is the list of its structural elements in document order.
using TableContents = std::vector<std::vector<StructuralElementList>>;

class Table final : public StructuralElement {
 public:
  // `column_properties`: the source table's "tableColumnProperties" list; entry k becomes the
  // request for column k. `contents` holds `rows` rows of `columns` cells.
  Table(std::int64_t rows, std::int64_t columns, const vaxo_core::Json& column_properties, TableContents contents);

  // 3 + R + 2·R·C + the lengths of all cell elements, counted over `contents` (the newline in
  // front of the table included).
  std::int64_t length() const override;
  // Throws std::out_of_range when `contents` lacks one of the rows x columns cells.
  RequestList paste(std::int64_t index, const SegmentId& segment_id = std::nullopt) const override;
  // The cells' footnote bodies, cell (0,0) first, row by row, each cell's in element order.
  std::vector<FootnoteBody> get_footnotes_post_requests() const override;

  std::int64_t rows;
  std::int64_t columns;
  std::vector<UpdateTableColumnProperties> column_properties;
  TableContents contents;
};

}  // namespace vaxo_server_plugins::google_docs::helper::copy_content::requests::structural_element
