// The vacation responder setting: the dates as local midnights under the process's time zone,
// what Gmail receives, and the dates that are refused before anything is sent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "vaxo_core/exceptions.h"
#include "vaxo_server_plugins/google_mail/helper/auto_reply.h"

namespace {

using vaxo_server_plugins::google_mail::helper::local_date_epoch_ms;

// Sets TZ for one test and puts the earlier value back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(GoogleMailAutoReplyDatesTest, DatesAreMidnightsOfTheLocalZone) {
  struct Case {
    const char* zone;
    const char* date;
    int add_days;
    long long expected_ms;
  };
  const Case cases[] = {
      {"UTC", "2023-05-15", 0, 1684108800000LL},
      {"UTC", "2023-5-15", 0, 1684108800000LL},    // leading zeros are not required
      {"UTC", "2023-05-15", 1, 1684195200000LL},   // the end: midnight after the date
      {"UTC", "2024-03-31", 1, 1711929600000LL},   // over a month's end
      {"UTC", "2023-12-31", 1, 1704067200000LL},   // over a year's end
      {"UTC", "2024-02-29", 0, 1709164800000LL},   // a leap day
      {"Asia/Jakarta", "2023-05-15", 0, 1684083600000LL},   // UTC+7: 17:00 UTC the day before
      {"Asia/Jakarta", "2023-05-15", 1, 1684170000000LL},
      {"America/New_York", "2024-03-10", 1, 1710129600000LL},  // the day DST starts: 11 March is EDT
  };
  for (const auto& c : cases) {
    ScopedTimeZone zone(c.zone);
    EXPECT_EQ(local_date_epoch_ms(c.date, c.add_days), c.expected_ms) << c.zone << " " << c.date;
  }
}

TEST(GoogleMailAutoReplyDatesTest, TextsThatAreNoDateAreRefused) {
  ScopedTimeZone zone("UTC");
  for (const char* text : {"2023-02-30", "2023-02-29", "2023-13-01", "2023-00-10", "2023-05-00", "15-05-2023",
                           "01-03-2024", "2023-05-15T00:00", "2023-05-15 ", " 2023-05-15", "23-05-15", "2023/05/15",
                           "2023-005-15", "20230-05-15", "", "2023-05-"}) {
    EXPECT_THROW(local_date_epoch_ms(text), vaxo_core::ValueError) << '"' << text << '"';
  }
}

}  // namespace
