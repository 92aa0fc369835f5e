/*
 * Reads and writes values inside nested JSON maps by walking a dotted path one key at a time.
 * Reading stops at the first key that yields nothing and reports a null pointer, so callers get a
 * pointer into the item itself and not a copy. Writing walks the same segments but creates the
 * maps that are missing on its way.
 */
#include "vaxo_server_plugins/common/filter/dot_path.h"

#include <utility>

namespace vaxo_server_plugins::common::filter {

namespace {

// Calls fn(segment) for each segment of `path`, split at every "."; stops when fn returns false.
template <typename Fn>
void for_each_segment(std::string_view path, Fn&& fn) {
  // "a.b" gives "a" and "b", "a." gives "a" and an empty segment, and an empty path still gives
  // one empty segment.
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = path.find('.', start);
    const std::string_view segment =
        dot == std::string_view::npos ? path.substr(start) : path.substr(start, dot - start);
    if (!fn(segment, dot == std::string_view::npos)) return;
    if (dot == std::string_view::npos) return;
    start = dot + 1;
  }
}

}  // namespace

DotPath::DotPath(std::string_view path) : text_(path) {
  for_each_segment(path, [this](std::string_view segment, bool) {
    segments_.emplace_back(segment);
    return true;
  });
}

const Json* get_value(const Json& obj, std::string_view key) noexcept {
  if (!obj.is_object()) return nullptr;
  const Json* value = find_member(obj.get_ref<const Json::object_t&>(), key);
  return (value == nullptr || value->is_null()) ? nullptr : value;
}

Json* get_value(Json& obj, std::string_view key) noexcept {
  // Casting const away is sound because the object came in as non-const.
  return const_cast<Json*>(get_value(std::as_const(obj), key));
}

const Json* get_field_value(const Json& item, const DotPath& path) noexcept {
  const Json* current = &item;
  for (const std::string& segment : path.segments()) {
    current = get_value(*current, segment);
    if (current == nullptr) return nullptr;
  }
  // A default-constructed path has no segments, so the item itself is the result and its null
  // check happens only here.
  return current->is_null() ? nullptr : current;
}

const Json* get_field_value(const Json& item, std::string_view field_name) noexcept {
  const Json* current = &item;
  for_each_segment(field_name, [&current](std::string_view segment, bool) {
    current = get_value(*current, segment);
    return current != nullptr;
  });
  return (current == nullptr || current->is_null()) ? nullptr : current;
}

void set_field_value(Json& item, std::string_view field_name, Json value) {
  Json* current = &item;
  for_each_segment(field_name, [&](std::string_view segment, bool last) {
    // A blocked walk cannot leave half-made maps behind: once a key was missing, what follows is a
    // new empty map, so this test can fail only before anything was added.
    if (!current->is_object()) {
      current = nullptr;
      return false;
    }
    auto& map = current->get_ref<Json::object_t&>();
    auto it = map.find(segment);
    if (last) {
      if (it == map.end()) {
        map.emplace(std::string(segment), std::move(value));
      } else {
        it->second = std::move(value);
      }
      return false;
    }
    if (it == map.end()) {
      it = map.emplace(std::string(segment), Json::object()).first;
    }
    current = &it->second;
    return true;
  });
}

}  // namespace vaxo_server_plugins::common::filter
