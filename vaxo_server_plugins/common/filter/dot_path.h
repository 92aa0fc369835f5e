#pragma once
// Dot-path reader: fields of answer data are named by paths of map keys such as "creator.age".
// A path is split at every "." (no escape; empty segments name the empty key); each segment is
// one exact, case-sensitive key lookup; lists are never indexed by position.
#include <string>
#include <string_view>
#include <vector>

#include "vaxo_server_plugins/common/filter/models.h"

namespace vaxo_server_plugins::common::filter {

// A dot path split once, to be read against many items.
class DotPath {
 public:
  DotPath() = default;
  explicit DotPath(std::string_view path);

  const std::string& text() const noexcept { return text_; }
  const std::vector<std::string>& segments() const noexcept { return segments_; }

 private:
  std::string text_;
  std::vector<std::string> segments_;
};

// The member under `key` of a map (exact, case-sensitive), or nullptr; no key is allocated.
inline const Json* find_member(const Json::object_t& map, std::string_view key) noexcept {
  for (const auto& member : map) {
    if (member.first == key) return &member.second;
  }
  return nullptr;
}

// The value of one segment: the value under `key` when `obj` is a map holding it, else nullptr.
// A present null also yields nullptr: a missing key and a null are not told apart.
const Json* get_value(const Json& obj, std::string_view key) noexcept;
Json* get_value(Json& obj, std::string_view key) noexcept;

// The value at the path from `item`, or nullptr (missing key, null, a non-map on the way).
// A field that holds a list yields the whole list.
const Json* get_field_value(const Json& item, const DotPath& path) noexcept;
const Json* get_field_value(const Json& item, std::string_view field_name) noexcept;

// Writes `value` at the path: a missing key on the way gets a new empty map; a value on the way
// that is not a map ends the operation with nothing written.
void set_field_value(Json& item, std::string_view field_name, Json value);

}  // namespace vaxo_server_plugins::common::filter
