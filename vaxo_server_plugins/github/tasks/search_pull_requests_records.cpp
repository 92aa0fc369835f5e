/*
 * Converts pull requests between three JSON shapes: the raw listing, a flat record with fifteen
 * fixed keys, and an output object with just the requested fields. _extract_cacheable_pr_fields
 * makes the flat record, pulling logins, titles and label names out of their nested objects.
 * _extract_pr_data picks fields from such a record and joins in project details by pull-request
 * number, using the map that rebuild_project_details restores from JSON. Flattening throws on a
 * member of the wrong shape, while picking logs a field that fails and leaves it out.
 */
#include "vaxo_server_plugins/github/tasks/search_pull_requests_records.h"

#include <stdexcept>

#include "vaxo_core/json.h"
#include "vaxo_core/logging.h"

namespace vaxo_server_plugins::github::tasks::search_pull_requests_task {

namespace {

const std::shared_ptr<spdlog::logger>& records_logger() {
  static const auto l = vaxo_core::get_logger("vaxo_server_plugins.github.tasks.search_pull_requests_task");
  return l;
}

// Whether a value counts as given: not null, false, 0, "", [] or {}.
bool is_set(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return value.get<double>() != 0;
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !value.empty();
    default: return true;
  }
}

// `key` of the object under `object_key`; null when that object is not set.
Json nested(const Json& raw_pr, const char* object_key, const char* key) {
  const Json& object = vaxo_core::member_or_null(raw_pr, object_key);
  // Null, {} and other unset values give null, but a set value that is no object, such as a
  // non-empty text, throws.
  if (!is_set(object)) return nullptr;
  if (!object.is_object()) throw std::invalid_argument(std::string("\"") + object_key + "\" is no object");
  return vaxo_core::member_or_null(object, key);
}

// `key` of every object of the list under `list_key`, in order; [] when the list is absent.
Json names(const Json& raw_pr, const char* list_key, const char* key) {
  Json out = Json::array();
  const auto list = raw_pr.find(list_key);
  if (list == raw_pr.end()) return out;
  // A list that is present but null also throws; only an absent one gives [].
  if (!list->is_array()) throw std::invalid_argument(std::string("\"") + list_key + "\" is no list");
  for (const auto& entry : *list) {
    if (!entry.is_object()) throw std::invalid_argument(std::string("An entry of \"") + list_key + "\" is no object");
    // An entry without the key adds null, so the result keeps one item per entry.
    out.push_back(vaxo_core::member_or_null(entry, key));
  }
  return out;
}

// The member, or `fallback` when the record lacks it (a null member stays null).
Json member_or(const Json& record, const char* key, Json fallback) {
  const auto it = record.find(key);
  return it == record.end() ? std::move(fallback) : *it;
}

// Project details are keyed by text, as JSON object keys are, so the number 42 is looked up as
// "42". Any other type, a fraction included, gives none and so finds no details.
std::optional<std::string> pull_number_text(const Json& number) {
  if (number.is_number_integer()) return number.dump();
  if (number.is_string()) return number.get<std::string>();
  return std::nullopt;
}

}  // namespace

Json _extract_cacheable_pr_fields(const Json& raw_pr, const std::string& repository) {
  if (!raw_pr.is_object()) throw std::invalid_argument("A listed pull request is no object");
  Json record = vaxo_core::object_with_capacity(15);
  record["repository"] = repository;
  record["number"] = vaxo_core::member_or_null(raw_pr, "number");
  record["title"] = vaxo_core::member_or_null(raw_pr, "title");
  record["author"] = nested(raw_pr, "user", "login");
  record["body"] = vaxo_core::member_or_null(raw_pr, "body");
  record["state"] = vaxo_core::member_or_null(raw_pr, "state");
  record["draft"] = member_or(raw_pr, "draft", false);
  // In GitHub's API "html_url" is the web page, while the raw "url" is the API address.
  record["url"] = vaxo_core::member_or_null(raw_pr, "html_url");
  record["labels"] = names(raw_pr, "labels", "name");
  record["milestone"] = nested(raw_pr, "milestone", "title");
  record["assignee"] = nested(raw_pr, "assignee", "login");
  record["assignees"] = names(raw_pr, "assignees", "login");
  record["created_at"] = vaxo_core::member_or_null(raw_pr, "created_at");
  // Null has to survive here, because validate_merged_status tells merged from unmerged by it.
  record["merged_at"] = vaxo_core::member_or_null(raw_pr, "merged_at");
  record["updated_at"] = vaxo_core::member_or_null(raw_pr, "updated_at");
  return record;
}

Json _extract_pr_data(const Json& pr, const PullRequestProjectDetails& project_details,
                      const std::vector<PullRequestFields>& fields) {
  if (!pr.is_object()) throw std::invalid_argument("A cached pull request is no object");
  const Json& number = vaxo_core::member_or_null(pr, "number");
  const gql::project_details::GQLProjectDetails* project_detail = nullptr;
  if (const auto key = pull_number_text(number)) {
    const auto found = project_details.find(*key);
    // An unusable number, a number missing from the map and an entry without details all leave the
    // pointer null, and the requested field then comes out as null.
    if (found != project_details.end() && found->second) project_detail = &*found->second;
  }

  Json pr_data = vaxo_core::object_with_capacity(fields.size());
  for (const auto field : fields) {
    // The enum's text serves both as the key read from the record and as the key written, so a
    // field added without its own case must have a text equal to a record key, or it reads as
    // null.
    const std::string name(vaxo_model::enum_text(field));
    // The try sits inside the loop so that one failing field loses only its own key and the rest
    // are still written.
    try {
      Json value;
      switch (field) {
        case PullRequestFields::NUMBER: value = number; break;
        case PullRequestFields::DRAFT: value = member_or(pr, "draft", false); break;
        case PullRequestFields::LABELS:
        case PullRequestFields::ASSIGNEES: value = member_or(pr, name.c_str(), Json::array()); break;
        case PullRequestFields::PROJECT_DETAILS:
          if (project_detail != nullptr) value = project_detail->to_json();
          break;
        default: value = vaxo_core::member_or_null(pr, name.c_str()); break;
      }
      pr_data[name] = std::move(value);
    } catch (const std::exception& error) {
      records_logger()->warn("Could not extract field {}: {}", name, error.what());
    }
  }
  return pr_data;
}

PullRequestProjectDetails rebuild_project_details(const Json& project_details) {
  if (!project_details.is_object()) throw std::invalid_argument("The project details of a fetch result are no map");
  PullRequestProjectDetails out;
  out.reserve(project_details.size());
  for (const auto& [number, details] : project_details.items()) {
    if (details.is_null()) {
      // The number stays in the map with an empty optional, which _extract_pr_data treats like a
      // missing entry.
      out[number] = std::nullopt;
    } else {
      out[number] = gql::project_details::GQLProjectDetails::from_json(details);
    }
  }
  return out;
}

}  // namespace vaxo_server_plugins::github::tasks::search_pull_requests_task
