/*
 * Turns a stored span length and glyph preset into a bullet request at whatever index paste() is
 * given.
 */
#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/create_paragraph_bullet.h"

#include <utility>

namespace vaxo_server_plugins::google_docs::helper::copy_content::requests {

CreateParagraphBullet::CreateParagraphBullet(std::int64_t length, std::string bullet_preset)
    : content_length(length), bullet_preset(std::move(bullet_preset)) {}

std::int64_t CreateParagraphBullet::length() const { return content_length; }

vaxo_core::Json CreateParagraphBullet::paste(std::int64_t index, const SegmentId& segment_id) const {
  vaxo_core::Json body = vaxo_core::object_with_capacity(2);
  body["bulletPreset"] = bullet_preset;
  // The length is fixed at construction and the end is exclusive: 15 units pasted at 10 cover [10,
  // 25). The caller's length must therefore already count any nesting tabs in the span.
  body["range"] = range_map(index, index + length(), segment_id);
  vaxo_core::Json request = vaxo_core::object_with_capacity(1);
  request["createParagraphBullets"] = std::move(body);
  return request;
}

}  // namespace vaxo_server_plugins::google_docs::helper::copy_content::requests
