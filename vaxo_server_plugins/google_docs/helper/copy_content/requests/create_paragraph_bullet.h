#pragma once
// CreateParagraphBullet: a "createParagraphBullets" request making every paragraph that a span
// overlaps a list item. The Docs API takes each paragraph's leading tabs as its nesting level
// and deletes them.
#include <cstdint>
#include <string>

#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/base.h"

namespace vaxo_server_plugins::google_docs::helper::copy_content::requests {

// The bullet glyph preset of a list group given none (also the document resources' default).
inline constexpr const char* DEFAULT_BULLET_PRESET = "BULLET_DISC_CIRCLE_SQUARE";

// {"createParagraphBullets": {"bulletPreset": bullet_preset, "range": {index,
//  index + content_length, segment}}}.
class CreateParagraphBullet final : public BatchUpdateRequest {
 public:
  explicit CreateParagraphBullet(std::int64_t length, std::string bullet_preset = DEFAULT_BULLET_PRESET);

  std::int64_t length() const override;  // content_length
  vaxo_core::Json paste(std::int64_t index, const SegmentId& segment_id = std::nullopt) const override;

  std::int64_t content_length;
  std::string bullet_preset;
};

}  // namespace vaxo_server_plugins::google_docs::helper::copy_content::requests
