// The `vaxo` program end to end: a client and a user made with `vaxo admin`, then a real
// `vaxo serve` with embedded defaults answering a plug-in route over HTTP and its MCP tools to
// the official MCP TypeScript SDK client, and stopping cleanly on SIGTERM; then two `vaxo serve`
// processes sharing PostgreSQL and Redis, as behind a load balancer.
#include <gtest/gtest.h>
#include <map>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include <hiredis/hiredis.h>
#include <soci/soci.h>

#include "support/fake_server.h"
#include "support/listening.h"
#include "vaxo_server_plugins/acidev/fake_acidev.h"
#include "vaxo_server_plugins/google/fake_google.h"
#include "vaxo_server_plugins/google_drive/summary_fixture.h"
#include "vaxo_server_plugins/google_mail/fake_gmail.h"
#include "support/node_client.h"
#include "support/process_end.h"
#include "support/redis_keys.h"
#include "support/silent_port.h"
#include "support/tcp_proxy.h"
#include "support/services.h"
#include "vaxo_core/config_service.h"
#include "vaxo_core/crypto.h"
#include "vaxo_core/in_process_cache.h"
#include "vaxo_core/database.h"
#include "vaxo_http/client.h"
#include "vaxo_http/url.h"
#include "vaxo_tasks/task_app.h"

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

std::string vaxo_binary() { return (std::filesystem::path(vaxo_test::bin_dir()) / "vaxo" / "vaxo").string(); }

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

using Settings = std::vector<std::pair<std::string, std::string>>;

// "NAME=value ..." in front of a shell command.
std::string with_settings(const Settings& settings) {
  std::string out;
  for (const auto& [name, value] : settings) out += name + "=" + vaxo_test::shell_quote(value) + " ";
  return out;
}

// Waits up to `within` for the child `pid` to end and gives its exit status (-1 for a death by
// signal or when it had not ended); `reaped` is set once it is collected.
int wait_for_exit(pid_t pid, std::chrono::seconds within, bool& reaped) {
  for (auto until = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < until;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      reaped = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(50ms);
  }
  return -1;
}

// A `vaxo serve` child process with its output in a file; stopped with SIGTERM. Runs with
// embedded defaults unless `settings` name a store or a cache.
class ServeProcess {
 public:
  ServeProcess(const std::filesystem::path& data_dir, const std::filesystem::path& log, const Settings& settings = {})
      : log_(log) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string data = data_dir.string();
      FILE* out = std::freopen(log.c_str(), "w", stdout);
      if (out == nullptr || ::dup2(::fileno(stdout), STDERR_FILENO) < 0) ::_exit(126);
      ::unsetenv("GOOGLE_CLIENT_ID");
      ::unsetenv("VAXO_REDIS_URL");
      ::unsetenv("VAXO_DATABASE_URL");
      for (const auto& [name, value] : settings) ::setenv(name.c_str(), value.c_str(), 1);
      const std::string binary = vaxo_binary();
      ::execl(binary.c_str(), binary.c_str(), "serve", "--port", "0", "--data-dir", data.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~ServeProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The port from the "listening" line, or 0 when the server did not come up in time.
  int wait_for_port() const { return vaxo_test::wait_for_listening_port(pid_, log_, 20s); }
  // SIGTERM, then the exit status (-1 when it did not stop within 15 s).
  int terminate() {
    ::kill(pid_, SIGTERM);
    return wait_exit(15s);
  }
  // The exit status once it has ended (-1 when it had not within `within`).
  int wait_exit(std::chrono::seconds within) { return wait_for_exit(pid_, within, reaped_); }
  pid_t pid() const { return pid_; }
  std::string output() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// A client made with `vaxo admin create-client` and a token of its user from `create-user`:
// (API key, user token); a failed command is a test failure and gives empty texts.
std::pair<std::string, std::string> admin_credentials(const std::filesystem::path& data, const Settings& settings = {}) {
  const std::string vaxo = with_settings(settings) + vaxo_test::shell_quote(vaxo_binary());
  const std::string data_arg = " --data-dir " + vaxo_test::shell_quote(data.string());
  auto [client_status, client_out] = vaxo_test::run_command(vaxo + " admin create-client agents" + data_arg);
  EXPECT_EQ(client_status, 0) << client_out;
  if (client_status != 0) return {};
  const std::string api_key = first_line(client_out);
  auto [user_status, user_out] =
      vaxo_test::run_command(vaxo + " admin create-user --api-key " + api_key + " ann@example.com" + data_arg);
  EXPECT_EQ(user_status, 0) << user_out;
  if (user_status != 0) return {};
  return {api_key, first_line(user_out)};
}

// A temporary folder with admin-made credentials in its data folder and a `vaxo serve` on it;
// the folder is removed at the end.
class ServedProgram {
 public:
  explicit ServedProgram(const Settings& settings = {}) {
    std::string pattern = (std::filesystem::temp_directory_path() / "vaxo-serve-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    std::tie(api_key, token) = admin_credentials(dir_ / "var", settings);
    if (token.empty()) return;
    serve.emplace(dir_ / "var", dir_ / "serve.log", settings);
    if (const int port = serve->wait_for_port(); port > 0) base = "http://127.0.0.1:" + std::to_string(port);
  }
  ~ServedProgram() {
    serve.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Empty when the credentials or the server could not be made.
  bool ready() const { return !base.empty(); }
  vaxo_http::Options credentials() const {
    vaxo_http::Options options;
    options.header("X-Api-Key", api_key).bearer_auth(token);
    return options;
  }

  std::string api_key, token, base;
  std::optional<ServeProcess> serve;

 private:
  std::filesystem::path dir_;
};

TEST(VaxoServe, AdminMadeCredentialsWorkOverHttpAndMcpThenStopsOnSigterm) {
  VAXO_REQUIRE_NODE_CLIENT();
  ASSERT_TRUE(std::filesystem::exists(vaxo_binary())) << vaxo_binary();
  ServedProgram program;
  ASSERT_TRUE(program.ready()) << (program.serve ? program.serve->output() : "no credentials");
  const std::string& base = program.base;
  ServeProcess& serve = *program.serve;

  // An HTTP route of a plug-in with the platform credentials, and without them.
  vaxo_http::Client http;
  auto exists = http.get(base + "/connectors/sql/integration-exists", program.credentials());
  EXPECT_EQ(exists.status, 200) << exists.body;
  EXPECT_EQ(exists.json(), Json::parse(R"({"data":{"has_integration":false},"meta":null})")) << exists.body;
  EXPECT_EQ(http.get(base + "/connectors/sql/integration-exists").status, 401);

  // The same plug-in's MCP tools, with the colon-joined key.
  Json out = vaxo_test::call_plugin_tools(
      base + "/sql/mcp", {{"X-Api-Key", program.api_key + ":" + program.token}},
      Json::array({{{"name", "check_user_has_sql_integration"}, {"arguments", Json::object()}},
                   {{"name", "sql_query"}, {"arguments", {{"request", {{"query", "SELECT 1"}}}}}}}));
  ASSERT_TRUE(out.is_object()) << serve.output();
  EXPECT_EQ(out["serverVersion"]["name"], "vaxo_sql");
  EXPECT_EQ(out["results"][0]["content"][0]["text"], "false") << out.dump();
  EXPECT_EQ(out["results"][1]["structuredContent"]["error"],
            "Integration does not exist: No DEFAULT account found on sql. Please integrate first.")
      << out.dump();

  EXPECT_EQ(serve.terminate(), 0) << serve.output();
  const std::string log = serve.output();
  EXPECT_NE(log.find("Vaxo stopped"), std::string::npos) << log;
  EXPECT_EQ(log.find(program.token), std::string::npos) << "the user token was logged";
}

// The GitHub plug-in as the program serves it: its routes under /connectors/github/ (the
// integration routes, the route groups and the master-key-only administrative route) and its
// tools at /github/mcp, the administrative route and the background searches being no tools.
TEST(VaxoServe, ServesTheGithubPlugin) {
  VAXO_REQUIRE_NODE_CLIENT();
  ASSERT_TRUE(std::filesystem::exists(vaxo_binary())) << vaxo_binary();
  ServedProgram program;
  ASSERT_TRUE(program.ready()) << (program.serve ? program.serve->output() : "no credentials");
  const std::string& base = program.base;
  vaxo_http::Client http;

  const Json paths = http.get(base + "/openapi.json").json()["paths"];
  for (const char* path : {"/connectors/github/integrations", "/connectors/github/integrations/{user_identifier}",
                           "/connectors/github/integration-exists", "/connectors/github/auth-schema",
                           "/connectors/github/success-authorize-callback",
                           "/connectors/github/admin/revoke_integrations", "/connectors/github/search_issues",
                           "/connectors/github/search_pull_requests"})
    EXPECT_TRUE(paths.contains(path)) << path;
  std::size_t github_operations = 0;  // 7 integration routes, 28 route-group routes, the admin route
  for (const auto& [path, operations] : paths.items())
    if (path.rfind("/connectors/github/", 0) == 0) github_operations += operations.size();
  EXPECT_EQ(github_operations, 36u);
  auto exists = http.get(base + "/connectors/github/integration-exists", program.credentials());
  EXPECT_EQ(exists.json(), Json::parse(R"({"data":{"has_integration":false},"meta":null})")) << exists.body;
  auto admin = http.post(base + "/connectors/github/admin/revoke_integrations", Json::object(), program.credentials());
  EXPECT_EQ(admin.status, 401) << admin.body;

  Json out = vaxo_test::call_plugin_tools(base + "/github/mcp", {{"X-Api-Key", program.api_key + ":" + program.token}},
                                          Json::array({{{"name", "check_user_has_github_integration"},
                                                        {"arguments", Json::object()}},
                                                       {{"name", "github_list_issues"},
                                                        {"arguments", {{"request", {{"owner", "acme"}, {"repo", "api"}}}}}}}));
  ASSERT_TRUE(out.is_object()) << program.serve->output();
  // A GitHub tool asks for the caller's credential first: without an integration, its error.
  EXPECT_NE(out["results"][1]["structuredContent"]["error"].dump().find("Integration does not exist"), std::string::npos)
      << out.dump();
  for (const auto& tool : out["tools"]) {
    if (tool["name"] == "github_list_issues") {
      EXPECT_EQ(tool["description"],
                "List all issues in the repository.\n\n            Args:\n                request: The request object.\n"
                "                http_headers: The HTTP headers object.\n            ");
    }
  }
  // The two integration tools and one tool per GitHub route, named after its handler; the four
  // background routes and the administrative route are no tools.
  std::vector<std::string> tools;
  for (const auto& tool : out["tools"]) tools.push_back(tool["name"]);
  std::sort(tools.begin(), tools.end());
  EXPECT_EQ(tools, (std::vector<std::string>{
                                             "check_user_has_github_integration",
                                             "github_add_issue_comment",
                                             "github_add_project_item",
                                             "github_create_issue_handler",
                                             "github_get_all_contributor_commit_activities",
                                             "github_get_collaborators",
                                             "github_get_commit_activity",
                                             "github_get_commits",
                                             "github_get_contributors",
                                             "github_get_issue_handler",
                                             "github_get_languages",
                                             "github_get_project_item",
                                             "github_get_pull",
                                             "github_get_releases",
                                             "github_get_user_contribution_statistics",
                                             "github_get_weekly_commit_counts",
                                             "github_github_search_issue",
                                             "github_github_search_pr",
                                             "github_list_issues",
                                             "github_list_issues_comments",
                                             "github_list_project_fields_route",
                                             "github_list_projects",
                                             "github_list_pull_requests",
                                             "github_search_contributions",
                                             "github_update_project_item",
                                             "initiate_github_integration"}));
  EXPECT_EQ(out["results"][0]["content"][0]["text"], "false") << out.dump();
  EXPECT_EQ(program.serve->terminate(), 0) << program.serve->output();
}

// The Google plug-in as the program serves it, Google faked on loopback: a whole connection
// (start, the state of the authorization URL, Google's return with a code, the redirect to the
// caller with the account's e-mail), then the stored token serving POST /userinfo, and the
// plug-in's tools at /google/mcp.
TEST(VaxoServe, ServesTheGooglePluginAndConnectsAnAccount) {
  VAXO_REQUIRE_NODE_CLIENT();
  ASSERT_TRUE(std::filesystem::exists(vaxo_binary())) << vaxo_binary();
  vaxo_test::FakeServer google;
  google.on("POST", "/token",
            vaxo_test::FakeResponse::json(
                {{"access_token", "ya29.served"}, {"expires_in", 3599}, {"refresh_token", "1//served"}}));
  google.on("GET", "/oauth2/v2/userinfo",
            vaxo_test::FakeResponse::json({{"id", "7"}, {"email", "ann.g@example.com"}, {"name", "Ann"}}));
  ServedProgram program({{"VAXO_API_URL", "https://vaxo.example.com"},
                         {"GOOGLE_CLIENT_ID", "cid"},
                         {"GOOGLE_CLIENT_SECRET", "google-served-secret"},
                         {"GOOGLE_AUTH_URI", google.url("/o/oauth2/auth")},
                         {"GOOGLE_TOKEN_URI", google.url("/token")},
                         {"GOOGLE_OAUTH2_API_BASE_URL", google.url("/oauth2/v2")}});
  ASSERT_TRUE(program.ready()) << (program.serve ? program.serve->output() : "no credentials");
  const std::string& base = program.base;
  vaxo_http::Client http;

  auto started = http.post(base + "/connectors/google/integrations",
                           Json{{"auth_type", "oauth2"}, {"callback_url", "https://app.example.com/back"}},
                           program.credentials());
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string url = started.json()["data"]["url"].get<std::string>();
  ASSERT_EQ(url.rfind(google.url("/o/oauth2/auth?"), 0), 0u) << url;
  std::string state;
  for (const auto& [k, v] : vaxo_http::parse_query(url.substr(url.find('?') + 1)))
    if (k == "state") state = v;
  ASSERT_FALSE(state.empty()) << url;

  auto back = http.get(base + "/connectors/google/success-authorize-callback?code=4%2Fcode&state=" +
                       vaxo_http::url_encode(state));
  ASSERT_EQ(back.status, 307) << back.body;
  EXPECT_EQ(back.header("Location"), "https://app.example.com/back?user_identifier=ann.g%40example.com");
  ASSERT_EQ(google.requests_to("/token").size(), 1u);
  EXPECT_EQ(google.requests_to("/token")[0].form().at("redirect_uri"),
            "https://vaxo.example.com/connectors/google/success-authorize-callback");

  // The stored token text gives the caller's credential.
  auto userinfo = http.post(base + "/connectors/google/userinfo", Json::object(), program.credentials());
  ASSERT_EQ(userinfo.status, 200) << userinfo.body;
  EXPECT_EQ(userinfo.json()["data"]["email"], "ann.g@example.com");
  EXPECT_EQ(google.requests_to("/oauth2/v2/userinfo").back().header("Authorization"), "Bearer ya29.served");

  Json out = vaxo_test::call_plugin_tools(base + "/google/mcp", {{"X-Api-Key", program.api_key + ":" + program.token}},
                                          Json::array({{{"name", "check_user_has_google_integration"},
                                                        {"arguments", Json::object()}},
                                                       {{"name", "google_userinfo"}, {"arguments", Json::object()}}}));
  ASSERT_TRUE(out.is_object()) << program.serve->output();
  std::vector<std::string> tools;
  for (const auto& tool : out["tools"]) {
    tools.push_back(tool["name"]);
    if (tool["name"] == "google_userinfo") {
      EXPECT_EQ(tool["description"],
                "Get user information from Google OAuth2 API.\n\nArgs:\n    http_headers: The HTTP headers object.");
    }
  }
  std::sort(tools.begin(), tools.end());
  EXPECT_EQ(tools, (std::vector<std::string>{"check_user_has_google_integration", "google_userinfo",
                                             "initiate_google_integration"}));
  EXPECT_EQ(out["results"][0]["content"][0]["text"], "true") << out.dump();
  EXPECT_NE(out["results"][1].dump().find("ann.g@example.com"), std::string::npos) << out.dump();

  EXPECT_EQ(program.serve->terminate(), 0) << program.serve->output();
  const std::string log = program.serve->output();
  for (const char* secret : {"ya29.served", "1//served", "google-served-secret"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " was logged";
}

// The Gmail plug-in as the program serves it, Google and Gmail faked on loopback: an account
// connected through its OAuth2 routes, POST /send_email as a multipart form with an attachment,
// and the mail tools at /google_mail/mcp (every route but the attachment download).
TEST(VaxoServe, ServesTheGmailPlugin) {
  VAXO_REQUIRE_NODE_CLIENT();
  ASSERT_TRUE(std::filesystem::exists(vaxo_binary())) << vaxo_binary();
  vaxo_test::FakeServer google;
  google.on("POST", "/token",
            vaxo_test::FakeResponse::json(
                {{"access_token", "ya29.mail"}, {"expires_in", 3599}, {"refresh_token", "1//mail"}}));
  google.on("GET", "/oauth2/v2/userinfo", vaxo_test::FakeResponse::json({{"id", "8"}, {"email", "mia@example.com"}}));
  google.on("GET", "/gmail/v1/users/me/labels",
            vaxo_test::FakeResponse::json({{"labels", Json::array({{{"id", "INBOX"}, {"name", "INBOX"}}})}}));
  google.on("POST", "/gmail/v1/users/me/messages/send",
            vaxo_test::FakeResponse::json({{"id", "m-1"}, {"threadId", "t-1"}, {"labelIds", {"SENT"}}}));
  ServedProgram program({{"VAXO_API_URL", "https://vaxo.example.com"},
                         {"GOOGLE_CLIENT_ID", "cid"},
                         {"GOOGLE_CLIENT_SECRET", "google-mail-secret"},
                         {"GOOGLE_AUTH_URI", google.url("/o/oauth2/auth")},
                         {"GOOGLE_TOKEN_URI", google.url("/token")},
                         {"GOOGLE_OAUTH2_API_BASE_URL", google.url("/oauth2/v2")},
                         {"GOOGLE_GMAIL_API_BASE_URL", google.base_url()}});
  ASSERT_TRUE(program.ready()) << (program.serve ? program.serve->output() : "no credentials");
  const std::string& base = program.base;
  vaxo_http::Client http;

  auto started = http.post(base + "/connectors/google_mail/integrations",
                           Json{{"auth_type", "oauth2"}, {"callback_url", "https://app.example.com/back"}},
                           program.credentials());
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string url = started.json()["data"]["url"].get<std::string>();
  std::string state;
  for (const auto& [k, v] : vaxo_http::parse_query(url.substr(url.find('?') + 1)))
    if (k == "state") state = v;
  auto back = http.get(base + "/connectors/google_mail/success-authorize-callback?code=4%2Fcode&state=" +
                       vaxo_http::url_encode(state));
  ASSERT_EQ(back.status, 307) << back.body;

  const std::string form =
      "--b0\r\nContent-Disposition: form-data; name=\"mail_to\"\r\n\r\nbob@example.com\r\n"
      "--b0\r\nContent-Disposition: form-data; name=\"mail_subject\"\r\n\r\nReport\r\n"
      "--b0\r\nContent-Disposition: form-data; name=\"mail_attachments\"; filename=\"report.pdf\"\r\n"
      "Content-Type: application/pdf\r\n\r\n%PDF-1.4 served\r\n--b0--\r\n";
  auto sent = http.post(base + "/connectors/google_mail/send_email",
                        vaxo_http::Body::raw(form, "multipart/form-data; boundary=b0"), program.credentials());
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(sent.json()["data"], (Json{{"id", "m-1"}, {"thread_id", "t-1"}, {"label_ids", {"SENT"}}}));
  const auto sends = google.requests_to("/gmail/v1/users/me/messages/send");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].header("Authorization"), "Bearer ya29.mail");
  const std::string mime = vaxo_core::base64url_decode(sends[0].json().at("raw").get<std::string>());
  EXPECT_NE(mime.find("filename=\"report.pdf\""), std::string::npos) << mime;

  Json out = vaxo_test::call_plugin_tools(base + "/google_mail/mcp",
                                          {{"X-Api-Key", program.api_key + ":" + program.token}},
                                          Json::array({{{"name", "google_mail_list_labels"}, {"arguments", Json::object()}}}));
  ASSERT_TRUE(out.is_object()) << program.serve->output();
  std::vector<std::string> mail_tools;
  for (const auto& tool : out["tools"]) {
    const std::string name = tool["name"];
    if (name.rfind("google_mail_", 0) == 0) mail_tools.push_back(name);
  }
  EXPECT_EQ(mail_tools.size(), 24u);  // 23 mail routes and "/userinfo"
  EXPECT_EQ(std::find(mail_tools.begin(), mail_tools.end(), "google_mail_get_attachment"), mail_tools.end());
  EXPECT_EQ(out["results"][0]["structuredContent"]["data"]["labels"][0]["id"], "INBOX") << out.dump();

  EXPECT_EQ(program.serve->terminate(), 0) << program.serve->output();
  const std::string log = program.serve->output();
  for (const char* secret : {"ya29.mail", "1//mail", "google-mail-secret"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " was logged";
}

// The directory-groups plug-in as the program serves it, Google faked on loopback: POST
// /list_groups with the service account (JWT grant, then the Directory API) over HTTP, and the
// tool google_admin_list_groups at /google_admin/mcp.
TEST(VaxoServe, ServesTheGoogleAdminGroupListing) {
  VAXO_REQUIRE_NODE_CLIENT();
  ASSERT_TRUE(std::filesystem::exists(vaxo_binary())) << vaxo_binary();
  vaxo_test::FakeServer google;
  google.on("POST", "/sa-token", [](const vaxo_test::RecordedRequest& r) {
    const auto jwt = vaxo_test::google::verify_jwt(r.form().at("assertion"));
    if (!jwt.valid) return vaxo_test::google::invalid_grant();
    return vaxo_test::google::token_answer("sa-served-" + jwt.claims.value("sub", std::string()));
  });
  google.on("GET", "/admin/directory/v1/groups",
            vaxo_test::FakeResponse::json({{"groups", Json::array({{{"id", "g1"}, {"directMembersCount", "2"}}})},
                                           {"nextPageToken", "p2"}}));
  ServedProgram program(
      {{"GOOGLE_SERVICE_ACCOUNT_CREDENTIAL", vaxo_test::google::service_account_key(google.url("/sa-token")).dump()},
       {"GOOGLE_SERVICE_ACCOUNT_SUBJECT", "admin@example.com"},
       {"GOOGLE_ADMIN_DIRECTORY_API_BASE_URL", google.url("/admin/directory/v1")}});
  ASSERT_TRUE(program.ready()) << (program.serve ? program.serve->output() : "no credentials");
  vaxo_http::Client http;

  auto listed = http.post(program.base + "/connectors/google_admin/list_groups", Json{{"email", "ann@example.com"}},
                          program.credentials());
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.json(), (Json{{"data", Json::array({{{"id", "g1"}, {"direct_members_count", "2"}}})},
                                 {"meta", {{"has_next", true}, {"forwards_cursor", "p2"}}}}));
  ASSERT_EQ(google.requests_to("/admin/directory/v1/groups").size(), 1u);
  EXPECT_EQ(google.requests_to("/admin/directory/v1/groups")[0].header("Authorization"),
            "Bearer sa-served-admin@example.com");

  Json out = vaxo_test::call_plugin_tools(
      program.base + "/google_admin/mcp", {{"X-Api-Key", program.api_key + ":" + program.token}},
      Json::array({{{"name", "google_admin_list_groups"},
                    {"arguments", {{"request", {{"email", "ann@example.com"}, {"cursor", "p2"}}}}}}}));
  ASSERT_TRUE(out.is_object()) << program.serve->output();
  std::vector<std::string> tools;
  for (const auto& tool : out["tools"]) {
    tools.push_back(tool["name"]);
    if (tool["name"] == "google_admin_list_groups") {
      EXPECT_EQ(tool["description"],
                "List groups in a Google Admin SDK.\n\nArgs:\n    request: The request object.\n    http_headers: The "
                "HTTP headers.\n\nReturns:\n    The list of groups.");
    }
  }
  EXPECT_NE(std::find(tools.begin(), tools.end(), "google_admin_list_groups"), tools.end()) << out.dump();
  EXPECT_NE(out["results"][0].dump().find("direct_members_count"), std::string::npos) << out.dump();
  const auto calls = google.requests_to("/admin/directory/v1/groups");
  ASSERT_EQ(calls.size(), 2u) << out.dump();
  EXPECT_EQ(calls[1].query.at("pageToken"), "p2");

  EXPECT_EQ(program.serve->terminate(), 0) << program.serve->output();
  const std::string log = program.serve->output();
  for (const char* secret : {"sa-served-", "PRIVATE KEY"}) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// The Drive plug-in as the program serves it, Google and Drive faked on loopback: an account
// connected through the OAuth2 routes with the six scopes, then a search over HTTP with that
// account's token, and the Drive tools at /google_drive/mcp (neither create_file nor
// download_file among them).
TEST(VaxoServe, ServesTheDrivePlugin) {
  VAXO_REQUIRE_NODE_CLIENT();
  ASSERT_TRUE(std::filesystem::exists(vaxo_binary())) << vaxo_binary();
  vaxo_test::FakeServer google;
  google.on("POST", "/token",
            vaxo_test::FakeResponse::json(
                {{"access_token", "ya29.drive"}, {"expires_in", 3599}, {"refresh_token", "1//drive"}}));
  google.on("GET", "/oauth2/v2/userinfo", vaxo_test::FakeResponse::json({{"id", "8"}, {"email", "dee@example.com"}}));
  google.on("GET", "/drive/v3/files",
            vaxo_test::FakeResponse::json({{"kind", "drive#fileList"},
                                           {"nextPageToken", "next-1"},
                                           {"files", Json::array({{{"id", "f1"}, {"name", "a.txt"}}})}}));
  ServedProgram program({{"VAXO_API_URL", "https://vaxo.example.com"},
                         {"GOOGLE_CLIENT_ID", "cid"},
                         {"GOOGLE_CLIENT_SECRET", "google-drive-secret"},
                         {"GOOGLE_AUTH_URI", google.url("/o/oauth2/auth")},
                         {"GOOGLE_TOKEN_URI", google.url("/token")},
                         {"GOOGLE_OAUTH2_API_BASE_URL", google.url("/oauth2/v2")},
                         {"GOOGLE_DRIVE_API_BASE_URL", google.base_url()},
                         {"GOOGLE_DRIVE_UPLOAD_BASE_URL", google.base_url()}});
  ASSERT_TRUE(program.ready()) << (program.serve ? program.serve->output() : "no credentials");
  vaxo_http::Client http;

  auto started = http.post(program.base + "/connectors/google_drive/integrations",
                           Json{{"auth_type", "oauth2"}, {"callback_url", "https://app.example.com/back"}},
                           program.credentials());
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string url = started.json()["data"]["url"].get<std::string>();
  std::string state, scope, redirect_uri;
  for (const auto& [k, v] : vaxo_http::parse_query(url.substr(url.find('?') + 1))) {
    if (k == "state") state = v;
    if (k == "scope") scope = v;
    if (k == "redirect_uri") redirect_uri = v;
  }
  EXPECT_EQ(scope,
            "openid https://www.googleapis.com/auth/userinfo.email https://www.googleapis.com/auth/userinfo.profile "
            "https://www.googleapis.com/auth/drive https://www.googleapis.com/auth/drive.file "
            "https://www.googleapis.com/auth/drive.metadata.readonly");
  EXPECT_EQ(redirect_uri, "https://vaxo.example.com/connectors/google_drive/success-authorize-callback");
  auto back = http.get(program.base + "/connectors/google_drive/success-authorize-callback?code=4%2Fcode&state=" +
                       vaxo_http::url_encode(state));
  ASSERT_EQ(back.status, 307) << back.body;

  auto found = http.post(program.base + "/connectors/google_drive/search_files", Json{{"query", "name = 'a.txt'"}},
                         program.credentials());
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_EQ(found.json(), (Json{{"data", Json::array({{{"id", "f1"}, {"name", "a.txt"}}})},
                                {"meta", {{"has_next", true}, {"forwards_cursor", "next-1"}}}}));
  ASSERT_EQ(google.requests_to("/drive/v3/files").size(), 1u);
  EXPECT_EQ(google.requests_to("/drive/v3/files")[0].header("Authorization"), "Bearer ya29.drive");
  EXPECT_EQ(google.requests_to("/drive/v3/files")[0].query.at("q"), "name = 'a.txt'");

  Json out = vaxo_test::call_plugin_tools(
      program.base + "/google_drive/mcp", {{"X-Api-Key", program.api_key + ":" + program.token}},
      Json::array({{{"name", "google_drive_search_files"}, {"arguments", {{"request", {{"page_size", 2}}}}}}}));
  ASSERT_TRUE(out.is_object()) << program.serve->output();
  std::vector<std::string> tools;
  for (const auto& tool : out["tools"]) {
    const std::string name = tool["name"];
    if (name.rfind("google_drive_", 0) == 0) tools.push_back(name);
  }
  EXPECT_EQ(tools.size(), 16u) << out.dump();
  for (const char* absent : {"google_drive_create_file", "google_drive_download_file", "google_drive_userinfo"})
    EXPECT_EQ(std::find(tools.begin(), tools.end(), absent), tools.end()) << absent;
  EXPECT_EQ(out["results"][0]["structuredContent"]["meta"]["forwards_cursor"], "next-1") << out.dump();
  EXPECT_EQ(google.requests_to("/drive/v3/files").back().query.at("pageSize"), "2");

  EXPECT_EQ(program.serve->terminate(), 0) << program.serve->output();
  const std::string log = program.serve->output();
  for (const char* secret : {"ya29.drive", "1//drive", "google-drive-secret"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " was logged";
}

// The Docs plug-in as the program serves it, Google faked on loopback: a stored "google_docs"
// account made through the OAuth2 routes, a document read over HTTP with its token, and the
// eight Docs tools at /google_docs/mcp.
// A fake Google answering the Docs plug-in's sign-in (the token and the user) and the
// settings of a program using it, with `more` after them.
Settings docs_settings(vaxo_test::FakeServer& google, const Settings& more = {}) {
  google.on("POST", "/token",
            vaxo_test::FakeResponse::json({{"access_token", "ya29.docs"}, {"expires_in", 3599}, {"refresh_token", "1//docs"}}));
  google.on("GET", "/oauth2/v2/userinfo", vaxo_test::FakeResponse::json({{"id", "9"}, {"email", "doc@example.com"}}));
  Settings settings = {{"VAXO_API_URL", "https://vaxo.example.com"},
                       {"GOOGLE_CLIENT_ID", "cid"},
                       {"GOOGLE_CLIENT_SECRET", "google-docs-secret"},
                       {"GOOGLE_AUTH_URI", google.url("/o/oauth2/auth")},
                       {"GOOGLE_TOKEN_URI", google.url("/token")},
                       {"GOOGLE_OAUTH2_API_BASE_URL", google.url("/oauth2/v2")},
                       {"GOOGLE_DOCS_API_BASE_URL", google.base_url()}};
  settings.insert(settings.end(), more.begin(), more.end());
  return settings;
}

// Stores a "google_docs" account of the program's user through the OAuth2 routes: the start,
// then Google's return with a code and the state of the authorization URL.
void connect_docs_account(const ServedProgram& program) {
  vaxo_http::Client http;
  auto started = http.post(program.base + "/connectors/google_docs/integrations",
                           Json{{"auth_type", "oauth2"}, {"callback_url", "https://app.example.com/back"}},
                           program.credentials());
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string url = started.json()["data"]["url"].get<std::string>();
  std::string state;
  for (const auto& [k, v] : vaxo_http::parse_query(url.substr(url.find('?') + 1)))
    if (k == "state") state = v;
  auto back = http.get(program.base + "/connectors/google_docs/success-authorize-callback?code=4%2Fcode&state=" +
                       vaxo_http::url_encode(state));
  ASSERT_EQ(back.status, 307) << back.body;
}

TEST(VaxoServe, ServesTheDocsPlugin) {
  VAXO_REQUIRE_NODE_CLIENT();
  ASSERT_TRUE(std::filesystem::exists(vaxo_binary())) << vaxo_binary();
  vaxo_test::FakeServer google;
  google.on("GET", "/v1/documents/doc-1", vaxo_test::FakeResponse::json({{"documentId", "doc-1"}, {"title", "Plan"}}));
  ServedProgram program(docs_settings(google));
  ASSERT_TRUE(program.ready()) << (program.serve ? program.serve->output() : "no credentials");
  vaxo_http::Client http;
  connect_docs_account(program);
  if (::testing::Test::HasFatalFailure()) return;

  auto got = http.post(program.base + "/connectors/google_docs/get_document", Json{{"document_id", "doc-1"}},
                       program.credentials());
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.json(), (Json{{"data", {{"document_id", "doc-1"}, {"title", "Plan"}}}, {"meta", nullptr}}));
  EXPECT_EQ(google.requests_to("/v1/documents/doc-1").back().header("Authorization"), "Bearer ya29.docs");
  EXPECT_EQ(http.post(program.base + "/connectors/google_docs/userinfo", Json::object(), program.credentials()).status,
            404);

  Json out = vaxo_test::call_plugin_tools(program.base + "/google_docs/mcp",
                                          {{"X-Api-Key", program.api_key + ":" + program.token}}, Json::array());
  ASSERT_TRUE(out.is_object()) << program.serve->output();
  std::vector<std::string> tools;
  for (const auto& tool : out["tools"]) {
    const std::string name = tool["name"];
    if (name.rfind("google_docs_", 0) == 0) tools.push_back(name);
  }
  std::sort(tools.begin(), tools.end());
  EXPECT_EQ(tools, (std::vector<std::string>{"google_docs_copy_content", "google_docs_create_document",
                                             "google_docs_get_document", "google_docs_list_comments",
                                             "google_docs_list_documents", "google_docs_summarize_comments",
                                             "google_docs_update_document", "google_docs_update_document_markdown"}));
  EXPECT_EQ(program.serve->terminate(), 0) << program.serve->output();
  const std::string log = program.serve->output();
  for (const char* secret : {"ya29.docs", "1//docs", "google-docs-secret"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " was logged";
}

// Hostile bodies on the real program: nesting past the limit (which overflowed a worker's stack
// once copied), numbers out of range and dot paths of endless segments are refused as malformed
// input, with and without credentials, and the server goes on answering.
TEST(VaxoServe, HostileBodiesAreRefusedAndTheServerLives) {
  ASSERT_TRUE(std::filesystem::exists(vaxo_binary())) << vaxo_binary();
  ServedProgram program;
  ASSERT_TRUE(program.ready()) << (program.serve ? program.serve->output() : "no credentials");
  const std::string& base = program.base;
  vaxo_http::Client http;
  const vaxo_http::Options credentials = program.credentials();
  const std::string deep = std::string(120000, '[') + std::string(120000, ']');
  auto json_body = [](std::string text) { return vaxo_http::Body::raw(std::move(text), "application/json"); };

  // MCP without credentials: the JSON-RPC parse error.
  auto mcp = http.post(base + "/sql/mcp",
                       json_body(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"sql_query",)"
                                 R"("arguments":{"zzz":)" + deep + "}}}"),
                       vaxo_http::Options().header("Accept", "application/json, text/event-stream"));
  EXPECT_EQ(mcp.status, 400) << mcp.body;
  EXPECT_EQ(mcp.json()["error"]["code"], -32700) << mcp.body;

  struct Case {
    const char* path;
    std::string body;
  } cases[] = {
      {"/connectors/sql/query", R"({"query":"SELECT 1","variables":{"v":)" + deep + "}}"},
      {"/connectors/sql/integrations", R"({"auth_type":"custom","configuration":)" + deep + "}"},
      {"/connectors/sql/query", R"({"query":"SELECT 1","variables":{"v":1e400}})"},
  };
  for (const auto& c : cases) {
    auto answer = http.post(base + c.path, json_body(c.body), credentials);
    EXPECT_EQ(answer.status, 422) << c.path << " " << answer.body.substr(0, 300);
    EXPECT_EQ(answer.json()["detail"][0]["type"], "json_invalid") << answer.body.substr(0, 300);
  }

  // A response field of 400,000 segments: refused by validation, never built into a tree.
  std::string path = "a";
  for (int i = 0; i < 400000; ++i) path += ".a";
  auto fields = http.post(base + "/connectors/twitter/tweet_search",
                          Json{{"query", "vaxo"}, {"response_fields", Json::array({path})}}, credentials);
  EXPECT_EQ(fields.status, 422) << fields.body.substr(0, 300);
  EXPECT_EQ(fields.json()["detail"][0]["loc"], Json::parse(R"(["body","response_fields"])")) << fields.body.substr(0, 300);

  EXPECT_EQ(http.get(base + "/openapi.json").status, 200);
  EXPECT_EQ(program.serve->terminate(), 0) << program.serve->output();
}

// A field of /proc/<pid>/status in bytes (VmRSS, VmHWM); 0 when it cannot be read.
std::size_t status_bytes(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
  return 0;
}

// A list of a quarter million wrong items (a 1 MB body), on the route and through the tool: the
// answer lists the first errors and counts the rest, and neither it nor the server's peak
// memory grows with the number of wrong items.
TEST(VaxoServe, AListOfWrongItemsIsAnsweredWithinBoundsOnTheRouteAndThroughMcp) {
  ASSERT_TRUE(std::filesystem::exists(vaxo_binary())) << vaxo_binary();
  ServedProgram program;
  ASSERT_TRUE(program.ready()) << (program.serve ? program.serve->output() : "no credentials");
  const pid_t pid = program.serve->pid();
  const std::string clear_refs = "/proc/" + std::to_string(pid) + "/clear_refs";
  ASSERT_TRUE(std::ofstream(clear_refs)) << "the server's peak memory cannot be reset";
  constexpr std::size_t kItems = 250000;
  constexpr std::size_t kMaxAnswer = 1024 * 1024, kMaxPeakRise = 100 * 1024 * 1024;
  const Json request{{"ids", {"1"}}, {"response_filters", std::vector<std::string>(kItems, "a")}};
  vaxo_http::Client http;

  // Each road from a reset peak: the peak may rise at most kMaxPeakRise above the resident size.
  auto measured = [&](const std::function<vaxo_http::Response()>& send) {
    const std::size_t before = status_bytes(pid, "VmRSS");
    std::ofstream(clear_refs) << "5";
    vaxo_http::Response answer = send();
    const std::size_t peak = status_bytes(pid, "VmHWM");
    EXPECT_GT(before, 0u);
    EXPECT_LE(peak, before + kMaxPeakRise) << "peak " << peak << ", before " << before;
    EXPECT_LE(answer.body.size(), kMaxAnswer);
    return answer;
  };
  const std::string rest = std::to_string(kItems - 100) + " more validation errors were not listed";

  auto route = measured([&] { return http.post(program.base + "/connectors/twitter/get-users", request, program.credentials()); });
  EXPECT_EQ(route.status, 422) << route.body.substr(0, 300);
  const Json detail = route.json()["detail"];
  EXPECT_EQ(detail.size(), 101u) << route.body.substr(0, 300);
  if (detail.size() == 101) {
    EXPECT_EQ(detail[0]["loc"], (Json{"body", "response_filters", 0}));
    EXPECT_EQ(detail[99]["loc"], (Json{"body", "response_filters", 99}));
    EXPECT_EQ(detail[100], (Json{{"loc", Json::array()}, {"msg", rest}, {"type", "too_many_errors"}}));
  }

  vaxo_http::Options mcp = vaxo_http::Options().header("X-Api-Key", program.api_key + ":" + program.token);
  mcp.header("Accept", "application/json, text/event-stream");
  const Json call{{"jsonrpc", "2.0"},
                  {"id", 1},
                  {"method", "tools/call"},
                  {"params", {{"name", "twitter_get_users"}, {"arguments", {{"request", request}}}}}};
  auto tool = measured([&] { return http.post(program.base + "/twitter/mcp", call, mcp); });
  ASSERT_EQ(tool.status, 200) << tool.body.substr(0, 300);
  const Json result = tool.json()["result"];
  EXPECT_EQ(result["isError"], true) << tool.body.substr(0, 300);
  const std::string error = result["structuredContent"]["error"].get<std::string>();
  EXPECT_EQ(error.rfind(std::to_string(kItems) + " validation errors\nrequest.response_filters.0: ", 0), 0u) << error.substr(0, 300);
  EXPECT_TRUE(error.ends_with("\n" + rest)) << error.substr(error.size() - std::min<std::size_t>(error.size(), 300));
  EXPECT_EQ(program.serve->terminate(), 0) << program.serve->output();
}

// A plug-in whose calls are all slow takes only its share of the workers: while a pool's worth
// of slow SQL statements run, the rest of the server answers at once.
TEST(VaxoServe, SlowSqlCallsLeaveWorkersForOtherRoutes) {
  VAXO_REQUIRE_SERVICE(vaxo_test::postgres_url(), "PostgreSQL");
  ServedProgram program({{"VAXO_WORKERS", "4"}, {"VAXO_PLUGIN_WORKER_SHARE", "2"}});
  ASSERT_TRUE(program.ready()) << (program.serve ? program.serve->output() : "no credentials");
  const Json configuration{{"url", *vaxo_test::postgres_url()}, {"identifier", "slow-db"}};
  auto saved = vaxo_http::Client().post(program.base + "/connectors/sql/integrations",
                                        Json{{"auth_type", "custom"}, {"configuration", configuration}},
                                        program.credentials());
  ASSERT_EQ(saved.status, 200) << saved.body;

  std::vector<std::thread> slow;
  std::atomic<int> answered{0};
  for (int i = 0; i < 4; ++i) {
    slow.emplace_back([&] {
      auto rows = vaxo_http::Client().post(program.base + "/connectors/sql/query",
                                           Json{{"query", "SELECT pg_sleep(3) IS NULL AS slept"}},
                                           program.credentials());
      if (rows.status == 200) ++answered;
    });
  }
  std::this_thread::sleep_for(500ms);  // the slow calls have their workers (or their queue place) by now
  const auto start = std::chrono::steady_clock::now();
  const auto document = vaxo_http::Client().get(program.base + "/openapi.json");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(document.status, 200);
  EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  for (auto& t : slow) t.join();
  EXPECT_EQ(answered, 4);
}

// Within a plug-in's share one client's burst of slow calls leaves room for another client,
// and SIGTERM ends them within the grace period: each is answered 503 (those running and those
// waiting for a worker), its statement ends on the database too, and the program exits 0.
TEST(VaxoServe, SlowCallsOfOneClientLeaveRoomForAnotherAndStopEndsThem) {
  VAXO_REQUIRE_SERVICE(vaxo_test::postgres_url(), "PostgreSQL");
  ServedProgram program({{"VAXO_WORKERS", "8"}, {"VAXO_PLUGIN_WORKER_SHARE", "4"}, {"VAXO_SHUTDOWN_TIMEOUT", "1"}});
  ASSERT_TRUE(program.ready()) << (program.serve ? program.serve->output() : "no credentials");
  const Json configuration{{"url", *vaxo_test::postgres_url()}, {"identifier", "slow-db"}};
  auto saved = vaxo_http::Client().post(program.base + "/connectors/sql/integrations",
                                        Json{{"auth_type", "custom"}, {"configuration", configuration}},
                                        program.credentials());
  ASSERT_EQ(saved.status, 200) << saved.body;

  const std::string marker = "slept_until_sigterm_" + std::to_string(::getpid());
  std::vector<std::thread> slow;
  std::vector<std::string> answers(8);
  for (int i = 0; i < 8; ++i) {
    slow.emplace_back([&, i] {
      vaxo_http::Options options = program.credentials();
      options.timeout = std::chrono::seconds(120);
      try {
        const auto answer = vaxo_http::Client().post(program.base + "/connectors/sql/query",
                                                     Json{{"query", "SELECT pg_sleep(60) IS NULL AS " + marker}}, options);
        answers[i] = std::to_string(answer.status) + " " + answer.body;
      } catch (const std::exception& e) {
        answers[i] = std::string("no answer: ") + e.what();
      }
    });
  }
  std::this_thread::sleep_for(1s);  // the slow calls have their workers (or their queue place) by now
  vaxo_http::Options other;
  other.header("X-Api-Key", "another-client");
  const auto start = std::chrono::steady_clock::now();
  const auto refused = vaxo_http::Client().get(program.base + "/connectors/sql/integration-exists", other);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(refused.status, 401);
  EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

  // The integration check is a store look-up of the host's: even the client whose slow calls
  // hold its whole share gets it at once.
  vaxo_http::Options own = program.credentials();
  own.timeout = std::chrono::seconds(10);
  try {
    const auto exists = vaxo_http::Client().get(program.base + "/connectors/sql/integration-exists", own);
    EXPECT_EQ(exists.status, 200) << exists.body;
    EXPECT_EQ(exists.json(), Json::parse(R"({"data":{"has_integration":true},"meta":null})")) << exists.body;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the integration check waited behind the client's own slow calls: " << e.what();
  }

  const auto stop_start = std::chrono::steady_clock::now();
  EXPECT_EQ(program.serve->terminate(), 0) << program.serve->output();
  EXPECT_LT(std::chrono::steady_clock::now() - stop_start, 10s);
  for (auto& t : slow) t.join();
  // A running call is answered as its stopped work, one still waiting for a worker as refused.
  const std::string stopped_call = R"(503 {"detail":"The service is unavailable; try again later"})";
  const std::string waiting_call = R"(503 {"detail":"Service Unavailable"})";
  for (const std::string& answer : answers)
    EXPECT_TRUE(answer == stopped_call || answer == waiting_call) << answer << program.serve->output();
  EXPECT_NE(std::count(answers.begin(), answers.end(), stopped_call), 0) << "no running call was answered";
  // The statements were cancelled before their answers: none runs on (it ends at once, its
  // session when its connection closes).
  soci::session database("postgresql", vaxo_core::postgres_conninfo(*vaxo_test::postgres_url()));
  long long running = -1;
  for (auto until = std::chrono::steady_clock::now() + 2s;; std::this_thread::sleep_for(20ms)) {
    database << "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE '%' || :marker || '%'"
                " AND pid <> pg_backend_pid()",
        soci::use(marker), soci::into(running);
    if (running == 0 || std::chrono::steady_clock::now() >= until) break;
  }
  EXPECT_EQ(running, 0) << "statements ran on after the server stopped";
}

// The MCP conformance suite's DNS-rebinding scenario against a real server on loopback: a
// request whose Host and Origin name another site is refused, a loopback one is served.
TEST(VaxoServe, PassesTheDnsRebindingConformanceScenario) {
  const auto conformance = vaxo_test::mcp_client_dir() / "node_modules" / "@modelcontextprotocol" / "conformance" /
                           "dist" / "index.js";
  VAXO_REQUIRE_NODE_CLIENT();
  if (!std::filesystem::exists(conformance)) GTEST_SKIP() << "run: npm ci --prefix tests/mcp_client";
  // The suite's HTTP client (undici) needs Node 20.18 or newer.
  if (vaxo_test::run_command("node -e 'const [a, b] = process.versions.node.split(\".\").map(Number);"
                             " process.exit(a > 20 || (a == 20 && b >= 18) ? 0 : 1)'")
          .first != 0) {
    GTEST_SKIP() << "the conformance suite needs Node 20.18 or newer";
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "vaxo-rebind-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(pattern.data());
  {
    ServeProcess serve(dir / "var", dir / "serve.log");
    const int port = serve.wait_for_port();
    ASSERT_GT(port, 0) << serve.output();
    // Run in the temporary folder: the suite may write its results where it runs.
    auto [status, out] = vaxo_test::run_command(
        "cd " + vaxo_test::shell_quote(dir.string()) + " && node " + vaxo_test::shell_quote(conformance.string()) +
        " server --url " + vaxo_test::shell_quote("http://127.0.0.1:" + std::to_string(port) + "/sql/mcp") +
        " --scenario dns-rebinding-protection 2>&1");
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Passed: 2/2"), std::string::npos) << out;
    EXPECT_EQ(serve.terminate(), 0) << serve.output();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// The checks of the current conformance suite this server fails by design, each by its scenario
// and check id, with its reason: a capability no plug-in offers (prompts, resources, argument
// completion, logging, the tasks extension), the suite's own test tools ("test_simple_text",
// "slow_compute", ... which only its reference server has), or a check the suite cannot run
// against these tools (they mirror no parameter into a header, and the suite's diagnostic tools
// are missing). Any other failing check fails the test; a listed check that passes is reported
// so that the list can shrink.
struct AllowedFailure {
  const char* scenario;
  const char* check;
  const char* reason;
};
constexpr const char* kNoPrompts = "no plug-in offers prompts";
constexpr const char* kNoResources = "no plug-in offers resources";
constexpr const char* kNoLogging = "no plug-in offers logging";
constexpr const char* kNoTasks = "no plug-in offers the tasks extension (io.modelcontextprotocol/tasks)";
constexpr const char* kTestTools = "calls the suite's own test tools, which only its reference server has";
constexpr const char* kTaskTools = "calls the suite's own task tools (tasks extension), which only its reference server has";
constexpr const char* kNoDiagnosticTool =
    "untestable: needs the suite's diagnostic tool, which only its reference server has";
constexpr const char* kNoHeaderParameter =
    "untestable: no tool mirrors a parameter into a header (x-mcp-header), so there is nothing to check";
const AllowedFailure kAllowedConformanceFailures[] = {
    {"caching", "sep-2549-prompts-list-caching-hints", kNoPrompts},
    {"caching", "sep-2549-resources-list-caching-hints", kNoResources},
    {"caching", "sep-2549-resources-templates-list-caching-hints", kNoResources},
    {"completion-complete", "completion-complete", "no plug-in offers argument completion"},
    {"elicitation-sep1034-defaults", "elicitation-sep1034-general", kTestTools},
    {"elicitation-sep1330-enums", "elicitation-sep1330-general", kTestTools},
    {"http-custom-header-server-validation", "sep-2243-server-decode-base64", kNoHeaderParameter},
    {"http-custom-header-server-validation", "sep-2243-server-no-xmcp-tool", kNoHeaderParameter},
    {"http-custom-header-server-validation", "sep-2243-server-reject-invalid-param-chars", kNoHeaderParameter},
    {"http-custom-header-server-validation", "sep-2243-server-reject-param-mismatch", kNoHeaderParameter},
    {"http-custom-header-server-validation", "sep-2243-server-validate-param-match", kNoHeaderParameter},
    {"input-required-result-basic-elicitation", "sep-2322-elicitation-incomplete", kTestTools},
    {"input-required-result-basic-list-roots", "sep-2322-list-roots-incomplete", kTestTools},
    {"input-required-result-basic-sampling", "sep-2322-sampling-incomplete", kTestTools},
    {"input-required-result-capability-check", "sep-2322-respect-client-capabilities", kTestTools},
    {"input-required-result-multi-round", "sep-2322-multi-round-r1", kTestTools},
    {"input-required-result-multiple-input-requests", "sep-2322-multiple-inputs-incomplete", kTestTools},
    {"input-required-result-non-tool-request", "sep-2322-non-tool-incomplete", kNoPrompts},
    {"input-required-result-request-state", "sep-2322-request-state-incomplete", kTestTools},
    {"input-required-result-result-type", "sep-2322-result-type-included", kTestTools},
    {"input-required-result-tampered-state", "sep-2322-reject-tampered-state", kTestTools},
    {"json-schema-2020-12", "json-schema-2020-12-tool-found", kTestTools},
    {"logging-set-level", "logging-set-level", kNoLogging},
    {"prompts-get-embedded-resource", "prompts-get-embedded-resource", kNoPrompts},
    {"prompts-get-simple", "prompts-get-simple", kNoPrompts},
    {"prompts-get-with-args", "prompts-get-with-args", kNoPrompts},
    {"prompts-get-with-image", "prompts-get-with-image", kNoPrompts},
    {"prompts-list", "prompts-list", kNoPrompts},
    {"resources-list", "resources-list", kNoResources},
    {"resources-read-binary", "resources-read-binary", kNoResources},
    {"resources-read-text", "resources-read-text", kNoResources},
    {"resources-subscribe", "resources-subscribe", kNoResources},
    {"resources-templates-read", "resources-templates-read", kNoResources},
    {"resources-unsubscribe", "resources-unsubscribe", kNoResources},
    {"server-stateless", "sep-2575-http-server-no-independent-requests-on-stream", kNoDiagnosticTool},
    {"server-stateless", "sep-2575-missing-capability-http-400", kNoDiagnosticTool},
    {"server-stateless", "sep-2575-server-no-log-without-loglevel", kNoDiagnosticTool},
    {"server-stateless", "sep-2575-server-rejects-undeclared-capability", kNoDiagnosticTool},
    {"tasks-capability-negotiation", "sep-2663-server-rejects-undeclared-client", kTaskTools},
    {"tasks-capability-negotiation", "sep-2663-tasks-methods-non-declaring", kNoTasks},
    {"tasks-capability-negotiation", "tasks-extension-advertised", kNoTasks},
    {"tasks-capability-negotiation", "tasks-per-request-meta-opt-in", kTaskTools},
    {"tasks-dispatch-and-envelope", "sep-2663-durable-create-strong-consistency", kTaskTools},
    {"tasks-dispatch-and-envelope", "sep-2663-legacy-task-param-ignored", kTaskTools},
    {"tasks-dispatch-and-envelope", "sep-2663-tasks-get-invalid-task-id-32602", kNoTasks},
    {"tasks-dispatch-and-envelope", "tasks-immediate-result-shortcut", kTaskTools},
    {"tasks-dispatch-and-envelope", "tasks-result-type-complete-on-non-task-responses", kTaskTools},
    {"tasks-dispatch-and-envelope", "tasks-server-directed-creation-no-hint", kTaskTools},
    {"tasks-lifecycle", "sep-2663-cancel-ack-empty-result", kTaskTools},
    {"tasks-lifecycle", "sep-2663-result-type-task-on-create", kTaskTools},
    {"tasks-lifecycle", "sep-2663-tasks-get-status-completed", kTaskTools},
    {"tasks-lifecycle", "sep-2663-tasks-get-status-failed", kTaskTools},
    {"tasks-lifecycle", "sep-2663-tasks-get-status-working", kTaskTools},
    {"tasks-lifecycle", "sep-2663-tool-error-uses-completed-status", kTaskTools},
    {"tasks-lifecycle", "tasks-cancel-terminal-idempotent-ack", kTaskTools},
    {"tasks-lifecycle", "tasks-sync-tool-call", kTaskTools},
    {"tasks-mrtr-composition", "sep-2663-mrtr-synchronous-before-task-creation", kTaskTools},
    {"tasks-mrtr-input", "sep-2663-tasks-get-status-input-required", kTaskTools},
    {"tasks-mrtr-input", "tasks-mrtr-partial-fulfillment", kTaskTools},
    {"tasks-mrtr-input", "tasks-mrtr-tasks-update-resumes", kTaskTools},
    {"tasks-request-headers", "sep-2663-routing-headers-accepted-on-tasks-get", kTaskTools},
    {"tasks-request-headers", "sep-2663-server-rejects-mismatched-mcp-name-on-tasks-get", kTaskTools},
    {"tasks-request-headers", "tasks-headers-tolerate-mcp-method-on-tools-call", kTaskTools},
    {"tasks-request-state-removal", "tasks-request-state-removal-setup", kTaskTools},
    {"tasks-required-task-error", "sep-2663-server-returns-missing-capability-when-required", kTaskTools},
    {"tasks-wire-fields", "tasks-no-early-ttl-expiry", kTaskTools},
    {"tasks-wire-fields", "tasks-no-related-task-meta-on-inlined-result", kTaskTools},
    {"tasks-wire-fields", "tasks-wire-field-renames", kTaskTools},
    {"tools-call-audio", "tools-call-audio", kTestTools},
    {"tools-call-elicitation", "tools-call-elicitation", kTestTools},
    {"tools-call-embedded-resource", "tools-call-embedded-resource", kTestTools},
    {"tools-call-error", "tools-call-error", kTestTools},
    {"tools-call-image", "tools-call-image", kTestTools},
    {"tools-call-mixed-content", "tools-call-mixed-content", kTestTools},
    {"tools-call-sampling", "tools-call-sampling", kTestTools},
    {"tools-call-simple-text", "tools-call-simple-text", kTestTools},
    {"tools-call-with-logging", "tools-call-with-logging", "no plug-in offers logging (and the scenario calls the suite's test tool)"},
    {"tools-call-with-progress", "tools-call-with-progress", kTestTools},
};

// The entry of the list naming `check` of `scenario`, or nothing.
std::optional<std::size_t> allowed_conformance_failure(const std::string& scenario, const std::string& check) {
  for (std::size_t i = 0; i < std::size(kAllowedConformanceFailures); ++i) {
    if (scenario == kAllowedConformanceFailures[i].scenario && check == kAllowedConformanceFailures[i].check) return i;
  }
  return std::nullopt;
}

// The current conformance suite (run on Node 22) with the requirement sets of 2026-07-28 and of
// 2025-11-25 against a real server's /sql/mcp (a built-in plug-in) and an ACI.dev application's
// endpoint (its tools loaded from a fake ACI.dev): every failing check is one of the list above.
TEST(VaxoServe, PassesTheCurrentConformanceSuiteInBothEras) {
  const auto suite = vaxo_test::mcp_client_dir() / "node_modules" / "conformance-current" / "dist" / "index.js";
  const auto node = vaxo_test::node22();
  if (!node || !std::filesystem::exists(suite)) GTEST_SKIP() << "run: npm ci --prefix tests/mcp_client (linux x64)";
  ASSERT_TRUE(std::filesystem::exists(vaxo_binary())) << vaxo_binary();
  vaxo_test::acidev::FakeAcidev acidev;
  acidev.add_app("MAIL_APP", {"no_auth"});
  acidev.add_function("MAIL_APP", "MAIL_APP__SEND_EMAIL");
  std::string pattern = (std::filesystem::temp_directory_path() / "vaxo-conformance-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(pattern.data());
  {
    ServeProcess serve(dir / "var", dir / "serve.log",
                       {{"ACIDEV_API_KEY", vaxo_test::acidev::kAcidevKey}, {"ACIDEV_BASE_URL", acidev.server.base_url()}});
    const int port = serve.wait_for_port();
    ASSERT_GT(port, 0) << serve.output();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    // The application's tools load in the background after start.
    bool loaded = false;
    for (int i = 0; i < 200 && !loaded; ++i) {
      vaxo_http::Options o;
      o.header("Accept", "application/json, text/event-stream");
      const auto listed = vaxo_http::Client().post(
          base + "/mail_app/mcp", Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}}, o);
      loaded = listed.status == 200 && listed.body.find("\"mail_app_send_email\"") != std::string::npos;
      if (!loaded) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(loaded) << serve.output();
    struct Run {
      std::string requirements, endpoint;
      std::filesystem::path out;
      std::future<std::pair<int, std::string>> done;
    };
    std::vector<Run> runs;
    for (const char* requirements : {"2026-07-28", "2025-11-25"}) {
      for (const char* endpoint : {"/sql/mcp", "/mail_app/mcp"}) {
        const std::string plugin = std::string(endpoint).substr(1, std::string(endpoint).rfind('/') - 1);
        Run run{requirements, endpoint, dir / (std::string(requirements) + "-" + plugin), {}};
        const std::string command =
            "cd " + vaxo_test::shell_quote(dir.string()) + " && " + vaxo_test::shell_quote(node->string()) + " " +
            vaxo_test::shell_quote(suite.string()) + " server --url " + vaxo_test::shell_quote(base + endpoint) +
            " --requirements " + requirements + " -o " + vaxo_test::shell_quote(run.out.string()) + " 2>&1";
        run.done = std::async(std::launch::async, [command] { return vaxo_test::run_command(command); });
        runs.push_back(std::move(run));
      }
    }
    std::set<std::size_t> failed_as_listed;
    std::vector<std::string> passed_though_listed;
    for (auto& run : runs) {
      SCOPED_TRACE(run.requirements + " " + run.endpoint);
      const auto [status, output] = run.done.get();
      int passed = 0, failed = 0, warnings = 0, scenarios = 0, allowed = 0;
      for (const auto& entry : std::filesystem::directory_iterator(run.out)) {
        // <out>/server-<scenario>-<timestamp, 24 characters>/checks.json
        const std::string folder = entry.path().filename().string();
        const std::string scenario = folder.substr(7, folder.size() - 7 - 25);
        std::ifstream in(entry.path() / "checks.json");
        if (!in) continue;
        ++scenarios;
        for (const auto& check : Json::parse(in, nullptr, false)) {
          const std::string state = check.value("status", "");
          const std::string id = check.value("id", "");
          const auto listed = allowed_conformance_failure(scenario, id);
          if (state == "WARNING") ++warnings;
          if (state == "SUCCESS") {
            ++passed;
            if (listed) passed_though_listed.push_back(run.requirements + " " + run.endpoint + ": " + scenario + " " + id);
          }
          if (state != "FAILURE") continue;
          ++failed;
          if (listed) {
            ++allowed;
            failed_as_listed.insert(*listed);
          } else {
            ADD_FAILURE() << scenario << ": " << id << ": " << check.value("errorMessage", "") << "\n" << check.dump();
          }
        }
      }
      EXPECT_GT(scenarios, 10) << output;
      std::cout << "conformance --requirements " << run.requirements << " " << run.endpoint << ": " << scenarios
                << " scenarios, " << passed << " checks passed, " << failed << " failed (" << allowed
                << " of them listed), " << warnings << " warnings" << std::endl;
    }
    // What the list names and no run failed: reported, so that it can be dropped.
    for (const auto& what : passed_though_listed) std::cout << "listed as failing, passed: " << what << std::endl;
    for (std::size_t i = 0; i < std::size(kAllowedConformanceFailures); ++i) {
      if (!failed_as_listed.count(i))
        std::cout << "listed as failing, failed in no run: " << kAllowedConformanceFailures[i].scenario << " "
                  << kAllowedConformanceFailures[i].check << std::endl;
    }
    EXPECT_EQ(serve.terminate(), 0) << serve.output();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// A result of either era without what only the modern one adds.
Json without_envelope(Json result) {
  if (result.is_object()) {
    result.erase("resultType");
    result.erase("_meta");
  }
  return result;
}

// The current official client (@modelcontextprotocol/client 2.3) in each of its version
// modes lists the same tools and gets the same results as the SDK client of the legacy era,
// with the colon-joined key and without credentials, and no request of it is refused.
TEST(VaxoServe, TheCurrentClientListsAndCallsToolsInEitherEra) {
  VAXO_REQUIRE_NODE_CLIENT();
  ASSERT_TRUE(std::filesystem::exists(vaxo_binary())) << vaxo_binary();
  ServedProgram program;
  ASSERT_TRUE(program.ready()) << (program.serve ? program.serve->output() : "no credentials");
  const std::string url = program.base + "/sql/mcp";
  const Json calls = Json::array({{{"name", "check_user_has_sql_integration"}, {"arguments", Json::object()}},
                                  {{"name", "sql_query"}, {"arguments", {{"request", {{"query", "SELECT 1"}}}}}}});
  for (const Json& headers : {Json{{"X-Api-Key", program.api_key + ":" + program.token}}, Json::object()}) {
    SCOPED_TRACE(headers.empty() ? "without credentials" : "with key:token");
    const Json reference = vaxo_test::call_plugin_tools(url, headers, calls);
    ASSERT_TRUE(reference.is_object()) << program.serve->output();
    if (headers.empty()) {
      for (const auto& r : reference["results"]) EXPECT_EQ(r["isError"], true) << r.dump();
    } else {
      EXPECT_EQ(reference["results"][0]["content"][0]["text"], "false") << reference.dump();
    }
    struct Mode {
      const char* mode;
      const char* era;
      const char* version;
    } modes[] = {{"pin", "modern", "2026-07-28"}, {"auto", "modern", "2026-07-28"}, {"legacy", "legacy", "2025-11-25"}};
    for (const auto& m : modes) {
      SCOPED_TRACE(m.mode);
      const Json out = vaxo_test::call_plugin_tools_current(m.mode, url, headers, calls);
      ASSERT_TRUE(out.is_object()) << program.serve->output();
      EXPECT_EQ(out["era"], m.era);
      EXPECT_EQ(out["protocolVersion"], m.version);
      EXPECT_EQ(out["serverVersion"]["name"], "vaxo_sql") << out.dump();
      // The same tools, the client keeping a schema's members in an order of its own.
      EXPECT_EQ(nlohmann::json::parse(out["tools"].dump()), nlohmann::json::parse(reference["tools"].dump()));
      ASSERT_EQ(out["results"].size(), calls.size()) << out.dump();
      for (std::size_t i = 0; i < calls.size(); ++i)
        EXPECT_EQ(without_envelope(out["results"][i]), reference["results"][i]) << out.dump();
      for (const auto& exchange : out["exchanges"]) {
        const std::string e = exchange;
        EXPECT_TRUE(e.ends_with(" 200") || e.ends_with(" 202")) << e;
      }
      EXPECT_EQ(out["exchanges"][0], std::string(m.era) == "modern" ? "server/discover 200" : "initialize 200");
    }
  }
  EXPECT_EQ(program.serve->terminate(), 0) << program.serve->output();
}


// Every connection holds a descriptor: `vaxo serve` started with a low soft limit of open
// files raises it to the hard limit.
TEST(VaxoServe, RaisesItsOpenFileLimitToTheHardLimit) {
  ASSERT_TRUE(std::filesystem::exists(vaxo_binary())) << vaxo_binary();
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  if (original.rlim_max != RLIM_INFINITY && original.rlim_max <= 256) GTEST_SKIP() << "hard limit too low to tell";
  std::string pattern = (std::filesystem::temp_directory_path() / "vaxo-serve-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(pattern.data());
  {
    rlimit low = original;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    ServeProcess serve(dir / "var", dir / "serve.log");  // inherits the low limit
    ::setrlimit(RLIMIT_NOFILE, &original);
    ASSERT_GT(serve.wait_for_port(), 0) << serve.output();

    std::ifstream limits("/proc/" + std::to_string(serve.pid()) + "/limits");
    std::string line, soft, hard;
    while (std::getline(limits, line))
      if (line.rfind("Max open files", 0) == 0) std::istringstream(line.substr(14)) >> soft >> hard;
    EXPECT_FALSE(soft.empty());
    EXPECT_EQ(soft, hard);
    EXPECT_EQ(serve.terminate(), 0) << serve.output();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// A PostgreSQL schema of its own for one test's store, dropped afterwards.
class StoreSchema {
 public:
  explicit StoreSchema(const std::string& base_url) : base_url_(base_url) {
    name_ = "serve_" + vaxo_core::hex_encode(vaxo_core::random_bytes(6));
    soci::session admin("postgresql", vaxo_core::postgres_conninfo(base_url_));
    admin << "CREATE SCHEMA " + name_;
  }
  ~StoreSchema() {
    try {
      soci::session admin("postgresql", vaxo_core::postgres_conninfo(base_url_));
      vaxo_core::log_postgres_notices(admin);
      admin << "DROP SCHEMA " + name_ + " CASCADE";
    } catch (const std::exception&) {
    }
  }
  std::string url() const {
    return base_url_ + (base_url_.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" + name_;
  }

 private:
  std::string base_url_, name_;
};

// Two server processes on one PostgreSQL store and one Redis cache: what one saves, the other
// serves, over HTTP and MCP.
TEST(VaxoServe, TwoProcessesShareTheStoreAndTheCache) {
  VAXO_REQUIRE_SERVICE(vaxo_test::postgres_url(), "PostgreSQL");
  VAXO_REQUIRE_SERVICE(vaxo_test::redis_url(), "Redis");
  VAXO_REQUIRE_NODE_CLIENT();
  std::string pattern = (std::filesystem::temp_directory_path() / "vaxo-serve2-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(pattern.data());
  const std::filesystem::path data = dir / "var";
  StoreSchema schema(*vaxo_test::postgres_url());
  const Settings settings{{"VAXO_DATABASE_URL", schema.url()}, {"VAXO_REDIS_URL", *vaxo_test::redis_url()}};
  const auto [api_key, token] = admin_credentials(data, settings);
  ASSERT_FALSE(token.empty());

  {
    ServeProcess first(data, dir / "first.log", settings);
    ServeProcess second(data, dir / "second.log", settings);
    const int first_port = first.wait_for_port(), second_port = second.wait_for_port();
    ASSERT_GT(first_port, 0) << first.output();
    ASSERT_GT(second_port, 0) << second.output();
    const std::string a = "http://127.0.0.1:" + std::to_string(first_port);
    const std::string b = "http://127.0.0.1:" + std::to_string(second_port);

    vaxo_http::Client http;
    vaxo_http::Options credentials;
    credentials.header("X-Api-Key", api_key).bearer_auth(token);
    const Json configuration{{"url", *vaxo_test::postgres_url()}, {"identifier", "shared-db"}};
    auto saved = http.post(a + "/connectors/sql/integrations",
                           Json{{"auth_type", "custom"}, {"configuration", configuration}}, credentials);
    ASSERT_EQ(saved.status, 200) << saved.body;

    auto exists = http.get(b + "/connectors/sql/integration-exists", credentials);
    EXPECT_EQ(exists.json(), Json::parse(R"({"data":{"has_integration":true},"meta":null})")) << exists.body;
    auto rows = http.post(b + "/connectors/sql/query", Json{{"query", "SELECT 1 AS one"}}, credentials);
    EXPECT_EQ(rows.json(), Json::parse(R"({"data":[{"one":1}],"meta":null})")) << rows.body;

    Json out = vaxo_test::call_plugin_tools(
        b + "/sql/mcp", {{"X-Api-Key", api_key + ":" + token}},
        Json::array({{{"name", "sql_query"}, {"arguments", {{"request", {{"query", "SELECT 2 AS two"}}}}}}}));
    ASSERT_TRUE(out.is_object()) << second.output();
    EXPECT_EQ(out["results"][0]["structuredContent"]["data"], Json::parse(R"([{"two":2}])")) << out.dump();

    EXPECT_EQ(first.terminate(), 0) << first.output();
    EXPECT_EQ(second.terminate(), 0) << second.output();
    // The second start found the tables made: PostgreSQL's notices stay out of the output.
    EXPECT_EQ(second.output().find("NOTICE"), std::string::npos) << second.output();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// PostgreSQL stopped under a running `vaxo serve` and started again (a relay in front of it cut
// and restored): meanwhile a route that reads the store, the API-key check before a body is
// read and an MCP tool call answer 503 with Retry-After, holding nothing of the store's
// statements or a caller's key hash; once it is back, the same server answers them again.
TEST(VaxoServe, TheStoreGoneIsAnswered503AndBackIsServedWithoutARestart) {
  VAXO_REQUIRE_SERVICE(vaxo_test::postgres_url(), "PostgreSQL");
  std::string pattern = (std::filesystem::temp_directory_path() / "vaxo-serve-store-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(pattern.data());
  const std::filesystem::path data = dir / "var";
  StoreSchema schema(*vaxo_test::postgres_url());
  const auto store_port = vaxo_http::parse_url(*vaxo_test::postgres_url()).port;
  vaxo_test::TcpProxy proxy(static_cast<unsigned short>(store_port));
  const Settings settings{{"VAXO_DATABASE_URL", proxy.through(schema.url())}};
  const auto [api_key, token] = admin_credentials(data, settings);
  ASSERT_FALSE(token.empty());
  // A client the server never saw: its key is checked in the store.
  auto [status, out] = vaxo_test::run_command(with_settings(settings) + vaxo_test::shell_quote(vaxo_binary()) +
                                              " admin create-client unseen --data-dir " +
                                              vaxo_test::shell_quote(data.string()));
  ASSERT_EQ(status, 0) << out;
  const std::string unseen_key = first_line(out);

  ServeProcess serve(data, dir / "serve.log", settings);
  const int port = serve.wait_for_port();
  ASSERT_GT(port, 0) << serve.output();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  vaxo_http::Client http;
  vaxo_http::Options known, unseen;
  known.header("X-Api-Key", api_key).bearer_auth(token);
  unseen.header("X-Api-Key", unseen_key).bearer_auth(token);
  const std::string exists = base + "/connectors/sql/integration-exists";
  ASSERT_EQ(http.get(exists, known).status, 200);
  const Json tool_call{{"jsonrpc", "2.0"},
                       {"id", 1},
                       {"method", "tools/call"},
                       {"params", {{"name", "check_user_has_sql_integration"}, {"arguments", Json::object()}}}};
  vaxo_http::Options mcp_known = known, mcp_unseen = unseen;
  for (auto* o : {&mcp_known, &mcp_unseen}) o->header("Accept", "application/json, text/event-stream");
  // A body of more than 1 KiB goes after "Expect: 100-continue": the key is checked first.
  const Json query{{"query", "SELECT 1"}, {"padding", std::string(4096, 'p')}};

  proxy.cut();
  const struct {
    const char* what;
    vaxo_http::Response answer;
  } down[] = {
      {"a route reading the store", http.get(exists, known)},
      {"the key check before a body", http.post(base + "/connectors/sql/query", query, unseen)},
      {"a tool call", http.post(base + "/sql/mcp", tool_call, mcp_known)},
      {"a tool call's key check", http.post(base + "/sql/mcp", tool_call, mcp_unseen)},
  };
  for (const auto& [what, answer] : down) {
    SCOPED_TRACE(what);
    EXPECT_EQ(answer.status, 503) << answer.body;
    EXPECT_EQ(answer.header("Retry-After"), "5");
    for (const std::string& hidden : {std::string("SELECT"), std::string("vaxo_clients"), std::string("postgresql"),
                                      vaxo_core::sha256_hex(api_key), vaxo_core::sha256_hex(unseen_key)})
      EXPECT_EQ(answer.body.find(hidden), std::string::npos) << answer.body;
  }
  EXPECT_EQ(down[2].answer.json()["error"]["code"], -32000) << down[2].answer.body;

  proxy.restore();
  int status_after = 0;
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(100ms)) {
    if ((status_after = http.get(exists, known).status) == 200) break;
  }
  EXPECT_EQ(status_after, 200) << serve.output();
  const auto called = http.post(base + "/sql/mcp", tool_call, mcp_known);
  EXPECT_EQ(called.status, 200) << called.body;
  EXPECT_EQ(called.json()["result"]["isError"], false) << called.body;
  // The unseen key is checked now: it passes, and the other client's token is its refusal.
  const auto checked = http.post(base + "/sql/mcp", tool_call, mcp_unseen);
  EXPECT_EQ(checked.status, 200) << checked.body;
  EXPECT_EQ(checked.json()["result"]["content"][0]["text"], "Invalid token") << checked.body;
  EXPECT_EQ(http.post(base + "/connectors/sql/query", query, known).status, 404);  // served: no integration

  EXPECT_EQ(serve.terminate(), 0) << serve.output();
  const std::string log = serve.output();
  EXPECT_NE(log.find("failed"), std::string::npos) << log;
  for (const std::string& hidden :
       {vaxo_core::sha256_hex(api_key), vaxo_core::sha256_hex(unseen_key), std::string("FROM vaxo_clients")})
    EXPECT_EQ(log.find(hidden), std::string::npos) << log;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// A `vaxo worker` child process with its output in a file; stopped with SIGTERM.
class WorkerProcess {
 public:
  WorkerProcess(const std::filesystem::path& data_dir, const std::filesystem::path& log, const Settings& settings)
      : log_(log) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string data = data_dir.string();
      FILE* out = std::freopen(log.c_str(), "w", stdout);
      if (out == nullptr || ::dup2(::fileno(stdout), STDERR_FILENO) < 0) ::_exit(126);
      for (const auto& [name, value] : settings) ::setenv(name.c_str(), value.c_str(), 1);
      const std::string binary = vaxo_binary();
      ::execl(binary.c_str(), binary.c_str(), "worker", "--concurrency", "2", "--data-dir", data.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~WorkerProcess() {
    if (pid_ <= 0 || reaped_) return;
    ::kill(pid_, SIGTERM);
    for (auto until = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < until;) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(50ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Sends `signal` and gives the exit status (-1 for a death by signal or when the worker had
  // not ended 30 s later).
  int stop(int signal) {
    ::kill(pid_, signal);
    return wait_for_exit(pid_, 30s, reaped_);
  }
  std::string output() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Programs of one test on the test Redis: a key prefix and a temporary folder of their own, both
// removed when the run ends (declare it before the processes, so that it outlives them).
class RedisRun {
 public:
  explicit RedisRun(const std::string& name)
      : redis(*vaxo_test::redis_url()), prefix(name + "-" + vaxo_core::hex_encode(vaxo_core::random_bytes(6))) {
    std::string pattern = (std::filesystem::temp_directory_path() / ("vaxo-" + name + "-XXXXXX")).string();
    dir = ::mkdtemp(pattern.data());
  }
  ~RedisRun() {
    vaxo_test::delete_redis_keys(redis, prefix);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // The settings that put a program on this run's queue and cache, with one encryption key.
  Settings settings() const {
    return {{"VAXO_REDIS_URL", redis},
            {"VAXO_REDIS_PREFIX", prefix + ":cache:"},
            {"VAXO_TASK_PREFIX", prefix + ":tasks"},
            {"VAXO_ENCRYPTION_KEY", encryption_key_}};
  }
  // Whether a worker on this run's queue answers a ping within 20 s.
  bool worker_answers() const {
    vaxo_tasks::TaskQueueOptions queue;
    queue.redis_url = redis;
    queue.prefix = prefix + ":tasks";
    vaxo_tasks::TaskApp probe(queue, std::make_shared<vaxo_core::InProcessCacheService>(),
                              std::make_shared<vaxo_core::ConfigService>());
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;)
      if (!probe.ping(0.2).empty()) return true;
    return false;
  }

  const std::string redis, prefix;
  std::filesystem::path dir;

 private:
  const std::string encryption_key_ = vaxo_core::base64_encode(vaxo_core::random_bytes(32));
};

// A GitHub issue as GET /repos/{owner}/{repo}/issues lists it (the members the search reads).
Json github_issue(const std::string& repository, int number) {
  return {{"id", 7000 + number},
          {"number", number},
          {"title", "Issue " + std::to_string(number)},
          {"state", "open"},
          {"html_url", "https://github.com/" + repository + "/issues/" + std::to_string(number)},
          {"user", {{"login", "octocat"}}},
          {"labels", Json::array()},
          {"assignee", nullptr},
          {"assignees", Json::array()},
          {"milestone", nullptr},
          {"comments", 0},
          {"created_at", "2024-05-02T10:00:00Z"},
          {"updated_at", "2024-05-03T10:00:00Z"}};
}

// The issue search across repositories on the real programs, GitHub faked on loopback and a
// master key using the default GitHub token: with no worker the route answers the whole
// result; with a `vaxo worker` on the same Redis it answers the processing marker at once and
// the worker's merge job delivers the result to the callback URL.
TEST(VaxoServe, GithubIssueSearchRunsOnAWorkerAndReachesTheCallback) {
  VAXO_REQUIRE_SERVICE(vaxo_test::redis_url(), "Redis");
  ASSERT_TRUE(std::filesystem::exists(vaxo_binary())) << vaxo_binary();
  vaxo_test::FakeServer github;
  for (const char* repository : {"acme/api", "acme/web"}) {
    const std::string name = repository;
    github.on("GET", "/repos/" + name,
              vaxo_test::FakeResponse::json({{"name", name.substr(5)}, {"full_name", name}, {"owner", {{"login", "acme"}}}}));
    github.on("GET", std::string("/repos/") + repository + "/issues",
              vaxo_test::FakeResponse::json({github_issue(repository, 1), github_issue(repository, 2)}));
  }
  vaxo_test::FakeServer receiver;
  receiver.on("POST", "/done", vaxo_test::FakeResponse::status_only(200));

  const RedisRun run("gh20-issues");
  Settings settings = run.settings();
  settings.insert(settings.end(), {{"VAXO_CALLBACK_ALLOWED_ADDRESSES", "private,loopback"},  // the receiver is on loopback
                                   {"VAXO_WHITELISTED_KEYS", "gh20-master-key"},
                                   {"GITHUB_API_KEY", "gho_default"},
                                   {"GITHUB_API_BASE_URL", github.base_url()},
                                   {"GITHUB_GRAPHQL_URL", github.url("/graphql")}});
  const std::filesystem::path& dir = run.dir;
  {
    ServeProcess serve(dir / "serve", dir / "serve.log", settings);
    const int port = serve.wait_for_port();
    ASSERT_GT(port, 0) << serve.output();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/connectors/github/search_issues";
    vaxo_http::Client http;
    vaxo_http::Options master;
    master.header("X-Api-Key", "gh20-master-key");
    const Json fields = Json::array({"number", "title"});

    // No worker answers: the jobs run in the request.
    auto answer = http.post(url, Json{{"repositories", {"acme/api"}}, {"fields", fields}, {"waiting", false}}, master);
    ASSERT_EQ(answer.status, 200) << answer.body << serve.output();
    EXPECT_EQ(answer.json()["data"], Json::parse(R"([
        {"number": 1, "title": "Issue 1", "url": "https://github.com/acme/api/issues/1"},
        {"number": 2, "title": "Issue 2", "url": "https://github.com/acme/api/issues/2"}])"))
        << answer.body;
    EXPECT_EQ(answer.json()["meta"]["total"], 2) << answer.body;
    EXPECT_EQ(github.requests_to("/repos/acme/api/issues").at(0).header("Authorization"), "Bearer gho_default");

    // A worker on the same queue: the marker at once, the result at the callback receiver.
    WorkerProcess worker(dir / "worker", dir / "worker.log", settings);
    ASSERT_TRUE(run.worker_answers()) << worker.output();
    answer = http.post(url,
                       Json{{"repositories", {"acme/web"}},
                            {"fields", fields},
                            {"waiting", true},
                            {"callback_urls", {receiver.url("/done")}}},
                       master);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json(), Json::parse(R"({"data":{"is_processing":true},"meta":null})")) << answer.body;
    ASSERT_TRUE(receiver.wait_for_requests(1, 20s)) << worker.output();
    const Json delivered = receiver.requests_to("/done").at(0).json();
    EXPECT_EQ(delivered["data"], Json::parse(R"([
        {"number": 1, "title": "Issue 1", "url": "https://github.com/acme/web/issues/1"},
        {"number": 2, "title": "Issue 2", "url": "https://github.com/acme/web/issues/2"}])"))
        << delivered.dump();
    EXPECT_EQ(delivered["meta"]["repositories"], Json::array({"acme/web"})) << delivered.dump();
    EXPECT_EQ(serve.terminate(), 0) << serve.output();
  }
}

// GitHub faked for the issue search of "acme/api" (two issues), and the settings of a server
// using it with a master key; callback receivers on loopback are allowed.
Settings issue_search_settings(vaxo_test::FakeServer& github) {
  github.on("GET", "/repos/acme/api",
            vaxo_test::FakeResponse::json({{"name", "api"}, {"full_name", "acme/api"}, {"owner", {{"login", "acme"}}}}));
  github.on("GET", "/repos/acme/api/issues",
            vaxo_test::FakeResponse::json({github_issue("acme/api", 1), github_issue("acme/api", 2)}));
  return {{"VAXO_CALLBACK_ALLOWED_ADDRESSES", "private,loopback"},
          {"VAXO_WHITELISTED_KEYS", "cb-master-key"},
          {"GITHUB_API_KEY", "gho_default"},
          {"GITHUB_API_BASE_URL", github.base_url()},
          {"GITHUB_GRAPHQL_URL", github.url("/graphql")}};
}

// The issue search's body with these callback URLs.
Json search_with_callbacks(Json urls, bool waiting, const std::string& repository = "acme/api") {
  return {{"repositories", {repository}}, {"fields", {"number"}}, {"waiting", waiting}, {"callback_urls", std::move(urls)}};
}

// The issue search's body with ten callback URLs of `receiver` ("/done?n=1" to "/done?n=10").
Json search_with_ten_callbacks(const vaxo_test::FakeServer& receiver, bool waiting,
                               const std::string& repository = "acme/api") {
  Json urls = Json::array();
  for (int n = 1; n <= 10; ++n) urls.push_back(receiver.url("/done?n=" + std::to_string(n)));
  return search_with_callbacks(std::move(urls), waiting, repository);
}

// The distinct callback URLs `receiver` was posted to.
std::size_t distinct_deliveries(const vaxo_test::FakeServer& receiver) {
  std::set<std::string> reached;
  for (const auto& post : receiver.requests_to("/done")) reached.insert(post.query_string);
  return reached.size();
}

// SIGTERM to `vaxo serve`: the callback deliveries its requests handed over are made within
// VAXO_SHUTDOWN_TIMEOUT, and those left when it runs out are dropped and counted in the log;
// either way the process exits 0 with no sender thread left.
TEST(VaxoServe, StopDeliversHeldCallbacksWithinTheShutdownTimeout) {
  ASSERT_TRUE(std::filesystem::exists(vaxo_binary())) << vaxo_binary();
  vaxo_test::FakeServer github;
  const Settings base = issue_search_settings(github);
  const struct {
    const char* shutdown_timeout;
    bool all_delivered;
  } cases[] = {{"30", true}, {"1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shutdown_timeout);
    vaxo_test::FakeServer receiver;
    receiver.on("POST", "/done", vaxo_test::FakeResponse::status_only(200).with_delay(400ms));
    Settings settings = base;
    settings.emplace_back("VAXO_SHUTDOWN_TIMEOUT", c.shutdown_timeout);
    settings.emplace_back("VAXO_CALLBACK_CLIENT_THREADS", "1");  // one delivery after the other: 4 s
    std::string pattern = (std::filesystem::temp_directory_path() / "vaxo-cbstop-XXXXXX").string();
    const std::filesystem::path dir = ::mkdtemp(pattern.data());
    {
      ServeProcess serve(dir / "var", dir / "serve.log", settings);
      const int port = serve.wait_for_port();
      ASSERT_GT(port, 0) << serve.output();
      vaxo_http::Options master;
      master.header("X-Api-Key", "cb-master-key");
      vaxo_http::Client http;
      // No worker: the search runs in the request and hands its ten deliveries to the sender.
      auto answer = http.post("http://127.0.0.1:" + std::to_string(port) + "/connectors/github/search_issues",
                              search_with_ten_callbacks(receiver, false), master);
      ASSERT_EQ(answer.status, 200) << answer.body << serve.output();
      EXPECT_EQ(answer.json()["meta"]["total"], 2) << answer.body;
      EXPECT_EQ(serve.terminate(), 0) << serve.output();
      const std::string log = serve.output();
      const std::size_t reached = distinct_deliveries(receiver);
      if (c.all_delivered) {
        EXPECT_EQ(reached, 10u) << log;
        EXPECT_NE(log.find("Callback sender stopped: nothing was left to deliver"), std::string::npos) << log;
      } else {
        EXPECT_LT(reached, 10u) << log;
        static const std::regex dropped(R"(Callback sender stopped: (\d+) deliveries dropped)");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(log, m, dropped)) << log;
        // A delivery cut short may have reached the receiver already.
        EXPECT_GE(std::stoul(m[1]), 10 - reached) << log;
        EXPECT_LE(std::stoul(m[1]), 11 - reached) << log;
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

// Receivers that never answer hold back only the callbacks of the client that named them:
// while one client's thirty deliveries to a hanging receiver wait (30 s a URL), another client's
// callback goes out at once; at the stop the first client's deliveries are dropped and counted.
TEST(VaxoServe, OneClientsHangingReceiversDoNotDelayAnotherClientsCallback) {
  ASSERT_TRUE(std::filesystem::exists(vaxo_binary())) << vaxo_binary();
  vaxo_test::FakeServer github;
  Settings settings = issue_search_settings(github);
  for (auto& [name, value] : settings)
    if (name == "VAXO_WHITELISTED_KEYS") value = "cb-master-key,cb-other-key";
  settings.emplace_back("VAXO_SHUTDOWN_TIMEOUT", "1");
  const vaxo_test::SilentPort hanging;  // every POST hangs until the sender gives up on it
  vaxo_test::FakeServer receiver;
  receiver.on("POST", "/done", vaxo_test::FakeResponse::status_only(200));
  std::string pattern = (std::filesystem::temp_directory_path() / "vaxo-cbshare-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(pattern.data());
  {
    ServeProcess serve(dir / "var", dir / "serve.log", settings);
    const int port = serve.wait_for_port();
    ASSERT_GT(port, 0) << serve.output();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/connectors/github/search_issues";
    vaxo_http::Client http;
    vaxo_http::Options first, second;
    first.header("X-Api-Key", "cb-master-key");
    second.header("X-Api-Key", "cb-other-key");
    for (int request = 0; request < 3; ++request) {
      Json urls = Json::array();
      for (int n = 0; n < 10; ++n) urls.push_back(hanging.url("/hang?n=" + std::to_string(request * 10 + n)));
      const auto answer = http.post(url, search_with_callbacks(std::move(urls), false), first);
      ASSERT_EQ(answer.status, 200) << answer.body << serve.output();
    }
    const auto answer = http.post(url, search_with_callbacks({receiver.url("/done?client=second")}, false), second);
    ASSERT_EQ(answer.status, 200) << answer.body;
    // Behind the first client's deliveries this would take minutes.
    EXPECT_TRUE(receiver.wait_for_requests(1, 20s)) << serve.output();
    EXPECT_EQ(serve.terminate(), 0) << serve.output();
    const std::string log = serve.output();
    static const std::regex dropped(R"(Callback sender stopped: (\d+) deliveries dropped)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, dropped)) << log;
    EXPECT_GT(std::stoul(m[1]), 0u) << log;
    EXPECT_LE(std::stoul(m[1]), 30u) << log;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// Clients waiting for the same commit search keep their callback URLs apart: a request that
// would leave one client more than ten URLs waiting is refused (422), and another client's URL
// is delivered beside the first client's ten when the search ends.
TEST(VaxoServe, EachClientsWaitingCallbacksAreKeptAndLimitedApart) {
  VAXO_REQUIRE_SERVICE(vaxo_test::redis_url(), "Redis");
  ASSERT_TRUE(std::filesystem::exists(vaxo_binary())) << vaxo_binary();
  vaxo_test::FakeServer github;
  vaxo_test::FakeServer receiver;
  receiver.on("POST", "/done", vaxo_test::FakeResponse::status_only(200));
  const RedisRun run("cb-lists");
  Settings settings = issue_search_settings(github);
  for (auto& [name, value] : settings)
    if (name == "VAXO_WHITELISTED_KEYS") value = "cb-master-key,cb-other-key";
  for (const auto& setting : run.settings()) settings.push_back(setting);
  const std::filesystem::path& dir = run.dir;
  // The pull request search answers slowly: the search is in progress while the requests come.
  github.on("GET", "/orgs/acme", vaxo_test::FakeResponse::json({{"login", "acme"}}));
  github.on("GET", "/search/issues",
            vaxo_test::FakeResponse::json({{"total_count", 0}, {"incomplete_results", false}, {"items", Json::array()}})
                .with_delay(4s));

  ServeProcess serve(dir / "serve", dir / "serve.log", settings);
  const int port = serve.wait_for_port();
  ASSERT_GT(port, 0) << serve.output();
  WorkerProcess worker(dir / "worker", dir / "worker.log", settings);
  ASSERT_TRUE(run.worker_answers()) << worker.output();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/connectors/github/search_commits";
  vaxo_http::Client http;
  vaxo_http::Options first, second;
  first.header("X-Api-Key", "cb-master-key");
  second.header("X-Api-Key", "cb-other-key");
  const auto search = [](Json urls) { return Json{{"repositories", {"acme/api"}}, {"callback_urls", std::move(urls)}}; };
  Json ten = Json::array();
  for (int n = 1; n <= 10; ++n) ten.push_back(receiver.url("/done?n=" + std::to_string(n)));
  auto answer = http.post(url, search(ten), first);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json()["data"]["is_processing"], true) << answer.body;
  answer = http.post(url, search({receiver.url("/done?n=11")}), first);
  EXPECT_EQ(answer.status, 422) << answer.body;
  answer = http.post(url, search({receiver.url("/done?client=second")}), second);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json()["data"]["is_processing"], true) << answer.body;

  for (auto until = std::chrono::steady_clock::now() + 60s;
       distinct_deliveries(receiver) < 11 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(100ms);
  std::set<std::string> reached;
  for (const auto& post : receiver.requests_to("/done")) reached.insert(post.query_string);
  EXPECT_TRUE(reached.count("client=second")) << worker.output();
  EXPECT_FALSE(reached.count("n=11"));
  EXPECT_EQ(reached.size(), 11u) << worker.output();
  EXPECT_EQ(serve.terminate(), 0) << serve.output();
}

// A search's jobs on a `vaxo worker`: the merge job makes its ten callback deliveries before it
// returns, so SIGTERM (the worker finishes its running jobs) loses none, and after kill -9 the
// unacknowledged job is taken again by another worker, which delivers to every URL.
TEST(VaxoServe, WorkerJobsDeliverTheirCallbacksBeforeTheyAreAcknowledged) {
  VAXO_REQUIRE_SERVICE(vaxo_test::redis_url(), "Redis");
  ASSERT_TRUE(std::filesystem::exists(vaxo_binary())) << vaxo_binary();
  vaxo_test::FakeServer github;
  const RedisRun run("cb-worker");
  Settings settings = issue_search_settings(github);
  for (const auto& setting : run.settings()) settings.push_back(setting);
  settings.emplace_back("VAXO_TASK_VISIBILITY_TIMEOUT", "2");  // a killed worker's job is taken over soon
  const std::filesystem::path& dir = run.dir;
  // Each round searches a repository of its own, so that no round is answered from the cache.
  github.on("GET", "/repos/acme/web",
            vaxo_test::FakeResponse::json({{"name", "web"}, {"full_name", "acme/web"}, {"owner", {{"login", "acme"}}}}));
  github.on("GET", "/repos/acme/web/issues", vaxo_test::FakeResponse::json({github_issue("acme/web", 3)}));

  ServeProcess serve(dir / "serve", dir / "serve.log", settings);
  const int port = serve.wait_for_port();
  ASSERT_GT(port, 0) << serve.output();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/connectors/github/search_issues";
  vaxo_http::Options master;
  master.header("X-Api-Key", "cb-master-key");
  vaxo_http::Client http;
  int round = 0;
  for (const int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGKILL");
    vaxo_test::FakeServer receiver;
    receiver.on("POST", "/done", vaxo_test::FakeResponse::status_only(200).with_delay(300ms));
    ++round;
    WorkerProcess worker(dir / ("worker-" + std::to_string(round)), dir / ("worker-" + std::to_string(round) + ".log"),
                         settings);
    ASSERT_TRUE(run.worker_answers()) << worker.output();
    auto answer =
        http.post(url, search_with_ten_callbacks(receiver, true, round == 1 ? "acme/api" : "acme/web"), master);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json()["data"], Json({{"is_processing", true}})) << answer.body;
    ASSERT_TRUE(receiver.wait_for_requests(1, 20s)) << worker.output();
    const int status = worker.stop(signal);
    if (signal == SIGTERM) {
      EXPECT_EQ(status, 0) << worker.output();
      EXPECT_EQ(distinct_deliveries(receiver), 10u) << worker.output();
      continue;
    }
    EXPECT_LT(distinct_deliveries(receiver), 10u) << "the worker was killed after its last delivery";
    WorkerProcess next(dir / "worker-next", dir / "worker-next.log", settings);
    for (auto until = std::chrono::steady_clock::now() + 60s;
         distinct_deliveries(receiver) < 10 && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(100ms);
    EXPECT_EQ(distinct_deliveries(receiver), 10u) << next.output();
  }
  EXPECT_EQ(serve.terminate(), 0) << serve.output();
}

}  // namespace

namespace {

// The Drive file-type summaries on the real programs, Google and Drive faked on loopback: an
// account connected through the OAuth2 routes, then a folder summary queued for a `vaxo worker`
// on the same Redis (the still-processing answer at once, the counts at the callback URL), a
// waiting whole-Drive summary answered with the worker's result, and a subfolder answered from
// the cache the worker filled.
TEST(VaxoServe, DriveSummariesRunOnAWorkerAndReachTheCallback) {
  VAXO_REQUIRE_SERVICE(vaxo_test::redis_url(), "Redis");
  ASSERT_TRUE(std::filesystem::exists(vaxo_binary())) << vaxo_binary();
  vaxo_test::google_drive::SummaryDrive tree;
  tree.drive.server.on("POST", "/token", [](const vaxo_test::RecordedRequest& r) {
    if (r.form().count("code")) {
      return vaxo_test::FakeResponse::json(
          {{"access_token", "ya29.drive"}, {"expires_in", 3599}, {"refresh_token", "1//drive"}});
    }
    return vaxo_test::FakeResponse::json({{"access_token", "ya29.fresh"}, {"expires_in", 3599}});
  });
  vaxo_test::FakeServer receiver;
  receiver.on("POST", "/done", vaxo_test::FakeResponse::status_only(200));

  const std::string redis = *vaxo_test::redis_url();
  const std::string run = "d22-summary-" + vaxo_core::hex_encode(vaxo_core::random_bytes(6));
  const std::string drive = tree.drive.server.base_url();
  const Settings settings{{"VAXO_REDIS_URL", redis},
                          {"VAXO_REDIS_PREFIX", run + ":cache:"},
                          {"VAXO_TASK_PREFIX", run + ":tasks"},
                          {"VAXO_CALLBACK_ALLOWED_ADDRESSES", "private,loopback"},  // the receiver is on loopback
                          {"VAXO_ENCRYPTION_KEY", vaxo_core::base64_encode(vaxo_core::random_bytes(32))},
                          {"VAXO_API_URL", "https://vaxo.example.com"},
                          {"GOOGLE_CLIENT_ID", "cid"},
                          {"GOOGLE_CLIENT_SECRET", "drive-served-secret"},
                          {"GOOGLE_AUTH_URI", drive + "/o/oauth2/auth"},
                          {"GOOGLE_TOKEN_URI", drive + "/token"},
                          {"GOOGLE_OAUTH2_API_BASE_URL", drive + "/oauth2/v2"},
                          {"GOOGLE_DRIVE_API_BASE_URL", drive},
                          {"GOOGLE_DRIVE_UPLOAD_BASE_URL", drive}};
  std::string pattern = (std::filesystem::temp_directory_path() / "vaxo-drivejobs-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(pattern.data());
  struct Cleanup {
    std::string redis, prefix;
    std::filesystem::path dir;
    ~Cleanup() {
      vaxo_test::delete_redis_keys(redis, prefix);
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{redis, run, dir};
  {
    ServedProgram program(settings);
    ASSERT_TRUE(program.ready()) << (program.serve ? program.serve->output() : "no credentials");
    const std::string base = program.base + "/connectors/google_drive";
    vaxo_http::Client http;

    // Connect the account: the authorization URL's state comes back with Google's code.
    auto started = http.post(base + "/integrations",
                             Json{{"auth_type", "oauth2"}, {"callback_url", "https://app.example.com/back"}},
                             program.credentials());
    ASSERT_EQ(started.status, 200) << started.body;
    const std::string url = started.json()["data"]["url"].get<std::string>();
    std::string state;
    for (const auto& [k, v] : vaxo_http::parse_query(url.substr(url.find('?') + 1)))
      if (k == "state") state = v;
    auto back = http.get(base + "/success-authorize-callback?code=4%2Fcode&state=" + vaxo_http::url_encode(state));
    ASSERT_EQ(back.status, 307) << back.body << program.serve->output();

    WorkerProcess worker(dir / "worker", dir / "worker.log", settings);
    vaxo_tasks::TaskQueueOptions queue;
    queue.redis_url = redis;
    queue.prefix = run + ":tasks";
    vaxo_tasks::TaskApp probe(queue, std::make_shared<vaxo_core::InProcessCacheService>(),
                              std::make_shared<vaxo_core::ConfigService>());
    bool answered = false;
    for (auto until = std::chrono::steady_clock::now() + 20s; !answered && std::chrono::steady_clock::now() < until;)
      answered = !probe.ping(0.2).empty();
    ASSERT_TRUE(answered) << worker.output();

    auto answer = http.post(base + "/summarize_folder_files_by_type",
                            Json{{"folder_id", "T"}, {"callback_urls", {receiver.url("/done")}}, {"waiting", true}},
                            program.credentials());
    ASSERT_EQ(answer.status, 200) << answer.body << program.serve->output();
    EXPECT_EQ(answer.json(), Json::parse(R"({"data":{"is_processing":true,"folder_id":"T","summary":{}},"meta":null})"));
    ASSERT_TRUE(receiver.wait_for_requests(1, 20s)) << worker.output();
    EXPECT_EQ(receiver.requests_to("/done").at(0).json(),
              Json({{"folder_id", "T"}, {"summary", vaxo_test::google_drive::each_category(50)}}));

    answer = http.post(base + "/summarize_total_files_by_type", Json{{"waiting", true}}, program.credentials());
    ASSERT_EQ(answer.status, 200) << answer.body << worker.output();
    EXPECT_EQ(answer.json()["data"]["total_my_drive_files"], vaxo_test::google_drive::each_category(50)) << answer.body;
    EXPECT_EQ(answer.json()["data"]["total_shared_with_me_files"],
              Json({{"documents", 3}, {"spreadsheets", 2}, {"others", 1}}));

    const std::size_t listed = tree.listings().size();
    answer = http.post(base + "/summarize_folder_files_by_type", Json{{"folder_id", "S1"}}, program.credentials());
    EXPECT_EQ(answer.json()["data"], Json({{"folder_id", "S1"}, {"summary", vaxo_test::google_drive::each_category(9)}}));
    EXPECT_EQ(tree.listings().size(), listed) << "answered from the cache the worker filled";

    EXPECT_EQ(program.serve->terminate(), 0) << program.serve->output();
    for (const std::string& log : {program.serve->output(), worker.output()}) {
      for (const char* secret : {"ya29.drive", "1//drive", "drive-served-secret"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " was logged";
    }
  }
}

}  // namespace

namespace {

// The Gmail label statistics on the real programs, Gmail faked on loopback: an account connected
// through the OAuth2 routes, a first call answered as still processing while a `vaxo worker` on
// the same Redis computes the summary from the credential that `vaxo serve` parked, and a
// waiting call answered with the summary.
TEST(VaxoServe, GmailLabelStatisticsRunOnAWorker) {
  VAXO_REQUIRE_SERVICE(vaxo_test::redis_url(), "Redis");
  ASSERT_TRUE(std::filesystem::exists(vaxo_binary())) << vaxo_binary();
  vaxo_test::google_mail::FakeGmail gmail;
  gmail.server.on("POST", "/token", [](const vaxo_test::RecordedRequest& r) {
    if (r.form().count("code")) {
      return vaxo_test::FakeResponse::json(
          {{"access_token", "ya29.gmail"}, {"expires_in", 3599}, {"refresh_token", "1//gmail"}});
    }
    return vaxo_test::FakeResponse::json({{"access_token", "ya29.fresh"}, {"expires_in", 3599}});
  });

  const std::string redis = *vaxo_test::redis_url();
  const std::string run = "g24-ops-" + vaxo_core::hex_encode(vaxo_core::random_bytes(6));
  const std::string base_url = gmail.server.base_url();
  const Settings settings{{"VAXO_REDIS_URL", redis},
                          {"VAXO_REDIS_PREFIX", run + ":cache:"},
                          {"VAXO_TASK_PREFIX", run + ":tasks"},
                          {"VAXO_ENCRYPTION_KEY", vaxo_core::base64_encode(vaxo_core::random_bytes(32))},
                          {"VAXO_API_URL", "https://vaxo.example.com"},
                          {"GOOGLE_CLIENT_ID", "cid"},
                          {"GOOGLE_CLIENT_SECRET", "gmail-served-secret"},
                          {"GOOGLE_AUTH_URI", base_url + "/o/oauth2/auth"},
                          {"GOOGLE_TOKEN_URI", base_url + "/token"},
                          {"GOOGLE_OAUTH2_API_BASE_URL", base_url + "/oauth2/v2"},
                          {"GOOGLE_GMAIL_API_BASE_URL", base_url}};
  std::string pattern = (std::filesystem::temp_directory_path() / "vaxo-gmailjobs-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(pattern.data());
  struct Cleanup {
    std::string redis, prefix;
    std::filesystem::path dir;
    ~Cleanup() {
      vaxo_test::delete_redis_keys(redis, prefix);
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{redis, run, dir};
  {
    ServedProgram program(settings);
    ASSERT_TRUE(program.ready()) << (program.serve ? program.serve->output() : "no credentials");
    const std::string base = program.base + "/connectors/google_mail";
    vaxo_http::Client http;

    auto started = http.post(base + "/integrations",
                             Json{{"auth_type", "oauth2"}, {"callback_url", "https://app.example.com/back"}},
                             program.credentials());
    ASSERT_EQ(started.status, 200) << started.body;
    const std::string url = started.json()["data"]["url"].get<std::string>();
    std::string state;
    for (const auto& [k, v] : vaxo_http::parse_query(url.substr(url.find('?') + 1)))
      if (k == "state") state = v;
    auto back = http.get(base + "/success-authorize-callback?code=4%2Fcode&state=" + vaxo_http::url_encode(state));
    ASSERT_EQ(back.status, 307) << back.body << program.serve->output();

    WorkerProcess worker(dir / "worker", dir / "worker.log", settings);
    vaxo_tasks::TaskQueueOptions queue;
    queue.redis_url = redis;
    queue.prefix = run + ":tasks";
    vaxo_tasks::TaskApp probe(queue, std::make_shared<vaxo_core::InProcessCacheService>(),
                              std::make_shared<vaxo_core::ConfigService>());
    bool answered = false;
    for (auto until = std::chrono::steady_clock::now() + 20s; !answered && std::chrono::steady_clock::now() < until;)
      answered = !probe.ping(0.2).empty();
    ASSERT_TRUE(answered) << worker.output();

    auto answer = http.post(base + "/total_email_perlabel", Json::object(), program.credentials());
    ASSERT_EQ(answer.status, 200) << answer.body << program.serve->output();
    EXPECT_EQ(answer.json(), Json::parse(R"({"data":{"is_processing":true},"meta":null})"));

    answer = http.post(base + "/total_email_perlabel", Json{{"waiting", true}}, program.credentials());
    ASSERT_EQ(answer.status, 200) << answer.body << worker.output();
    const Json data = answer.json()["data"];
    ASSERT_EQ(data.size(), 7u) << answer.body;
    EXPECT_EQ(data["0"]["id"], "INBOX");
    EXPECT_EQ(data["6"]["name"], "Work");
    EXPECT_TRUE(answer.json()["meta"].is_null());
    // The worker's Gmail calls carried the account's token, read from the parked credential.
    const auto listed = gmail.calls("GET", "/gmail/v1/users/me/labels");
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(listed[0].header("Authorization"), "Bearer ya29.gmail");

    EXPECT_EQ(program.serve->terminate(), 0) << program.serve->output();
    for (const std::string& log : {program.serve->output(), worker.output()}) {
      for (const char* secret : {"ya29.gmail", "1//gmail", "gmail-served-secret"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " was logged";
    }
  }
}

// The Pelora and Cursor analytics plug-ins as the program serves them, both services faked on
// loopback: a Pelora account connected through the OAuth2 return (with its tenant) and read
// over HTTP, a Cursor key stored as a custom configuration, and the three tools listed and
// called by the MCP SDK client.
TEST(VaxoServe, ServesThePeloraAndCursorAnalyticsPlugins) {
  VAXO_REQUIRE_NODE_CLIENT();
  ASSERT_TRUE(std::filesystem::exists(vaxo_binary())) << vaxo_binary();
  const std::string basic = vaxo_http::basic_auth("pelora-cid", "pelora-served-secret");
  vaxo_test::FakeServer pelora;
  pelora.on("POST", "/oauth/token", [basic](const vaxo_test::RecordedRequest& r) {
    if (r.header("Authorization") != basic || r.header("Tenant") != "acme")
      return vaxo_test::FakeResponse::json({{"message", "invalid client"}}, 401);
    return vaxo_test::FakeResponse::json(
        {{"access_token", "pelora-served-access"}, {"refresh_token", "pelora-served-refresh"}, {"scope", "all"}});
  });
  pelora.on("GET", "/v1/users/me",
            vaxo_test::FakeResponse::json({{"id", "u-1"},
                                           {"email", "ann@pelora.test"},
                                           {"username", "ann"},
                                           {"phone", "+62"},
                                           {"roles", Json::array()}}));
  vaxo_test::FakeServer cursor;
  cursor.on("POST", "/teams/spend", vaxo_test::FakeResponse::json({{"teamMemberSpend", Json::array({{{"spendCents", 5}}})}}));
  ServedProgram program({{"VAXO_API_URL", "https://vaxo.example.com"},
                         {"PELORA_BASE_URL", pelora.base_url()},
                         {"PELORA_AUTHORIZATION_URL", pelora.url("/oauth2/authorize")},
                         {"PELORA_CLIENT_ID", "pelora-cid"},
                         {"PELORA_CLIENT_SECRET", "pelora-served-secret"},
                         {"CURSOR_API_BASE_URL", cursor.base_url()}});
  ASSERT_TRUE(program.ready()) << (program.serve ? program.serve->output() : "no credentials");
  const std::string& base = program.base;
  vaxo_http::Client http;

  auto started = http.post(base + "/connectors/pelora/integrations",
                           Json{{"auth_type", "oauth2"}, {"callback_url", "https://app.example.com/back"}},
                           program.credentials());
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string url = started.json()["data"]["url"].get<std::string>();
  std::string state;
  for (const auto& [k, v] : vaxo_http::parse_query(url.substr(url.find('?') + 1)))
    if (k == "state") state = v;
  ASSERT_FALSE(state.empty()) << url;
  auto back = http.get(base + "/connectors/pelora/success-authorize-callback?code=c-1&tenant=acme&state=" +
                       vaxo_http::url_encode(state));
  ASSERT_EQ(back.status, 307) << back.body;
  EXPECT_EQ(back.header("Location"), "https://app.example.com/back?user_identifier=ann%40pelora.test_acme");

  auto userinfo = http.post(base + "/connectors/pelora/userinfo", Json::object(), program.credentials());
  ASSERT_EQ(userinfo.status, 200) << userinfo.body;
  EXPECT_EQ(userinfo.json()["data"],
            Json({{"id", "u-1"}, {"email", "ann@pelora.test"}, {"username", "ann"}, {"employee", nullptr},
                  {"roles", Json::array()}}));

  auto configured = http.post(base + "/connectors/cursor_analytics/integrations",
                              Json{{"auth_type", "custom"},
                                   {"configuration", {{"api_key", "cursor-served-key"}, {"user_identifier", "team"}}}},
                              program.credentials());
  ASSERT_EQ(configured.status, 200) << configured.body;

  const Json mcp_headers = {{"X-Api-Key", program.api_key + ":" + program.token}};
  Json pelora_out = vaxo_test::call_plugin_tools(base + "/pelora/mcp", mcp_headers,
                                                 Json::array({{{"name", "pelora_userinfo"}, {"arguments", Json::object()}}}));
  Json cursor_out = vaxo_test::call_plugin_tools(
      base + "/cursor_analytics/mcp", mcp_headers,
      Json::array({{{"name", "cursor_analytics_get_team_spend"}, {"arguments", {{"request", {{"page", 2}}}}}}}));
  ASSERT_TRUE(pelora_out.is_object() && cursor_out.is_object()) << program.serve->output();
  std::map<std::string, std::string> descriptions;
  for (const auto* out : {&pelora_out, &cursor_out})
    for (const auto& tool : (*out)["tools"]) descriptions[tool["name"]] = tool["description"];
  EXPECT_EQ(descriptions["pelora_userinfo"],
            "Get user information from Pelora.\n\n            Args:\n                http_headers: The HTTP headers "
            "object.\n\n            Returns:\n                UserInfo: User information from Pelora API\n            ");
  EXPECT_EQ(descriptions["cursor_analytics_get_team_spend"],
            "Get team spending data from Cursor API.\n\n            Args:\n                request: The team spend "
            "request\n                headers: HTTP headers\n\n            Returns:\n                Team spending "
            "data\n            ");
  EXPECT_TRUE(descriptions.count("cursor_analytics_get_daily_usage")) << cursor_out.dump();
  EXPECT_NE(pelora_out["results"][0].dump().find("ann@pelora.test"), std::string::npos) << pelora_out.dump();
  EXPECT_NE(cursor_out["results"][0].dump().find("spend_cents"), std::string::npos) << cursor_out.dump();
  ASSERT_EQ(cursor.requests_to("/teams/spend").size(), 1u);
  EXPECT_EQ(cursor.requests_to("/teams/spend")[0].body, R"({"page":2})");
  EXPECT_EQ(cursor.requests_to("/teams/spend")[0].header("Authorization"),
            vaxo_http::basic_auth("cursor-served-key", ""));

  EXPECT_EQ(program.serve->terminate(), 0) << program.serve->output();
  const std::string log = program.serve->output();
  for (const char* secret : {"pelora-served-secret", "pelora-served-access", "pelora-served-refresh", "cursor-served-key"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " was logged";
}

// GitHub for a commit search of "acme/api" that keeps its job busy: forty pull requests, each
// read and its commits listed, 150 ms a call.
void slow_commit_search(vaxo_test::FakeServer& github) {
  Json items = Json::array();
  for (int n = 1; n <= 40; ++n) items.push_back({{"number", n}, {"state", "open"}});
  github.on("GET", "/orgs/acme", vaxo_test::FakeResponse::json({{"login", "acme"}}));
  github.on("GET", "/search/issues",
            vaxo_test::FakeResponse::json({{"total_count", 40}, {"incomplete_results", false}, {"items", items}}));
  github.on(
      "GET", "/repos/acme/api/pulls/",
      [](const vaxo_test::RecordedRequest& r) {
        const bool commits = r.path.size() > 8 && r.path.compare(r.path.size() - 8, 8, "/commits") == 0;
        return vaxo_test::FakeResponse::json(commits ? Json::array() : Json::object()).with_delay(150ms);
      },
      vaxo_test::Match::prefix);
}

// The GitHub calls made to the pull requests of "acme/api".
std::size_t pull_request_calls(const vaxo_test::FakeServer& github) {
  std::size_t n = 0;
  for (const auto& r : github.requests())
    if (r.path.rfind("/repos/acme/api/pulls/", 0) == 0) ++n;
  return n;
}

// SIGTERM to `vaxo serve` while a request waits for its commit search, run by a `vaxo worker` or
// in the request itself (also while GitHub does not answer the call under way): the request is
// answered 503 with the generic text within the grace period, the process exits 0, and the
// search's work stops: no GitHub call with the caller's token comes after the answer.
TEST(VaxoServe, SigtermAnswersARequestWaitingForItsJobsAndGivesThemUp) {
  ASSERT_TRUE(std::filesystem::exists(vaxo_binary())) << vaxo_binary();
  const struct {
    const char* name;
    bool on_a_worker;
    bool hanging;  // GitHub never answers the search's calls: the request's own call is cut
  } roads[] = {{"in the request", false, false},
               {"in the request, its call never answered", false, true},
               {"on a worker", true, false}};
  for (const auto& [name, on_a_worker, hanging] : roads) {
    SCOPED_TRACE(name);
    if (on_a_worker && !vaxo_test::redis_url()) GTEST_SKIP() << "Redis not started (run scripts/test)";
    vaxo_test::FakeServer github;
    Settings settings = issue_search_settings(github);
    slow_commit_search(github);
    if (hanging)
      github.on("GET", "/repos/acme/api/pulls/", vaxo_test::FakeResponse::json(Json::object()).with_delay(60s),
                vaxo_test::Match::prefix);
    const std::size_t calls_before_the_stop = hanging ? 1 : 3;
    settings.emplace_back("VAXO_SHUTDOWN_TIMEOUT", "2");
    std::optional<RedisRun> run;
    std::filesystem::path dir;
    if (on_a_worker) {
      run.emplace("sigterm-wait");
      for (const auto& setting : run->settings()) settings.push_back(setting);
      dir = run->dir;
    } else {
      std::string pattern = (std::filesystem::temp_directory_path() / "vaxo-sigterm-wait-XXXXXX").string();
      dir = ::mkdtemp(pattern.data());
    }
    {
      std::optional<WorkerProcess> worker;
      if (on_a_worker) {
        worker.emplace(dir / "worker", dir / "worker.log", settings);
        ASSERT_TRUE(run->worker_answers()) << worker->output();
      }
      ServeProcess serve(dir / "serve", dir / "serve.log", settings);
      const int port = serve.wait_for_port();
      ASSERT_GT(port, 0) << serve.output();
      auto waiting = std::async(std::launch::async, [port] {
        vaxo_http::Options master;
        master.header("X-Api-Key", "cb-master-key");
        master.timeout = 30s;
        return vaxo_http::Client().post("http://127.0.0.1:" + std::to_string(port) + "/connectors/github/search_commits",
                                        Json{{"repositories", {"acme/api"}}, {"waiting", true}}, master);
      });
      for (auto until = std::chrono::steady_clock::now() + 20s;
           pull_request_calls(github) < calls_before_the_stop && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(20ms);
      ASSERT_GE(pull_request_calls(github), calls_before_the_stop) << serve.output();
      const auto signalled = std::chrono::steady_clock::now();
      ::kill(serve.pid(), SIGTERM);
      try {
        const auto answer = waiting.get();
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, 2s) << "answered after the grace period";
        EXPECT_EQ(answer.status, 503) << answer.body << serve.output();
        EXPECT_EQ(answer.body, R"({"detail":"The service is unavailable; try again later"})");
      } catch (const std::exception& e) {
        ADD_FAILURE() << "no answer: " << e.what();
      }
      EXPECT_EQ(serve.wait_exit(10s), 0) << serve.output();
      std::this_thread::sleep_for(500ms);  // a call under way when the jobs were given up ends
      const std::size_t calls = pull_request_calls(github);
      std::this_thread::sleep_for(1500ms);
      EXPECT_EQ(pull_request_calls(github), calls) << "the search's jobs went on after the answer"
                                                   << (worker ? worker->output() : std::string());
    }
    if (!on_a_worker) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }
}

// What the FIFO at `path` is given within `within` (a writer that opens it, writes and closes),
// or nothing.
std::optional<std::string> read_fifo(const std::filesystem::path& path, std::chrono::milliseconds within) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  const auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    if (n == 0 && !text.empty()) break;  // the writer is done
  }
  ::close(fd);
  if (text.empty()) return std::nullopt;
  return text;
}

// A conversion under way when the server stops: the Markdown import waits for its converter (a
// pandoc standing in, which starts a second process in its group and sleeps). At SIGTERM the
// request is answered 503 with the generic text within the grace period, the server exits 0 and
// no process of the converter's group runs on; a server killed outright (SIGKILL) takes its
// converter along.
TEST(VaxoServe, AConversionEndsWithItsServer) {
  ASSERT_TRUE(std::filesystem::exists(vaxo_binary())) << vaxo_binary();
  std::string pattern = (std::filesystem::temp_directory_path() / "vaxo-conversion-stop-XXXXXX").string();
  const std::filesystem::path programs = ::mkdtemp(pattern.data());
  const auto fifo = programs / "started";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The converter's own process becomes the sleep (exec); the other one is its child.
  std::ofstream(programs / "pandoc") << "#!/bin/sh\nsleep 30 &\necho \"$$ $!\" > '" << fifo.string() << "'\nexec sleep 30\n";
  ::chmod((programs / "pandoc").c_str(), 0700);
  vaxo_test::FakeServer google;
  const char* path = ::getenv("PATH");
  const Settings settings =
      docs_settings(google, {{"VAXO_SHUTDOWN_TIMEOUT", "2"},
                             {"PATH", programs.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")}});
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "terminated");
    ServedProgram program(settings);
    ASSERT_TRUE(program.ready()) << (program.serve ? program.serve->output() : "no credentials");
    connect_docs_account(program);
    if (::testing::Test::HasFatalFailure()) return;
    vaxo_http::Client http;
    auto import = std::async(std::launch::async, [&] {
      vaxo_http::Options options = program.credentials();
      options.timeout = 30s;
      return http.post(program.base + "/connectors/google_docs/update_document_markdown",
                       Json{{"document_id", "doc-1"}, {"markdown_content", "# Plan\n\nText"}}, options);
    });
    const auto pids = read_fifo(fifo, 20s);
    ASSERT_TRUE(pids) << program.serve->output();
    pid_t converter = 0, second = 0;
    std::istringstream(*pids) >> converter >> second;
    ASSERT_GT(converter, 0);
    ASSERT_GT(second, 0);
    if (killed) {
      ::kill(program.serve->pid(), SIGKILL);
      EXPECT_TRUE(vaxo_test::ends_within(converter, 5000ms)) << "the converter outlived its killed server";
      ::kill(second, SIGKILL);  // its own child is no child of the server's
      try {
        (void)import.get();
      } catch (const std::exception&) {
        // the connection went with the server
      }
      continue;
    }
    const auto signalled = std::chrono::steady_clock::now();
    ::kill(program.serve->pid(), SIGTERM);
    try {
      const auto answer = import.get();
      EXPECT_LT(std::chrono::steady_clock::now() - signalled, 2s) << "answered after the grace period";
      EXPECT_EQ(answer.status, 503) << answer.body << program.serve->output();
      EXPECT_EQ(answer.body, R"({"detail":"The service is unavailable; try again later"})");
      EXPECT_EQ(answer.header("Retry-After"), "5");
    } catch (const std::exception& e) {
      ADD_FAILURE() << "no answer: " << e.what();
    }
    EXPECT_EQ(program.serve->wait_exit(10s), 0) << program.serve->output();
    EXPECT_TRUE(vaxo_test::ends_within(converter, 1000ms)) << "the converter outlived its server";
    EXPECT_TRUE(vaxo_test::ends_within(second, 1000ms)) << "the converter's group outlived its server";
  }
  std::error_code ec;
  std::filesystem::remove_all(programs, ec);
}

// SIGTERM to `vaxo serve` while a request is in a call to Redis that is stalled (the host
// acknowledges what is sent, nothing is answered): the request, an OAuth2 start writing its state
// to the cache, is answered 503 with the generic text before the process exits, and it exits 0.
TEST(VaxoServe, SigtermAnswersARequestInACacheCallWhileRedisStalls) {
  VAXO_REQUIRE_SERVICE(vaxo_test::redis_url(), "Redis");
  ASSERT_TRUE(std::filesystem::exists(vaxo_binary())) << vaxo_binary();
  vaxo_test::TcpProxy proxy(static_cast<unsigned short>(vaxo_core::RedisUrl::parse(*vaxo_test::redis_url()).port));
  const RedisRun run("stalled-cache");
  Settings settings = run.settings();
  for (auto& [name, value] : settings)
    if (name == "VAXO_REDIS_URL") value = proxy.through(value);
  settings.insert(settings.end(), {{"VAXO_SHUTDOWN_TIMEOUT", "2"},
                                   {"VAXO_API_URL", "https://vaxo.example.com"},
                                   {"GOOGLE_CLIENT_ID", "cid"},
                                   {"GOOGLE_CLIENT_SECRET", "google-stall-secret"},
                                   {"GOOGLE_AUTH_URI", "https://accounts.example.com/o/oauth2/auth"}});
  ServedProgram program(settings);
  ASSERT_TRUE(program.ready()) << (program.serve ? program.serve->output() : "no credentials");
  proxy.stall();
  auto started = std::async(std::launch::async, [&] {
    vaxo_http::Options options = program.credentials();
    options.timeout = 30s;
    return vaxo_http::Client().post(program.base + "/connectors/google/integrations",
                                    Json{{"auth_type", "oauth2"}, {"callback_url", "https://app.example.com/back"}},
                                    options);
  });
  ASSERT_TRUE(proxy.wait_for_held(10s)) << program.serve->output();
  ::kill(program.serve->pid(), SIGTERM);
  try {
    const auto answer = started.get();
    EXPECT_EQ(answer.status, 503) << answer.body;
    EXPECT_EQ(answer.body, R"({"detail":"The service is unavailable; try again later"})");
  } catch (const std::exception& e) {
    ADD_FAILURE() << "no answer: " << e.what() << "\n" << program.serve->output();
  }
  EXPECT_EQ(program.serve->wait_exit(10s), 0) << program.serve->output();
  proxy.resume();
}

}  // namespace

