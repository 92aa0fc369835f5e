// The pull-request search's records, filters and merge, without services: the cacheable record
// read from GitHub's object, the output record of the requested fields, the five filters with
// their date helpers, the merged scan's early stop, and the merged result with its summaries.
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <sstream>
#include <string>
#include <vector>

#include "fake_github.h"
#include "fake_pull_requests.h"
#include "support/log_capture.h"
#include "vaxo_core/datetime.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/logging.h"
#include "vaxo_server_plugins/github/tasks/search_pull_requests_filters.h"
#include "vaxo_server_plugins/github/tasks/search_pull_requests_merge.h"
#include "vaxo_server_plugins/github/tasks/search_pull_requests_records.h"

namespace {

using vaxo_core::Json;
using namespace vaxo_server_plugins::github::tasks;
using namespace vaxo_server_plugins::github::tasks::search_pull_requests_task;
using F = PullRequestFields;

// What the pull-request jobs log, each line with its level.
struct LogCapture : vaxo_test::LogCapture {
  // The pattern puts the level name before the message and leaves out time and logger name, so
  // expected texts below read like "warning Date parsing failed..." or "info Processed 50 PRs so
  // far".
  LogCapture() : vaxo_test::LogCapture("vaxo_server_plugins.github.tasks.search_pull_requests_task", "%l %v") {}
};

// A cacheable record with the members the filters read.
Json record(int number, Json author, Json labels, Json created_at, Json merged_at = nullptr, Json updated_at = nullptr,
            Json draft = false) {
  // Title and url are built from the number: record(7, ...) has "T7" and "u7". The repository is
  // the same for each record, so the merge tests overwrite it after building. Body, state and
  // milestone are not set here, which leaves twelve members instead of the fifteen of a full
  // cacheable record.
  return {{"repository", "octo/api"}, {"number", number},         {"title", "T" + std::to_string(number)},
          {"author", author},         {"draft", draft},           {"url", "u" + std::to_string(number)},
          {"labels", labels},         {"assignee", nullptr},      {"assignees", Json::array()},
          {"created_at", created_at}, {"merged_at", merged_at},   {"updated_at", updated_at}};
}

TEST(GithubPullRequestRecordsTest, CacheableRecordTakesFifteenMembersFromGithubsObject) {
  // The object is built for "other/repo" but extracted as "octo/api". The two names differ so that
  // the checks can tell the sources apart: the record's repository comes from the argument, its
  // url from GitHub's object.
  const Json base = vaxo_test::github::rest_pull_request("other/repo", 7, "octo-cat");
  const Json record = _extract_cacheable_pr_fields(base, "octo/api");
  std::vector<std::string> keys;
  // The keys are gathered in iteration order and compared as a list, so the order of the members
  // is fixed here as well as their names.
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"repository", "number", "title", "author", "body", "state", "draft", "url",
                                            "labels", "milestone", "assignee", "assignees", "created_at", "merged_at",
                                            "updated_at"}));
  EXPECT_EQ(record["repository"], "octo/api");
  EXPECT_EQ(record["url"], "https://github.com/other/repo/pull/7");
  EXPECT_EQ(record["created_at"], "2024-05-01T10:00:00Z");

  struct Case {
    const char* what;
    Json changes;     // members set on GitHub's object (null value: member removed)
    Json expected;    // members of the record
  };
  // Removal is marked by this text, because null is itself a value under test: {"milestone",
  // nullptr} sets the member to null, while {"draft", removed} erases it.
  const Json removed = "<removed>";
  const std::vector<Case> cases = {
      {"milestone title", {{"milestone", {{"title", "v1"}, {"number", 3}}}}, {{"milestone", "v1"}}},
      {"milestone null", {{"milestone", nullptr}}, {{"milestone", nullptr}}},
      {"milestone empty text", {{"milestone", ""}}, {{"milestone", nullptr}}},
      {"assignees in order", {{"assignee", {{"login", "a"}}}, {"assignees", {{{"login", "a"}}, {{"login", "b"}}}}},
       {{"assignee", "a"}, {"assignees", {"a", "b"}}}},
      {"assignee empty object", {{"assignee", Json::object()}}, {{"assignee", nullptr}}},
      {"user null", {{"user", nullptr}}, {{"author", nullptr}}},
      {"no draft", {{"draft", removed}}, {{"draft", false}}},
      {"draft", {{"draft", true}}, {{"draft", true}}},
      {"merged", {{"state", "closed"}, {"merged_at", "2024-05-02T09:00:00Z"}},
       {{"state", "closed"}, {"merged_at", "2024-05-02T09:00:00Z"}}},
      {"labels by name, nameless kept", {{"labels", {{{"name", "Bug"}}, {{"id", 2}}}}}, {{"labels", {"Bug", nullptr}}}},
      {"no labels member", {{"labels", removed}, {"assignees", removed}}, {{"labels", Json::array()}, {"assignees", Json::array()}}},
  };
  for (const auto& c : cases) {
    // Each case changes its own copy, so a member set or erased by one case does not carry over
    // into the next.
    Json raw = base;
    for (const auto& [key, value] : c.changes.items()) {
      if (value == removed) {
        raw.erase(key);
      } else {
        raw[key] = value;
      }
    }
    const Json built = _extract_cacheable_pr_fields(raw, "octo/api");
    // Fifteen members are required even where the case erased draft, labels or assignees from the
    // input: the record fills in false or an empty list and does not drop the member.
    EXPECT_EQ(built.size(), 15u) << c.what;
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(built[key], value) << c.what << ": " << key;
  }
  // Shapes GitHub never sends fail the record (and so the repository's fetch).
  for (const Json& bad : {Json{{"labels", "bug"}}, Json{{"labels", {"bug"}}}, Json{{"milestone", "v1"}},
                          Json{{"user", 5}}}) {
    // Each bad shape replaces one member of an otherwise valid object. Emptiness makes the
    // difference for the milestone: the empty text in the table above becomes null, while the text
    // "v1" throws because it is neither empty nor an object with a title.
    Json raw = base;
    raw.update(bad);
    EXPECT_THROW(_extract_cacheable_pr_fields(raw, "octo/api"), std::invalid_argument) << bad.dump();
  }
}

TEST(GithubPullRequestRecordsTest, OutputRecordHoldsTheRequestedFieldsInOrder) {
  const Json details_json = {{"project_items", Json::array()},
                             {"projects", {{{"id", "P1"}, {"number", 1}, {"title", "Roadmap"}, {"url", "u"}}}}};
  // Details are looked up by the pull request's number written as text. The map holds an entry
  // with details for 7 and a null entry for 8, and nothing for 9; the last two both come out as
  // null project_details.
  const PullRequestProjectDetails details = rebuild_project_details({{"7", details_json}, {"8", nullptr}});
  Json pr = record(7, "octo", Json::array({"bug"}), "2024-03-01T00:00:00Z");

  // URL is asked for twice but appears once, at the place of its first mention. The dump is
  // compared as text, so a change in member order fails the check too.
  EXPECT_EQ(_extract_pr_data(pr, details, {F::URL, F::NUMBER, F::URL}).dump(), R"({"url":"u7","number":7})");
  EXPECT_EQ(_extract_pr_data(pr, details, {}), Json::object());
  // The details pass through a typed form and back, and the result must equal the JSON they were
  // rebuilt from.
  EXPECT_EQ(_extract_pr_data(pr, details, {F::PROJECT_DETAILS})["project_details"], details_json);
  pr["number"] = 8;  // an entry without details
  EXPECT_TRUE(_extract_pr_data(pr, details, {F::PROJECT_DETAILS})["project_details"].is_null());
  pr["number"] = 9;  // no entry
  EXPECT_TRUE(_extract_pr_data(pr, details, {F::PROJECT_DETAILS})["project_details"].is_null());

  // Defaults apply to absent members only.
  const Json sparse = {{"number", 3}, {"draft", nullptr}};
  // A draft that is present but null stays null, while the absent labels and assignees become
  // empty lists and the absent title becomes null. The next check removes draft altogether, and
  // only then is it false.
  EXPECT_EQ(_extract_pr_data(sparse, {}, {F::DRAFT, F::LABELS, F::ASSIGNEES, F::TITLE}).dump(),
            R"({"draft":null,"labels":[],"assignees":[],"title":null})");
  EXPECT_EQ(_extract_pr_data({{"number", 3}}, {}, {F::DRAFT})["draft"], false);

  // A malformed entry is rejected while the details are rebuilt, before any record is extracted:
  // "projects" must be a list, not text.
  EXPECT_THROW(rebuild_project_details({{"7", {{"projects", "none"}}}}), vaxo_model::ValidationError);
}

TEST(GithubPullRequestFiltersTest, PredicateTable) {
  // This date lies before the 2024-03-01 bound used below, so the two "compares" rows show which
  // date is read. An unmerged record created then fails; one created then but merged on 2024-03-05
  // passes with "merged" true.
  const Json created_20 = "2024-02-20T10:00:00Z";
  struct Case {
    const char* what;
    Json filters;
    Json pr;
    bool passes;
  };
  // Some rows are easy to misread. An empty label list is still a filter and matches nothing,
  // unlike a missing "labels" key. Draft false accepts a record without the member but not one
  // where it is null. In "offset converted", 05:00 at +0700 on 1 March is 22:00 UTC on 29
  // February, before the since bound. Records with a null creation date pass wherever no bound is
  // given, because the date is then not compared.
  const std::vector<Case> cases = {
      {"no filters", Json::object(), record(1, "a", Json::array(), nullptr), true},
      {"merged true, not merged", {{"merged", true}}, record(1, "a", Json::array(), created_20), false},
      {"merged true, merged", {{"merged", true}}, record(1, "a", Json::array(), created_20, created_20), true},
      {"merged false, merged", {{"merged", false}}, record(1, "a", Json::array(), created_20, created_20), false},
      {"merged false compares creation", {{"merged", false}, {"since", "2024-03-01"}},
       record(1, "a", Json::array(), created_20), false},
      {"merged true compares merge time", {{"merged", true}, {"since", "2024-03-01"}},
       record(1, "a", Json::array(), created_20, "2024-03-05T00:00:00Z"), true},
      {"draft false, absent", {{"draft", false}}, Json{{"number", 1}}, true},
      {"draft false, null", {{"draft", false}}, record(1, "a", Json::array(), nullptr, nullptr, nullptr, nullptr), false},
      {"draft true", {{"draft", true}}, record(1, "a", Json::array(), nullptr), false},
      {"author case", {{"author", "Octo-Cat"}}, record(1, "octo-cat", Json::array(), nullptr), true},
      {"author whole text", {{"author", "octo"}}, record(1, "octo-cat", Json::array(), nullptr), false},
      {"author null is empty", {{"author", ""}}, record(1, nullptr, Json::array(), nullptr), true},
      {"any label", {{"labels", {"Backend", "Docs"}}}, record(1, "a", Json::array({"backend"}), nullptr), true},
      {"no labels", {{"labels", {"Backend"}}}, record(1, "a", Json::array(), nullptr), false},
      {"empty label filter", {{"labels", Json::array()}}, record(1, "a", Json::array({"x"}), nullptr), false},
      {"null label is empty", {{"labels", {""}}}, record(1, "a", Json::array({nullptr}), nullptr), true},
      {"since inclusive", {{"since", "2024-03-01"}}, record(1, "a", Json::array(), "2024-03-01T00:00:00Z"), true},
      {"before since", {{"since", "2024-03-01"}}, record(1, "a", Json::array(), "2024-02-29T23:59:59Z"), false},
      {"until inclusive", {{"until", "2024-03-31"}}, record(1, "a", Json::array(), "2024-03-31T23:59:59Z"), true},
      {"after until", {{"until", "2024-03-31"}}, record(1, "a", Json::array(), "2024-04-01T00:00:00Z"), false},
      {"only until", {{"until", "2024-03-31"}}, record(1, "a", Json::array(), "2001-01-01T00:00:00Z"), true},
      {"offset converted", {{"since", "2024-03-01"}}, record(1, "a", Json::array(), "2024-03-01T05:00:00+0700"), false},
      {"other keys ignored", {{"state", "open"}, {"sort", "created"}}, record(1, "a", Json::array(), nullptr), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_is_pr_valid(c.pr, c.filters), c.passes) << c.what;
    // The search's filter, read once for every record, decides as the predicate does.
    EXPECT_EQ(PullRequestFilter(c.filters).passes(c.pr), c.passes) << c.what;
  }
  // Leaving the filters out and passing a null Json both mean that nothing is filtered.
  EXPECT_TRUE(_is_pr_valid(record(1, "a", Json::array(), nullptr)));
  EXPECT_TRUE(PullRequestFilter(Json()).passes(record(1, "a", Json::array(), nullptr)));
}

// Where the predicate throws or warns, the filter read once does the same, record by record:
// a label that cannot be read counts only when no label before it matched.
TEST(GithubPullRequestFiltersTest, TheFilterReadOnceThrowsAndWarnsWhereThePredicateDoes) {
  struct Case {
    const char* what;
    Json filters;
    Json pr;
  };
  const std::vector<Case> cases = {
      {"labels no list", {{"labels", "bug"}}, record(1, "a", Json::array({"bug"}), nullptr)},
      {"unreadable label after a match", {{"labels", {"Bug", 7}}}, record(1, "a", Json::array({"bug"}), nullptr)},
      {"unreadable label before a match", {{"labels", {7, "Bug"}}}, record(1, "a", Json::array({"bug"}), nullptr)},
      {"unreadable label, no match", {{"labels", {"x", 7}}}, record(1, "a", Json::array({"bug"}), nullptr)},
      {"unreadable own label", {{"labels", {"x"}}}, record(1, "a", Json::array({1}), nullptr)},
      {"author no text", {{"author", 3}}, record(1, "a", Json::array(), nullptr)},
      {"bound unreadable", {{"since", "03/01/2024"}}, record(1, "a", Json::array(), "2024-03-05T10:00:00Z")},
      {"bound unreadable, date unreadable", {{"until", "x"}}, record(1, "a", Json::array(), "yesterday")},
      {"zone-less date", {{"since", "2024-03-01"}}, record(1, "a", Json::array(), "2024-03-05T10:00:00")},
  };
  // Runs one decision and folds its answer or error message and its log lines into one text, so
  // that two implementations can be compared by a single string. The capture is local to the call,
  // which keeps one run's warnings out of the next. Exceptions other than invalid_argument are not
  // caught and fail the test.
  const auto outcome = [](auto&& decide) {
    LogCapture log;
    std::string result;
    try {
      result = decide() ? "passes" : "fails";
    } catch (const std::invalid_argument& error) {
      result = std::string("throws ") + error.what();
    }
    return result + " | " + log.text();
  };
  for (const auto& c : cases) {
    // The predicate's own outcome is the reference. The table therefore states no expected
    // results: it pins agreement between the two, and the tests around it pin the results
    // themselves.
    const std::string expected = outcome([&] { return _is_pr_valid(c.pr, c.filters); });
    // The filter is built outside the outcome helper, so construction must not throw on these
    // unreadable filters. Whatever is wrong with them has to surface later, in passes.
    const PullRequestFilter filter(c.filters);
    EXPECT_EQ(outcome([&] { return filter.passes(c.pr); }), expected) << c.what;
    // The same filter object decides again. A problem found while reading the filters must be
    // reported for each record, not used up by the first one.
    EXPECT_EQ(outcome([&] { return filter.passes(c.pr); }), expected) << c.what << " (a second record)";
  }
}

TEST(GithubPullRequestFiltersTest, DatesThatCannotBeComparedFailWithTheirWarning) {
  LogCapture log;
  // A null creation time, a zone-less one, and a malformed bound: each fails the record.
  EXPECT_FALSE(validate_date(record(1, "a", Json::array(), nullptr), {{"since", "2024-03-01"}}));
  EXPECT_FALSE(validate_date(record(2, "a", Json::array(), "2024-03-05T10:00:00"), {{"since", "2024-03-01"}}));
  EXPECT_FALSE(validate_date(record(3, "a", Json::array(), "2024-03-05T10:00:00Z"), {{"since", "03/01/2024"}}));
  // The text is read once after the three calls, so the checks below search for fragments and do
  // not depend on which lines stand before or after them.
  const std::string text = log.text();
  EXPECT_NE(text.find("warning Date parsing failed. Raw date: None, Merged filter: False"), std::string::npos) << text;
  EXPECT_NE(text.find("warning Unexpected error in date validation: can't compare offset-naive and offset-aware"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Filters: {\"since\":\"03/01/2024\"}"), std::string::npos) << text;

  // A record that fails an earlier filter never reaches the date filter.
  LogCapture quiet;
  // The record has no labels, so the label filter rejects it first. Had the date filter run,
  // "yesterday" would have left a parse warning; the empty log is what proves the order.
  EXPECT_FALSE(_is_pr_valid(record(4, "a", Json::array(), "yesterday"), {{"labels", {"x"}}, {"since", "2024-03-01"}}));
  EXPECT_EQ(quiet.text(), "");
}

TEST(GithubPullRequestFiltersTest, GithubDateTimesAndSearchDays) {
  using namespace std::chrono;
  const auto utc = _parse_github_datetime("2024-05-01T10:20:30Z");
  ASSERT_TRUE(utc);
  EXPECT_EQ(vaxo_core::isoformat(*utc), "2024-05-01T10:20:30+00:00");
  EXPECT_EQ(vaxo_core::isoformat(*_parse_github_datetime("2024-05-01T10:20:30+0700")), "2024-05-01T10:20:30+07:00");
  // Without a zone the time still parses, but it stays naive. Such a value cannot be compared with
  // the zoned bounds, which is why the zone-less record in the previous test fails.
  EXPECT_FALSE(_parse_github_datetime("2024-05-01T10:20:30")->is_aware());
  // Empty text and null both give no value, as the unreadable text does further down.
  EXPECT_FALSE(_parse_github_datetime(""));
  EXPECT_FALSE(_parse_github_datetime(nullptr));
  LogCapture log;
  EXPECT_FALSE(_parse_github_datetime("yesterday"));
  // Searching backwards from position 0 makes this a starts-with check, so the wording after
  // "Error: " is left open.
  EXPECT_EQ(log.text().rfind("warning Failed to parse GitHub datetime: yesterday. Error: ", 0), 0u) << log.text();

  // A search day becomes a UTC time: since takes its first second, until its last. That makes the
  // until day inclusive, so a record from 2024-03-31T23:59:59Z still passes and one from
  // 2024-04-01T00:00:00Z does not.
  const auto bounds = _prepare_date_filters({{"since", "2024-03-01"}, {"until", "2024-03-31"}});
  EXPECT_EQ(vaxo_core::isoformat(*bounds.since_date), "2024-03-01T00:00:00+00:00");
  EXPECT_EQ(vaxo_core::isoformat(*bounds.until_date), "2024-03-31T23:59:59+00:00");
  EXPECT_FALSE(_prepare_date_filters({{"until", "2024-03-31"}}).since_date);
  // An unreadable bound throws at this level. validate_date turns the same kind of failure into a
  // warning and a false answer, as the malformed bound in the test above shows.
  EXPECT_THROW(_prepare_date_filters({{"since", "2024-3-1T00"}}), std::invalid_argument);
}

TEST(GithubPullRequestMergeTest, MergedScanStopsAtTheFirstOlderUpdate) {
  // These records share a merge time of 2 March, which passes the filters below. Only the update
  // time varies, so a record missing from the output was cut off by the stop and not rejected by a
  // filter.
  const auto pr = [](int n, Json updated) {
    return record(n, "a", Json::array(), "2024-01-01T00:00:00Z", "2024-03-02T00:00:00Z", std::move(updated));
  };
  const Json filters = {{"merged", true}, {"since", "2024-03-01"}};
  const auto numbers = [&](const Json& pulls, const Json& f) {
    std::vector<int> out;
    for (const auto& kept : _filter_pull_request(pulls, {F::NUMBER}, {}, f)) out.push_back(kept["number"]);
    return out;
  };
  // Record 2 was updated on 28 February, before the since day, and ends the scan. Record 3 would
  // pass but is not reached. Stopping is sound only for lists with the latest update first, where
  // nothing after such a record can have been merged since the bound; callers must keep that
  // order.
  EXPECT_EQ(numbers(Json::array({pr(1, "2024-03-05T00:00:00Z"), pr(2, "2024-02-28T00:00:00Z"),
                                 pr(3, "2024-03-10T00:00:00Z")}),
                    filters),
            std::vector<int>{1});
  // An update at the first instant of the day, or one that is no zoned time, goes on.
  EXPECT_EQ(numbers(Json::array({pr(1, "2024-03-01T00:00:00Z"), pr(2, "2024-03-03T00:00:00"), pr(3, nullptr),
                                 pr(4, "2024-03-02T00:00:00Z")}),
                    filters),
            (std::vector<int>{1, 2, 3, 4}));
  // "merged" false stops the same way; without "merged" nothing stops.
  const Json unmerged = record(5, "a", Json::array(), "2024-03-05T00:00:00Z", nullptr, "2024-02-01T00:00:00Z");
  // On its creation date this record would pass, so the empty result comes from its February
  // update alone.
  EXPECT_TRUE(numbers(Json::array({unmerged}), {{"merged", false}, {"since", "2024-03-01"}}).empty());
  // Apart from its number this is the same record as the one above. Without a "merged" key it is
  // kept.
  const Json older_update = record(6, "a", Json::array(), "2024-03-05T00:00:00Z", nullptr, "2024-02-01T00:00:00Z");
  EXPECT_EQ(numbers(Json::array({older_update}), {{"since", "2024-03-01"}}), std::vector<int>{6});

  for (const Json& merged : {Json(true), Json(false)}) {
    try {
      // The list is empty, so the error must come from a check made before scanning. It applies to
      // "merged" false as well as true, and an until date does not stand in for since.
      _filter_pull_request(Json::array(), {F::NUMBER}, {}, {{"merged", merged}, {"until", "2024-04-01"}});
      FAIL() << "no error";
    } catch (const vaxo_core::ValueError& e) {
      EXPECT_STREQ(e.what(), "Merged filter requires a 'since' date");
    }
  }
}

TEST(GithubPullRequestMergeTest, ResultListsEveryRepositoryAndCountsBeforeShortening) {
  // o/b: dev-a twice, o/a: dev-a and dev-b, o/c failed; dev-b is met after dev-a.
  const auto pulls = [](std::vector<std::string> authors) {
    // Numbers start again at 1 in each list, so only repository and number together identify a
    // record here.
    Json list = Json::array();
    int n = 0;
    for (auto& author : authors) list.push_back(record(++n, author, Json::array(), "2024-03-01T00:00:00Z"));
    return list;
  };
  // Each result is a list whose first member is the repository name, whose second is its pull
  // requests and whose last is its error. Null and empty text both count as no error: of these
  // three results only o/c adds to the errors.
  Json results = Json::array({Json::array({"o/b", pulls({"dev-a", "dev-a"}), Json::object(), nullptr}),
                              Json::array({"o/a", pulls({"dev-b", "dev-a", "dev-b"}), Json::object(), ""}),
                              Json::array({"o/c", Json::array(), Json::object(), "GitHub answered 500"})});
  for (auto& r : results) {
    // The summaries take the repository from each record, so the fixed name set by record() has to
    // be replaced by the name of the result it belongs to.
    for (auto& pr : r[1]) pr["repository"] = r[0];
  }
  auto [answer, urls] =
      process_repo_pull_requests(results, {F::REPOSITORY, F::AUTHOR}, {{"direction", "desc"}}, true, std::nullopt);
  // No urls were passed in, and the second returned value is then null.
  EXPECT_TRUE(urls.is_null());
  EXPECT_EQ(answer["data"].size(), 5u);
  const Json& meta = answer["meta"];
  // Repositories keep the order of the results, and the failed one stays in the list although it
  // brought no records.
  EXPECT_EQ(meta["repositories"], Json::array({"o/b", "o/a", "o/c"}));
  EXPECT_EQ(meta["total"], 5);
  // dev-a has two records in o/b and one in o/a, which makes 3. Its repositories come out sorted,
  // o/a before o/b, although o/b was met first.
  EXPECT_EQ(meta["author_summary"].dump(),
            R"({"dev-a":{"total_items":3,"repositories":["o/a","o/b"]},"dev-b":{"total_items":2,"repositories":["o/a"]}})");
  // A summary is built only when its field is requested. Assignee was not, so this is null;
  // further down it is requested but no record has one, which gives an empty object instead.
  EXPECT_TRUE(meta["assignee_summary"].is_null());
  EXPECT_EQ(meta["errors"], Json::array({"GitHub answered 500"}));

  // Twelve kept, summarized: the first five, every one counted.
  Json twelve = Json::array({Json::array({"o/a", pulls(std::vector<std::string>(12, "x")), Json::object(), nullptr})});
  auto [short_answer, _] = process_repo_pull_requests(twelve, {F::NUMBER, F::ASSIGNEE}, Json::object(), true,
                                                        std::vector<std::string>{"u"});
  EXPECT_EQ(short_answer["data"].size(), 5u);
  EXPECT_EQ(short_answer["data"][4]["number"], 5);
  // The total is taken before the list is cut to five, so it may exceed the size of "data".
  EXPECT_EQ(short_answer["meta"]["total"], 12);
  EXPECT_EQ(short_answer["meta"]["assignee_summary"], Json::object());

  // No results: an empty answer, even for "merged" without "since".
  auto [empty, __] = process_repo_pull_requests(Json::array(), {F::AUTHOR, F::ASSIGNEES}, {{"merged", true}}, false);
  EXPECT_EQ(empty.dump(), R"({"data":[],"meta":{"repositories":[],"total":0,"author_summary":{},)"
                          R"("assignee_summary":null,"errors":[]}})");
}

// A repository named at several places (its one fetch's result at each, one spelled otherwise)
// answers at each place what a merge of that place alone answers.
TEST(GithubPullRequestMergeTest, ARepositoryAtSeveralPlacesAnswersAtEachWhatItsPlaceAloneAnswers) {
  const auto result_of = [](const std::string& name, int pulls) {
    Json list = Json::array();
    for (int n = 1; n <= pulls; ++n) {
      // Odd numbers belong to dev-a and even ones to dev-b; multiples of 3 are labelled "docs",
      // the rest "bug". With the "BUG" filter below, five pulls keep 1, 2, 4 and 5, and three
      // pulls keep 1 and 2.
      Json pr = record(n, n % 2 ? "dev-a" : "dev-b", Json::array({n % 3 ? "bug" : "docs"}), "2024-03-05T00:00:00Z");
      pr["repository"] = name;
      list.push_back(std::move(pr));
    }
    return Json::array({name, list, Json::object(), name == "o/c" ? "GitHub answered 404" : ""});
  };
  const Json a = result_of("o/a", 5), b = result_of("o/b", 3), c = result_of("o/c", 0);
  const Json results = Json::array({a, b, a, c, a, b, a});
  // One spelling for each result, matched by position. The spelling, not the name inside the
  // result, is what the answer shows as the repository.
  const std::vector<std::string> spellings = {"o/a", "o/b", "O/A", "o/c", "o/a", "o/b", "o/A"};
  const Json filters = {{"labels", {"BUG"}}, {"since", "2024-03-01"}};
  const std::vector<F> fields = {F::REPOSITORY, F::NUMBER, F::AUTHOR};

  auto [answer, _] = process_repo_pull_requests(results, fields, filters, false, std::nullopt, spellings);
  Json data = Json::array();
  Json errors = Json::array();
  // The expected answer is built by merging one place at a time and joining the pieces in order,
  // so any reuse of work between equal places must not change the output.
  for (std::size_t i = 0; i < results.size(); ++i) {
    auto [alone, __] = process_repo_pull_requests(Json::array({results[i]}), fields, filters, false, std::nullopt,
                                                  std::vector<std::string>{spellings[i]});
    for (auto& pr : alone["data"]) data.push_back(pr);
    for (auto& error : alone["meta"]["errors"]) errors.push_back(error);
  }
  EXPECT_EQ(answer["data"], data);
  // o/a stands at four places with 4 kept records each and o/b at two with 2 each, 20 in all.
  EXPECT_EQ(answer["data"].size(), 4u * 4 + 2u * 2);
  // The first place fills positions 0 to 3 and the second 4 and 5, so position 6 is the first
  // record of the third place, spelled "O/A".
  EXPECT_EQ(answer["data"][6]["repository"], "O/A");
  EXPECT_EQ(answer["meta"]["repositories"], Json(spellings));
  EXPECT_EQ(answer["meta"]["errors"], errors);
  EXPECT_EQ(answer["meta"]["total"], 20);
  // Repeated places are counted again: dev-a has 2 kept records at each of the four o/a places and
  // 1 at each of the two o/b places, 8 + 2.
  EXPECT_EQ(answer["meta"]["author_summary"]["dev-a"]["total_items"], 10);

  // Results under one name that differ (fetched apart) are each filtered for themselves.
  const Json results_apart = Json::array({a, result_of("o/a", 2), a});
  auto [apart, __] = process_repo_pull_requests(results_apart, fields, filters, false, std::nullopt);
  EXPECT_EQ(apart["meta"]["total"], 4 + 2 + 4);
}

TEST(GithubPullRequestMergeTest, ProgressIsLoggedEveryFiftyRecordsOfARepository) {
  Json many = Json::array();
  // The null creation time does no harm here, because the only filter is on the author.
  for (int n = 1; n <= 120; ++n) many.push_back(record(n, "a", Json::array(), nullptr));
  LogCapture log;
  // No record matches "nobody", yet progress is logged: the count is of records scanned, not kept.
  // The last 20 of the 120 do not fill another fifty and leave no line.
  EXPECT_TRUE(_filter_pull_request(many, {F::NUMBER}, {}, {{"author", "nobody"}}).empty());
  EXPECT_EQ(log.text(), "info Processed 50 PRs so far\ninfo Processed 100 PRs so far\n");
}

}  // namespace
