// The `vaxo` program end to end: a client and a user made with `vaxo admin`, then a real
// `vaxo serve` with embedded defaults answering a plug-in route over HTTP and its MCP tools to
// the official MCP TypeScript SDK client, and stopping cleanly on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "support/node_client.h"
#include "support/services.h"
#include "vaxo_http/client.h"

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

std::string vaxo_binary() { return (std::filesystem::path(vaxo_test::bin_dir()) / "vaxo" / "vaxo").string(); }

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// A `vaxo serve` child process with its output in a file; stopped with SIGTERM.
class ServeProcess {
 public:
  ServeProcess(const std::filesystem::path& data_dir, const std::filesystem::path& log) : log_(log) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string data = data_dir.string();
      FILE* out = std::freopen(log.c_str(), "w", stdout);
      if (out == nullptr || ::dup2(::fileno(stdout), STDERR_FILENO) < 0) ::_exit(126);
      ::unsetenv("GOOGLE_CLIENT_ID");
      ::unsetenv("VAXO_REDIS_URL");
      ::unsetenv("VAXO_DATABASE_URL");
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
  int wait_for_port() const {
    static const std::regex listening(R"(listening on http://127\.0\.0\.1:(\d+))");
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      std::smatch m;
      const std::string text = output();
      if (std::regex_search(text, m, listening)) return std::stoi(m[1]);
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return 0;
      std::this_thread::sleep_for(50ms);
    }
    return 0;
  }
  // SIGTERM, then the exit status (-1 when it did not stop within 15 s).
  int terminate() {
    ::kill(pid_, SIGTERM);
    for (auto until = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < until;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(50ms);
    }
    return -1;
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

TEST(VaxoServe, AdminMadeCredentialsWorkOverHttpAndMcpThenStopsOnSigterm) {
  VAXO_REQUIRE_NODE_CLIENT();
  ASSERT_TRUE(std::filesystem::exists(vaxo_binary())) << vaxo_binary();
  std::string pattern = (std::filesystem::temp_directory_path() / "vaxo-serve-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(pattern.data());
  const std::filesystem::path data = dir / "var";
  const std::string vaxo = vaxo_test::shell_quote(vaxo_binary());
  const std::string data_arg = " --data-dir " + vaxo_test::shell_quote(data.string());

  auto [client_status, client_out] = vaxo_test::run_command(vaxo + " admin create-client agents" + data_arg);
  ASSERT_EQ(client_status, 0) << client_out;
  const std::string api_key = first_line(client_out);
  auto [user_status, user_out] =
      vaxo_test::run_command(vaxo + " admin create-user --api-key " + api_key + " ann@example.com" + data_arg);
  ASSERT_EQ(user_status, 0) << user_out;
  const std::string token = first_line(user_out);

  {
    ServeProcess serve(data, dir / "serve.log");
    const int port = serve.wait_for_port();
    ASSERT_GT(port, 0) << serve.output();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);

    // An HTTP route of a plug-in with the platform credentials, and without them.
    vaxo_http::Client http;
    vaxo_http::Options with_key;
    with_key.header("X-Api-Key", api_key).bearer_auth(token);
    auto exists = http.get(base + "/connectors/sql/integration-exists", with_key);
    EXPECT_EQ(exists.status, 200) << exists.body;
    EXPECT_EQ(exists.json(), Json::parse(R"({"data":{"has_integration":false},"meta":null})")) << exists.body;
    EXPECT_EQ(http.get(base + "/connectors/sql/integration-exists").status, 401);

    // The same plug-in's MCP tools, with the colon-joined key.
    Json out = vaxo_test::call_plugin_tools(
        base + "/sql/mcp", {{"X-Api-Key", api_key + ":" + token}},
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
    EXPECT_EQ(log.find(token), std::string::npos) << "the user token was logged";
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
