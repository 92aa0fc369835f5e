#include "vaxo_core/logging.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

using namespace vaxo_core;
using namespace std::string_literals;

namespace {

// What `log` writes to standard error; every logger writes there and none to standard output.
template <class F>
std::string captured(F log) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  log();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "") << "a log line on standard output";
  return testing::internal::GetCapturedStderr();
}

}  // namespace

// Outside text in a message (a driver's error, a header) cannot start a line of its own nor steer
// a terminal, whichever logger writes it.
TEST(Logging, EveryMessageIsOneLineWithControlsEscaped) {
  const std::string outside = "syntax error\r\nX-Forged: 1\0 \x1b[31m\x7f tab\t \xc2\x85 \xe2\x80\xa8 caf\xc3\xa9"s;
  const std::string expected =
      R"(syntax error\r\nX-Forged: 1\x00 \x1b[31m\x7f tab\t \u0085 \u2028 caf)"s + "\xc3\xa9";

  auto named = get_logger("vaxo_core.test.logging");
  auto clone = spdlog::default_logger()->clone("vaxo_core.test.clone");
  const struct {
    const char* name;
    std::function<void()> log;
  } writers[] = {
      {"named", [&] { named->error("query failed: {}", outside); }},
      {"default", [&] { spdlog::error("query failed: {}", outside); }},
      {"clone", [&] { clone->error("query failed: {}", outside); }},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.name);
    const std::string line = captured(w.log);
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    EXPECT_EQ(line.back(), '\n');
    EXPECT_NE(line.find("query failed: " + expected + "\n"), std::string::npos) << line;
    EXPECT_EQ(line.find('\0'), std::string::npos);
    EXPECT_EQ(line.find('\r'), std::string::npos);
  }

  // Plain text passes unchanged.
  const std::string plain = captured([&] { named->error("plain text, caf\xc3\xa9 \\n as typed"); });
  EXPECT_NE(plain.find("] plain text, caf\xc3\xa9 \\n as typed\n"), std::string::npos) << plain;
}

// An id of megabytes quoted in a message gives a line of a few KB, cut between characters.
TEST(Logging, LongMessagesAreCutWithTheirSize) {
  auto named = get_logger("vaxo_core.test.logging");
  const std::string id = std::string(kMaxLogMessageBytes - 9, 'A') + "\xc3\xa9" + std::string(2'000'000, 'B');
  const std::string line = captured([&] { named->error("No user {} here", id); });
  EXPECT_LT(line.size(), kMaxLogMessageBytes + 200) << line.substr(0, 200);
  const std::string kept = "No user " + std::string(kMaxLogMessageBytes - 9, 'A');
  EXPECT_NE(line.find(kept + "... (" + std::to_string(id.size() + 13) + " bytes)\n"), std::string::npos)
      << line.substr(line.size() - 100);
  // Control characters in the kept part are still escaped.
  const std::string escaped = captured([&] { named->error("x\ny{}", std::string(5000, 'C')); });
  EXPECT_NE(escaped.find("x\\ny"), std::string::npos);
  EXPECT_EQ(std::count(escaped.begin(), escaped.end(), '\n'), 1);
}
