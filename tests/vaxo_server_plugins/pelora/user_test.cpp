// POST "/userinfo": the answer reduced to the UserInfo record, the credential of each request
// (master key, default or named integration), and a refresh through the route.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"
#include "vaxo_http/client.h"
#include "vaxo_model/model.h"
#include "vaxo_server_plugins/pelora/plugin_fixture.h"
#include "vaxo_server_plugins/pelora/routes/user.h"

namespace {

using vaxo_core::Json;
using vaxo_test::FakeResponse;
using namespace vaxo_test::pelora;
using vaxo_server_plugins::pelora::routes::user_info_from_answer;

using PeloraUserRoutesTest = PeloraPluginFixture;

// Which answers make a UserInfo, and what is kept of them.
TEST(PeloraUserInfoRecord, AnswersPrunedOrRefused) {
  // The dump is compared as a whole, so a member added to the record or no longer kept by it shows
  // up here.
  const Json pruned = Json{{"id", "u-1"},
                           {"email", "jane@pelora.test"},
                           {"username", "jane"},
                           {"employee", {{"id", "e-1"}, {"name", "Jane Doe"}}},
                           {"roles", Json::array({{{"id", "r-1"}, {"name", "Admin"}, {"active", true}}})}};
  EXPECT_EQ(vaxo_model::dump(user_info_from_answer(me_answer())), pruned);

  // Makes a valid answer with one member changed or removed, so a refusal can be traced to that
  // member.
  auto with = [](const char* key, Json value) {
    Json answer = me_answer();
    if (value.is_discarded())
      answer.erase(key);
    else
      answer[key] = std::move(value);
    return answer;
  };
  // Marks "remove the member". Null cannot serve for this, because a null value is a case of its
  // own below.
  const Json absent(Json::value_t::discarded);
  // The employee may be absent or null, and both become an empty optional. Roles are stricter: an
  // empty list is accepted, but an absent or null one is refused.
  EXPECT_TRUE(user_info_from_answer(with("employee", absent)).employee == std::nullopt);
  EXPECT_TRUE(user_info_from_answer(with("employee", nullptr)).employee == std::nullopt);
  EXPECT_TRUE(user_info_from_answer(with("roles", Json::array())).roles.empty());

  // Numbers are not turned into text for ids, at the top level or in nested records, and one
  // incomplete role refuses the whole answer.
  const struct {
    const char* name;
    Json answer;
  } refused[] = {
      {"roles absent", with("roles", absent)},
      {"roles null", with("roles", nullptr)},
      {"role without active", with("roles", Json::array({{{"id", "r-1"}, {"name", "Admin"}}}))},
      {"numeric user id", with("id", 7)},
      {"numeric employee id", with("employee", {{"id", 7}, {"name", "Jane"}})},
      {"numeric role id", with("roles", Json::array({{{"id", 7}, {"name", "Admin"}, {"active", true}}}))},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(user_info_from_answer(c.answer), vaxo_model::ValidationError);
  }
  // A valid user wrapped in an array is not unwrapped; the top level has to be an object.
  EXPECT_THROW(user_info_from_answer(Json::array({me_answer()})), std::runtime_error);
}

TEST_F(PeloraUserRoutesTest, AnswersTheRecordAndRenewsOnATokenError) {
  store("jane@pelora.test_acme", credential_text("old-access", "old-refresh"));
  // The first call gets the token error and the repeat gets the user, so the route succeeds only
  // if the refresh happens in between.
  pelora_.on("GET", kMePath, {pelora_error("Token expired", 401), FakeResponse::json(me_answer())});
  pelora_.on("POST", kTokenPath, token_endpoint(FakeResponse::json(token_answer("new-access", "new-refresh"))));
  auto answer = client_->post("/connectors/pelora/userinfo", Json::object(), headers_);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json_body()["data"], vaxo_model::dump(user_info_from_answer(me_answer())));
  EXPECT_EQ(pelora_.requests_to(kMePath).at(1).header("Authorization"), "Bearer new-access");
  // The new token has to reach the store as well as the repeated call, or the next request would
  // start with the old one again.
  EXPECT_EQ(Json::parse(stored("jane@pelora.test_acme")->auth_string)["access_token"], "new-access");
}

TEST_F(PeloraUserRoutesTest, CredentialOfEachRequest) {
  // A working answer is in place from the start, so the 404s below come from choosing the
  // credential and not from the service.
  pelora_.on("GET", kMePath, FakeResponse::json(me_answer()));
  // No integration: the default one is named "DEFAULT", a named one by the header.
  auto none = client_->post("/connectors/pelora/userinfo", Json::object(), headers_);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.json_body()["detail"],
            "Integration does not exist: No DEFAULT account found on pelora. Please integrate first.");
  // A copy, so that headers_ stays without the integration header and can still ask for the
  // default account.
  auto headers = headers_;
  headers.add("x-vaxo-integration", "joe@pelora.test_acme");
  auto named = client_->post("/connectors/pelora/userinfo", Json::object(), headers);
  EXPECT_EQ(named.json_body()["detail"],
            "Integration does not exist: No joe@pelora.test_acme account found on pelora. Please integrate first.");
  // Another connector's integration never serves.
  store("joe@pelora.test_acme", credential_text("a", "r"), "google");
  // The identifier is the same but the record is filed under another connector, so the lookup has
  // to compare both.
  EXPECT_EQ(client_->post("/connectors/pelora/userinfo", Json::object(), headers).status, 404);
  // A master key has no account to act for.
  auto master = client_->post("/connectors/pelora/userinfo", Json::object(), {{"X-Api-Key", kMasterKey}});
  EXPECT_EQ(master.status, 404);
  // The explanation stands where the account name normally goes, which gives the sentence its odd
  // wording.
  EXPECT_EQ(master.json_body()["detail"],
            "Integration does not exist: No Master key not supported account found on pelora. Please integrate first.");
  EXPECT_EQ(pelora_.request_count(), 0u);

  // The named integration, then the default one, each with its own tokens.
  store("jane@pelora.test_acme", credential_text("jane-access", "r", "acme"));
  store("joe@pelora.test_beta", credential_text("joe-access", "r", "beta"));
  auto joe = headers_;
  joe.add("x-vaxo-integration", "joe@pelora.test_beta");
  ASSERT_EQ(client_->post("/connectors/pelora/userinfo", Json::object(), joe).status, 200);
  ASSERT_EQ(client_->post("/connectors/pelora/userinfo", Json::object(), headers_).status, 200);
  const auto calls = pelora_.requests_to(kMePath);
  // The order of the recorded calls follows the order of the two posts: joe by the header first,
  // then jane as the default.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].header("Authorization"), "Bearer joe-access");
  EXPECT_EQ(calls[0].header("Tenant"), "beta");
  EXPECT_EQ(calls[1].header("Authorization"), "Bearer jane-access");

  // A stored text without a refresh token fails before any call, naming the member.
  store("kim@pelora.test_acme", R"({"access_token": "a", "tenant": "acme"})");
  // Asks for the credential directly, which shows the exception type before a route turns it into
  // an answer.
  EXPECT_THROW(plugin_->routes->_get_auth_scheme(exposed("kim@pelora.test_acme")), std::out_of_range);
}

// Pelora's failures answer 502 naming its status (its refusal of what was sent keeps its 4xx),
// never a 500; neither the answers nor the log carry the platform's client credentials.
TEST_F(PeloraUserRoutesTest, PeloraFailuresAnswerBadGatewayWithoutSecrets) {
  // Has to exist before the first request, so that the log of all the cases is collected.
  vaxo_test::LogCapture log;
  store("jane@pelora.test_acme", credential_text("old-access", "old-refresh"));
  const std::string basic = vaxo_http::basic_auth(kClientId, kClientSecret);
  // An empty detail means that only the status and the absence of the credentials are checked. The
  // last row's token endpoint echoes the client's authorization value, so passing its message on
  // would reveal it. The 500 and 404 messages mention no token, so those rows cause no refresh.
  const struct {
    const char* name;
    std::vector<FakeResponse> me;
    FakeResponse token;
    int status;
    std::string detail;
  } cases[] = {
      {"server error", {pelora_error("database down", 500)}, FakeResponse::json(token_answer("a", "r")), 502,
       "Pelora answered 500: database down"},
      {"refusal", {pelora_error("no such user", 404)}, FakeResponse::json(token_answer("a", "r")), 404,
       "Pelora answered 404: no such user"},
      {"nested too deeply", {FakeResponse::text(std::string(600, '[') + std::string(600, ']'))},
       FakeResponse::json(token_answer("a", "r")), 502, "Pelora answered a body that could not be read as JSON"},
      {"not a user", {FakeResponse::json(Json::array({1}))}, FakeResponse::json(token_answer("a", "r")), 502,
       "Pelora answered a user record of another form"},
      {"refresh refused", {pelora_error("Token expired", 401)}, pelora_error("client " + basic + " refused", 401), 502,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pelora_.on("GET", kMePath, c.me);
    pelora_.on("POST", kTokenPath, token_endpoint(c.token));
    auto answer = client_->post("/connectors/pelora/userinfo", Json::object(), headers_);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(answer.json_body()["detail"], c.detail);
    }
    // The secret is searched in plain form and, below, in its encoded form, since either one would
    // give it away.
    EXPECT_EQ(answer.body.find(kClientSecret), std::string::npos) << answer.body;
    EXPECT_EQ(answer.body.find(basic), std::string::npos) << answer.body;
  }
  EXPECT_EQ(log.text().find(kClientSecret), std::string::npos) << log.text();
  // Dropping the six characters of "Basic " leaves the encoded pair, which is then found in the
  // log even without its scheme name.
  EXPECT_EQ(log.text().find(basic.substr(6)), std::string::npos) << log.text();
}

}  // namespace
