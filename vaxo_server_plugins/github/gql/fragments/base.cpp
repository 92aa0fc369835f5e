#include "vaxo_server_plugins/github/gql/fragments/base.h"

#include <stdexcept>

namespace vaxo_server_plugins::github::gql::fragments {
namespace {

const Json& null_json() {
  static const Json value = nullptr;
  return value;
}
const Json& empty_object() {
  static const Json value = Json::object();
  return value;
}

void require_object(const Json& node, const char* key) {
  if (!node.is_object())
    throw std::invalid_argument(std::string("Cannot read '") + key + "' from a JSON " + node.type_name());
}

}  // namespace

const Json& member_or_null(const Json& node, const char* key) {
  require_object(node, key);
  auto it = node.find(key);
  return it == node.end() ? null_json() : *it;
}

const Json& object_or_empty(const Json& node, const char* key) {
  require_object(node, key);
  auto it = node.find(key);
  if (it == node.end()) return empty_object();
  if (!it->is_object())
    throw std::invalid_argument(std::string("Member '") + key + "' must be a JSON object, got " + it->type_name());
  return *it;
}

void put_date(Json& map, const Json& node, const char* key, const char* field) {
  const Json& value = member_or_null(node, key);
  if (!is_set(value)) return;
  if (!value.is_string())
    throw std::invalid_argument(std::string("Member '") + key + "' must be date-time text, got " + value.type_name());
  const auto& text = value.get_ref<const std::string&>();
  if (text.find('Z') == std::string::npos) map[field] = text;
  else map[field] = utc_designator_as_offset(text);
}

}  // namespace vaxo_server_plugins::github::gql::fragments
