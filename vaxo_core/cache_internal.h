#pragma once
// Shared by the cache implementations: the merge of unique texts into a stored JSON list.
#include <optional>
#include <string>
#include <vector>

namespace vaxo_core {

// The stored list (a JSON array of texts; anything else counts as empty) with `items` appended
// when not yet present, in order.
std::vector<std::string> merge_list_text(const std::optional<std::string>& current,
                                         const std::vector<std::string>& items);
// The stored form of a list: its one-line JSON text.
std::string list_to_text(const std::vector<std::string>& list);

}  // namespace vaxo_core
