#include "vaxo_server_plugins/github/entities/project.h"

#include "vaxo_core/logging.h"
#include "vaxo_server_plugins/github/gql/fragments/base.h"
#include "vaxo_server_plugins/github/helper/common.h"
#include "vaxo_server_plugins/github/http/cursor_meta.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace vaxo_server_plugins::github::entities {
namespace {

using vaxo_core::Json;
using gql::fragments::member_or_null;
using gql::fragments::object_or_empty;
namespace gp = gql::project;

const std::shared_ptr<spdlog::logger>& project_logger() {
  static const auto logger = vaxo_core::get_logger("vaxo_server_plugins.github.entities.project");
  return logger;
}

Json member_or(const Json& data, const char* key, Json fallback) {
  auto it = data.find(key);
  return it == data.end() ? std::move(fallback) : *it;
}

// The `key` of every node under `connection` → nodes; a node without `key` fails.
Json node_values(const Json& data, const char* connection, const char* key) {
  Json out = Json::array();
  auto it = data.find(connection);
  if (it == data.end()) return out;
  if (!it->is_object())
    throw std::invalid_argument(std::string("Member '") + connection + "' must be a JSON object, got " + it->type_name());
  auto nodes = it->find("nodes");
  if (nodes == it->end()) return out;
  if (!nodes->is_array())
    throw std::invalid_argument(std::string("Member 'nodes' of '") + connection + "' must be a JSON array");
  for (const Json& node : *nodes) {
    if (!node.is_object()) throw std::invalid_argument(std::string("A node of '") + connection + "' must be a JSON object");
    auto value = node.find(key);
    if (value == node.end()) throw std::invalid_argument(std::string("Missing required member '") + key + "'");
    out.push_back(*value);
  }
  return out;
}

// The `key` of a set object member, else null.
Json nested_text(const Json& data, const char* member, const char* key) {
  auto it = data.find(member);
  if (it == data.end() || !is_set(*it)) return nullptr;
  if (!it->is_object()) throw std::invalid_argument(std::string("Member '") + member + "' must be a JSON object");
  return member_or(*it, key, nullptr);
}

Json content_map_from_github(const Json& data) {
  Json map = vaxo_core::object_with_capacity(9);
  auto& obj = map.get_ref<Json::object_t&>();
  if (!is_set(data)) {
    obj.emplace_back("title", "");
    return map;
  }
  if (!data.is_object()) throw std::invalid_argument(std::string("Content must be a JSON object, got ") + data.type_name());
  Json labels = node_values(data, "labels", "name");
  Json assignees = node_values(data, "assignees", "login");
  obj.emplace_back("title", member_or(data, "title", ""));
  obj.emplace_back("body", member_or(data, "body", ""));
  obj.emplace_back("number", member_or(data, "number", nullptr));
  Json state = member_or(data, "issueState", nullptr);
  if (state.is_null() || state == "") state = member_or(data, "prState", nullptr);
  obj.emplace_back("state", std::move(state));
  obj.emplace_back("url", member_or(data, "url", nullptr));
  obj.emplace_back("labels", std::move(labels));
  obj.emplace_back("assignees", std::move(assignees));
  obj.emplace_back("milestone", nested_text(data, "milestone", "title"));
  obj.emplace_back("repository", nested_text(data, "repository", "name"));
  return map;
}

Json content_map_from_dict(const Json& data) {
  if (!data.is_object()) throw std::invalid_argument(std::string("Content must be a JSON object, got ") + data.type_name());
  Json map = vaxo_core::object_with_capacity(9);
  auto& obj = map.get_ref<Json::object_t&>();
  obj.emplace_back("title", member_or(data, "title", ""));
  obj.emplace_back("body", member_or(data, "body", ""));
  for (const char* key : {"number", "state", "url"}) obj.emplace_back(key, member_or(data, key, nullptr));
  for (const char* key : {"labels", "assignees"}) {
    Json list = member_or(data, key, nullptr);
    obj.emplace_back(key, list.is_null() ? Json::array() : std::move(list));
  }
  for (const char* key : {"milestone", "repository"}) obj.emplace_back(key, member_or(data, key, nullptr));
  return map;
}

bool is_empty_text_or_null(const Json& v) { return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()); }

Json date_value(const Json& raw) {
  if (is_empty_text_or_null(raw)) return nullptr;
  auto parsed = helper::parse_date(raw);
  return parsed ? Json(vaxo_core::isoformat(*parsed)) : Json(nullptr);
}

Json value_entry(const Json& name, Json value, std::string_view field_type) {
  Json entry = vaxo_core::object_with_capacity(4);
  auto& obj = entry.get_ref<Json::object_t&>();
  obj.emplace_back("name", name);
  obj.emplace_back("value", std::move(value));
  obj.emplace_back("field_type", std::string(field_type));
  return entry;
}

// Python's str() of a JSON value, for log lines.
std::string text_form(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_float()) return vaxo_core::python_float_repr(v.get<double>());
  return v.dump();
}

// A number value as a floating-point number: numbers as they are, text read as a decimal number.
std::optional<double> as_number(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return std::nullopt;
  const std::string& s = v.get_ref<const std::string&>();
  const char* begin = s.c_str();
  while (*begin == ' ' || *begin == '\t' || *begin == '\n') ++begin;
  if (*begin == '\0') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  double d = std::strtod(begin, &end);
  if (end == begin) return std::nullopt;
  while (*end == ' ' || *end == '\t' || *end == '\n') ++end;
  if (*end != '\0') return std::nullopt;
  if (errno == ERANGE && std::isinf(d)) return d;
  return d;
}

}  // namespace

Content Content::from_github(const Json& data) { return vaxo_model::parse<Content>(content_map_from_github(data)); }

Content Content::from_dict(const Json& data) { return vaxo_model::parse<Content>(content_map_from_dict(data)); }

ProjectItem ProjectItem::from_github(const Json& data) {
  Json title = "";
  Json status = "";
  Json values = Json::array();
  const Json& nodes = member_or_null(object_or_empty(data, "fieldValues"), "nodes");
  if (is_set(nodes)) {
    if (!nodes.is_array()) throw std::invalid_argument("Member 'nodes' of 'fieldValues' must be a JSON array");
    for (const Json& node : nodes) {
      if (!is_set(node)) continue;
      const Json& name = member_or_null(object_or_empty(node, "field"), "name");
      if (is_empty_text_or_null(name)) continue;
      if (name == "Title" && node.contains("text")) title = node["text"];
      else if (name == "Status" && node.contains("name")) status = node["name"];
      if (auto it = node.find("optionId"); it != node.end()) {
        Json entry = value_entry(name, member_or_null(node, "name"), gp::GQLProjectItemFieldSingleSelectValue::FIELD_TYPE);
        entry["option_id"] = *it;
        values.push_back(std::move(entry));
      } else if (auto it = node.find("text"); it != node.end()) {
        values.push_back(value_entry(name, *it, gp::GQLProjectItemFieldTextValue::FIELD_TYPE));
      } else if (auto it = node.find("date"); it != node.end()) {
        values.push_back(value_entry(name, date_value(*it), gp::GQLProjectItemFieldDateValue::FIELD_TYPE));
      } else if (auto it = node.find("number"); it != node.end()) {
        values.push_back(value_entry(name, *it, gp::GQLProjectItemFieldNumberValue::FIELD_TYPE));
      }
    }
  }
  Json map = vaxo_core::object_with_capacity(8);
  auto& obj = map.get_ref<Json::object_t&>();
  obj.emplace_back("id", member_or(data, "id", ""));
  obj.emplace_back("type", member_or(data, "type", ""));
  obj.emplace_back("title", std::move(title));
  obj.emplace_back("status", std::move(status));
  obj.emplace_back("content", content_map_from_github(member_or(data, "content", Json::object())));
  obj.emplace_back("field_values", std::move(values));
  obj.emplace_back("created_at", member_or(data, "createdAt", ""));
  obj.emplace_back("updated_at", member_or(data, "updatedAt", ""));
  return vaxo_model::parse<ProjectItem>(map);
}

ProjectItem ProjectItem::from_dict(const Json& data) {
  if (!data.is_object()) throw std::invalid_argument(std::string("ProjectItem must be a JSON object, got ") + data.type_name());
  Json values = Json::array();
  const Json entries = member_or(data, "field_values", Json::array());
  if (!entries.is_array()) throw std::invalid_argument("Member 'field_values' must be a JSON array");
  for (const Json& entry : entries) {
    if (!is_set(entry)) continue;
    if (!entry.is_object()) throw std::invalid_argument("A field value must be a JSON object");
    const Json name = member_or(entry, "name", nullptr);
    if (is_empty_text_or_null(name)) continue;
    const Json kind = member_or(entry, "field_type", nullptr);
    const Json value = member_or(entry, "value", nullptr);
    if (kind == gp::GQLProjectItemFieldSingleSelectValue::FIELD_TYPE) {
      Json item = value_entry(name, value, gp::GQLProjectItemFieldSingleSelectValue::FIELD_TYPE);
      item["option_id"] = member_or(entry, "option_id", nullptr);
      values.push_back(std::move(item));
    } else if (kind == gp::GQLProjectItemFieldDateValue::FIELD_TYPE) {
      values.push_back(value_entry(name, date_value(value), gp::GQLProjectItemFieldDateValue::FIELD_TYPE));
    } else if (kind == gp::GQLProjectItemFieldNumberValue::FIELD_TYPE) {
      std::optional<double> number;
      if (!value.is_null()) number = as_number(value);
      if (!value.is_null() && !number) {
        project_logger()->warn("Failed to convert number value for field: {}. Value: {}", text_form(name),
                               text_form(value));
        continue;
      }
      values.push_back(value_entry(name, number ? Json(*number) : Json(nullptr),
                                   gp::GQLProjectItemFieldNumberValue::FIELD_TYPE));
    } else if (kind == gp::GQLProjectItemFieldTextValue::FIELD_TYPE) {
      values.push_back(value_entry(name, value, gp::GQLProjectItemFieldTextValue::FIELD_TYPE));
    } else {
      project_logger()->warn("Unsupported field type: {} for field: {}", text_form(kind), text_form(name));
    }
  }
  Json map = vaxo_core::object_with_capacity(8);
  auto& obj = map.get_ref<Json::object_t&>();
  for (const char* key : {"id", "type", "title", "status"}) obj.emplace_back(key, member_or(data, key, ""));
  obj.emplace_back("content", content_map_from_dict(member_or(data, "content", Json::object())));
  obj.emplace_back("field_values", std::move(values));
  for (const char* key : {"created_at", "updated_at"}) obj.emplace_back(key, member_or(data, key, ""));
  return vaxo_model::parse<ProjectItem>(map);
}

Json ProjectItem::model_dump(const vaxo_model::DumpOptions& options) const {
  Json out = vaxo_model::dump(*this, options);
  out["field_values"] = vaxo_model::dump(field_values);
  return out;
}

ProjectListResponse ProjectListResponse::from_dict(const Json& data, std::int64_t per_page, std::int64_t page) {
  ProjectListResponse response;
  response.meta.page = page;
  response.meta.limit = per_page;
  if (data.is_null() || (data.is_array() && data.empty())) return response;
  if (!data.is_array()) throw std::invalid_argument(std::string("Projects must be a JSON array, got ") + data.type_name());

  std::vector<Project> formatted;
  formatted.reserve(data.size());
  auto login_of = [](const Json& entry, const char* key) -> Json {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_object()) return "";
    auto login = it->find("login");
    return login == it->end() ? Json("") : *login;
  };
  for (const Json& entry : data) {
    if (!is_set(entry)) continue;
    if (!entry.is_object())
      throw std::invalid_argument(std::string("A project must be a JSON object, got ") + entry.type_name());
    Json number = member_or(entry, "number", nullptr);
    Json title = member_or(entry, "title", nullptr);
    if (number.is_null() || title.is_null()) continue;
    Json map = vaxo_core::object_with_capacity(9);
    auto& obj = map.get_ref<Json::object_t&>();
    obj.emplace_back("number", std::move(number));
    obj.emplace_back("title", std::move(title));
    obj.emplace_back("description", member_or(entry, "description", nullptr));
    obj.emplace_back("state", member_or(entry, "state", ""));
    obj.emplace_back("owner", login_of(entry, "owner"));
    obj.emplace_back("creator", login_of(entry, "creator"));
    obj.emplace_back("public", member_or(entry, "public", false));
    obj.emplace_back("created_at", member_or(entry, "created_at", ""));
    obj.emplace_back("updated_at", member_or(entry, "updated_at", ""));
    formatted.push_back(vaxo_model::parse<Project>(map));
  }

  const auto total = static_cast<std::int64_t>(formatted.size());
  // A page past the end is empty (no overflow of (page - 1) x per_page for any page).
  // A page below 1 holds nothing.
  const std::int64_t first = page < 1 ? 0 : http::page_start(page, per_page, total);
  const std::int64_t last = page < 1 ? 0 : first + std::clamp<std::int64_t>(per_page, 0, total - first);
  for (std::int64_t i = first; i < last; ++i) response.data.push_back(std::move(formatted[static_cast<std::size_t>(i)]));
  response.meta.total = total;
  response.meta.total_page = per_page > 0 ? (total + per_page - 1) / per_page : 1;
  response.meta.has_next = page < 1 ? total > 0 || (page < 0 && per_page > 0) : last < total;
  response.meta.has_prev = page > 1 && per_page > 0;
  return response;
}

}  // namespace vaxo_server_plugins::github::entities
