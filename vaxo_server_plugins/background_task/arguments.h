#pragma once
// Reading a job's arguments, which come as a JSON array in parameter order or as an object by
// parameter name. The readers throw std::invalid_argument naming the argument.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "vaxo_core/json.h"

namespace vaxo_server_plugins::background_task {

// The argument at `position` of an array, or under `name` of an object; null when it is not
// given. Throws std::invalid_argument when `args` is neither an array nor an object.
const vaxo_core::Json* job_argument(const vaxo_core::Json& args, std::size_t position, const char* name);
// The same; throws "Missing job argument: <name>" when it is not given.
const vaxo_core::Json& required_job_argument(const vaxo_core::Json& args, std::size_t position, const char* name);
// A required text argument; throws "Job argument must be text: <name>" for another kind.
std::string required_text_argument(const vaxo_core::Json& args, std::size_t position, const char* name);
// A boolean value; throws "Job argument must be a boolean: <name>" for another kind.
bool flag_argument(const vaxo_core::Json& value, const char* name);
// An argument that is a list of texts, or none when it is not given or null; throws "Job
// argument must be a list of texts: <name>" for another kind.
std::optional<std::vector<std::string>> text_list_argument(const vaxo_core::Json& args, std::size_t position,
                                                           const char* name);

}  // namespace vaxo_server_plugins::background_task
