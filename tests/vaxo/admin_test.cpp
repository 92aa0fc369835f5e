#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <fstream>
#include <sstream>

#include "vaxo/commands.h"
#include "vaxo_core/database.h"
#include "vaxo_core/host.h"
#include "support/listening.h"

namespace {

using vaxo_test::file_text;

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

  // A mistyped folder: the key names no client there; stderr names the store it would have
  // made, and nothing it made is left, down to the missing folders.
  const std::string typo_dir = (dir_ / "typo" / "var").string();
  auto typo = run({"create-user", "--api-key", api_key, "ann@example.com", "--data-dir", typo_dir});
  EXPECT_EQ(typo.code, 1);
  EXPECT_NE(typo.err.find("a new store " + (std::filesystem::absolute(typo_dir) / "vaxo.db").string()),
            std::string::npos)
      << typo.err;
  EXPECT_EQ(typo.err.find("created a new store"), std::string::npos) << typo.err;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "typo"));
  // In a folder that was there, only what the command made goes.
  std::filesystem::create_directories(dir_ / "kept");
  { std::ofstream(dir_ / "kept" / "notes.txt") << "mine"; }
  auto beside = run({"create-user", "--api-key", api_key, "ann@example.com", "--data-dir", (dir_ / "kept").string()});
  EXPECT_EQ(beside.code, 1);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "kept")) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"notes.txt"});
}

// A store that cannot take the new secret's check value keeps the old secret working: the file
// is replaced only after the store took it.
TEST_F(AdminCommand, RotatingTheTokenSecretOnAStoreThatRefusesTheWriteKeepsTheOldSecret) {
  auto data = (dir_ / "var").string();
  auto client = run({"create-client", "acme", "--data-dir", data});
  ASSERT_EQ(client.code, 0) << client.err;
  const std::string api_key = client.out.substr(0, client.out.find('\n'));
  auto user = run({"create-user", "--api-key", api_key, "ann@example.com", "--data-dir", data});
  ASSERT_EQ(user.code, 0) << user.err;
  const std::string token = user.out.substr(0, user.out.find('\n'));
  const auto secret_file = std::filesystem::path(data) / "token.secret";
  const std::string secret_before = file_text(secret_file);
  {
    auto db = vaxo_core::Database::open(vaxo_core::ConfigService(), data);
    soci::session sql(db->pool());
    sql << "CREATE TRIGGER refuse_checks BEFORE UPDATE ON vaxo_key_checks BEGIN SELECT RAISE(ABORT, 'read only'); END";
  }
  auto rotate = run({"rotate-token-secret", "--data-dir", data});
  EXPECT_EQ(rotate.code, 1);
  EXPECT_NE(rotate.err.find("read only"), std::string::npos) << rotate.err;
  EXPECT_EQ(file_text(secret_file), secret_before);
  for (const auto& entry : std::filesystem::directory_iterator(data))
    EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();
  // The server still starts on the store and takes the token made before.
  auto host = vaxo_core::make_host_services(std::make_shared<vaxo_core::ConfigService>(), data);
  EXPECT_FALSE(host.verify_token_service->verify_token_and_get_user_id(api_key, token).empty());
  {
    soci::session sql(host.database->pool());
    sql << "DROP TRIGGER refuse_checks";
  }
  auto again = run({"rotate-token-secret", "--data-dir", data});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_NE(file_text(secret_file), secret_before);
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
