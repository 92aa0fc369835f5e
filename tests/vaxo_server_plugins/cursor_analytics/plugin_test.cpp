// The Cursor analytics plug-in's integration routes: the custom configuration (stored as given),
// the schema offered, the OAuth2 refusals, and reading, selecting and removing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vaxo_server_plugins/cursor_analytics/plugin_fixture.h"

namespace {

using namespace vaxo_test::cursor_analytics;

using CursorPluginTest = CursorPluginFixture;

TEST_F(CursorPluginTest, CustomConfigurationStoresTheKeyAsGiven) {
  // The blanks around the key must survive, and the unknown member "extra" must not cause a
  // refusal.
  auto created = configure(Json{{"api_key", " key_abc "}, {"user_identifier", "team-a"}, {"extra", 1}}, headers_);
  ASSERT_EQ(created.status, 200) << created.body;
  const Json result = created.json_body()["data"];
  const auto record = stored("team-a");
  ASSERT_TRUE(record);
  // Equality of ordered_json also compares the order of keys, so "result" has to come before
  // "success".
  EXPECT_EQ(result, Json({{"result", {{"integration_id", record->id}, {"user_identifier", "team-a"}}},
                          {"success", true}}));
  EXPECT_EQ(record->auth_string, " key_abc ");
  EXPECT_TRUE(record->auth_scopes.empty());
  // The empty identifier differs from "team-a", so this is a second record and not a duplicate.
  EXPECT_EQ(configure("", "").status, 200);  // empty texts pass
  EXPECT_EQ(cursor_.request_count(), 0u);    // the key is not tried

  // The same identifier again: the store's refusal, as a value error.
  auto again = configure("key_other", "team-a");
  // The key differs from the stored one, so the identifier alone decides that the integration
  // already exists.
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.json_body()["detail"], "Failed to create Cursor Analytics integration: Integration already exists");
}

TEST_F(CursorPluginTest, ConfigurationRefusals) {
  // Not the configuration record: the record's own errors, nothing stored.
  for (const Json& bad : {Json{{"api_key", "k"}}, Json{{"api_key", 7}, {"user_identifier", "t"}}}) {
    // The first body lacks user_identifier and the second has a number for api_key; a missing
    // field and a wrong type both give 422.
    auto refused = configure(bad, headers_);
    EXPECT_EQ(refused.status, 422) << bad.dump();
  }
  EXPECT_FALSE(host_.third_party_integration_service->has_integration(client_id_, user_id_, "cursor_analytics"));
  // The caller is identified before the configuration is read.
  auto unknown = configure(Json{{"api_key", 7}}, {{"X-Api-Key", "vx_unknown"}, {"Authorization", "Bearer x"}});
  // This body would earn a 422 by itself, so the 401 shows that authentication ran first.
  EXPECT_EQ(unknown.status, 401);

  auto oauth = client_->post("/connectors/cursor_analytics/integrations",
                             Json{{"auth_type", "oauth2"}, {"callback_url", "https://app.example.com/done"}},
                             headers_);
  EXPECT_EQ(oauth.status, 501);
  EXPECT_EQ(oauth.json_body()["detail"],
            "OAuth2 authorization not supported by this plugin. Provide a custom configuration with API key "
            "instead.");
  // Called on the plug-in directly, where the exception itself is visible and not the status a
  // route makes of it.
  EXPECT_THROW(plugin_->success_authorize_callback(Json::object()), vaxo_core::NotImplementedError);

  const Json schema = client_->get("/connectors/cursor_analytics/auth-schema").json_body()["data"];
  ASSERT_EQ(schema["supported_auth_types"].size(), 1u);
  EXPECT_EQ(schema["supported_auth_types"][0]["type"], "custom");
  // Compared as an array, so the order of the required names counts too.
  EXPECT_EQ(schema["supported_auth_types"][0]["config"]["required"], Json::array({"api_key", "user_identifier"}));
}

TEST_F(CursorPluginTest, ReadSelectRemove) {
  ASSERT_EQ(configure("key_abc", "team-a").status, 200);
  auto read = client_->get("/connectors/cursor_analytics/integrations/team-a", headers_);
  EXPECT_EQ(read.json_body()["data"]["auth_string"], "key_abc");
  // One text serves reading, selecting and removing. These routes report it inside data.error,
  // whereas the tool routes answer 404 with the same text as detail.
  const std::string missing =
      "Integration does not exist: No team-z account found on cursor_analytics. Please integrate first.";
  EXPECT_EQ(client_->get("/connectors/cursor_analytics/integrations/team-z", headers_).json_body()["data"]["error"],
            missing);
  EXPECT_EQ(client_->post("/connectors/cursor_analytics/integrations/team-z", Json::object(), headers_)
                .json_body()["data"]["error"],
            missing);
  EXPECT_EQ(client_->delete_("/connectors/cursor_analytics/integrations/team-z", headers_).json_body()["data"]["error"],
            missing);
  EXPECT_EQ(client_->delete_("/connectors/cursor_analytics/integrations/team-a", headers_).json_body()["data"],
            Json({{"success", true}}));
  // team-a was the only record, so after its removal the user has no integration left.
  EXPECT_EQ(client_->get("/connectors/cursor_analytics/integration-exists", headers_).json_body()["data"],
            Json({{"has_integration", false}}));

  // A client without the right to read integrations is refused.
  auto other = host_.client_aware_service->create_client("other", false);
  // The false given to create_client withholds the right to read integrations. The user and token
  // belong to this second client, so authentication succeeds and only that right is lacking.
  auto user = host_.user_service->create_user(other.api_key, "joe@example.com");
  const vaxo_web::Headers joe = {{"X-Api-Key", other.api_key},
                                 {"Authorization", "Bearer " + host_.token_service->create_token(user).token}};
  // team-a is already removed and was never this client's. A lookup made first would have given
  // the missing-account text, so this message shows that the right is checked before the lookup.
  EXPECT_EQ(client_->get("/connectors/cursor_analytics/integrations/team-a", joe).json_body()["data"]["error"],
            "Client is not authorized to get integrations");
  // Storing, reading, selecting and removing work on the store alone; a request counted here would
  // mean that a route had begun to call Cursor.
  EXPECT_EQ(cursor_.request_count(), 0u);
}

}  // namespace
