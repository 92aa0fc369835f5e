// Connecting a Pelora account through the plug-in's integration routes (authorization URL,
// callback with a tenant, code exchange, identity, stored record), reading it with renewed
// tokens, removing and selecting it, on SQLite and PostgreSQL.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "vaxo_http/url.h"
#include "vaxo_server_plugins/common/helper/integration.h"
#include "vaxo_server_plugins/pelora/plugin_fixture.h"

namespace {

using vaxo_core::Json;
using vaxo_test::FakeResponse;
using namespace vaxo_test::pelora;

// Compared with what the plug-in puts both into the authorization link and into the exchange body,
// so it has to match the public API URL plus the callback route exactly; a change of either one
// breaks both checks.
const std::string kRedirectUri = "https://vaxo.example.com/connectors/pelora/success-authorize-callback";
// The address the caller asks to be sent back to. Outcomes are appended to it as a query, either
// "?user_identifier=..." or "?error=...", which is why it carries no query of its own here.
const std::string kCallback = "https://app.example.com/done";

using PeloraPluginTest = PeloraPluginFixture;

// The whole connection and a read that renews the tokens, on SQLite and on PostgreSQL.
class PeloraStoreTest : public PeloraPluginFixture, public ::testing::WithParamInterface<std::string> {
 protected:
  // Any parameter other than "postgres" yields no URL here, so a further store name added to the
  // suite would run as the non-PostgreSQL case unless this method learns about it.
  std::optional<std::string> postgres_base() const override {
    return GetParam() == "postgres" ? vaxo_test::postgres_url() : std::nullopt;
  }
  void SetUp() override {
    // The requirement is judged before the base set-up, so a missing database is noticed before
    // the fixture begins its own work.
    if (GetParam() == "postgres") VAXO_REQUIRE_SERVICE(vaxo_test::postgres_url(), "PostgreSQL");
    PeloraPluginFixture::SetUp();
  }
};

// Follows one account through three stages that build on each other: the callback stores tokens
// "1", a read replaces them with tokens "2", and a second connection meets the record left by the
// first. The stages cannot be reordered.
TEST_P(PeloraStoreTest, ConnectThenReadRenewsTheTokens) {
  pelora_.on("POST", kTokenPath, token_endpoint(FakeResponse::json(token_answer("acc-1", "ref-1"))));
  pelora_.on("GET", kMePath, FakeResponse::json(me_answer()));
  // The query starts with "&" because the state parameter already precedes it in the callback URL.
  auto back = come_back("&code=c-1&tenant=acme");
  ASSERT_EQ(back.status, 307) << back.body;
  EXPECT_EQ(back.header("Location"), kCallback + "?user_identifier=jane%40pelora.test_acme");

  // Using at(0) makes a missing exchange throw and fail the test instead of reading beyond the
  // recorded requests.
  const auto exchange = pelora_.requests_to(kTokenPath).at(0);
  // The whole body is compared as text, so the order of the fields counts, and the redirect
  // address has to be the same one the authorization link named.
  EXPECT_EQ(exchange.body, "grant_type=authorization_code&code=c-1&redirect_uri=" +
                               vaxo_http::form_encode_component(kRedirectUri));
  // The tenant from the callback travels as a header on both the exchange and the identity call,
  // not as a form field.
  EXPECT_EQ(exchange.header("Tenant"), "acme");
  const auto me = pelora_.requests_to(kMePath).at(0);
  EXPECT_EQ(me.header("Authorization"), "Bearer acc-1");
  EXPECT_EQ(me.header("Tenant"), "acme");

  auto record = stored("jane@pelora.test_acme");
  ASSERT_TRUE(record);
  // Compared as text rather than as parsed JSON: the members keep the answer's order, the tenant
  // is appended last, and a space follows each colon and comma. A different JSON writer would fail
  // here even with equal content.
  EXPECT_EQ(record->auth_string,
            R"({"access_token": "acc-1", "token_type": "Bearer", "expires_in": 3600, "refresh_token": "ref-1", )"
            R"("scope": "all,profile", "tenant": "acme"})");
  // The scope string "all,profile" is split at the comma into two entries for the record, while
  // the stored text keeps it unsplit.
  EXPECT_EQ(record->auth_scopes, (std::vector<std::string>{"all", "profile"}));

  // Reading renews the tokens although they are fresh, and hands out the new ones.
  pelora_.on("POST", kTokenPath, token_endpoint(FakeResponse::json(token_answer("acc-2", "ref-2"))));
  auto read = client_->get("/connectors/pelora/integrations/jane%40pelora.test_acme", headers_);
  ASSERT_EQ(read.status, 200) << read.body;
  const Json data = read.json_body()["data"];
  // The credential arrives as a string holding JSON, not as a nested object, so it is again
  // compared character by character.
  EXPECT_EQ(data["auth_string"],
            R"({"access_token": "acc-2", "token_type": "Bearer", "expires_in": 3600, "refresh_token": "ref-2", )"
            R"("scope": "all,profile", "tenant": "acme"})");
  // What the caller receives must also be what is stored. Otherwise the next renewal would start
  // from "ref-1" although the service has already replaced it with "ref-2".
  EXPECT_EQ(stored("jane@pelora.test_acme")->auth_string, data["auth_string"]);
  // back() picks the latest token call, the renewal, which has to spend the refresh token saved by
  // the connection. The earlier call in the same list is the code exchange.
  EXPECT_EQ(pelora_.requests_to(kTokenPath).back().form().at("refresh_token"), "ref-1");

  // The same account again: the store refuses the duplicate.
  auto again = come_back("&code=c-2&tenant=acme");
  // A new code does not make a new account: e-mail and tenant are unchanged, so the identifier is
  // the same. This conflict has its own error name, apart from the general "integration_error".
  EXPECT_EQ(again.header("Location"), kCallback + "?error=duplicate_user_error");
}

INSTANTIATE_TEST_SUITE_P(Stores, PeloraStoreTest, ::testing::Values("sqlite", "postgres"));

TEST_F(PeloraPluginTest, AuthorizationUrlAlwaysGetsAQuestionMarkAndCarriesTheState) {
  // The configured address already has a query on purpose. The plug-in still adds "?", so
  // "...?lang=id" continues as "...?lang=id?response_type=code", and the prefix below pins that
  // form.
  config_->set_override("PELORA_AUTHORIZATION_URL", "https://accounts.pelora.test/oauth2/authorize?lang=id");
  const std::string url = start();
  const std::string prefix = "https://accounts.pelora.test/oauth2/authorize?lang=id?";
  // rfind with position 0 matches only at the start, so this is a "starts with" check. It is an
  // ASSERT because the substr below relies on the prefix being there.
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  const std::string state = state_of(url);
  // The state is taken out of the link and encoded again, so the expected text needs no prediction
  // of its value. The comparison still fixes the order of the parameters and shows that nothing
  // follows the state.
  EXPECT_EQ(url.substr(prefix.size()), "response_type=code&client_id=" + std::string(kClientId) +
                                           "&redirect_uri=" + vaxo_http::url_encode(kRedirectUri) +
                                           "&scope=all&state=" + vaxo_http::url_encode(state));
  // The callback request carries no API key or user token, so client and user have to be
  // recoverable from the state for the record to be filed under the right owner.
  const Json state_data = vaxo_server_plugins::common::helper::IntegrationHelper::decode_state(state);
  EXPECT_EQ(state_data["client_id"], client_id_);
  EXPECT_EQ(state_data["user_id"], user_id_);

  // No authorization endpoint configured: refused naming the setting, no state made.
  config_->set_override("PELORA_AUTHORIZATION_URL", "");
  // An empty override counts as unset.
  auto refused = client_->post("/connectors/pelora/integrations",
                               Json{{"auth_type", "oauth2"}, {"callback_url", kCallback}}, headers_);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.json_body()["detail"], "PELORA_AUTHORIZATION_URL is not set");
}

// Callbacks that end with "integration_error" and store nothing; which outside calls they made.
TEST_F(PeloraPluginTest, FailedCallbacksStoreNothing) {
  // Each row holds the answers of the two endpoints and the number of calls expected to reach
  // them. The rows move along the flow: a bad tenant stops it at 0 and 0, a failed exchange at 1
  // and 0, a failed identity at 1 and 1. The line-break row decodes to a CR and LF inside a value
  // meant for a header, and the 201 row shows that tokens under a status other than 200 are not
  // accepted.
  const struct {
    const char* name;
    std::string query;
    FakeResponse token;
    FakeResponse me;
    std::size_t token_calls, me_calls;
  } cases[] = {
      {"no tenant", "&code=c", FakeResponse::json(token_answer("a", "r")), FakeResponse::json(me_answer()), 0, 0},
      {"empty tenant", "&code=c&tenant=", FakeResponse::json(token_answer("a", "r")),
       FakeResponse::json(me_answer()), 0, 0},
      {"tenant with a line break", "&code=c&tenant=acme%0D%0AX-Evil%3A%201",
       FakeResponse::json(token_answer("a", "r")), FakeResponse::json(me_answer()), 0, 0},
      {"exchange answers 201", "&code=c&tenant=acme", FakeResponse::json(token_answer("a", "r"), 201),
       FakeResponse::json(me_answer()), 1, 0},
      {"exchange refused", "&code=c&tenant=acme", pelora_error("invalid_grant", 400),
       FakeResponse::json(me_answer()), 1, 0},
      {"identity refused", "&code=c&tenant=acme", FakeResponse::json(token_answer("a", "r")),
       pelora_error("Token expired", 401), 1, 1},
      {"identity without email", "&code=c&tenant=acme", FakeResponse::json(token_answer("a", "r")),
       FakeResponse::json(Json{{"id", "u-1"}, {"email", nullptr}}), 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests are cleared so the counts below belong to this row alone. Routes need no clearing,
    // because registering the same method and path again replaces the earlier answer.
    pelora_.clear_requests();
    pelora_.on("POST", kTokenPath, token_endpoint(c.token));
    pelora_.on("GET", kMePath, c.me);
    auto back = come_back(c.query);
    EXPECT_EQ(back.status, 302) << back.body;
    EXPECT_EQ(back.header("Location"), kCallback + "?error=integration_error");
    EXPECT_EQ(pelora_.requests_to(kTokenPath).size(), c.token_calls);
    EXPECT_EQ(pelora_.requests_to(kMePath).size(), c.me_calls);
    // Asks for any Pelora integration of this user, not for one identifier, so a record saved
    // under an unexpected name is noticed too. The store is shared by the rows, so one stray
    // record would also fail the rows after it.
    EXPECT_FALSE(host_.third_party_integration_service->has_integration(client_id_, user_id_, "pelora"));
  }
}

// Calls the plug-in's methods directly, because the callback route turns these exceptions into
// "integration_error" and their messages would not be visible there.
TEST_F(PeloraPluginTest, ExchangeAndIdentityFailureMessages) {
  pelora_.on("POST", kTokenPath, token_endpoint(pelora_error("invalid_grant", 400)));
  try {
    plugin_->_get_token("c", "acme");
    FAIL();
  } catch (const vaxo_core::UnauthorizedException& e) {
    // For an error status the service's body is appended as it came, which helps to find the
    // cause.
    EXPECT_STREQ(e.what(), R"(Failed to exchange code for token: {"message":"invalid_grant"})");
  }
  // Another success status may carry tokens: they stay out of the message.
  pelora_.on("POST", kTokenPath, token_endpoint(FakeResponse::json(token_answer("acc-201", "ref-201"), 201)));
  try {
    plugin_->_get_token("c", "acme");
    FAIL();
  } catch (const vaxo_core::UnauthorizedException& e) {
    EXPECT_STREQ(e.what(), "Failed to exchange code for token: unexpected status 201");
  }
  pelora_.on("GET", kMePath, FakeResponse::json(Json{{"id", "u-1"}}));
  try {
    plugin_->_get_user_identifier("a", "acme");
    FAIL();
  } catch (const vaxo_core::UnauthorizedException& e) {
    // Only the beginning of the message is fixed; what follows describes the missing e-mail and
    // may be reworded.
    EXPECT_EQ(std::string(e.what()).rfind("Failed to get user info: ", 0), 0u);
  }
  // An e-mail holding "_" is joined as it is.
  pelora_.on("GET", kMePath, FakeResponse::json(me_answer("jane_doe@pelora.test")));
  EXPECT_EQ(plugin_->_get_user_identifier("a", "t_1"), "jane_doe@pelora.test_t_1");
}

TEST_F(PeloraPluginTest, ReadFailuresAnswerInsideTheEnvelope) {
  // Puts the record straight into the store, so the test needs no authorization round trip first.
  store("jane@pelora.test_acme", credential_text("a", "r"));
  pelora_.on("POST", kTokenPath, token_endpoint(pelora_error("jwt expired", 400)));
  auto expired = client_->get("/connectors/pelora/integrations/jane%40pelora.test_acme", headers_);
  EXPECT_EQ(expired.json_body()["data"],
            Json({{"success", false}, {"error", "Token expired and failed to refresh, please re-login"}}));
  // A read can therefore delete: an expired refresh token removes the integration, and the user
  // has to connect again.
  EXPECT_FALSE(stored("jane@pelora.test_acme"));

  auto missing = client_->get("/connectors/pelora/integrations/nobody_acme", headers_);
  EXPECT_EQ(missing.json_body()["data"]["error"],
            "Integration does not exist: No nobody_acme account found on pelora. Please integrate first.");

  // A client without the right is refused before the store or the service is asked.
  auto other = host_.client_aware_service->create_client("other", false);
  auto user = host_.user_service->create_user(other.api_key, "joe@example.com");
  // The key names the client and the bearer token names its user, so this caller is fully
  // authenticated and the refusal below concerns only the client's right.
  const vaxo_web::Headers joe = {{"X-Api-Key", other.api_key},
                                 {"Authorization", "Bearer " + host_.token_service->create_token(user).token}};
  // Drops the calls of the expired read above, so that the zero below speaks for the refused
  // request alone.
  pelora_.clear_requests();
  auto refused = client_->get("/connectors/pelora/integrations/jane%40pelora.test_acme", joe);
  EXPECT_EQ(refused.json_body()["data"]["error"], "Client is not authorized to get integrations");
  EXPECT_EQ(pelora_.request_count(), 0u);
}

TEST_F(PeloraPluginTest, RemoveSelectAndCustomConfiguration) {
  store("jane@pelora.test_acme", credential_text("a", "r"));
  // Asked while the record still exists, so this has to stay ahead of the removal below.
  EXPECT_EQ(client_->get("/connectors/pelora/integration-exists", headers_).json_body()["data"],
            Json({{"has_integration", true}}));
  // A POST to an identifier selects that account. An unknown one gives the same sentence as
  // reading or deleting it.
  EXPECT_EQ(client_->post("/connectors/pelora/integrations/nobody_acme", Json::object(), headers_)
                .json_body()["data"]["error"],
            "Integration does not exist: No nobody_acme account found on pelora. Please integrate first.");
  EXPECT_EQ(client_->delete_("/connectors/pelora/integrations/nobody_acme", headers_).json_body()["data"]["error"],
            "Integration does not exist: No nobody_acme account found on pelora. Please integrate first.");
  EXPECT_EQ(client_->delete_("/connectors/pelora/integrations/jane%40pelora.test_acme", headers_)
                .json_body()["data"],
            Json({{"success", true}}));
  EXPECT_FALSE(stored("jane@pelora.test_acme"));
  EXPECT_EQ(pelora_.request_count(), 0u);  // nothing revoked

  // The auth_type decides the path taken: "oauth2" hands out a link, while "custom" ends with 501
  // even for an empty configuration.
  auto custom = client_->post("/connectors/pelora/integrations",
                              Json{{"auth_type", "custom"}, {"configuration", Json::object()}}, headers_);
  EXPECT_EQ(custom.status, 501);
  EXPECT_EQ(custom.json_body()["detail"], "Custom configuration not supported by this plugin");
}

// Without its client or the platform's public URL no link is handed out (503 naming the
// settings) and no code is exchanged.
TEST_F(PeloraPluginTest, UnsetClientSettingsAnswer503AndExchangeNothing) {
  // The state is obtained while the settings are complete, because starting a connection is
  // refused once one of them is cleared.
  const std::string state = state_of(start());
  // The two client settings are checked as a pair, so clearing either one gives the sentence that
  // names both.
  for (const auto& [setting, named] : std::vector<std::pair<std::string, std::string>>{
           {"PELORA_CLIENT_ID", "PELORA_CLIENT_ID and PELORA_CLIENT_SECRET must be set to connect a Pelora account"},
           {"PELORA_CLIENT_SECRET", "PELORA_CLIENT_ID and PELORA_CLIENT_SECRET must be set to connect a Pelora account"},
           {"VAXO_API_URL", "VAXO_API_URL must be set to connect a Pelora account"}}) {
    SCOPED_TRACE(setting);
    const std::string kept = config_->get_string(setting);
    config_->set_override(setting, "");
    auto started = client_->post("/connectors/pelora/integrations",
                                 Json{{"auth_type", "oauth2"}, {"callback_url", kCallback}}, headers_);
    EXPECT_EQ(started.status, 503) << started.body;
    EXPECT_EQ(started.json_body()["detail"], named);
    // Restored so that the next round lacks a single setting; with two missing, the message could
    // name the wrong one.
    config_->set_override(setting, kept);
  }

  // Covers a secret that disappears between handing out the link and the user's return. State,
  // code and tenant are good, so the missing secret is what stops the exchange.
  config_->set_override("PELORA_CLIENT_SECRET", "");
  pelora_.clear_requests();
  auto back = client_->get("/connectors/pelora/success-authorize-callback?state=" + vaxo_http::url_encode(state) +
                           "&code=c&tenant=acme");
  // Here the browser is on its way back to the caller, so the failure is a redirect with an error
  // name and not the 503 of the starting route.
  EXPECT_EQ(back.status, 302);
  EXPECT_EQ(back.header("Location"), kCallback + "?error=integration_error");
  EXPECT_TRUE(pelora_.requests_to(kTokenPath).empty());
}

}  // namespace
