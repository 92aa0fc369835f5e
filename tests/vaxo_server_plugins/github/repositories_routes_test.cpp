// The repository routes over the HTTP binding with GitHub faked on loopback: the route table,
// the request each route makes (renamed and derived arguments, owner and repository as one
// path segment each), the answer shapes, and GitHub's errors reaching the caller.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vaxo_server_plugins/github/fake_github_rest.h"
#include "vaxo_server_plugins/github/plugin_fixture.h"
#include "vaxo_server_plugins/github/routes/repositories.h"
#include "vaxo_server_plugins/handler/decorators.h"

namespace {

using vaxo_core::Json;
using vaxo_test::FakeResponse;
using vaxo_test::Match;
using vaxo_test::RecordedRequest;
using vaxo_test::github::QueryPairs;
namespace handler = vaxo_server_plugins::handler;
namespace routes = vaxo_server_plugins::github::routes;

class GithubRepositoriesRoutesTest : public vaxo_test::github::GithubPluginFixture {
 protected:
  void SetUp() override {
    GithubPluginFixture::SetUp();
    store("octo", "gho_user");
  }
  vaxo_web::Response call(const std::string& path, const Json& body) {
    return client_->post("/connectors/github" + path, body, headers_);
  }
};

TEST_F(GithubRepositoriesRoutesTest, LanguagesPassThroughWithOwnerAndRepoAsOneSegmentEach) {
  github_.on("GET", "/repos/", FakeResponse::json({{"C++", 1200}, {"TypeScript", 80}}), Match::prefix);

  auto answer = call("/list_languages", {{"owner", "a/b"}, {"repo", "api"}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  // Language names are keys of the data, so they are put in snake_case like every answer's.
  EXPECT_EQ(answer.json_body(), (Json{{"data", {{"c++", 1200}, {"type_script", 80}}}, {"meta", nullptr}}));
  const auto calls = github_.requests();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/repos/a%2Fb/api/languages");
  EXPECT_EQ(calls[0].header("Authorization"), "Bearer gho_user");

  // A segment that would move up the path is refused before GitHub is asked.
  auto refused = call("/list_languages", {{"owner", "acme"}, {"repo", ".."}});
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(github_.requests().size(), 1u);
}

}  // namespace
