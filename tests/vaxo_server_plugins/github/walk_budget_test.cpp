// The byte budget of the routes that read every page of a GitHub list: a GitHub that always has
// another page fails the walk with 502 naming GITHUB_MAX_WALK_BYTES after a few pages, long before
// GITHUB_MAX_PAGES, and nothing is cached.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "fake_github_projects.h"
#include "vaxo_server_plugins/github/plugin_fixture.h"

namespace {

using vaxo_core::Json;
using vaxo_test::FakeResponse;
using vaxo_test::RecordedRequest;
namespace fake = vaxo_test::github;

constexpr long long kBudget = 64 * 1024;

class GithubWalkBudgetTest : public fake::GithubPluginFixture {
 protected:
  void SetUp() override {
    GithubPluginFixture::SetUp();
    if (HasFatalFailure()) return;
    config_->set_override("GITHUB_GRAPHQL_URL", github_.url("/graphql"));
    config_->set_override("GITHUB_MAX_WALK_BYTES", std::to_string(kBudget));
    mount();
    store("octo", "gho_user");
  }
  vaxo_web::Response call(const std::string& path, const Json& body) {
    return client_->post("/connectors/github" + path, body, headers_);
  }
  // The detail the walk named `what` fails with.
  static Json too_large(const std::string& what) {
    return {{"detail", "GitHub sent more than " + std::to_string(kBudget) + " bytes of " + what +
                           " (GITHUB_MAX_WALK_BYTES)"}};
  }
};

// Every page about 10 kB, and always another one.
TEST_F(GithubWalkBudgetTest, EndlessListsFailPastTheBudget) {
  Json comments = Json::array();
  for (int n = 1; n <= 40; ++n) comments.push_back({{"id", n}, {"body", std::string(240, 'c')}});
  github_.on("GET", "/repos/acme/api/issues/1/comments", FakeResponse::json(comments));

  std::atomic<int> project_pages{0};
  github_.on("GET", "/orgs/acme/projectsV2", [&](const RecordedRequest& request) {
    Json projects = Json::array();
    for (int n = 1; n <= 40; ++n) projects.push_back(fake::rest_project(n, std::string(100, 't')));
    return FakeResponse::json(projects).with_header(
        "Link", fake::link_to(github_, request.path, "after", "cur-" + std::to_string(++project_pages), "next"));
  });

  std::atomic<int> item_pages{0};
  github_.on("POST", "/graphql", [&](const RecordedRequest&) {
    Json nodes = Json::array();
    for (int n = 1; n <= 20; ++n) nodes.push_back(fake::project_item_node(n));
    const Json page_info = {{"hasNextPage", true}, {"endCursor", "c" + std::to_string(++item_pages)}};
    return FakeResponse::json(
        {{"data", {{"organization", {{"projectV2", {{"items", {{"pageInfo", page_info}, {"nodes", nodes}}}}}}}}}});
  });

  const struct {
    const char* route;
    Json body;
    const char* github_path;
    std::string what;
  } cases[] = {
      {"/list_issues_comments", {{"owner", "acme"}, {"repo", "api"}, {"issue_number", 1}},
       "/repos/acme/api/issues/1/comments", "the comments of repos/acme/api/issues/1/comments"},
      {"/list_projects", {{"organization", "acme"}}, "/orgs/acme/projectsV2", "the projects of acme"},
      {"/list_project_items", {{"organization", "acme"}, {"number", 7}}, "/graphql", "project items"},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < 2; ++round) {  // nothing was cached: the second call walks again
      github_.clear_requests();
      const auto answer = call(c.route, c.body);
      EXPECT_EQ(answer.status, 502) << c.route << ": " << answer.body;
      EXPECT_EQ(answer.json_body(), too_large(c.what)) << c.route;
      const auto pages = github_.requests_to(c.github_path).size();
      EXPECT_GE(pages, 2u) << c.route;
      EXPECT_LE(pages, 20u) << c.route;  // a few pages of the budget, not GITHUB_MAX_PAGES
    }
  }
}

}  // namespace
