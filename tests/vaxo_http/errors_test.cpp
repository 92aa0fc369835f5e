// The Retry-After a service's refusal hands on to this server's caller: only a delay the header
// really states, as seconds, never longer than a day.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "vaxo_http/errors.h"

namespace vaxo_http {
namespace {

using std::chrono::seconds;

TEST(RetryAfterTest, OnlyAValidDelayIsHandedOnBounded) {
  // 1994-11-06 08:49:37 UTC, the date of the HTTP documents' examples.
  const auto now = std::chrono::sys_days(std::chrono::year(1994) / 11 / 6) + std::chrono::hours(8) +
                   std::chrono::minutes(49) + seconds(37);
  const struct {
    const char* value;
    std::optional<seconds> delay;
  } cases[] = {
      {"17", seconds(17)},
      {"0", seconds(0)},
      {"0030", seconds(30)},
      {" 45 ", seconds(45)},
      {"86400", seconds(86400)},
      {"86401", kMaxRetryAfter},
      {"99999999999999999999", kMaxRetryAfter},  // 20 digits
      {"00000000000000000000000000000007", seconds(7)},
      {"Sun, 06 Nov 1994 08:50:37 GMT", seconds(60)},    // IMF-fixdate
      {"Sunday, 06-Nov-94 08:51:37 GMT", seconds(120)},  // the obsolete RFC 850 form
      {"Sun Nov  6 08:52:37 1994", seconds(180)},        // asctime
      {"Sun, 06 Nov 1994 08:00:00 GMT", seconds(0)},     // passed already
      {"Mon, 06 Nov 1995 08:49:37 GMT", kMaxRetryAfter},
      // Not a delay: not handed on.
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {"1.5", std::nullopt},
      {"5 seconds", std::nullopt},
      {"0x10", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"17\r\nSet-Cookie: a=b", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(retry_delay(c.value, now), c.delay) << '"' << c.value << '"';

  // What the caller is handed: seconds, for a refusal that asks the caller to wait.
  const auto handed = [](int status, const char* value) {
    return retry_after_of(status, Headers{{"Retry-After", value}});
  };
  EXPECT_EQ(handed(429, "17"), "17");
  EXPECT_EQ(handed(403, "0030"), "30");
  EXPECT_EQ(handed(429, "99999999999999999999"), "86400");
  EXPECT_EQ(handed(429, "Sun, 06 Nov 1994 08:49:37 GMT"), "0");
  EXPECT_EQ(handed(429, "-5"), std::nullopt);
  EXPECT_EQ(handed(429, "later, please"), std::nullopt);
  EXPECT_EQ(handed(503, "30"), std::nullopt);
  EXPECT_EQ(retry_after_of(429, Headers{}), std::nullopt);
}

}  // namespace
}  // namespace vaxo_http
