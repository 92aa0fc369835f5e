#include "vaxo_core/iso8601.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

using namespace vaxo_core;

// Accepted texts and the value read, written back by isoformat.
TEST(Iso8601Full, ReadsEveryDateTimeAndZoneForm) {
  struct Case {
    const char* in;
    const char* iso;
  };
  for (const Case& c : std::vector<Case>{
           // calendar dates, with and without dashes
           {"2024-01-31", "2024-01-31T00:00:00"},
           {"20240131", "2024-01-31T00:00:00"},
           {"2024-02-29", "2024-02-29T00:00:00"},
           {"0001-01-01", "0001-01-01T00:00:00"},
           // week dates: without a weekday the week's Monday; week 53 where the year has one
           {"2024-W05-3", "2024-01-31T00:00:00"},
           {"2024W053", "2024-01-31T00:00:00"},
           {"2024-W05", "2024-01-29T00:00:00"},
           {"2024W05", "2024-01-29T00:00:00"},
           {"2020-W53-7", "2021-01-03T00:00:00"},
           {"2026-W53", "2026-12-28T00:00:00"},
           {"2025-W01-1", "2024-12-30T00:00:00"},
           // any one ASCII separator; times with and without colons
           {"2024-01-31T10", "2024-01-31T10:00:00"},
           {"2024-01-31 10:20", "2024-01-31T10:20:00"},
           {"2024-01-31x10:20:30", "2024-01-31T10:20:30"},
           {"20240131T1020", "2024-01-31T10:20:00"},
           {"20240131T102030", "2024-01-31T10:20:30"},
           {"2024-W05-3T10:20", "2024-01-31T10:20:00"},
           // fractions: "." or ","; digits beyond the sixth are read and dropped
           {"2024-01-31T10:20:30.5", "2024-01-31T10:20:30.500000"},
           {"2024-01-31T10:20:30,25", "2024-01-31T10:20:30.250000"},
           {"2024-01-31T102030.123456789", "2024-01-31T10:20:30.123456"},
           // zones
           {"2024-01-31T10:20:30Z", "2024-01-31T10:20:30+00:00"},
           {"2024-01-31T10:20:30-00:00", "2024-01-31T10:20:30+00:00"},
           {"2024-01-31T10:20:30.123456789+07:00", "2024-01-31T10:20:30.123456+07:00"},
           {"2024-01-31T10:20+0530", "2024-01-31T10:20:00+05:30"},
           {"2024-01-31T10-05", "2024-01-31T10:00:00-05:00"},
           {"2024-01-31T10:20:30+23:59", "2024-01-31T10:20:30+23:59"},
       }) {
    const auto v = try_parse_iso8601_full(c.in);
    ASSERT_TRUE(v) << c.in;
    EXPECT_EQ(isoformat(*v), c.iso) << c.in;
  }
  // Offsets with seconds keep them (a fraction of an offset second is dropped).
  EXPECT_EQ(parse_iso8601_full("2024-01-31T10:20+05:30:15").offset, std::chrono::seconds(19815));
  EXPECT_EQ(parse_iso8601_full("2024-01-31T10:20+053015.5").offset, std::chrono::seconds(19815));
  EXPECT_FALSE(parse_iso8601_full("2024-01-31T10:20:30").is_aware());
}

TEST(Iso8601Full, RefusesReducedOrdinalMixedAndOutOfRangeForms) {
  for (const char* bad : {
           "", "   ", "2024", "2024-01", "202401",                  // reduced dates
           "2024-031", "2024031",                                    // ordinal dates
           "31-01-2024", "2024/01/31", "2024-1-31", "2024-0131", "202401-31", "2024-W053", "2024W05-3",
           "2023-02-29", "2024-02-30", "2024-13-01", "0000-01-01", "2024-00-10",
           "2024-W00", "2024-W54", "2024-W53", "2024-W05-0", "2024-W05-8", "9999-W52-7",  // weeks
           " 2024-01-31", "2024-01-31 ", "2024-01-31T",              // spaces, separator alone
           "2024-01-31\xc3\xa9" "10:20",                                // a separator outside ASCII
           "2024-01-31T24:00", "2024-01-31T10:60", "2024-01-31T10:20:60", "2024-01-31T1",
           "2024-01-31T10:2030", "2024-01-31T1020:30", "2024-01-31T10:",  // colons mixed or dangling
           "2024-01-31T10.5", "2024-01-31T10:20.5", "2024-01-31T10:20:30.", "2024-01-31T10:20:30.5a",
           "2024-01-31T10:20:30z", "2024-01-31T10:20:30Z ", "2024-01-31T10:20:30Z+01",  // zones
           "2024-01-31T10:20:30+24:00", "2024-01-31T10:20:30+5", "2024-01-31T10:20:30+053",
           "2024-01-31T10:20:30+", "2024-01-31T10:20:30 +05", "2024-01-31T10:20:30+05:30x",
       }) {
    EXPECT_FALSE(try_parse_iso8601_full(bad)) << bad;
  }
  EXPECT_THROW(parse_iso8601_full("2024-01"), std::invalid_argument);
}
