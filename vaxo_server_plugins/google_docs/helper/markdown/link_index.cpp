#include "vaxo_server_plugins/google_docs/helper/markdown/link_index.h"

#include <string.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "vaxo_core/time_limit.h"
#include "vaxo_server_plugins/google_docs/helper/markdown/code_points.h"

namespace vaxo_server_plugins::google_docs::helper::markdown {

namespace {

constexpr std::size_t kNone = std::string_view::npos;

// Arithmetic modulo the prime 2^61 - 1: hashes that crafted text cannot make collide at will.
constexpr std::uint64_t kModulus = (std::uint64_t{1} << 61) - 1;

__extension__ typedef unsigned __int128 Wide;  // GCC's and Clang's 128-bit integer

std::uint64_t multiply(std::uint64_t a, std::uint64_t b) {
  const Wide product = static_cast<Wide>(a) * b;
  std::uint64_t sum = static_cast<std::uint64_t>(product & kModulus) + static_cast<std::uint64_t>(product >> 61);
  if (sum >= kModulus) sum -= kModulus;
  return sum;
}
std::uint64_t add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum >= kModulus ? sum - kModulus : sum;
}
std::uint64_t subtract(std::uint64_t a, std::uint64_t b) { return a >= b ? a - b : a + kModulus - b; }
std::uint64_t value(char c) { return static_cast<unsigned char>(c) + 1u; }

std::uint64_t random_base() {
  std::random_device device;
  std::uniform_int_distribution<std::uint64_t> pick(1u << 20, kModulus - 1);
  return pick(device);
}

}  // namespace

std::size_t url_run_end(std::string_view text, std::size_t from) {
  // An invalid byte stands for U+FFFD, which the class admits.
  return code_points_end(text, from, [](UChar32 c) { return c != ')' && (c < 0 || !u_isUWhiteSpace(c)); });
}

// ---- TextFinder ------------------------------------------------------------------------------

TextFinder::TextFinder(std::vector<std::string_view> needles)
    : needles_(std::move(needles)), base_(random_base()), seen_(needles_.size(), 0) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < needles_.size(); ++i) {
    if (needles_[i].empty()) {
      empty_needles_.push_back(i);
    } else {
      order.push_back(i);
    }
  }
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return needles_[a].size() < needles_[b].size(); });
  for (std::size_t i : order) {
    const std::string_view needle = needles_[i];
    if (lengths_.empty() || lengths_.back().length != needle.size()) {
      Length length;
      length.length = needle.size();
      length.top_power = 1;
      for (std::size_t k = 1; k < needle.size(); ++k) length.top_power = multiply(length.top_power, base_);
      lengths_.push_back(std::move(length));
    }
    std::uint64_t hash = 0;
    for (char c : needle) hash = add(multiply(hash, base_), value(c));
    lengths_.back().needles.emplace(hash, i);
  }
}

std::vector<std::pair<std::size_t, std::size_t>> TextFinder::find(std::string_view text) const {
  std::vector<std::pair<std::size_t, std::size_t>> found;
  for (std::size_t i : empty_needles_) found.emplace_back(i, 0);
  if (++call_ == 0) {  // the counter went round: forget every earlier call
    std::fill(seen_.begin(), seen_.end(), 0);
    call_ = 1;
  }
  for (const Length& length : lengths_) {
    if (length.length > text.size()) break;
    std::uint64_t hash = 0;
    for (std::size_t k = 0; k < length.length; ++k) hash = add(multiply(hash, base_), value(text[k]));
    for (std::size_t at = 0;; ++at) {
      auto [first, last] = length.needles.equal_range(hash);
      for (; first != last; ++first) {
        const std::size_t needle = first->second;
        if (seen_[needle] == call_) continue;
        if (std::memcmp(text.data() + at, needles_[needle].data(), length.length) != 0) continue;
        seen_[needle] = call_;
        found.emplace_back(needle, at);
      }
      if (at + length.length >= text.size()) break;
      hash = subtract(hash, multiply(value(text[at]), length.top_power));
      hash = add(multiply(hash, base_), value(text[at + length.length]));
    }
  }
  return found;
}

// ---- LinkIndex -------------------------------------------------------------------------------

LinkIndex::LinkIndex(std::string_view markdown_content, const LinkPatterns& link_patterns) : patterns_(link_patterns) {
  for (std::size_t start = 0;;) {
    const std::size_t end = markdown_content.find('\n', start);
    lines_.push_back(markdown_content.substr(start, end == kNone ? kNone : end - start));
    if (end == kNone) break;
    start = end + 1;
  }
  display_of_link_.reserve(patterns_.size());
  for (std::size_t link = 0; link < patterns_.size(); ++link) {
    const LinkPattern& pattern = patterns_[link];
    link_by_key_.emplace(pattern.key, link);
    key_lengths_.insert(pattern.key.size());
    auto [it, added] = display_numbers_.emplace(pattern.display_text, displays_.size());
    if (added) {
      displays_.push_back(pattern.display_text);
      links_of_display_.emplace_back();
    }
    display_of_link_.push_back(it->second);
    links_of_display_[it->second].push_back(link);
    ++links_by_display_url_[DisplayUrl{it->second, pattern.url}];
  }
  lines_of_display_.resize(displays_.size());
  finder_.emplace(displays_);
  if (patterns_.empty()) return;
  for (std::size_t line = 0; line < lines_.size(); ++line) {
    if (line % 1024 == 0) vaxo_core::check_soft_time_limit();
    index_line(line, lines_[line]);
  }
}

const std::vector<std::size_t>& LinkIndex::links_of_line(std::size_t line) const {
  static const std::vector<std::size_t> none;
  auto it = links_of_line_.find(line);
  return it == links_of_line_.end() ? none : it->second;
}

std::optional<std::size_t> LinkIndex::display_number(std::string_view text) const {
  auto it = display_numbers_.find(text);
  if (it == display_numbers_.end()) return std::nullopt;
  return it->second;
}

std::size_t LinkIndex::links_showing(std::size_t display, std::string_view url) const {
  auto it = links_by_display_url_.find(DisplayUrl{display, url});
  return it == links_by_display_url_.end() ? 0 : it->second;
}

// Every link's whole text that stands in `line`: every text shaped like a link, wherever it
// starts (also inside another link, which the collecting scan passes over), looked up among the
// keys. Each shape ends at a place fixed by its start ("[^\]]*" at the first "]", a target at the
// end of its run, "[^"]+" at the first quote, "[^<]*" at the first "<"), so one pass finds them.
void LinkIndex::index_line(std::size_t line_number, std::string_view line) {
  found_.clear();
  const auto look_up = [&](std::size_t from, std::size_t end) {
    if (!key_lengths_.contains(end - from)) return;
    auto it = link_by_key_.find(line.substr(from, end - from));
    if (it != link_by_key_.end()) found_.push_back(it->second);
  };

  // "[display](target)": every "[" since the last "]" ends its display at the next "]".
  opens_.clear();
  std::size_t run_from = kNone;
  std::size_t run_to = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '[') {
      opens_.push_back(i);
      continue;
    }
    if (line[i] != ']') continue;
    const std::size_t close = i;
    std::size_t end = kNone;
    if (!opens_.empty() && close + 1 < line.size() && line[close + 1] == '(') {
      const std::string_view target = line.substr(close + 2);
      const std::size_t prefix = target.starts_with("https://") ? 8
                                 : target.starts_with("http://") ? 7
                                 : target.starts_with("www.")    ? 4
                                                                 : 0;
      if (prefix > 0) {
        const std::size_t from = close + 2 + prefix;
        // A start inside the last run scanned ends where it ended.
        if (run_from == kNone || from < run_from || from > run_to) {
          run_from = from;
          run_to = url_run_end(line, from);
        }
        if (run_to > from && run_to < line.size() && line[run_to] == ')') end = run_to + 1;
      }
    }
    if (end != kNone) {
      for (std::size_t open : opens_) look_up(open, end);
    }
    opens_.clear();
  }

  // <a href="url">display</a>
  constexpr std::string_view kAnchorStart = "<a href=\"";
  std::size_t quote_from = 0, quote_at = kNone;  // the first '"' at or after quote_from
  std::size_t angle_from = 0, angle_at = kNone;  // the first '<' at or after angle_from
  bool quote_known = false, angle_known = false;
  for (std::size_t at = line.find(kAnchorStart); at != kNone; at = line.find(kAnchorStart, at + 1)) {
    const std::size_t url_from = at + kAnchorStart.size();
    if (!quote_known || url_from < quote_from || (quote_at != kNone && quote_at < url_from)) {
      quote_from = url_from;
      quote_at = line.find('"', url_from);
      quote_known = true;
    }
    if (quote_at == kNone) break;  // no later start has a closing quote either
    if (quote_at == url_from || quote_at + 1 >= line.size() || line[quote_at + 1] != '>') continue;
    const std::size_t display_from = quote_at + 2;
    if (!angle_known || display_from < angle_from || (angle_at != kNone && angle_at < display_from)) {
      angle_from = display_from;
      angle_at = line.find('<', display_from);
      angle_known = true;
    }
    if (angle_at == kNone) break;
    if (line.substr(angle_at, 4) == "</a>") look_up(at, angle_at + 4);
  }

  if (found_.empty()) return;
  std::sort(found_.begin(), found_.end());
  found_.erase(std::unique(found_.begin(), found_.end()), found_.end());
  for (std::size_t link : found_) {
    auto& lines = lines_of_display_[display_of_link_[link]];
    if (lines.empty() || lines.back() != line_number) lines.push_back(line_number);
  }
  links_of_line_.emplace(line_number, found_);
  index_pieces(line_number, line);
}

namespace {

// A piece of one to four bytes as a key: its bytes and its length.
std::uint64_t piece_key(std::string_view piece) {
  std::uint64_t key = 0;
  for (char c : piece) key = (key << 8) | static_cast<unsigned char>(c);
  return key | (std::uint64_t{piece.size()} << 32);
}

}  // namespace

void LinkIndex::index_pieces(std::size_t line_number, std::string_view line) {
  const auto number = static_cast<std::uint32_t>(line_number);
  for (std::size_t at = 0; at < line.size(); ++at) {
    for (std::size_t length = 1; length <= 4 && at + length <= line.size(); ++length) {
      auto& lines = lines_by_piece_[piece_key(line.substr(at, length))];
      if (lines.empty() || lines.back() != number) lines.push_back(number);
    }
  }
}

LinkIndex::LinesHolding LinkIndex::lines_holding(std::string_view text) const {
  LinesHolding holding;
  holding.index_ = this;
  holding.text_ = text;
  if (text.empty()) return holding;  // every line holds it
  // Up to four bytes the text is a piece itself; a longer one is looked for among the lines
  // holding its rarest four-byte piece.
  const std::size_t length = std::min<std::size_t>(text.size(), 4);
  const std::vector<std::uint32_t>* rarest = nullptr;
  for (std::size_t at = 0; at + length <= text.size(); ++at) {
    auto it = lines_by_piece_.find(piece_key(text.substr(at, length)));
    if (it == lines_by_piece_.end()) {
      holding.nowhere_ = true;
      return holding;
    }
    if (rarest == nullptr || it->second.size() < rarest->size()) rarest = &it->second;
  }
  holding.lines_ = rarest;
  holding.exact_ = text.size() <= 4;
  return holding;
}

std::optional<std::size_t> LinkIndex::LinesHolding::next(std::size_t from) {
  if (nowhere_) return std::nullopt;
  if (lines_ == nullptr) return from;
  auto it = std::lower_bound(lines_->begin() + static_cast<std::ptrdiff_t>(at_), lines_->end(), from);
  for (; it != lines_->end(); ++it) {
    const std::string_view line = index_->lines_[*it];
    if (exact_ || ::memmem(line.data(), line.size(), text_.data(), text_.size()) != nullptr) break;
  }
  at_ = static_cast<std::size_t>(it - lines_->begin());
  if (it == lines_->end()) {
    nowhere_ = true;
    return std::nullopt;
  }
  return *it;
}

}  // namespace vaxo_server_plugins::google_docs::helper::markdown
