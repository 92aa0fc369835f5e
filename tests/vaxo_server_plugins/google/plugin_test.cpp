// The Google plug-in's integration operations through its routes, against Google's token and
// revocation endpoints faked on loopback: reads that refresh the stored token, and removal
// with the token revoked at Google.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "vaxo_server_plugins/google/auth/stored_token.h"
#include "vaxo_server_plugins/google/plugin_fixture.h"

namespace {

using vaxo_core::Json;
using vaxo_test::FakeResponse;

constexpr const char* kExpired = R"({"access_token": "ya29.old", "refresh_token": "1//r", "expiry": "2020-01-01T00:00:00"})";

// A stored token text whose access token expires `seconds` from now.
std::string expiring_in(std::chrono::seconds seconds) {
  return vaxo_server_plugins::google::write_stored_token(
      {"ya29.old", "1//r",
       std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now() + seconds)});
}
std::string about_to_expire() { return expiring_in(std::chrono::seconds(60)); }
std::string valid_for_an_hour() { return expiring_in(std::chrono::hours(1)); }

class GooglePluginTest : public vaxo_test::google::GooglePluginFixture {
 protected:
  vaxo_web::Response read(const std::string& user_identifier) {
    return client_->get("/connectors/google/integrations/" + user_identifier, headers_);
  }
};

// A read refreshes a token that is missing or expired and writes the new text back; a token
// without expiry, or one whose refresh fails, is answered as stored.
TEST_F(GooglePluginTest, ReadRefreshesMissingOrExpiredToken) {
  const struct {
    const char* name;
    std::string stored;
    std::optional<FakeResponse> google;  // none: Google must not be asked
    std::string access_token;            // of the answered and stored record
    std::optional<std::string> refresh_token;
    bool refreshed;
  } cases[] = {
      {"expired, new refresh token", kExpired,
       FakeResponse::json({{"access_token", "ya29.new"}, {"expires_in", 3599}, {"refresh_token", "1//r2"}}),
       "ya29.new", "1//r2", true},
      {"expired, no new refresh token", kExpired, FakeResponse::json({{"access_token", "ya29.new"}, {"expires_in", 3599}}),
       "ya29.new", "1//r", true},
      {"no access token", R"({"access_token": null, "refresh_token": "1//r", "expiry": null})",
       FakeResponse::json({{"access_token", "ya29.new"}, {"expires_in", 3599}}), "ya29.new", "1//r", true},
      {"expires within the margin", about_to_expire(),
       FakeResponse::json({{"access_token", "ya29.new"}, {"expires_in", 3599}}), "ya29.new", "1//r", true},
      {"valid for an hour", valid_for_an_hour(), std::nullopt, "ya29.old", "1//r", false},
      {"no expiry", R"({"access_token": "ya29.old", "refresh_token": "1//r", "expiry": null})", std::nullopt,
       "ya29.old", "1//r", false},
      {"expiry missing", R"({"access_token": "ya29.old", "refresh_token": "1//r"})", std::nullopt, "ya29.old", "1//r",
       false},
      {"refused", kExpired, FakeResponse::json({{"error", "invalid_grant"}, {"error_description", "Token has been expired or revoked."}}, 400),
       "ya29.old", "1//r", false},
      {"no refresh token stored", R"({"access_token": "ya29.old", "refresh_token": null, "expiry": "2020-01-01T00:00:00"})",
       std::nullopt, "ya29.old", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    google_.clear_requests();
    google_.clear_routes();
    if (c.google) google_.on("POST", "/token", *c.google);
    store("a@example.com", c.stored);

    std::string out;
    testing::internal::CaptureStdout();
    auto answer = [&] {
      // The failed refresh is logged, on standard error, and nothing goes to standard output.
      vaxo_test::LogCapture log("vaxo_server_plugins.google");
      auto read_answer = read("a@example.com");
      out = log.text();
      return read_answer;
    }();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_EQ(answer.status, 200) << answer.body;
    const Json data = answer.json_body()["data"];
    ASSERT_TRUE(data.contains("auth_string")) << answer.body;
    const auto record = stored("a@example.com");
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(data["auth_string"], record->auth_string);

    const auto token = vaxo_server_plugins::google::read_stored_token(record->auth_string);
    EXPECT_EQ(token.access_token, c.access_token);
    EXPECT_EQ(token.refresh_token, c.refresh_token);
    EXPECT_EQ(google_.requests_to("/token").size(), c.google ? 1u : 0u);
    if (c.refreshed) {
      EXPECT_EQ(record->auth_string.rfind(R"({"access_token": "ya29.new", "refresh_token": )", 0), 0u);
      EXPECT_TRUE(token.expiry.has_value());
      EXPECT_EQ(record->auth_scopes, std::vector<std::string>{"openid"});
      const auto form = google_.requests_to("/token")[0].form();
      EXPECT_EQ(form.at("grant_type"), "refresh_token");
      EXPECT_EQ(form.at("refresh_token"), "1//r");
      EXPECT_EQ(out, "");
    } else {
      EXPECT_EQ(record->auth_string, c.stored);
      if (c.google || !c.refresh_token) {
        EXPECT_EQ(out.rfind("Error refreshing token ", 0), 0u) << out;
      } else {
        EXPECT_EQ(out, "");
      }
      EXPECT_EQ(out.find("1//r"), std::string::npos) << "no token in the printed error";
    }
    host_.third_party_integration_service->delete_integration(client_id_, user_id_, "google", "a@example.com");
  }
}

// Removal revokes the refresh token (the access token when none is stored), whatever else the
// record holds; Google's 200 or 400 "invalid_token" deletes the record, anything else keeps it
// and the route says so.
TEST_F(GooglePluginTest, RemovalRevokesAtGoogle) {
  const struct {
    const char* name;
    std::string stored;
    FakeResponse google;
    std::string revoked;  // the token sent to Google
    bool deleted;
  } cases[] = {
      {"revoked", kExpired, FakeResponse::text("", 200), "1//r", true},
      {"access token only", R"({"access_token": "ya29.a", "refresh_token": null, "expiry": null})",
       FakeResponse::text("", 200), "ya29.a", true},
      // A damaged record can still be removed: only the revoked token is read.
      {"unreadable expiry", R"({"access_token": "ya29.a", "refresh_token": "1//r", "expiry": "not a time"})",
       FakeResponse::text("", 200), "1//r", true},
      {"expiry not text, no refresh token", R"({"access_token": "ya29.a", "refresh_token": 7, "expiry": [1]})",
       FakeResponse::text("", 200), "ya29.a", true},
      {"already invalid", kExpired,
       FakeResponse::json({{"error", "invalid_token"}, {"error_description", "Token expired or revoked"}}, 400), "1//r",
       true},
      {"other refusal", kExpired, FakeResponse::json({{"error", "invalid_request"}}, 400), "1//r", false},
      {"unavailable", kExpired, FakeResponse::status_only(503), "1//r", false},
      {"connection dropped", kExpired, FakeResponse::dropped(), "1//r", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    google_.clear_requests();
    google_.on("POST", "/revoke", c.google);
    store("a@example.com", c.stored);

    auto answer = client_->delete_("/connectors/google/integrations/a@example.com", headers_);
    ASSERT_EQ(answer.status, 200) << answer.body;
    const Json data = answer.json_body()["data"];
    EXPECT_EQ(data["success"], c.deleted) << answer.body;
    if (!c.deleted) {
      ASSERT_TRUE(data.contains("error"));
      EXPECT_EQ(data["error"].get<std::string>().find(c.revoked), std::string::npos) << "no token in the error";
    }
    const auto revokes = google_.requests_to("/revoke");
    // libcurl sends a request again once when a reused connection closes without an answer.
    ASSERT_FALSE(revokes.empty());
    if (!c.google.disconnect) {
      EXPECT_EQ(revokes.size(), 1u);
    }
    EXPECT_EQ(revokes[0].form(), (std::map<std::string, std::string>{{"token", c.revoked}}));
    EXPECT_EQ(revokes[0].query_string, "");
    EXPECT_EQ(stored("a@example.com").has_value(), !c.deleted);
    if (!c.deleted)
      host_.third_party_integration_service->delete_integration(client_id_, user_id_, "google", "a@example.com");
  }

  // No such integration: 404 text, Google not asked.
  google_.clear_requests();
  auto missing = client_->delete_("/connectors/google/integrations/b@example.com", headers_);
  EXPECT_EQ(missing.json_body()["data"]["error"],
            "Integration does not exist: No b@example.com account found on google. Please integrate first.");
  EXPECT_EQ(google_.request_count(), 0u);
}

TEST_F(GooglePluginTest, SelectExistsAndClientRight) {
  auto exists = client_->get("/connectors/google/integration-exists", headers_);
  EXPECT_EQ(exists.json_body()["data"]["has_integration"], false) << exists.body;
  store("a@example.com", kExpired);
  EXPECT_EQ(client_->get("/connectors/google/integration-exists", headers_).json_body()["data"]["has_integration"], true);
  EXPECT_EQ(client_->post("/connectors/google/integrations/a@example.com", Json::object(), headers_)
                .json_body()["data"]["success"],
            true);
  EXPECT_EQ(client_->post("/connectors/google/integrations/b@example.com", Json::object(), headers_)
                .json_body()["data"]["error"],
            "Integration does not exist: No b@example.com account found on google. Please integrate first.");

  // A client without the right to read integrations is refused before the store is read.
  auto other = host_.client_aware_service->create_client("no-read", false);
  auto user = host_.user_service->create_user(other.api_key, "joe@example.com");
  const vaxo_web::Headers h = {{"X-Api-Key", other.api_key},
                               {"Authorization", "Bearer " + host_.token_service->create_token(user).token}};
  EXPECT_EQ(client_->get("/connectors/google/integrations/a@example.com", h).json_body()["data"]["error"],
            "Client is not authorized to get integrations");
}

}  // namespace
