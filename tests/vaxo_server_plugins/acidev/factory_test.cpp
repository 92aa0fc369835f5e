// The ACI.dev plug-in factory against a fake ACI.dev: plug-in names and class names per
// application, what a missing key or a failed listing yields, and names that are taken.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_http/errors.h"
#include "vaxo_core/host.h"
#include "vaxo_core/in_process_cache.h"
#include "vaxo_server_plugins/acidev/factory.h"
#include "vaxo_server_plugins/acidev/fake_acidev.h"

namespace {

using vaxo_server_plugins::acidev::AcidevPluginClass;
using vaxo_server_plugins::acidev::AcidevPluginFactory;
using vaxo_test::FakeResponse;
using vaxo_test::Match;

// Each test gets its own fake ACI.dev server and its own settings. The settings are shared with
// the factories by pointer, and the tests build a new factory after every override, so each run
// starts from the values set just before it.
class AcidevFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = std::make_shared<vaxo_core::ConfigService>();
    config_->set_override("ACIDEV_API_KEY", vaxo_test::acidev::kAcidevKey);
    // The added slash makes the base URL end in one. The listing must still arrive at exactly
    // /v1/app-configurations, which the request count in the first test checks.
    config_->set_override("ACIDEV_BASE_URL", acidev_.server.base_url() + "/");
  }
  std::vector<std::string> names(const std::vector<AcidevPluginClass>& classes) {
    std::vector<std::string> out;
    for (const auto& c : classes) out.push_back(c.name);
    return out;
  }

  vaxo_test::acidev::FakeAcidev acidev_;
  std::shared_ptr<vaxo_core::ConfigService> config_;
};

TEST_F(AcidevFactoryTest, EachApplicationBecomesOneClassNamedAfterIt) {
  struct Case {
    const char* app;
    const char* class_name;
    const char* name;
  };
  // The expected class name is Acidev, the application name in title case, then Plugin. A letter
  // is upper case when it follows a non-letter and lower case otherwise, so data2go gives Data2Go
  // and myApp gives Myapp. The plug-in name is the application name in lower case.
  const std::vector<Case> cases = {{"WEATHER_FEED", "AcidevWeather_FeedPlugin", "weather_feed"},
                                   {"myApp", "AcidevMyappPlugin", "myapp"},
                                   {"data2go", "AcidevData2GoPlugin", "data2go"}};
  for (const auto& c : cases) acidev_.add_app(c.app, {"no_auth"});
  const auto classes = AcidevPluginFactory(config_).generate_plugins();
  // This has to stop the test on a mismatch, because the loop below indexes classes by the
  // position of the case.
  ASSERT_EQ(classes.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].app);
    EXPECT_EQ(classes[i].class_name, cases[i].class_name);
    EXPECT_EQ(classes[i].name, cases[i].name);
    EXPECT_EQ(classes[i].app_name, cases[i].app);
    EXPECT_EQ(classes[i].version, "1.0.0");
    EXPECT_EQ(classes[i].description, "ACI Dev Plugin");
  }
  // Three applications cost one listing request, not one for each.
  EXPECT_EQ(acidev_.server.requests_to("/v1/app-configurations").size(), 1u);
}

TEST_F(AcidevFactoryTest, NoKeyOrAFailedListingYieldsNoClassAndOneWarningWithoutTheKey) {
  // With an application there to be listed, an empty result can only come from the factory giving
  // up.
  acidev_.add_app("mail", {"oauth2"});
  config_->set_override("ACIDEV_API_KEY", "");
  EXPECT_TRUE(AcidevPluginFactory(config_).generate_plugins().empty());
  EXPECT_EQ(acidev_.server.request_count(), 0u);

  config_->set_override("ACIDEV_API_KEY", "wrong-key");
  {
    // The capture lives in its own block, so it holds only what this one run logs. The fake
    // answers 401 here, and the warning about it must not quote the rejected key.
    vaxo_test::LogCapture log("vaxo_server_plugins.acidev.factory");
    EXPECT_TRUE(AcidevPluginFactory(config_).generate_plugins().empty());
    EXPECT_EQ(log.count("Could not list the ACI.dev applications"), 1u) << log.text();
    EXPECT_EQ(log.text().find("wrong-key"), std::string::npos);
  }

  // The right key is put back so that the answers below are the sole cause of an empty result.
  config_->set_override("ACIDEV_API_KEY", vaxo_test::acidev::kAcidevKey);
  struct Case {
    FakeResponse answer;
    const char* name;
  };
  // Each answer replaces the fake's own listing. In the third, the first entry is complete and the
  // second has no app_name, and the complete one must not be kept on its own.
  for (const Case& c : std::vector<Case>{{FakeResponse::json({{"detail", "oops"}}, 500), "server error"},
                                         {FakeResponse::text("not json"), "not JSON"},
                                         {FakeResponse::json({{{"app_name", "a"}}, {{"id", "no name"}}}), "no app_name"},
                                         {FakeResponse::dropped(), "dropped"}}) {
    SCOPED_TRACE(c.name);
    acidev_.server.on("GET", "/v1/app-configurations", c.answer);
    EXPECT_TRUE(AcidevPluginFactory(config_).generate_plugins().empty());
  }
}

TEST_F(AcidevFactoryTest, ApplicationsWhosePluginNameIsTakenOrNotPlainAreSkipped) {
  // Only plain lower-case names reach routes and MCP paths; the host's own first segments and
  // names already taken are skipped too.
  for (const char* app : {"GitHub", "mail", "MAIL", "notes", "", "openapi.json", "..", "a/b", "connectors", "Has Space",
                          "x\r\nFORGED line", "token", "Web-Search_2"})
    acidev_.add_app(app, {"no_auth"});
  std::string pattern = (std::filesystem::temp_directory_path() / "vaxo-acidev-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(pattern.data());
  config_->set_override("VAXO_DATABASE_URL", (dir / "vaxo.db").string());
  auto host = vaxo_core::make_host_services(config_, dir);
  host.cache = std::make_shared<vaxo_core::InProcessCacheService>();
  {
    // The set is both input and output: names in it are refused, and each plug-in made adds its
    // own. GitHub is refused because its lower-case form is there from the start, MAIL because
    // mail was made just before it.
    std::set<std::string> taken = {"github", "sql"};
    vaxo_test::LogCapture log("vaxo_server_plugins.acidev.factory");
    const auto plugins = vaxo_server_plugins::acidev::make_acidev_plugins(host, taken);
    std::vector<std::string> made;
    for (const auto& p : plugins) made.push_back(p->name() + "/" + p->app_name().value_or(""));
    // Plug-ins keep the order in which the applications were added. The second half of each entry
    // shows that the application name keeps its original case while the plug-in name does not.
    EXPECT_EQ(made, (std::vector<std::string>{"mail/mail", "notes/notes", "web-search_2/Web-Search_2"}));
    // Thirteen applications were added and three became plug-ins, which leaves ten skips, each
    // logged once.
    EXPECT_EQ(log.count("Skipping ACI.dev application"), 10u) << log.text();
    // The line break inside one application name must not begin a new line in the log.
    EXPECT_EQ(log.count("\nFORGED"), 0u) << log.text();
    EXPECT_EQ(taken, (std::set<std::string>{"github", "mail", "notes", "sql", "web-search_2"}));
  }
  // The host services are let go before the directory that holds their database is removed. The
  // error_code overload keeps a failed removal from throwing out of the test.
  host = {};
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// Ids put into ACI.dev paths are single segments: "", "." and ".." are refused before anything
// is sent, and "/" stays inside its segment.
TEST_F(AcidevFactoryTest, ClientRefusesDotSegmentsAndEncodesSlashes) {
  const vaxo_server_plugins::acidev::ACI aci(vaxo_test::acidev::kAcidevKey, acidev_.server.base_url());
  for (const std::string id : {"", ".", ".."}) {
    SCOPED_TRACE("id \"" + id + "\"");
    EXPECT_THROW(aci.get_app(id), vaxo_core::ValueError);
    EXPECT_THROW(aci.get_linked_account(id), vaxo_core::ValueError);
    EXPECT_THROW(aci.delete_linked_account(id), vaxo_core::ValueError);
    EXPECT_THROW(aci.execute_function(id, nullptr, "owner"), vaxo_core::ValueError);
  }
  // The refusals above must come from the client itself, before any request is sent.
  EXPECT_EQ(acidev_.server.request_count(), 0u);
  // The fake decodes the path before routing, so the whole of ../apps/x is looked up as an account
  // id and matches none.
  EXPECT_THROW(aci.get_linked_account("../apps/x"), vaxo_http::HttpStatusError);  // the fake's 404
  const auto calls = acidev_.server.requests();
  ASSERT_EQ(calls.size(), 1u);
  // The recorded path is still in its encoded form: both slashes are %2F, so the id stays one
  // segment and cannot climb to another route.
  EXPECT_EQ(calls[0].path, "/v1/linked-accounts/..%2Fapps%2Fx");
}

}  // namespace
