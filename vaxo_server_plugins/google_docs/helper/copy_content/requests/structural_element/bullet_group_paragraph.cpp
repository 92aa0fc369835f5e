/*
 * Recreates a list by inserting all its text, turning the whole span into bullets and then styling
 * it. It walks the paragraphs' elements itself instead of calling Paragraph::paste(), whose styles
 * would come before the bullet request and at indices that ignore the tabs. Two running indices
 * keep the positions before and after tab removal apart.
 */
#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/structural_element/bullet_group_paragraph.h"

#include <stdexcept>
#include <utility>

#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/create_paragraph_bullet.h"
#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/insert_text.h"

namespace vaxo_server_plugins::google_docs::helper::copy_content::requests::structural_element {

BulletGroupParagraph::BulletGroupParagraph(std::vector<BulletGroupEntry> elements,
                                           std::optional<std::string> bullet_preset)
    : elements(std::move(elements)),
      bullet_preset(bullet_preset && !bullet_preset->empty() ? std::move(*bullet_preset)
                                                             : std::string(DEFAULT_BULLET_PRESET)) {}

std::int64_t BulletGroupParagraph::length() const {
  std::int64_t total = 0;
  for (const auto& [paragraph, nesting_level] : elements) total += paragraph.length();
  return total;
}

Paragraph BulletGroupParagraph::remove_first_paragraph() {
  if (elements.empty()) throw std::out_of_range("pop from empty list");
  // Moved out before the erase, which destroys the entry; the nesting level goes with it.
  Paragraph paragraph = std::move(elements.front().first);
  elements.erase(elements.begin());
  return paragraph;
}

Paragraph BulletGroupParagraph::remove_last_paragraph() {
  if (elements.empty()) throw std::out_of_range("pop from empty list");
  Paragraph paragraph = std::move(elements.back().first);
  elements.pop_back();
  return paragraph;
}

std::pair<vaxo_core::Json, std::int64_t> BulletGroupParagraph::_create_nesting_tab_request(
    std::int64_t nesting_level, std::int64_t elements_index, const SegmentId& segment_id) {
  // Each tab is one unit, so the returned length equals the level. The cast needs a level that is
  // not negative; paste() calls this only for levels above 0.
  const InsertText tabs(std::string(static_cast<std::size_t>(nesting_level), '\t'));
  return {tabs.paste(elements_index, segment_id), tabs.length()};
}

RequestList BulletGroupParagraph::paste(std::int64_t index, const SegmentId& segment_id) const {
  // A group that the seams emptied has nothing to number; a bullet request over an empty
  // range would only be refused.
  if (elements.empty()) return {};
  RequestList insertions;
  RequestList styles;
  std::int64_t elements_index = index;  // every unit inserted, tabs included
  std::int64_t style_index = index;     // the same units once the bullets have deleted the tabs
  for (const auto& [paragraph, nesting_level] : elements) {
    // Only the insertion index moves past the tabs. A lone 4-unit paragraph at level 2, pasted at
    // 10, has tabs at 10 and text at 12; the bullets cover [10, 16) and its styles [10, 14).
    if (nesting_level > 0) {
      auto [tab_request, tab_length] = _create_nesting_tab_request(nesting_level, elements_index, segment_id);
      insertions.push_back(std::move(tab_request));
      elements_index += tab_length;
    }
    // The style is absent once prevent_update_paragraph_style() has run, so presence is tested
    // before emptiness.
    if (paragraph.style && !paragraph.style->style.empty()) {
      styles.push_back(paragraph.style->paste(style_index, segment_id));
    }
    for (const auto& element : paragraph.elements) {
      const BatchUpdateRequest& insertion = element.get_element();
      const UpdateTextStyle& text_style = element.get_style();
      insertions.push_back(insertion.paste(elements_index, segment_id));
      if (!text_style.style.empty()) styles.push_back(text_style.paste(style_index, segment_id));
      // The insertion index follows the insertion's length, the style index the text style's. The
      // two must be equal for each element, or every later style in the group shifts.
      elements_index += insertion.length();
      style_index += text_style.length();
    }
  }
  RequestList result;
  result.reserve(insertions.size() + 1 + styles.size());
  for (auto& request : insertions) result.push_back(std::move(request));
  // Must stand between the two blocks: the insertions assume that the tabs are still there, the
  // styles that they are gone.
  result.push_back(CreateParagraphBullet(elements_index - index, bullet_preset).paste(index, segment_id));
  for (auto& request : styles) result.push_back(std::move(request));
  return result;
}

std::vector<FootnoteBody> BulletGroupParagraph::get_footnotes_post_requests() const {
  std::vector<FootnoteBody> bodies;
  for (const auto& [paragraph, nesting_level] : elements) {
    // Paragraph by paragraph, then element by element, the same walk as paste(), so bodies line up
    // with the footnote requests. Moving a pointer here leaves the paragraph's own share in place.
    for (auto& body : paragraph.get_footnotes_post_requests()) bodies.push_back(std::move(body));
  }
  return bodies;
}

}  // namespace vaxo_server_plugins::google_docs::helper::copy_content::requests::structural_element
