#pragma once
// Applying a request's response filters to answer data (a list of maps, or one map).
//
// A filter with a non-empty `root` path is a root filter: inside each item it prunes the array
// at that path to the elements that every filter of that root path accepts, and never removes an
// item. The other filters are regular: of a list of maps they keep the items that all of them
// accept, in order; they never change an item and are never applied to a single map. Root
// pruning comes first. A list holding any element that is not a map is returned without regular
// filtering. Data that is neither a list nor a map is returned unchanged.
#include <span>

#include "vaxo_server_plugins/common/filter/errors.h"
#include "vaxo_server_plugins/common/filter/matcher.h"
#include "vaxo_server_plugins/common/filter/models.h"

namespace vaxo_server_plugins::common::filter {

// Filters data the caller hands over: pruning happens in place and kept items are moved, so no
// item is copied. On a FilterValueError the data given is lost (the call has no result).
Json filter_items_by_custom_fields(Json&& items, std::span<const CustomFieldFilter> filters);

// Filters the caller's data without changing it: with root filters the data is copied once and
// the copy pruned; with regular filters only, only the kept items are copied.
Json filter_items_by_custom_fields(const Json& items, std::span<const CustomFieldFilter> filters);

}  // namespace vaxo_server_plugins::common::filter
