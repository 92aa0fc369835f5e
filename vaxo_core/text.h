#pragma once
// Text helpers: trimming, ASCII and Unicode case folding, splitting, percent-decoding, UTF-8.
#include <string>
#include <string_view>
#include <vector>

namespace vaxo_core {

std::string_view trim(std::string_view text);
std::string ascii_lower(std::string_view text);
// Full Unicode lower-casing of UTF-8 text (root locale).
std::string unicode_lower(std::string_view text);
std::string unicode_upper(std::string_view text);
// Unicode compatibility normalisation (NFKC) of UTF-8 text; invalid bytes read as U+FFFD.
std::string unicode_nfkc(std::string_view text);
std::vector<std::string> split(std::string_view text, char separator);
bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);
// The program's percent decoder (its encoder is url_encode in url.h): decodes %XX escapes
// (malformed ones stay as they are); "+" becomes a space when asked (form encoding).
std::string percent_decode(std::string_view text, bool plus_as_space = false);
// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view text);
// Length of the well-formed UTF-8 sequence at text[i] (i < size), or 0.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);
// UTF-8 decoding that keeps well-formed sequences and puts one U+FFFD for every maximal
// invalid subpart (the "replace" error handling of common decoders).
void append_repaired_utf8(std::string_view bytes, std::string& out);
std::string repair_utf8(std::string_view text);

}  // namespace vaxo_core
