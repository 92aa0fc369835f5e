#pragma once
// Validation failures of records: the failing fields with their location, message and kind.
// The HTTP layer answers them 422 {"detail": [...]}, the MCP layer as a tool error, both from
// the one bounded list below.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vaxo_model {

struct ErrorDetail {
  nlohmann::ordered_json loc = nlohmann::ordered_json::array();  // e.g. ["body", "max_results"]
  std::string msg;                                               // e.g. "Field required"
  std::string type;                                              // e.g. "missing"
  nlohmann::ordered_json to_json() const {
    return {{"loc", loc}, {"msg", msg}, {"type", type}};
  }
};

// What one error may hold of the input it quotes: a location keeps its first
// kLocationHead parts and its last kLocationTail, with one "..." part between; a longer key or
// quoted value (kMaxKeyBytes) and message (kMaxMessageBytes) keep their first whole characters
// and end in "...", within the same number of bytes.
inline constexpr std::size_t kLocationHead = 16;
inline constexpr std::size_t kLocationTail = 15;
inline constexpr std::size_t kMaxKeyBytes = 128;
inline constexpr std::size_t kMaxMessageBytes = 1024;

namespace detail {
// `text` when it has at most `limit` bytes; else its first whole characters followed by "...",
// at most `limit` bytes in all (so clipping twice changes nothing).
std::string clip_text(std::string_view text, std::size_t limit);
// Whether part `i` of a location of `n` parts is kept (the "..." part stands at kLocationHead).
inline bool location_part_kept(std::size_t i, std::size_t n) {
  return n <= kLocationHead + kLocationTail + 1 || i < kLocationHead || i >= n - kLocationTail;
}
}  // namespace detail

// The errors of one validation, in the order they were found. The first `room` (at most
// kMaxListed) are kept with their details, each within the bounds above; the others are only
// counted, so a list of a million wrong items costs no more memory than a hundred. Its JSON
// form lists the kept ones and, when some were not kept, one more entry of the same shape
// ({"loc": [], "msg": "<n> more validation errors were not listed", "type": "too_many_errors"}).
class ErrorList {
 public:
  static constexpr std::size_t kMaxListed = 100;

  explicit ErrorList(std::size_t room = kMaxListed) : room_(room < kMaxListed ? room : kMaxListed) {}
  explicit ErrorList(std::vector<ErrorDetail> errors) {
    for (auto& e : errors) add(std::move(e));
  }

  // Kept (within the bounds) while there is room, else counted.
  void add(ErrorDetail error);
  // One more error, not kept: for a list that is full().
  void count() noexcept { ++unlisted_; }
  // The other list's errors after these, by the same rule.
  void append(ErrorList other);

  bool full() const noexcept { return listed_.size() >= room_; }
  // How many more errors would be kept.
  std::size_t room_left() const noexcept { return room_ - listed_.size(); }
  // Every error added, kept or counted.
  std::size_t size() const noexcept { return listed_.size() + unlisted_; }
  bool empty() const noexcept { return size() == 0; }
  const std::vector<ErrorDetail>& listed() const noexcept { return listed_; }
  std::size_t unlisted() const noexcept { return unlisted_; }

  nlohmann::ordered_json to_json() const;
  // "<n> validation error(s)" and a line "<loc joined by .>: <msg>" per kept error, then one
  // line for those not kept.
  std::string summary() const;

 private:
  std::size_t room_ = kMaxListed;
  std::vector<ErrorDetail> listed_;
  std::size_t unlisted_ = 0;
};

class ValidationError : public std::runtime_error {
 public:
  explicit ValidationError(ErrorList errors) : std::runtime_error(errors.summary()), errors_(std::move(errors)) {}
  explicit ValidationError(std::vector<ErrorDetail> errors) : ValidationError(ErrorList(std::move(errors))) {}
  // The kept errors (list().unlisted() more were counted).
  const std::vector<ErrorDetail>& errors() const noexcept { return errors_.listed(); }
  const ErrorList& list() const noexcept { return errors_; }
  nlohmann::ordered_json to_json() const { return errors_.to_json(); }

 private:
  ErrorList errors_;
};

}  // namespace vaxo_model
