#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "vaxo/commands.h"
#include "vaxo_core/data_files.h"
#include "vaxo_core/database.h"
#include "vaxo_core/host.h"
#include "support/listening.h"
#include "support/services.h"

extern char** environ;

namespace {

using vaxo_test::file_text;

class AdminCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "vaxo-admin-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  struct Result {
    int code;
    std::string out, err;
  };
  Result run(std::vector<std::string> args) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int code = vaxo::run_admin(args);
    return {code, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
  }
  std::filesystem::path dir_;
};

TEST_F(AdminCommand, CreateClientThenUserToken) {
  auto data = (dir_ / "var").string();
  auto client = run({"create-client", "acme", "--data-dir", data});
  ASSERT_EQ(client.code, 0) << client.err;
  std::string api_key = client.out.substr(0, client.out.find('\n'));
  EXPECT_TRUE(api_key.starts_with("vx_"));
  // A folder without a store (a mistyped --data-dir) gets one, and stderr says so and where.
  EXPECT_NE(client.err.find("created a new store " + (std::filesystem::absolute(data) / "vaxo.db").string()),
            std::string::npos)
      << client.err;
  EXPECT_NE(client.err.find("created a new token secret"), std::string::npos) << client.err;

  auto user = run({"create-user", "--api-key", api_key, "ann@example.com", "--data-dir", data});
  ASSERT_EQ(user.code, 0) << user.err;
  EXPECT_EQ(user.err, "");  // the store was there
  std::string token = user.out.substr(0, user.out.find('\n'));
  auto again = run({"create-user", "--api-key=" + api_key, "ann@example.com", "--data-dir=" + data});
  ASSERT_EQ(again.code, 0) << again.err;

  // The token verifies for that client and names the same user both times.
  auto host = vaxo_core::make_host_services(std::make_shared<vaxo_core::ConfigService>(), data);
  auto user_id = host.verify_token_service->verify_token_and_get_user_id(api_key, token);
  auto second = again.out.substr(0, again.out.find('\n'));
  EXPECT_EQ(host.verify_token_service->verify_token_and_get_user_id(api_key, second), user_id);
  EXPECT_EQ(host.user_service->get_user_by_identifier(api_key, "ann@example.com")->id, user_id);

  auto wrong = run({"create-user", "--api-key", "vx_nobody", "bob@example.com", "--data-dir", data});
  EXPECT_EQ(wrong.code, 1);
  EXPECT_TRUE(wrong.out.empty());
  EXPECT_NE(wrong.err.find("API key"), std::string::npos);

  // A mistyped folder: without a store the key names no client there; stderr names the store
  // that is missing, and nothing is made.
  const std::string typo_dir = (dir_ / "typo" / "var").string();
  auto typo = run({"create-user", "--api-key", api_key, "ann@example.com", "--data-dir", typo_dir});
  EXPECT_EQ(typo.code, 1);
  EXPECT_EQ(typo.err, "vaxo admin: the API key names no client\nvaxo admin: there is no store " +
                          (std::filesystem::absolute(typo_dir) / "vaxo.db").string() +
                          " (--data-dir, VAXO_DATA_DIR); nothing was made\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "typo"));
  // A command that fails once it made the folders, the store and the keys (the cache cannot be
  // reached) takes them all back, and says so.
  ::setenv("VAXO_REDIS_URL", "redis://127.0.0.1:1/0", 1);
  auto unreachable = run({"create-client", "acme", "--data-dir", typo_dir});
  ::unsetenv("VAXO_REDIS_URL");
  EXPECT_EQ(unreachable.code, 1);
  const std::string made = (std::filesystem::absolute(typo_dir)).string();
  EXPECT_NE(unreachable.err.find("vaxo admin: nothing is left of what it made: the folder " + (dir_ / "typo").string() +
                                 ", the folder " + made + ", a new store " + made + "/vaxo.db, a new encryption key " +
                                 made + "/encryption.key, a new token secret " + made + "/token.secret (none was "
                                 "there: --data-dir, VAXO_DATA_DIR)\n"),
            std::string::npos)
      << unreachable.err;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "typo"));
  // In a folder that was there, only what the command made goes.
  std::filesystem::create_directories(dir_ / "kept");
  { std::ofstream(dir_ / "kept" / "notes.txt") << "mine"; }
  auto beside = run({"create-user", "--api-key", api_key, "ann@example.com", "--data-dir", (dir_ / "kept").string()});
  EXPECT_EQ(beside.code, 1);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "kept")) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"notes.txt"});
}

// A store that cannot take the new secret's check value keeps the old secret working: the file
// is replaced only after the store took it.
TEST_F(AdminCommand, RotatingTheTokenSecretOnAStoreThatRefusesTheWriteKeepsTheOldSecret) {
  auto data = (dir_ / "var").string();
  auto client = run({"create-client", "acme", "--data-dir", data});
  ASSERT_EQ(client.code, 0) << client.err;
  const std::string api_key = client.out.substr(0, client.out.find('\n'));
  auto user = run({"create-user", "--api-key", api_key, "ann@example.com", "--data-dir", data});
  ASSERT_EQ(user.code, 0) << user.err;
  const std::string token = user.out.substr(0, user.out.find('\n'));
  const auto secret_file = std::filesystem::path(data) / "token.secret";
  const std::string secret_before = file_text(secret_file);
  {
    auto db = vaxo_core::Database::open(vaxo_core::ConfigService(), data);
    soci::session sql(db->pool());
    sql << "CREATE TRIGGER refuse_checks BEFORE UPDATE ON vaxo_key_checks BEGIN SELECT RAISE(ABORT, 'read only'); END";
  }
  auto rotate = run({"rotate-token-secret", "--data-dir", data});
  EXPECT_EQ(rotate.code, 1);
  EXPECT_NE(rotate.err.find("read only"), std::string::npos) << rotate.err;
  EXPECT_EQ(file_text(secret_file), secret_before);
  for (const auto& entry : std::filesystem::directory_iterator(data))
    EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();
  // The server still starts on the store and takes the token made before.
  auto host = vaxo_core::make_host_services(std::make_shared<vaxo_core::ConfigService>(), data);
  EXPECT_FALSE(host.verify_token_service->verify_token_and_get_user_id(api_key, token).empty());
  {
    soci::session sql(host.database->pool());
    sql << "DROP TRIGGER refuse_checks";
  }
  auto again = run({"rotate-token-secret", "--data-dir", data});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_NE(file_text(secret_file), secret_before);
}

TEST_F(AdminCommand, BadArgumentsPrintUsage) {
  auto data = (dir_ / "var").string();
  for (const auto& args : std::vector<std::vector<std::string>>{
           {},
           {"unknown"},
           {"create-client"},
           {"create-client", "a", "b"},
           {"create-client", "a", "--data-dir"},
           {"create-client", "a", "--bogus"},
           {"create-user", "ann@example.com", "--data-dir", data},
           {"create-user", "--api-key", "vx_k", "--data-dir", data},
           {"create-user", "--api-key", "vx_k", "a@x", "b@x", "--data-dir", data}}) {
    auto r = run(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("usage:"), std::string::npos);
    EXPECT_TRUE(r.out.empty());
  }
  EXPECT_FALSE(std::filesystem::exists(data));  // nothing written on bad arguments
}

// A store or key file that is a link to a missing file is refused by name and kept: a command
// that fails takes back only what it made.
TEST_F(AdminCommand, ALinkToAMissingFileIsRefusedAndKept) {
  for (const std::string name : {"vaxo.db", "encryption.key", "token.secret"}) {
    SCOPED_TRACE(name);
    const auto folder = dir_ / name;
    std::filesystem::create_directories(folder);
    std::filesystem::create_symlink(dir_ / "missing" / name, folder / name);
    auto r = run({"create-client", "acme", "--data-dir", folder.string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find((folder / name).string() + " is a link to a missing file"), std::string::npos) << r.err;
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{name});
    EXPECT_TRUE(std::filesystem::is_symlink(folder / name));
  }
}

// Files aside of the store and the key files that a killed command left (their lock gone with
// it) are removed by the next command; one whose maker still runs, and names of other forms,
// are kept.
TEST_F(AdminCommand, FilesLeftAsideByAKilledCommandAreRemovedByTheNext) {
  const auto data = dir_ / "var";
  auto client = run({"create-client", "acme", "--data-dir", data.string()});
  ASSERT_EQ(client.code, 0) << client.err;
  std::vector<std::filesystem::path> abandoned;
  for (const char* name : {"vaxo.db", "encryption.key", "token.secret"}) {
    auto aside = vaxo_core::make_aside_file(data / name);
    ASSERT_EQ(::write(aside.fd.get(), "secret\n", 7), 7);
    abandoned.push_back(aside.path);
    // Its descriptor closes here: the lock goes as it goes with a killed process.
  }
  const auto running = vaxo_core::make_aside_file(data / "token.secret");
  const std::vector<std::filesystem::path> other_forms{data / "token.secret.tmp.AbCdEfGh", data / "notes.tmp.12.AbCdEfGh",
                                                       data / "token.secret.tmp.1x.AbCdEfGh"};
  for (const auto& path : other_forms) std::ofstream(path) << "kept";
  const std::string api_key = client.out.substr(0, client.out.find('\n'));
  auto user = run({"create-user", "--api-key", api_key, "ann@example.com", "--data-dir", data.string()});
  ASSERT_EQ(user.code, 0) << user.err;
  for (const auto& path : abandoned) EXPECT_FALSE(std::filesystem::exists(path)) << path;
  EXPECT_TRUE(std::filesystem::exists(running.path));
  for (const auto& path : other_forms) EXPECT_TRUE(std::filesystem::exists(path)) << path;
}

using Settings = std::vector<std::pair<std::string, std::string>>;

std::string vaxo_binary() { return (std::filesystem::path(vaxo_test::bin_dir()) / "vaxo" / "vaxo").string(); }

// `vaxo <args>` started as a child, with `settings` in its environment (the test environment's
// store, cache and settings file left out) and its standard output and error in `<out>.out` and
// `<out>.err`; -1 when it cannot start.
pid_t spawn_vaxo(const std::vector<std::string>& args, const Settings& settings, const std::string& out) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string name(text.substr(0, text.find('=')));
    if (name == "VAXO_DATABASE_URL" || name == "VAXO_REDIS_URL" || name == "VAXO_SETTINGS_FILE") continue;
    environment.emplace_back(text);
  }
  for (const auto& [name, value] : settings) environment.push_back(name + "=" + value);
  std::vector<std::string> argv{vaxo_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> argv_c, env_c;
  for (auto& a : argv) argv_c.push_back(a.data());
  for (auto& e : environment) env_c.push_back(e.data());
  argv_c.push_back(nullptr);
  env_c.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, (out + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (out + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, argv_c.data(), env_c.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// The exit status of the child `pid` (-1: it did not exit by itself).
int exit_status(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Commands that fail on a new data folder: a key that names no client (refused before anything
// is made, or after the store and the keys are there, made by the other process), and a cache
// that cannot be reached (which fails after it made the folder, the store and the keys).
struct Failing {
  std::vector<std::string> args;
  Settings settings;
  std::string message;
};
const Failing kFailing[] = {
    {{"admin", "create-user", "--api-key", "vx_nobody", "ann@example.com"}, {}, "the API key names no client"},
    {{"admin", "create-client", "other"}, {{"VAXO_REDIS_URL", "redis://127.0.0.1:1/0"}}, "Cannot reach Redis"},
};
constexpr int kTries = 30;

// The files a failing command says it left of what it made ("" when none; a folder it made is
// left when another process put its files in it).
std::string files_left(const std::string& err) {
  const auto line = err.find("left what it made:");
  if (line == std::string::npos) return "";
  const std::string text = err.substr(line, err.find('\n', line) - line);
  return text.find("a new ") == std::string::npos ? "" : text;
}

// Runs `once(i)` for i in [0, kTries), a few at a time (each on a folder of its own).
void run_tries(const std::function<void(int)>& once) {
  constexpr int kAtOnce = 3;
  for (int first = 0; first < kTries; first += kAtOnce) {
    std::vector<std::thread> threads;
    for (int i = first; i < std::min(first + kAtOnce, kTries); ++i) {
      threads.emplace_back([&once, i] {
        try {
          once(i);
        } catch (const std::exception& e) {
          ADD_FAILURE() << "try " << i << ": " << e.what();
        }
      });
    }
    for (auto& t : threads) t.join();
  }
}

// The port `vaxo serve` (the child `pid`, logging to `log`) listens on; 0 when it ends first or
// does not listen within 20 s.
int listening_port(pid_t pid, const std::string& log) {
  static const std::regex listening(R"(listening on http://127\.0\.0\.1:(\d+))");
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20); std::chrono::steady_clock::now() < until;) {
    std::smatch m;
    const std::string text = file_text(log);
    if (std::regex_search(text, m, listening)) return std::stoi(m[1]);
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;
}

// A failing command started beside a succeeding `vaxo admin create-client` on one new data
// folder removes nothing of the other's: the key that one prints names a client of its folder.
TEST_F(AdminCommand, AFailingCommandBesideAnotherLeavesTheOthersStore) {
  if (!std::filesystem::exists(vaxo_binary())) GTEST_SKIP() << "build the vaxo program first";
  run_tries([&](int i) {
    SCOPED_TRACE("try " + std::to_string(i));
    const std::string base = (dir_ / std::to_string(i)).string(), data = base + "/var";
    const Failing& failing = kFailing[i % 2];
    std::vector<std::string> args = failing.args;
    args.insert(args.end(), {"--data-dir", data});
    const pid_t other = spawn_vaxo({"admin", "create-client", "acme", "--data-dir", data}, {}, base + "-client");
    const pid_t failed = spawn_vaxo(args, failing.settings, base + "-failing");
    ASSERT_GT(other, 0);
    ASSERT_GT(failed, 0);
    const int other_status = exit_status(other), failed_status = exit_status(failed);
    const std::string err = file_text(base + "-client.err"), failed_err = file_text(base + "-failing.err");
    ASSERT_EQ(other_status, 0) << err;
    EXPECT_EQ(failed_status, 1);
    EXPECT_NE(failed_err.find(failing.message), std::string::npos) << failed_err;
    EXPECT_EQ(files_left(failed_err), "");
    const std::string out = file_text(base + "-client.out");
    const std::string api_key = out.substr(0, out.find('\n'));
    auto host = vaxo_core::make_host_services(std::make_shared<vaxo_core::ConfigService>(), data);
    EXPECT_TRUE(host.client_aware_service->get_client_by_api_key(api_key).has_value()) << err << failed_err;
  });
}

// A failing command started beside a `vaxo serve` that starts on a new data folder removes
// none of the server's keys: the server starts, and the store starts again with the keys left.
TEST_F(AdminCommand, AFailingCommandBesideAStartingServerLeavesItsKeys) {
  if (!std::filesystem::exists(vaxo_binary())) GTEST_SKIP() << "build the vaxo program first";
  run_tries([&](int i) {
    SCOPED_TRACE("try " + std::to_string(i));
    const std::string base = (dir_ / std::to_string(i)).string(), data = base + "/var";
    const Failing& failing = kFailing[i % 2];
    std::vector<std::string> args = failing.args;
    args.insert(args.end(), {"--data-dir", data});
    const pid_t serve = spawn_vaxo({"serve", "--port", "0", "--data-dir", data}, {}, base + "-serve");
    ASSERT_GT(serve, 0);
    // Started a little later each time, so that it comes at each step of the server's start.
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * (i / 2 % 5)));
    const pid_t failed = spawn_vaxo(args, failing.settings, base + "-failing");
    EXPECT_EQ(exit_status(failed), 1);
    const int port = listening_port(serve, base + "-serve.err");
    const std::string failed_err = file_text(base + "-failing.err");
    EXPECT_EQ(files_left(failed_err), "");
    EXPECT_GT(port, 0) << file_text(base + "-serve.err") << failed_err;
    EXPECT_NO_THROW(vaxo_core::make_host_services(std::make_shared<vaxo_core::ConfigService>(), data)) << failed_err;
    ::kill(serve, SIGKILL);
    exit_status(serve);
  });
}

}  // namespace
