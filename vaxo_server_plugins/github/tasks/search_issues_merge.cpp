// The merge job of the issue search: the creation window with its early stop, the output fields,
// the order, the per-person summaries and the answer {"data", "meta"} for the caller and the
// callback URLs.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "vaxo_core/time_limit.h"
#include "vaxo_server_plugins/common/callback.h"
#include "vaxo_server_plugins/github/gql/project_details.h"
#include "vaxo_server_plugins/github/helper/common.h"
#include "vaxo_server_plugins/github/tasks/arguments.h"
#include "vaxo_server_plugins/github/tasks/search_issues_task.h"

namespace vaxo_server_plugins::github::tasks {

using vaxo_core::DateTime;

namespace {

constexpr std::size_t kSummaryLength = 5;
constexpr std::size_t kProgressEvery = 50;

std::optional<DateTime> as_utc_if_naive(std::optional<DateTime> value) {
  if (value && !value->is_aware()) value->offset = std::chrono::seconds{0};
  return value;
}

std::optional<std::string> optional_text(const Json& parameters, const char* key) {
  const auto it = parameters.find(key);
  if (it == parameters.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::invalid_argument(std::string("The search parameter \"") + key + "\" must be text");
  return it->get<std::string>();
}

std::optional<DateTime> optional_datetime(const Json& parameters, const char* key) {
  auto text = optional_text(parameters, key);
  if (!text) return std::nullopt;
  return vaxo_core::parse_iso8601(*text);
}

std::vector<std::string> field_names(const Json& fields) {
  if (!fields.is_array()) throw std::invalid_argument("Job argument must be a list: fields");
  std::vector<std::string> names;
  names.reserve(fields.size());
  for (const Json& field : fields) {
    if (!field.is_string()) throw std::invalid_argument("Job argument must be a list of texts: fields");
    names.push_back(field.get<std::string>());
  }
  return names;
}

bool has_field(const std::vector<std::string>& fields, std::string_view name) {
  return std::find(fields.begin(), fields.end(), name) != fields.end();
}

// The repository's Project details with every record checked and in its own JSON form.
Json converted_project_details(const Json& project_details) {
  if (!project_details.is_object()) throw std::invalid_argument("A fetch result's Project details are no map");
  Json converted = vaxo_core::object_with_capacity(project_details.size());
  for (const auto& [number, details] : project_details.items()) {
    converted[number] =
        details.is_null() ? Json(nullptr) : gql::project_details::GQLProjectDetails::from_json(details).to_json();
  }
  return converted;
}

// The output map of one record (see _extract_issue_data); with `Issue` not const the values
// are moved out of the record, which is left with empty husks.
template <class Issue>
Json extract_issue_data(Issue& issue, const Json& project_details, const std::vector<std::string>& fields) {
  constexpr bool kMove = !std::is_const_v<Issue>;
  const auto take = [](auto& value) -> Json {
    if constexpr (kMove) {
      return std::move(value);
    } else {
      return value;
    }
  };
  // The Project details are found by the record's number before any value (the number among
  // them) is moved out of the record.
  const Json* details = nullptr;
  if (const auto number = issue.find("number"); number != issue.end() && number->is_number_integer()) {
    const auto entry = project_details.find(std::to_string(number->template get<long long>()));
    if (entry != project_details.end()) details = &*entry;
  }
  Json out = vaxo_core::object_with_capacity(fields.size());
  for (const auto& field : fields) {
    if (out.contains(field)) continue;
    if (field == "labels" || field == "assignees") {
      const auto it = issue.find(field);
      out[field] = it == issue.end() ? Json::array() : take(*it);
    } else if (field == "project_details") {
      out[field] = details != nullptr ? *details : Json(nullptr);
    } else if (vaxo_model::enum_from_text<IssueFields>(field)) {
      const auto it = issue.find(field);
      out[field] = it == issue.end() ? Json(nullptr) : take(*it);
    } else {
      out[field] = nullptr;
    }
  }
  return out;
}

// Appends the kept output issues of one repository's records to `kept` (see _filter_issue);
// with `Issues` not const the records' values are moved, not copied.
template <class Issues>
void filter_issues_into(Json& kept, Issues& issues, const std::string& repository,
                        const std::vector<std::string>& fields, const Json& project_details,
                        const std::optional<DateTime>& since, const std::optional<DateTime>& until) {
  if (!issues.is_array()) throw std::invalid_argument("A fetch result's issues are no list");
  vaxo_core::check_soft_time_limit();
  const auto [since_filter, until_filter] = search_issues_task::_prepare_date_filters(since, until);
  const bool check_until = until_filter.has_value();
  std::size_t number = 0;
  for (auto& issue : issues) {
    ++number;
    if (number % kProgressEvery == 0) spdlog::info("Checking {} issues from repo {} so far", number, repository);
    if (search_issues_task::_should_break_early(issue, check_until, until_filter)) {
      spdlog::info("Breaking early after {} issues (reached until date)", number);
      break;
    }
    if (!search_issues_task::_passes_date_filters(issue, since_filter, until_filter)) continue;
    try {
      kept.push_back(extract_issue_data(issue, project_details, fields));
    } catch (const vaxo_core::SoftTimeLimitExceeded&) {
      throw;
    } catch (const std::exception& e) {
      vaxo_core::check_soft_time_limit();
      spdlog::error("Error processing issue {}: {}", issue.dump(), e.what());
    }
  }
}

// The body behind the callback delivery: (answer, callback URLs). With `consume` the fetch
// results in `args` are taken apart as they are read (each repository's records moved into the
// answer and then freed), so the answer does not sit beside a full copy of its input.
std::pair<Json, Json> merge_search_issues(const Json& args, bool consume) {
  const Json& results = required_job_argument(args, 0, "results");
  if (!results.is_array()) throw std::invalid_argument("Job argument must be a list: results");
  const auto fields = field_names(required_job_argument(args, 1, "fields"));
  const Json& parameters = required_job_argument(args, 2, "parameters");
  if (!parameters.is_object()) throw std::invalid_argument("Job argument must be an object: parameters");
  const Json& summarize_value = required_job_argument(args, 3, "summarize");
  const bool summarize = !summarize_value.is_null() && flag_argument(summarize_value, "summarize");
  const Json* callback_urls = job_argument(args, 4, "callback_urls");

  const auto since = optional_datetime(parameters, "since");
  const auto until = optional_datetime(parameters, "until");

  // Room for every record at once: the list never grows by copying itself.
  std::size_t records = 0;
  for (const Json& result : results) {
    if (result.is_array() && result.size() == 4 && result[1].is_array()) records += result[1].size();
  }
  Json all_issues = Json::array();
  all_issues.get_ref<Json::array_t&>().reserve(records);
  Json repositories = Json::array();
  Json errors = Json::array();
  for (const Json& result : results) {
    if (!result.is_array() || result.size() != 4) {
      throw std::invalid_argument("A fetch result must hold 4 elements");
    }
    const Json& repository = result[0];
    if (!repository.is_string()) throw std::invalid_argument("A fetch result's repository is no text");
    const Json project_details = converted_project_details(result[2]);
    repositories.push_back(repository);
    const std::string& name = repository.get_ref<const std::string&>();
    if (consume) {
      // `args` is the caller's own, non-const object (see process_repo_issues).
      Json& issues = const_cast<Json&>(result[1]);
      filter_issues_into(all_issues, issues, name, fields, project_details, since, until);
      issues = Json();
    } else {
      filter_issues_into(all_issues, result[1], name, fields, project_details, since, until);
    }
    if (result[3].is_string() && !result[3].get_ref<const std::string&>().empty()) errors.push_back(result[3]);
  }
  search_issues_task::_sort_search_issues(all_issues, optional_text(parameters, "sort"),
                                          optional_text(parameters, "direction"));
  Json intermediate =
      search_issues_task::_create_search_issue_return_result(repositories, std::move(all_issues), fields, summarize);

  Json meta = vaxo_core::object_with_capacity(5);
  meta["repositories"] = std::move(intermediate["repositories"]);
  meta["total"] = intermediate["total_issues"];
  meta["creator_summary"] = intermediate.value("creator_summary", Json(nullptr));
  meta["assignee_summary"] = intermediate.value("assignee_summary", Json(nullptr));
  meta["errors"] = std::move(errors);
  Json answer = vaxo_core::object_with_capacity(2);
  answer["data"] = std::move(intermediate["issues"]);
  answer["meta"] = std::move(meta);
  return {std::move(answer), callback_urls ? *callback_urls : Json(nullptr)};
}

}  // namespace

namespace search_issues_task {

std::pair<std::optional<DateTime>, std::optional<DateTime>> _prepare_date_filters(std::optional<DateTime> since,
                                                                                  std::optional<DateTime> until) {
  if (since && !since->is_aware()) {
    since = as_utc_if_naive(since);
    spdlog::debug("Added since_date filter: {}", vaxo_core::isoformat(*since, ' '));
  }
  if (until) {
    using namespace std::chrono;
    const auto day = floor<days>(until->wall);
    const auto fraction = until->wall - floor<seconds>(until->wall);
    until->wall = day + hours{23} + minutes{59} + seconds{59} + fraction;
    if (!until->is_aware()) {
      until = as_utc_if_naive(until);
      spdlog::debug("Added until_date filter: {}", vaxo_core::isoformat(*until, ' '));
    }
  }
  return {since, until};
}

std::optional<DateTime> _parse_github_datetime(const DateTime& date_time) { return as_utc_if_naive(date_time); }

std::optional<DateTime> _parse_github_datetime(const Json& date_str) {
  if (date_str.is_null() || (date_str.is_string() && date_str.get_ref<const std::string&>().empty())) {
    return std::nullopt;
  }
  if (!date_str.is_string()) {
    spdlog::warn("Failed to parse GitHub datetime: {}. Error: not a text but {}", date_str.dump(),
                 date_str.type_name());
    return std::nullopt;
  }
  std::string text = date_str.get<std::string>();
  if (text.back() == 'Z') {
    for (auto at = text.find('Z'); at != std::string::npos; at = text.find('Z', at + 6)) text.replace(at, 1, "+00:00");
  }
  if (auto parsed = vaxo_core::try_parse_iso8601(text)) return as_utc_if_naive(parsed);
  if (auto parsed = vaxo_core::try_strptime(text, "%Y-%m-%dT%H:%M:%S%z")) return as_utc_if_naive(parsed);
  try {
    return as_utc_if_naive(vaxo_core::strptime(text, "%Y-%m-%dT%H:%M:%S"));
  } catch (const std::exception& e) {
    spdlog::warn("Failed to parse GitHub datetime: {}. Error: {}", text, e.what());
    return std::nullopt;
  }
}

bool _passes_date_filters(const Json& issue, const std::optional<DateTime>& since,
                          const std::optional<DateTime>& until) {
  if (!since && !until) return true;
  const auto it = issue.find("created_at");
  if (it == issue.end()) return true;
  const auto created = _parse_github_datetime(*it);
  if (!created) return true;
  if (since && created->to_sys() < since->to_sys()) return false;
  if (until && created->to_sys() > until->to_sys()) return false;
  return true;
}

bool _should_break_early(const Json& issue, bool check_until, const std::optional<DateTime>& until) {
  if (!check_until || !until) return false;
  const auto it = issue.find("created_at");
  if (it == issue.end()) return false;
  const auto created = _parse_github_datetime(*it);
  return created && created->to_sys() > until->to_sys();
}

Json _extract_issue_data(const Json& issue, const Json& project_details, const std::vector<std::string>& fields) {
  return extract_issue_data(issue, project_details, fields);
}

void _sort_search_issues(Json& all_issues, const std::optional<std::string>& sort,
                         const std::optional<std::string>& direction) {
  const std::string sort_field = sort && *sort == "updated" ? "updated_at" : "created_at";
  const bool descending = direction && *direction == "desc";
  // Keys once per issue; an issue without a text key sorts lowest.
  std::vector<const std::string*> keys(all_issues.size(), nullptr);
  for (std::size_t i = 0; i < all_issues.size(); ++i) {
    const auto it = all_issues[i].find(sort_field);
    if (it != all_issues[i].end() && it->is_string()) keys[i] = &it->get_ref<const std::string&>();
  }
  const auto less = [&keys](std::size_t a, std::size_t b) {
    if (!keys[b]) return false;
    return !keys[a] || *keys[a] < *keys[b];
  };
  std::vector<std::size_t> order(all_issues.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  if (descending) {
    std::stable_sort(order.begin(), order.end(), [&less](std::size_t a, std::size_t b) { return less(b, a); });
  } else {
    std::stable_sort(order.begin(), order.end(), less);
  }
  // The records moved into their places within the list itself, one cycle of the order at a
  // time, so that no second list of them is made.
  auto& list = all_issues.get_ref<Json::array_t&>();
  for (std::size_t start = 0; start < order.size(); ++start) {
    if (order[start] == start) continue;
    Json held = std::move(list[start]);
    std::size_t at = start;
    while (order[at] != start) {
      const std::size_t from = order[at];
      list[at] = std::move(list[from]);
      order[at] = at;
      at = from;
    }
    list[at] = std::move(held);
    order[at] = at;
  }
}

Json _filter_issue(const Json& issues, const std::string& repository, const std::vector<std::string>& fields,
                   const Json& project_details, const std::optional<DateTime>& since,
                   const std::optional<DateTime>& until) {
  Json kept = Json::array();
  filter_issues_into(kept, issues, repository, fields, project_details, since, until);
  return kept;
}

Json _create_search_issue_return_result(const Json& repositories, Json all_issues,
                                        const std::vector<std::string>& fields, bool summarize) {
  Json result = vaxo_core::object_with_capacity(5);
  result["repositories"] = repositories;
  result["total_issues"] = all_issues.size();
  if (has_field(fields, "creator")) result["creator_summary"] = helper::count_items(all_issues, "creator");
  if (has_field(fields, "assignee")) result["assignee_summary"] = helper::count_items(all_issues, "assignee");
  if (summarize && all_issues.size() > kSummaryLength) {
    all_issues.erase(all_issues.begin() + kSummaryLength, all_issues.end());
  }
  result["issues"] = std::move(all_issues);
  return result;
}

}  // namespace search_issues_task

Json process_repo_issues(vaxo_tasks::TaskContext& context, const Json& args) {
  // The arguments are taken apart only when the runner left them to this run; else a copy is
  // read, never the runner's own.
  const bool owned = context.owned_args == &args;
  auto merge = common::with_callbacks(
      [](const Json& job_args, bool consume) { return merge_search_issues(job_args, consume); },
      common::CallbackOptions{.background = true});
  if (args.is_object()) {
    if (const auto timeout = args.find("__timeout__"); timeout != args.end() && timeout->is_number()) {
      const double seconds = timeout->get<double>();
      Json body_args = owned ? std::move(*context.owned_args) : args;
      body_args.erase("__timeout__");
      return merge.with_timeout(std::chrono::duration<double>(seconds))(body_args, true);
    }
  }
  return merge(args, owned);
}

}  // namespace vaxo_server_plugins::github::tasks
