// The issue search's merge job, which writes its answer as text while it reads the fetch results
// one at a time, against the copying steps it is made of (filter, sort, summaries): the same
// answer, byte for byte, for every field asked (the Project details among them), whichever form
// the fetch results come in (in the arguments, or one at a time as texts or values).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake_github.h"
#include "vaxo_core/config_service.h"
#include "vaxo_core/datetime.h"
#include "vaxo_json/parse.h"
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
// missing one among them), a repository with an error and no issues; then records of shapes
// GitHub never gives (not objects, values of other kinds, persons in lists, no dates, a key
// written twice) and the first repository once more.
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
  const Json odd = vaxo_json::parse(R"([5, "text", [1, 2], {}, null,
      {"repository": "acme/odd", "number": "7", "labels": "x", "assignees": null, "created_at": 5, "updated_at": null,
       "creator": ["hubot", "", null, "hubot", 0], "assignee": {"login": "mona"}, "title": ["nested", {"a": [1.5e3, -0, true]}]},
      {"repository": null, "number": 3, "creator": "\u00e9l\u00e8ve \"quoted\"", "assignee": 0, "created_at": "2024-05-01T05:00:00Z",
       "updated_at": "2024-06-20T10:00:00Z", "title": "first", "title": "second"}])");
  results.push_back(Json::array({"acme/odd", odd, Json::parse(R"({"3": null, "x": {"project_items": [], "projects": []}})"), ""}));
  results.push_back(results[0]);
  return results;
}

// Member results handed one at a time, as texts (the values written) or as the values; with
// `poison` a text handed before is overwritten once the next is asked for, so a reader that kept
// any of it would read the wrong bytes. With `rewindable` they can be read again from the first
// (the texts as they were), as the queue's holders can: the merge then reads them twice;
// `changed` gives a second reading that lacks the last issue of the first fetch result.
class Members : public vaxo_tasks::MemberResults {
 public:
  enum class Form { Text, CheckedText, Value };
  Members(const Json& results, Form form, bool poison = false, bool rewindable = false, bool changed = false)
      : form_(form), poison_(poison), rewindable_(rewindable) {
    if (changed) {
      changed_ = results;
      changed_[0][1].erase(changed_[0][1].size() - 1);
    }
    for (const Json& result : results) {
      if (form == Form::Value) {
        values_.push_back(result);
      } else {
        texts_.push_back(result.dump());
      }
    }
    originals_ = texts_;
  }
  Members(std::vector<std::string> texts, bool checked) : form_(checked ? Form::CheckedText : Form::Text), texts_(std::move(texts)) {}
  std::size_t size() const override { return form_ == Form::Value ? values_.size() : texts_.size(); }
  vaxo_tasks::MemberResult next() override {
    if (poison_ && next_ > 0 && form_ != Form::Value) std::fill(texts_[next_ - 1].begin(), texts_[next_ - 1].end(), '!');
    const std::size_t i = next_++;
    if (form_ == Form::Value) return {{}, false, &values_.at(i)};
    return {texts_.at(i), form_ == Form::CheckedText, nullptr};
  }
  bool rewindable() const override { return rewindable_; }
  void rewind() override {
    ASSERT_TRUE(rewindable_);
    const Members again(changed_.is_null() ? Json(nullptr) : changed_, form_);
    if (!changed_.is_null()) {
      values_ = again.values_;
      texts_ = again.texts_;
    } else if (form_ != Form::Value) {
      texts_ = originals_;
    }
    next_ = 0;
    ++rewinds;
  }
  int rewinds = 0;

 private:
  Form form_;
  bool poison_ = false;
  bool rewindable_ = false;
  Json changed_;
  std::vector<std::string> originals_;
  std::vector<Json> values_;
  std::vector<std::string> texts_;
  std::size_t next_ = 0;
};

// The merge's answer text, or its failure's message.
std::string answer_or_error(const std::function<vaxo_tasks::JobAnswer()>& run) {
  try {
    vaxo_tasks::JobAnswer answer = run();
    return answer.text ? *answer.text : "no text: " + answer.value.dump();
  } catch (const vaxo_tasks::TaskFailedError& e) {
    return std::string("failed: ") + e.what();
  }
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
    if (result[3].is_string() && !result[3].get<std::string>().empty()) errors.push_back(result[3]);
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
    const std::string text = expected.dump();
    // The answer's text as the job hands it over, byte for byte.
    const auto merge = [&](const char* task, Json fetched) {
      return answer_or_error([&] {
        return app.run_inline_answer(task, Json::array({std::move(fetched), c.fields, c.parameters, c.summarize}));
      });
    };
    EXPECT_EQ(merge(tasks::kProcessRepoIssuesTask, results), text) << c.name << ": in the arguments";
    EXPECT_EQ(merge(kRetriedMerge, results), text) << c.name << ": with a retry left";
    // By name, with the callbacks' time-out.
    Json named = {{"results", results}, {"fields", c.fields}, {"parameters", c.parameters},
                  {"summarize", c.summarize}, {"__timeout__", 2}};
    EXPECT_EQ(app.run_inline(tasks::kProcessRepoIssuesTask, std::move(named)).dump(), text) << c.name << ": by name";
    // One fetch result at a time: texts from Redis, texts the request wrote, values.
    const auto merge_signature =
        vaxo_tasks::signature(tasks::kProcessRepoIssuesTask, Json::array({c.fields, c.parameters, c.summarize, nullptr}));
    struct Form {
      const char* name;
      Members::Form form;
      bool poison;
      bool twice;
    };
    for (const Form form : {Form{"texts", Members::Form::Text, true, false},
                            Form{"checked texts", Members::Form::CheckedText, true, false},
                            Form{"values", Members::Form::Value, false, false},
                            Form{"texts read twice", Members::Form::Text, true, true},
                            Form{"checked texts read twice", Members::Form::CheckedText, true, true},
                            Form{"values read twice", Members::Form::Value, false, true}}) {
      Members members(results, form.form, form.poison, form.twice);
      EXPECT_EQ(answer_or_error([&] { return app.run_merge_inline_answer(merge_signature, members); }), text)
          << c.name << ": " << form.name;
      EXPECT_EQ(members.rewinds, form.twice && !c.summarize ? 1 : 0) << c.name << ": " << form.name;
    }
  }
  // The Project details of the issues that have them reach the answer.
  const Json answer = app.run_inline(
      tasks::kProcessRepoIssuesTask,
      Json::array({results, Json::array({"number", "project_details"}), Json::object(), false}));
  EXPECT_EQ(answer["data"][0]["number"], 1);
  EXPECT_EQ(answer["data"][0]["project_details"]["projects"][0]["title"], "Roadmap 1");
  EXPECT_EQ(answer["data"][6]["project_details"], nullptr) << "issue 7 has no entry";
  EXPECT_EQ(answer["data"][10]["project_details"], nullptr) << "issue 11 has a null entry";

  // Results that read differently the second time fail the job rather than answer a wrong text.
  for (const auto form : {Members::Form::Text, Members::Form::Value}) {
    Members changing(results, form, false, true, true);
    EXPECT_EQ(answer_or_error([&] {
                return app.run_merge_inline_answer(
                    vaxo_tasks::signature(tasks::kProcessRepoIssuesTask,
                                          Json::array({every_field, Json::object(), false, nullptr})),
                    changing);
              }),
              "failed: The search's fetch results changed while the merge read them");
  }

  // A fetch result that is not four elements fails the job.
  EXPECT_THROW(app.run_inline(tasks::kProcessRepoIssuesTask, Json::array({Json::array({Json::array({"acme/api"})}),
                                                                          Json::array({"number"}), Json::object(), false})),
               vaxo_tasks::TaskFailedError);
}

// A fetch result that comes as text (from Redis: another process wrote it) is read element by
// element, and fails, or gives its answer, exactly as its value does, the value of a text that
// does not read as JSON being null: malformed, too deep, numbers out of range, wrong kinds, a
// byte order mark, trailing text.
TEST(IssueMergeFormsTest, FetchResultTextsFailOrAnswerAsTheirValuesDo) {
  vaxo_tasks::TaskRegistry registry;
  tasks::register_search_issues_tasks(registry);
  vaxo_tasks::TaskApp app(vaxo_tasks::TaskQueueOptions{}, nullptr, std::make_shared<vaxo_core::ConfigService>(),
                          registry);
  const std::string record =
      R"({"repository":"acme/api","number":1,"creator":"hubot","created_at":"2024-05-01T10:00:00Z","title":"a","title":"b"})";
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  const std::string nested_record = "{\"title\":" + std::string(505, '[') + std::string(505, ']') + "}";
  const std::string valid_details = R"({"project_items": [], "projects": []})";
  struct Case {
    std::string text;
    bool answers;
  };
  const std::vector<Case> cases = {
      {R"(["acme/api", [)" + record + R"(], {"1": {"project_items": [], "projects": []}}, "partial"])", true},
      {"\xEF\xBB\xBF [\"acme/api\", [" + record + "], {}, null] ", true},
      {R"(["acme/api", [)" + nested_record + R"(], {}, null])", true},
      // A number written twice: its last value, at its first place; a number written with escapes.
      {R"(["acme/api", [)" + record + R"(], {"1": {"project_items": 5}, "2": null, "1": )" + valid_details + "}, null]",
       true},
      {R"(["acme/api", [)" + record + R"(], {"\u0031": )" + valid_details + "}, null]", true},
      {"not json", false},
      {"", false},
      {R"(["acme/api", [], {}, null] trailing)", false},
      {R"(["acme/api", [], {}])", false},
      {R"(["acme/api", [], {}, null, 5])", false},
      {R"({"0": "acme/api"})", false},
      {R"([5, [], {}, null])", false},
      {R"(["acme/api", {}, {}, null])", false},
      {R"(["acme/api", [], [], null])", false},
      {R"(["acme/api", [], {"1": {"project_items": 5}}, null])", false},
      {R"(["acme/api", [1e400], {}, null])", false},
      {R"(["acme/api", [)" + deep + R"(], {}, null])", false},
      {R"(["acme/api", [{"title": "\ud800"}], {}, null])", false},
      {"[\"acme/api\", [{\"title\": \"\xff\"}], {}, null]", false},
  };
  const Json fields = Json::array({"number", "title", "creator", "project_details"});
  const auto merge_signature = vaxo_tasks::signature(
      tasks::kProcessRepoIssuesTask, Json::array({fields, Json{{"sort", "created"}}, false, nullptr}));
  for (const auto& [text, answers] : cases) {
    Json value = vaxo_json::parse_or_discarded(text);
    if (value.is_discarded()) value = nullptr;
    const std::string expected = answer_or_error([&] {
      return app.run_inline_answer(tasks::kProcessRepoIssuesTask,
                                   Json::array({Json::array({value}), fields, Json{{"sort", "created"}}, false}));
    });
    EXPECT_EQ(expected.rfind("failed: ", 0) != 0, answers) << text << ": " << expected;
    Members members({text}, false);
    EXPECT_EQ(answer_or_error([&] { return app.run_merge_inline_answer(merge_signature, members); }), expected) << text;
  }
}

// The Project details of a repository with many issues are checked on several threads: the
// answer is the one of checking them one after another, and of several wrong records the first
// in the map's order is the one that fails the job, in every form the fetch result comes in.
TEST(IssueMergeFormsTest, ManyProjectDetailsFailWithTheFirstWrongRecordInOrder) {
  vaxo_tasks::TaskRegistry registry;
  tasks::register_search_issues_tasks(registry);
  vaxo_tasks::TaskApp app(vaxo_tasks::TaskQueueOptions{}, nullptr, std::make_shared<vaxo_core::ConfigService>(),
                          registry);
  Json records = Json::array();
  Json details = Json::object();
  for (int number = 1; number <= 1000; ++number) {
    records.push_back(steps::_extract_cacheable_issue_fields(raw_issue("acme/api", number), "acme/api"));
    details[std::to_string(number)] = vaxo_server_plugins::github::gql::project_details::GQLProjectDetails::from_dict(
                                          vaxo_test::github::project_details_node(number))
                                          ->to_json();
  }
  const Json fields = Json::array({"number", "project_details", "created_at"});
  const Json parameters = {{"sort", "created"}, {"direction", "desc"}};
  const auto merge_signature =
      vaxo_tasks::signature(tasks::kProcessRepoIssuesTask, Json::array({fields, parameters, false, nullptr}));
  const auto run_every_form = [&](const Json& result) {
    std::vector<std::string> answers;
    answers.push_back(answer_or_error([&] {
      return app.run_inline_answer(tasks::kProcessRepoIssuesTask, Json::array({Json::array({result}), fields, parameters, false}));
    }));
    for (const auto form : {Members::Form::Text, Members::Form::CheckedText, Members::Form::Value}) {
      Members members(Json::array({result}), form);
      answers.push_back(answer_or_error([&] { return app.run_merge_inline_answer(merge_signature, members); }));
    }
    return answers;
  };

  const Json result = Json::array({"acme/api", records, details, nullptr});
  const std::string expected = copied_answer(Json::array({result}), {"number", "project_details", "created_at"},
                                             parameters, false)
                                   .dump();
  for (const auto& answer : run_every_form(result)) EXPECT_EQ(answer, expected);

  Json wrong = details;
  wrong["700"] = {{"projects", "not a list"}};
  wrong["300"] = {{"project_items", 5}};
  wrong["900"] = Json::array();
  std::string first_failure;
  for (const auto& [number, record] : wrong.items()) {
    if (record.is_null()) continue;
    try {
      vaxo_server_plugins::github::gql::project_details::GQLProjectDetails::from_json(record);
    } catch (const std::exception& e) {
      first_failure = std::string("failed: ") + e.what();
      break;
    }
  }
  ASSERT_NE(first_failure, "");
  for (const auto& answer : run_every_form(Json::array({"acme/api", records, wrong, nullptr}))) {
    EXPECT_EQ(answer, first_failure);
  }
}
