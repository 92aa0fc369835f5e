// Revocation of a user's OAuth grant against GitHub faked on loopback: the application's Basic
// credential, the JSON body naming the token, and the statuses the callers tell apart.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vaxo_server_plugins/github/fake_github.h"
#include "vaxo_core/config_service.h"
#include "vaxo_http/errors.h"
#include "vaxo_server_plugins/github/constant.h"
#include "vaxo_server_plugins/github/helper/revoke.h"

namespace {

using vaxo_test::FakeResponse;
namespace gh = vaxo_server_plugins::github;
namespace helper = vaxo_server_plugins::github::helper;

class GithubRevokeTest : public ::testing::Test {
 protected:
  GithubRevokeTest() {
    config.set_override("GITHUB_CLIENT_ID", "client-1");
    config.set_override("GITHUB_CLIENT_SECRET", "s3cret");
  }
  vaxo_test::github::FakeGithub github;
  vaxo_test::FakeServer& server = github.server;
  vaxo_core::ConfigService config;
};

TEST_F(GithubRevokeTest, DeletesTheGrantWithTheApplicationsBasicCredential) {
  server.on("DELETE", "/applications/client-1/grant", {FakeResponse::status_only(204), FakeResponse::text("done", 200)});
  helper::revoke_github_access_token(config, "gho_user_token");
  helper::revoke_github_access_token(config, "gho_user_token");  // a body is not read

  const auto calls = server.requests_to("/applications/client-1/grant");
  ASSERT_EQ(calls.size(), 2u);
  const auto& call = calls[0];
  EXPECT_EQ(call.method, "DELETE");
  EXPECT_EQ(call.query_string, "");
  EXPECT_EQ(call.header("Authorization"), "Basic Y2xpZW50LTE6czNjcmV0");  // base64("client-1:s3cret")
  EXPECT_EQ(call.header("Accept"), "application/vnd.github+json");
  EXPECT_EQ(call.header("X-GitHub-Api-Version"), "2022-11-28");
  EXPECT_EQ(call.header("Content-Type"), "application/json");
  EXPECT_EQ(call.body, R"({"access_token":"gho_user_token"})");
  // The secret travels only inside the Basic credential.
  EXPECT_EQ(call.target.find("s3cret"), std::string::npos);
  EXPECT_EQ(call.body.find("s3cret"), std::string::npos);

  // Header order: Accept, Authorization, X-GitHub-Api-Version.
  std::vector<std::string> order;
  for (const auto& [name, value] : call.headers) {
    if (name == "Accept" || name == "Authorization" || name == "X-GitHub-Api-Version") order.push_back(name);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Accept", "Authorization", "X-GitHub-Api-Version"}));
}

TEST_F(GithubRevokeTest, ErrorStatusesRaiseTheStatusError) {
  for (const int status : {404, 401, 422, 500}) {
    server.on("DELETE", "/applications/client-1/grant", FakeResponse::json({{"message", "nope"}}, status));
    try {
      helper::revoke_github_access_token(config, "gho_user_token");
      FAIL() << status;
    } catch (const vaxo_http::HttpStatusError& e) {
      EXPECT_EQ(e.status(), status);
      EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos);
    }
  }
  EXPECT_EQ(gh::STATUS_CODE_NOT_FOUND, 404);
}

TEST_F(GithubRevokeTest, SettingsAreReadAtEveryCallAndEmptyOnesAreSent) {
  server.on("DELETE", "/applications//grant", FakeResponse::status_only(204));
  server.on("DELETE", "/applications/Iv1.other/grant", FakeResponse::status_only(204));
  vaxo_core::ConfigService empty;
  helper::revoke_github_access_token(empty, "");
  const auto blank = server.requests_to("/applications//grant");
  ASSERT_EQ(blank.size(), 1u);
  EXPECT_EQ(blank[0].header("Authorization"), "Basic Og==");  // base64(":")
  EXPECT_EQ(blank[0].body, R"({"access_token":""})");

  config.set_override("GITHUB_CLIENT_ID", "Iv1.other");
  helper::revoke_github_access_token(config, "t");
  EXPECT_EQ(server.requests_to("/applications/Iv1.other/grant").size(), 1u);
}

}  // namespace
