// The steps of the issue search's merge: GitHub's times read as zoned instants, the creation
// window with its early stop, the output fields and the order.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vaxo_core/datetime.h"
#include "vaxo_core/json.h"
#include "vaxo_server_plugins/github/tasks/search_issues_task.h"

namespace {

using vaxo_core::Json;
namespace steps = vaxo_server_plugins::github::tasks::search_issues_task;

// Only the three members the window and the number field read are set; the creation time stays
// GitHub's text, because parsing it is part of what is tested.
Json record(int number, const std::string& created_at) {
  return {{"repository", "acme/api"}, {"number", number}, {"created_at", created_at}};
}

}  // namespace

// ---- the creation window ----------------------------------------------------------------------

TEST(IssueDateFiltersTest, ReadsGithubTimesAsZonedInstants) {
  using vaxo_core::parse_iso8601;
  // The input is a Json value rather than a string so that null and a number can be handed over
  // too. Both must give an empty result, as unreadable text does, and not an exception.
  struct Case {
    Json text;
    std::optional<std::string> expected;  // the instant in UTC
  };
  const Case cases[] = {
      {"2024-03-10T08:00:00+02:00", "2024-03-10T06:00:00+00:00"},
      {"2024-03-10", "2024-03-10T00:00:00+00:00"},
      {"2024-03-10T08:00:00", "2024-03-10T08:00:00+00:00"},
      {"2024-03-10T08:00:00Z", "2024-03-10T08:00:00+00:00"},
      {"2024-03-10T08:00:00.5Z", "2024-03-10T08:00:00.500000+00:00"},
      {"", std::nullopt},
      {nullptr, std::nullopt},
      {"yesterday", std::nullopt},
      {42, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = steps::_parse_github_datetime(c.text);
    // This must be an ASSERT: the block below dereferences the expected value whenever a time was
    // read, which is only valid once both sides agree on having one.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.text;
    if (got) {
      EXPECT_TRUE(got->is_aware()) << c.text;
      EXPECT_EQ(vaxo_core::isoformat(got->to_utc()), *c.expected) << c.text;
    }
  }
  // A zoned date-time is kept as it is, a zone-less one taken as UTC.
  const auto zoned = parse_iso8601("2024-03-10T08:00:00+07:00");
  // The +07:00 offset has to survive here, since the window's upper bound is later moved to the
  // end of the day in that zone.
  EXPECT_EQ(steps::_parse_github_datetime(zoned), zoned);
  EXPECT_EQ(steps::_parse_github_datetime(parse_iso8601("2024-03-10T08:00:00")),
            parse_iso8601("2024-03-10T08:00:00+00:00"));
}

TEST(IssueDateFiltersTest, WindowIsInclusiveToTheLastSecondOfUntilInItsZone) {
  using vaxo_core::parse_iso8601;
  const auto day = [](const char* text) { return std::optional(parse_iso8601(text)); };
  // Only the upper bound is moved: its hour, minute and second become 23:59:59, while its fraction
  // and offset stay. So 05:00:00.250+07:00 turns into 23:59:59.250+07:00, and the lower bound
  // stays at midnight.
  const auto [since, until] = steps::_prepare_date_filters(day("2024-03-01"), day("2024-03-10"));
  EXPECT_EQ(since, parse_iso8601("2024-03-01T00:00:00+00:00"));
  EXPECT_EQ(until, parse_iso8601("2024-03-10T23:59:59+00:00"));
  EXPECT_EQ(steps::_prepare_date_filters(std::nullopt, day("2024-03-10T05:00:00.250+07:00")).second,
            parse_iso8601("2024-03-10T23:59:59.250+07:00"));
  // This bound becomes 23:59:59+07:00, which is 16:59:59 UTC. The two +07:00 cases in the table
  // below lie on that second and on the next one.
  const auto [zoned_since, zoned_until] = steps::_prepare_date_filters(std::nullopt, day("2024-03-10T00:00:00+07:00"));
  EXPECT_FALSE(zoned_since);

  // A null argument leaves the key out altogether, so that case tests a missing member and not a
  // null value.
  const auto issue = [](Json created) {
    Json out = {{"number", 1}};
    if (!created.is_null()) out["created_at"] = created;
    return out;
  };
  // Passing and stopping are separate answers. An issue after the upper bound is dropped and ends
  // the reading, one before the lower bound is only dropped, and one without a readable time is
  // kept and never ends it.
  struct Case {
    const char* name;
    Json created;  // null: no "created_at"
    std::optional<vaxo_core::DateTime> since, until;
    bool passes, stops;
  };
  // In the last case the bounds are crossed: March 5 is before the lower bound of March 12, so it
  // is dropped, but it is not after the upper bound, so the reading goes on.
  const Case cases[] = {
      {"last second of until", "2024-03-10T23:59:59Z", since, until, true, false},
      {"first second after until", "2024-03-11T00:00:00Z", since, until, false, true},
      {"first second of since", "2024-03-01T00:00:00Z", since, until, true, false},
      {"before since: dropped, no stop", "2024-02-29T23:59:59Z", since, until, false, false},
      {"no bounds", "2030-01-01T00:00:00Z", std::nullopt, std::nullopt, true, false},
      {"no created_at", nullptr, since, until, true, false},
      {"empty created_at", "", since, until, true, false},
      {"unreadable created_at", "soon", since, until, true, false},
      {"until in +07:00, inside", "2024-03-10T16:59:59Z", std::nullopt, zoned_until, true, false},
      {"until in +07:00, after", "2024-03-10T17:00:00Z", std::nullopt, zoned_until, false, true},
      {"since later than until", "2024-03-05T00:00:00Z", day("2024-03-12T00:00:00+00:00"), until, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(steps::_passes_date_filters(issue(c.created), c.since, c.until), c.passes) << c.name;
    EXPECT_EQ(steps::_should_break_early(issue(c.created), c.until.has_value(), c.until), c.stops) << c.name;
  }
}

TEST(IssueMergeStepsTest, RepositoryReadingStopsAtTheFirstIssueAfterUntil) {
  Json issues = Json::array();
  // Issue i is created at noon on March i + 3, so the list ascends from March 4 to March 13.
  // Stopping early loses nothing only while issues come in that order.
  for (int i = 1; i <= 10; ++i) {
    const int day = i + 3;
    issues.push_back(record(i, "2024-03-" + std::string(day < 10 ? "0" : "") + std::to_string(day) + "T12:00:00Z"));
  }
  issues[2]["created_at"] = "2024-02-01T00:00:00Z";  // before since: dropped, the reading goes on
  const auto since = vaxo_core::parse_iso8601("2024-03-05");
  const auto until = vaxo_core::parse_iso8601("2024-03-09");  // issue 7 (2024-03-10) passes it
  // The bounds go in as parsed, at midnight, and the filter widens the upper one itself: issue 6,
  // at noon on March 9, is kept. Issue 1 (March 4) and the redated issue 3 are dropped, and issue
  // 7 ends the reading.
  const Json kept = steps::_filter_issue(issues, "acme/api", {"number"}, Json::object(), since, until);
  EXPECT_EQ(kept, Json::parse(R"([{"number": 2}, {"number": 4}, {"number": 5}, {"number": 6}])"));
  // Issue 8 lies inside the window again but comes after the stop.
  issues[7]["created_at"] = "2024-03-08T00:00:00Z";
  // A filter that merely skipped issue 7 would add number 8 here, so the unchanged result shows
  // that the reading really ended.
  EXPECT_EQ(steps::_filter_issue(issues, "acme/api", {"number"}, Json::object(), since, until), kept);
}

// ---- output fields and order ------------------------------------------------------------------

TEST(IssueMergeStepsTest, OutputFieldsTable) {
  const Json issue = Json::parse(R"({"repository": "acme/api", "number": 7, "title": "T", "creator": "octocat",
      "milestone": null, "created_at": "2024-05-01T10:00:00Z"})");
  // Entries are keyed by the issue number written as text, so number 7 is looked up as "7".
  const Json details = Json::parse(R"({"7": {"project_items": [], "projects": []}, "8": null})");
  struct Case {
    std::vector<std::string> fields;
    Json expected;
  };
  // A field asked twice appears once, at its first place. Absent list fields become empty lists,
  // while other absent or unknown ones become null, so each asked field has a key in the answer.
  const Case cases[] = {
      {{"title", "number", "title"}, Json::parse(R"({"title": "T", "number": 7})")},
      {{"labels", "assignees", "milestone", "body"},
       Json::parse(R"({"labels": [], "assignees": [], "milestone": null, "body": null})")},
      {{"project_details", "nonsense"}, Json::parse(R"({"project_details": {"project_items": [], "projects": []},
          "nonsense": null})")},
      {{}, Json::object()},
  };
  for (const auto& c : cases) {
    const Json got = steps::_extract_issue_data(issue, details, c.fields);
    EXPECT_EQ(got, c.expected) << got;
    // The keys follow the order asked for, not the record's: title comes before number although
    // the record holds number first.
    EXPECT_EQ(got.dump(), c.expected.dump()) << "key order";
  }
  Json without_entry = issue;
  // Number 8 has a null entry and number 9 has none; both must come out as null.
  without_entry["number"] = 8;
  EXPECT_EQ(steps::_extract_issue_data(without_entry, details, {"project_details"})["project_details"], nullptr);
  without_entry["number"] = 9;
  EXPECT_EQ(steps::_extract_issue_data(without_entry, details, {"project_details"})["project_details"], nullptr);
}

TEST(IssueMergeStepsTest, SortTable) {
  // Merged order: a1 (repository a), b1 (repository b, same second as a1), a2.
  const Json merged = Json::parse(R"([
      {"id": "a1", "created_at": "2024-05-01T10:00:00Z", "updated_at": "2024-05-09T00:00:00Z"},
      {"id": "b1", "created_at": "2024-05-01T10:00:00Z", "updated_at": "2024-05-03T00:00:00Z"},
      {"id": "a2", "created_at": "2024-04-01T10:00:00Z", "updated_at": "2024-05-05T00:00:00Z"}])");
  Json without_updated = merged;
  for (auto& issue : without_updated) issue.erase("updated_at");
  struct Case {
    const char* name;
    // This is a reference, so the list it names must outlive the table; the sort below therefore
    // works on a copy, and every case starts from the merged order.
    const Json& issues;
    std::optional<std::string> sort, direction;
    std::vector<std::string> expected;
  };
  // Ties keep the merged order in both directions. Descending is thus not the ascending result
  // reversed, which would give b1, a1, a2 instead of a1, b1, a2.
  const Case cases[] = {
      {"created asc, ties in merged order", merged, "created", "asc", {"a2", "a1", "b1"}},
      {"created desc, ties in merged order", merged, "created", "desc", {"a1", "b1", "a2"}},
      {"updated desc", merged, "updated", "desc", {"a1", "a2", "b1"}},
      {"comments: by creation", merged, "comments", "desc", {"a1", "b1", "a2"}},
      {"no direction: ascending", merged, std::nullopt, std::nullopt, {"a2", "a1", "b1"}},
      {"sort field not answered: merged order", without_updated, "updated", "desc", {"a1", "b1", "a2"}},
  };
  for (const auto& c : cases) {
    Json issues = c.issues;
    steps::_sort_search_issues(issues, c.sort, c.direction);
    std::vector<std::string> ids;
    for (const auto& issue : issues) ids.push_back(issue["id"]);
    EXPECT_EQ(ids, c.expected) << c.name;
  }
}
