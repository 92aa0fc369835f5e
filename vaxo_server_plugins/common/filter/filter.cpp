#include "vaxo_server_plugins/common/filter/filter.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace vaxo_server_plugins::common::filter {

namespace {

// The filters of one root path, in the order of the request, with the path split once.
struct RootGroup {
  const std::string* path_text;
  DotPath path;
  std::vector<CompiledFilter> filters;
};

struct Prepared {
  std::vector<RootGroup> groups;         // in the order each root path first occurs
  std::vector<CompiledFilter> regular;  // filters whose root path is none or empty
};

Prepared prepare(std::span<const CustomFieldFilter> filters) {
  Prepared prepared;
  for (const CustomFieldFilter& filter : filters) {
    const std::optional<std::string>& root = filter.root_path();
    if (!root || root->empty()) {
      prepared.regular.emplace_back(filter);
      continue;
    }
    RootGroup* group = nullptr;
    for (RootGroup& g : prepared.groups) {
      if (*g.path_text == *root) {
        group = &g;
        break;
      }
    }
    if (group == nullptr) group = &prepared.groups.emplace_back(RootGroup{&*root, DotPath(*root), {}});
    group->filters.emplace_back(filter);
  }
  return prepared;
}

bool accepted_by_all(const Json& element, const std::vector<CompiledFilter>& filters) {
  for (const CompiledFilter& filter : filters) {
    if (!filter(element)) return false;
  }
  return true;
}

// Keeps, in order, the elements that are maps and that every filter accepts.
void filter_array_elements(Json::array_t& array, const std::vector<CompiledFilter>& filters) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < array.size(); ++i) {
    if (!array[i].is_object() || !accepted_by_all(array[i], filters)) continue;
    if (kept != i) array[kept] = std::move(array[i]);
    ++kept;
  }
  array.erase(array.begin() + static_cast<std::ptrdiff_t>(kept), array.end());
}

// Walks the segments from `item`; the list at the last segment is pruned, a list met before the
// end carries the rest of the path into each of its map elements.
void apply_nested_array_filter(Json& item, std::span<const std::string> segments,
                               const std::vector<CompiledFilter>& filters) {
  Json* current = &item;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (!current->is_object()) return;
    Json* value = get_value(*current, segments[i]);
    if (value == nullptr) return;
    if (value->is_array()) {
      auto& array = value->get_ref<Json::array_t&>();
      if (i + 1 == segments.size()) {
        filter_array_elements(array, filters);
      } else {
        for (Json& element : array) {
          if (element.is_object()) apply_nested_array_filter(element, segments.subspan(i + 1), filters);
        }
      }
      return;
    }
    current = value;
  }
}

void apply_root_groups(Json& item, const std::vector<RootGroup>& groups) {
  for (const RootGroup& group : groups) apply_nested_array_filter(item, group.path.segments(), group.filters);
}

// Prunes in place: the item itself when it is a map, else every map element of the list.
void apply_root_filters_to_items(Json& items, const std::vector<RootGroup>& groups) {
  if (items.is_object()) {
    apply_root_groups(items, groups);
    return;
  }
  for (Json& element : items.get_ref<Json::array_t&>()) {
    if (element.is_object()) apply_root_groups(element, groups);
  }
}

// The positions of the items that every regular filter accepts, filter by filter over the whole
// list; none when an element that is not a map is met (the list then stays unfiltered).
std::optional<std::vector<std::size_t>> select_items(const Json::array_t& items,
                                                     const std::vector<CompiledFilter>& filters) {
  std::vector<std::size_t> kept;
  const CompiledFilter& first = filters.front();
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!items[i].is_object()) return std::nullopt;
    if (first(items[i])) kept.push_back(i);
  }
  for (std::size_t f = 1; f < filters.size() && !kept.empty(); ++f) {
    std::size_t count = 0;
    for (const std::size_t index : kept) {
      if (filters[f](items[index])) kept[count++] = index;
    }
    kept.resize(count);
  }
  return kept;
}

}  // namespace

Json filter_items_by_custom_fields(Json&& items, std::span<const CustomFieldFilter> filters) {
  if (filters.empty() || !(items.is_object() || items.is_array())) return std::move(items);
  const Prepared prepared = prepare(filters);
  if (!prepared.groups.empty()) apply_root_filters_to_items(items, prepared.groups);
  if (items.is_object() || prepared.regular.empty()) return std::move(items);

  auto& array = items.get_ref<Json::array_t&>();
  const auto kept = select_items(array, prepared.regular);
  if (!kept) return std::move(items);
  for (std::size_t j = 0; j < kept->size(); ++j) {
    if ((*kept)[j] != j) array[j] = std::move(array[(*kept)[j]]);
  }
  array.erase(array.begin() + static_cast<std::ptrdiff_t>(kept->size()), array.end());
  return std::move(items);
}

Json filter_items_by_custom_fields(const Json& items, std::span<const CustomFieldFilter> filters) {
  if (filters.empty() || !(items.is_object() || items.is_array())) return items;
  const bool has_root = std::any_of(filters.begin(), filters.end(), [](const CustomFieldFilter& f) {
    const auto& root = f.root_path();
    return root && !root->empty();
  });
  if (has_root || items.is_object()) return filter_items_by_custom_fields(Json(items), filters);

  // Regular filters only: judge the caller's items and copy the ones kept.
  const Prepared prepared = prepare(filters);
  const auto& array = items.get_ref<const Json::array_t&>();
  const auto kept = select_items(array, prepared.regular);
  if (!kept) return items;
  Json out = Json::array();
  auto& out_array = out.get_ref<Json::array_t&>();
  out_array.reserve(kept->size());
  for (const std::size_t index : *kept) out_array.push_back(array[index]);
  return out;
}

}  // namespace vaxo_server_plugins::common::filter
