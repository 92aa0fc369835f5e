#include "vaxo_server_plugins/github/gql/contributions.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>

#include "vaxo_core/crypto.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_json/parse.h"
#include "vaxo_server_plugins/github/gql/common.h"
#include "vaxo_server_plugins/github/gql/paging.h"
#include "vaxo_server_plugins/github/helper/connect.h"

namespace vaxo_server_plugins::github::gql {

namespace {

constexpr std::string_view kFragmentsPlaceholder = "{{fragments}}";
constexpr std::string_view kFragmentPlaceholder = "{{fragment}}";
// Stands for "no organisation" in a cache key.
constexpr std::string_view kNoOrganization = "None";
constexpr int kContributionsBadGateway = 502;

std::string replace_placeholder(std::string_view document, std::string_view placeholder, std::string_view text) {
  const auto at = document.find(placeholder);
  std::string out;
  out.reserve(document.size() + text.size());
  out += document.substr(0, at);
  out += text;
  out += document.substr(at + placeholder.size());
  return out;
}

// The member `key` of `object`, null allowed; throws 502 when `object` has no such member.
const Json& member(const Json& object, const char* key) {
  if (object.is_object()) {
    if (auto it = object.find(key); it != object.end()) return *it;
  }
  throw vaxo_core::VaxoException(std::string("GitHub's answer has no ") + key, kContributionsBadGateway);
}

// One contribution record of a node, for every kind but commits.
Json contribution_record(FragmentTypes kind, const Json& node) {
  Json record = Json::object();
  if (kind == FragmentTypes::ISSUE) {
    const Json& issue = answer_at(node, {"issue"});
    record["number"] = member(issue, "number");
    record["title"] = member(issue, "title");
    record["state"] = member(issue, "state");
    record["state_reason"] = member(issue, "stateReason");
    record["created_at"] = member(issue, "createdAt");
  } else if (kind == FragmentTypes::PULL_REQUEST) {
    const Json& pull_request = answer_at(node, {"pullRequest"});
    record["number"] = member(pull_request, "number");
    record["title"] = member(pull_request, "title");
    record["state"] = member(pull_request, "state");
    record["created_at"] = member(pull_request, "createdAt");
  } else {
    record["number"] = member(answer_at(node, {"pullRequest"}), "number");
    const Json& review = answer_at(node, {"pullRequestReview"});
    record["state"] = member(review, "state");
    record["comments"] = answer_at(review, {"comments", "totalCount"});
  }
  return record;
}

// Appends a record per node of the item's contributions (nothing for commits).
void add_records(FragmentTypes kind, const Json& contributions, Json& additional_data) {
  if (kind == FragmentTypes::COMMIT) return;
  for (const auto& node : answer_at(contributions, {"nodes"})) additional_data.push_back(contribution_record(kind, node));
}

std::string repository_name(const Json& item) {
  return answer_at(item, {"repository", "owner", "login"}).get<std::string>() + "/" +
         answer_at(item, {"repository", "name"}).get<std::string>();
}

// The per-repository items of the kind in an answer's contributionsCollection; empty when absent.
const Json& kind_items(const Json& data, FragmentTypes kind) {
  static const Json empty = Json::array();
  const Json& collection = answer_at(data, {"user", "contributionsCollection"});
  auto it = collection.find(std::string(response_field(kind)));
  return it != collection.end() && it->is_array() ? *it : empty;
}

const Json& page_info_of(const Json& contributions) {
  static const Json none = Json::object();
  auto it = contributions.find("pageInfo");
  return it != contributions.end() ? *it : none;
}

// A repository whose first page announced more, with its walk over the further pages.
struct PagedRepository {
  std::string name;
  std::string cursor;
  PageWalk walk;
};

std::string kinds_text(const std::vector<FragmentTypes>& kinds) {
  std::string out = "[";
  for (const auto kind : kinds) {
    if (out.size() > 1) out += ", ";
    out += '\'';
    out += vaxo_model::enum_text(kind);
    out += '\'';
  }
  return out + "]";
}

}  // namespace

std::string_view fragment_text(const FragmentMap& map, FragmentTypes kind) {
  for (const auto& entry : map)
    if (entry.kind == kind) return entry.text;
  return {};
}

std::string_view response_field(FragmentTypes kind) {
  switch (kind) {
    case FragmentTypes::COMMIT:
      return "commitContributionsByRepository";
    case FragmentTypes::ISSUE:
      return "issueContributionsByRepository";
    case FragmentTypes::PULL_REQUEST:
      return "pullRequestContributionsByRepository";
    case FragmentTypes::PULL_REQUEST_REVIEW:
      return "pullRequestReviewContributionsByRepository";
  }
  return {};
}

std::string build_contributions_query(const std::vector<FragmentTypes>& kinds) {
  std::string selections;
  for (const auto kind : kinds) {
    if (!selections.empty()) selections += '\n';
    selections += fragment_text(fragments_map, kind);
  }
  return replace_placeholder(query, kFragmentsPlaceholder, selections);
}

std::string build_contributions_pagination_query(FragmentTypes kind) {
  return replace_placeholder(pagination_query, kFragmentPlaceholder, fragment_text(pagination_fragments_map, kind));
}

Json get_user_contributions(const auth::AuthenticationScheme& auth_scheme, vaxo_core::CacheService& cache_service,
                            const std::string& login, std::string_view since, std::string_view until,
                            const std::vector<FragmentTypes>& requested_fragments,
                            const std::optional<std::string>& organization_id) {
  const std::string from = to_datetime_string(since);
  const std::string to = to_datetime_string(until);

  Json result_data = Json::object();
  for (const auto kind : requested_fragments) result_data[std::string(vaxo_model::enum_text(kind))] = Json::array();

  const std::string digest = requested_fragments.empty() ? "" : vaxo_core::sha512_hex(auth_scheme.get_token());
  const std::string organization_part = organization_id.value_or(std::string(kNoOrganization));
  const auto key_of = [&](FragmentTypes kind) {
    return vaxo_core::CacheService::build_key("github", "contributions", login, from, to, organization_part,
                                              vaxo_model::enum_text(kind), digest);
  };

  std::vector<FragmentTypes> fragments_to_fetch;
  for (const auto kind : requested_fragments) {
    const auto text = vaxo_model::enum_text(kind);
    if (auto cached = cache_service.get(key_of(kind)); cached && !cached->empty()) {
      spdlog::info("Retrieved {} contributions from cache for user {}", text, login);
      result_data[std::string(text)] = vaxo_json::parse(*cached);
    } else if (std::find(fragments_to_fetch.begin(), fragments_to_fetch.end(), kind) == fragments_to_fetch.end()) {
      fragments_to_fetch.push_back(kind);
    }
  }
  if (fragments_to_fetch.empty()) {
    spdlog::info("All requested fragments found in cache for user {}", login);
    return result_data;
  }
  spdlog::info("Fetching {} contributions for user {}", kinds_text(fragments_to_fetch), login);

  Json variables = Json::object();
  variables["login"] = login;
  variables["from"] = from;
  variables["to"] = to;
  variables["first"] = DEFAULT_CONTRIBUTIONS_PER_PAGE;
  variables["organizationID"] = organization_id ? Json(*organization_id) : Json(nullptr);
  const Json first_page =
      helper::query_github_gql(auth_scheme, build_contributions_query(fragments_to_fetch), variables);

  Json page_variables = Json::object();
  for (const char* name : {"login", "from", "to", "first"}) page_variables[name] = variables[name];
  page_variables["fragmentCursor"] = nullptr;
  page_variables["organizationID"] = variables["organizationID"];

  for (const auto kind : fragments_to_fetch) {
    const std::string text(vaxo_model::enum_text(kind));
    Json entries = Json::array();
    std::vector<PagedRepository> paged;
    for (const auto& item : kind_items(first_page, kind)) {
      const Json& contributions = answer_at(item, {"contributions"});
      Json additional_data = Json::array();
      add_records(kind, contributions, additional_data);
      std::string name = repository_name(item);
      Json entry = Json::object();
      entry["repository"] = name;
      entry["total_count"] = answer_at(contributions, {"totalCount"});
      entry["additional_data"] = std::move(additional_data);
      entries.push_back(std::move(entry));
      PageWalk walk(text + " contributions of " + name);
      if (auto cursor = walk.next_cursor(page_info_of(contributions))) {
        paged.push_back({std::move(name), std::move(*cursor), std::move(walk)});
      }
    }

    if (!paged.empty()) {
      const std::string document = build_contributions_pagination_query(kind);
      for (auto& repository : paged) {
        auto entry = std::find_if(entries.begin(), entries.end(),
                                  [&](const Json& e) { return e["repository"] == repository.name; });
        std::optional<std::string> cursor = std::move(repository.cursor);
        while (cursor) {
          page_variables["fragmentCursor"] = *cursor;
          const Json page = helper::query_github_gql(auth_scheme, document, page_variables);
          const Json& items = kind_items(page, kind);
          auto item = std::find_if(items.begin(), items.end(),
                                   [&](const Json& i) { return repository_name(i) == repository.name; });
          // An answer without the repository is its last page.
          if (item == items.end()) break;
          const Json& contributions = answer_at(*item, {"contributions"});
          cursor = repository.walk.next_cursor(page_info_of(contributions));
          if (entry != entries.end()) add_records(kind, contributions, (*entry)["additional_data"]);
        }
      }
    }

    cache_service.set(key_of(kind), entries.dump(), CONTRIBUTIONS_CACHE_TTL);
    spdlog::info("Cached {} contributions for user {}", text, login);
    result_data[text] = std::move(entries);
  }

  for (const auto kind : requested_fragments) {
    const auto text = vaxo_model::enum_text(kind);
    auto it = result_data.find(std::string(text));
    spdlog::info("Collected {} {} contributions", it != result_data.end() ? it->size() : 0, text);
  }
  spdlog::info("Completed fetching contributions for user {}", login);
  return result_data;
}

}  // namespace vaxo_server_plugins::github::gql
