/*
 * Collects validation errors within fixed bounds, so that hostile or huge input cannot make the
 * report grow without limit. Each error passes through ErrorList::add, which shortens its location
 * and message, or merely counts it once the list is full. to_json and summary then give the listed
 * errors and a closing note on how many were left out.
 */
#include "vaxo_model/errors.h"

#include "vaxo_json/utf8.h"

namespace vaxo_model {

namespace detail {

// Cuts between whole UTF-8 characters and counts the mark within the limit. With limit 8, 5 bytes
// remain for text: after four ASCII letters a two-byte character would reach 6, so the cut stays
// at 4. A limit below 3 still yields the mark.
std::string clip_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  constexpr std::string_view kMark = "...";
  const std::size_t keep = limit > kMark.size() ? limit - kMark.size() : 0;
  std::size_t cut = 0;
  while (cut < text.size()) {
    const std::size_t next = cut + vaxo_json::utf8_step(text, cut).length;
    if (next > keep) break;
    cut = next;
  }
  std::string out(text.substr(0, cut));
  out += kMark;
  return out;
}

}  // namespace detail

namespace {

using Json = nlohmann::ordered_json;

// The location within its bounds; one already within them is left as it is.
void bound_location(Json& loc) {
  if (!loc.is_array()) loc = Json::array({loc});
  const std::size_t n = loc.size();
  // The extra one is for the mark: swapping a single part for "..." would save nothing.
  bool within = n <= kLocationHead + kLocationTail + 1;
  for (std::size_t i = 0; within && i < n; ++i)
    if (loc[i].is_string() && loc[i].get_ref<const std::string&>().size() > kMaxKeyBytes) within = false;
  if (within) return;
  Json out = Json::array();
  for (std::size_t i = 0; i < n; ++i) {
    if (!detail::location_part_kept(i, n)) {
      // Pushes the mark once for the whole dropped run, at its first index.
      if (i == kLocationHead) out.push_back("...");
      continue;
    }
    Json& part = loc[i];
    if (part.is_string()) out.push_back(detail::clip_text(part.get_ref<const std::string&>(), kMaxKeyBytes));
    else out.push_back(std::move(part));
  }
  loc = std::move(out);
}

std::string unlisted_text(std::size_t n) {
  return std::to_string(n) + " more validation error" + (n == 1 ? " was" : "s were") + " not listed";
}

}  // namespace

void ErrorList::add(ErrorDetail error) {
  if (full()) {
    ++unlisted_;
    return;
  }
  bound_location(error.loc);
  if (error.msg.size() > kMaxMessageBytes) error.msg = detail::clip_text(error.msg, kMaxMessageBytes);
  listed_.push_back(std::move(error));
}

void ErrorList::append(ErrorList other) {
  for (auto& e : other.listed_) add(std::move(e));
  // Adds what `other` had itself left out; add() has counted those that did not fit here. With
  // room for 1, an `other` of 3 listed and 2 unlisted adds 1 to the list and 4 to the count.
  unlisted_ += other.unlisted_;
}

Json ErrorList::to_json() const {
  Json out = Json::array();
  for (const auto& e : listed_) out.push_back(e.to_json());
  // The note has the shape of an ordinary error with an empty location, so readers of the array
  // need no special case.
  if (unlisted_ > 0) out.push_back(ErrorDetail{Json::array(), unlisted_text(unlisted_), "too_many_errors"}.to_json());
  return out;
}

std::string ErrorList::summary() const {
  const std::size_t n = size();
  std::string s = std::to_string(n) + " validation error" + (n == 1 ? "" : "s");
  for (const auto& e : listed_) {
    s += '\n';
    bool first = true;
    for (const auto& p : e.loc) {
      if (!first) s += '.';
      first = false;
      // Text parts go in without quotes and others as JSON, so ["items", 0, "name"] reads
      // items.0.name.
      s += p.is_string() ? p.get_ref<const std::string&>() : p.dump();
    }
    s += ": ";
    s += e.msg;
  }
  if (unlisted_ > 0) s += "\n" + unlisted_text(unlisted_);
  return s;
}

}  // namespace vaxo_model
