// The Docs plug-in mounted as `vaxo serve` mounts it, with Google (OAuth2, userinfo, Drive and
// the Docs API) faked on loopback: its route table and scopes, the credential each request
// gets, the list routes' meta, a request through each route group, and the MCP tools as the
// official SDK client lists and calls them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/node_client.h"
#include "vaxo_core/memory_budget.h"
#include "vaxo_http/url.h"
#include "vaxo_server_plugins/google/auth/auth.h"
#include "vaxo_server_plugins/google/plugin_fixture.h"
#include "vaxo_server_plugins/google_docs/copy_fake_docs.h"
#include "vaxo_server_plugins/google_docs/docs_fixture.h"
#include "vaxo_server_plugins/google_docs/import_fixtures.h"
#include "vaxo_server_plugins/google_docs/plugin.h"
#include "vaxo_server_plugins/handler/interface.h"
#include "vaxo_server_plugins/handler/mcp/mcp_fastapi_handler.h"
#include "vaxo_web/server.h"

namespace {

using vaxo_core::Json;
using vaxo_test::FakeResponse;
using vaxo_test::RecordedRequest;
namespace docs = vaxo_server_plugins::google_docs;

// The expiry lies far in the future, so the access token can go out as it is stored, which the
// Authorization checks below rely on.
constexpr const char* kStoredText =
    R"({"access_token": "ya29.docs", "refresh_token": "1//r", "expiry": "2099-01-01T00:00:00", "scope": "x"})";

// One fake stands in for the Docs, Drive, upload and OAuth2 services, so a test can see all their
// traffic in a single request log, and an empty log means that nothing went to any of them.
class GoogleDocsPluginTest : public vaxo_test::google::GooglePluginFixtureOf<docs::GoogleDocsApiPlugin> {
 protected:
  void SetUp() override {
    GooglePluginFixtureOf::SetUp();
    config_->set_override("GOOGLE_DOCS_API_BASE_URL", google_api_.server.base_url());
    config_->set_override("GOOGLE_DRIVE_API_BASE_URL", google_api_.server.base_url());
    config_->set_override("GOOGLE_DRIVE_UPLOAD_BASE_URL", google_api_.server.base_url());
    // This base URL includes the version path, unlike the three above: for Docs and Drive, the
    // request paths themselves begin with /v1, /drive/v3 or /upload/drive/v3.
    config_->set_override("GOOGLE_OAUTH2_API_BASE_URL", google_api_.server.url("/oauth2/v2"));
  }

  vaxo_web::Response post(const std::string& route, const Json& body, vaxo_web::Headers headers = {}) {
    // Headers given by a test replace the fixture's defaults, they are not merged with them. A
    // test that wants the defaults plus one more has to copy headers_ first, and an empty list
    // cannot be used to send a request without credentials.
    if (headers.empty()) headers = headers_;
    return client_->post("/connectors/google_docs" + route, body, headers);
  }

  vaxo_test::google_docs::DocsFake google_api_;
};

TEST_F(GoogleDocsPluginTest, RouteTableScopesAndConnector) {
  std::vector<std::string> paths;
  for (const auto& entry : plugin_->router->get_routes()) paths.push_back(entry.path);
  const std::vector<std::string> docs_routes = {"/get_document",    "/list_documents",           "/create_document",
                                                "/update_document", "/copy_content",             "/update_document_markdown",
                                                "/list_comments",   "/summarize_comments"};
  // The check must stop the test here: with fewer than eight paths, the iterator subtraction below
  // would point before the start of the vector.
  ASSERT_GE(paths.size(), docs_routes.size());
  // Just the tail of the table is compared, so routes registered ahead of the Docs ones may change
  // freely, while the order of these eight is fixed.
  EXPECT_EQ(std::vector<std::string>(paths.end() - static_cast<long>(docs_routes.size()), paths.end()), docs_routes);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/userinfo"), 0);
  EXPECT_EQ(plugin_->name(), "google_docs");
  EXPECT_EQ(plugin_->routes->integration_name(), "google_docs");

  // Starting an OAuth2 connection answers the consent URL, and its query shows which scopes and
  // redirect the plug-in asks Google for.
  auto started = post("/integrations", Json{{"auth_type", "oauth2"}, {"callback_url", "https://app.example.com/done"}});
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string url = started.json_body()["data"]["url"].get<std::string>();
  std::string scope, redirect;
  for (const auto& [k, v] : vaxo_http::parse_query(url.substr(url.find('?') + 1))) {
    if (k == "scope") scope = v;
    if (k == "redirect_uri") redirect = v;
  }
  // The whole string is compared, so the order of the scopes counts too: the identity scopes come
  // first, then those for documents and Drive.
  EXPECT_EQ(scope,
            "openid https://www.googleapis.com/auth/userinfo.email https://www.googleapis.com/auth/userinfo.profile "
            "https://www.googleapis.com/auth/documents https://www.googleapis.com/auth/drive "
            "https://www.googleapis.com/auth/drive.file");
  // Google is sent back to the plug-in's own callback, not to the callback_url that the caller
  // passed in.
  EXPECT_EQ(redirect, "https://vaxo.example.com/connectors/google_docs/success-authorize-callback");
}

TEST_F(GoogleDocsPluginTest, CredentialOfEachRequest) {
  google_api_.documents["doc-1"] = Json{{"documentId", "doc-1"}, {"title", "Plan"}};
  // An account connected through another Google plug-in is not the Docs plug-in's.
  store("ann@example.com", kStoredText, "google_drive");
  auto refused = post("/get_document", {{"document_id", "doc-1"}});
  EXPECT_EQ(refused.status, 404) << refused.body;
  // The refusal comes before any call to Google, so the log is still empty.
  EXPECT_TRUE(google_api_.server.requests().empty());

  store("ann@example.com", kStoredText, "google_docs");
  auto got = post("/get_document", {{"document_id", "doc-1"}});
  ASSERT_EQ(got.status, 200) << got.body;
  // Keys come back in snake case, documentId as document_id, and meta is null because a single
  // document has no pages.
  EXPECT_EQ(got.json_body(), (Json{{"data", {{"document_id", "doc-1"}, {"title", "Plan"}}}, {"meta", nullptr}}));
  EXPECT_EQ(google_api_.server.requests().back().header("Authorization"), "Bearer ya29.docs");

  // The header names an account that has no stored credential. The answer must be 404 and not a
  // fallback to ann's, which would act for the wrong person.
  vaxo_web::Headers named = headers_;
  named.add("x-vaxo-integration", "bob@example.com");
  EXPECT_EQ(post("/get_document", {{"document_id", "doc-1"}}, named).status, 404);

  // A master key acts with the default credential set last.
  plugin_->with_authentication_scheme(
      std::make_shared<vaxo_server_plugins::google::auth::GoogleCredentials>("ya29.default", std::nullopt,
                                                                             "2099-01-01T00:00:00", config_));
  // These headers hold the master key alone, with no user token. Ann's credential is still stored,
  // yet the request goes out with the default one.
  auto master = post("/get_document", {{"document_id", "doc-1"}}, {{"X-Api-Key", vaxo_test::google::kMasterKey}});
  ASSERT_EQ(master.status, 200) << master.body;
  EXPECT_EQ(google_api_.server.requests().back().header("Authorization"), "Bearer ya29.default");
}

TEST_F(GoogleDocsPluginTest, ListRoutesAnswerItemsAndPageMeta) {
  store("ann@example.com", kStoredText, "google_docs");
  const Json file = {{"kind", "drive#file"}, {"id", "doc-1"}, {"mimeType", "application/vnd.google-apps.document"}};
  // Both list routes build meta from nextPageToken: "p2" in Drive's answer gives has_next true and
  // the cursor "p2", and an answer without the key gives false and null. A missing files or
  // comments list becomes an empty array, so callers can always iterate over data.
  const struct {
    const char* route;
    const char* drive_path;
    Json drive_answer;
    Json data;
    Json meta;
  } cases[] = {
      {"/list_documents", "/drive/v3/files",
       {{"kind", "drive#fileList"}, {"incompleteSearch", false}, {"files", {file}}, {"nextPageToken", "p2"}},
       Json::array({{{"kind", "drive#file"}, {"id", "doc-1"}, {"mime_type", "application/vnd.google-apps.document"}}}),
       {{"has_next", true}, {"forwards_cursor", "p2"}}},
      {"/list_documents", "/drive/v3/files", {{"kind", "drive#fileList"}}, Json::array(),
       {{"has_next", false}, {"forwards_cursor", nullptr}}},
      {"/list_comments", "/drive/v3/files/doc-1/comments",
       {{"kind", "drive#commentList"}, {"comments", {{{"id", "c1"}}}}, {"nextPageToken", ""}},
       Json::array({{{"id", "c1"}}}), {{"has_next", true}, {"forwards_cursor", ""}}},
      {"/list_comments", "/drive/v3/files/doc-1/comments", {{"kind", "drive#commentList"}}, Json::array(),
       {{"has_next", false}, {"forwards_cursor", nullptr}}},
  };
  for (const auto& c : cases) {
    // Neighbouring cases share a Drive path, so this registration has to take the place of the one
    // made in the previous round.
    google_api_.server.on("GET", c.drive_path, FakeResponse::json(c.drive_answer));
    // The same body serves both routes; /list_documents has to accept the document_id although its
    // Drive path has no place for it.
    auto answer = post(c.route, {{"document_id", "doc-1"}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json_body(), (Json{{"data", c.data}, {"meta", c.meta}})) << c.route;
  }
}

TEST_F(GoogleDocsPluginTest, SummaryAndMarkdownRoutesReachTheirServices) {
  store("ann@example.com", kStoredText, "google_docs");
  // The summary looks at the file's type before it counts, so the fake Drive needs the file itself
  // as well as its comments.
  google_api_.add(vaxo_test::google_drive::FakeDrive::file("doc-7", "Plan", "application/vnd.google-apps.document",
                                                           "root", "2026-12-10T10:00:00.000Z"));
  google_api_.server.on("GET", "/drive/v3/files/doc-7/comments", FakeResponse::json(Json{{"comments", Json::array()}}));
  auto summary = post("/summarize_comments", {{"document_id", "doc-7"}});
  ASSERT_EQ(summary.status, 200) << summary.body;
  // A document without comments gives explicit zeros, not missing counters.
  EXPECT_EQ(summary.json_body()["data"]["all_comments"], (Json{{"resolved", 0}, {"unresolved", 0}}));
  EXPECT_EQ(summary.json_body()["meta"], nullptr);

  // The spreadsheet differs from the file above in its MIME type, which is what the refusal goes
  // by.
  google_api_.add(vaxo_test::google_drive::FakeDrive::file("sheet-7", "Budget", "application/vnd.google-apps.spreadsheet",
                                                           "root", "2026-12-10T10:00:00.000Z"));
  auto refused = post("/summarize_comments", {{"document_id", "sheet-7"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json_body()["detail"], "Unsupported file type. Only Google Docs files are supported.");

  auto imported = post("/update_document_markdown", {{"document_id", "doc-7"}, {"markdown_content", "# Title\n\nText"}});
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(imported.json_body()["data"]["id"], "doc-7");
  const auto uploads = google_api_.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].content_type, "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  // A .docx is a zip archive, and "PK" is how a zip begins; this shows that converted bytes were
  // uploaded and not the Markdown text.
  EXPECT_EQ(uploads[0].content.substr(0, 2), "PK");
}

// The import's pandoc run keeps its own time limit past the route's default (whose clock stands
// still meanwhile); a text that could never fit in the conversion budget is 413, and no room in
// it now 503 with a Retry-After.
TEST_F(GoogleDocsPluginTest, MarkdownImportKeepsItsOwnTimeLimitAndAnswersTheBudgetsRefusals) {
  store("ann@example.com", kStoredText, "google_docs");
  google_api_.add(vaxo_test::google_drive::FakeDrive::file("doc-7", "Plan", "application/vnd.google-apps.document",
                                                           "root", "2026-12-10T10:00:00.000Z"));
  const Json body = {{"document_id", "doc-7"}, {"markdown_content", "# Title\n\nText"}};
  {
    // A pandoc slower than the route's limit: the real one after a pause.
    vaxo_test::google_docs::ProgramOnPath slow_pandoc("pandoc", "sleep 1.5\nPATH=\"${PATH#*:}\" exec pandoc \"$@\"");
    // The limit of 1 second is shorter than the script's pause of 1.5 seconds, so the import can
    // pass only if the route's clock stops during the conversion. The script cuts the first entry
    // off PATH before it calls pandoc, because otherwise it would find and start itself again.
    vaxo_server_plugins::handler::set_route_time_limit(1);
    auto imported = post("/update_document_markdown", body);
    // The limit outlives this request, so it is put back before the assertion: a failed ASSERT
    // leaves the test at once, and later tests would run with 1 second.
    vaxo_server_plugins::handler::set_route_time_limit(vaxo_server_plugins::handler::kDefaultRouteTimeLimitSeconds);
    ASSERT_EQ(imported.status, 200) << imported.body;
    // Without this check the test would also pass if the real pandoc had been found first and no
    // pause had taken place.
    EXPECT_TRUE(slow_pandoc.ran());
    EXPECT_EQ(google_api_.uploads().size(), 1u);
  }

  // The budget is now 1 GiB, and a wait of 0 makes a request that finds no room fail at once
  // instead of queueing.
  config_->set_override("VAXO_CONVERT_BUDGET_BYTES", "1073741824");
  config_->set_override("VAXO_CONVERT_BUDGET_WAIT_SECONDS", "0");
  // This text needs 1804435456 bytes, more than the whole budget of 1073741824, so waiting could
  // not help and the answer is 413 without a Retry-After check.
  auto too_large = post("/update_document_markdown",
                        {{"document_id", "doc-7"}, {"markdown_content", std::string(2'000'000, 'x')}});
  EXPECT_EQ(too_large.status, 413) << too_large.body;
  EXPECT_EQ(too_large.json_body()["detail"].get<std::string>().rfind("The conversion needs 1804435456 bytes", 0), 0u)
      << too_large.body;
  {
    // The reservation takes the entire budget and keeps it until the block ends, so even the small
    // body, which fits otherwise, finds no room. That is a passing state, hence 503 and a time to
    // retry.
    auto held = vaxo_core::conversion_memory_budget().reserve(1073741824, 1073741824, std::chrono::milliseconds(0));
    auto busy = post("/update_document_markdown", body);
    EXPECT_EQ(busy.status, 503) << busy.body;
    EXPECT_EQ(std::string(busy.header("Retry-After").value_or("")), "1");
    EXPECT_EQ(busy.json_body()["detail"].get<std::string>().rfind("No memory is free for the conversion now", 0), 0u)
        << busy.body;
  }
  // The one upload is still that of the slow import: neither refusal sent anything to Drive.
  EXPECT_EQ(google_api_.uploads().size(), 1u);
  // The same body goes through once the reservation is released, which shows that the refused
  // attempts left no part of the budget taken.
  EXPECT_EQ(post("/update_document_markdown", body).status, 200);
}

TEST_F(GoogleDocsPluginTest, CopyRouteAnswersThePastedRangeUnfiltered) {
  store("ann@example.com", kStoredText, "google_docs");
  using vaxo_test::google_docs::DocBody;
  google_api_.documents["src"] = DocBody().paragraph({vaxo_test::google_docs::run("Hello\n")}).document({{"documentId", "src"}});
  google_api_.documents["dst"] = DocBody().paragraph({vaxo_test::google_docs::run("World\n")}).document({{"documentId", "dst"}});
  // Index 1 is the start of "World\n", after the section break at [0,1). The request asks for
  // document_id only, but the pasted range must still be in the answer, since the caller has no
  // other way to learn it from this response.
  auto copied = post("/copy_content", {{"source_document_id", "src"},
                                       {"destination_document_id", "dst"},
                                       {"destination_index", 1},
                                       {"response_fields", {"document_id"}}});
  ASSERT_EQ(copied.status, 200) << copied.body;
  const Json data = copied.json_body()["data"];
  EXPECT_EQ(data["document_id"], "dst");
  EXPECT_TRUE(data.contains("paste_start_index") && data.contains("paste_end_index")) << data.dump();
  // The paste goes to the destination as a single batch.
  EXPECT_EQ(google_api_.calls("POST", "/v1/documents/dst:batchUpdate").size(), 1u);

  // The body ends at 7, so 999 is out of range; the paste writer's ValueError reaches the caller
  // as a 400 with its message unchanged.
  auto refused = post("/copy_content", {{"source_document_id", "src"},
                                        {"destination_document_id", "dst"},
                                        {"destination_index", 999}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json_body()["detail"], "Invalid paste location: 999. Document index out of range.");
}

TEST_F(GoogleDocsPluginTest, McpToolsThroughTheSdkClient) {
  VAXO_REQUIRE_NODE_CLIENT();
  store("ann@example.com", kStoredText, "google_docs");
  google_api_.documents["doc-1"] = Json{{"documentId", "doc-1"}, {"title", "Plan"}};
  auto schema = std::make_shared<vaxo_server_plugins::handler::auth::ApiKeyAuthenticationSchema>(host_.client_aware_service);
  // The MCP endpoints are added to the app before the server starts, and the result is kept in a
  // variable that lives until after the server has stopped.
  auto mcp = vaxo_server_plugins::handler::mcp::mount_mcp_plugins(*app_, {plugin_}, host_, schema);
  vaxo_web::ServerOptions options;
  // Port 0 lets the system choose a free port, so the URL can be built only after start(), from
  // server.port().
  options.port = 0;
  options.io_threads = 1;
  options.workers = 2;
  vaxo_web::Server server(app_, options);
  server.start();
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/google_docs/mcp";

  // The API key and the user token travel in one header, joined by a colon. The tool takes its
  // fields inside a "request" object, not at the top level of the arguments.
  const Json out = vaxo_test::call_plugin_tools(
      url, {{"X-Api-Key", api_key_ + ":" + user_token_}},
      Json::array({{{"name", "google_docs_get_document"}, {"arguments", {{"request", {{"document_id", "doc-1"}}}}}}}));
  ASSERT_TRUE(out.is_object());
  std::vector<std::string> tools;
  for (const auto& tool : out["tools"]) {
    const std::string name = tool["name"];
    // Tools whose names lack the prefix are left out, so the comparison below covers the Docs
    // tools alone.
    if (name.rfind("google_docs_", 0) == 0) tools.push_back(name);
    // If this tool were missing, the description check would simply not run; the comparison of
    // names below catches that case.
    if (name == "google_docs_list_documents") {
      EXPECT_EQ(tool["description"],
                "List Google Docs in Google Drive.\n\n            \"Args:\n                request: The request "
                "object.\n                http_headers: The HTTP headers.\n            ");
    }
  }
  // Sorting makes the comparison independent of the order in which the server lists its tools. The
  // expected names are the eight Docs routes, each with the google_docs_ prefix in place of the
  // slash.
  std::sort(tools.begin(), tools.end());
  EXPECT_EQ(tools, (std::vector<std::string>{"google_docs_copy_content", "google_docs_create_document",
                                             "google_docs_get_document", "google_docs_list_comments",
                                             "google_docs_list_documents", "google_docs_summarize_comments",
                                             "google_docs_update_document", "google_docs_update_document_markdown"}));
  // The call gives the same data as the HTTP route does, here as structured content.
  EXPECT_EQ(out["results"][0]["structuredContent"]["data"], (Json{{"document_id", "doc-1"}, {"title", "Plan"}}))
      << out.dump();
  server.stop();
}

}  // namespace
