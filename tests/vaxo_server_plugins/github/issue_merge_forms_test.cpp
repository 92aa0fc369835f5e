// The issue search's merge job, which moves values out of the fetch results, against the copying
// steps it is made of (filter, sort, summaries): the same answer, byte for byte, for every field
// asked (the Project details among them), whether or not the job may take its arguments apart.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fake_github.h"
#include "vaxo_core/config_service.h"
#include "vaxo_core/datetime.h"
#include "vaxo_server_plugins/github/gql/project_details.h"
#include "vaxo_server_plugins/github/tasks/search_issues_task.h"
#include "vaxo_server_plugins/github/tasks/tasks.h"
#include "vaxo_tasks/task_app.h"

namespace {

using vaxo_core::Json;
namespace tasks = vaxo_server_plugins::github::tasks;
namespace steps = vaxo_server_plugins::github::tasks::search_issues_task;

constexpr const char* kRetriedMerge = "test.issue_merge_with_a_retry_left";

// One of GitHub's issue objects with every member the record keeps set; issue n of a repository
// was created n hours after 2024-05-01 and updated in the reverse order.
Json raw_issue(const std::string& repository, int number) {
  char created[32], updated[32];
  std::snprintf(created, sizeof created, "2024-05-%02dT%02d:00:00Z", 1 + number / 24, number % 24);
  std::snprintf(updated, sizeof updated, "2024-06-%02dT%02d:00:00Z", 28 - number / 24, 23 - number % 24);
  const std::string login = number % 3 == 0 ? "hubot" : "octocat";
  return {{"number", number},
          {"title", "Issue " + std::to_string(number) + " of " + repository},
          {"user", {{"login", login}}},
          {"body", "Line one\nline \"two\" \u00e9 " + std::to_string(number)},
          {"state", number % 2 == 0 ? "closed" : "open"},
          {"html_url", "https://github.com/" + repository + "/issues/" + std::to_string(number)},
          {"labels", Json::array({{{"name", "bug"}}, {{"name", "p" + std::to_string(number % 4)}}})},
          {"milestone", {{"title", "v" + std::to_string(number % 2)}}},
          {"comments", number * 2},
          {"assignee", number % 5 == 0 ? Json(nullptr) : Json{{"login", "mona"}}},
          {"assignees", Json::array({{{"login", "mona"}}, {{"login", login}}})},
          {"created_at", created},
          {"updated_at", updated}};
}

// The fetch results of three repositories: Project details for most issues (a null entry and a
// missing one among them), a repository with an error and no issues.
Json fetch_results() {
  Json results = Json::array();
  for (const std::string repository : {"acme/api", "acme/web"}) {
    Json records = Json::array();
    Json details = Json::object();
    for (int number = 1; number <= 40; ++number) {
      records.push_back(steps::_extract_cacheable_issue_fields(raw_issue(repository, number), repository));
      if (number % 7 == 0) continue;
      const auto record = vaxo_server_plugins::github::gql::project_details::GQLProjectDetails::from_dict(
          vaxo_test::github::project_details_node(number));
      details[std::to_string(number)] = number % 11 == 0 ? Json(nullptr) : record->to_json();
    }
    results.push_back(Json::array({repository, std::move(records), std::move(details), nullptr}));
  }
  results.push_back(Json::array({"acme/gone", Json::array(), Json::object(), "Error retrieving issues for acme/gone"}));
  return results;
}

// The answer the copying steps give.
Json copied_answer(const Json& results, const std::vector<std::string>& fields, const Json& parameters,
                   bool summarize) {
  const auto time = [&parameters](const char* key) -> std::optional<vaxo_core::DateTime> {
    if (!parameters.contains(key)) return std::nullopt;
    return vaxo_core::parse_iso8601(parameters[key].get<std::string>());
  };
  const auto text = [&parameters](const char* key) -> std::optional<std::string> {
    if (!parameters.contains(key)) return std::nullopt;
    return parameters[key].get<std::string>();
  };
  Json issues = Json::array();
  Json repositories = Json::array();
  Json errors = Json::array();
  for (const Json& result : results) {
    for (auto& issue : steps::_filter_issue(result[1], result[0].get<std::string>(), fields, result[2], time("since"), time("until"))) {
      issues.push_back(std::move(issue));
    }
    repositories.push_back(result[0]);
    if (result[3].is_string()) errors.push_back(result[3]);
  }
  steps::_sort_search_issues(issues, text("sort"), text("direction"));
  Json merged = steps::_create_search_issue_return_result(repositories, std::move(issues), fields, summarize);
  return {{"data", merged["issues"]},
          {"meta",
           {{"repositories", merged["repositories"]},
            {"total", merged["total_issues"]},
            {"creator_summary", merged.value("creator_summary", Json(nullptr))},
            {"assignee_summary", merged.value("assignee_summary", Json(nullptr))},
            {"errors", errors}}}};
}

}  // namespace

TEST(IssueMergeFormsTest, AnswerEqualsTheCopyingStepsWithEveryField) {
  vaxo_tasks::TaskRegistry registry;
  tasks::register_search_issues_tasks(registry);
  // The same body with a retry left, which may not take its arguments apart.
  registry.add(kRetriedMerge, registry.find(tasks::kProcessRepoIssuesTask)->function,
               vaxo_tasks::RetryPolicy{.max_retries = 1});
  vaxo_tasks::TaskApp app(vaxo_tasks::TaskQueueOptions{}, nullptr, std::make_shared<vaxo_core::ConfigService>(),
                          registry);
  const Json results = fetch_results();

  const std::vector<std::string> every_field = {"title",    "repository", "number",    "creator",     "body",
                                                "state",    "url",        "labels",    "milestone",   "comments",
                                                "assignee", "assignees",  "title",     "created_at",  "updated_at",
                                                "project_details"};
  struct Case {
    const char* name;
    std::vector<std::string> fields;
    Json parameters;
    bool summarize;
  };
  const Case cases[] = {
      {"every field, by creation, descending", every_field, {{"sort", "created"}, {"direction", "desc"}}, false},
      {"every field, by update, a window", every_field,
       {{"since", "2024-05-01T05:00:00"}, {"until", "2024-05-02"}, {"sort", "updated"}, {"direction", "asc"}}, false},
      {"every field, summarized", every_field, {{"sort", "updated"}, {"direction", "desc"}}, true},
      {"the number last", {"project_details", "creator", "assignee", "number"}, {{"sort", "created"}}, false},
      {"no summaries, sort field not answered", {"project_details", "title"}, {{"sort", "updated"}}, false},
  };
  for (const auto& c : cases) {
    const Json expected = copied_answer(results, c.fields, c.parameters, c.summarize);
    ASSERT_GT(expected["meta"]["total"].get<int>(), 5) << c.name;
    ASSERT_TRUE(expected["data"][0].is_object()) << c.name;
    const auto merge = [&](const char* task, Json fetched) {
      return app.run_inline(task, Json::array({std::move(fetched), c.fields, c.parameters, c.summarize})).dump();
    };
    EXPECT_EQ(merge(tasks::kProcessRepoIssuesTask, results), expected.dump()) << c.name << ": taken apart";
    EXPECT_EQ(merge(kRetriedMerge, results), expected.dump()) << c.name << ": not taken apart";
    // By name, with the callbacks' time-out.
    Json named = {{"results", results}, {"fields", c.fields}, {"parameters", c.parameters},
                  {"summarize", c.summarize}, {"__timeout__", 2}};
    EXPECT_EQ(app.run_inline(tasks::kProcessRepoIssuesTask, std::move(named)).dump(), expected.dump())
        << c.name << ": by name";
  }
  // The Project details of the issues that have them reach the answer.
  const Json answer = app.run_inline(
      tasks::kProcessRepoIssuesTask,
      Json::array({results, Json::array({"number", "project_details"}), Json::object(), false}));
  EXPECT_EQ(answer["data"][0]["number"], 1);
  EXPECT_EQ(answer["data"][0]["project_details"]["projects"][0]["title"], "Roadmap 1");
  EXPECT_EQ(answer["data"][6]["project_details"], nullptr) << "issue 7 has no entry";
  EXPECT_EQ(answer["data"][10]["project_details"], nullptr) << "issue 11 has a null entry";

  // A fetch result that is not four elements fails the job.
  EXPECT_THROW(app.run_inline(tasks::kProcessRepoIssuesTask, Json::array({Json::array({Json::array({"acme/api"})}),
                                                                          Json::array({"number"}), Json::object(), false})),
               vaxo_tasks::TaskFailedError);
}
