// No test of this program ends with callback deliveries under way: after each test the callback
// sender must come to rest (nothing queued or under way, every thread joined) within a minute,
// or the test fails; and before the program ends the sender is stopped and its threads joined,
// so no delivery runs on while the process tears down what it uses.
#include <gtest/gtest.h>

#include <chrono>

#include "vaxo_server_plugins/common/callback.h"
#include "vaxo_server_plugins/common/callback_sender.h"

namespace {

namespace common = vaxo_server_plugins::common;

class CallbackSenderGuard : public ::testing::EmptyTestEventListener {
  // End events reach listeners in reverse order: this runs before the result is printed.
  void OnTestEnd(const ::testing::TestInfo&) override {
    if (!common::wait_for_background_callbacks(std::chrono::minutes(1))) {
      ADD_FAILURE() << "callback deliveries were still under way a minute after the test ended";
    }
  }
};

class CallbackSenderStop : public ::testing::Environment {
  void TearDown() override {
    common::stop_callback_sender(std::chrono::milliseconds(0));
    EXPECT_EQ(common::callback_sender().threads(), 0u);
  }
};

const bool kGuarded = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new CallbackSenderGuard);
  ::testing::AddGlobalTestEnvironment(new CallbackSenderStop);
  return true;
}();

}  // namespace
