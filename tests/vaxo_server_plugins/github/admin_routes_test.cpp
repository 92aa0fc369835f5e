// POST /connectors/github/admin/revoke_integrations over the HTTP binding: master keys only,
// every stored GitHub grant revoked at the faked GitHub, the revoked and already-gone records
// deleted in one call, and the records whose revocation failed kept and reported.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <soci/soci.h>

#include "support/services.h"
#include "vaxo_core/crypto.h"
#include "vaxo_core/database.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/integration.h"
#include "vaxo_server_plugins/github/plugin_fixture.h"
#include "vaxo_server_plugins/github/routes/admin.h"

namespace {

using vaxo_core::Json;
using vaxo_test::FakeResponse;
using vaxo_test::RecordedRequest;
using vaxo_test::github::kMasterKey;
namespace routes = vaxo_server_plugins::github::routes;

// The client id in this path is the value the PostgreSQL test sets as GITHUB_CLIENT_ID,
// "Iv1.client". If the two differ, the revocations go to another path and answer_for never sees
// them.
const char* const kGrantPath = "/applications/Iv1.client/grant";

// GitHub's answer to the revocation of each token (by the token's name after "gho_").
FakeResponse answer_for(const RecordedRequest& request) {
  const std::string token = request.json().value("access_token", "");
  // The tests below expect 204 and 404 to count as revoked, so those records are deleted. The 422,
  // the 500 and the dropped connection count as failures, so those records stay and are reported.
  static const std::map<std::string, FakeResponse> answers = {
      {"gho_ok", FakeResponse::status_only(204)},
      {"gho_gone", FakeResponse::json({{"message", "Not Found"}}, 404)},
      {"gho_invalid", FakeResponse::json({{"message", "Validation Failed"}}, 422)},
      {"gho_broken", FakeResponse::json({{"message", "Server Error"}}, 500)},
      {"gho_dropped", FakeResponse::dropped()},
  };
  auto it = answers.find(token);
  return it == answers.end() ? FakeResponse::status_only(204) : it->second;
}

class GithubAdminRoutesTest : public vaxo_test::github::GithubPluginFixture {
 protected:
  vaxo_web::Response revoke(const std::string& key) {
    return client_->post("/connectors/github/admin/revoke_integrations", Json::object(), {{"X-Api-Key", key}});
  }
};

// Runs the route three times against one store: a partial run, a run that clears what was left,
// and a run with nothing to do. Each run starts from the records the one before it kept.
TEST_F(GithubAdminRoutesTest, RevokesEveryGrantKeepsTheFailedAndReportsThem) {
  github_.on("DELETE", kGrantPath, answer_for);
  for (const char* name : {"ok", "invalid", "gone", "broken", "dropped"}) store(std::string("octo-") + name, std::string("gho_") + name);
  // The ids are read before the run, because a revoked record can no longer be looked up
  // afterwards. The ids in the report are compared with this map.
  std::map<std::string, std::string> ids;
  for (const auto& r : host_.third_party_integration_service->get_integrations_by_connector("github"))
    ids[r.user_identifier] = r.id;

  auto answer = revoke(kMasterKey);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json data = answer.json_body()["data"];
  EXPECT_EQ(data["result"], "partial") << answer.body;
  std::vector<std::string> failed;
  for (const auto& f : data["failed"]) {
    failed.push_back(f["user_identifier"]);
    EXPECT_EQ(f["id"], ids[f["user_identifier"]]);
    EXPECT_EQ(f["user_id"], user_id_);
    EXPECT_FALSE(f["error"].get<std::string>().empty());
  }
  // Vectors are compared, so the order counts too: of ok, invalid, gone, broken, dropped as
  // stored, the report must give invalid, broken, dropped.
  EXPECT_EQ(failed, (std::vector<std::string>{"octo-invalid", "octo-broken", "octo-dropped"}));
  // The raw body is searched rather than single fields, so a token quoted inside an error text is
  // found as well.
  EXPECT_EQ(answer.body.find("gho_"), std::string::npos) << "no token in the answer";
  EXPECT_EQ(answer.body.find("gh-client-secret"), std::string::npos);
  // A failure does not stop the others (the HTTP client may send a dropped call twice).
  std::set<std::string> revoked;
  for (const auto& call : github_.requests_to(kGrantPath)) revoked.insert(call.json()["access_token"]);
  EXPECT_EQ(revoked, (std::set<std::string>{"gho_ok", "gho_invalid", "gho_gone", "gho_broken", "gho_dropped"}));
  EXPECT_EQ(stored_identifiers(), failed);

  // Once GitHub accepts them, a second run removes the rest.
  github_.on("DELETE", kGrantPath, FakeResponse::status_only(204));
  EXPECT_EQ(revoke(kMasterKey).json_body()["data"], Json({{"result", "ok"}}));
  EXPECT_TRUE(stored_identifiers().empty());
  // The requests of the first two runs are dropped here, so the emptiness check below speaks of
  // the third run alone.
  github_.clear_requests();
  EXPECT_EQ(revoke(kMasterKey).json_body()["data"], Json({{"result", "no integrations found"}}));
  EXPECT_TRUE(github_.requests().empty());
}

TEST_F(GithubAdminRoutesTest, OnlyMasterKeysMayRevoke) {
  store("octo", "gho_ok");
  auto refused = revoke(api_key_);  // a client key the platform accepts
  EXPECT_EQ(refused.status, 401) << refused.body;
  EXPECT_EQ(refused.json_body()["detail"], "you are not allowed to access this endpoint") << refused.body;
  // An empty key is never a master key, even beside empty entries of the setting.
  ::setenv("VAXO_WHITELISTED_KEYS", ",gh-master-key, ", 1);
  // The route function is called directly with default headers, so the test sees the exception
  // itself rather than the 401 answer that the HTTP call above gets.
  vaxo_server_plugins::handler::ExposedDefaultHeaders empty;
  EXPECT_THROW(routes::revoke_integrations(*host_.third_party_integration_service, *config_, empty),
               vaxo_core::UnauthorizedException);
  EXPECT_EQ(stored_identifiers(), std::vector<std::string>{"octo"});
  EXPECT_TRUE(github_.requests().empty());
}

// The same run on the PostgreSQL store (in a schema of its own), where the revoked records go
// in one delete of several ids.
TEST(GithubAdminRoutesPostgres, RevokedRecordsAreDeletedAndFailedOnesKept) {
  const auto base_url = vaxo_test::postgres_url();
  VAXO_REQUIRE_SERVICE(base_url, "PostgreSQL");
  // Six random bytes give twelve hex digits. They keep runs that share a database apart, and they
  // can stand in the unquoted schema name of the SQL statements.
  const std::string schema = "gh19_plugin_" + vaxo_core::hex_encode(vaxo_core::random_bytes(6));
  {
    soci::session admin("postgresql", vaxo_core::postgres_conninfo(*base_url));
    admin << "CREATE SCHEMA " + schema;
  }
  // mkdtemp writes the final name over the XXXXXX of the string it is given, so it needs this
  // writable buffer and not a temporary or a constant.
  std::string pattern = (std::filesystem::temp_directory_path() / "vaxo-github-pg-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(pattern.data());
  {
    auto config = std::make_shared<vaxo_core::ConfigService>();
    // The schema is chosen through the connection URL, so every table of this host lands in it. A
    // URL ending in "/db" becomes "/db?options=-csearch_path%3Dgh19_plugin_..."; one that already
    // has a query gets "&" instead. The %3D is an encoded "=" inside the option's value.
    config->set_override("VAXO_DATABASE_URL", *base_url + (base_url->find('?') == std::string::npos ? "?" : "&") +
                                                  "options=-csearch_path%3D" + schema);
    config->set_override("GITHUB_CLIENT_ID", "Iv1.client");
    config->set_override("GITHUB_CLIENT_SECRET", "gh-client-secret");
    auto host = vaxo_core::make_host_services(config, dir);
    vaxo_test::FakeServer github;
    github.on("DELETE", kGrantPath, answer_for);
    vaxo_server_plugins::github::GithubSettings settings;
    settings.api_base_url = github.base_url();
    vaxo_server_plugins::github::set_github_settings(settings);

    const std::string client_id = host.client_aware_service->create_client("app").client.id;
    for (const char* name : {"ok", "broken", "gone"}) {
      vaxo_core::ThirdPartyIntegrationAuth record;
      record.client_id = client_id;
      record.user_id = client_id;  // any UUID
      record.connector = "github";
      record.user_identifier = std::string("octo-") + name;
      record.auth_string = std::string("gho_") + name;
      host.third_party_integration_service->create_integration(record);
    }
    ::setenv("VAXO_WHITELISTED_KEYS", kMasterKey, 1);
    vaxo_server_plugins::handler::ExposedDefaultHeaders headers;
    headers.x_api_key = kMasterKey;
    const Json answer = routes::revoke_integrations(*host.third_party_integration_service, *config, headers);
    ::unsetenv("VAXO_WHITELISTED_KEYS");
    // The settings are global to the process and point at the fake server above, so they are reset
    // before that server goes out of scope.
    vaxo_server_plugins::github::set_github_settings({});
    // An EXPECT and not an ASSERT: a fatal failure would return from the test before the schema
    // and the directory are removed.
    EXPECT_EQ(answer["result"], "partial") << answer.dump();
    std::vector<std::string> left;
    for (const auto& r : host.third_party_integration_service->get_integrations_by_connector("github"))
      left.push_back(r.user_identifier);
    EXPECT_EQ(left, std::vector<std::string>{"octo-broken"});
  }
  // The block above has ended, so the host services are destroyed before their schema is dropped.
  soci::session admin("postgresql", vaxo_core::postgres_conninfo(*base_url));
  admin << "DROP SCHEMA " + schema + " CASCADE";
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
