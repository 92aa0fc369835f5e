// The remote tool-server plug-in base: schema conversion, tool loading against a fake tool
// server, the generated tool routes and the integration routes.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "remote_fixture.h"
#include "support/fake_server.h"
#include "vaxo_http/client.h"
#include "vaxo_server_plugins/common/remote/plugin.h"
#include "vaxo_server_plugins/handler/fastapi.h"
#include "vaxo_server_plugins/handler/handler.h"
#include "vaxo_web/test_client.h"

namespace {

using vaxo_model::Json;
using vaxo_model::Kind;
using remote_test::FakeToolPlugin;
using remote_test::kTools;
using vaxo_server_plugins::common::remote::RemoteServerPlugin;
using namespace vaxo_server_plugins::handler;
using vaxo_test::FakeResponse;
using vaxo_test::FakeServer;

Json nested_schema(int depth) {
  Json inner = {{"type", "string"}};
  for (int i = 0; i < depth; ++i) inner = {{"type", "object"}, {"properties", {{"x", inner}}}};
  return inner;
}

class RemoteToolsTest : public ::testing::Test {
 protected:
  void start(const Json& tools) {
    if (!tools.is_null()) server.on("GET", "/tools", FakeResponse::json(tools));
    server.on("POST", "/run/", [](const vaxo_test::RecordedRequest& r) {
      return FakeResponse::json({{"ran", r.path}, {"args", r.json()}, {"caller", r.header("X-Caller")}});
    }, vaxo_test::Match::prefix);
    plugin = std::make_shared<FakeToolPlugin>(server.base_url());
    plugin->setup();
    app = std::make_shared<vaxo_web::App>();
    handler = std::make_shared<FastApiHttpHandler>(*app, "/api/");
    handler->initialize_plugin(plugin);
    handler->wait_for_background_tasks();
    client = std::make_unique<vaxo_web::TestClient>(app);
  }
  std::vector<std::string> app_paths() const {
    std::vector<std::string> out;
    for (const auto& r : app->routes()) out.push_back(r.method + " " + r.path);
    return out;
  }

  FakeServer server;
  std::shared_ptr<FakeToolPlugin> plugin;
  std::shared_ptr<vaxo_web::App> app;
  std::shared_ptr<FastApiHttpHandler> handler;
  std::unique_ptr<vaxo_web::TestClient> client;
};

TEST_F(RemoteToolsTest, ToolsAreListedAndExecuted) {
  start(kTools);
  EXPECT_TRUE(plugin->ensure_tools_loaded());
  EXPECT_EQ(plugin->tools().size(), 2u);
  const std::vector<std::string> expected = {"POST /api/fake/integrations",
                                             "GET /api/fake/integration-exists",
                                             "GET /api/fake/auth-schema",
                                             "POST /api/fake/integrations/{user_identifier}",
                                             "DELETE /api/fake/integrations/{user_identifier}",
                                             "GET /api/fake/integrations/{user_identifier}",
                                             "GET /api/fake/success-authorize-callback",
                                             "POST /api/fake/search_items",
                                             "POST /api/fake/ping"};
  EXPECT_EQ(app_paths(), expected);

  auto r = client->post("/api/fake/search_items",
                        Json{{"query", "bugs"}, {"filter", {{"owner", "me"}}}, {"response_fields", {"ran"}}},
                        {{"X-Api-Key", "k1"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // null fields and BaseRequestModel's fields never reach the tool; defaults do.
  EXPECT_EQ(r.json_body(), Json::parse(R"({"data":{"ran":"/run/ITEMS__SEARCH_ITEMS"},"meta":null})"));
  auto calls = server.requests_to("/run/ITEMS__SEARCH_ITEMS");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].json(), Json::parse(R"({"query":"bugs","limit":5,"filter":{"owner":"me"}})"));
  EXPECT_EQ(calls[0].header("X-Caller"), "k1");

  auto ping = client->post("/api/fake/ping", Json::object());
  ASSERT_EQ(ping.status, 200) << ping.body;
  EXPECT_EQ(ping.json_body()["data"]["args"], Json::object());

  auto invalid = client->post("/api/fake/search_items", Json{{"limit", 3}});
  ASSERT_EQ(invalid.status, 422);
  EXPECT_EQ(invalid.json_body()["detail"][0]["loc"], Json::parse(R"(["body","query"])"));
}

// Mounting many generated tools builds none of their schemas: the OpenAPI document makes a
// route's request schema when it is built, for that build only (the document's text is kept, not
// the record's schema).
TEST_F(RemoteToolsTest, SchemasAreMadeWhenTheDocumentIsFirstBuilt) {
  start(kTools);
  const std::vector<RouteEntry> routes = plugin->router->get_routes();  // a copy: kept while read
  const RouteEntry* search = nullptr;
  for (const auto& route : routes)
    if (route.path == "/search_items") search = &route;
  ASSERT_NE(search, nullptr);
  const vaxo_model::ParamInfo* request = search->handler->parameter("request");
  ASSERT_TRUE(request != nullptr && request->type && request->type->record);
  const vaxo_model::RecordTypePtr record = request->type->record;
  EXPECT_FALSE(record->has_json_schema());

  app->enable_openapi();
  auto doc = client->get("/openapi.json");
  ASSERT_EQ(doc.status, 200);
  EXPECT_FALSE(record->has_json_schema());
  const Json body = doc.json_body();
  EXPECT_EQ(body["paths"]["/api/fake/search_items"]["post"]["requestBody"]["content"]["application/json"]["schema"],
            (Json{{"$ref", "#/components/schemas/Items__Search_ItemsRequest"}}));
  EXPECT_EQ(body["components"]["schemas"]["Items__Search_ItemsRequest"]["required"], (Json{"query"}));
  EXPECT_TRUE(body["components"]["schemas"].contains("CustomFieldFilter"));
}

TEST_F(RemoteToolsTest, CatalogueDescribesGeneratedRoutes) {
  start(kTools);
  const Json catalogue = handler->get_plugin_routes(*plugin);
  ASSERT_EQ(catalogue.size(), 9u);
  const Json& search = catalogue[7];
  EXPECT_EQ(search["path"], "/api/fake/search_items");
  EXPECT_EQ(search["docstring"], "Search the items.");
  EXPECT_EQ(search["request_body"]["title"], "Items__Search_ItemsRequest");
  EXPECT_EQ(catalogue[8]["docstring"], "Remote tool: ping");
  EXPECT_EQ(catalogue[3]["docstring"], "No description available");
}

TEST_F(RemoteToolsTest, ServerThatFailsLeavesOnlyTheIntegrationRoutes) {
  server.on("GET", "/tools", FakeResponse::status_only(500));
  start(Json());  // keeps the failing /tools
  EXPECT_FALSE(plugin->ensure_tools_loaded());
  EXPECT_EQ(app_paths().size(), 7u);
  EXPECT_EQ(client->get("/api/fake/auth-schema").json_body()["data"],
            Json::parse(R"({"supported_auth_types":[{"type":"oauth2"}]})"));
}

TEST_F(RemoteToolsTest, BadKeysAndTooDeepSchemasAreSkipped) {
  Json tools = Json::object();
  tools["good-one_2"] = {{"name", "good"}};
  tools["bad/../key"] = {{"name", "bad"}};
  tools["with space"] = {{"name", "bad2"}};
  tools["integrations"] = {{"name", "steals_route"}};
  tools["deep"] = {{"name", "deep"}, {"input_schema", {{"type", "object"}, {"properties", {{"a", nested_schema(40)}}}}}};
  tools["shallow"] = {{"name", "shallow"}, {"input_schema", {{"type", "object"}, {"properties", {{"a", nested_schema(20)}}}}}};
  tools["nameless"] = {{"description", "no name"}};
  start(tools);
  auto paths = app_paths();
  auto has = [&](const std::string& p) { return std::find(paths.begin(), paths.end(), p) != paths.end(); };
  EXPECT_TRUE(has("POST /api/fake/good-one_2"));
  EXPECT_TRUE(has("POST /api/fake/shallow"));
  EXPECT_FALSE(has("POST /api/fake/deep"));
  EXPECT_FALSE(has("POST /api/fake/nameless"));
  EXPECT_EQ(paths.size(), 9u);
  EXPECT_FALSE(plugin->tools().contains("bad/../key"));
  // The integration route keeps its handler.
  auto r = client->post("/api/fake/integrations", Json{{"callback_url", "https://app.example/cb"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body()["data"]["url"], "https://provider.example/authorize?cb=https://app.example/cb");
}

TEST_F(RemoteToolsTest, IntegrationRoutesAnswerTheirFixedShapes) {
  start(Json::object());
  EXPECT_EQ(client->delete_("/api/fake/integrations/gone").json_body()["data"],
            Json::parse(R"({"success":false,"error":"no such integration"})"));
  EXPECT_EQ(client->post("/api/fake/integrations/x", Json::object()).json_body()["data"],
            Json::parse(R"({"success":true})"));
  EXPECT_EQ(client->get("/api/fake/integrations/x").json_body()["data"],
            Json::parse(R"({"success":false,"error":"No Integration Found"})"));
  EXPECT_EQ(client->get("/api/fake/integration-exists").json_body()["data"], Json::parse(R"({"has_integration":true})"));
  EXPECT_EQ(client->get("/api/fake/success-authorize-callback").status, 400);
}

// ---- conversion of input schemas -----------------------------------------------------------

vaxo_model::TypePtr field_type(const Json& prop, bool required = true) {
  Json schema = {{"type", "object"}, {"properties", {{"p", prop}}}};
  if (required) schema["required"] = {"p"};
  auto record = RemoteServerPlugin::_create_basemodel_from_schema("T", schema);
  return record->field("p")->type;
}

TEST(RemoteSchema, PropertyTypes) {
  struct Case {
    const char* schema;
    const char* text;
  };
  const std::vector<Case> cases = {
      {R"({"type":"string"})", "str"},
      {R"({"type":["null","integer"]})", "int"},
      {R"({"type":["null"]})", "str"},
      {R"({"type":"Integer"})", "str"},
      {R"({"$ref":"#/$defs/X"})", "str"},
      {R"({"anyOf":[{"type":"string"},{"type":"integer"},{"type":"string"}]})", ""},
      {R"({"oneOf":[{"type":"string"},{"type":"string"}]})", "str"},
      {R"({"type":"array"})", ""},
      {R"({"type":"object"})", ""},
  };
  for (const auto& c : cases) {
    auto t = field_type(Json::parse(c.schema));
    if (*c.text) {
      EXPECT_EQ(t->text(), c.text) << c.schema;
    }
  }
  EXPECT_EQ(field_type(Json::parse(R"({"type":"null"})"))->kind, Kind::Null);
  auto u = field_type(Json::parse(R"({"oneOf":[{"type":"integer"},{"type":"string"},{"type":"integer"}]})"));
  ASSERT_EQ(u->kind, Kind::Union);
  ASSERT_EQ(u->args.size(), 2u);
  EXPECT_EQ(u->args[0]->kind, Kind::Integer);
  auto list = field_type(Json::parse(R"({"type":"array"})"));
  ASSERT_EQ(list->kind, Kind::List);
  EXPECT_EQ(list->args[0]->kind, Kind::String);
  EXPECT_EQ(field_type(Json::parse(R"({"type":"object"})"))->kind, Kind::Map);
  auto items = field_type(Json::parse(R"({"type":"array","items":{"type":"object","properties":{"a":{"type":"integer"}}}})"));
  ASSERT_EQ(items->kind, Kind::List);
  EXPECT_EQ(items->args[0]->record->name(), "T_PItem");
  auto nested = field_type(Json::parse(R"({"properties":{},"anyOf":[{"type":"string"}]})"));
  ASSERT_EQ(nested->kind, Kind::Record);
  EXPECT_EQ(nested->record->name(), "T_P");
  EXPECT_TRUE(nested->record->fields().empty());
  EXPECT_EQ(field_type(Json::parse(R"({"type":"string"})"), false)->kind, Kind::Optional);
}

TEST(RemoteSchema, RecordFieldsDefaultsAndFailures) {
  const Json schema = Json::parse(R"({"properties":{
      "a":{"type":"string","default":"x","description":"A field"},
      "b":{"type":"integer","default":3},
      "c":{"type":"boolean"}},"required":["a","zzz"]})");
  auto record = RemoteServerPlugin::_create_basemodel_from_schema("Send_EmailRequest", schema);
  const auto& fields = record->fields();
  ASSERT_EQ(fields.size(), 5u);  // response_fields, response_filters, a, b, c
  EXPECT_EQ(fields[2].name, "a");
  EXPECT_TRUE(fields[2].required);
  EXPECT_EQ(fields[2].description, "A field");
  EXPECT_FALSE(fields[3].required);
  EXPECT_EQ(fields[3].default_value, 3);
  EXPECT_EQ(fields[4].default_value, nullptr);

  EXPECT_THROW(RemoteServerPlugin::_create_basemodel_from_schema("X", Json::parse(R"({"properties":{"a":{"oneOf":[]}}})")),
               std::invalid_argument);
  EXPECT_THROW(RemoteServerPlugin::_create_basemodel_from_schema(
                   "X", Json{{"properties", {{"a", nested_schema(RemoteServerPlugin::kMaxSchemaDepth + 2)}}}}),
               std::invalid_argument);
  EXPECT_NO_THROW(RemoteServerPlugin::_create_basemodel_from_schema("X", Json{{"properties", {{"a", nested_schema(30)}}}}));
}

TEST(RemoteSchema, RemoveNoneValues) {
  const Json in = Json::parse(R"({"a":null,"b":{"c":null},"d":[null,{"e":null},{"f":1},[]],"g":[],"h":0,"i":false,"j":""})");
  EXPECT_EQ(RemoteServerPlugin::_remove_none_values(in),
            Json::parse(R"({"d":[null,{"f":1},[]],"g":[],"h":0,"i":false,"j":""})"));
}

}  // namespace
