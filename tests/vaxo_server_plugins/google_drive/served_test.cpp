// The Drive plug-in served by a real HTTP server, as `vaxo serve` serves it: the MCP SDK client
// lists its tools and calls one, and attachments cross the wire with their length or chunked.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/loopback.h"
#include "support/node_client.h"
#include "vaxo_server_plugins/google_drive/convert_fixtures.h"
#include "vaxo_server_plugins/google_drive/plugin_fixture.h"
#include "vaxo_server_plugins/handler/mcp/mcp_fastapi_handler.h"
#include "vaxo_web/server.h"

namespace {

using vaxo_core::Json;
using vaxo_test::google_drive::FakeDrive;

// Mounts the plug-in on the fixture's app, starts a real HTTP server for each test and drives it
// over loopback. One test goes through the SDK client to the MCP endpoint and compares a tool's
// answer with that of the matching route; the other writes its requests by hand, so that response
// headers can be checked as sent. Drive itself is the fixture's fake, so files and canned answers
// must be registered there before the request that needs them. The server must stop before the
// mounted plug-ins and the fixture's app go away.
class GoogleDriveServedTest : public vaxo_test::google_drive::GoogleDrivePluginFixture {
 protected:
  void SetUp() override {
    GoogleDrivePluginFixture::SetUp();
    auto schema =
        std::make_shared<vaxo_server_plugins::handler::auth::ApiKeyAuthenticationSchema>(host_.client_aware_service);
    // Mounting comes before start(), so the endpoint is in place when the first request arrives;
    // the returned handle is kept in mcp_ until the server is gone.
    mcp_ = vaxo_server_plugins::handler::mcp::mount_mcp_plugins(*app_, {plugin_}, host_, schema);
    vaxo_web::ServerOptions o;
    // Port 0 lets the system pick a free port, so parallel runs don't collide; requests take the
    // real number from server_->port().
    o.port = 0;
    o.io_threads = 1;
    o.workers = 2;
    server_ = std::make_unique<vaxo_web::Server>(app_, o);
    server_->start();
  }
  void TearDown() override {
    // The reverse of SetUp: serving ends first, so that no request is still running when the
    // mounted plug-ins and the fixture's state are released.
    server_->stop();
    server_.reset();
    mcp_.reset();
    GoogleDrivePluginFixture::TearDown();
  }

  // One POST over a fresh connection, answered as the server wrote it.
  web_test::HttpResponse raw_post(const std::string& path, const std::string& body) {
    web_test::Socket socket(server_->port());
    std::string request = "POST /connectors/google_drive" + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [name, value] : headers_.items()) request += name + ": " + value + "\r\n";
    // Content-Length counts bytes and must come from the same string that is appended: {"id":
    // "big-1"} gives 15.
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body;
    socket.send_all(request);
    std::string pending;
    return web_test::read_response(socket, pending);
  }

  std::shared_ptr<vaxo_server_plugins::handler::mcp::McpPlugins> mcp_;
  std::unique_ptr<vaxo_web::Server> server_;
};

TEST_F(GoogleDriveServedTest, SdkClientListsTheDriveToolsAndCallsOne) {
  VAXO_REQUIRE_NODE_CLIENT();
  const std::string url = "http://127.0.0.1:" + std::to_string(server_->port()) + "/google_drive/mcp";
  // A PDF to read as Markdown, through the tool and through the route.
  drive_.add(FakeDrive::file("conv-1", "Minutes.pdf", "application/pdf", "root", "2026-12-02T10:00:00.000Z"));
  // The canned operation is already done, so its downloadUri can be fetched at once; it leads back
  // to the fake server, where the next handler serves the PDF bytes.
  drive_.server.on("POST", "/drive/v3/files/conv-1/download",
                   vaxo_test::FakeResponse::json({{"name", "operations/1"},
                                                  {"done", true},
                                                  {"response", {{"downloadUri", drive_.server.url("/blob/conv-1")}}}}));
  drive_.server.on("GET", "/blob/conv-1",
                   vaxo_test::FakeResponse::text(vaxo_test::google_drive::make_pdf({"Minutes of the day"}), 200,
                                                 "application/pdf"));
  // All three calls wrap their arguments in one "request" object. Their order matters: the answers
  // are read below as r[0], r[1] and r[2].
  const Json calls = Json::array({{{"name", "google_drive_get_file"}, {"arguments", {{"request", {{"id", "txt-1"}}}}}},
                                  {{"name", "google_drive_list_permissions"},
                                   {"arguments", {{"request", {{"file_id", "no-such-file"}}}}}},
                                  {{"name", "google_drive_get_markdown_content"},
                                   {"arguments", {{"request", {{"id", "conv-1"}}}}}}});
  const Json out = vaxo_test::call_plugin_tools(url, {{"X-Api-Key", api_key_ + ":" + user_token_}}, calls);
  ASSERT_TRUE(out.is_object()) << out.dump();

  std::vector<std::string> tools;
  for (const auto& t : out["tools"]) {
    const std::string name = t["name"];
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // tools with other names stay out of the comparison.
    if (name.rfind("google_drive_", 0) == 0) tools.push_back(name);
  }
  std::vector<std::string> expected = {  // 16 tools
      "google_drive_search_files",      "google_drive_get_file",         "google_drive_create_folder",
      "google_drive_update_file",       "google_drive_update_folder",    "google_drive_copy_file",
      "google_drive_delete_file",       "google_drive_summarize_folder_files_by_type",
      "google_drive_summarize_total_files_by_type",                      "google_drive_recent_files",
      "google_drive_create_permission", "google_drive_list_permissions", "google_drive_get_permission",
      "google_drive_update_permission", "google_drive_delete_permission", "google_drive_get_markdown_content"};
  // Sorting both lists makes the check independent of the listing order, while a missing, extra or
  // repeated tool still fails it.
  std::sort(tools.begin(), tools.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(tools, expected);

  const Json& r = out["results"];
  ASSERT_EQ(r.size(), 3u) << out.dump();
  EXPECT_EQ(r[0]["isError"], false) << r[0].dump();
  EXPECT_EQ(r[0]["structuredContent"]["data"]["name"], "notes.txt") << r[0].dump();
  // The client sent its key in X-Api-Key; the latest request for txt-1 must carry the Drive
  // credential instead.
  EXPECT_EQ(drive_.calls("GET", "/drive/v3/files/txt-1").back().header("Authorization"), "Bearer drive-token");
  // Drive's refusal comes back as the tool's error answer.
  EXPECT_TRUE(r[1]["structuredContent"].contains("error")) << r[1].dump();
  // The tool answers the route's envelope: the name and the text, no meta.
  const auto routed = post("/get_markdown_content", Json{{"id", "conv-1"}});
  ASSERT_EQ(routed.status, 200) << routed.body;
  EXPECT_EQ(r[2]["structuredContent"], routed.json_body()) << r[2].dump();
  EXPECT_EQ(routed.json_body()["data"]["filename"], "Minutes.pdf");
  EXPECT_NE(routed.json_body()["data"]["markdown"].get<std::string>().find("Minutes of the day"), std::string::npos);
  EXPECT_TRUE(routed.json_body()["meta"].is_null());
}

// HTTP/1.1 frames a body by its length or by chunks, not both, so the large file must have
// Content-Length and no Transfer-Encoding. The empty file must arrive without a Content-Length.
TEST_F(GoogleDriveServedTest, AttachmentsCarryTheirLengthOrGoChunked) {
  drive_.add(FakeDrive::file("big-1", "big.bin", "application/octet-stream", "root", "2026-12-02T10:00:00.000Z"),
             std::string(200000, 'b'));
  drive_.add(FakeDrive::file("empty-1", "empty.txt", "text/plain", "root", "2026-12-02T10:00:00.000Z"), "");

  auto answer = raw_post("/download_file", R"({"id": "big-1"})");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.headers.get("content-length").value_or(""), "200000");
  EXPECT_EQ(answer.headers.get("transfer-encoding"), std::nullopt);
  EXPECT_EQ(answer.headers.get("content-disposition").value_or(""), "attachment; filename=\"big.bin\"");
  EXPECT_EQ(answer.body, std::string(200000, 'b'));

  answer = raw_post("/download_file", R"({"id": "empty-1"})");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.headers.get("content-length"), std::nullopt);
  EXPECT_EQ(answer.body, "");
}

}  // namespace
