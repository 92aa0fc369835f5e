#include "vaxo_core/datetime.h"

#include <gtest/gtest.h>

using namespace vaxo_core;

TEST(DateTime, IsoRoundTripLikePython) {
  // text read by fromisoformat -> isoformat()
  struct Case { const char* in; const char* iso; };
  for (const Case& c : std::vector<Case>{{"2024-11-04", "2024-11-04T00:00:00"},
                                         {"2024-11-04T10:20:30", "2024-11-04T10:20:30"},
                                         {"2024-11-04 10:20", "2024-11-04T10:20:00"},
                                         {"2011-04-10T20:09:31Z", "2011-04-10T20:09:31+00:00"},
                                         {"2024-01-02T03:04:05.5+02:00", "2024-01-02T03:04:05.500000+02:00"},
                                         {"2024-01-02T03:04:05.123456-05:30", "2024-01-02T03:04:05.123456-05:30"},
                                         {"2024-01-02T03:04:05.000+00:00", "2024-01-02T03:04:05+00:00"},
                                         {"20240102T030405Z", "2024-01-02T03:04:05+00:00"},
                                         {"2024-02-29T23:59:59+0100", "2024-02-29T23:59:59+01:00"}}) {
    EXPECT_EQ(isoformat(parse_iso8601(c.in)), c.iso) << c.in;
  }
  for (const char* bad : {"", "2024-13-01", "2023-02-29", "2024-01-02T25:00", "2024-01-02T10:20:30X", "24-01-02",
                          "2024-01-02T10:20:30+5"}) {
    EXPECT_FALSE(try_parse_iso8601(bad)) << bad;
  }
  auto t = parse_iso8601("2024-01-02T03:04:05+02:00");
  EXPECT_EQ(isoformat(t.to_utc()), "2024-01-02T01:04:05+00:00");
  EXPECT_EQ(isoformat(t, ' '), "2024-01-02 03:04:05+02:00");
}

TEST(DateTime, StrptimeAndStrftime) {
  auto d = strptime("2024-3-7", "%Y-%m-%d");
  EXPECT_FALSE(d.is_aware());
  EXPECT_EQ(isoformat(d), "2024-03-07T00:00:00");
  EXPECT_EQ(isoformat(strptime("2024-11-04T00:00:00Z", "%Y-%m-%dT%H:%M:%SZ")), "2024-11-04T00:00:00");
  EXPECT_EQ(isoformat(strptime("2024-11-04T10:00:00+0530", "%Y-%m-%dT%H:%M:%S%z")), "2024-11-04T10:00:00+05:30");
  EXPECT_EQ(isoformat(strptime("2024-11-04T10:00:00-02:00", "%Y-%m-%dT%H:%M:%S%z")), "2024-11-04T10:00:00-02:00");
  EXPECT_EQ(isoformat(strptime("Mon, 04 Nov 2024 09:05:01 PM", "%a, %d %b %Y %I:%M:%S %p")), "2024-11-04T21:05:01");
  EXPECT_EQ(isoformat(strptime("2024-11-04  10:00:00.25", "%Y-%m-%d %H:%M:%S.%f")), "2024-11-04T10:00:00.250000");
  for (auto [text, fmt] : std::vector<std::pair<const char*, const char*>>{{"2024-11-04T00:00:00", "%Y-%m-%d"},
                                                                          {"2024-02-30", "%Y-%m-%d"},
                                                                          {"24-11-04", "%Y-%m-%d"},
                                                                          {"2024/11/04", "%Y-%m-%d"}}) {
    EXPECT_FALSE(try_strptime(text, fmt)) << text;
  }
  EXPECT_THROW(strptime("x", "%Y"), std::invalid_argument);
  auto t = parse_iso8601("2024-03-07T09:05:01.000042+01:00");
  EXPECT_EQ(strftime(t, "%Y-%m-%d %H:%M:%S.%f %z %j %a %B"), "2024-03-07 09:05:01.000042 +0100 067 Thu March");
  EXPECT_EQ(strftime(t.to_utc(), "%Y-%m-%dT%H:%M:%SZ"), "2024-03-07T08:05:01Z");
}

TEST(DateTime, UtcNowIsAware) {
  auto now = utc_now();
  ASSERT_TRUE(now.is_aware());
  EXPECT_EQ(now.offset->count(), 0);
  EXPECT_NE(isoformat(now).find("+00:00"), std::string::npos);
}
