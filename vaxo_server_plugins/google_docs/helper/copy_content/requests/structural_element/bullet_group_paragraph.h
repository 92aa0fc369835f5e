#pragma once
// BulletGroupParagraph: a run of consecutive list paragraphs of one list.
//
// paste(index) gives three blocks: the insertions of every paragraph, each preceded by as many
// tab characters as its nesting level; one "createParagraphBullets" over the whole inserted
// span, tabs included (the Docs API reads the tabs as nesting levels and deletes them); then
// each paragraph's style and text styles at the places the content takes once the tabs are
// gone. Style requests whose style map is empty are left out, and a group left without
// paragraphs pastes nothing (no bullet request over an empty range).
//
// Example: A (4 units, level 0), B (4 units, level 1), C (6 units, level 0) at 10: insert A at
// 10, one tab at 14, B at 15, C at 19; bullets over [10, 25); A's paragraph and text styles
// over [10, 14), B's over [14, 18), C's over [18, 24). length() is 14.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/structural_element/paragraph.h"

namespace vaxo_server_plugins::google_docs::helper::copy_content::requests::structural_element {

// A paragraph and its nesting level (0 for the outermost level).
using BulletGroupEntry = std::pair<Paragraph, std::int64_t>;

class BulletGroupParagraph final : public StructuralElement {
 public:
  // An absent or empty preset becomes DEFAULT_BULLET_PRESET.
  explicit BulletGroupParagraph(std::vector<BulletGroupEntry> elements,
                                std::optional<std::string> bullet_preset = std::nullopt);

  // The sum of the paragraphs' lengths; the tabs are deleted by the bullet request and do not
  // count.
  std::int64_t length() const override;
  // Take the first (last) paragraph out of the group, dropping its nesting level.
  // Throw std::out_of_range on an empty group, which stays as it is.
  Paragraph remove_first_paragraph();
  Paragraph remove_last_paragraph();
  RequestList paste(std::int64_t index, const SegmentId& segment_id = std::nullopt) const override;
  // Its paragraphs' footnote bodies, in pair order.
  std::vector<FootnoteBody> get_footnotes_post_requests() const override;

  std::vector<BulletGroupEntry> elements;
  std::string bullet_preset;

 private:
  // The "insertText" of `nesting_level` tabs at `elements_index`, and its length.
  static std::pair<vaxo_core::Json, std::int64_t> _create_nesting_tab_request(std::int64_t nesting_level,
                                                                             std::int64_t elements_index,
                                                                             const SegmentId& segment_id);
};

}  // namespace vaxo_server_plugins::google_docs::helper::copy_content::requests::structural_element
