#pragma once
// The indexes that keep the link pass (links.h) linear in the sizes of the Markdown and of the
// document, for what it asks again and again: which Markdown lines hold a link's whole text,
// which links show a given text, and which links' display texts a paragraph's text holds.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vaxo_server_plugins/google_docs/helper/markdown/links.h"

namespace vaxo_server_plugins::google_docs::helper::markdown {

// The end of the run of characters that are neither Unicode white space nor ")", from `from`:
// where a Markdown link's target ends.
std::size_t url_run_end(std::string_view text, std::size_t from);

// Which of a fixed set of texts (the needles) occur in a given text, and where first: one
// rolling-hash pass over the text per distinct needle length, each hit compared in full.
class TextFinder {
 public:
  explicit TextFinder(std::vector<std::string_view> needles);

  // (needle number, position of its first occurrence) of every needle `text` holds, each once,
  // in no particular order. An empty needle occurs at position 0 of any text. Not for use by
  // several threads at once.
  std::vector<std::pair<std::size_t, std::size_t>> find(std::string_view text) const;

 private:
  struct Length {
    std::size_t length = 0;
    std::uint64_t top_power = 0;  // base ^ (length - 1)
    std::unordered_multimap<std::uint64_t, std::size_t> needles;  // by hash
  };
  std::vector<std::string_view> needles_;
  std::vector<std::size_t> empty_needles_;
  std::vector<Length> lengths_;  // ascending
  std::uint64_t base_;
  mutable std::vector<std::uint32_t> seen_;  // the call that last found each needle
  mutable std::uint32_t call_ = 0;
};

// The link patterns arranged for the paragraph pass.
class LinkIndex {
 public:
  LinkIndex(std::string_view markdown_content, const LinkPatterns& link_patterns);

  const LinkPatterns& patterns() const { return patterns_; }
  // The Markdown's lines, split at "\n".
  const std::vector<std::string_view>& lines() const { return lines_; }
  // The links whose whole text the line holds, ascending.
  const std::vector<std::size_t>& links_of_line(std::size_t line) const;

  // The distinct display texts: their number of a text, none when no link shows it.
  std::optional<std::size_t> display_number(std::string_view text) const;
  std::string_view display(std::size_t display) const { return displays_[display]; }
  // The links showing a display text, ascending.
  const std::vector<std::size_t>& links_of_display(std::size_t display) const { return links_of_display_[display]; }
  // The lines holding the whole text of a link that shows the display text, ascending.
  const std::vector<std::size_t>& lines_of_display(std::size_t display) const { return lines_of_display_[display]; }
  // How many links show `display` and lead to `url`.
  std::size_t links_showing(std::size_t display, std::string_view url) const;
  std::size_t display_of_link(std::size_t link) const { return display_of_link_[link]; }
  // The display texts `text` holds, with the position of each one's first occurrence.
  std::vector<std::pair<std::size_t, std::size_t>> displays_in(std::string_view text) const {
    return finder_->find(text);
  }

  // Walks, upwards, the lines holding links that hold a given text.
  class LinesHolding {
   public:
    // The first such line at or after `from`; none when there is no more. `from` never
    // decreases from one call to the next.
    std::optional<std::size_t> next(std::size_t from);

   private:
    friend class LinkIndex;
    const LinkIndex* index_ = nullptr;
    std::string_view text_;
    const std::vector<std::uint32_t>* lines_ = nullptr;  // a superset, ascending; none: every line
    bool exact_ = false;                                  // every line of lines_ holds the text
    bool nowhere_ = false;
    std::size_t at_ = 0;
  };
  LinesHolding lines_holding(std::string_view text) const;

 private:
  void index_line(std::size_t line_number, std::string_view line);
  void index_pieces(std::size_t line_number, std::string_view line);

  const LinkPatterns& patterns_;
  std::vector<std::string_view> lines_;
  std::unordered_map<std::size_t, std::vector<std::size_t>> links_of_line_;  // only lines with links
  struct DisplayUrl {
    std::size_t display;
    std::string_view url;
    bool operator==(const DisplayUrl&) const = default;
  };
  struct DisplayUrlHash {
    std::size_t operator()(const DisplayUrl& key) const noexcept {
      return std::hash<std::string_view>()(key.url) * 31 + key.display;
    }
  };

  std::unordered_map<std::string_view, std::size_t> link_by_key_;
  std::unordered_set<std::size_t> key_lengths_;
  std::unordered_map<DisplayUrl, std::size_t, DisplayUrlHash> links_by_display_url_;
  std::vector<std::string_view> displays_;
  std::unordered_map<std::string_view, std::size_t> display_numbers_;
  std::vector<std::size_t> display_of_link_;
  std::vector<std::vector<std::size_t>> links_of_display_;
  std::vector<std::vector<std::size_t>> lines_of_display_;
  // Lines holding links, by each piece of one to four bytes they hold (the piece's bytes and its
  // length packed in the key), ascending.
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> lines_by_piece_;
  std::optional<TextFinder> finder_;
  std::vector<std::size_t> found_, opens_;  // scratch of index_line
};

}  // namespace vaxo_server_plugins::google_docs::helper::markdown
