/*
 * Measures and cuts UTF-8 text in UTF-16 units by looking at lead bytes alone, without decoding
 * code points. The insertion request takes its length from the same measure, so the indices of
 * whatever follows the text agree with it.
 */
#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/insert_text.h"

#include <utility>

namespace vaxo_server_plugins::google_docs::helper::copy_content::requests {

namespace {

// Continuation bytes have the form 10xxxxxx; skipping them makes each character count once, at its
// lead byte.
bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }
// A lead byte of a four-byte sequence: a code point above MAXIMUM_NON_SURROGATE_VALUE.
bool is_supplementary_lead(unsigned char byte) { return byte >= 0xF0; }

}  // namespace

std::int64_t utf16_length(std::string_view text) {
  std::int64_t units = 0;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (!is_continuation(byte)) units += is_supplementary_lead(byte) ? 2 : 1;
  }
  return units;
}

std::string utf16_slice(std::string_view text, std::int64_t offset, std::int64_t length) {
  if (length <= 0) return {};
  if (offset < 0) offset = 0;
  const std::int64_t end = offset + length;
  // Both ends default to the end of the text, so a range reaching past it is cut there.
  std::size_t from = text.size();
  std::size_t to = text.size();
  std::int64_t unit = 0;  // the first unit of the character at byte i
  bool started = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (is_continuation(byte)) continue;
    // Tested before the end: as `end` exceeds `offset`, `from` is set by the time `to` is, and `to
    // - from` cannot wrap. With a one-unit letter, a pair and another letter, offset 1 and length
    // 1 give the whole pair; offset 2 and length 1 give "".
    if (!started && unit >= offset) {
      from = i;
      started = true;
    }
    if (unit >= end) {
      to = i;
      break;
    }
    unit += is_supplementary_lead(byte) ? 2 : 1;
  }
  if (!started) return {};
  return std::string(text.substr(from, to - from));
}

InsertText::InsertText(std::string text) : text(std::move(text)) {}

std::int64_t InsertText::length() const { return utf16_length(text); }

std::int64_t InsertText::get_utf16_surrogate_pairs() const {
  std::int64_t pairs = 0;
  for (char c : text) pairs += is_supplementary_lead(static_cast<unsigned char>(c)) ? 1 : 0;
  return pairs;
}

vaxo_core::Json InsertText::paste(std::int64_t index, const SegmentId& segment_id) const {
  vaxo_core::Json body = vaxo_core::object_with_capacity(2);
  body["text"] = text;
  body["location"] = location_map(index, segment_id);
  vaxo_core::Json request = vaxo_core::object_with_capacity(1);
  request["insertText"] = std::move(body);
  return request;
}

}  // namespace vaxo_server_plugins::google_docs::helper::copy_content::requests
