#pragma once
// The Ratcliff-Obershelp similarity of two texts ("gestalt pattern matching"): 2·M / T, with T
// the number of code points of both texts and M the code points of the matching blocks (the
// longest common block, then recursively the longest blocks to its left and to its right).
//
//   double r = vaxo_core::text_similarity("Octo Cat", "octocat");  // case-blind, 0.933...
//
// The ratio is not symmetric. Among longest blocks of equal length the one starting earliest in
// `a`, then earliest in `b`, is taken. When `b` has 200 code points or more, a code point that
// occurs in `b` more than (|b| / 100) + 1 times is "popular": blocks are sought free of popular
// code points, and the block found (an empty one sits at the start of both ranges) is then
// extended backwards and forwards over equal code points, popular ones included.
#include <string>
#include <string_view>

namespace vaxo_core {

// The ratio of two code-point sequences, from 0 to 1; 1.0 when both are empty.
double sequence_ratio(std::u32string_view a, std::u32string_view b);

// The code points of UTF-8 `text` after full Unicode lower-casing (root locale; "İ" becomes
// "i" + U+0307). Malformed UTF-8 bytes become U+FFFD.
std::u32string lowered_code_points(std::string_view text);

// sequence_ratio of the two UTF-8 texts, each lower-cased by lowered_code_points.
double text_similarity(std::string_view a, std::string_view b);

}  // namespace vaxo_core
