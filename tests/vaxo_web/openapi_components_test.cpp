// The OpenAPI document's components: schemas told apart by name and value, and the kept text
// sent over a socket as it is.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "support/loopback.h"
#include "vaxo_web/app.h"
#include "vaxo_web/server.h"

using namespace vaxo_web;
using json = nlohmann::ordered_json;

namespace {

const std::string kPrefix = "#/components/schemas/";

// The component a {"$ref": ...} schema names (fails the test when it names none).
const json& component(const json& doc, const json& ref_schema) {
  static const json none;
  const std::string ref = ref_schema.value("$ref", "");
  EXPECT_EQ(ref.rfind(kPrefix, 0), 0u) << ref_schema.dump();
  const json& schemas = doc["components"]["schemas"];
  const std::string key = ref.substr(std::min(ref.size(), kPrefix.size()));
  EXPECT_TRUE(schemas.contains(key)) << ref;
  return schemas.contains(key) ? schemas[key] : none;
}

const json& answer_of(const json& doc, const std::string& path) {
  return doc["paths"][path]["get"]["responses"]["200"]["content"]["application/json"]["schema"];
}

void expect_every_reference_resolves(const json& node, const json& schemas) {
  if (node.is_array()) {
    for (const auto& item : node) expect_every_reference_resolves(item, schemas);
  } else if (node.is_object()) {
    for (auto it = node.begin(); it != node.end(); ++it) {
      if (it.key() == "$ref" && it->is_string()) {
        const auto ref = it->get<std::string>();
        ASSERT_EQ(ref.rfind(kPrefix, 0), 0u) << ref;
        EXPECT_TRUE(schemas.contains(ref.substr(kPrefix.size()))) << ref;
      }
      expect_every_reference_resolves(*it, schemas);
    }
  }
}

}  // namespace

// Routes whose answer schemas are made when the document is built and dropped by their maker
// at once (as a declared answer's envelope is), all of one name with different members: each
// route's answer is documented as it is, under a key of its own, with its own definitions.
TEST(OpenApiComponents, AnswersOfOneNameMadeAndDroppedPerRouteAreEachDocumented) {
  App app("Vaxo", "1");
  constexpr int kRoutes = 12;
  for (int i = 0; i < kRoutes; ++i) {
    RouteOptions o;
    o.response_schema = SchemaRef([i]() -> SchemaRef::Document {
      const std::string n = std::to_string(i);
      // Same shape and size every time, so a freed one's memory is what the next one gets.
      auto made = std::make_shared<json>(json::parse(R"({"$defs": {"Item": {"properties": {"v)" + n +
                                                     R"(": {"type": "integer"}}, "title": "Item", "type": "object"}},
        "properties": {"data": {"$ref": "#/$defs/Item"}, "f)" + n + R"(": {"type": "string"}},
        "title": "ApiResponse[Item, Any]", "type": "object"})"));
      return std::shared_ptr<const json>(std::move(made));
    });
    app.get("/r" + std::to_string(i), [](Request&) { return Response::text(""); }, o);
  }
  const json doc = app.openapi();
  const json& schemas = doc["components"]["schemas"];
  std::set<std::string> keys;
  for (int i = 0; i < kRoutes; ++i) {
    SCOPED_TRACE(i);
    const std::string n = std::to_string(i);
    const json& answer = answer_of(doc, "/r" + n);
    keys.insert(answer.value("$ref", ""));
    const json& envelope = component(doc, answer);
    EXPECT_EQ(envelope["title"], "ApiResponse[Item, Any]");
    EXPECT_TRUE(envelope["properties"].contains("f" + n)) << envelope.dump();
    const json& item = component(doc, envelope["properties"]["data"]);
    EXPECT_EQ(item["title"], "Item");
    EXPECT_TRUE(item["properties"].contains("v" + n)) << item.dump();
  }
  EXPECT_EQ(keys.size(), static_cast<std::size_t>(kRoutes));
  EXPECT_EQ(schemas.size(), 2u * kRoutes);
  const std::regex safe("^[a-zA-Z0-9._-]+$");
  for (auto it = schemas.begin(); it != schemas.end(); ++it) EXPECT_TRUE(std::regex_match(it.key(), safe)) << it.key();
  expect_every_reference_resolves(doc, schemas);
}

// A definition is the component of its name with the same text only when its references lead to
// the same components too; equal documents give the same components however many hold them.
TEST(OpenApiComponents, DefinitionsAreSharedOnlyWhenTheirReferencesLeadToTheSameSchemas) {
  App app("Vaxo", "1");
  const auto document = [](const std::string& title, const std::string& item_type) {
    return std::make_shared<const json>(json::parse(R"({"$defs": {"Item": {"properties": {"v": {"type": ")" +
                                                    item_type + R"("}}, "type": "object"},
      "Wrap": {"properties": {"item": {"$ref": "#/$defs/Item"}}, "title": "Wrap", "type": "object"}},
      "properties": {"wrap": {"$ref": "#/$defs/Wrap"}}, "title": ")" + title + R"(", "type": "object"})"));
  };
  const std::pair<std::string, SchemaRef::Document> routes[] = {
      {"/a", document("First", "string")},
      {"/b", document("First", "string")},    // another document, equal to /a's
      {"/c", document("Second", "integer")},  // Wrap's text as /a's, but its Item differs
      {"/d", document("Third", "integer")},   // the same definitions as /c's
  };
  for (const auto& [path, schema] : routes) {
    RouteOptions o;
    o.response_schema = schema;
    app.get(path, [](Request&) { return Response::text(""); }, o);
  }
  const json doc = app.openapi();
  const json& schemas = doc["components"]["schemas"];
  expect_every_reference_resolves(doc, schemas);
  EXPECT_EQ(answer_of(doc, "/a"), answer_of(doc, "/b"));
  const auto wrap_of = [&](const std::string& path) { return component(doc, answer_of(doc, path))["properties"]["wrap"]; };
  const auto item_of = [&](const std::string& path) { return component(doc, wrap_of(path))["properties"]["item"]; };
  EXPECT_EQ(wrap_of("/a"), json({{"$ref", kPrefix + "Wrap"}}));
  EXPECT_EQ(item_of("/a"), json({{"$ref", kPrefix + "Item"}}));
  EXPECT_NE(wrap_of("/c"), wrap_of("/a"));
  EXPECT_EQ(component(doc, item_of("/c"))["properties"]["v"]["type"], "integer");
  EXPECT_EQ(component(doc, item_of("/c"))["title"], "Item");  // named as it was, under another key
  EXPECT_EQ(wrap_of("/d"), wrap_of("/c"));
  EXPECT_EQ(schemas.size(), 7u);  // First, Second, Third, and two each of Wrap and Item
}

// The kept document is the body itself: the route answers the shared text without a copy, and
// the server sends all of it, again and again on one connection, and its length alone to HEAD.
TEST(OpenApiComponents, KeptTextIsSentWholeOverTheSocket) {
  auto app = std::make_shared<App>("Vaxo", "1");
  RouteOptions o;
  o.description = std::string(3 << 20, 'd');  // a document larger than a socket takes at once
  app->get("/big", [](Request&) { return Response::text(""); }, o);
  app->enable_openapi();
  const auto text = app->openapi_text();
  Request req("GET", "/openapi.json", {{"host", "x"}});
  const Response direct = app->handle(req);
  EXPECT_EQ(direct.shared_body, text);
  EXPECT_TRUE(direct.body.empty());

  ServerOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  options.io_threads = 1;
  options.workers = 2;
  Server server(app, options);
  server.start();
  web_test::Socket socket(server.port());
  std::string pending;
  for (const char* method : {"GET", "HEAD", "GET"}) {
    SCOPED_TRACE(method);
    ASSERT_TRUE(socket.send_all(std::string(method) + " /openapi.json HTTP/1.1\r\nHost: x\r\n\r\n"));
    const bool head = std::string(method) == "HEAD";
    const auto answer = web_test::read_response(socket, pending, head);
    ASSERT_FALSE(answer.closed);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.headers.get("content-length").value_or(""), std::to_string(text->size()));
    if (!head) {
      EXPECT_TRUE(answer.body == *text);
    }
  }
  server.stop();
  EXPECT_EQ(json::parse(*text)["paths"]["/big"]["get"]["description"].get<std::string>().size(), 3u << 20);
}
