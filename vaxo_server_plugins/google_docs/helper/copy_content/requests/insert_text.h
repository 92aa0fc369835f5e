#pragma once
// InsertText: an "insertText" request of a run of text, and the UTF-16 measures of UTF-8 text
// that every Docs index rests on.
#include <cstdint>
#include <string>
#include <string_view>

#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/base.h"

namespace vaxo_server_plugins::google_docs::helper::copy_content::requests {

// The largest code point that UTF-16 writes as a single code unit.
inline constexpr std::uint32_t MAXIMUM_NON_SURROGATE_VALUE = 0xFFFF;

// Number of UTF-16 code units of UTF-8 `text`: one per code point, one more per code point
// above U+FFFF. A three-byte surrogate code point (as in CESU text) counts 1.
std::int64_t utf16_length(std::string_view text);

// The part of UTF-8 `text` that starts `offset` UTF-16 units in and spans `length` units: the
// cut of a text run to a copy range. Cuts fall on whole characters: a character is taken when
// its first unit lies inside [offset, offset + length), so a boundary inside a surrogate pair
// leaves the pair out at the start and keeps it whole at the end (the result is then one unit
// longer than `length`), and two adjacent ranges share no character and lose none. A negative
// offset counts as 0; a length of 0 or less gives "".
std::string utf16_slice(std::string_view text, std::int64_t offset, std::int64_t length);

// {"insertText": {"text": text, "location": {"index", "segmentId"}}}.
class InsertText final : public BatchUpdateRequest {
 public:
  explicit InsertText(std::string text);

  // The text's length in UTF-16 code units: its code points plus its surrogate pairs.
  std::int64_t length() const override;
  vaxo_core::Json paste(std::int64_t index, const SegmentId& segment_id = std::nullopt) const override;
  // Code points of `text` above MAXIMUM_NON_SURROGATE_VALUE (each written as a surrogate pair).
  std::int64_t get_utf16_surrogate_pairs() const;

  std::string text;  // UTF-8, sent unchanged
};

}  // namespace vaxo_server_plugins::google_docs::helper::copy_content::requests
