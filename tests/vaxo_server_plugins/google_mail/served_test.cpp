// The mail plug-in served by a real HTTP server, as `vaxo serve` serves it: the MCP SDK client
// lists its tools (every route but the attachment download; the compose tools without
// attachments) and calls one.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/node_client.h"
#include "vaxo_server_plugins/google_mail/plugin_fixture.h"
#include "vaxo_server_plugins/handler/mcp/mcp_fastapi_handler.h"
#include "vaxo_web/server.h"

namespace {

using vaxo_core::Json;

// Serves the base fixture's app over a real socket for each test. The plug-in is mounted as MCP
// tools before the server starts, so a client that connects finds them already there.
class GoogleMailServedTest : public vaxo_test::google_mail::GoogleMailPluginFixture {
 protected:
  void SetUp() override {
    // app_, plugin_ and host_ are inherited, so the base set-up runs before the lines below read
    // them.
    GoogleMailPluginFixture::SetUp();
    auto schema =
        std::make_shared<vaxo_server_plugins::handler::auth::ApiKeyAuthenticationSchema>(host_.client_aware_service);
    mcp_ = vaxo_server_plugins::handler::mcp::mount_mcp_plugins(*app_, {plugin_}, host_, schema);
    vaxo_web::ServerOptions o;
    // Port 0 lets the operating system pick a free port; the test asks port() for the real one
    // once the server has started.
    o.port = 0;
    o.io_threads = 1;
    o.workers = 2;
    server_ = std::make_unique<vaxo_web::Server>(app_, o);
    server_->start();
  }
  void TearDown() override {
    // Undoes SetUp in reverse: the server stops before the mounted plug-ins and the base fixture
    // go away beneath it.
    server_->stop();
    server_.reset();
    mcp_.reset();
    GoogleMailPluginFixture::TearDown();
  }

  std::shared_ptr<vaxo_server_plugins::handler::mcp::McpPlugins> mcp_;
  std::unique_ptr<vaxo_web::Server> server_;
};

TEST_F(GoogleMailServedTest, SdkClientListsTheMailToolsAndCallsOne) {
  VAXO_REQUIRE_NODE_CLIENT();
  const std::string url = "http://127.0.0.1:" + std::to_string(server_->port()) + "/google_mail/mcp";
  // The second call names a label the mailbox does not hold, so one run gives a success and a
  // refusal, in that order.
  const Json calls = Json::array({{{"name", "google_mail_list_labels"}, {"arguments", Json::object()}},
                                  {{"name", "google_mail_get_label_details"},
                                   {"arguments", {{"request", {{"label_id", "Label_404"}}}}}}});
  const Json out = vaxo_test::call_plugin_tools(url, {{"X-Api-Key", api_key_ + ":" + user_token_}}, calls);
  ASSERT_TRUE(out.is_object()) << out.dump();

  std::vector<std::string> tools;
  Json send_schema;
  for (const auto& t : out["tools"]) {
    const std::string name = t["name"];
    // rfind with position 0 matches just at the start, so this is a prefix test; tools under other
    // names are left out of the comparison.
    if (name.rfind("google_mail_", 0) == 0) tools.push_back(name);
    if (name == "google_mail_send_email") send_schema = t["inputSchema"];
  }
  std::vector<std::string> expected = {
      "google_mail_create_draft",    "google_mail_list_drafts",       "google_mail_send_draft",
      "google_mail_get_draft",       "google_mail_modify_draft",      "google_mail_list_labels",
      "google_mail_label_stats",     "google_mail_get_label_details", "google_mail_create_labels",
      "google_mail_modify_labels",   "google_mail_delete_labels",     "google_mail_send_email",
      "google_mail_list_emails",     "google_mail_get_email_details", "google_mail_modify_email",
      "google_mail_delete_email",    "google_mail_trash_email",       "google_mail_untrash_email",
      "google_mail_list_threads",    "google_mail_thread_details",    "google_mail_modify_thread",
      "google_mail_get_auto_reply",  "google_mail_set_auto_reply",    "google_mail_userinfo"};
  // Sorting both sides makes the listing order irrelevant, while a missing, extra or repeated tool
  // still fails.
  std::sort(tools.begin(), tools.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(tools, expected);
  // Over MCP a message is composed without attachments.
  const std::string schema_text = send_schema.dump();
  // The dumped text shows a field at whatever depth it sits. Had the tool been missing, the schema
  // would dump as "null" and this check would fail, so the next one cannot pass by accident.
  EXPECT_NE(schema_text.find("mail_to"), std::string::npos) << schema_text;
  EXPECT_EQ(schema_text.find("mail_attachments"), std::string::npos) << schema_text;

  const Json& r = out["results"];
  ASSERT_EQ(r.size(), 2u) << out.dump();
  EXPECT_EQ(r[0]["isError"], false) << r[0].dump();
  EXPECT_TRUE(r[0]["structuredContent"]["data"]["labels"].is_array()) << r[0].dump();
  // Gmail must see the user's mail token, not the X-Api-Key value the client sent.
  EXPECT_EQ(gmail_.calls("GET", "/gmail/v1/users/me/labels").back().header("Authorization"), "Bearer mail-token");
  // Gmail's refusal comes back as the tool's error answer.
  EXPECT_TRUE(r[1]["structuredContent"].contains("error")) << r[1].dump();
}

}  // namespace
