// The Drive plug-in as the host makes it: its identity, scopes and client configuration, its
// route table (integration routes, then the Drive groups in order, no "/userinfo"), which routes
// are tools, and the credential its routes use.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vaxo_server_plugins/google/auth/auth.h"
#include "vaxo_server_plugins/google_drive/plugin_fixture.h"
#include "vaxo_server_plugins/handler/decorators.h"

namespace {

using vaxo_core::Json;
namespace drive = vaxo_server_plugins::google_drive;

class GoogleDrivePluginTest : public vaxo_test::google_drive::GoogleDrivePluginFixture {};

// The Drive routes in registration order; the two summaries stand between delete and recent.
const std::vector<std::string> kDrivePaths = {
    "/search_files",      "/get_file",          "/create_file",     "/create_folder",
    "/update_file",       "/update_folder",     "/copy_file",       "/delete_file",
    "/summarize_folder_files_by_type",          "/summarize_total_files_by_type",
    "/list_recent_files_from_yesterday",        "/create_permission", "/list_permissions",
    "/get_permission",    "/update_permission", "/delete_permission", "/download_file",
    "/get_markdown_content"};

// Pins what a user's consent and the token exchange depend on. The scope list is compared as a
// whole, so adding, dropping or reordering a scope fails here.
TEST_F(GoogleDrivePluginTest, IdentityScopesAndClientConfiguration) {
  EXPECT_EQ(plugin_->name(), "google_drive");
  EXPECT_EQ(plugin_->version(), "0.1.0");
  EXPECT_EQ(plugin_->description(), "Google Drive API plugin");
  EXPECT_EQ(plugin_->scope(),
            (std::vector<std::string>{"openid", "https://www.googleapis.com/auth/userinfo.email",
                                      "https://www.googleapis.com/auth/userinfo.profile",
                                      "https://www.googleapis.com/auth/drive",
                                      "https://www.googleapis.com/auth/drive.file",
                                      "https://www.googleapis.com/auth/drive.metadata.readonly"}));
  // Fatal, because the next lines read the "web" entry, which must be the sole one.
  ASSERT_EQ(plugin_->client_config.size(), 1u);
  std::vector<std::string> keys;
  // Collects the key names and leaves the values out, so the test does not depend on the
  // configured client id or secret.
  for (const auto& [key, value] : plugin_->client_config.at("web").items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"client_id", "client_secret", "auth_uri", "token_uri"}));
  EXPECT_EQ(plugin_->routes->integration_name(), "google_drive");
}

// Splits the route table at "/search_files": what stands before belongs to the integration routes,
// and the rest must equal kDrivePaths exactly, so a new Drive route has to be added to that list
// at its place.
TEST_F(GoogleDrivePluginTest, RouteTableToolsAndDescriptions) {
  const auto routes = plugin_->router->get_routes();
  std::vector<std::string> paths;
  for (const auto& r : routes) paths.push_back(r.path);
  // Must stop the test when the route is missing, since the position found next is used to slice
  // the table.
  ASSERT_NE(std::find(paths.begin(), paths.end(), "/search_files"), paths.end());
  // Kept as an index rather than an iterator because it is applied to both paths and routes, which
  // have the same order and length.
  const auto first_drive = std::find(paths.begin(), paths.end(), "/search_files") - paths.begin();
  // The integration routes come first; the Drive routes follow, all POST, in group order.
  std::vector<std::string> drive_paths(paths.begin() + first_drive, paths.end());
  EXPECT_EQ(drive_paths, kDrivePaths);
  EXPECT_EQ(std::find(paths.begin(), paths.end(), "/userinfo"), paths.end());
  // Zero would mean that no integration route was registered ahead of the Drive ones.
  EXPECT_GT(first_drive, 0);

  for (auto it = routes.begin() + first_drive; it != routes.end(); ++it) {
    SCOPED_TRACE(it->path);
    EXPECT_EQ(it->method, vaxo_server_plugins::handler::HttpMethod::POST);
    // The right side is true for "/download_file" alone, so this checks both directions: the
    // download is kept out of the tools and the other Drive routes stay in.
    EXPECT_EQ(vaxo_server_plugins::handler::is_excluded_from_mcp(*it->handler), it->path == "/download_file");
    EXPECT_FALSE(vaxo_server_plugins::handler::is_public(*it->handler));
    if (it->path == "/list_recent_files_from_yesterday") {
      // The handler's name is not derived from its path here, so renaming one does not rename the
      // other.
      EXPECT_EQ(it->handler->name(), "recent_files");
    }
  }
  // The path must exist in the table, as the search result is dereferenced directly.
  auto handler_of = [&](const std::string& path) {
    return std::find_if(routes.begin(), routes.end(), [&](const auto& r) { return r.path == path; })->handler;
  };
  // The match is exact down to the line breaks and the indentation, so reformatting a description
  // in the plug-in breaks it.
  EXPECT_EQ(handler_of("/search_files")->description(),
            "Search for files in Google Drive.\n\n            Args:\n                request: The request object.\n"
            "                http_headers: The HTTP headers.\n            ");
  EXPECT_EQ(handler_of("/update_file")->description(),
            "Update a file in Google Drive.\n\n            Please use multipart/form-data for the request body.\n\n"
            "            Args:\n                request: The request object.\n"
            "                http_headers: The HTTP headers.\n            ");
  EXPECT_EQ(handler_of("/get_markdown_content")->description(),
            "Convert a Google Drive file to Markdown.\n\n            Args:\n"
            "                request: Request model containing file id and options.\n"
            "                http_headers: HTTP headers for auth.\n\n            Returns:\n"
            "                Dict with filename and markdown content.\n            ");
}

// Whose token reaches Drive: the master key's default credential, the caller's Drive
// integration (named or default), never an integration of another Google plug-in.
TEST_F(GoogleDrivePluginTest, CredentialComesFromTheDriveIntegration) {
  // Stored after the fixture's own integration, yet the first call below still gets drive-token: a
  // later integration does not take over as the default.
  store("other@example.com", stored_token("other-token"), "google_drive");
  store("plain@example.com", stored_token("plain-token"), "google");
  // With no accepted token set, the fake lets the different tokens below through, and the test
  // judges them by the Authorization header instead.
  drive_.accepted_token.clear();
  // Calls pile up during the test, so the last one is the latest. With none recorded the result is
  // an empty string, which matches no expected "Bearer ..." value.
  auto token_sent = [&]() {
    const auto calls = drive_.calls("GET", "/drive/v3/files/txt-1");
    return calls.empty() ? std::string() : calls.back().header("Authorization");
  };

  EXPECT_EQ(post("/get_file", Json{{"id", "txt-1"}}).status, 200);
  EXPECT_EQ(token_sent(), "Bearer drive-token");

  // A copy, so the integration header set here does not leak into headers_.
  auto named = headers_;
  named.set("x-vaxo-integration", "other@example.com");
  EXPECT_EQ(client_->post("/connectors/google_drive/get_file", Json{{"id", "txt-1"}}, named).status, 200);
  EXPECT_EQ(token_sent(), "Bearer other-token");

  // This integration exists for the same user but was stored under "google", so the lookup must
  // answer 404 rather than borrow its token.
  named.set("x-vaxo-integration", "plain@example.com");
  const auto foreign = client_->post("/connectors/google_drive/get_file", Json{{"id", "txt-1"}}, named);
  EXPECT_EQ(foreign.status, 404);
  EXPECT_NE(foreign.body.find("found on google_drive"), std::string::npos) << foreign.body;

  // Sets the default credential that the master key request uses; that request carries the key
  // alone, with neither the user's headers nor an integration name.
  plugin_->with_authentication_scheme(drive_.credentials("master-token", config_));
  vaxo_web::Headers master;
  master.set("X-Api-Key", vaxo_test::google::kMasterKey);
  EXPECT_EQ(client_->post("/connectors/google_drive/get_file", Json{{"id", "txt-1"}}, master).status, 200);
  EXPECT_EQ(token_sent(), "Bearer master-token");
}

}  // namespace
