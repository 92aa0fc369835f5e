#include "vaxo_server_plugins/github/entities/plain_record.h"

namespace vaxo_server_plugins::github::entities {
namespace {

void require_object(const Json& object, const char* key) {
  if (!object.is_object())
    throw std::invalid_argument(std::string("Cannot read '") + key + "' from a JSON " + object.type_name());
}

}  // namespace

void require_members(const Json& data, std::initializer_list<const char*> required, const char* record_name) {
  if (!data.is_object())
    throw std::invalid_argument(std::string(record_name) + " must be built from a JSON object, got " +
                                std::string(data.type_name()));
  std::string missing;
  for (const char* key : required) {
    if (data.contains(key)) continue;
    missing += (missing.empty() ? "'" : ", '") + std::string(key) + "'";
  }
  if (!missing.empty()) throw std::invalid_argument(std::string(record_name) + " is missing required fields: " + missing);
}

const Json& required_member(const Json& object, const char* key) {
  require_object(object, key);
  auto it = object.find(key);
  if (it == object.end()) throw std::invalid_argument(std::string("Missing required member '") + key + "'");
  return *it;
}

Json optional_member(const Json& object, const char* key) {
  require_object(object, key);
  auto it = object.find(key);
  return it == object.end() ? Json(nullptr) : *it;
}

}  // namespace vaxo_server_plugins::github::entities
