// The README, kept true: its shell examples run as a newcomer runs them (the block marked
// "<!-- example: server -->" starts the server, scripts/run, here a stand-in that starts the
// built program without installing or building, and every other sh block runs, in order, in one
// shell in the same folder; the only change made to the blocks: the server listens on a free port
// instead of 8000, and `curl` fails on an HTTP error status); its MCP client configuration, with
// the key and token those blocks made, reaches the tools as the user they name; and its table of
// plug-ins is what `vaxo serve` mounts.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "support/listening.h"
#include "support/node_client.h"
#include "support/services.h"
#include "vaxo/plugins.h"
#include "vaxo_core/host.h"
#include "vaxo_http/client.h"
#include "vaxo_server_plugins/acidev/fake_acidev.h"
#include "vaxo_web/app.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using Json = nlohmann::ordered_json;

struct Block {
  std::string marker;  // the "<!-- example: ... -->" comment right before it, if any
  std::string text;
};

// The README's fenced blocks of `language` ("sh", "json"), in order.
std::vector<Block> fenced_blocks(const std::string& readme, const std::string& language) {
  std::vector<Block> out;
  std::istringstream in(readme);
  std::string line, previous;
  static const std::regex marker(R"(^<!-- example: (.*) -->$)");
  while (std::getline(in, line)) {
    if (line == "```" + language) {
      Block block;
      std::smatch m;
      if (std::regex_match(previous, m, marker)) block.marker = m[1];
      while (std::getline(in, line) && line != "```") block.text += line + "\n";
      out.push_back(std::move(block));
    }
    previous = line;
  }
  return out;
}

fs::path repository_root() { return vaxo_test::mcp_client_dir().parent_path().parent_path(); }

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// A row of the README's plug-in table (the "## The plug-ins" section): the name in its first
// cell's backticks, and its route prefix and MCP endpoint cells without backticks.
struct PluginRow {
  std::string name, routes, mcp;
};

std::vector<PluginRow> plugin_rows(const std::string& readme) {
  std::vector<PluginRow> out;
  std::istringstream in(readme);
  std::string line;
  while (std::getline(in, line) && line != "## The plug-ins") {
  }
  static const std::regex row(R"(^\| `([^`]+)`[^|]*\|[^|]*\| `([^`]*)` \| `([^`]*)` \|)");
  while (std::getline(in, line) && line.rfind("## ", 0) != 0) {
    std::smatch m;
    if (std::regex_search(line, m, row)) out.push_back({m[1], m[2], m[3]});
  }
  return out;
}

// The JSON-RPC message an MCP endpoint answered: the body, or the data of its event stream.
Json mcp_message(const vaxo_http::Response& response) {
  const std::string& body = response.body;
  const auto data = body.find("data:");
  if (response.header("Content-Type").rfind("text/event-stream", 0) != 0 || data == std::string::npos)
    return Json::parse(body, nullptr, false);
  const auto end = body.find('\n', data);
  return Json::parse(body.substr(data + 5, end == std::string::npos ? std::string::npos : end - data - 5), nullptr,
                     false);
}

// What an MCP client given `config` does against the server on `port`, by hand: initialize, list
// the tools, and call one that answers only for the user whose key and token the header carries.
void expect_client_config_reaches_the_users_tools(const Json& config, int port, const std::string& api_key,
                                                  const std::string& token) {
  ASSERT_TRUE(config.contains("mcpServers") && config["mcpServers"].is_object()) << config.dump();
  ASSERT_EQ(config["mcpServers"].size(), 1u) << config.dump();
  const Json& server = config["mcpServers"].front();
  ASSERT_TRUE(server.contains("url") && server["url"].is_string()) << server.dump();
  ASSERT_TRUE(server.contains("headers") && server["headers"].is_object()) << server.dump();
  const std::string url =
      replace_all(server["url"].get<std::string>(), "127.0.0.1:8000", "127.0.0.1:" + std::to_string(port));

  vaxo_http::Options options;
  bool placeholders = false;
  for (const auto& [name, value] : server["headers"].items()) {
    const std::string written = value.get<std::string>();
    const std::string filled = replace_all(replace_all(written, "<API key>", api_key), "<user token>", token);
    placeholders = placeholders || filled != written;
    options.header(name, filled);
  }
  EXPECT_TRUE(placeholders) << "no header names <API key> or <user token>: " << server.dump();
  options.header("Accept", "application/json, text/event-stream");
  const vaxo_http::Client http;
  const auto post = [&](const Json& message) { return http.post(url, vaxo_http::Body::json(message), options); };

  const auto initialized = post({{"jsonrpc", "2.0"},
                                 {"id", 1},
                                 {"method", "initialize"},
                                 {"params",
                                  {{"protocolVersion", "2025-11-25"},
                                   {"capabilities", Json::object()},
                                   {"clientInfo", {{"name", "readme-test"}, {"version", "1.0.0"}}}}}});
  ASSERT_EQ(initialized.status, 200) << initialized.body;
  const std::string version = mcp_message(initialized)["result"].value("protocolVersion", "");
  ASSERT_EQ(version, "2025-11-25") << initialized.body;
  options.header("MCP-Protocol-Version", version);
  EXPECT_LT(post({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}).status, 300);

  const auto listed = post({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}});
  ASSERT_EQ(listed.status, 200) << listed.body;
  std::set<std::string> tools;
  for (const auto& tool : mcp_message(listed)["result"].value("tools", Json::array())) tools.insert(tool.value("name", ""));
  EXPECT_EQ(tools.count("sql_query"), 1u) << listed.body;

  // Listing needs no credentials; this call answers "true" only for the user who saved "sales".
  const auto called = post({{"jsonrpc", "2.0"},
                            {"id", 3},
                            {"method", "tools/call"},
                            {"params", {{"name", "check_user_has_sql_integration"}, {"arguments", Json::object()}}}});
  ASSERT_EQ(called.status, 200) << called.body;
  const Json result = mcp_message(called)["result"];
  EXPECT_EQ(result.value("isError", false), false) << called.body;
  EXPECT_EQ(result["content"][0].value("text", ""), "true") << called.body;
}

// A shell running the server block in its own process group, output in a file.
class ServerShell {
 public:
  ServerShell(const fs::path& folder, const std::string& script, const fs::path& log) : log_(log) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      if (::chdir(folder.c_str()) != 0) ::_exit(126);
      FILE* out = std::freopen(log.c_str(), "w", stdout);
      if (out == nullptr || ::dup2(::fileno(stdout), STDERR_FILENO) < 0) ::_exit(126);
      for (const char* name : {"GOOGLE_CLIENT_ID", "VAXO_REDIS_URL", "VAXO_DATABASE_URL", "VAXO_SETTINGS_FILE",
                               "VAXO_DATA_DIR", "VAXO_SQLITE_ROOT", "VAXO_BUILD_DIR"})
        ::unsetenv(name);
      ::execl("/bin/bash", "bash", "-euc", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
  }
  ~ServerShell() {
    ::kill(-pid_, SIGTERM);
    for (auto until = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < until;) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(50ms);
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // The port of the "listening" line, or 0 when the server did not come up in time.
  int wait_for_port() const { return vaxo_test::wait_for_listening_port(pid_, log_, 30s); }
  std::string output() const { return vaxo_test::file_text(log_); }

 private:
  fs::path log_;
  pid_t pid_ = -1;
};

TEST(Readme, ShellExamplesRunAsWritten) {
  const fs::path program = fs::path(vaxo_test::bin_dir()) / "vaxo" / "vaxo";
  if (!fs::exists(program)) GTEST_SKIP() << "build the vaxo program first";
  const std::string readme = vaxo_test::file_text(repository_root() / "README.md");
  const auto blocks = fenced_blocks(readme, "sh");
  ASSERT_FALSE(blocks.empty());
  std::optional<Json> client_config;
  for (const auto& block : fenced_blocks(readme, "json")) {
    if (block.marker != "mcp client") continue;
    EXPECT_FALSE(client_config) << "two blocks marked <!-- example: mcp client -->";
    client_config = Json::parse(block.text, nullptr, false);
    ASSERT_FALSE(client_config->is_discarded()) << "the MCP client configuration is no JSON:\n" << block.text;
  }
  ASSERT_TRUE(client_config) << "the README has no json block marked <!-- example: mcp client -->";

  std::string server, session;
  for (const auto& block : blocks) {
    if (block.marker == "server") {
      EXPECT_TRUE(server.empty()) << "two server blocks";
      server = block.text;
    } else if (block.marker.rfind("not run", 0) != 0) {
      session += block.text;
    }
  }
  ASSERT_FALSE(server.empty()) << "the README has no block marked <!-- example: server -->";
  ASSERT_NE(server.find("scripts/run"), std::string::npos) << server;

  // A fresh folder laid out as the repository's top folder after scripts/run's build.
  std::string pattern = (fs::temp_directory_path() / "vaxo-readme-XXXXXX").string();
  const fs::path folder = ::mkdtemp(pattern.data());
  fs::create_directories(folder / "build" / "vaxo");
  fs::create_directories(folder / "scripts");
  fs::create_symlink(program, folder / "build" / "vaxo" / "vaxo");
  {
    std::ofstream run(folder / "scripts" / "run");
    run << "#!/usr/bin/env bash\nexec build/vaxo/vaxo serve --port 0 \"$@\"\n";
  }
  fs::permissions(folder / "scripts" / "run", fs::perms::owner_all);

  {
    ServerShell shell(folder, server, folder / "serve.log");
    const int port = shell.wait_for_port();
    ASSERT_GT(port, 0) << shell.output();
    // The session's key and token are kept for the MCP client configuration below.
    const std::string script = "set -euo pipefail\n"
                               "curl() { command curl -sS --fail-with-body \"$@\"; echo; }\n" +
                               replace_all(session, "127.0.0.1:8000", "127.0.0.1:" + std::to_string(port)) +
                               "printf '%s\\n%s\\n' \"$api_key\" \"$token\" > credentials\n";
    std::ofstream(folder / "session.sh") << script;
    auto [status, out] = vaxo_test::run_command("cd " + vaxo_test::shell_quote(folder.string()) +
                                                " && env -u VAXO_DATA_DIR -u VAXO_SETTINGS_FILE -u VAXO_DATABASE_URL"
                                                " bash session.sh 2>&1");
    EXPECT_EQ(status, 0) << out << "\nserver:\n" << shell.output();
    // The query answered its row; the MCP endpoint listed the plug-in's tools.
    EXPECT_NE(out.find(R"("one":1)"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("name":"sql_query")"), std::string::npos) << out;

    std::istringstream credentials(vaxo_test::file_text(folder / "credentials"));
    std::string api_key, token;
    ASSERT_TRUE(std::getline(credentials, api_key) && std::getline(credentials, token)) << out;
    expect_client_config_reaches_the_users_tools(*client_config, port, api_key, token);
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
}

// The plug-in table names every plug-in that `vaxo serve` mounts, built-in ones by name and the
// ACI.dev applications by the "<app>" row, each with the prefix and endpoint it is mounted at.
TEST(Readme, PluginTableIsWhatServeMounts) {
  const auto rows = plugin_rows(vaxo_test::file_text(repository_root() / "README.md"));
  ASSERT_FALSE(rows.empty()) << "no plug-in table under \"## The plug-ins\"";

  vaxo_test::acidev::FakeAcidev acidev;
  acidev.add_app("NOTION", {"oauth2"});
  acidev.add_function("NOTION", "NOTION__SEARCH_PAGES");
  auto config = std::make_shared<vaxo_core::ConfigService>();
  config->set_override("ACIDEV_API_KEY", vaxo_test::acidev::kAcidevKey);
  config->set_override("ACIDEV_BASE_URL", acidev.server.base_url());
  std::string pattern = (fs::temp_directory_path() / "vaxo-readme-plugins-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  {
    auto services = vaxo_core::make_host_services(config, dir / "var");
    vaxo_web::App app("Vaxo", "0.1.0");
    auto mounted = vaxo::mount_plugins(app, services, "127.0.0.1");
    std::set<std::string> served;
    for (const auto& plugin : mounted.plugins) served.insert(plugin->name());

    std::set<std::string> listed;
    int application_rows = 0;
    for (auto row : rows) {
      SCOPED_TRACE(row.name);
      if (row.name == "<app>") {
        ++application_rows;
        row = {"notion", replace_all(row.routes, "<app>", "notion"), replace_all(row.mcp, "<app>", "notion")};
      }
      EXPECT_TRUE(listed.insert(row.name).second) << "listed twice";
      EXPECT_EQ(row.routes, std::string(vaxo::kPluginRoutePrefix) + row.name + "/");
      EXPECT_EQ(row.mcp, "/" + row.name + "/mcp");
      // Both are mounted where the row says: every plug-in's public schema route, and its MCP
      // endpoint answering a tool listing.
      auto schema = app.handle(vaxo_web::Request("GET", row.routes + "auth-schema", {{"host", "127.0.0.1"}}));
      EXPECT_EQ(schema.status, 200) << schema.body_view();
      auto mcp = app.handle(vaxo_web::Request(
          "POST", row.mcp,
          {{"host", "127.0.0.1"}, {"content-type", "application/json"}, {"accept", "application/json, text/event-stream"}},
          R"({"jsonrpc": "2.0", "id": 1, "method": "tools/list"})"));
      EXPECT_EQ(mcp.status, 200) << mcp.body_view();
    }
    EXPECT_EQ(application_rows, 1) << "one row stands for the ACI.dev applications";
    EXPECT_EQ(listed, served);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
