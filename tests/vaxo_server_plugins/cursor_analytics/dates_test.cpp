// The daily-usage dates: ISO 8601 texts into epoch milliseconds, with the server's zone pinned,
// and the request record's date check.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

#include "vaxo_model/model.h"
#include "vaxo_server_plugins/cursor_analytics/requests/daily_usage.h"

namespace {

using vaxo_server_plugins::cursor_analytics::requests::DailyUsageRequest;
using vaxo_server_plugins::cursor_analytics::requests::to_epoch_milliseconds;
using Json = nlohmann::ordered_json;

// Sets TZ for the test's life and restores what was there.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(CursorDates, EpochMillisecondsInUtcAndSevenHoursAhead) {
  const struct {
    const char* text;
    long long utc;       // server in UTC
    long long plus_7;    // server seven hours ahead of UTC
  } cases[] = {
      {"2021-01-01T00:00:00Z", 1609459200000, 1609459200000},
      {"2021-01-02T00:00:00Z", 1609545600000, 1609545600000},
      {"2021-01-01T00:00:00+07:00", 1609434000000, 1609434000000},
      {"2021-01-01T00:00:00.123456Z", 1609459200123, 1609459200123},  // cut, not rounded
      {"2004-08-09T21:35:34.567Z", 1092087334566, 1092087334566},     // the double product lies under ...567
      {"1969-12-31T23:59:59.000100Z", -999, -999},                    // toward zero
      {"2021-01-01", 1609459200000, 1609434000000},                   // naive: local midnight
      {"2021-01-01T00:00:00", 1609459200000, 1609434000000},
      {"20210101T000000Z", 1609459200000, 1609459200000},
      {"2021-W01-1T00:00Z", 1609718400000, 1609718400000},  // Monday of ISO week 1 of 2021
      {"2021-01-01T00:00:00,5+0700", 1609434000500, 1609434000500},
      {"2021-01-01T00:00:00-03", 1609470000000, 1609470000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    {
      ScopedTimeZone tz("UTC0");
      EXPECT_EQ(to_epoch_milliseconds(c.text), c.utc);
    }
    {
      ScopedTimeZone tz("XXX-7");  // POSIX: seven hours east of UTC
      EXPECT_EQ(to_epoch_milliseconds(c.text), c.plus_7);
    }
  }
}

TEST(CursorDates, RecordRefusesTextsItCannotReadNamingTheFirstField) {
  const struct {
    Json body;
    std::string message;  // empty: valid
  } cases[] = {
      {{{"start_date", "2021-01-02T00:00:00Z"}, {"end_date", "2021-01-01"}}, ""},  // order not compared
      {{{"start_date", "2021/01/01"}, {"end_date", "2021-01-01"}},
       "Value error, Invalid date format for start_date: Date must be in ISO 8601 format"},
      {{{"start_date", "01-01-2021"}, {"end_date", "nope"}},
       "Value error, Invalid date format for start_date: Date must be in ISO 8601 format"},
      {{{"start_date", "2021-01-01"}, {"end_date", "2021-01"}},
       "Value error, Invalid date format for end_date: Date must be in ISO 8601 format"},
      {{{"start_date", "2021-001"}, {"end_date", "2021-01-01"}},  // ordinal dates are refused
       "Value error, Invalid date format for start_date: Date must be in ISO 8601 format"},
      {{{"start_date", "2021-W53"}, {"end_date", "2021-01-01"}},  // 2021 has 52 ISO weeks
       "Value error, Invalid date format for start_date: Date must be in ISO 8601 format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    if (c.message.empty()) {
      const auto record = vaxo_model::parse<DailyUsageRequest>(c.body);
      EXPECT_EQ(record.start_date, c.body["start_date"]);
      continue;
    }
    try {
      vaxo_model::parse<DailyUsageRequest>(c.body);
      FAIL() << "expected a validation error";
    } catch (const vaxo_model::ValidationError& e) {
      const Json errors = e.to_json();
      ASSERT_EQ(errors.size(), 1u) << errors.dump();
      EXPECT_EQ(errors[0]["msg"], c.message);
    }
  }
  EXPECT_THROW(vaxo_model::parse<DailyUsageRequest>(Json{{"start_date", 20210101}, {"end_date", "2021-01-01"}}),
               vaxo_model::ValidationError);
}

}  // namespace
