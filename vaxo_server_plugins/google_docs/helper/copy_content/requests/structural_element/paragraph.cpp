/*
 * Lays a paragraph's pieces down one after another and styles them afterwards. Insertions run
 * forward, so none shifts an earlier piece, and the indices noted on the way still hold when the
 * styles are applied.
 */
#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/structural_element/paragraph.h"

#include <utility>

namespace vaxo_server_plugins::google_docs::helper::copy_content::requests::structural_element {

Paragraph::Paragraph(std::vector<paragraph_element::ParagraphElement> elements, vaxo_core::Json style)
    : elements(std::move(elements)) {
  if (style.is_object()) style.erase("headingId");
  // `this->` is needed because the parameter hides the member. length() reads the `elements`
  // member, already filled by the initializer list.
  this->style.emplace(std::move(style), length());
}

void Paragraph::prevent_update_paragraph_style() { style.reset(); }

std::int64_t Paragraph::length() const {
  std::int64_t total = 0;
  for (const auto& element : elements) total += element.get_element().length();
  return total;
}

RequestList Paragraph::paste(std::int64_t index, const SegmentId& segment_id) const {
  RequestList result;
  // Held back so that text styles follow both the insertions and the paragraph style.
  RequestList text_styles;
  result.reserve(2 * elements.size() + 1);
  text_styles.reserve(elements.size());
  std::int64_t running = index;
  for (const auto& element : elements) {
    const BatchUpdateRequest& insertion = element.get_element();
    result.push_back(insertion.paste(running, segment_id));
    if (!element.get_style().style.empty()) text_styles.push_back(element.get_style().paste(running, segment_id));
    // Advances by the inserted length, not the style's, so an element without a style still moves
    // the next one on.
    running += insertion.length();
  }
  if (style && !style->style.empty()) result.push_back(style->paste(index, segment_id));
  for (auto& text_style : text_styles) result.push_back(std::move(text_style));
  return result;
}

std::vector<FootnoteBody> Paragraph::get_footnotes_post_requests() const {
  std::vector<FootnoteBody> bodies;
  for (const auto& element : elements) {
    // Copies the shared pointer, so a change made through it also shows in the element's own
    // contents.
    if (const auto* footnote = std::get_if<CreateFootnote>(&element.element)) bodies.push_back(footnote->contents);
  }
  return bodies;
}

}  // namespace vaxo_server_plugins::google_docs::helper::copy_content::requests::structural_element
