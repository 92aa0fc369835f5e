#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "vaxo/commands.h"
#include "vaxo_core/host.h"

namespace {

class AdminCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "vaxo-admin-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  struct Result {
    int code;
    std::string out, err;
  };
  Result run(std::vector<std::string> args) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int code = vaxo::run_admin(args);
    return {code, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
  }
  std::filesystem::path dir_;
};

TEST_F(AdminCommand, CreateClientThenUserToken) {
  auto data = (dir_ / "var").string();
  auto client = run({"create-client", "acme", "--data-dir", data});
  ASSERT_EQ(client.code, 0) << client.err;
  std::string api_key = client.out.substr(0, client.out.find('\n'));
  EXPECT_TRUE(api_key.starts_with("vx_"));
  // A folder without a store (a mistyped --data-dir) gets one, and stderr says so and where.
  EXPECT_NE(client.err.find("created a new store " + (std::filesystem::absolute(data) / "vaxo.db").string()),
            std::string::npos)
      << client.err;
  EXPECT_NE(client.err.find("created a new token secret"), std::string::npos) << client.err;

  auto user = run({"create-user", "--api-key", api_key, "ann@example.com", "--data-dir", data});
  ASSERT_EQ(user.code, 0) << user.err;
  EXPECT_EQ(user.err, "");  // the store was there
  std::string token = user.out.substr(0, user.out.find('\n'));
  auto again = run({"create-user", "--api-key=" + api_key, "ann@example.com", "--data-dir=" + data});
  ASSERT_EQ(again.code, 0) << again.err;

  // The token verifies for that client and names the same user both times.
  auto host = vaxo_core::make_host_services(std::make_shared<vaxo_core::ConfigService>(), data);
  auto user_id = host.verify_token_service->verify_token_and_get_user_id(api_key, token);
  auto second = again.out.substr(0, again.out.find('\n'));
  EXPECT_EQ(host.verify_token_service->verify_token_and_get_user_id(api_key, second), user_id);
  EXPECT_EQ(host.user_service->get_user_by_identifier(api_key, "ann@example.com")->id, user_id);

  auto wrong = run({"create-user", "--api-key", "vx_nobody", "bob@example.com", "--data-dir", data});
  EXPECT_EQ(wrong.code, 1);
  EXPECT_TRUE(wrong.out.empty());
  EXPECT_NE(wrong.err.find("API key"), std::string::npos);

  // A mistyped folder: the key names no client there, and stderr says a new store was made.
  auto typo = run({"create-user", "--api-key", api_key, "ann@example.com", "--data-dir", data + "2"});
  EXPECT_EQ(typo.code, 1);
  EXPECT_NE(typo.err.find("created a new store " + (std::filesystem::absolute(data + "2") / "vaxo.db").string()),
            std::string::npos)
      << typo.err;
}

TEST_F(AdminCommand, BadArgumentsPrintUsage) {
  auto data = (dir_ / "var").string();
  for (const auto& args : std::vector<std::vector<std::string>>{
           {},
           {"unknown"},
           {"create-client"},
           {"create-client", "a", "b"},
           {"create-client", "a", "--data-dir"},
           {"create-client", "a", "--bogus"},
           {"create-user", "ann@example.com", "--data-dir", data},
           {"create-user", "--api-key", "vx_k", "--data-dir", data},
           {"create-user", "--api-key", "vx_k", "a@x", "b@x", "--data-dir", data}}) {
    auto r = run(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("usage:"), std::string::npos);
    EXPECT_TRUE(r.out.empty());
  }
  EXPECT_FALSE(std::filesystem::exists(data));  // nothing written on bad arguments
}

}  // namespace
