/*
 * Fields sit in one vector in insertion order, and lookups scan it from the front through
 * iequals(). contains(), get() and value() all rest on find(), which stops at the first match,
 * while get_all() and erase() go through the whole vector. add() and set() store values as given;
 * sendable_field_value() is a separate test.
 */
#include "vaxo_http/headers.h"

#include <algorithm>

namespace vaxo_http {

namespace {
// ASCII letters only, whatever the locale: 'A' (65) becomes 'a' (97).
constexpr char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
}  // namespace

bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool sendable_field_value(std::string_view value) noexcept {
  // The explicit length 3 keeps the NUL in the searched set; without it the view would end before
  // it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return iequals(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(std::move(name), std::move(value));
    return;
  }
  it->first = std::move(name);
  it->second = std::move(value);
  // The first match keeps its place and later duplicates go. The comparison uses it->first because
  // `name` has been moved from.
  auto rest = std::remove_if(std::next(it), fields_.end(), [&](const Field& f) { return iequals(f.first, it->first); });
  fields_.erase(rest, fields_.end());
}

std::size_t Headers::erase(std::string_view name) {
  auto before = fields_.size();
  std::erase_if(fields_, [&](const Field& f) { return iequals(f.first, name); });
  return before - fields_.size();
}

// The pointer refers into fields_, so it holds only until the list changes; get() and value()
// return copies.
const std::string* Headers::find(std::string_view name) const noexcept {
  for (const auto& f : fields_) {
    if (iequals(f.first, name)) return &f.second;
  }
  return nullptr;
}

bool Headers::contains(std::string_view name) const noexcept { return find(name) != nullptr; }

std::optional<std::string> Headers::get(std::string_view name) const {
  if (const auto* v = find(name)) return *v;
  return std::nullopt;
}

std::string Headers::value(std::string_view name, std::string_view fallback) const {
  if (const auto* v = find(name)) return *v;
  return std::string(fallback);
}

std::vector<std::string> Headers::get_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (iequals(f.first, name)) out.push_back(f.second);
  }
  return out;
}

}  // namespace vaxo_http
