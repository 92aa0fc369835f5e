#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/structural_element/table.h"

#include <utility>

#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/insert_table.h"

namespace vaxo_server_plugins::google_docs::helper::copy_content::requests::structural_element {

Table::Table(std::int64_t rows, std::int64_t columns, const vaxo_core::Json& column_properties,
             TableContents contents)
    : rows(rows), columns(columns), contents(std::move(contents)) {
  if (!column_properties.is_array()) return;
  this->column_properties.reserve(column_properties.size());
  std::int64_t column = 0;
  for (const auto& entry : column_properties) this->column_properties.emplace_back(column++, entry);
}

std::int64_t Table::length() const {
  std::int64_t total = TABLE_START_OFFSET_FROM_TRUE_LOCATION;
  for (const auto& row : contents) {
    total += DEFAULT_STRUCTURAL_ELEMENT_LENGTH;
    for (const auto& cell : row) {
      total += DEFAULT_STRUCTURAL_ELEMENT_LENGTH;
      for (const auto& element : cell) total += element->length();
      total += DEFAULT_STRUCTURAL_ELEMENT_LENGTH;
    }
  }
  return total + DEFAULT_STRUCTURAL_ELEMENT_LENGTH;
}

RequestList Table::paste(std::int64_t index, const SegmentId& segment_id) const {
  RequestList result;
  result.push_back(InsertTable(rows, columns).paste(index, segment_id));
  for (const auto& properties : column_properties) {
    result.push_back(properties.paste(index + DEFAULT_STRUCTURAL_ELEMENT_LENGTH, segment_id));
  }
  std::int64_t table_content_index = index + TABLE_START_OFFSET_FROM_TRUE_LOCATION;
  for (std::int64_t i = 0; i < rows; ++i) {
    table_content_index += DEFAULT_STRUCTURAL_ELEMENT_LENGTH;
    const auto& row = contents.at(static_cast<std::size_t>(i));
    for (std::int64_t j = 0; j < columns; ++j) {
      table_content_index += DEFAULT_STRUCTURAL_ELEMENT_LENGTH;
      for (const auto& element : row.at(static_cast<std::size_t>(j))) {
        for (auto& request : element->paste(table_content_index, segment_id)) result.push_back(std::move(request));
        table_content_index += element->length();
      }
      table_content_index += DEFAULT_STRUCTURAL_ELEMENT_LENGTH;
    }
  }
  return result;
}

std::vector<FootnoteBody> Table::get_footnotes_post_requests() const {
  std::vector<FootnoteBody> bodies;
  for (const auto& row : contents) {
    for (const auto& cell : row) {
      for (const auto& element : cell) {
        for (auto& body : element->get_footnotes_post_requests()) bodies.push_back(std::move(body));
      }
    }
  }
  return bodies;
}

}  // namespace vaxo_server_plugins::google_docs::helper::copy_content::requests::structural_element
