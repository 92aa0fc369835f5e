// The date tests of the activity counting: GitHub time stamps read with their fallbacks, period
// bounds made zoned, moments and merges tested against a period, and the refusal to compare a
// zoned with a zone-less value.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "support/log_capture.h"
#include "vaxo_core/datetime.h"
#include "vaxo_server_plugins/github/helper/contribution_dates.h"

namespace {

using vaxo_core::DateTime;
using vaxo_core::Json;
namespace helper = vaxo_server_plugins::github::helper;

// The literal decides the kind of value: text with an offset gives a zoned DateTime, text without
// one gives a zone-less DateTime, and the tests below rely on that difference.
DateTime at(const std::string& iso) { return vaxo_core::parse_iso8601(iso); }

TEST(ContributionDatesTest, GithubTimeStampsReadWithFallbacks) {
  struct Case {
    Json input;
    std::optional<std::string> expected;  // isoformat of the result; none for no result
    // Matched as the start of a log line, since the parser's own wording after "Error: " is not
    // pinned.
    std::string warning;                  // "" for no warning
  };
  // In the "soonZ" row the warning quotes "soon+00:00": a trailing Z is rewritten to an offset
  // before parsing, and the rewritten text is what gets logged. Empty and null input give no
  // result and no warning, unlike text that cannot be read.
  const Case cases[] = {
      {"2024-01-15T10:30:00Z", "2024-01-15T10:30:00+00:00", ""},
      {"2024-01-15T10:30:00.250Z", "2024-01-15T10:30:00.250000+00:00", ""},
      {"2024-01-15T10:30:00+02:00", "2024-01-15T10:30:00+02:00", ""},  // not shifted to UTC
      {"2024-01-15T10:30:00", "2024-01-15T10:30:00", ""},              // zone-less stays zone-less
      {"2024-01-15", "2024-01-15T00:00:00", ""},
      {"2024-1-5T10:30:00+0200", "2024-01-05T10:30:00+02:00", ""},  // pattern with offset
      {"2024-1-5T10:30:00", "2024-01-05T10:30:00+00:00", ""},       // pattern without, taken as UTC
      {"", std::nullopt, ""},
      {nullptr, std::nullopt, ""},
      {"next week", std::nullopt, "Failed to parse GitHub datetime: next week. Error: "},
      {"soonZ", std::nullopt, "Failed to parse GitHub datetime: soon+00:00. Error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    // The pattern puts the level in front of each message, so the check below can pin "warning"
    // together with the text. A new capture per case keeps the counts separate.
    vaxo_test::LogCapture log("", "%l %v");
    const auto parsed = helper::_parse_github_datetime(c.input);
    // A fatal check, because the block below dereferences c.expected whenever a value was parsed.
    ASSERT_EQ(parsed.has_value(), c.expected.has_value());
    if (parsed) {
      EXPECT_EQ(vaxo_core::isoformat(*parsed), *c.expected);
    }
    if (c.warning.empty()) {
      EXPECT_EQ(log.text(), "");
    } else {
      EXPECT_EQ(log.count("warning " + c.warning), 1u) << log.text();
    }
  }
}

TEST(ContributionDatesTest, DateTimeValuesAreTaggedNotConverted) {
  const DateTime naive = at("2024-03-01T08:00:00");
  const DateTime zoned = at("2024-03-01T08:00:00-05:00");
  // Only the zone is attached: 08:00 without a zone becomes 08:00+00:00, and the clock reading
  // does not move.
  EXPECT_EQ(helper::_parse_github_datetime(std::optional<DateTime>(naive)), at("2024-03-01T08:00:00+00:00"));
  // Overwriting the zone with UTC would turn 13:00 UTC into 08:00 UTC, and this comparison would
  // fail.
  EXPECT_EQ(helper::_parse_github_datetime(std::optional<DateTime>(zoned)), zoned);
  EXPECT_EQ(helper::_parse_github_datetime(std::optional<DateTime>()), std::nullopt);
  EXPECT_EQ(helper::_ensure_timezone_aware(naive), at("2024-03-01T08:00:00+00:00"));
  EXPECT_EQ(helper::_ensure_timezone_aware(zoned), zoned);
  EXPECT_EQ(helper::_ensure_timezone_aware(std::nullopt), std::nullopt);
}

TEST(ContributionDatesTest, PeriodTestsIncludeBothEndsAndCompareInstants) {
  const DateTime since = at("2024-01-01T00:00:00+00:00");
  const DateTime until = at("2024-01-31T00:00:00+00:00");
  struct Case {
    std::string moment;
    bool in_range;
    // Not the opposite of in_range: a moment after the end is false in both columns.
    bool before;
  };
  // The bounds are probed one microsecond outside each end. 02:00+02:00 is 00:00 UTC and counts as
  // the start, while 20:00-05:00 on the 30th is 01:00 UTC on the 31st, an hour past the end,
  // although its local date lies inside.
  const Case cases[] = {
      {"2024-01-01T00:00:00+00:00", true, false},
      {"2024-01-01T02:00:00+02:00", true, false},  // the start, written with another offset
      {"2023-12-31T23:59:59.999999+00:00", false, true},
      {"2024-01-31T00:00:00+00:00", true, false},
      {"2024-01-31T00:00:00.000001+00:00", false, false},
      {"2024-01-30T20:00:00-05:00", false, false},  // 01:00 UTC on the last day
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.moment);
    EXPECT_EQ(helper::_is_in_date_range(at(c.moment), since, until), c.in_range);
    EXPECT_EQ(helper::_is_before_date_range(at(c.moment), since), c.before);
  }
  // No open-ended period.
  EXPECT_FALSE(helper::_is_in_date_range(since, std::nullopt, until));
  EXPECT_FALSE(helper::_is_in_date_range(since, since, std::nullopt));
  EXPECT_FALSE(helper::_is_in_date_range(std::nullopt, since, until));
  // The year 2000 would lie before nearly any start, so the false answer comes from the missing
  // bound alone.
  EXPECT_FALSE(helper::_is_before_date_range(at("2000-01-01T00:00:00+00:00"), std::nullopt));
  EXPECT_FALSE(helper::_is_before_date_range(std::nullopt, since));

  // A zone-less moment against zoned bounds is an error, not an answer.
  const DateTime naive = at("2024-01-10T00:00:00");
  EXPECT_THROW(helper::_is_in_date_range(naive, since, until), std::invalid_argument);
  EXPECT_THROW(helper::_is_before_date_range(naive, since), std::invalid_argument);
  // The same zone-less moment is accepted once both bounds are zone-less too, so it is the mixture
  // that is refused.
  EXPECT_TRUE(helper::_is_in_date_range(naive, at("2024-01-01T00:00:00"), at("2024-01-31T00:00:00")));
}

TEST(ContributionDatesTest, MergedWithinPeriodCountsOnlyMergedPullRequests) {
  const DateTime since = at("2024-01-01T00:00:00+00:00");
  const DateTime until = at("2024-01-31T00:00:00+00:00");
  struct Case {
    const char* name;
    Json item;
    int expected;
  };
  // Missing, null, empty and unreadable merge times all count as 0. In "merged before the period"
  // the creation date lies inside and the result is still 0, so only merged_at decides.
  const Case cases[] = {
      {"plain issue", {{"number", 1}}, 0},
      {"empty pull-request part", {{"pull_request", Json::object()}}, 0},
      {"no merge time member", {{"pull_request", {{"url", "u"}}}}, 0},
      {"not merged", {{"pull_request", {{"merged_at", nullptr}}}}, 0},
      {"empty merge time", {{"pull_request", {{"merged_at", ""}}}}, 0},
      {"unreadable merge time", {{"pull_request", {{"merged_at", "yesterday"}}}}, 0},
      {"merged at the end bound", {{"pull_request", {{"merged_at", "2024-01-31T00:00:00Z"}}}}, 1},
      {"merged before the period",
       {{"created_at", "2024-01-05T00:00:00Z"}, {"pull_request", {{"merged_at", "2023-12-30T00:00:00Z"}}}},
       0},
      {"created before, merged within",
       {{"created_at", "2023-11-01T00:00:00Z"}, {"pull_request", {{"merged_at", "2024-01-10T09:00:00Z"}}}},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(helper::_count_if_merged_in_range(c.item, since, until), c.expected);
  }
  // The date lies well inside the period, so only its missing zone can cause the exception. Unlike
  // "yesterday", which counts as 0, a readable zone-less time is not silently skipped.
  const Json naive_merge = {{"pull_request", {{"merged_at", "2024-01-10T09:00:00"}}}};
  EXPECT_THROW(helper::_count_if_merged_in_range(naive_merge, since, until), std::invalid_argument);
}

}  // namespace
