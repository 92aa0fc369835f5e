// The HTTP binding: mounting, header conversion, the API-key check, bodies, forms, query and
// path parameters, the envelope, the OpenAPI entries and the route catalogue.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "support/fake_server.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "vaxo_core/config_service.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/time_limit.h"
#include "vaxo_http/client.h"
#include "vaxo_tasks/task_app.h"
#include "vaxo_server_plugins/handler/auth/api_key.h"
#include "vaxo_server_plugins/handler/fastapi.h"
#include "vaxo_server_plugins/handler/handler.h"
#include "vaxo_web/server.h"
#include "vaxo_web/test_client.h"

namespace {

using namespace vaxo_server_plugins::handler;
using vaxo_model::Json;
using vaxo_model::route;

// Drives the HTTP binding from request to answer with small plug-ins made for the purpose. A
// plug-in registers its routes on its router in setup(), a FastApiHttpHandler or
// mount_http_plugins puts them on a vaxo_web::App, and a TestClient or a real Server then sends
// requests through the key check, the parameter binding and the envelope. setup() has to run
// before the plug-in is mounted. The accepted keys, in the environment, and the route time limit
// are shared by the whole process, so tests that depend on them set them first. The OpenAPI
// document and the route catalogue are read from the same routes.
struct EchoRequest : BaseRequestModel {
  std::string text;
  std::int64_t count = 1;
  VAXO_RECORD(EchoRequest, BaseRequestModel, "Echo request.", VAXO_FIELD(text, "What to echo"),
              VAXO_FIELD(count, "How often").default_value(1));
};

// Serves as meta, as list element, as map value and as request body in the tests below. Its
// documentation text, its title and its single required field appear word for word in the golden
// catalogue, so a change here has to be made there too.
struct EchoMeta : vaxo_model::Record {
  std::int64_t total = 0;
  VAXO_RECORD(EchoMeta, vaxo_model::Record, "Echo meta.", VAXO_FIELD(total));
};

// The order of the fields matters to the tests: validation errors come in field order, so a form
// that lacks both a usable file and the note reports the file at index 0.
struct UploadRequest : BaseRequestModel {
  InputFile file;
  std::string note;
  std::optional<std::vector<std::string>> labels;
  VAXO_RECORD(UploadRequest, BaseRequestModel, "Upload request.", VAXO_FIELD(file), VAXO_FIELD(note),
              VAXO_FIELD(labels));
};

// The name "test" ends up in three places the tests check: the mounted path, the OpenAPI tag
// "Test" and the worker group of the routes.
class TestPlugin : public Plugin {
 public:
  std::string name() const override { return "test"; }
  std::string version() const override { return "1.0"; }
  std::string description() const override { return "test plug-in"; }

  // Fills the router; a handler given the plug-in before this call would find no routes to mount.
  // The names listed for a route line up by position with the arguments of its lambda.
  void setup() override {
    router->post("/echo")(route("echo", "Echo the text.", {"request", "headers"},
                               [](const EchoRequest& request, const ExposedDefaultHeaders& headers) {
                                 // "Text" and "apiKey" are not in snake case on purpose of the
                                 // envelope test, which expects them back as "text" and "api_key".
                                 Json data = {{"Text", request.text}, {"count", request.count},
                                              {"apiKey", headers.x_api_key}};
                                 // A pair is split by the envelope, first into data and second
                                 // into meta. The empty braces initialise the Record base of the
                                 // aggregate; 7 goes to total.
                                 return std::make_pair(data, EchoMeta{{}, 7});
                               }));
    // public_ takes the key check off this one route; the others keep it when the handler has an
    // authentication schema.
    public_(router->get("/public")(route("ping", "", {"headers"}, [](const ExposedDefaultHeaders& headers) {
      return Json{{"integration", headers.x_vaxo_integration.value_or("none")}};
    })));
    // 10 is the default when the query has no limit. The bounds are inclusive, 1 to 100, so
    // limit=500 is refused while limit=5 passes.
    auto limit = vaxo_model::ParamSpec::query("limit", 10);
    limit.constraints.ge = 1;
    limit.constraints.le = 100;
    limit.description = "Page size";
    // Three sources in one route: item_id matches the placeholder in the path, limit comes from
    // the query, and raw is filled with the request's headers because of its type.
    router->get("/items/{item_id}")(route("get_item", "Read one item.", {"item_id", limit, "raw"},
                                          [](const std::string& item_id, std::int64_t lim, const HttpHeaders& raw) {
                                            return Json{{"id", item_id},
                                                        {"limit", lim},
                                                        {"agent", raw.get_header("user-agent").value_or("")}};
                                          }));
    router->post("/upload")(route("upload", "Upload a file.", {"request"}, [](const UploadRequest& request) {
      // labels is optional, so an upload without it answers null and not an empty list.
      return Json{{"filename", request.file.filename},
                  {"content", request.file.read()},
                  {"note", request.note},
                  {"labels", request.labels ? Json(*request.labels) : Json(nullptr)}};
    }));
  }
};

class BindingTest : public ::testing::Test {
 protected:
  // The variable holds a comma-separated list. The last argument makes setenv replace a value that
  // is already there; without it a key list from the surrounding environment would win.
  static void SetUpTestSuite() { ::setenv("VAXO_WHITELISTED_KEYS", "master-key,other", 1); }

  // The order counts: the routes must exist before initialize_plugin mounts them. The prefix ends
  // in a slash because prefix and plug-in name are joined as they are: "/api/" + "test" + "/echo".
  void SetUp() override {
    app = std::make_shared<vaxo_web::App>();
    app->enable_openapi();
    plugin = std::make_shared<TestPlugin>();
    plugin->setup();
    handler = std::make_shared<FastApiHttpHandler>(*app, "/api/", std::make_shared<auth::ApiKeyAuthenticationSchema>());
    handler->initialize_plugin(plugin);
    client = std::make_unique<vaxo_web::TestClient>(app);
  }

  // Members are destroyed in reverse order, so the app goes after the handler that was built on
  // it.
  std::shared_ptr<vaxo_web::App> app;
  std::shared_ptr<TestPlugin> plugin;
  std::shared_ptr<FastApiHttpHandler> handler;
  std::unique_ptr<vaxo_web::TestClient> client;
  const vaxo_web::Headers key{{"X-Api-Key", "master-key"}};
};

TEST_F(BindingTest, PostRouteAnswersTheEnvelopeWithSnakeCaseData) {
  auto r = client->post("/api/test/echo", Json{{"text", "hi"}, {"count", 2}}, key);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body(), Json::parse(R"({"data":{"text":"hi","count":2,"api_key":"master-key"},"meta":{"total":7}})"));
}

TEST_F(BindingTest, ResponseFieldsOfTheRequestNarrowTheData) {
  // The inner braces make a one-element JSON array. Without the field list the data would also
  // hold count, at its default of 1, and api_key.
  auto r = client->post("/api/test/echo", Json{{"text", "hi"}, {"response_fields", {"text"}}}, key);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body()["data"], Json::parse(R"({"text":"hi"})"));
}

TEST_F(BindingTest, GuardedRouteRefusesMissingOrWrongKeyAndPublicRouteNeedsNone) {
  // A missing key, a wrong key and a misspelled header give the same status and the same text, so
  // the answer does not tell which of them it was.
  for (const auto& headers : {vaxo_web::Headers{}, vaxo_web::Headers{{"X-Api-Key", "wrong"}},
                              // a look-alike header name never stands in for X-Api-Key
                              vaxo_web::Headers{{"X_Api_Key", "master-key"}}}) {
    auto r = client->post("/api/test/echo", Json{{"text", "hi"}}, headers);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.json_body(), Json::parse(R"({"detail":"Invalid API key."})"));
  }
  auto r = client->get("/api/test/public", {{"x-vaxo-integration", "work"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body()["data"], Json::parse(R"({"integration":"work"})"));
}

TEST_F(BindingTest, InvalidKeyIsCheckedBeforeTheBodyIsRead) {
  // Two things are wrong here, the key and the JSON. The 401 shows which is looked at first;
  // reading the body first would give an error about the body.
  auto r = client->request("POST", "/api/test/echo", {{"Content-Type", "application/json"}}, "{not json");
  EXPECT_EQ(r.status, 401);
}

TEST_F(BindingTest, InvalidJsonBodyAnswers422WithTheErrorList) {
  // Two faults in one body: text is absent and count is not a number. Both are reported in the
  // order of the record's fields; validation does not stop at the first.
  auto r = client->post("/api/test/echo", Json{{"count", "many"}}, key);
  ASSERT_EQ(r.status, 422) << r.body;
  const Json detail = r.json_body()["detail"];
  ASSERT_EQ(detail.size(), 2u) << detail.dump();
  EXPECT_EQ(detail[0]["loc"], Json::parse(R"(["body","text"])"));
  EXPECT_EQ(detail[0]["type"], "missing");
  EXPECT_EQ(detail[1]["loc"], Json::parse(R"(["body","count"])"));
  EXPECT_EQ(detail[1]["type"], "int_parsing");

  // With no body at all there is no field to blame, so the location is "body" alone.
  auto empty = client->request("POST", "/api/test/echo", {{"X-Api-Key", "master-key"}}, "");
  ASSERT_EQ(empty.status, 422);
  EXPECT_EQ(empty.json_body()["detail"][0]["loc"], Json::parse(R"(["body"])"));
}

TEST_F(BindingTest, PathQueryAndRawHeaderParameters) {
  vaxo_web::Headers headers = key;
  // Works on a copy, as the fixture's key is const.
  headers.set("User-Agent", "tests/1");
  auto r = client->get("/api/test/items/abc?limit=5", headers);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body()["data"], Json::parse(R"({"id":"abc","limit":5,"agent":"tests/1"})"));

  auto defaulted = client->get("/api/test/items/abc", key);
  EXPECT_EQ(defaulted.json_body()["data"]["limit"], 10);

  // Errors name where the value came from, as FastAPI's do.
  auto bad = client->get("/api/test/items/abc?limit=500", key);
  // 500 is a valid integer above the bound of 100, while "many" below is no integer at all. Both
  // failures name the same place, source first and parameter second.
  ASSERT_EQ(bad.status, 422);
  EXPECT_EQ(bad.json_body()["detail"][0]["loc"], Json::parse(R"(["query","limit"])"));
  auto not_a_number = client->get("/api/test/items/abc?limit=many", key);
  ASSERT_EQ(not_a_number.status, 422);
  EXPECT_EQ(not_a_number.json_body()["detail"][0]["loc"], Json::parse(R"(["query","limit"])"));
}

// Builds a form body. Each part needs two or three strings: two make a text field, any other
// number is taken as a file and read up to index 2. The values are inserted unescaped, so a quote
// or the boundary within them would break the form.
std::string multipart(const std::string& boundary, const std::vector<std::vector<std::string>>& parts) {
  // part: {name, value} or {name, filename, content}
  std::string body;
  for (const auto& p : parts) {
    body += "--" + boundary + "\r\n";
    if (p.size() == 2) {
      body += "Content-Disposition: form-data; name=\"" + p[0] + "\"\r\n\r\n" + p[1] + "\r\n";
    } else {
      body += "Content-Disposition: form-data; name=\"" + p[0] + "\"; filename=\"" + p[1] +
              "\"\r\nContent-Type: text/plain\r\n\r\n" + p[2] + "\r\n";
    }
  }
  // The closing delimiter has two more dashes than the ones between parts; with no parts it is the
  // whole body.
  return body + "--" + boundary + "--\r\n";
}

TEST_F(BindingTest, MultipartUploadFillsTheRecordWithTheFile) {
  vaxo_web::Headers headers = key;
  // The boundary must be the one given to multipart() below, or the parts are not found.
  headers.set("Content-Type", "multipart/form-data; boundary=XyZ");
  // A form field carries only text, so the list is sent as JSON and arrives in the record as
  // ["a","b"].
  auto body = multipart("XyZ", {{"note", "first"}, {"labels", R"(["a","b"])"}, {"file", "notes.txt", "hello file"}});
  auto r = client->request("POST", "/api/test/upload", headers, body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body()["data"],
            Json::parse(R"({"filename":"notes.txt","content":"hello file","note":"first","labels":["a","b"]})"));

  // A JSON body never fills a file field.
  auto json = client->post("/api/test/upload", Json{{"file", "notes.txt"}, {"note", "x"}}, key);
  EXPECT_EQ(json.status, 400);
  // A form without the file is a validation error of the body.
  auto missing = client->request("POST", "/api/test/upload", headers, multipart("XyZ", {{"note", "n"}}));
  ASSERT_EQ(missing.status, 422) << missing.body;
  EXPECT_EQ(missing.json_body()["detail"][0]["loc"], Json::parse(R"(["body","file"])"));
  // Text where the file belongs is refused as such, not taken for a missing file.
  auto text = client->request("POST", "/api/test/upload", headers, multipart("XyZ", {{"file", "notes.txt"}}));
  ASSERT_EQ(text.status, 422) << text.body;
  EXPECT_EQ(text.json_body()["detail"][0]["loc"], Json::parse(R"(["body","file"])"));
  EXPECT_EQ(text.json_body()["detail"][0]["type"], "is_instance_of") << text.body;
}

TEST_F(BindingTest, OpenApiDocumentCarriesTagsBodiesQueryParametersAndSecurity) {
  const Json doc = client->get("/openapi.json").json_body();
  // operator[] on a const Json inserts nothing and requires the key to exist. A route that is
  // missing from the document therefore breaks the test at this point and does not yield an empty
  // node.
  const Json& echo = doc["paths"]["/api/test/echo"]["post"];
  EXPECT_EQ(echo["tags"], Json::parse(R"(["Test"])"));
  EXPECT_TRUE(echo.contains("requestBody"));
  EXPECT_TRUE(echo.contains("security")) << echo.dump();
  EXPECT_TRUE(echo["responses"].contains("200"));
  const Json& upload = doc["paths"]["/api/test/upload"]["post"];
  EXPECT_TRUE(upload["requestBody"]["content"].contains("multipart/form-data")) << upload.dump();
  const Json& ping = doc["paths"]["/api/test/public"]["get"];
  EXPECT_FALSE(ping.contains("security"));
  const Json& item = doc["paths"]["/api/test/items/{item_id}"]["get"];
  // The parameters are searched, not indexed, since the path parameter is in the same list and the
  // position of limit is not fixed here.
  bool has_limit = false;
  for (const auto& p : item["parameters"])
    if (p["name"] == "limit" && p["in"] == "query") has_limit = true;
  EXPECT_TRUE(has_limit) << item.dump();
}

// What the server learns from a request's head: a guarded route checks the key before its body
// is read, a public one does not; every route of the plug-in runs in the plug-in's group.
TEST_F(BindingTest, RoutesCarryTheKeyCheckForTheHeadAndThePluginsWorkerGroup) {
  for (const auto& [method, path, checked] : std::vector<std::tuple<std::string, std::string, bool>>{
           {"POST", "/api/test/echo", true}, {"POST", "/api/test/upload", true}, {"GET", "/api/test/public", false}}) {
    SCOPED_TRACE(path);
    // match() finds the route without running it, so the check and the group can be read with no
    // request sent.
    auto match = app->match(method, path);
    ASSERT_TRUE(match);
    EXPECT_EQ(match.has_head_check(), checked);
    EXPECT_EQ(match.worker_group(), "test");
  }
}

TEST(BindingMount, PathsJoinWithoutSeparatorAndNoSchemaGuardsNothing) {
  auto app = std::make_shared<vaxo_web::App>();
  auto plugin = std::make_shared<TestPlugin>();
  plugin->setup();
  // Without the trailing slash, "/api" and "test" run together and the route lands at
  // "/apitest/echo".
  FastApiHttpHandler handler(*app);  // "/api", no authentication schema
  handler.initialize_plugin(*plugin);
  vaxo_web::TestClient client(app);
  auto r = client.post("/apitest/echo", Json{{"text", "x"}});
  // No key was sent: with no authentication schema even a route not marked public answers.
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(client.post("/api/test/echo", Json{{"text", "x"}}).status, 404);
}

TEST(BindingSchemas, IsContainInputFileFollowsTheDeclaredType) {
  using vaxo_model::TypeDesc;
  const auto file = vaxo_model::type_of<InputFile>();
  struct Case {
    vaxo_model::TypePtr type;
    bool expected;
  };
  // An optional or a union is looked through, and a list directly of files counts. Nesting goes no
  // deeper: an optional of a list of files is true, but a list of optional files, a list of lists,
  // a map and a record with a file field are all false.
  const std::vector<Case> cases = {
      {file, true},
      {TypeDesc::list_of(file), true},
      {TypeDesc::optional_of(file), true},
      {TypeDesc::union_of({TypeDesc::string(), file}), true},
      {TypeDesc::optional_of(TypeDesc::list_of(file)), true},
      {TypeDesc::list_of(TypeDesc::optional_of(file)), false},
      {TypeDesc::list_of(TypeDesc::list_of(file)), false},
      {TypeDesc::map_of(file), false},
      {UploadRequest::record_type()->type(), false},
      {TypeDesc::string(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(FastApiHttpHandler::_is_contain_input_file(*c.type), c.expected) << c.type->text();
}

TEST(BindingSchemas, ResponseModelWrapsTheDeclaredResult) {
  vaxo_model::ResultInfo none_declared;  // any value: the envelope with data and meta of any kind
  auto any = FastApiHttpHandler::_create_response_model(none_declared);
  ASSERT_NE(any, nullptr);
  // A schema with a title and no type admits any value.
  EXPECT_EQ(any->json_schema()["properties"]["data"], Json::parse(R"({"title": "Data"})")) << any->json_schema().dump();
  // For a pair the single type stays null and the two types after it describe data and meta.
  vaxo_model::ResultInfo pair{vaxo_model::ResultKind::Pair, nullptr, vaxo_model::type_of<std::vector<EchoRequest>>(),
                              vaxo_model::type_of<EchoMeta>()};
  auto model = FastApiHttpHandler::_create_response_model(pair);
  ASSERT_NE(model, nullptr);
  const Json schema = model->json_schema();
  EXPECT_EQ(schema["properties"]["data"]["type"], "array") << schema.dump();
}

// The route catalogue of a small plug-in, as published.
class CatalogPlugin : public Plugin {
 public:
  std::string name() const override { return "mini"; }
  std::string version() const override { return "1"; }
  std::string description() const override { return ""; }
  void setup() override {
    // Only the lower bound is set, so the catalogue entry below has "minimum" and no "maximum".
    auto limit = vaxo_model::ParamSpec::query("limit", 10);
    limit.constraints.ge = 1;
    limit.description = "Page size";
    router->get("/items")(route("list_items", "List items.", {limit}, [](std::int64_t) { return Json::array(); }));
    // EchoMeta is a plain Record without the base of the request models; it is still taken as the
    // request body.
    router->post("/echo")(route("echo", "", {"request"}, [](const EchoMeta& request) {
      return std::make_pair(std::vector<EchoMeta>{request}, EchoMeta{});
    }));
  }
};

TEST(BindingCatalogue, GoldenRouteCatalogue) {
  vaxo_web::App app;
  // The plug-in is never mounted in this test: the catalogue is worked out from its router and the
  // handler's prefix, here "/connectors/" + "mini" + "/items".
  FastApiHttpHandler handler(app, "/connectors/");
  CatalogPlugin plugin;
  plugin.setup();
  // An empty description turns into a fixed sentence. A body parameter is listed twice, under
  // "parameters" and as "request_body", while the GET route has no "request_body" key. The handler
  // that returns bare Json has the response {"type":"any"}; the pair gives an object with data and
  // meta.
  const Json expected = Json::parse(R"([
    {"method":"GET","plugin_path":"/items","path":"/connectors/mini/items","docstring":"List items.",
     "parameters":{"limit":{"name":"limit","required":false,"schema":{"type":"integer"},
                            "minimum":1,"in":"query","default":10,"description":"Page size"}},
     "response":{"type":"any"}},
    {"method":"POST","plugin_path":"/echo","path":"/connectors/mini/echo","docstring":"No description available",
     "parameters":{"request":{"name":"request","required":true,
                              "schema":{"description":"Echo meta.","properties":{"total":{"title":"Total","type":"integer"}},
                                        "required":["total"],"title":"EchoMeta","type":"object"}}},
     "request_body":{"description":"Echo meta.","properties":{"total":{"title":"Total","type":"integer"}},
                     "required":["total"],"title":"EchoMeta","type":"object"},
     "response":{"type":"object","properties":{
        "data":{"type":"array","items":{"description":"Echo meta.","properties":{"total":{"title":"Total","type":"integer"}},
                                         "required":["total"],"title":"EchoMeta","type":"object"}},
        "meta":{"description":"Echo meta.","properties":{"total":{"title":"Total","type":"integer"}},
                "required":["total"],"title":"EchoMeta","type":"object"}}}}
  ])");
  const Json actual = handler.get_plugin_routes(plugin);
  EXPECT_EQ(actual, expected) << actual.dump(2);
}

TEST(BindingServer, RouteAnswersOverARealSocket) {
  auto app = std::make_shared<vaxo_web::App>();
  auto plugin = std::make_shared<TestPlugin>();
  plugin->setup();
  // Called without a prefix, it mounts under "/connectors/", as the URL below shows.
  auto handler = mount_http_plugins(*app, {plugin}, std::make_shared<auth::ApiKeyAuthenticationSchema>());
  ::setenv("VAXO_WHITELISTED_KEYS", "master-key", 1);
  vaxo_web::ServerOptions options;
  // Port 0 lets the system pick a free port, so parallel runs do not collide. The real number is
  // read from server.port() after start().
  options.port = 0;
  options.io_threads = 1;
  options.workers = 2;
  vaxo_web::Server server(app, options);
  server.start();
  vaxo_http::Client http;
  vaxo_http::Options o;
  o.header("X-Api-Key", "master-key");
  auto r = http.post("http://127.0.0.1:" + std::to_string(server.port()) + "/connectors/test/echo",
                     Json{{"text", "net"}}, o);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["data"]["text"], "net");
}

// An upload without a valid key is answered 401 before its body is read: nothing reaches the
// upload folder, and "100 Continue" is never sent. With the key the same upload goes through.
TEST(BindingServer, UploadWithoutAValidKeyIsRefusedBeforeItsBodyIsRead) {
  ::setenv("VAXO_WHITELISTED_KEYS", "master-key", 1);
  auto app = std::make_shared<vaxo_web::App>();
  auto plugin = std::make_shared<TestPlugin>();
  plugin->setup();
  auto handler = mount_http_plugins(*app, {plugin}, std::make_shared<auth::ApiKeyAuthenticationSchema>());
  // Declared before the server and so destroyed after it: the folder is still there while the
  // server shuts down.
  web_test::TempDir uploads;
  vaxo_core::ConfigService config;
  config.set_override("VAXO_UPLOAD_DIR", uploads.path().string());
  config.set_override("VAXO_UPLOAD_SPOOL_BYTES", "1024");
  auto options = vaxo_web::ServerOptions::from_config(config);
  options.port = 0;
  options.io_threads = 1;
  options.workers = 2;
  vaxo_web::Server server(app, options);
  server.start();

  // Opens a file part and leaves it open; the caller adds the content and, for a complete body,
  // the closing boundary.
  const std::string part = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n\r\n";
  // Writes a request head that announces `length` bytes of body. Each line in `extra` must bring
  // its own line end, because the blank line that closes the head follows directly.
  auto head = [](const std::string& extra, std::size_t length) {
    return "POST /connectors/test/upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
           "Content-Length: " + std::to_string(length) + "\r\n" + extra + "\r\n";
  };
  for (const std::string extra : {"", "X-Api-Key: wrong\r\n", "Expect: 100-continue\r\n"}) {
    SCOPED_TRACE(extra);
    web_test::Socket s(server.port(), 2000);
    const bool expect = extra.find("Expect") != std::string::npos;
    // The head announces 10,000,000 bytes, but at most about 200,000 are sent. A server that
    // wanted the whole body before checking the key could not answer. In the Expect case no body
    // is sent at all.
    s.send_all(head(extra, 10'000'000) + (expect ? "" : part + std::string(200'000, 'b')));
    std::string pending;
    // The first answer on the socket must be the 401. For the Expect case this is also the proof
    // that no 100 came before it.
    auto r = web_test::read_response(s, pending);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, R"({"detail":"Invalid API key."})");
    // The rest of the body is never read, so the connection cannot be reused: the leftover bytes
    // would be taken for the next request.
    EXPECT_EQ(r.headers.get("connection").value_or(""), "close");
    EXPECT_EQ(uploads.count(), 0u);
  }

  // Holds both required fields, file and note, and ends with the closing boundary. Its exact size
  // goes into Content-Length.
  const std::string body = part + std::string(5000, 'b') + "\r\n--XyZ\r\nContent-Disposition: form-data; "
                                                            "name=\"note\"\r\n\r\nbig\r\n--XyZ--\r\n";
  web_test::Socket s(server.port());
  s.send_all(head("X-Api-Key: master-key\r\nExpect: 100-continue\r\n", body.size()));
  std::string pending;
  // The body is held back until the 100 arrives. The same `pending` serves both reads on this
  // socket, so bytes received beyond the first answer are not lost to the second.
  EXPECT_EQ(web_test::read_response(s, pending).status, 100);
  s.send_all(body);
  auto r = web_test::read_response(s, pending);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json::parse(r.body)["data"]["filename"], "big.bin");
}

}  // namespace

namespace {

// Routes declaring each kind of result, for the OpenAPI document a client is generated from.
class DeclaredResultsPlugin : public Plugin {
 public:
  std::string name() const override { return "kinds"; }
  std::string version() const override { return "1"; }
  std::string description() const override { return ""; }
  void setup() override {
    // The text is indented like a docstring. The common twelve spaces and the blank edges are to
    // be removed, while the four extra before "dict" stay.
    auto any = route("any_value", "\n            Reads the statistics.\n\n            Returns:\n                dict: by week.\n            ",
                     {"request"}, [](const EchoRequest&) { return Json::object(); });
    // Replaces the result taken from the lambda. The lambda returns bare Json, which says nothing
    // about its content, so the kind of result is declared by hand here and for the map below.
    any->set_result(vaxo_model::ResultInfo{});  // any value
    router->post("/any")(any);
    auto map = route("by_user", "Counts by user.", {"request"}, [](const EchoRequest&) { return Json::object(); });
    map->set_result({.kind = vaxo_model::ResultKind::Type,
                     .type = vaxo_model::TypeDesc::map_of(vaxo_model::type_of<EchoMeta>())});
    router->post("/map")(map);
    router->post("/pair")(route("pair", "A page.", {"request"}, [](const EchoRequest&) {
      return std::make_pair(std::vector<EchoMeta>{}, EchoMeta{});
    }));
    public_(router->get("/open")(route("open", "", {}, [] { return Json::object(); })));
  }
};

// Every "$ref" of `node`.
void refs_of(const Json& node, std::vector<std::string>& out) {
  if (node.is_array()) {
    for (const auto& item : node) refs_of(item, out);
  } else if (node.is_object()) {
    for (auto it = node.begin(); it != node.end(); ++it) {
      // The string test matters for a schema with a property that is itself called "$ref": its
      // value is an object, which is not a reference but is still walked.
      if (it.key() == "$ref" && it->is_string()) out.push_back(it->get<std::string>());
      refs_of(*it, out);
    }
  }
}

}  // namespace

// The document a client generator reads: both credentials declared and required by every
// guarded operation, the handler's documentation as the description, a 200 schema for every
// declared result (any value and maps too), stable and unique operation ids, and every
// reference resolving.
TEST(BindingOpenApi, EveryOperationDeclaresCredentialsDocumentationAndItsAnswer) {
  ::setenv("VAXO_WHITELISTED_KEYS", "master-key", 1);
  auto app = std::make_shared<vaxo_web::App>();
  app->enable_openapi();
  auto plugin = std::make_shared<DeclaredResultsPlugin>();
  plugin->setup();
  auto handler = mount_http_plugins(*app, {plugin}, std::make_shared<auth::ApiKeyAuthenticationSchema>(), "/api/");
  vaxo_web::TestClient client(app);
  const Json doc = client.get("/openapi.json").json_body();
  const Json& schemas = doc["components"]["schemas"];
  const Json& schemes = doc["components"]["securitySchemes"];
  EXPECT_EQ(schemes["APIKeyHeader"]["type"], "apiKey");
  EXPECT_EQ(schemes["APIKeyHeader"]["in"], "header");
  EXPECT_EQ(schemes["APIKeyHeader"]["name"], "X-Api-Key");
  EXPECT_EQ(schemes["HTTPBearer"]["type"], "http");
  EXPECT_EQ(schemes["HTTPBearer"]["scheme"], "bearer");

  // Gives the 200 schema of an operation, following one reference if there is one:
  // "#/components/schemas/EchoMeta" is cut after the prefix to "EchoMeta" and looked up. A
  // reference inside the schema it finds is left alone.
  auto answer_of = [&](const Json& op) -> Json {
    const Json& schema = op["responses"]["200"]["content"]["application/json"]["schema"];
    if (!schema.contains("$ref")) return schema;
    return schemas[schema["$ref"].get<std::string>().substr(std::string("#/components/schemas/").size())];
  };
  std::set<std::string> ids;
  for (const auto& [path, item] : doc["paths"].items()) {
    for (const auto& [method, op] : item.items()) {
      SCOPED_TRACE(method + " " + path);
      // insert() reports false in `second` for an id that is already in the set, which is how a
      // duplicate is caught.
      EXPECT_TRUE(ids.insert(op["operationId"].get<std::string>()).second);
      const Json answer = answer_of(op);
      EXPECT_EQ(answer["properties"].size(), 2u) << answer.dump();  // data and meta, whatever the result
      // The public route is held to the id and envelope checks above, but has no credentials to
      // look at.
      if (path == "/api/kinds/open") {
        EXPECT_FALSE(op.contains("security"));
        continue;
      }
      ASSERT_TRUE(op.contains("security"));
      // Both names are in one object. In OpenAPI this means they apply together; two separate
      // objects in the list would be alternatives.
      EXPECT_EQ(op["security"][0], Json::parse(R"({"APIKeyHeader": [], "HTTPBearer": []})"));
      for (const auto& requirement : op["security"])
        for (const auto& [name, scopes] : requirement.items()) EXPECT_TRUE(schemes.contains(name)) << name;
    }
  }
  const Json& any = doc["paths"]["/api/kinds/any"]["post"];
  EXPECT_EQ(any["operationId"], "_api_kinds_any_post");  // as before: path and method
  EXPECT_EQ(any["description"], "Reads the statistics.\n\nReturns:\n    dict: by week.");
  EXPECT_EQ(answer_of(any)["properties"]["data"], Json::parse(R"({"title": "Data"})"));  // any value
  const Json map_data = answer_of(doc["paths"]["/api/kinds/map"]["post"])["properties"]["data"];
  EXPECT_EQ(map_data["type"], "object") << map_data.dump();
  // The value type of a map is described under "additionalProperties", as the keys are not known
  // beforehand.
  EXPECT_EQ(map_data["additionalProperties"], Json::parse(R"({"$ref": "#/components/schemas/EchoMeta"})"));
  EXPECT_EQ(doc["paths"]["/api/kinds/pair"]["post"]["description"], "A page.");

  std::vector<std::string> refs;
  refs_of(doc, refs);
  // The whole document is covered, not just the answers. Each reference is expected to start with
  // the components prefix; only the remainder is looked up.
  for (const auto& ref : refs) EXPECT_TRUE(schemas.contains(ref.substr(std::string("#/components/schemas/").size()))) << ref;
}

// A route's schemas are made once and shared: the catalogue reads the same document every time.
TEST(BindingCatalogue, RouteSchemasAreBuiltOnceAndShared) {
  vaxo_web::App app;
  FastApiHttpHandler handler(app, "/connectors/");
  CatalogPlugin plugin;
  plugin.setup();
  handler.initialize_plugin(plugin);
  // Routes are kept in the order of registration, so index 1 is "/echo", the one with a request
  // body and a pair as its result.
  const auto& routes = plugin.router->get_routes();
  const RouteSchemasPtr first = handler.route_schemas(routes[1].handler);
  // Compares the pointers, not the content: equal schemas built a second time would fail here.
  EXPECT_EQ(handler.route_schemas(routes[1].handler), first);
  EXPECT_EQ(first->request_body["title"], "EchoMeta");
  ASSERT_TRUE(first->answer);
  // The title is put together from the names of both types of the pair.
  EXPECT_EQ((*first->answer)["title"], "ApiResponse[list[EchoMeta], EchoMeta]");
  EXPECT_EQ(handler.get_plugin_routes(plugin)[1]["request_body"], first->request_body);
}

// How many response fields and filters one request may send, and how much path text.
TEST_F(BindingTest, ResponseFieldsAndFiltersAreBoundedInNumberAndSize) {
  // Gives n different names of `length` letters plus an index, so dropping duplicates could not
  // bring the number down. fields(256, 8) comes to 2,706 characters, fields(40, 2000) to 80,070.
  auto fields = [](std::size_t n, std::size_t length) {
    Json list = Json::array();
    for (std::size_t i = 0; i < n; ++i) list.push_back(std::string(length, 'a') + std::to_string(i));
    return list;
  };
  // The same filter n times over: repeats count towards the limit.
  auto filters = [](std::size_t n) {
    Json list = Json::array();
    for (std::size_t i = 0; i < n; ++i)
      list.push_back({{"type", "string"}, {"field_name", "text"}, {"value", "hi"}});
    return list;
  };
  struct Case {
    const char* what;
    Json body;
    int status;
  };
  // 256 is the last accepted number for both lists. The 40 long names are far below it, so their
  // refusal comes from the amount of text. The accepted fields do not exist in the answer, which
  // is no error.
  const std::vector<Case> cases = {
      {"256 fields", {{"text", "hi"}, {"response_fields", fields(256, 8)}}, 200},
      {"257 fields", {{"text", "hi"}, {"response_fields", fields(257, 8)}}, 422},
      {"40 fields of 2,000 characters", {{"text", "hi"}, {"response_fields", fields(40, 2000)}}, 422},
      {"256 filters", {{"text", "hi"}, {"response_filters", filters(256)}}, 200},
      {"257 filters", {{"text", "hi"}, {"response_filters", filters(257)}}, 422},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = client->post("/api/test/echo", c.body, key);
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300);
    if (c.status == 422) {
      EXPECT_EQ(r.json_body()["detail"][0]["type"], "value_error") << r.body.substr(0, 300);
    }
  }
}

namespace {

// Pages through a fake service the way a plain route without a job does: page after page.
class PagingPlugin : public Plugin {
 public:
  // Takes the address of the fake service. The routes copy it into their lambdas, so they do not
  // reach back into the plug-in for it.
  explicit PagingPlugin(std::string base) : base_(std::move(base)) {}
  std::string name() const override { return "paging"; }
  std::string version() const override { return "1"; }
  std::string description() const override { return ""; }
  void setup() override {
    router->post("/pages")(route("pages", "", {}, [base = base_] {
      const vaxo_http::Client http;
      int pages = 0;
      // The loop looks at no clock and catches nothing, so whatever stops it has to come from
      // outside the route: 100 pages at 50 ms each.
      for (; pages < 100; ++pages) http.get(base + "/page");  // about 5 s without a limit
      return Json{{"pages", pages}};
    }));
    // `kind` comes from the query and names the path to call on the fake service, so one route can
    // produce every failure in the table further down.
    router->post("/fail")(route("fail", "", {"kind"}, [base = base_](const std::string& kind) {
      vaxo_http::Options options;
      options.raise_for_status = true;
      // Each option sits well below what the fake service does: 200 ms against a delay of 1,000
      // ms, and 4,096 bytes against an answer of 8,192. Without raise_for_status a 414 would be
      // passed to json() like any other answer.
      options.timeout = std::chrono::milliseconds(200);
      options.max_response_bytes = 4096;
      return vaxo_http::Client().get(base + "/" + kind, options).json();
    }));
    // A job run in the request under its own soft limit (5 s): a slow call; then the route's own
    // quick call after it.
    tasks_.add(
        "paging.slow",
        [base = base_](vaxo_tasks::TaskContext&, const Json&) { return vaxo_http::Client().get(base + "/slow").json(); },
        vaxo_tasks::RetryPolicy{.soft_time_limit = 5});
    router->post("/job")(route("job", "", {}, [base = base_, app = app_] {
      // The job takes about 1 s, more than the route's 0.3 s and less than its own 5 s. The call
      // after it shows whether the route still has time left.
      Json slow = app->run_inline("paging.slow");
      vaxo_http::Client().get(base + "/page");
      return Json{{"slow", std::move(slow)}};
    }));
  }

 private:
  std::string base_;
  // Must stay above app_: members are initialised in the order of declaration, and app_ is built
  // from this registry. The registry is still empty then; setup() adds the job later.
  vaxo_tasks::TaskRegistry tasks_;
  std::shared_ptr<vaxo_tasks::TaskApp> app_ = std::make_shared<vaxo_tasks::TaskApp>(
      vaxo_tasks::TaskQueueOptions{}, nullptr, std::make_shared<vaxo_core::ConfigService>(), tasks_);
};

// Sets the process-wide limit for one scope. `previous` is read in the initialiser list, before
// the body sets the new value, and is put back on the way out, also when an ASSERT leaves the test
// early.
struct RouteTimeLimitScope {
  explicit RouteTimeLimitScope(double seconds) : previous(route_time_limit()) { set_route_time_limit(seconds); }
  ~RouteTimeLimitScope() { set_route_time_limit(previous); }
  double previous;
};

}  // namespace

// A plain route stops at the route's limit. A job run in the request keeps its own limit above
// the route's, and the route's clock stands still while it runs: the route's own call after it
// is made.
TEST(BindingTimeLimit, PlainRouteStopsAtTheRouteTimeLimitAndAJobRunInItKeepsItsOwn) {
  vaxo_test::FakeServer fake;
  fake.on("GET", "/page", vaxo_test::FakeResponse::json(Json::array({1, 2})).with_delay(std::chrono::milliseconds(50)));
  fake.on("GET", "/slow", vaxo_test::FakeResponse::json({{"slow", true}}).with_delay(std::chrono::milliseconds(1000)));
  auto app = std::make_shared<vaxo_web::App>();
  auto plugin = std::make_shared<PagingPlugin>(fake.base_url());
  plugin->setup();
  auto handler = mount_http_plugins(*app, {plugin}, nullptr, "/api/");
  // Set after mounting, because mount_http_plugins can set the limit itself when it is given a
  // configuration.
  RouteTimeLimitScope limit(0.3);
  vaxo_web::TestClient client(app);
  const auto start = std::chrono::steady_clock::now();
  auto r = client.post("/api/paging/pages", Json::object());
  EXPECT_EQ(r.status, 504) << r.body;
  EXPECT_EQ(r.json_body()["detail"], "Soft time limit exceeded (0.3 s)");
  // All 100 pages would take about 5 s, so less than 4 s means the loop was cut short. The margin
  // is wide to allow for slow machines.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  // The limit is the route's: the thread carries none afterwards.
  EXPECT_FALSE(vaxo_core::soft_time_limit_deadline());

  // The first request has already fetched some pages, and how many depends on timing. The number
  // is noted so that the job route can be held to exactly one more.
  const std::size_t pages = fake.requests_to("/page").size();
  r = client.post("/api/paging/job", Json::object());
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body()["data"], (Json{{"slow", {{"slow", true}}}}));
  EXPECT_EQ(fake.requests_to("/page").size(), pages + 1);
  EXPECT_FALSE(vaxo_core::soft_time_limit_deadline());
}

TEST(BindingTimeLimit, SettingGivesTheLimitAndRefusesNonsense) {
  // Sets the limit to the value it already has; the point is the destructor, which undoes what the
  // cases below set.
  RouteTimeLimitScope keep(route_time_limit());
  struct Case {
    const char* value;
    std::optional<double> seconds;  // none: refused
  };
  // Zero and fractions are accepted, a negative number is refused, and "5s" is refused as a whole
  // instead of being read as 5.
  for (const Case& c : std::vector<Case>{{"", 300}, {"12.5", 12.5}, {"0", 0}, {"-1", std::nullopt}, {"soon", std::nullopt},
                                          {"5s", std::nullopt}}) {
    SCOPED_TRACE(c.value);
    vaxo_core::ConfigService config;
    // Tests the first character: a case with empty text sets no override, and mounting falls back
    // on the setting's default.
    if (*c.value) config.set_override(kRouteTimeLimitSetting, c.value);
    vaxo_web::App app;
    if (c.seconds) {
      // The list of plug-ins is empty: mounting alone reads the setting and applies it.
      mount_http_plugins(app, {}, nullptr, "/api/", &config);
      EXPECT_EQ(route_time_limit(), *c.seconds);
    } else {
      EXPECT_THROW(mount_http_plugins(app, {}, nullptr, "/api/", &config), vaxo_core::ConfigurationError);
    }
  }
}

// Failures of outside calls that no plug-in handled answer as a gateway would, never 500, and
// the log line keeps a few hundred bytes of the error's text (here a 2 MB id in the URL).
TEST(BindingOutsideErrors, UnhandledOutsideFailuresAnswerAsAGateway) {
  vaxo_test::FakeServer fake;
  fake.on("GET", "/status", vaxo_test::FakeResponse::status_only(414));
  fake.on("GET", "/slow", vaxo_test::FakeResponse::json(Json::object()).with_delay(std::chrono::milliseconds(1000)));
  fake.on("GET", "/big", vaxo_test::FakeResponse::text(std::string(8192, 'x')));
  fake.on("GET", "/text", vaxo_test::FakeResponse::text("not json"));
  // 600 nested arrays are well-formed JSON, but too deep for the client's parser, and are reported
  // like text that is not JSON.
  fake.on("GET", "/deep", vaxo_test::FakeResponse::text(std::string(600, '[') + std::string(600, ']'), 200, "application/json"));
  fake.on("GET", "/gone", vaxo_test::FakeResponse::dropped());
  // 2,097,152 characters that become part of the URL, and with it of the error's text.
  const std::string huge(2 * 1024 * 1024, 'i');
  fake.on("GET", "/" + huge, vaxo_test::FakeResponse::status_only(404));
  auto app = std::make_shared<vaxo_web::App>();
  auto plugin = std::make_shared<PagingPlugin>(fake.base_url());
  plugin->setup();
  auto handler = mount_http_plugins(*app, {plugin}, nullptr, "/api/");
  vaxo_web::TestClient client(app);
  struct Case {
    std::string kind;
    int status;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"status", 414, "The outside service answered 414"},  // the caller's request, refused
      {huge, 502, ""},  // whatever the outside failure, a gateway error
      {"slow", 504, "Gateway time-out: the outside service did not answer in time"},
      {"big", 502, "Bad gateway: the outside service's answer is too large"},
      {"text", 502, "Bad gateway: the outside service's answer is not valid JSON"},
      {"deep", 502, "Bad gateway: the outside service's answer is not valid JSON"},
      {"gone", 502, "Bad gateway: the outside service could not be reached"},
  };
  for (const auto& c : cases) {
    // Cut to ten characters, or the huge case would put its 2 MB into the trace of each failure.
    SCOPED_TRACE(c.kind.substr(0, 10));
    // Made anew for each case and before the request, so the size and text checked below belong to
    // this one failure.
    vaxo_test::LogCapture log("vaxo_server_plugins.handler.fastapi");
    auto r = client.post("/api/paging/fail?kind=" + c.kind, Json::object());
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300);
    if (!c.detail.empty()) {
      EXPECT_EQ(r.json_body()["detail"], c.detail);
    } else {
      // rfind with position 0 can match only at the start, so this tests the prefix. The case with
      // no fixed detail comes here because its text is not pinned down.
      EXPECT_EQ(r.json_body()["detail"].get<std::string>().rfind("Bad gateway: ", 0), 0u) << r.body;
    }
    // Holds for the huge case too, where the error's text would be a thousand times longer if it
    // were logged in full.
    EXPECT_LT(log.text().size(), 2000u);
    EXPECT_NE(log.text().find("Outside call failed on POST /api/paging/fail"), std::string::npos) << log.text().substr(0, 500);
  }
}
