#include "vaxo_server_plugins/github/gql/project.h"

#include "vaxo_server_plugins/github/gql/fragments/base.h"

namespace vaxo_server_plugins::github::gql::project {
namespace {

using fragments::member_or_null;
using fragments::object_or_empty;

Json copy_member(const Json& node, const char* key) { return member_or_null(node, key); }

// The map of one value node, or null when the node gives no value.
Json field_value_map(const Json& node) {
  if (!is_set(node)) return nullptr;
  const Json& name = member_or_null(object_or_empty(node, "field"), "name");
  if (!is_set(name)) return nullptr;
  Json map = vaxo_core::object_with_capacity(4);
  auto& obj = map.get_ref<Json::object_t&>();
  if (auto it = node.find("optionId"); it != node.end()) {
    obj.emplace_back("name", name);
    obj.emplace_back("value", member_or_null(node, "name"));
    obj.emplace_back("field_type", std::string(GQLProjectItemFieldSingleSelectValue::FIELD_TYPE));
    obj.emplace_back("option_id", *it);
  } else if (auto it = node.find("text"); it != node.end()) {
    obj.emplace_back("name", name);
    obj.emplace_back("value", *it);
    obj.emplace_back("field_type", std::string(GQLProjectItemFieldTextValue::FIELD_TYPE));
  } else if (auto it = node.find("date"); it != node.end()) {
    Json value = nullptr;
    if (it->is_string() && !it->get_ref<const std::string&>().empty())
      value = utc_designator_as_offset(it->get_ref<const std::string&>());
    else if (!it->is_null() && *it != "")
      value = *it;  // refused by the date kind's validation
    obj.emplace_back("name", name);
    obj.emplace_back("value", std::move(value));
    obj.emplace_back("field_type", std::string(GQLProjectItemFieldDateValue::FIELD_TYPE));
  } else if (auto it = node.find("number"); it != node.end()) {
    obj.emplace_back("name", name);
    obj.emplace_back("value", *it);
    obj.emplace_back("field_type", std::string(GQLProjectItemFieldNumberValue::FIELD_TYPE));
  } else {
    return nullptr;
  }
  return map;
}

}  // namespace

Json GQLProjectBasic::field_map(const Json& data) {
  if (!is_set(data)) return nullptr;
  Json map = vaxo_core::object_with_capacity(4);
  auto& obj = map.get_ref<Json::object_t&>();
  obj.emplace_back("id", copy_member(data, "id"));
  obj.emplace_back("number", copy_member(data, "number"));
  obj.emplace_back("title", copy_member(data, "title"));
  obj.emplace_back("url", copy_member(data, "url"));
  return map;
}

std::optional<GQLProjectBasic> GQLProjectBasic::from_dict(const Json& data) {
  if (!is_set(data)) return std::nullopt;
  return vaxo_model::parse<GQLProjectBasic>(field_map(data));
}

const std::string& field_value_name(const GQLProjectItemFieldValue& value) {
  return std::visit([](const auto& v) -> const std::string& { return v.name; }, value.as_variant());
}

Json GQLProjectItemBasic::field_map(const Json& data) {
  if (!is_set(data)) return nullptr;
  Json map = vaxo_core::object_with_capacity(5);
  auto& obj = map.get_ref<Json::object_t&>();
  obj.emplace_back("id", copy_member(data, "id"));
  obj.emplace_back("type", copy_member(data, "type"));
  obj.emplace_back("created_at", copy_member(data, "createdAt"));
  obj.emplace_back("updated_at", copy_member(data, "updatedAt"));
  Json values = Json::array();
  const Json& nodes = member_or_null(object_or_empty(data, "fieldValues"), "nodes");
  if (is_set(nodes)) {
    if (!nodes.is_array()) throw std::invalid_argument("Member 'nodes' of 'fieldValues' must be a JSON array");
    for (const Json& node : nodes) {
      Json value = field_value_map(node);
      if (!value.is_null()) values.push_back(std::move(value));
    }
  }
  obj.emplace_back("field_values", std::move(values));
  return map;
}

std::optional<GQLProjectItemBasic> GQLProjectItemBasic::from_dict(const Json& data) {
  if (!is_set(data)) return std::nullopt;
  return vaxo_model::parse<GQLProjectItemBasic>(field_map(data));
}

}  // namespace vaxo_server_plugins::github::gql::project
