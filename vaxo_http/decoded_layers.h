#pragma once
// The texts the secret scrubber (secrets.h) decodes a text into, layer by layer until nothing
// more changes, so that a secret quoted under any composition of escapes is found.
//
// The matcher reads each character of a secret in one layer of JSON or HTML escapes or in
// percent escapes encoded any number of times; a quote escaped in several layers of different
// families ("\u0025" for the "%" of an escape, "&amp;#37;", "%5Cu0025", base64 of any of these)
// is read by decoding the text until nothing more changes: each layer decodes one layer of
// every escape family ("%XX", "%uXXXX", JSON's "\x" and "\uXXXX", HTML's references) or the runs
// of base64 digits, and the matcher looks at each. A layer shrinks its text (every escape is
// longer than what it stands for, base64 three quarters of its digits; a "%" encoded many times
// over is decoded whole), a text whose escapes all stand for what the matcher reads in them
// already ("\"", "\n", a byte of UTF-8) makes none, and no text goes deeper than
// kMaxDecodeLayers nor beyond a budget of bytes linear in the original text, so a hostile text
// costs linear time whatever its shape. Each layer keeps where each of its bytes came from, so
// a match in it is replaced where it stands in the original text.
#include <cstddef>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "vaxo_core/time_limit.h"

namespace vaxo_http::decoded_layers {

// Text bytes scanned between two looks at the call's deadline.
inline constexpr std::size_t kDeadlineCheckBytes = 1u << 20;
// The deepest layer of decoding looked at.
inline constexpr unsigned kMaxDecodeLayers = 8;
// What all layers of one text may hold together beyond kMaxDecodeLayers times the text.
inline constexpr std::size_t kDecodeSlackBytes = 64u << 10;

// Checks the thread's soft time limit at every kDeadlineCheckBytes bytes scanned by the matcher
// and the decoders together, so short texts never wait on a clock.
class ScrubClock {
 public:
  // `at` bytes into the text being scanned.
  void reached(std::size_t at) {
    if (done_ + at >= next_) {
      vaxo_core::check_soft_time_limit();
      next_ = done_ + at + kDeadlineCheckBytes;
    }
  }
  // A text of `bytes` bytes scanned to its end.
  void passed(std::size_t bytes) { done_ += bytes; }

 private:
  std::size_t done_ = 0;
  std::size_t next_ = kDeadlineCheckBytes;
};

struct LayerMap;  // decoded_layers.cpp

// Where the places of one decoded layer stand in the original text.
class LayerPlaces {
 public:
  LayerPlaces(const std::vector<LayerMap>& maps, std::size_t map) : maps_(maps), map_(map) {}
  // Where [start, end) of the layer (start < end) stands in the original text: the escapes and
  // groups of base64 digits that gave its bytes, whole.
  std::pair<std::size_t, std::size_t> in_original_text(std::size_t start, std::size_t end) const;

 private:
  const std::vector<LayerMap>& maps_;
  std::size_t map_;
};

// Calls look(layer, places) for each text decoded from `text` (not for `text` itself), the
// deepest layer of escapes first, at most kMaxDecodeLayers deep and kMaxDecodeLayers times
// `text` (and kDecodeSlackBytes) in all. Throws vaxo_core::SoftTimeLimitExceeded past the
// thread's soft time limit (checked through `clock`).
void for_each_layer(std::string_view text, ScrubClock& clock,
                    const std::function<void(std::string_view layer, const LayerPlaces& places)>& look);

}  // namespace vaxo_http::decoded_layers
