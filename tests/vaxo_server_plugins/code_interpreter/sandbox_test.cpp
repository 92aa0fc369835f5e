// One E2B sandbox driven through the project's E2B client against a fake E2B: creation and
// package installation, the run (joined output, the code's error, the time limit, uploads and
// the pre-load of `df`), the watcher of the output directories, downloads and the kill.
#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/quoted_secrets.h"
#include "vaxo_server_plugins/code_interpreter/fake_e2b.h"
#include "vaxo_http/url.h"
#include "vaxo_server_plugins/code_interpreter/helper/sandbox/sandbox.h"

namespace {

using namespace std::chrono_literals;
using vaxo_core::Json;
using vaxo_test::FakeResponse;
using vaxo_test::RecordedRequest;
using namespace vaxo_test::code_interpreter;
namespace ci = vaxo_server_plugins::code_interpreter;
namespace sb = ci::helper::sandbox;

class CodeInterpreterSandboxTest : public ::testing::Test {
 protected:
  ci::E2BSettings settings() const {
    return ci::E2BSettings{kE2bApiKey, "e2b.test", "code-interpreter-v1", e2b_.server.base_url(),
                           e2b_.server.base_url()};
  }
  // The command text of each process start.
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const auto& r : e2b_.server.requests_to("/process.Process/Start")) {
      out.push_back(vaxo_core::Json::parse(r.body.substr(5))["process"]["args"][2].get<std::string>());
    }
    return out;
  }

  FakeE2B e2b_;
};

TEST_F(CodeInterpreterSandboxTest, CreatesInstallsPackagesAndKillsOnce) {
  vaxo_test::LogCapture logs;
  {
    sb::E2BRemoteSandbox sandbox(settings(), "PYTHON", {"pandas", "a", "b"});
    EXPECT_TRUE(sandbox.is_live());
    sandbox.terminate();
    EXPECT_FALSE(sandbox.is_live());
    sandbox.terminate();  // the second only logs
    EXPECT_THROW(sandbox.execute_code("print(1)"), std::runtime_error);
    EXPECT_THROW(sandbox.download_file("/out/a"), std::runtime_error);
  }
  const auto created = e2b_.server.requests_to("/sandboxes");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].json(), (Json{{"templateID", "code-interpreter-v1"}, {"timeout", 180}}));
  EXPECT_EQ(created[0].header("X-API-Key"), kE2bApiKey);
  EXPECT_EQ(commands(), std::vector<std::string>{"pip install 'pandas' 'a' 'b'"});
  const auto start = e2b_.server.requests_to("/process.Process/Start").at(0);
  EXPECT_EQ(start.header("E2b-Sandbox-Id"), kSandboxId);
  EXPECT_EQ(start.header("E2b-Sandbox-Port"), "49983");
  EXPECT_EQ(start.header("X-Access-Token"), kEnvdToken);
  EXPECT_EQ(start.header("Content-Type"), "application/connect+json");
  EXPECT_EQ(e2b_.kills(), 1u);
  EXPECT_EQ(logs.count("Error during sandbox shutdown: Sandbox is not initialized"), 1u);

  // Other languages and empty package lists install nothing; "py" and "python3" do.
  for (const char* language : {"r", "javascript"}) sb::E2BRemoteSandbox(settings(), language, {"a"}).terminate();
  sb::E2BRemoteSandbox(settings(), "python", {}).terminate();
  sb::E2BRemoteSandbox(settings(), "py", {"c"}).terminate();
  sb::E2BRemoteSandbox(settings(), "python3", {"d"}).terminate();
  EXPECT_EQ(commands(), (std::vector<std::string>{"pip install 'pandas' 'a' 'b'", "pip install 'c'", "pip install 'd'"}));
}

// Each package name reaches pip as one word, whatever it holds: the installation line, run by a
// real shell with "pip install" in place of a command that prints its arguments, gives the names
// back as they were.
TEST_F(CodeInterpreterSandboxTest, EachPackageNameIsOneWordOfTheShellLine) {
  const std::vector<std::string> names = {"pandas; echo pwned", "a'b", "$(id)", "`id`", "x && y", "'", "",
                                          "numpy>=1.2 <2", "c\\d", "new\nline"};
  sb::E2BRemoteSandbox(settings(), "python", names).terminate();
  const auto installed = commands();
  ASSERT_EQ(installed.size(), 1u);
  ASSERT_EQ(installed[0].rfind("pip install ", 0), 0u);
  // In the temporary folder: a line that splits the names would write files where it runs.
  const std::string script = "cd \"${TMPDIR:-/tmp}\" && printf '%s\\0' " + installed[0].substr(12);
  FILE* shell = ::popen(script.c_str(), "r");  // run by /bin/sh -c
  ASSERT_NE(shell, nullptr);
  std::string printed;
  char buffer[256];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, shell)) > 0;) printed.append(buffer, n);
  EXPECT_EQ(::pclose(shell), 0);
  std::vector<std::string> words;
  for (std::size_t start = 0, end; (end = printed.find('\0', start)) != std::string::npos; start = end + 1) {
    words.push_back(printed.substr(start, end - start));
  }
  EXPECT_EQ(words, names);
}

TEST_F(CodeInterpreterSandboxTest, FailuresOfCreationInstallationAndKill) {
  vaxo_test::LogCapture logs;
  e2b_.server.on("POST", "/process.Process/Start", process_answer(1, "ERROR: No matching distribution for nope"));
  e2b_.server.on("DELETE", std::string("/sandboxes/") + kSandboxId, FakeResponse::json({{"message", "boom"}}, 500));
  sb::E2BRemoteSandbox sandbox(settings(), "python", {"nope"});
  EXPECT_EQ(logs.count("Failed to install dependencies: Command exited with code 1: ERROR: No matching distribution "
                       "for nope"),
            1u)
      << logs.text();
  EXPECT_EQ(sandbox.execute_code("print(1)").status, sb::ExecutionStatus::SUCCESS);
  sandbox.terminate();
  EXPECT_EQ(logs.count("Error during sandbox shutdown: Failed to kill sandbox: status 500: boom"), 1u) << logs.text();

  // A refused key: the library's error, naming neither key.
  auto bad = settings();
  bad.api_key = "e2b_wrong_key";
  try {
    sb::E2BRemoteSandbox refused(bad);
    ADD_FAILURE() << "created";
  } catch (const sb::E2BError& e) {
    EXPECT_STREQ(e.what(), "Failed to create sandbox: status 401: Invalid API key");
  }
  // A command's own output (a 2xx stream) that quotes the access token is scrubbed as well.
  e2b_.server.on("POST", "/process.Process/Start", process_answer(1, std::string("denied for ") + kEnvdToken));
  sb::E2BRemoteSandbox quoting(settings(), "python", {"x"});
  EXPECT_EQ(logs.count("Failed to install dependencies: Command exited with code 1: denied for ***"), 1u) << logs.text();
  EXPECT_EQ(logs.text().find(kE2bApiKey), std::string::npos);
  EXPECT_EQ(logs.text().find(kEnvdToken), std::string::npos);
}

// A gateway flooding the installation with stderr (24 MiB in 384 pieces): the command keeps its
// cap, however many pieces carried the rest, and a failure quotes at most 300 bytes of it.
TEST_F(CodeInterpreterSandboxTest, TheInstallationKeepsABoundedStderr) {
  const std::string piece = std::string(kEnvdToken) + " " + std::string((64u << 10) - 22, 'e') + "\n";
  const std::size_t pieces = 384;
  e2b_.server.on("POST", "/process.Process/Start", process_answer(0, piece, pieces));
  sb::E2BRemoteSandbox sandbox(settings());
  const sb::CommandOutput output = sandbox.client().run_command("pip install 'pandas'", std::chrono::seconds(60));
  EXPECT_EQ(output.stderr_text.size(), sb::kMaxCommandStderrBytes);
  EXPECT_EQ(output.stderr_text.size() + output.stderr_dropped_bytes, piece.size() * pieces);

  e2b_.server.on("POST", "/process.Process/Start", process_answer(1, piece, pieces));
  try {
    sandbox.client().run_command("pip install 'pandas'", std::chrono::seconds(60));
    ADD_FAILURE() << "no error";
  } catch (const sb::E2BError& e) {
    const std::string message = e.what();
    EXPECT_EQ(message.rfind("Command exited with code 1: *** eee", 0), 0u) << message.substr(0, 100);
    EXPECT_LE(message.size(), std::string("Command exited with code 1: ").size() + 300 + 3);
  }
  sandbox.terminate();
}

TEST_F(CodeInterpreterSandboxTest, RunAnswersJoinedOutputAndTheCodesError) {
  const struct {
    const char* name;
    std::vector<std::string> lines;
    sb::ExecutionStatus status;
    std::string stdout_text, stderr_text, error;
  } cases[] = {
      {"pieces joined in order", {stdout_line("a"), stdout_line("b\n"), stderr_line("w1"), stdout_line("c\n"),
                                  stderr_line("w2\n"), end_line()},
       sb::ExecutionStatus::SUCCESS, "ab\nc\n", "w1w2\n", ""},
      {"the code's error", {stdout_line("before\n"), error_line("ValueError", "bad value"), end_line()},
       sb::ExecutionStatus::ERROR, "before\n", "", "ValueError: bad value"},
      {"no output", {end_line()}, sb::ExecutionStatus::SUCCESS, "", "", ""},
  };
  sb::E2BRemoteSandbox sandbox(settings());
  for (const auto& c : cases) {
    e2b_.execute_lines = c.lines;
    const auto result = sandbox.execute_code("print('x')");
    EXPECT_EQ(result.status, c.status) << c.name;
    EXPECT_EQ(result.stdout_, c.stdout_text) << c.name;
    EXPECT_EQ(result.stderr_, c.stderr_text) << c.name;
    EXPECT_EQ(result.error, c.error) << c.name;
    EXPECT_EQ(result.code, "print('x')");
    ASSERT_TRUE(result.duration_ms.has_value());
  }
  const auto runs = e2b_.server.requests_to("/execute");
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].json(), (Json{{"code", "print('x')"}}));
  EXPECT_EQ(runs[0].header("E2b-Sandbox-Port"), "49999");
  EXPECT_EQ(runs[0].header("X-Access-Token"), kEnvdToken);
  sandbox.terminate();
}

// Code that prints the sandbox's access token or the E2B key (found in its environment, say)
// hands neither back, in no stream and no form: not split over messages, not where the output
// cap cuts through it.
TEST_F(CodeInterpreterSandboxTest, OutputQuotingTheCredentialsRevealsThemNowhere) {
  using namespace vaxo_test::quoting;
  const std::string token = kEnvdToken;
  const std::string key = kE2bApiKey;
  const struct {
    const char* name;
    std::string quoted;
  } forms[] = {
      {"the token", token},
      {"the key", key},
      {"the token percent-encoded", percent_encoded(token, true)},
      {"the key escaped, then form-encoded twice",
       vaxo_http::form_encode_component(vaxo_http::form_encode_component(percent_encoded(key)))},
      {"the token JSON-escaped", json_escaped(token)},
      {"the token as HTML references", html_numeric(token, false)},
      {"the key in base64", base64_of("X-API-Key: " + key, false, true)},
  };
  sb::E2BRemoteSandbox sandbox(settings());
  for (const auto& f : forms) {
    SCOPED_TRACE(f.name);
    const std::string half = f.quoted.substr(0, f.quoted.size() / 2);
    e2b_.execute_lines = {stdout_line("out " + half), stdout_line(f.quoted.substr(half.size()) + "\n"),
                          stderr_line("err " + f.quoted), error_line("PermissionError", "denied: " + f.quoted),
                          end_line()};
    const auto result = sandbox.execute_code("import os; print(os.environ)");
    for (const std::string* text : {&result.stdout_, &result.stderr_, &result.error}) {
      EXPECT_NE(text->find("***"), std::string::npos) << *text;
      EXPECT_FALSE(reveals(*text, token)) << *text;
      EXPECT_FALSE(reveals(*text, key)) << *text;
    }
  }
  // The cap falls inside the token: it is replaced whole, then the text is cut.
  e2b_.execute_lines = {stdout_line("0123456789" + token + " and more"), end_line()};
  ci::OutputLimits limits;
  limits.max_output_bytes = 10 + token.size() / 2;
  const auto cut = sandbox.execute_code("print(1)", ci::DEFAULT_TIMEOUT, std::nullopt, std::nullopt, limits);
  EXPECT_EQ(cut.stdout_, "0123456789*** and mo");
  sandbox.terminate();
}

// A gateway sending a flood of empty output messages makes the run hold nothing for them: what a
// run keeps is bounded by the output cap, however many messages carried it.
TEST_F(CodeInterpreterSandboxTest, EmptyOutputMessagesHoldNothing) {
  std::vector<std::string> lines(1'000'000, stdout_line(""));
  lines.push_back(stdout_line("ok\n"));
  lines.push_back(stderr_line(""));
  lines.push_back(end_line());
  e2b_.execute_lines = std::move(lines);
  sb::E2BRemoteSandbox sandbox(settings());
  // Bytes in use on the heap, large blocks (mapped on their own) included.
  const auto in_use = [] {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
  };
  // A first run leaves the buffers of the fake service and of the connection at their size.
  sandbox.client().run_code("print('ok')", std::chrono::seconds(60));
  const std::size_t before = in_use();
  const sb::CodeExecution execution = sandbox.client().run_code("print('ok')", std::chrono::seconds(60));
  const std::size_t after = in_use();
  EXPECT_LT(after - std::min(before, after), 8u << 20);  // a million kept messages: 32 MB
  EXPECT_EQ(execution.stdout_text, "ok\n");
  EXPECT_EQ(execution.stderr_text, "");
  sandbox.terminate();
}

TEST_F(CodeInterpreterSandboxTest, RunPastItsTimeLimitAnswersAnError) {
  vaxo_test::LogCapture logs;
  e2b_.execute_delay = 3s;
  sb::E2BRemoteSandbox sandbox(settings());
  const auto result = sandbox.execute_code("while True: pass", 1);
  EXPECT_EQ(result.status, sb::ExecutionStatus::ERROR);
  EXPECT_EQ(result.error, "Execution timed out after 1 seconds");
  EXPECT_GE(*result.duration_ms, 1000);
  EXPECT_LT(*result.duration_ms, 2900);
  EXPECT_EQ(logs.count("Error executing code in python sandbox: Execution timed out after 1 seconds"), 1u);
  sandbox.terminate();
}

TEST_F(CodeInterpreterSandboxTest, UploadsFilesAndPreloadsTheDataSet) {
  vaxo_test::LogCapture logs;
  e2b_.server.on("POST", "/files", [](const RecordedRequest& r) {
    if (r.query.at("path") == "/files/first.csv") return FakeResponse::json({{"message", "disk full"}}, 507);
    return FakeResponse::json(Json::array());
  });
  sb::E2BRemoteSandbox sandbox(settings());
  const std::vector<ci::entities::File> files{ci::entities::File("a\n1\n", "text/plain", "first.csv"),
                                              ci::entities::File("b\n2\n", "text/plain", "data.csv")};
  EXPECT_EQ(sandbox.execute_code("print(df)", 30, files).status, sb::ExecutionStatus::SUCCESS);

  EXPECT_EQ(logs.count("Failed to upload file first.csv: Upload failed: status 507: disk full"), 1u) << logs.text();
  const auto uploads = e2b_.server.requests_to("/files");
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[1].query.at("path"), "/files/data.csv");
  EXPECT_EQ(uploads[1].query.at("username"), "user");
  EXPECT_NE(uploads[1].body.find("filename=\"data.csv\""), std::string::npos);
  EXPECT_NE(uploads[1].body.find("\r\n\r\nb\n2\n\r\n"), std::string::npos);
  const auto runs = e2b_.server.requests_to("/execute");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].json()["code"], "import pandas as pd; df = pd.read_csv('/files/data.csv')");
  EXPECT_EQ(runs[1].json()["code"], "print(df)");

  // Without files: no upload and no pre-load.
  e2b_.server.clear_requests();
  sandbox.execute_code("print(1)", 30, std::vector<ci::entities::File>{});
  EXPECT_EQ(e2b_.server.requests_to("/files").size(), 0u);
  EXPECT_EQ(e2b_.server.requests_to("/execute").size(), 1u);
  sandbox.terminate();
}

TEST_F(CodeInterpreterSandboxTest, WatcherRecordsCreationsInTheOutputDirectories) {
  vaxo_test::LogCapture logs;
  e2b_.unmakeable_dirs = {"/bad"};
  e2b_.events_by_dir["/home/user/out"] = Json::array(
      {create_event("a.png"), create_event("sub/b.csv"), Json{{"name", "c.txt"}, {"type", "EVENT_TYPE_WRITE"}},
       Json{{"name", "d.txt"}}});
  e2b_.events_by_dir["/home/user/out/"] = Json::array({create_event("a.png")});
  e2b_.events_by_dir["/data//"] = Json::array({create_event("x.txt")});
  sb::E2BRemoteSandbox sandbox(settings());
  sandbox.execute_code("make()", 30, std::nullopt,
                       std::vector<std::string>{"/", "/bad", "/home/user/out", "", "/home/user/out/", "/data//"});

  EXPECT_EQ(sandbox.get_created_files(),
            (std::vector<std::string>{"/home/user/out/a.png", "/home/user/out/sub/b.csv", "/data//x.txt"}));
  EXPECT_EQ(logs.count("Filtered out 2 invalid directory path(s) (root or empty)"), 1u);
  EXPECT_EQ(logs.count("Could not set up watcher for /bad: filesystem.Filesystem/MakeDir failed: status 403: cannot "
                       "create /bad"),
            1u)
      << logs.text();
  EXPECT_EQ(logs.count("New file created: /home/user/out/a.png"), 2u);  // logged by both watches, kept once
  EXPECT_EQ(logs.count("File monitoring detected 3 newly created files"), 1u);
  const auto watches = e2b_.server.requests_to("/filesystem.Filesystem/CreateWatcher");
  ASSERT_EQ(watches.size(), 3u);
  EXPECT_EQ(watches[0].json(), (Json{{"path", "/home/user/out"}, {"recursive", true}}));
  EXPECT_EQ(e2b_.server.requests_to("/filesystem.Filesystem/RemoveWatcher").size(), 3u);

  // A watch whose events cannot be read is passed over and not stopped; the others still are.
  e2b_.server.clear_requests();
  e2b_.server.on("POST", "/filesystem.Filesystem/GetWatcherEvents", [](const RecordedRequest& r) {
    if (r.json()["watcherId"] == "w:/one") return FakeResponse::json({{"message", "watcher gone"}}, 404);
    return FakeResponse::json({{"events", Json::array({create_event("z.bin")})}});
  });
  sb::E2BRemoteSandbox second(settings());
  second.execute_code("make()", 30, std::nullopt, std::vector<std::string>{"/one", "/two"});
  EXPECT_EQ(second.get_created_files(), std::vector<std::string>{"/two/z.bin"});
  EXPECT_EQ(logs.count("Error processing watcher events: filesystem.Filesystem/GetWatcherEvents failed: status 404: "
                       "watcher gone"),
            1u);
  const auto removed = e2b_.server.requests_to("/filesystem.Filesystem/RemoveWatcher");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].json()["watcherId"], "w:/two");
  sandbox.terminate();
  second.terminate();
}

TEST_F(CodeInterpreterSandboxTest, DownloadsOnlyWhatAnswers200) {
  vaxo_test::LogCapture logs;
  e2b_.downloads["/out/a.csv"] = FakeResponse::text("x,y\n1,2\n3,4\n", 200, "application/octet-stream");
  e2b_.downloads["/out/empty"] = FakeResponse::text("", 204);
  e2b_.downloads["/out/dropped"] = FakeResponse::dropped();
  sb::E2BRemoteSandbox sandbox(settings());

  const auto file = sandbox.download_file("/out/a.csv");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->data(), "x,y\n1,2\n3,4\n");
  EXPECT_EQ(file->filename(), "a.csv");
  EXPECT_EQ(file->filepath(), "/out/a.csv");
  EXPECT_EQ(file->mime_type(), "text/csv");
  EXPECT_EQ(sandbox.download_file("/out/missing"), std::nullopt);
  EXPECT_EQ(sandbox.download_file("/out/empty"), std::nullopt);
  EXPECT_EQ(sandbox.download_file("/out/dropped"), std::nullopt);

  EXPECT_EQ(logs.count("URL download failed with status 404"), 1u);
  EXPECT_EQ(logs.count("URL download failed with status 204"), 1u);
  EXPECT_EQ(logs.count("Failed to download file /out/dropped: "), 1u) << logs.text();
  // The logged URL leaves out the query; the path travels percent-encoded in it.
  EXPECT_EQ(logs.count("Got download URL: " + e2b_.server.base_url() + "/files\n"), 4u) << logs.text();
  const auto gets = e2b_.server.requests_to("/files");
  ASSERT_GE(gets.size(), 4u);  // libcurl may send the dropped one again on a fresh connection
  EXPECT_EQ(gets[0].query_string, "path=%2Fout%2Fa.csv&username=user");
  EXPECT_EQ(gets[0].header("X-Access-Token"), kEnvdToken);
  sandbox.terminate();
}

}  // namespace
