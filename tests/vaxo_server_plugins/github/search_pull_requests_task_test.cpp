// The pull-request search's vocabulary, job argument shapes and cache keys: equal keys for
// searches that share a fetched list, different keys where the list differs or the caller does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vaxo_core/cache_service.h"
#include "vaxo_core/crypto.h"
#include "vaxo_server_plugins/github/tasks/search_pull_requests_task.h"

namespace {

using vaxo_core::Json;
using namespace vaxo_server_plugins::github::tasks;
using fetch_parameters_fn = Json (*)(const Json&);
constexpr fetch_parameters_fn fetch_parameters = search_pull_requests_task::_get_fetch_repo_parameters;

const std::string kDigestA = vaxo_core::sha512_hex("token-a");
const std::string kDigestB = vaxo_core::sha512_hex("token-b");

TEST(GithubPullRequestSearchVocabularyTest, TextsAndOrderAreGithubs) {
  EXPECT_EQ(vaxo_model::enum_from_text<PrOrderBy>("long-running"), PrOrderBy::LONG_RUNNING);
  EXPECT_FALSE(vaxo_model::enum_from_text<PrOrderBy>("long_running"));
  std::vector<std::string> fields;
  for (const auto& [member, text] : vaxo_model::enum_info<PullRequestFields>().members) fields.push_back(text);
  EXPECT_EQ(fields, (std::vector<std::string>{"repository", "number", "title", "author", "body", "state", "draft", "url",
                                              "labels", "milestone", "assignee", "assignees", "created_at",
                                              "merged_at", "updated_at", "project_details"}));
}

TEST(GithubPullRequestSearchVocabularyTest, JobArgumentsRoundTripWithTheirDefaults) {
  const Json parameters = {{"author", "hubot"}, {"direction", "desc"}};
  const auto fetch = fetch_repo_pull_requests_data_signature({"auth-key", kDigestA, "octo/api", parameters, true});
  EXPECT_EQ(fetch.task, "vaxo_server_plugins.github.tasks.search_pull_requests_task.fetch_repo_pull_requests_data");
  const auto read = read_fetch_repo_pull_requests_data_args(fetch.args);
  EXPECT_EQ(read.repository, "octo/api");
  EXPECT_EQ(read.parameters, parameters);
  EXPECT_TRUE(read.query_project_details);
  // By position, without the optional flag.
  EXPECT_FALSE(read_fetch_repo_pull_requests_data_args(Json::array({"k", kDigestA, "o/r", Json::object()}))
                   .query_project_details);

  const auto merge = process_repo_pull_requests_signature({PullRequestFields::TITLE, PullRequestFields::URL}, parameters,
                                                          true, std::nullopt);
  EXPECT_EQ(merge.task, "vaxo_server_plugins.github.tasks.search_pull_requests_task.process_repo_pull_requests");
  // The queue puts the fetch results in front of the merge's own arguments.
  const Json results = Json::array({Json::array({"o/r", Json::array(), Json::object(), nullptr})});
  const auto args = read_process_repo_pull_requests_args(vaxo_tasks::merge_arguments(results, merge.args));
  EXPECT_EQ(args.results, results);
  EXPECT_EQ(args.fields, (std::vector<PullRequestFields>{PullRequestFields::TITLE, PullRequestFields::URL}));
  EXPECT_TRUE(args.summarize);
  EXPECT_FALSE(args.callback_urls);

  // `summarize` has no default; unknown fields are refused.
  EXPECT_THROW(read_process_repo_pull_requests_args(Json::array({results, Json::array(), parameters})),
               std::invalid_argument);
  EXPECT_THROW(read_process_repo_pull_requests_args(Json::array({results, Json::array({"comments"}), parameters, false})),
               std::invalid_argument);
  EXPECT_THROW(read_fetch_repo_pull_requests_data_args(Json{{"auth_key", "k"}}), std::invalid_argument);
}

TEST(GithubPullRequestSearchKeyTest, FetchParametersAndTheirDigest) {
  EXPECT_EQ(fetch_parameters({{"state", "all"}, {"merged", false}, {"sort", "popularity"}}).dump(),
            R"({"state":"all","sort":"updated","direction":"desc"})");
  EXPECT_EQ(fetch_parameters({{"direction", "asc"}}).dump(), R"({"sort":"created","direction":"desc"})");

  const std::string digest = vaxo_core::sha512_hex(R"({"direction": "desc", "sort": "updated", "state": "all"})");
  EXPECT_EQ(create_search_pull_request_key(kDigestA, "octo/api", {{"state", "all"}, {"merged", true}}),
            vaxo_core::CacheService::build_key("github::pull_requests", "search_pull_requests_repo_pull_requests",
                                               kDigestA, "octo/api", digest));
  EXPECT_EQ(create_search_pull_request_project_details_key(kDigestA, "octo/api"),
            vaxo_core::CacheService::build_key("github::pull_requests", "search_pull_requests_repo_project_details",
                                               kDigestA, "octo/api"));
}

TEST(GithubPullRequestSearchKeyTest, KeysAreEqualExactlyWhereTheFetchedListIsShared) {
  const Json base = {{"state", "open"}, {"direction", "desc"}};
  const auto key = [](const Json& p, const std::string& digest = kDigestA, const std::string& repo = "octo/api") {
    return create_search_pull_request_key(digest, repo, p);
  };
  // Filters applied after the fetch do not change the list.
  for (const Json& same : {Json{{"state", "open"}, {"direction", "asc"}, {"sort", "popularity"}},
                           Json{{"state", "open"}, {"author", "hubot"}, {"labels", {"bug"}}, {"draft", true}},
                           Json{{"since", "2024-01-01"}, {"until", "2024-02-01"}, {"state", "open"}}}) {
    EXPECT_EQ(key(same), key(base)) << same.dump();
  }
  EXPECT_EQ(key({{"merged", false}, {"since", "2024-01-01"}}), key({{"merged", true}}));
  // The state, the presence of "merged", the caller and the repository do.
  EXPECT_NE(key({{"state", "closed"}}), key(base));
  EXPECT_NE(key(Json::object()), key(base));
  EXPECT_NE(key({{"state", "open"}, {"merged", true}}), key(base));
  EXPECT_NE(key(base, kDigestB), key(base));
  EXPECT_NE(key(base, kDigestA, "octo/web"), key(base));
  EXPECT_NE(create_search_pull_request_project_details_key(kDigestA, "octo/api"),
            create_search_pull_request_project_details_key(kDigestB, "octo/api"));
  EXPECT_THROW(key(Json::array()), std::invalid_argument);
}

}  // namespace
