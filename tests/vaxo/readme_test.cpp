// The README's shell examples, run as a newcomer runs them: the block marked
// "<!-- example: server -->" starts the server (scripts/run, here a stand-in that starts the
// built program without installing or building), and every other sh block runs, in order, in
// one shell in the same folder. The only change made to the blocks: the server listens on a
// free port instead of 8000, and `curl` fails on an HTTP error status.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "support/listening.h"
#include "support/node_client.h"
#include "support/services.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Block {
  std::string marker;  // the "<!-- example: ... -->" comment right before it, if any
  std::string text;
};

// The README's ```sh blocks, in order.
std::vector<Block> shell_blocks(const std::string& readme) {
  std::vector<Block> out;
  std::istringstream in(readme);
  std::string line, previous;
  static const std::regex marker(R"(^<!-- example: (.*) -->$)");
  while (std::getline(in, line)) {
    if (line == "```sh") {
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

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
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
  const fs::path root = vaxo_test::mcp_client_dir().parent_path().parent_path();
  const auto blocks = shell_blocks(vaxo_test::file_text(root / "README.md"));
  ASSERT_FALSE(blocks.empty());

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
    const std::string script = "set -euo pipefail\n"
                               "curl() { command curl -sS --fail-with-body \"$@\"; echo; }\n" +
                               replace_all(session, "127.0.0.1:8000", "127.0.0.1:" + std::to_string(port));
    std::ofstream(folder / "session.sh") << script;
    auto [status, out] = vaxo_test::run_command("cd " + vaxo_test::shell_quote(folder.string()) +
                                                " && env -u VAXO_DATA_DIR -u VAXO_SETTINGS_FILE -u VAXO_DATABASE_URL"
                                                " bash session.sh 2>&1");
    EXPECT_EQ(status, 0) << out << "\nserver:\n" << shell.output();
    // The query answered its row; the MCP endpoint listed the plug-in's tools.
    EXPECT_NE(out.find(R"("one":1)"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("name":"sql_query")"), std::string::npos) << out;
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
}

}  // namespace
