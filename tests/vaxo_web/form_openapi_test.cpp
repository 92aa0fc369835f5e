// Multipart parsing and the OpenAPI document.
#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "vaxo_web/app.h"
#include "vaxo_web/form.h"
#include "support/loopback.h"

using namespace vaxo_web;
using json = nlohmann::ordered_json;

namespace {
// Builds one section of a body: delimiter line, headers, blank line, content, CRLF. That last CRLF
// belongs to the delimiter that follows, not to the content, so the caller must append another
// part or the closing "--boundary--".
std::string part(const std::string& boundary, const std::string& disposition, const std::string& content,
                 const std::string& type = "") {
  std::string s = "--" + boundary + "\r\nContent-Disposition: form-data; " + disposition + "\r\n";
  if (!type.empty()) s += "Content-Type: " + type + "\r\n";
  return s + "\r\n" + content + "\r\n";
}
}  // namespace

TEST(Multipart, FieldsAndFilesSmallAndSpooled) {
  web_test::TempDir dir;
  FormOptions options;
  // The threshold splits the two uploads: "small\r\ncontent" is 14 bytes and stays in memory,
  // while the 1000 bytes of big.bin go to a file in the temporary directory.
  options.spool_threshold = 64;
  options.spool_dir = dir.path();
  const std::string b = "XyZ123";
  std::string big(1000, 'x');
  // A NUL in the middle shows that content is carried by length; code treating it as a C string
  // would stop after 500 bytes.
  big[500] = '\0';
  std::string body = "preamble\r\n" + part(b, "name=\"title\"", "hello; \"world\"") +
                     part(b, "name=\"doc\"; filename=\"a b.txt\"", "small\r\ncontent", "text/plain") +
                     part(b, "name=\"doc\"; filename=\"big.bin\"", big, "application/octet-stream") +
                     "--" + b + "--\r\n";
  {
    // The form lives in its own block because its destruction is what removes the spooled file,
    // and the count after the block depends on that.
    FormData form = parse_multipart(body, b, options);
    EXPECT_EQ(form.get("title").value_or(""), "hello; \"world\"");
    auto docs = form.files_named("doc");
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_EQ(docs[0]->filename, "a b.txt");
    EXPECT_EQ(docs[0]->content_type, "text/plain");
    EXPECT_TRUE(docs[0]->in_memory());
    EXPECT_EQ(docs[0]->read(), "small\r\ncontent");
    EXPECT_FALSE(docs[1]->in_memory());
    EXPECT_EQ(docs[1]->size, big.size());
    EXPECT_EQ(docs[1]->read(), big);
    std::string streamed((std::istreambuf_iterator<char>(*docs[1]->open())), std::istreambuf_iterator<char>());
    EXPECT_EQ(streamed, big);
    EXPECT_EQ(dir.count(), 1u);
  }
  EXPECT_EQ(dir.count(), 0u);  // removed with the form
}

TEST(Multipart, MalformedBodiesFailWithoutLeavingFiles) {
  web_test::TempDir dir;
  FormOptions options;
  // With a threshold of 4, the 10 bytes of content are past the limit, so a parse that fails late
  // may already have spooled them and has to clean up.
  options.spool_threshold = 4;
  options.spool_dir = dir.path();
  const std::string b = "bnd";
  // The text ends in "\n--bnd--", which is 8 characters. Cutting those off in the first case
  // leaves the content followed by a lone "\r", so the input stops inside the line break before
  // the delimiter.
  std::string good = part(b, "name=\"f\"; filename=\"x\"", "0123456789") + "--" + b + "--";
  const std::string cases[] = {
      good.substr(0, good.size() - 8),                                        // truncated before the end
      part(b, "name=\"f\"; filename=\"x\"", "0123456789"),                    // no closing delimiter
      "--" + b + "\r\nContent-Disposition: form-data; name=\"a\"\r\n",        // headers never end
      "--" + b + "\r\nno colon here\r\n\r\nv\r\n--" + b + "--",               // bad header line
      "--" + b + "\r\nContent-Type: text/plain\r\n\r\nv\r\n--" + b + "--",    // no disposition
      "garbage without boundary",
      "",
  };
  for (const auto& body : cases) {
    SCOPED_TRACE(body);
    EXPECT_THROW(parse_multipart(body, b, options), FormParseError);
  }
  // The body is well formed here, so the empty boundary is what has to be refused.
  EXPECT_THROW(parse_multipart(good, "", options), FormParseError);
  EXPECT_EQ(dir.count(), 0u);
  // The semicolon sits inside quotes, so it is part of the value and does not end the parameter;
  // the quotes themselves are dropped.
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=\"a;b\""), "a;b");
  EXPECT_EQ(multipart_boundary("multipart/form-data; charset=utf-8; boundary=xyz"), "xyz");
}

TEST(OpenApi, DocumentShape) {
  App app("Vaxo", "1.2.3");
  RouteOptions o;
  o.name = "search_issues";
  o.tags = {"Github"};
  o.description = "Searches issues.";
  o.api_key_security = true;
  o.request_body_schema = std::make_shared<const json>(json::parse(R"({
    "title": "SearchIssuesRequest", "type": "object",
    "properties": {"state": {"$ref": "#/$defs/State"}, "repos": {"type": "array", "items": {"type": "string"}}},
    "$defs": {"State": {"enum": ["open", "closed"], "title": "State", "type": "string"}}
  })"));
  o.response_schema = std::make_shared<const json>(json::parse(R"({"type": "object", "properties": {"data": {"$ref": "#/$defs/Issue"}, "meta": {}},
    "$defs": {"Issue": {"title": "Issue", "type": "object", "properties": {"id": {"type": "integer"}}}}})"));
  app.post("/apigithub/search_issues", [](Request&) { return Response::text(""); }, o);
  RouteOptions hidden;
  hidden.include_in_schema = false;
  app.get("/.well-known/x/{rest:path}", [](Request&) { return Response::text(""); }, hidden);
  app.get("/files/{file_id}/{rest:path}", [](Request&) { return Response::text(""); });
  app.enable_openapi();

  json doc = app.openapi();
  EXPECT_EQ(doc["openapi"], "3.1.0");
  EXPECT_EQ(doc["info"]["version"], "1.2.3");
  // This has to stop the test on failure: operator[] on a non-const json adds a missing key as
  // null, and the lookups below would then go through an entry the document never had.
  ASSERT_TRUE(doc["paths"].contains("/apigithub/search_issues"));
  EXPECT_FALSE(doc["paths"].contains("/openapi.json"));
  // Four routes exist by now. The hidden one and /openapi.json are left out, which leaves
  // search_issues and files.
  EXPECT_EQ(doc["paths"].size(), 2u);
  const json& op = doc["paths"]["/apigithub/search_issues"]["post"];
  EXPECT_EQ(op["tags"], json({"Github"}));
  // The summary is derived from the route name: underscores become spaces and the words are
  // capitalised.
  EXPECT_EQ(op["summary"], "Search Issues");
  EXPECT_EQ(op["description"], "Searches issues.");
  // The id joins the route name, the path with its slashes turned into underscores, and the
  // method: "search_issues" + "_apigithub_search_issues" + "_post".
  EXPECT_EQ(op["operationId"], "search_issues_apigithub_search_issues_post");
  // Entries of the list are alternatives, while schemes within one entry are required together: a
  // client sends either both credentials or the API key header alone.
  EXPECT_EQ(op["security"], json::parse(R"([{"APIKeyHeader": [], "HTTPBearer": []}, {"APIKeyHeader": []}])"));
  EXPECT_EQ(op["requestBody"]["content"]["application/json"]["schema"], json({{"$ref", "#/components/schemas/SearchIssuesRequest"}}));
  // The response schema has no title, so it stays inline in the operation, unlike the titled
  // request schema. Its reference into "$defs" must still be rewritten to the shared components.
  EXPECT_EQ(op["responses"]["200"]["content"]["application/json"]["schema"]["properties"]["data"],
            json({{"$ref", "#/components/schemas/Issue"}}));
  const json& schemas = doc["components"]["schemas"];
  EXPECT_EQ(schemas["SearchIssuesRequest"]["properties"]["state"], json({{"$ref", "#/components/schemas/State"}}));
  EXPECT_FALSE(schemas["SearchIssuesRequest"].contains("$defs"));
  EXPECT_EQ(schemas["State"]["enum"], json({"open", "closed"}));
  EXPECT_TRUE(schemas.contains("Issue"));
  EXPECT_TRUE(schemas.contains("HTTPValidationError"));
  const json& schemes = doc["components"]["securitySchemes"];
  EXPECT_EQ(schemes["APIKeyHeader"]["type"], "apiKey");
  EXPECT_EQ(schemes["APIKeyHeader"]["in"], "header");
  EXPECT_EQ(schemes["APIKeyHeader"]["name"], "X-Api-Key");
  EXPECT_EQ(schemes["HTTPBearer"]["type"], "http");
  EXPECT_EQ(schemes["HTTPBearer"]["scheme"], "bearer");

  // The ":path" converter is routing syntax, so the documented path and the parameter name carry
  // plain "rest".
  const json& files = doc["paths"]["/files/{file_id}/{rest}"]["get"];
  ASSERT_EQ(files["parameters"].size(), 2u);
  EXPECT_EQ(files["parameters"][1]["name"], "rest");
  EXPECT_EQ(files["parameters"][1]["in"], "path");
  EXPECT_FALSE(files.contains("security"));

  Request req("GET", "/openapi.json", {{"host", "x"}});
  auto res = app.handle(req);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(json::parse(res.body_view()), doc);
}

// Every "$ref" and discriminator target in `node`, gathered into `out`.
void collect_refs(const json& node, std::vector<std::string>& out) {
  if (node.is_array()) {
    for (const auto& item : node) collect_refs(item, out);
  } else if (node.is_object()) {
    for (auto it = node.begin(); it != node.end(); ++it) {
      // The string check matters because a schema may describe a property that is itself called
      // "$ref", whose value is an object and not a reference.
      if (it.key() == "$ref" && it->is_string()) out.push_back(it->get<std::string>());
      // Mapping targets are plain strings without a "$ref" key, so they are picked up here. The
      // recursion below adds nothing for a string, so they are not counted twice.
      if (it.key() == "mapping" && it->is_object())
        for (const auto& target : *it) out.push_back(target.get<std::string>());
      collect_refs(*it, out);
    }
  }
}

TEST(OpenApi, ComponentNamesAreSafeAndEveryReferenceResolves) {
  App app("Vaxo", "1");
  RouteOptions first;
  // Generic record names, two that give the same safe key, and a tagged union.
  first.response_schema = std::make_shared<const json>(json::parse(R"J({
    "title": "ApiResponse[Scheme, Any]", "type": "object",
    "properties": {"data": {"$ref": "#/$defs/Scheme"}, "meta": {}},
    "$defs": {
      "Scheme": {"discriminator": {"propertyName": "type", "mapping": {"a": "#/$defs/Opt[a]", "b": "#/$defs/Opt(a)"}},
                 "oneOf": [{"$ref": "#/$defs/Opt[a]"}, {"$ref": "#/$defs/Opt(a)"}]},
      "Opt[a]": {"type": "object", "properties": {"type": {"const": "a"}}},
      "Opt(a)": {"title": "Opt(a)", "type": "object", "properties": {"type": {"const": "b"}}}}})J"));
  app.get("/first", [](Request&) { return Response::text(""); }, first);
  RouteOptions second = first;  // the same answer record on another route
  app.post("/second", [](Request&) { return Response::text(""); }, second);

  const json doc = app.openapi();
  const json& schemas = doc["components"]["schemas"];
  const std::regex safe("^[a-zA-Z0-9._-]+$");
  for (auto it = schemas.begin(); it != schemas.end(); ++it) EXPECT_TRUE(std::regex_match(it.key(), safe)) << it.key();

  // The two brackets, the comma and the space each become an underscore, hence the double one
  // between "Scheme" and "Any".
  EXPECT_EQ(doc["paths"]["/first"]["get"]["responses"]["200"]["content"]["application/json"]["schema"],
            json({{"$ref", "#/components/schemas/ApiResponse_Scheme__Any_"}}));
  EXPECT_EQ(schemas["ApiResponse_Scheme__Any_"]["title"], "ApiResponse[Scheme, Any]");
  // Names giving the same key get distinct keys, titled with the names.
  EXPECT_EQ(schemas["Opt_a_"]["title"], "Opt[a]");
  // Both names reduce to "Opt_a_", so the later one gets "_2" appended. "Opt[a]" had no title in
  // its source; the document adds one so that the real name survives.
  EXPECT_EQ(schemas["Opt_a__2"]["title"], "Opt(a)");
  EXPECT_EQ(schemas["Scheme"]["discriminator"]["mapping"],
            json({{"a", "#/components/schemas/Opt_a_"}, {"b", "#/components/schemas/Opt_a__2"}}));
  // An identical schema met again reuses its component instead of being taken for a name clash and
  // numbered.
  EXPECT_EQ(doc["paths"]["/second"]["post"]["responses"]["200"]["content"]["application/json"]["schema"],
            json({{"$ref", "#/components/schemas/ApiResponse_Scheme__Any_"}}));
  std::vector<std::string> refs;
  collect_refs(doc, refs);
  // Two route responses, the "data" property, two mapping targets and two "oneOf" entries make 7.
  // A lower count would mean the loop below checks less than it seems to.
  EXPECT_EQ(refs.size(), 7u);
  const std::string prefix = "#/components/schemas/";
  for (const auto& ref : refs) {
    ASSERT_EQ(ref.rfind(prefix, 0), 0u) << ref;
    EXPECT_TRUE(schemas.contains(ref.substr(prefix.size()))) << ref;
  }
}

// The document's text is built once per route table and shared by every later request; a
// change of the routes (a plug-in mounted later) builds it again, once.
TEST(OpenApi, TextIsKeptPerRouteTableAndBuiltAgainAfterAChange) {
  auto app = std::make_shared<App>("Vaxo", "1");
  RouteOptions o;
  o.name = "first";
  o.response_schema = std::make_shared<const json>(json::parse(R"({"title": "Thing", "type": "object", "properties": {"id": {"type": "integer"}}})"));
  app->get("/first", [](Request&) { return Response::text(""); }, o);
  app->enable_openapi();

  const auto text = app->openapi_text();
  // Comparing shared pointers compares addresses, so a rebuilt text with equal characters would
  // fail here.
  EXPECT_EQ(app->openapi_text(), text);  // the same shared text, not a copy built again
  EXPECT_EQ(json::parse(*text), app->openapi());
  Request req("GET", "/openapi.json", {{"host", "x"}});
  auto res = app->handle(req);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("content-type").value_or(""), "application/json");
  EXPECT_EQ(res.shared_body, text);  // the kept text itself is the body

  o.name = "second";
  app->post("/second", [](Request&) { return Response::text(""); }, o);
  // Concurrent first readers after the change all get the one new build.
  std::vector<std::shared_ptr<const std::string>> seen(8);
  std::vector<std::thread> readers;
  // The vector has its full size before the threads start, so the captured slots stay put, and
  // each thread writes to its own. Joining them makes the writes visible to the checks.
  for (auto& slot : seen) readers.emplace_back([&app, &slot] { slot = app->openapi_text(); });
  for (auto& t : readers) t.join();
  // The old text is still held by this test, so a new string cannot land at its address and the
  // comparison of pointers is reliable.
  ASSERT_NE(seen[0], text);
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_TRUE(json::parse(*seen[0])["paths"].contains("/second"));
  EXPECT_EQ(app->openapi_text(), seen[0]);

  // The description is a plain field set without adding a route, yet the next text must show it,
  // so the kept text cannot depend on the routes alone.
  app->description = "About";
  EXPECT_EQ(json::parse(*app->openapi_text())["info"]["description"], "About");
}

TEST(Multipart, PieceByPieceMatchesWholeBody) {
  web_test::TempDir dir;
  FormOptions options;
  options.spool_threshold = 50;
  options.spool_dir = dir.path();
  const std::string b = "abc";
  // The content holds near misses of the delimiter "\r\n--abc": one breaks off after "--ab", one
  // after a single dash, and one differs in its last letter just before the real delimiter. A
  // parser that holds back a partial match must give those bytes back to the content.
  std::string content = "line1\r\n--ab not a delimiter\r\n-" + std::string(200, 'q') + "\r\n--abx";
  // The field value ends in its own CRLF, so two stand before the next delimiter and just the
  // second is removed. Text after the closing "--" is ignored.
  std::string body = part(b, "name=\"f\"", "v\r\n") + part(b, "name=\"up\"; filename=\"u.bin\"", content) + "--" + b + "--epilogue";
  // The delimiter with its CRLF is 7 bytes, so steps of 1 and 3 are bound to split it across
  // calls; the last step feeds the whole body at once.
  for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{7}, body.size()}) {
    SCOPED_TRACE(step);
    MultipartParser parser(b, options);
    for (std::size_t i = 0; i < body.size(); i += step) parser.feed(std::string_view(body).substr(i, step));
    FormData form = parser.finish();
    EXPECT_EQ(form.get("f").value_or(""), "v\r\n");
    ASSERT_NE(form.file("up"), nullptr);
    EXPECT_EQ(form.file("up")->read(), content);
    EXPECT_FALSE(form.file("up")->in_memory());
  }
  // Each form went out of scope at the end of its round, taking its spooled file with it.
  EXPECT_EQ(dir.count(), 0u);
}
