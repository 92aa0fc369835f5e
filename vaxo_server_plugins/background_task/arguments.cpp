#include "vaxo_server_plugins/background_task/arguments.h"

#include <stdexcept>

namespace vaxo_server_plugins::background_task {

using vaxo_core::Json;

const Json* job_argument(const Json& args, std::size_t position, const char* name) {
  if (args.is_array()) return position < args.size() ? &args[position] : nullptr;
  if (args.is_object()) {
    auto it = args.find(name);
    return it == args.end() ? nullptr : &*it;
  }
  throw std::invalid_argument("Job arguments must be a list or an object");
}

const Json& required_job_argument(const Json& args, std::size_t position, const char* name) {
  const Json* value = job_argument(args, position, name);
  if (value == nullptr) throw std::invalid_argument(std::string("Missing job argument: ") + name);
  return *value;
}

std::string required_text_argument(const Json& args, std::size_t position, const char* name) {
  const Json& value = required_job_argument(args, position, name);
  if (!value.is_string()) throw std::invalid_argument(std::string("Job argument must be text: ") + name);
  return value.get<std::string>();
}

bool flag_argument(const Json& value, const char* name) {
  if (!value.is_boolean()) throw std::invalid_argument(std::string("Job argument must be a boolean: ") + name);
  return value.get<bool>();
}

std::optional<std::vector<std::string>> text_list_argument(const Json& args, std::size_t position, const char* name) {
  const Json* value = job_argument(args, position, name);
  if (value == nullptr || value->is_null()) return std::nullopt;
  const auto refused = [name] {
    return std::invalid_argument(std::string("Job argument must be a list of texts: ") + name);
  };
  if (!value->is_array()) throw refused();
  std::vector<std::string> texts;
  texts.reserve(value->size());
  for (const Json& text : *value) {
    if (!text.is_string()) throw refused();
    texts.push_back(text.get<std::string>());
  }
  return texts;
}

}  // namespace vaxo_server_plugins::background_task
