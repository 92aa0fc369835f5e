/*
 * Merges the fetch results of a pull-request search into one answer of output records, totals and
 * errors. process_repo_pull_requests takes each result as a list of repository, pull requests,
 * project details and error, filters the records through one PreparedFilters shared by the whole
 * merge, and appends those that pass to a single list in result order.
 * _create_search_pull_request_return_result counts over that full list before shortening it, and
 * its members are then moved into "data" and "meta". An error reported inside a result is
 * collected beside the records, whereas a malformed result throws and ends the merge.
 */
#include "vaxo_server_plugins/github/tasks/search_pull_requests_merge.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>
#include <stdexcept>

#include "vaxo_core/exceptions.h"
#include "vaxo_core/logging.h"
#include "vaxo_json/key_index.h"
#include "vaxo_server_plugins/github/helper/common.h"
#include "vaxo_server_plugins/github/tasks/search_pull_requests_filters.h"
#include "vaxo_server_plugins/github/tasks/search_pull_requests_task.h"

namespace vaxo_server_plugins::github::tasks {

namespace {

const std::shared_ptr<spdlog::logger>& merge_logger() {
  static const auto l = vaxo_core::get_logger("vaxo_server_plugins.github.tasks.search_pull_requests_task");
  return l;
}

constexpr std::size_t kMergeProgressEvery = 50;
constexpr std::size_t kSummarizedRecords = 5;

bool has_pull_request_field(const std::vector<PullRequestFields>& fields, PullRequestFields field) {
  return std::find(fields.begin(), fields.end(), field) != fields.end();
}

// Whether the scan of a merged search ends at this record: its update time is known, zoned and
// earlier than the first day of the search.
bool updated_before(const Json& pr, const vaxo_core::DateTime& since_date) {
  const auto updated = pr.find("updated_at");
  // _parse_github_datetime throws for a value that is neither text nor null, so other types are
  // turned away first and simply do not stop the scan.
  if (updated == pr.end() || !updated->is_string()) return false;
  const auto when = search_pull_requests_task::_parse_github_datetime(*updated);
  // Compares directly and not through earlier_than, which would throw for a time without zone; the
  // is_aware test makes such a record keep the scan going.
  return when && when->is_aware() && when->to_sys() < since_date.to_sys();
}

// The search's filters as every repository's records are filtered by them, read once for the
// whole merge: the map without its null values, the first day of a merged search, the predicate.
struct PreparedFilters {
  explicit PreparedFilters(const Json& pr_filters) : filters(Json::object()) {
    if (pr_filters.is_object()) {
      for (const auto& [key, value] : pr_filters.items()) {
        // The predicates switch on when a key is present, so a null "draft" left in the map would
        // reject records whose draft flag is true or false.
        if (!value.is_null()) filters[key] = value;
      }
    }
    if (filters.contains("merged")) {
      const auto since = filters.find("since");
      // Checked for "merged" false as well, because the scan's stopping day is taken from "since"
      // in both cases.
      if (since == filters.end()) throw vaxo_core::ValueError("Merged filter requires a 'since' date");
      since_date = search_pull_requests_task::read_search_day(*since);
    }
    // Built last because it reads the finished map and keeps a reference to the member `filters`.
    predicate.emplace(filters);
  }
  // A copied predicate would still refer to the source object's map, so copying is deleted; this
  // also leaves the struct without a move.
  PreparedFilters(const PreparedFilters&) = delete;
  PreparedFilters& operator=(const PreparedFilters&) = delete;

  Json filters;
  std::optional<vaxo_core::DateTime> since_date;
  std::optional<search_pull_requests_task::PullRequestFilter> predicate;  // reads `filters`
};

Json filtered_pull_requests(const Json& pulls, const std::vector<PullRequestFields>& fields,
                            const PullRequestProjectDetails& project_details, const PreparedFilters& prepared) {
  if (!pulls.is_array()) throw std::invalid_argument("The pull requests of a fetch result are no list");
  Json processed_prs = Json::array();
  std::size_t num_prs = 0;
  for (const auto& pr : pulls) {
    ++num_prs;
    if (num_prs % kMergeProgressEvery == 0) merge_logger()->info("Processed {} PRs so far", num_prs);
    // Creating or merging a pull request also sets its update time, so with the newest update
    // first nothing after this point can fall in the range. For since 2024-03-01, a record updated
    // 2024-02-28T09:00:00Z ends the scan, and later records are not even checked for bad values.
    if (prepared.since_date && pr.is_object() && updated_before(pr, *prepared.since_date)) break;
    if (prepared.predicate->passes(pr)) {
      processed_prs.push_back(search_pull_requests_task::_extract_pr_data(pr, project_details, fields));
    }
  }
  return processed_prs;
}

}  // namespace

namespace search_pull_requests_task {

Json _filter_pull_request(const Json& pulls, const std::vector<PullRequestFields>& fields,
                          const PullRequestProjectDetails& project_details, const Json& pr_filters) {
  const PreparedFilters prepared(pr_filters);
  return filtered_pull_requests(pulls, fields, project_details, prepared);
}

Json _create_search_pull_request_return_result(Json repositories, Json all_prs,
                                               const std::vector<PullRequestFields>& fields, bool summarize) {
  Json author_summary;
  Json assignee_summary;
  const bool authors = has_pull_request_field(fields, PullRequestFields::AUTHOR);
  const bool assignees = has_pull_request_field(fields, PullRequestFields::ASSIGNEE);
  // The summaries and the total must be taken before the erase below: for 12 records with
  // `summarize`, "prs" holds 5 while the total and the counts cover 12.
  if (authors) author_summary = helper::count_items(all_prs, "author");
  if (assignees) assignee_summary = helper::count_items(all_prs, "assignee");
  const std::size_t total = all_prs.size();
  // The size test also keeps begin() + kSummarizedRecords within the list; five or fewer records
  // are left as they are.
  if (summarize && all_prs.size() > kSummarizedRecords) {
    all_prs.erase(all_prs.begin() + kSummarizedRecords, all_prs.end());
  }

  Json result = vaxo_core::object_with_capacity(5);
  result["repositories"] = std::move(repositories);
  result["total_prs"] = total;
  result["prs"] = std::move(all_prs);
  if (authors) result["author_summary"] = std::move(author_summary);
  if (assignees) result["assignee_summary"] = std::move(assignee_summary);
  return result;
}

}  // namespace search_pull_requests_task

std::pair<Json, Json> process_repo_pull_requests(const Json& results, const std::vector<PullRequestFields>& fields,
                                                 const Json& parameters, bool summarize,
                                                 const std::optional<std::vector<std::string>>& callback_urls,
                                                 const std::optional<std::vector<std::string>>& spellings) {
  namespace step = search_pull_requests_task;
  if (!results.is_array()) throw std::invalid_argument("The fetch results are no list");
  // The names are looked up by result index further down, so both lists need the same length.
  if (spellings && spellings->size() != results.size()) {
    throw std::invalid_argument("The merge's repositories must name one repository per fetch result");
  }
  Json all_prs = Json::array();
  Json repositories = Json::array();
  Json errors = Json::array();
  // A repository named at several places was fetched once (one job per repository), so its
  // result is the same at each: filtered once, kept until its last place, copied to the others
  // (a result that differs from the one filtered is filtered itself).
  constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);
  // For results of repositories a, b, a this becomes {0, 1, 0} and places_left {2, 1}. The first a
  // is filtered and kept, and the second brings its count to 0 and takes the kept records.
  std::vector<std::size_t> slot_of(results.size(), kNoSlot);
  std::vector<std::size_t> places_left;
  {
    // The keys are views into the texts of `results`, which stays unchanged and outlives this map.
    std::unordered_map<std::string_view, std::size_t, vaxo_json::KeyedTextHash> slots;
    for (std::size_t i = 0; i < results.size(); ++i) {
      const Json& fetched = results[i];
      // Malformed results are passed over here and throw in the main loop, after the results
      // before them have been handled.
      if (!fetched.is_array() || fetched.size() != 4 || !fetched[0].is_string()) continue;
      const auto [slot, added] = slots.try_emplace(fetched[0].get_ref<const std::string&>(), places_left.size());
      if (added) places_left.push_back(0);
      slot_of[i] = slot->second;
      ++places_left[slot->second];
    }
  }
  struct Filtered {
    const Json* result;  // the result they were filtered from
    Json prs;
  };
  std::vector<std::optional<Filtered>> filtered_once(places_left.size());
  std::optional<PreparedFilters> prepared;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const Json& fetched = results[i];
    if (!fetched.is_array() || fetched.size() != 4) {
      throw std::invalid_argument("A fetch result must hold a repository, its pull requests, project details and an error");
    }
    // Built after the first result's shape check, so an empty result list does not read the
    // parameters and cannot fail on them.
    if (!prepared) prepared.emplace(parameters);
    const std::size_t slot = slot_of[i];
    // The kNoSlot test comes first because that value is no valid index into places_left; a result
    // without a slot counts as its own last place.
    const bool last = slot == kNoSlot || --places_left[slot] == 0;
    Json prs;
    if (slot != kNoSlot && filtered_once[slot] && *filtered_once[slot]->result == fetched) {
      prs = last ? std::move(filtered_once[slot]->prs) : filtered_once[slot]->prs;
    } else {
      const auto project_details = step::rebuild_project_details(fetched[2]);
      prs = filtered_pull_requests(fetched[1], fields, project_details, *prepared);
      // Keeps a copy only while another place is still to come. It is taken before any renaming
      // below, so the kept records carry the fetched repository name.
      if (!last) filtered_once[slot] = Filtered{&fetched, prs};
    }
    if (last && slot != kNoSlot) filtered_once[slot].reset();
    // A result shared by names that differ in letter case is answered under this place's name.
    const std::string* spelling = spellings ? &(*spellings)[i] : nullptr;
    const bool respelled = spelling != nullptr && fetched[0] != *spelling;
    repositories.push_back(respelled ? Json(*spelling) : fetched[0]);
    for (auto& pr : prs.get_ref<Json::array_t&>()) {
      // The member exists only when the repository was among the requested fields; it is not added
      // here.
      if (respelled && pr.contains("repository")) pr["repository"] = *spelling;
      all_prs.push_back(std::move(pr));
    }
    // A result that carries an error still contributes its repository and records.
    if (const Json& error = fetched[3]; error.is_string() && !error.get_ref<const std::string&>().empty()) errors.push_back(error);
  }

  Json result = step::_create_search_pull_request_return_result(std::move(repositories), std::move(all_prs), fields,
                                                                summarize);
  Json meta = vaxo_core::object_with_capacity(5);
  meta["repositories"] = std::move(result["repositories"]);
  meta["total"] = result["total_prs"];
  // A summary that was not requested becomes null, so "meta" has the same five keys for any choice
  // of fields.
  meta["author_summary"] = result.contains("author_summary") ? std::move(result["author_summary"]) : Json();
  meta["assignee_summary"] = result.contains("assignee_summary") ? std::move(result["assignee_summary"]) : Json();
  meta["errors"] = std::move(errors);
  Json answer = vaxo_core::object_with_capacity(2);
  answer["data"] = std::move(result["prs"]);
  answer["meta"] = std::move(meta);
  return {std::move(answer), callback_urls ? Json(*callback_urls) : Json()};
}

}  // namespace vaxo_server_plugins::github::tasks
