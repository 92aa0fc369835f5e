// How the `vaxo` program starts: its arguments, its settings, the keys of its store, where its
// log goes and how many threads it sizes itself for; each run as the built program.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "support/listening.h"
#include "support/node_client.h"
#include "support/services.h"
#include "vaxo_core/crypto.h"
#include "vaxo_core/host.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Settings = std::vector<std::pair<std::string, std::string>>;

std::string vaxo_binary() { return (fs::path(vaxo_test::bin_dir()) / "vaxo" / "vaxo").string(); }

struct Output {
  int status;
  std::string out, err;
};

class VaxoStart : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(vaxo_binary())) GTEST_SKIP() << "build the vaxo program first";
    std::string pattern = (fs::temp_directory_path() / "vaxo-start-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // `vaxo <args>` with `settings` in its environment (the store and cache of the test
  // environment left out), its standard output and standard error apart.
  Output vaxo(const std::string& args, const Settings& settings = {}) {
    std::string command = "env -u VAXO_DATABASE_URL -u VAXO_REDIS_URL -u VAXO_SETTINGS_FILE ";
    for (const auto& [name, value] : settings) command += name + "=" + vaxo_test::shell_quote(value) + " ";
    const fs::path err = dir_ / "stderr";
    command += vaxo_test::shell_quote(vaxo_binary()) + " " + args + " 2>" + vaxo_test::shell_quote(err.string());
    auto [status, out] = vaxo_test::run_command(command);
    return {status, out, vaxo_test::file_text(err)};
  }
  std::string data(const std::string& name = "var") const { return vaxo_test::shell_quote((dir_ / name).string()); }

  fs::path dir_;
};

// Every command takes "--name value" and "--name=value"; a refused argument is named in one
// line before the usage (exit 2), and nothing is made before the arguments are checked.
TEST_F(VaxoStart, RefusedArgumentsAreNamedBeforeTheUsage) {
  const struct {
    std::string args, first_line;
  } cases[] = {
      {"serve --prot 1", "vaxo serve: unknown option --prot"},
      {"serve --port abc", "vaxo serve: --port must be a number from 1 to 65535 (or 0 for a free port)"},
      {"serve --port 70000", "vaxo serve: --port must be a number from 1 to 65535 (or 0 for a free port)"},
      {"serve --port=-1", "vaxo serve: --port must be a number from 1 to 65535 (or 0 for a free port)"},
      {"serve --host", "vaxo serve: --host needs a value"},
      {"serve --host=", "vaxo serve: --host needs a value"},
      {"serve --host 300.1.1.1", "vaxo serve: --host must be an IP address (such as 127.0.0.1, 0.0.0.0 or ::1) or localhost"},
      {"serve --host example.com", "vaxo serve: --host must be an IP address (such as 127.0.0.1, 0.0.0.0 or ::1) or localhost"},
      {"serve extra", "vaxo serve: unexpected argument extra"},
      {"worker --concurrency=0", "vaxo worker: --concurrency must be a number from 1 to 1024"},
      {"worker --concurrency two", "vaxo worker: --concurrency must be a number from 1 to 1024"},
      {"worker --bogus", "vaxo worker: unknown option --bogus"},
      {"admin", "vaxo admin: no command given"},
      {"admin create-clients a", "vaxo admin: unknown command create-clients"},
      {"admin create-client a b", "vaxo admin: create-client takes one NAME, not 2"},
      {"admin create-client", "vaxo admin: create-client takes one NAME, not 0"},
      {"admin create-client a --can-get-integrations=yes", "vaxo admin: --can-get-integrations takes no value"},
      {"admin create-client --api-key=vx_q7zsecret a", "vaxo admin: --api-key belongs to create-user"},
      {"admin create-user a@example.com", "vaxo admin: create-user needs --api-key KEY"},
      {"admin create-user --apikey=vx_q7zsecret a@example.com", "vaxo admin: unknown option --apikey"},
      {"admin create-user --api-key vx_q7zsecret", "vaxo admin: create-user takes one EMAIL, not 0"},
      {"admin rotate-token-secret now", "vaxo admin: rotate-token-secret takes only --data-dir"},
      {"bogus", "vaxo: unknown command bogus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Output run = vaxo(c.args + " --data-dir " + data());
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.first_line) << run.err;
    EXPECT_EQ(run.err.find("usage: vaxo", run.err.find('\n')), run.err.find('\n') + 1) << run.err;
    EXPECT_EQ(run.err.find("q7z"), std::string::npos) << "a value was quoted: " << run.err;
    EXPECT_FALSE(fs::exists(dir_ / "var"));
  }

  // "--name=value" where "--name value" was taken: the worker goes on to its settings.
  const Output worker = vaxo("worker --concurrency=2 --data-dir=" + data());
  EXPECT_EQ(worker.status, 1);
  EXPECT_NE(worker.err.find("VAXO_REDIS_URL is not set"), std::string::npos) << worker.err;
  const Output admin = vaxo("admin create-client demo --data-dir=" + data() + " --can-get-integrations");
  EXPECT_EQ(admin.status, 0) << admin.err;
  EXPECT_EQ(admin.out.rfind("vx_", 0), 0u) << admin.out;

  const Output none = vaxo("");
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err.rfind("vaxo: no command given\nusage: vaxo", 0), 0u) << none.err;

  // Every command answers --version as the program does, whatever else is given.
  for (const char* args : {"--version", "serve --version", "worker --version", "admin --version",
                           "admin create-user --version", "internal --version", "serve --port 1 --version"}) {
    SCOPED_TRACE(args);
    const Output version = vaxo(args);
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(std::regex_match(version.out, std::regex("vaxo [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << version.out;
    EXPECT_EQ(version.err, "");
  }

  // The server's own commands name what they refuse too.
  const struct {
    std::string args, first_line;
  } internal[] = {
      {"internal frob", "vaxo internal: unknown command frob"},
      {"internal", "vaxo internal: no command given"},
      {"internal pptx-to-markdown extra", "vaxo internal: unexpected argument extra"},
      {"internal pptx-to-markdown --bogus", "vaxo internal: unknown option --bogus"},
  };
  for (const auto& c : internal) {
    SCOPED_TRACE(c.args);
    const Output run = vaxo(c.args + " </dev/null");
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.first_line + "\nusage: vaxo internal pptx-to-markdown\n");
  }
}

// A malformed value stops every command at start, naming the setting and never its value, before
// anything is made; the misspelt name of a setting is warned about with the nearest one.
TEST_F(VaxoStart, MalformedSettingsStopTheStartAndMisspeltOnesAreNamed) {
  const struct {
    const char *name, *value;
  } malformed[] = {
      {"VAXO_WORKERS", "eight-q7z"},
      {"CODE_INTERPRETER_MAX_FILES", "q7z"},
      {"CODE_INTERPRETER_DOWNLOAD_SECONDS", "0"},
      {"VAXO_CALLBACK_THREADS", "100001"},
      {"VAXO_CALLBACK_ALLOWED_ADDRESSES", "private,q7z"},
      {"VAXO_SQL_STATEMENT_TIMEOUT", "5q7z"},
      {"VAXO_DATABASE_URL", "prod-store-q7z"},
      {"VAXO_DATABASE_URL", "mysql://u:q7z@db/x"},
      {"VAXO_DATABASE_URL", "postgresql://u:se@q7z@db/x"},  // refused saying a "@" is written %40
      {"VAXO_REDIS_URL", "localhost:6379/q7z"},
      {"VAXO_TRUST_PROXY", "q7z"},
      {"VAXO_TASK_WAIT_SECONDS", "-1"},
      {"GITHUB_API_BASE_URL", "api.github.com/q7z"},
      {"GOOGLE_SERVICE_ACCOUNT_CREDENTIAL", "{\"q7z\": "},
      {"VAXO_TOKEN_SECRET", "short-q7z"},
  };
  for (const auto& c : malformed) {
    SCOPED_TRACE(c.name);
    for (const std::string command : {"admin create-client demo", "serve --port 0", "worker"}) {
      const Output run = vaxo(command + " --data-dir " + data(), {{c.name, c.value}});
      EXPECT_EQ(run.status, 1) << command << ": " << run.err;
      EXPECT_NE(run.err.find(std::string("Setting ") + c.name + " must "), std::string::npos) << command << ": " << run.err;
      EXPECT_NE(run.err.find("(every setting: docs/settings.md)"), std::string::npos) << command << ": " << run.err;
      EXPECT_EQ(run.err.find("q7z"), std::string::npos) << command << ": " << run.err;
      EXPECT_FALSE(fs::exists(dir_ / "var")) << command;
    }
  }

  // Misspelt names, in the environment and in a settings file saved with a byte order mark.
  const fs::path file = dir_ / "settings.env";
  std::ofstream(file) << "\xEF\xBB\xBFVAXO_TOKEN_LIFETIME_SECONDS=3600\nGITHUB_DEFAULT_OWNR=acme\n";
  const Output run = vaxo("admin create-client demo --data-dir " + data(),
                       {{"VAXO_LOG_LEVLE", "debug"}, {"VAXO_WORKRES", "8"}, {"GITHUB_REF", "refs/heads/main"},
                        {"VAXO_PORT", "8080"}, {"VAXO_SOMETHING_ELSE", "1"}, {"VAXO_SETTINGS_FILE", file.string()}});
  EXPECT_EQ(run.status, 0) << run.err;
  for (const char* warning : {"Environment variable VAXO_LOG_LEVLE is no setting and is ignored; did you mean VAXO_LOG_LEVEL?",
                              "Environment variable VAXO_WORKRES is no setting and is ignored; did you mean VAXO_WORKERS?",
                              "Settings file name GITHUB_DEFAULT_OWNR is no setting and is ignored; did you mean "
                              "GITHUB_DEFAULT_OWNER?",
                              "Environment variable VAXO_PORT is no setting and is ignored; did you mean the option "
                              "--port of vaxo serve?",
                              "Environment variable VAXO_SOMETHING_ELSE is no setting and is ignored\n"}) {
    EXPECT_NE(run.err.find(warning), std::string::npos) << run.err;
  }
  EXPECT_EQ(run.err.find("GITHUB_REF"), std::string::npos) << "another program's variable was warned about";
  // The first line of the file counted: a malformed value there stops the start.
  std::ofstream(file) << "\xEF\xBB\xBFVAXO_TOKEN_LIFETIME_SECONDS=q7z\n";
  const Output bom = vaxo("admin create-client demo --data-dir " + data("other"), {{"VAXO_SETTINGS_FILE", file.string()}});
  EXPECT_EQ(bom.status, 1);
  EXPECT_NE(bom.err.find("Setting VAXO_TOKEN_LIFETIME_SECONDS must "), std::string::npos) << bom.err;

  const Output folder = vaxo("admin create-client demo --data-dir " + data("other"), {{"VAXO_SETTINGS_FILE", dir_.string()}});
  EXPECT_EQ(folder.status, 1);
  EXPECT_NE(folder.err.find("is a folder (VAXO_SETTINGS_FILE)"), std::string::npos) << folder.err;
  EXPECT_FALSE(fs::exists(dir_ / "other"));
}

// The store keeps check values of its keys: every command refuses to start with a missing or
// another key, names the file and what to do, and makes no key in its place; the token secret
// can be replaced by `vaxo admin rotate-token-secret`.
TEST_F(VaxoStart, AStoreRefusesAKeyItWasNotWrittenWith) {
  const Output client = vaxo("admin create-client demo --data-dir " + data());
  ASSERT_EQ(client.status, 0) << client.err;
  const std::string api_key = client.out.substr(0, client.out.find('\n'));
  const Output user = vaxo("admin create-user --api-key " + api_key + " ann@example.com --data-dir " + data());
  ASSERT_EQ(user.status, 0) << user.err;
  const std::string token = user.out.substr(0, user.out.find('\n'));
  {
    auto host = vaxo_core::make_host_services(std::make_shared<vaxo_core::ConfigService>(), dir_ / "var");
    vaxo_core::ThirdPartyIntegrationAuth record;
    record.client_id = host.client_aware_service->get_client_by_api_key(api_key)->id;
    record.user_id = "u1";
    record.connector = "github";
    record.user_identifier = "ann";
    record.auth_string = "gh-token";
    host.third_party_integration_service->create_integration(record);
  }
  const fs::path key_file = dir_ / "var" / "encryption.key";
  const std::string key_text = vaxo_test::file_text(key_file);
  fs::remove(key_file);
  for (const std::string command : {"serve --port 0", "admin create-client other", "worker"}) {
    const Output run = vaxo(command + " --data-dir " + data(), {{"VAXO_REDIS_URL", "redis://127.0.0.1:1/0"}});
    EXPECT_EQ(run.status, 1) << command;
    EXPECT_NE(run.err.find("No encryption key for the store"), std::string::npos) << command << ": " << run.err;
    EXPECT_NE(run.err.find(key_file.string()), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("VAXO_ENCRYPTION_KEY"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(key_file)) << command << " made a key";
  }
  const std::string other_key = vaxo_core::base64_encode(vaxo_core::random_bytes(32));
  const Output other = vaxo("serve --port 0 --data-dir " + data(), {{"VAXO_ENCRYPTION_KEY", other_key}});
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.err.find("The encryption key of VAXO_ENCRYPTION_KEY is not the one the store"), std::string::npos)
      << other.err;
  EXPECT_EQ(other.err.find(other_key), std::string::npos);
  std::ofstream(key_file) << key_text;

  // A lost token secret: refused, until the secret is rotated; the tokens made before are refused.
  fs::remove(dir_ / "var" / "token.secret");
  const Output lost = vaxo("admin create-user --api-key " + api_key + " ann@example.com --data-dir " + data());
  EXPECT_EQ(lost.status, 1);
  EXPECT_NE(lost.err.find("vaxo admin rotate-token-secret"), std::string::npos) << lost.err;
  const Output rotated = vaxo("admin rotate-token-secret --data-dir " + data());
  EXPECT_EQ(rotated.status, 0) << rotated.err;
  EXPECT_EQ(rotated.out, "");
  EXPECT_NE(rotated.err.find("every token made before is refused"), std::string::npos) << rotated.err;
  const Output again = vaxo("admin create-user --api-key " + api_key + " ann@example.com --data-dir " + data());
  ASSERT_EQ(again.status, 0) << again.err;
  auto host = vaxo_core::make_host_services(std::make_shared<vaxo_core::ConfigService>(), dir_ / "var");
  EXPECT_THROW(host.verify_token_service->verify_token_and_get_user_id(api_key, token), std::exception);
  EXPECT_NO_THROW(host.verify_token_service->verify_token_and_get_user_id(api_key, again.out.substr(0, again.out.find('\n'))));
  EXPECT_EQ(host.third_party_integration_service->get_integration(
                host.client_aware_service->get_client_by_api_key(api_key)->id, "u1", "github", "ann")->auth_string,
            "gh-token");
  const Output nowhere = vaxo("admin rotate-token-secret --data-dir " + data("typo"));
  EXPECT_EQ(nowhere.status, 1);
  EXPECT_NE(nowhere.err.find("no store in"), std::string::npos) << nowhere.err;
}

// A data folder whose token secret says a store was made in it, with the store gone or an
// empty file in its place: no command makes a new store there. Each refuses, naming the store
// and what to do, and leaves the folder as it was.
TEST_F(VaxoStart, NoCommandMakesANewStoreWhereTheTokenSecretSaysOneWas) {
  const Output client = vaxo("admin create-client demo --data-dir " + data());
  ASSERT_EQ(client.status, 0) << client.err;
  const fs::path store = dir_ / "var" / "vaxo.db";
  for (const bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "an empty file" : "no store");
    fs::remove(store);
    if (empty) std::ofstream{store};
    for (const std::string command : {"admin create-client other", "serve --port 0", "worker"}) {
      const Output run = vaxo(command + " --data-dir " + data(), {{"VAXO_REDIS_URL", "redis://127.0.0.1:1/0"}});
      EXPECT_EQ(run.status, 1) << command;
      EXPECT_NE(run.err.find((empty ? "The store " : "There is no store ") + store.string()), std::string::npos)
          << command << ": " << run.err;
      EXPECT_NE(run.err.find("move encryption.key and token.secret out of it"), std::string::npos) << run.err;
      std::error_code none;  // file_size gives uintmax_t(-1) for a missing file
      EXPECT_EQ(fs::file_size(store, none), empty ? 0 : static_cast<std::uintmax_t>(-1)) << command;
    }
  }
}

// A child `vaxo serve` with its standard output and standard error in files of their own, on the
// CPUs `cpus` (all of the test's when empty).
class ServeChild {
 public:
  ServeChild(const fs::path& dir, const Settings& settings, const std::vector<int>& cpus = {})
      : out_(dir / "serve.out"), err_(dir / "serve.err") {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (!std::freopen(out_.c_str(), "w", stdout) || !std::freopen(err_.c_str(), "w", stderr)) ::_exit(126);
      if (!cpus.empty()) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu : cpus) CPU_SET(cpu, &set);
        if (::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(125);
      }
      for (const char* name : {"VAXO_DATABASE_URL", "VAXO_REDIS_URL", "VAXO_SETTINGS_FILE", "GOOGLE_CLIENT_ID"})
        ::unsetenv(name);
      for (const auto& [name, value] : settings) ::setenv(name.c_str(), value.c_str(), 1);
      const std::string binary = vaxo_binary(), data = (dir / "var").string();
      ::execl(binary.c_str(), binary.c_str(), "serve", "--port", "0", "--data-dir", data.c_str(), nullptr);
      ::_exit(127);
    }
  }
  ~ServeChild() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int wait_for_port() const { return vaxo_test::wait_for_listening_port(pid_, err_, 20s); }
  // The threads the process runs now.
  std::size_t threads() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/task")) ++n;
    return n;
  }
  int terminate() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (auto until = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < until;) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  }
  std::string out() const { return vaxo_test::file_text(out_); }
  std::string err() const { return vaxo_test::file_text(err_); }

 private:
  fs::path out_, err_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Every log line of `vaxo serve` goes to standard error, its start and its stop included, and
// standard output stays empty.
TEST_F(VaxoStart, ServeLogsToStandardErrorAlone) {
  ServeChild serve(dir_, {});
  ASSERT_GT(serve.wait_for_port(), 0) << serve.err();
  EXPECT_EQ(serve.terminate(), 0) << serve.err();
  EXPECT_EQ(serve.out(), "");
  const std::string err = serve.err();
  for (const char* line : {"Vaxo listening on http://127.0.0.1:", "signal 15 received; shutting down", "Vaxo stopped",
                           "Registered tool"})
    EXPECT_NE(err.find(line), std::string::npos) << line << " missing from:\n" << err.substr(0, 4000);
}

// Pinned to one CPU (as by `taskset -c 0`), `vaxo serve` sizes its I/O threads and workers for
// one: it runs as many threads as when VAXO_IO_THREADS=1 and VAXO_WORKERS=4 are given.
TEST_F(VaxoStart, ServeSizesItsThreadsToTheCpusItMayUse) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  if (CPU_COUNT(&mine) < 2) GTEST_SKIP() << "one CPU only: nothing to tell apart";
  int first = 0;
  while (!CPU_ISSET(first, &mine)) ++first;
  auto threads_of = [&](const std::string& name, const Settings& settings) -> std::size_t {
    const fs::path dir = dir_ / name;
    fs::create_directories(dir);
    ServeChild serve(dir, settings, {first});
    if (serve.wait_for_port() <= 0) {
      ADD_FAILURE() << serve.err();
      return 0;
    }
    std::this_thread::sleep_for(300ms);  // threads made at start have started
    const std::size_t n = serve.threads();
    EXPECT_EQ(serve.terminate(), 0) << serve.err();
    return n;
  };
  const std::size_t by_default = threads_of("default", {});
  const std::size_t given = threads_of("given", {{"VAXO_IO_THREADS", "1"}, {"VAXO_WORKERS", "4"}});
  const std::size_t wider = threads_of("wider", {{"VAXO_IO_THREADS", "2"}, {"VAXO_WORKERS", "8"}});
  EXPECT_EQ(by_default, given);
  EXPECT_EQ(wider, given + 5);  // the settings still win
}

}  // namespace
