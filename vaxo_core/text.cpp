/*
 * Trims, folds, splits, decodes and repairs text given as string views. The functions keep no
 * state, and trim alone returns a view into the caller's buffer while the other text results are
 * new strings. Case folding and NFKC beyond ASCII go through ICU's UTF-16 strings and back to
 * UTF-8. The UTF-8 checks and the repair share one stepping function, so they agree on what a
 * well-formed sequence is.
 */
#include "vaxo_core/text.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <stdexcept>

#include "vaxo_core/hex.h"
#include "vaxo_json/utf8.h"

namespace vaxo_core {

// The result stays usable only as long as the buffer behind `text`. For " a b " start is 1 and end
// is 3, so three characters remain: "a b".
std::string_view trim(std::string_view text) {
  const char* ws = " \t\r\n\f\v";
  auto start = text.find_first_not_of(ws);
  if (start == std::string_view::npos) return {};
  auto end = text.find_last_not_of(ws);
  return text.substr(start, end - start + 1);
}

// Bytes from 0x80 up are left alone, so UTF-8 sequences survive and no locale plays a part.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The result may differ in byte length from the input. The root locale keeps it independent of the
// machine's settings.
std::string unicode_lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// One letter can become several: "ß" gives "SS".
std::string unicode_upper(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::string unicode_nfkc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  // ICU owns this shared instance, so it is not deleted here.
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  const icu::UnicodeString source =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // After a failed lookup `nfkc` must not be used; the source stands in until the check below
  // throws.
  icu::UnicodeString normalised = U_SUCCESS(status) ? nfkc->normalize(source, status) : source;
  if (U_FAILURE(status)) throw std::runtime_error("Unicode normalisation failed");
  std::string out;
  normalised.toUTF8String(out);
  return out;
}

// n separators give n + 1 pieces, empty ones included: "a,,b" gives "a", "", "b", and an empty
// text gives one empty piece.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto pos = text.find(separator, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view text, std::string_view suffix) {
  // The size check comes first because the unsigned subtraction would wrap for a suffix longer
  // than the text.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}


int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One pass, so decoded output is not decoded again: "%2541" gives "%41".
std::string percent_decode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
      // When either digit is bad only the "%" is copied and reading goes on right after it, so
      // "%%41" gives "%A".
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        // Skips the plus rule below, so an escaped "%2B" stays "+" in form encoding too.
        continue;
      }
    }
    out += (plus_as_space && c == '+') ? ' ' : c;
  }
  return out;
}

using vaxo_json::Utf8Step;
using vaxo_json::utf8_step;

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Step step = utf8_step(s, i);
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  const Utf8Step step = utf8_step(text, i);
  return step.valid ? step.length : 0;
}

// Appends to what `out` already holds. `bytes` must not point into `out`, whose buffer may move as
// it grows.
void append_repaired_utf8(std::string_view bytes, std::string& out) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Step step = utf8_step(bytes, i);
    if (step.valid) out.append(bytes.substr(i, step.length));
    else out += "\xEF\xBF\xBD";
    // An invalid step also advances by its own length, which is what turns one bad subpart into
    // one U+FFFD.
    i += step.length;
  }
}

std::string repair_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_repaired_utf8(text, out);
  return out;
}

}  // namespace vaxo_core
