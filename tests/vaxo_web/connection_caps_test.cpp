// What the connection caps decide by: the network a client is counted in, progress judged over
// a recent window, and the networks whose connections were just closed for making too little.
// The clock is driven by the tests.
#include <gtest/gtest.h>

#include <chrono>

#include "vaxo_web/connection_caps.h"

namespace {

using vaxo_web::cap_network;
using vaxo_web::ProgressWindow;
using vaxo_web::RecentEvictions;

std::int64_t at(double seconds) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds)).count();
}

std::string network(const char* text) { return cap_network(boost::asio::ip::make_address(text)); }

TEST(CapNetwork, AnIPv6ClientCountsByItsSlash64) {
  EXPECT_EQ(network("2001:db8:1:2::1"), network("2001:db8:1:2:ffff:ffff:ffff:ffff"));
  EXPECT_EQ(network("2001:db8:1:2::1"), network("2001:db8:1:2:a:b:c:d"));
  EXPECT_NE(network("2001:db8:1:2::1"), network("2001:db8:1:3::1"));
  EXPECT_NE(network("2001:db8:1:2::1"), network("2001:db9:1:2::1"));
  EXPECT_EQ(network("2001:db8:1:2::1").size(), 8u);
  // IPv4 addresses count whole, the same written as IPv4-mapped IPv6 ones.
  EXPECT_EQ(network("198.51.100.7"), network("::ffff:198.51.100.7"));
  EXPECT_NE(network("198.51.100.7"), network("198.51.100.8"));
  EXPECT_EQ(network("198.51.100.7").size(), 4u);
}

// The reader of the report: 2 MB at once, then 256 bytes every 5 s, its progress noted each
// second (as the write watch does). Its average since the answer began stays far above the
// smallest rate; over the last window it is far below.
TEST(ProgressWindow, AReaderThatTookMuchAtFirstIsJudgedByWhatItTakesNow) {
  const double window = 10;
  ProgressWindow p(at(window));
  p.begin(at(0));
  std::uint64_t taken = 2 * 1024 * 1024;
  p.note(taken, at(0.1));
  for (int second = 1; second <= 40; ++second) {
    if (second % 5 == 0) taken += 256;
    p.note(taken, at(second));
    if (second >= window) {
      EXPECT_LT(p.rate(at(second + 0.5)), 100.0) << second;
      EXPECT_GT(double(taken) / (second + 0.5), 16 * 1024.0);  // what the average said
    }
  }
}

TEST(ProgressWindow, SteadyStalledAndYoungPhases) {
  const std::int64_t window = at(10);
  {  // a steady 64 KiB a second, noted every 300 ms
    ProgressWindow p(window);
    p.begin(at(0));
    for (int i = 1; i <= 100; ++i) p.note(std::uint64_t(i) * 64 * 1024 * 3 / 10, at(i * 0.3));
    EXPECT_NEAR(p.rate(at(30)), 64 * 1024.0, 64 * 1024.0 * 0.05);
  }
  {  // a body whose bytes stopped coming: nothing noted within the window
    ProgressWindow p(window);
    p.begin(at(0));
    p.note(2 * 1024 * 1024, at(0.5));
    EXPECT_EQ(p.rate(at(11)), 0.0);
    EXPECT_EQ(p.rate(at(60)), 0.0);
  }
  {  // younger than the window: the average since it began
    ProgressWindow p(window);
    p.begin(at(100));
    EXPECT_EQ(p.rate(at(102)), 0.0);
    p.note(4096, at(101));
    EXPECT_NEAR(p.rate(at(102)), 2048.0, 1.0);
    // A new phase starts from nothing.
    p.begin(at(200));
    EXPECT_EQ(p.rate(at(201)), 0.0);
  }
}

TEST(RecentEvictions, AWindowAfterTheLatestCloseAndBounded) {
  RecentEvictions r(at(10), 2);
  r.note("a", at(0));
  EXPECT_TRUE(r.recent("a", at(9.9)));
  EXPECT_FALSE(r.recent("b", at(1)));
  r.note("a", at(5));
  EXPECT_TRUE(r.recent("a", at(14)));
  EXPECT_FALSE(r.recent("a", at(15)));
  EXPECT_EQ(r.size(), 0u);
  // At most two networks are kept: the oldest goes.
  r.note("a", at(20));
  r.note("b", at(21));
  r.note("c", at(22));
  EXPECT_EQ(r.size(), 2u);
  EXPECT_FALSE(r.recent("a", at(23)));
  EXPECT_TRUE(r.recent("b", at(23)));
  EXPECT_TRUE(r.recent("c", at(23)));
}

}  // namespace
