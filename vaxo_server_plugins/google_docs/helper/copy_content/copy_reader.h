#pragma once
// The copy reader: turns a range of a source document's body (a documents.get answer) into the
// structural elements that the paste writer pastes, reading footnote bodies and table cells as
// it goes.
//
//   DocumentCopyReader reader;
//   auto [elements, resources] = reader.read(document, CopyIndex(8, 32));
//
// Every position is a Docs index (UTF-16 code units) taken from the document's "startIndex" and
// "endIndex" members. Consecutive list paragraphs of one list become one BulletGroupParagraph;
// a table is copied only whole; a paragraph keeps its whole paragraph style and bullet when the
// range cuts it. Each pasted piece carries its full text style (its own over its named style's)
// and each paragraph its own paragraph style over its named style's. Smart chips become linked
// text; section breaks, tables of contents, horizontal rules, column breaks, auto text,
// equations and inline objects that are not images are left out. Nothing is written and
// nothing is caught: a missing required member fails with nlohmann's out_of_range naming it.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "vaxo_core/json.h"
#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/paragraph_element/paragraph_element.h"
#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/structural_element/base.h"
#include "vaxo_server_plugins/google_docs/helper/document_resource.h"

namespace vaxo_server_plugins::google_docs::helper::copy_content {

// The copy range: start inclusive (1, the body's first index, when not given), end exclusive
// (absent, or 0, means to the end).
class CopyIndex {
 public:
  // Throws vaxo_core::ValueError("start_index must be less than end_index") when an end is given
  // and the start is not below it.
  explicit CopyIndex(std::optional<std::int64_t> start_index = std::nullopt,
                     std::optional<std::int64_t> end_index = std::nullopt);

  // Whether the range has an end: an end of 0 counts as none.
  bool has_end() const noexcept { return end_index.has_value() && *end_index != 0; }

  std::int64_t start_index;
  std::optional<std::int64_t> end_index;
};

// (offset, length) of the part of the element [element_start, element_end) inside the range:
// the units before the range's start, and the units inside it (negative when none are).
std::pair<std::int64_t, std::int64_t> calculate_offset_start_index_and_length(std::int64_t element_start_index,
                                                                              std::int64_t element_end_index,
                                                                              const CopyIndex& copy_index);

class DocumentCopyReader {
 public:
  using StructuralElementList = requests::structural_element::StructuralElementList;

  // The range's structural elements in document order, and the whole document's resources
  // (built first, so their failures come first).
  std::pair<StructuralElementList, DocumentResources> read(const vaxo_core::Json& document_data,
                                                          const CopyIndex& copy_index) const;

  // The walk of one content list ("content" of a body, a table cell or a footnote) under one
  // range; list groups never span two content lists.
  StructuralElementList process_body(const vaxo_core::Json& body, const CopyIndex& copy_index,
                                     const DocumentResources& document_resources) const;

  // One paragraph element as its insertion and text style: `offset_start_index` units into the
  // element, `content_length` units long (text runs only; other kinds are copied whole),
  // styled over `template_text_style`. nullopt for a kind that is not copied.
  std::optional<requests::paragraph_element::ParagraphElement> process_element(
      const vaxo_core::Json& element, const vaxo_core::Json& template_text_style, std::int64_t offset_start_index,
      std::int64_t content_length, const DocumentResources& document_resources) const;
};

// Takes "pageBreakBefore" out of the paragraph styles of the list's paragraphs, those of list
// groups and of tables' cells at any depth included (footnote and table-cell paragraphs keep
// the destination's page breaks). Changes the list in place.
void remove_page_break_befores_from_update_paragraph_style(
    requests::structural_element::StructuralElementList& structural_elements);

}  // namespace vaxo_server_plugins::google_docs::helper::copy_content
