/*
 * Measures how alike two texts are by adding up their matching blocks. text_similarity lower-cases
 * both texts into code points, and sequence_ratio hands them to a Matcher, which finds the longest
 * common block and then searches what is left on both sides of it. The Matcher reuses two table
 * rows from one search to the next, so a search first clears the part it reads.
 */
#include "vaxo_core/similarity.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstddef>
#include <unordered_map>
#include <vector>

namespace vaxo_core {

namespace {

// A block of `size` equal code points at a[i] and b[j].
struct Block {
  std::size_t i;
  std::size_t j;
  std::size_t size;
};

// Half-open ranges still to be searched: a from alo up to ahi, b from blo up to bhi.
struct Ranges {
  std::size_t alo, ahi, blo, bhi;
};

class Matcher {
 public:
  Matcher(std::u32string_view a, std::u32string_view b)
      : a_(a), b_(b), row_(b.size() + 1, 0), previous_(b.size() + 1, 0), popular_(b.size(), false) {
    if (b.size() >= 200) mark_popular();
  }

  // The number of code points in all matching blocks.
  std::size_t matched() {
    std::size_t total = 0;
    // A stack of ranges takes the place of recursion, so long texts cannot exhaust the call stack.
    // For "octo cat" and "octocat" the first block is "octo" (4); the rest, 4 to 8 and 4 to 7,
    // gives "cat" (3), 7 in all.
    std::vector<Ranges> pending{{0, a_.size(), 0, b_.size()}};
    while (!pending.empty()) {
      const Ranges r = pending.back();
      pending.pop_back();
      const Block block = longest_block(r);
      if (block.size == 0) continue;
      total += block.size;
      // A side is searched only when both texts have something left there.
      if (r.alo < block.i && r.blo < block.j) pending.push_back({r.alo, block.i, r.blo, block.j});
      if (block.i + block.size < r.ahi && block.j + block.size < r.bhi) {
        pending.push_back({block.i + block.size, r.ahi, block.j + block.size, r.bhi});
      }
    }
    return total;
  }

 private:
  void mark_popular() {
    std::unordered_map<char32_t, std::size_t> counts;
    for (char32_t c : b_) ++counts[c];
    // Integer division: 200 code points give a limit of 3, so a fourth occurrence makes a code
    // point popular.
    const std::size_t limit = b_.size() / 100 + 1;
    for (std::size_t j = 0; j < b_.size(); ++j) popular_[j] = counts[b_[j]] > limit;
  }

  // The longest block free of popular code points within the ranges (earliest in a, then in b),
  // extended over equal code points at both ends.
  Block longest_block(const Ranges& r) {
    Block best{r.alo, r.blo, 0};
    // previous_[j + 1]: length of the common run ending at a[i - 1] and b[j].
    std::fill(previous_.begin() + static_cast<std::ptrdiff_t>(r.blo),
              previous_.begin() + static_cast<std::ptrdiff_t>(r.bhi) + 1, 0);
    row_[r.blo] = 0;
    for (std::size_t i = r.alo; i < r.ahi; ++i) {
      const char32_t c = a_[i];
      for (std::size_t j = r.blo; j < r.bhi; ++j) {
        const std::size_t k = (b_[j] == c && !popular_[j]) ? previous_[j] + 1 : 0;
        row_[j + 1] = k;
        // Strictly greater keeps the earliest of equally long blocks. A run of 4 ending at i = 3,
        // j = 3 starts at 3 + 1 - 4 = 0 in both.
        if (k > best.size) best = Block{i + 1 - k, j + 1 - k, k};
      }
      std::swap(row_, previous_);
      // The cell left of the range stays 0, so no run reaches back before blo.
      previous_[r.blo] = 0;
    }
    // An empty block sits at the start of both ranges, so it can grow only forwards, in the loop
    // below.
    while (best.i > r.alo && best.j > r.blo && a_[best.i - 1] == b_[best.j - 1]) {
      --best.i;
      --best.j;
      ++best.size;
    }
    while (best.i + best.size < r.ahi && best.j + best.size < r.bhi && a_[best.i + best.size] == b_[best.j + best.size]) {
      ++best.size;
    }
    return best;
  }

  // Views of the caller's text, which must outlive the Matcher.
  std::u32string_view a_;
  std::u32string_view b_;
  std::vector<std::size_t> row_;
  std::vector<std::size_t> previous_;
  std::vector<bool> popular_;
};

}  // namespace

double sequence_ratio(std::u32string_view a, std::u32string_view b) {
  const std::size_t total = a.size() + b.size();
  // Avoids dividing 0 by 0; when just one text is empty, the ratio is 0.
  if (total == 0) return 1.0;
  const std::size_t matched = Matcher(a, b).matched();
  // Each matched code point is present in both texts and so counts twice: 7 matched of 8 + 7 gives
  // 14 / 15.
  return 2.0 * static_cast<double>(matched) / static_cast<double>(total);
}

std::u32string lowered_code_points(std::string_view text) {
  // ASCII lower-cases to ASCII under the full mapping: no need for ICU.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::u32string out(text.size(), U'\0');
    std::transform(text.begin(), text.end(), out.begin(), [](char c) {
      return static_cast<char32_t>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return out;
  }
  icu::UnicodeString lowered =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  lowered.toLower(icu::Locale::getRoot());
  std::u32string out;
  out.reserve(static_cast<std::size_t>(lowered.length()));
  // ICU stores UTF-16; moveIndex32 steps over a surrogate pair as a whole, so a character beyond
  // U+FFFF gives one code point.
  for (int32_t at = 0; at < lowered.length(); at = lowered.moveIndex32(at, 1)) {
    out.push_back(static_cast<char32_t>(lowered.char32At(at)));
  }
  return out;
}

double text_similarity(std::string_view a, std::string_view b) {
  return sequence_ratio(lowered_code_points(a), lowered_code_points(b));
}

}  // namespace vaxo_core
