#pragma once
// Large JSON values read and written on several threads: a job's merge reads the results of
// many jobs at once, and a merge's answer of tens of megabytes is written once for the queue.
// Both give exactly what the one-thread forms give; small inputs stay on the calling thread.
#include <cstddef>
#include <functional>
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

// Runs task(i) for every i below `count` on up to `threads` threads, the calling one among them.
// The helper threads come from one budget for the whole process (one fewer than the CPUs it
// may use, cpus.h, at most 7, running at once across all callers), so a busy process starts no more; a caller that
// gets none does all the work itself. When tasks throw, the exception of the first failing task in index order is
// thrown once all have ended (the one the one-thread form would meet first); tasks after it are
// not started once it has failed. Every thread started is joined before this returns.
void run_on_threads(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& task);

}  // namespace vaxo_json
