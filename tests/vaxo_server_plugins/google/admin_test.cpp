// The directory-groups plug-in "google_admin" mounted as `vaxo serve` mounts it, with Google's
// service-account token endpoint and the Admin SDK Directory API faked on loopback: the
// credential each request gets, POST "/list_groups" over two pages and Google's refusal, and the
// fixed answers of the integration routes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>

#include "support/log_capture.h"
#include "vaxo_server_plugins/google/auth/service_account.h"
#include "vaxo_server_plugins/google/fake_google.h"
#include "vaxo_server_plugins/google/plugin_fixture.h"
#include "vaxo_server_plugins/google_admin/plugin.h"
#include "vaxo_server_plugins/google_admin/response/groups.h"
#include "vaxo_server_plugins/handler/mcp/mcp_fastapi_handler.h"

namespace {

using vaxo_core::Json;
using vaxo_test::FakeResponse;
using vaxo_test::RecordedRequest;
namespace gadmin = vaxo_server_plugins::google_admin;

constexpr const char* kGroupsPath = "/admin/directory/v1/groups";
constexpr const char* kSubject = "admin@example.com";
constexpr const char* kGroupScope = "https://www.googleapis.com/auth/admin.directory.group.readonly";

class GoogleAdminTest : public vaxo_test::google::GooglePluginFixtureOf<gadmin::GoogleAdminApiPlugin> {
 protected:
  void SetUp() override {
    GooglePluginFixtureOf::SetUp();
    config_->set_override("GOOGLE_SERVICE_ACCOUNT_CREDENTIAL",
                          vaxo_test::google::service_account_key(google_.url("/sa-token")).dump());
    config_->set_override("GOOGLE_SERVICE_ACCOUNT_SUBJECT", kSubject);
    config_->set_override("GOOGLE_ADMIN_DIRECTORY_API_BASE_URL", google_.url("/admin/directory/v1"));
    // The JWT bearer grant: answered only for a well-signed assertion with the group scope.
    google_.on("POST", "/sa-token", [](const RecordedRequest& r) {
      const auto form = r.form();
      if (form.at("grant_type") != "urn:ietf:params:oauth:grant-type:jwt-bearer") return FakeResponse::status_only(400);
      const auto jwt = vaxo_test::google::verify_jwt(form.at("assertion"));
      if (!jwt.valid || jwt.claims.value("scope", std::string()) != kGroupScope) return vaxo_test::google::invalid_grant();
      return vaxo_test::google::token_answer("sa-token-" + jwt.claims.value("sub", std::string("self")));
    });
  }

  static Json group(const std::string& id, const std::string& email) {
    return Json{{"kind", "admin#directory#group"},
                {"id", id},
                {"etag", "\"e-" + id + "\""},
                {"email", email},
                {"name", "Group " + id},
                {"directMembersCount", "3"},
                {"description", ""},
                {"adminCreated", true},
                {"nonEditableAliases", Json::array({id + "@example.test-google-a.com"})}};
  }
};

TEST_F(GoogleAdminTest, ListGroupsOverTwoPages) {
  const Json first = {{"kind", "admin#directory#groups"},
                      {"etag", "\"page1\""},
                      {"groups", Json::array({group("g1", "eng@example.com"), group("g2", "ops@example.com")})},
                      {"nextPageToken", "tok/2+=="}};
  const Json second = {{"kind", "admin#directory#groups"}, {"groups", Json::array({group("g3", "all@example.com")})}};
  google_.on("GET", kGroupsPath, [&](const RecordedRequest& r) {
    return FakeResponse::json(r.query.count("pageToken") ? second : first);
  });
  // An address holding "&" and "=" stays one userKey value.
  const std::string email = "a&userKey=b@example.com";

  auto answer = client_->post("/connectors/google_admin/list_groups", Json{{"email", email}}, headers_);
  ASSERT_EQ(answer.status, 200) << answer.body;
  Json body = answer.json_body();
  ASSERT_EQ(body["data"].size(), 2u) << answer.body;
  EXPECT_EQ(body["data"][0],
            (Json{{"kind", "admin#directory#group"},
                  {"id", "g1"},
                  {"etag", "\"e-g1\""},
                  {"email", "eng@example.com"},
                  {"name", "Group g1"},
                  {"direct_members_count", "3"},
                  {"description", ""},
                  {"admin_created", true},
                  {"non_editable_aliases", Json::array({"g1@example.test-google-a.com"})}}));
  EXPECT_EQ(body["meta"], (Json{{"has_next", true}, {"forwards_cursor", "tok/2+=="}}));

  auto calls = google_.requests_to(kGroupsPath);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].query_params,
            (std::vector<std::pair<std::string, std::string>>{{"userKey", email}, {"maxResults", "200"}}));
  EXPECT_EQ(calls[0].header("Authorization"), std::string("Bearer sa-token-") + kSubject);

  // The cursor goes back to Google unchanged; the last page has no further cursor.
  answer = client_->post("/connectors/google_admin/list_groups",
                         Json{{"email", email}, {"cursor", body["meta"]["forwards_cursor"]}}, headers_);
  ASSERT_EQ(answer.status, 200) << answer.body;
  body = answer.json_body();
  ASSERT_EQ(body["data"].size(), 1u);
  EXPECT_EQ(body["data"][0]["id"], "g3");
  EXPECT_EQ(body["meta"], (Json{{"has_next", false}, {"forwards_cursor", nullptr}}));
  calls = google_.requests_to(kGroupsPath);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].query_params, (std::vector<std::pair<std::string, std::string>>{
                                       {"userKey", email}, {"maxResults", "200"}, {"pageToken", "tok/2+=="}}));
  // One JWT grant per request: nothing is kept between requests.
  EXPECT_EQ(google_.requests_to("/sa-token").size(), 2u);
}

TEST_F(GoogleAdminTest, AnswerShapesAndCursors) {
  const struct {
    const char* name;
    Json body;           // the request body
    Json google_answer;  // Google's answer
    std::optional<std::string> page_token;  // sent to Google; nullopt: none
    Json data;
    Json meta;
  } cases[] = {
      {"neither groups nor token", {{"email", "x@example.com"}}, {{"kind", "admin#directory#groups"}}, std::nullopt,
       Json::array(), {{"has_next", false}, {"forwards_cursor", nullptr}}},
      {"null cursor", {{"email", "x@example.com"}, {"cursor", nullptr}}, Json::object(), std::nullopt, Json::array(),
       {{"has_next", false}, {"forwards_cursor", nullptr}}},
      {"empty cursor is sent", {{"email", "x@example.com"}, {"cursor", ""}}, Json::object(), "", Json::array(),
       {{"has_next", false}, {"forwards_cursor", nullptr}}},
      {"empty token is a further page", {{"email", ""}, {"maxResults", 5}}, {{"nextPageToken", ""}}, std::nullopt,
       Json::array(), {{"has_next", true}, {"forwards_cursor", ""}}},
      {"unknown group keys pass", {{"email", "x@example.com"}},
       {{"groups", Json::array({{{"id", "g"}, {"someNewField", 1}}})}}, std::nullopt,
       Json::array({{{"id", "g"}, {"some_new_field", 1}}}), {{"has_next", false}, {"forwards_cursor", nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    google_.clear_requests();
    google_.on("GET", kGroupsPath, FakeResponse::json(c.google_answer));
    auto answer = client_->post("/connectors/google_admin/list_groups", c.body, headers_);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json_body()["data"], c.data);
    EXPECT_EQ(answer.json_body()["meta"], c.meta);
    const auto calls = google_.requests_to(kGroupsPath);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].query.at("maxResults"), "200");
    EXPECT_EQ(calls[0].query.count("pageToken") ? std::optional<std::string>(calls[0].query.at("pageToken"))
                                                : std::nullopt,
              c.page_token);
  }

  // response_fields and response_filters act on the snake_case keys of the list only.
  google_.on("GET", kGroupsPath,
             FakeResponse::json({{"groups", Json::array({group("g1", "eng@example.com")})}, {"nextPageToken", "n"}}));
  auto answer = client_->post("/connectors/google_admin/list_groups",
                              Json{{"email", "x@example.com"}, {"response_fields", {"id", "admin_created"}}}, headers_);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json_body()["data"], Json::array({{{"id", "g1"}, {"admin_created", true}}}));
  EXPECT_EQ(answer.json_body()["meta"], (Json{{"has_next", true}, {"forwards_cursor", "n"}}));
}

TEST_F(GoogleAdminTest, GoogleRefusalAndBadBodies) {
  google_.on("GET", kGroupsPath,
             FakeResponse::json({{"error", {{"code", 404}, {"message", "Resource Not Found: userKey"},
                                            {"errors", Json::array({{{"reason", "notFound"}}})}}}},
                                404));
  auto answer = client_->post("/connectors/google_admin/list_groups", Json{{"email", "nobody@example.com"}}, headers_);
  EXPECT_EQ(answer.status, 404) << answer.body;
  EXPECT_NE(answer.body.find("Resource Not Found: userKey"), std::string::npos) << answer.body;

  // A refused JWT grant ends the request before the directory is called.
  google_.clear_requests();
  google_.on("POST", "/sa-token", vaxo_test::google::invalid_grant());
  answer = client_->post("/connectors/google_admin/list_groups", Json{{"email", "x@example.com"}}, headers_);
  EXPECT_EQ(answer.status, 400) << answer.body;
  EXPECT_EQ(google_.requests_to(kGroupsPath).size(), 0u);

  // A token endpoint quoting the grant: the signed assertion (a bearer grant for an hour)
  // does not reach the caller.
  std::string assertion;
  google_.on("POST", "/sa-token", [&assertion](const RecordedRequest& r) {
    assertion = r.form().at("assertion");
    return vaxo_test::google::quoting_request(400, true)(r);
  });
  answer = client_->post("/connectors/google_admin/list_groups", Json{{"email", "x@example.com"}}, headers_);
  EXPECT_EQ(answer.status, 400) << answer.body;
  ASSERT_FALSE(assertion.empty());
  EXPECT_EQ(answer.body.find(assertion), std::string::npos) << answer.body;
  EXPECT_EQ(answer.body.find(assertion.substr(assertion.rfind('.'))), std::string::npos) << "no signature";
  EXPECT_NE(answer.body.find("***"), std::string::npos) << answer.body;

  // An unusable key setting: a fixed message quoting none of it.
  config_->set_override("GOOGLE_SERVICE_ACCOUNT_CREDENTIAL", "{\"private_key\": \"-----BEGIN secret");
  answer = client_->post("/connectors/google_admin/list_groups", Json{{"email", "x@example.com"}}, headers_);
  EXPECT_GE(answer.status, 400);
  EXPECT_EQ(answer.body.find("BEGIN secret"), std::string::npos) << answer.body;

  for (const Json& body : {Json::object(), Json{{"email", 5}}, Json{{"email", "x@example.com"}, {"cursor", 1}}}) {
    SCOPED_TRACE(body.dump());
    EXPECT_EQ(client_->post("/connectors/google_admin/list_groups", body, headers_).status, 422);
  }
  EXPECT_EQ(google_.requests_to(kGroupsPath).size(), 0u);
}

TEST_F(GoogleAdminTest, CredentialOfEachRequest) {
  const struct {
    const char* name;
    const char* master_keys;  // null: VAXO_WHITELISTED_KEYS unset
    std::string api_key;      // "client": the fixture's client key
    std::optional<std::string> authorization;  // "user": "Bearer " and the user's token
    std::string expected;  // "credential" or "<status> <message>"
  } cases[] = {
      {"master key, no Authorization", "google-master-key", "google-master-key", std::nullopt, "credential"},
      {"master key listed with blanks", " a , google-master-key ", "google-master-key", std::nullopt, "credential"},
      {"given key with blanks", "google-master-key", " google-master-key", std::nullopt,
       "401 Not a valid client (are you using a master key?)"},
      {"empty key, trailing comma", "google-master-key,", "", std::nullopt,
       "401 Not a valid client (are you using a master key?)"},
      {"empty key, empty list", "", "", std::nullopt, "401 Not a valid client (are you using a master key?)"},
      {"empty key, no list", nullptr, "", std::nullopt, "401 Not a valid client (are you using a master key?)"},
      {"client with user token", "google-master-key", "client", "user", "credential"},
      {"client, lower-case bearer", "google-master-key", "client", "bearer", "401 Unauthorized"},
      {"client, no Authorization", "google-master-key", "client", std::nullopt, "401 Unauthorized"},
      {"master key removed", "other", "google-master-key", std::nullopt,
       "401 Not a valid client (are you using a master key?)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.master_keys) {
      ::setenv("VAXO_WHITELISTED_KEYS", c.master_keys, 1);
    } else {
      ::unsetenv("VAXO_WHITELISTED_KEYS");
    }
    vaxo_server_plugins::handler::ExposedDefaultHeaders h;
    h.x_api_key = c.api_key == "client" ? api_key_ : c.api_key;
    if (c.authorization == "user") h.authorization = "Bearer " + user_token_;
    if (c.authorization == "bearer") h.authorization = "bearer " + user_token_;

    std::string got;
    try {
      const auto credential = plugin_->routes()._get_auth_scheme(h);
      auto* sa = dynamic_cast<vaxo_server_plugins::google::auth::ServiceAccountGoogleCredentials*>(credential.get());
      ASSERT_NE(sa, nullptr);
      EXPECT_EQ(sa->scopes(), std::vector<std::string>{kGroupScope});
      got = "credential";
    } catch (const vaxo_core::VaxoException& e) {
      got = std::to_string(e.status_code()) + " " + e.what();
    }
    EXPECT_EQ(got, c.expected);
  }
  ::setenv("VAXO_WHITELISTED_KEYS", vaxo_test::google::kMasterKey, 1);
  const auto a = plugin_->routes()._get_auth_scheme(exposed());
  const auto b = plugin_->routes()._get_auth_scheme(exposed());
  EXPECT_NE(a, b) << "a new credential per request";
  EXPECT_EQ(a->config(), b->config());
  EXPECT_EQ(a->config(), config_);

  // Over HTTP, a master key alone reaches Google with the service account.
  google_.on("GET", kGroupsPath, FakeResponse::json(Json::object()));
  auto answer = client_->post("/connectors/google_admin/list_groups", Json{{"email", "x@example.com"}},
                              {{"X-Api-Key", vaxo_test::google::kMasterKey}});
  EXPECT_EQ(answer.status, 200) << answer.body;
}

TEST_F(GoogleAdminTest, FixedIntegrationAnswers) {
  const vaxo_web::Headers stranger = {{"X-Api-Key", vaxo_test::google::kMasterKey}};
  const struct {
    const char* method;
    const char* path;
    Json body;
    Json data;
  } cases[] = {
      {"POST", "/integrations", {{"auth_type", "oauth2"}, {"callback_url", "https://app.example.com/"}},
       {{"url", nullptr}}},
      {"POST", "/integrations", {{"auth_type", "custom"}, {"configuration", {{"a", 1}}}},
       {{"result", nullptr}, {"success", true}}},
      {"GET", "/integration-exists", nullptr, {{"has_integration", true}}},
      {"POST", "/integrations/anyone@example.com", Json::object(), {{"success", true}}},
      {"DELETE", "/integrations/anyone@example.com", nullptr, {{"success", true}}},
      {"GET", "/integrations/anyone@example.com", nullptr, nullptr},
      {"GET", "/auth-schema", nullptr, {{"supported_auth_types", Json::array({{{"type", "oauth2"}}})}}},
  };
  for (const auto& headers : {headers_, stranger}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.method) + " " + c.path);
      const std::string url = std::string("/connectors/google_admin") + c.path;
      const std::string method = c.method;
      auto answer = method == "GET"      ? client_->get(url, headers)
                    : method == "DELETE" ? client_->delete_(url, headers)
                                         : client_->post(url, c.body, headers);
      ASSERT_EQ(answer.status, 200) << answer.body;
      EXPECT_EQ(answer.json_body()["data"], c.data) << answer.body;
    }
  }
  EXPECT_EQ(host_.third_party_integration_service->get_integrations(client_id_, user_id_, "google_admin").size(), 0u);
  EXPECT_EQ(google_.request_count(), 0u);

  // The OAuth2 return refuses any state the same way: the plug-in hands out none.
  const int without = client_->get("/connectors/google_admin/success-authorize-callback").status;
  EXPECT_EQ(client_->get("/connectors/google_admin/success-authorize-callback?state=abc&code=c").status, without);
  EXPECT_GE(without, 400);
  EXPECT_LT(without, 500);
}

// Without a usable GOOGLE_SERVICE_ACCOUNT_CREDENTIAL (unset, its default, or a key the JWT grant
// cannot use) the plug-in is not configured: making it warns once, and the route and its MCP
// tool answer so (503, naming the setting and what is wrong, quoting none of the key), after the
// caller's own check, without calling Google.
TEST_F(GoogleAdminTest, AnUnusableServiceAccountKeyIsAnUnconfiguredPlugin) {
  const Json good = vaxo_test::google::service_account_key(google_.url("/sa-token"));
  const auto without = [&](const char* member) {
    Json key = good;
    key.erase(member);
    return key.dump();
  };
  const auto with = [&](const char* member, Json value) {
    Json key = good;
    key[member] = std::move(value);
    return key.dump();
  };
  const struct {
    std::string setting;
    std::string problem;
  } cases[] = {
      {"", "is not set"},
      {" \n ", "is not set"},
      {"{\"private_key\": \"-----BEGIN secret", "does not parse as JSON"},
      {"[1]", "is not a JSON object"},
      {"{}", "is missing 'client_email'"},
      {without("private_key"), "is missing 'private_key'"},
      {without("client_email"), "is missing 'client_email'"},
      {without("token_uri"), "is missing 'token_uri'"},
      {with("private_key", 5), "is missing 'private_key'"},
      {with("private_key", "-----BEGIN PRIVATE KEY-----\nc2VjcmV0\n-----END PRIVATE KEY-----\n"),
       "has no usable private key"},
      {with("token_uri", "file:///etc/passwd"), "has a 'token_uri' that is not an http:// or https:// URL"},
      {with("token_uri", "oauth2.googleapis.com/token"), "has a 'token_uri' that is not an http:// or https:// URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    const std::string problem = "GOOGLE_SERVICE_ACCOUNT_CREDENTIAL " + c.problem;
    config_->set_override("GOOGLE_SERVICE_ACCOUNT_CREDENTIAL", c.setting);
    {
      vaxo_test::LogCapture logs;
      mount();
      EXPECT_EQ(logs.count(problem), 1u) << logs.text();
      EXPECT_EQ(logs.count("secret"), 0u) << logs.text();
    }
    auto answer = client_->post("/connectors/google_admin/list_groups", Json{{"email", "x@example.com"}}, headers_);
    EXPECT_EQ(answer.status, 503) << answer.body;
    EXPECT_EQ(answer.json_body()["detail"], "The google_admin plug-in is not configured: " + problem);
    EXPECT_EQ(client_->post("/connectors/google_admin/list_groups", Json{{"email", "x@example.com"}}).status, 401);

    auto mcp = vaxo_server_plugins::handler::mcp::mount_mcp_plugins(
        *app_, {plugin_}, host_,
        std::make_shared<vaxo_server_plugins::handler::auth::ApiKeyAuthenticationSchema>(host_.client_aware_service));
    auto called = client_->post(
        "/google_admin/mcp",
        Json{{"jsonrpc", "2.0"},
             {"id", 1},
             {"method", "tools/call"},
             {"params", {{"name", "google_admin_list_groups"}, {"arguments", {{"request", {{"email", "x@example.com"}}}}}}}},
        {{"X-Api-Key", api_key_ + ":" + user_token_}, {"Accept", "application/json, text/event-stream"}});
    ASSERT_EQ(called.status, 200) << called.body;
    const Json result = called.json_body()["result"];
    EXPECT_EQ(result["isError"], true) << result.dump();
    EXPECT_NE(result.dump().find(problem), std::string::npos) << result.dump();
  }
  EXPECT_EQ(google_.request_count(), 0u);

  // A usable key: no warning.
  config_->set_override("GOOGLE_SERVICE_ACCOUNT_CREDENTIAL", good.dump());
  vaxo_test::LogCapture logs;
  mount();
  EXPECT_EQ(logs.count("GOOGLE_SERVICE_ACCOUNT_CREDENTIAL"), 0u) << logs.text();
}

TEST_F(GoogleAdminTest, RouteTable) {
  std::vector<std::string> paths;
  for (const auto& route : plugin_->router->get_routes())
    paths.push_back(std::string(vaxo_server_plugins::handler::method_name(route.method)) + " " + route.path);
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.back(), "POST /list_groups") << "the group route comes after the integration routes";
  EXPECT_EQ(plugin_->name(), "google_admin");
  EXPECT_EQ(plugin_->version(), "0.1.0");
  EXPECT_EQ(plugin_->description(), "Google Admin API plugin");
}


// The answer schema of POST /list_groups: data items follow the Group record (snake_case, the
// eight fields without a default required), the meta is the nullable-cursor page meta.
TEST_F(GoogleAdminTest, AnswerSchema) {
  const Json group = vaxo_model::json_schema<gadmin::response::Group>();
  EXPECT_EQ(group["description"], "Google Admin SDK Group Response.");
  EXPECT_EQ(group["required"], Json::array({"id", "email", "name", "description", "admin_created",
                                            "direct_members_count", "kind", "etag"}));
  const Json& props = group["properties"];
  EXPECT_EQ(props["direct_members_count"]["type"], "string");
  EXPECT_EQ(props["admin_created"]["type"], "boolean");
  for (const char* list : {"aliases", "non_editable_aliases"}) {
    SCOPED_TRACE(list);
    EXPECT_EQ(props[list]["type"], "array");
    EXPECT_EQ(props[list]["items"]["type"], "string");
    EXPECT_EQ(props[list]["default"], Json::array());
  }

  app_->enable_openapi();
  const Json doc = client_->get("/openapi.json").json_body();
  const Json& op = doc["paths"]["/connectors/google_admin/list_groups"]["post"];
  ASSERT_EQ(op["responses"]["200"]["content"]["application/json"]["schema"]["$ref"],
            "#/components/schemas/ApiResponse_list_Group___PaginationMeta_")
      << op.dump();
  const Json& envelope = doc["components"]["schemas"]["ApiResponse_list_Group___PaginationMeta_"];
  EXPECT_EQ(envelope["properties"]["data"]["items"]["$ref"], "#/components/schemas/Group") << envelope.dump();
  EXPECT_EQ(doc["components"]["schemas"]["Group"]["required"], group["required"]);
  EXPECT_EQ(doc["components"]["schemas"]["PaginationMeta"]["required"], Json::array({"has_next", "forwards_cursor"}));
}

}  // namespace
