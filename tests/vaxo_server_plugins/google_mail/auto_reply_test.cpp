// The vacation responder setting: the dates as local midnights under the process's time zone,
// what Gmail receives, and the dates that are refused before anything is sent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "fake_gmail.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_server_plugins/google_mail/helper/auto_reply.h"
#include "vaxo_server_plugins/google_mail/requests/auto_reply.h"
#include "vaxo_server_plugins/google_mail/services/auto_reply.h"

namespace {

using vaxo_server_plugins::google_mail::helper::local_date_epoch_ms;
using vaxo_server_plugins::google_mail::requests::SetAutoReplySettingsRequest;
using Json = nlohmann::ordered_json;

// Sets TZ for one test and puts the earlier value back.
class ScopedTimeZone {
 public:
  // Sets TZ for the lifetime of the object. The old value is copied into a string before setenv,
  // because the pointer from getenv may no longer be valid once the variable is changed. tzset
  // then makes the C library's local time functions use the new zone.
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    // An absent TZ is removed again instead of being set to some text, so that later tests see the
    // same environment as before. The closing tzset is needed in both branches, or the library
    // would keep the zone of this test.
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at construction.
  std::optional<std::string> old_;
};

// Expected values are epoch milliseconds. Jakarta's midnight comes 7 hours before UTC's:
// 1684108800000 - 25200000 = 1684083600000. In the New York row the day has only 23 hours, so
// adding a flat 24 hours to its midnight would end at 1710133200000, one hour late; the day must
// be added to the calendar date before converting.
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
    // Lives for one pass of the loop, so the earlier TZ is back before the next row sets its own.
    ScopedTimeZone zone(c.zone);
    EXPECT_EQ(local_date_epoch_ms(c.date, c.add_days), c.expected_ms) << c.zone << " " << c.date;
  }
}

// The texts cover days and months that do not exist, other field orders, text before or after the
// date, wrong digit counts and missing parts. 2023-02-29 is refused here while 2024-02-29 passes
// above, so the check knows leap years. An impossible day must not roll over, as mktime would turn
// 30 February into 2 March.
TEST(GoogleMailAutoReplyDatesTest, TextsThatAreNoDateAreRefused) {
  ScopedTimeZone zone("UTC");
  for (const char* text : {"2023-02-30", "2023-02-29", "2023-13-01", "2023-00-10", "2023-05-00", "15-05-2023",
                           "01-03-2024", "2023-05-15T00:00", "2023-05-15 ", " 2023-05-15", "23-05-15", "2023/05/15",
                           "2023-005-15", "20230-05-15", "", "2023-05-"}) {
    EXPECT_THROW(local_date_epoch_ms(text), vaxo_core::ValueError) << '"' << text << '"';
  }
}

// The members are built in the order they are declared: the credentials come from the fake Gmail
// and the service is made from the credentials, so this order must be kept.
class GoogleMailAutoReplyTest : public ::testing::Test {
 protected:
  vaxo_test::google_mail::FakeGmail gmail;
  std::unique_ptr<vaxo_server_plugins::google::auth::GoogleCredentials> credentials = gmail.credentials();
  vaxo_server_plugins::google_mail::services::GoogleMailAutoReplyService service{*credentials};

  // The PUT requests recorded for the vacation setting, which show what was really sent.
  std::vector<vaxo_test::RecordedRequest> updates() const {
    return gmail.calls("PUT", std::string(vaxo_test::google_mail::kGmailPrefix) + "/settings/vacation");
  }
};

TEST_F(GoogleMailAutoReplyTest, GmailReceivesTheFlagsAlwaysAndTheRestWhenGiven) {
  ScopedTimeZone zone("UTC");
  // The dates are given as empty strings and count as not given: the first recorded body has
  // neither startTime nor endTime. The unset enable flag is sent as false.
  SetAutoReplySettingsRequest off;  // an empty body: the three flags, all false
  off.enable_auto_reply = std::nullopt;
  off.start_time = "";
  off.end_time = "";
  vaxo_server_plugins::google_mail::helper::set_auto_reply(off, service);

  SetAutoReplySettingsRequest on;
  on.enable_auto_reply = true;
  // Unlike an empty date, an empty subject that was given is sent, as the expected body shows.
  on.response_subject = "";
  on.response_body = "Away";
  on.response_body_html = "<p>Away</p>";
  on.start_time = "2024-03-01";
  on.end_time = "2024-02-01";  // before the start: not compared here
  const Json answer = vaxo_server_plugins::google_mail::helper::set_auto_reply(on, service);

  const auto sent = updates();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].json(), Json({{"enableAutoReply", false}, {"restrictToContacts", false}, {"restrictToDomain", false}}));
  // startTime is the midnight that begins 1 March. endTime is the midnight after the end date: 1
  // February begins at 1706745600000, and one day of 86400000 more gives 1706832000000, so the
  // last day is covered in full.
  EXPECT_EQ(sent[1].json(), Json({{"enableAutoReply", true},
                                  {"restrictToContacts", false},
                                  {"restrictToDomain", false},
                                  {"responseSubject", ""},
                                  {"responseBodyPlainText", "Away"},
                                  {"responseBodyHtml", "<p>Away</p>"},
                                  {"startTime", 1709251200000LL},
                                  {"endTime", 1706832000000LL}}));
  EXPECT_EQ(answer["enableAutoReply"], true);
}

TEST_F(GoogleMailAutoReplyTest, AnUnreadableDateInEitherFieldSendsNothing) {
  // A null end leaves end_time unset. The third pair has a good start and a bad end, which shows
  // that both dates are read before the request goes out.
  for (const auto& [start, end] : {std::pair<const char*, const char*>{"2024-02-30", nullptr},
                                   {"01-03-2024", nullptr},
                                   {"2024-03-01", "2023-02-30"}}) {
    SetAutoReplySettingsRequest request;
    request.start_time = start;
    if (end) request.end_time = end;
    try {
      vaxo_server_plugins::google_mail::helper::set_auto_reply(request, service);
      // Reached only if no exception was thrown; without it an accepted date would pass unnoticed.
      ADD_FAILURE() << start << " was accepted";
    } catch (const vaxo_core::ValueError& e) {
      EXPECT_STREQ(e.what(), "Invalid date format. Please use 'YYYY-MM-DD' format.");
    }
  }
  EXPECT_TRUE(updates().empty());
}

}  // namespace
