#pragma once
// Large JSON values read and written on several threads: a job's merge reads the results of
// many jobs at once, and a merge's answer of tens of megabytes is written once for the queue.
// Both give exactly what the one-thread forms give; small inputs stay on the calling thread.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "vaxo_json/parse.h"

namespace vaxo_json {

// `parse(text, max_depth)`: the same value or the same error. A large text whose bulk is one
// array of sizeable elements (a search's records, a table's rows) has those elements read on
// several threads.
Json parse_large(std::string_view text, std::size_t max_depth = kMaxDepth);

// Each text as parse_or_discarded gives it, in order.
std::vector<Json> parse_each_or_discarded(const std::vector<std::string_view>& texts,
                                          std::size_t max_depth = kMaxDepth);

// `value.dump(-1, ' ', false, errors)`, byte for byte (with the strict default, the same
// type_error for text that is not UTF-8); the elements of long arrays are written on several
// threads.
std::string dump(const Json& value, Json::error_handler_t errors = Json::error_handler_t::strict);
// The same text appended to `out`.
void dump(const Json& value, std::string& out, Json::error_handler_t errors = Json::error_handler_t::strict);

}  // namespace vaxo_json
