// The whole execute-code flow against a fake E2B: a full run with a data set, two created files
// and one failed download against the exact answer, the sandbox killed exactly once on every
// path (never when creation failed), and the error result of a failed flow.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/quoted_secrets.h"
#include "vaxo_core/config_service.h"
#include "vaxo_core/crypto.h"
#include "vaxo_core/time_limit.h"
#include "vaxo_server_plugins/auth/bearer.h"
#include "vaxo_server_plugins/code_interpreter/fake_e2b.h"
#include "vaxo_server_plugins/code_interpreter/helper/execute_code.h"
#include "vaxo_server_plugins/code_interpreter/service/sandbox_creator.h"

namespace {

using namespace std::chrono_literals;
using vaxo_core::Json;
using vaxo_test::FakeResponse;
using namespace vaxo_test::code_interpreter;
namespace ci = vaxo_server_plugins::code_interpreter;

// The length is given because the bytes hold NULs: built from the pointer alone, the string would
// end at the first of them, and the comparison with the base64 of the artifact would cover only a
// few bytes.
const std::string kPng(
    "\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00\x00\x00\x1f\x15\xc4\x89"
    "\x00\x00\x00\x0aIDATx\x9c\x63\x00\x01\x00\x00\x05\x00\x01\x0d\x0a\x2d\xb4\x00\x00\x00\x00IEND\xae\x42\x60\x82",
    67);
const std::string kSummaryCsv = "region,total\nnorth,10\nsouth,32\n";

// Each test gets a fresh fake, configuration and key, scripts them, and then calls run(), which
// drives the real flow over HTTP against the fake. Nothing scripted carries over to another test,
// but it does carry over between the cases of a loop inside one test, so such loops reset what
// they changed.
class CodeInterpreterFlowTest : public ::testing::Test {
 public:  // the table of cases arranges the fake through the fixture
  void SetUp() override { e2b_.configure(*config_); }

  // Makes a new creator on each call, so a change to key_ or to an override takes effect at the
  // next run. The answer has two shapes: an object once a sandbox has run the code, and a string
  // holding the error result's JSON text when the flow failed before that. Tests check the shape
  // before they read fields.
  Json run(const std::string& code, const std::optional<ci::helper::DataSource>& data = std::nullopt,
           const std::optional<std::vector<std::string>>& output_dirs = std::nullopt,
           std::optional<std::int64_t> timeout = std::nullopt) {
    const ci::service::SandboxCreatorService creator(
        std::make_shared<vaxo_server_plugins::auth::BearerTokenAuthentication>(key_), config_);
    return ci::helper::execute_code(creator, code, data, timeout, std::nullopt, std::nullopt, output_dirs);
  }

  FakeE2B e2b_;
  std::shared_ptr<vaxo_core::ConfigService> config_ = std::make_shared<vaxo_core::ConfigService>();
  // The key is sent through the credential, not through the configuration. The fake compares it
  // with kE2bApiKey and answers 401 to anything else, so changing this member is enough to have a
  // creation refused.
  std::string key_ = kE2bApiKey;
};

TEST_F(CodeInterpreterFlowTest, FullRunAnswersArtifactsAndSummary) {
  vaxo_test::LogCapture logs;
  // One printed line arrives in two messages. The pieces have to be joined with nothing between
  // them to give "Output: Done".
  e2b_.execute_lines = {stdout_line("Do"), stdout_line("ne\n"), end_line()};
  // No download is scripted for gone.txt, so the fake answers 404 for it. Three files are
  // announced and two handed back, and the failed one must not fail the run.
  e2b_.events_by_dir["/output"] =
      Json::array({create_event("chart.png"), create_event("summary.csv"), create_event("gone.txt")});
  e2b_.downloads["/output/chart.png"] = FakeResponse::text(kPng, 200, "application/octet-stream");
  e2b_.downloads["/output/summary.csv"] = FakeResponse::text(kSummaryCsv, 200, "application/octet-stream");

  // Only the second row has a "note", and its value holds a comma. This covers both a column
  // missing from the first row and a value that needs quoting in the CSV.
  const Json answer = run("df.groupby('region').sum().to_csv('/output/summary.csv')",
                          ci::helper::DataSource{{Json{{"region", "north"}, {"total", 10}}},
                                                 {Json{{"region", "south"}, {"total", 32}, {"note", "a,b"}}}},
                          std::vector<std::string>{"/output"});

  // The answer is compared whole, so an extra key, another order of files or any trace of gone.txt
  // fails the test. The two entries also show the two forms of the summary: an image is embedded
  // under its name, another file is listed with its sandbox path.
  const Json expected = {
      {"result",
       "Code executed successfully (status: success).\n"
       "Output: Done\n"
       "\n"
       "Downloaded 2 file(s) created during execution:\n"
       "\n"
       "- **chart.png** (Image): ![chart.png](chart.png)\n"
       "- **summary.csv** (text/csv): `/output/summary.csv`\n"},
      {"artifacts", Json::array({Json{{"artifact_type", "file"},
                                      {"data", vaxo_core::base64_encode(kPng)},
                                      {"name", "chart.png"},
                                      {"description", "File created during execution: /output/chart.png"},
                                      {"mime_type", "image/png"}},
                                 Json{{"artifact_type", "file"},
                                      {"data", vaxo_core::base64_encode(kSummaryCsv)},
                                      {"name", "summary.csv"},
                                      {"description", "File created during execution: /output/summary.csv"},
                                      {"mime_type", "text/csv"}}})}};
  EXPECT_EQ(answer, expected) << answer.dump(2);

  // The data set went up as CSV and was pre-loaded before the code ran; pandas was installed.
  const auto upload = e2b_.server.requests_to("/files").at(0);
  EXPECT_EQ(upload.query.at("path"), "/files/data.csv");
  // The header takes the columns in the order they are first met. The first row ends in an empty
  // field for its missing note, and "a,b" is quoted so that its comma does not start a fourth
  // column.
  EXPECT_NE(upload.body.find("region,total,note\nnorth,10,\nsouth,32,\"a,b\"\n"), std::string::npos) << upload.body;
  const auto runs = e2b_.server.requests_to("/execute");
  // The pre-load and the caller's code are two separate executions. The count is asserted because
  // the next check indexes the list.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].json()["code"], "import pandas as pd; df = pd.read_csv('/files/data.csv')");
  // The request body is a Connect envelope: one flag byte and a four-byte length come before the
  // JSON, hence substr(5).
  EXPECT_EQ(Json::parse(e2b_.server.requests_to("/process.Process/Start").at(0).body.substr(5))["process"]["args"][2],
            "pip install 'pandas'");
  EXPECT_EQ(logs.count("URL download failed with status 404"), 1u);
  EXPECT_EQ(e2b_.kills(), 1u);
  // The kill comes after the downloads.
  const auto all = e2b_.server.requests();
  EXPECT_EQ(all.back().method, "DELETE");
  // Neither secret reaches the log.
  EXPECT_EQ(logs.text().find(kE2bApiKey), std::string::npos);
  // This token is not the caller's: the fake issues it in its answer to the creation, so it could
  // reach the log by a different path than the API key.
  EXPECT_EQ(logs.text().find(kEnvdToken), std::string::npos);
}

// A creation counts when its request reaches the fake, even if it is refused: a wrong key gives 1
// creation and 0 kills, while a missing domain stops the flow before any request and gives 0 and
// 0.
TEST_F(CodeInterpreterFlowTest, SandboxKilledOncePerRunAndNeverWhenNotMade) {
  const Json no_files_message = "No new files were created during execution";
  const struct {
    const char* name;
    std::function<void(CodeInterpreterFlowTest&)> arrange;
    std::size_t creations, kills;
    std::string status;  // "status" of the answer (a map, or the error result's text)
    std::string error;
  } cases[] = {
      {"success without files", [](CodeInterpreterFlowTest&) {}, 1, 1, "success", ""},
      {"the code fails",
       [](CodeInterpreterFlowTest& t) { t.e2b_.execute_lines = {error_line("NameError", "name 'x' is not defined"), end_line()}; },
       1, 1, "error", "NameError: name 'x' is not defined"},
      {"the kill fails",
       [](CodeInterpreterFlowTest& t) {
         // The kill is answered with an error but still counts as made. The run keeps its success,
         // and there is no second attempt.
         t.e2b_.server.on("DELETE", std::string("/sandboxes/") + kSandboxId, FakeResponse::status_only(502));
       },
       1, 1, "success", ""},
      {"creation refused", [](CodeInterpreterFlowTest& t) { t.key_ = "e2b_revoked"; }, 1, 0, "error",
       "Failed to create sandbox: status 401: Invalid API key"},
      {"no domain", [](CodeInterpreterFlowTest& t) { t.config_->set_override("E2B_DOMAIN", ""); }, 0, 0, "error",
       "E2B domain is not configured."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so the recorded requests are dropped to make the counts those
    // of this case alone. The lines after it put back everything an earlier case may have changed.
    e2b_.server.clear_requests();
    e2b_.execute_lines = {stdout_line("ok\n"), end_line()};
    e2b_.server.on("DELETE", std::string("/sandboxes/") + kSandboxId, FakeResponse::status_only(204));
    key_ = kE2bApiKey;
    e2b_.configure(*config_);
    // Must come after the resets, which would otherwise undo what the case arranges.
    c.arrange(*this);

    const Json answer = run("print('ok')");
    // Brings both shapes of the answer to one object, so that status and error are read the same
    // way whether or not a sandbox was made.
    const Json result = answer.is_string() ? Json::parse(answer.get<std::string>()) : answer;
    EXPECT_EQ(e2b_.creations(), c.creations);
    EXPECT_EQ(e2b_.kills(), c.kills);
    EXPECT_EQ(result["status"], c.status);
    EXPECT_EQ(result["error"], c.error);
    if (answer.is_object()) {
      EXPECT_EQ(answer["message"], no_files_message);
    }
  }
}

TEST_F(CodeInterpreterFlowTest, FailedFlowAnswersTheErrorResultText) {
  vaxo_test::LogCapture logs;
  config_->set_override("E2B_DOMAIN", "");
  const Json answer = run("print('h\xC3\xA9')");
  ASSERT_TRUE(answer.is_string());
  EXPECT_EQ(answer.get<std::string>(),
            "{\n  \"status\": \"error\",\n  \"code\": \"print('h\\u00e9')\",\n  \"stdout\": \"\",\n  \"stderr\": \"\",\n"
            "  \"error\": \"E2B domain is not configured.\",\n  \"duration_ms\": 0\n}");
  EXPECT_EQ(logs.count("Error executing code in E2B sandbox: E2B domain is not configured."), 1u);
  EXPECT_EQ(logs.count("data source"), 0u);  // the data set is not looked at before the sandbox exists
}

// E2B refusing the sandbox with a 6 KB message that quotes the API key, in each encoding a
// refusal may use: the error result's "error" is scrubbed and cut to 300 bytes of E2B's words,
// and neither it nor a log line gives the key back.
TEST_F(CodeInterpreterFlowTest, ARefusalQuotingTheKeyRevealsItNowhere) {
  using namespace vaxo_test::quoting;
  using Encode = std::string (*)(const std::string&);
  // The lambdas give helpers with different parameters one signature. The "x" in the base64 case
  // shifts the key within base64's groups of three bytes: "X-API-Key: " is 11 bytes, 12 with the
  // "x", so the key starts on a group boundary there and inside a group in the last case.
  const struct {
    const char* name;
    Encode encode;
  } encodings[] = {
      {"HTML, named references", [](const std::string& q) { return html_named(q); }},
      {"HTML, decimal references", [](const std::string& q) { return html_numeric(q, false); }},
      {"HTML, hex references", [](const std::string& q) { return html_numeric(q, true); }},
      {"wrapped over lines", [](const std::string& q) { return wrapped(q, 6, "\n  "); }},
      {"base64", [](const std::string& q) { return base64_of("x" + q, false, true); }},
      {"MIME base64url", [](const std::string& q) { return base64_of(q, true, false, true); }},
  };
  // The filler follows the quoted key, so cutting the end of the message cannot be relied on to
  // remove the key; the scrubbing has to do it.
  const std::string filler(6000, 'q');
  const std::string prefix = "Failed to create sandbox: status 400: ";
  for (const auto& encoding : encodings) {
    SCOPED_TRACE(encoding.name);
    // Quotes back the key that the run itself sent, in the encoding of this round.
    e2b_.server.on("POST", "/sandboxes", [&](const vaxo_test::RecordedRequest& r) {
      return FakeResponse::json({{"code", 400}, {"message", "Bad key " + encoding.encode("X-API-Key: " + r.header("X-API-Key")) + " " + filler}}, 400);
    });
    vaxo_test::LogCapture logs;
    const Json answer = run("print(1)");
    ASSERT_TRUE(answer.is_string()) << answer.dump().substr(0, 300);
    const std::string error = Json::parse(answer.get<std::string>())["error"].get<std::string>();
    // The words around the key must survive, so dropping the whole message would not pass.
    ASSERT_EQ(error.rfind(prefix + "Bad key ", 0), 0u) << error.substr(0, 200);
    // The limit applies to E2B's words and not to the 38-byte prefix before them: at most 38 + 300
    // + 3 = 341 bytes.
    EXPECT_LE(error.size(), prefix.size() + 300 + 3);
    EXPECT_FALSE(reveals(answer.get<std::string>(), kE2bApiKey)) << error;
    EXPECT_FALSE(reveals(logs.text(), kE2bApiKey)) << logs.text().substr(0, 2000);
    EXPECT_EQ(logs.count("Error executing code in E2B sandbox: " + prefix), 1u) << logs.text().substr(0, 2000);
  }
}

TEST_F(CodeInterpreterFlowTest, TimeLimitReachesTheRun) {
  // The answer comes well after the limit of 1 second given to the run, so only the time-out can
  // end it.
  e2b_.execute_delay = 2500ms;
  const Json answer = run("import time; time.sleep(60)", std::nullopt, std::nullopt, 1);
  ASSERT_TRUE(answer.is_object()) << answer;
  EXPECT_EQ(answer["status"], "error");
  EXPECT_EQ(answer["error"], "Execution timed out after 1 seconds");
  EXPECT_EQ(e2b_.kills(), 1u);
}

// A run cut by a limit of the work around it (here 0.5 s) still kills its sandbox: the kill is
// made past any limit, on its own time-out.
TEST_F(CodeInterpreterFlowTest, SandboxIsKilledPastTheLimitThatCutTheRun) {
  vaxo_test::LogCapture logs;
  e2b_.execute_delay = 2000ms;
  Json answer;
  {
    // The limit lives only in this block, so it covers the run and is gone before the checks. No
    // time-out is passed to the run, and the error text below shows which limit cut it.
    vaxo_core::ScopedSoftTimeLimit request(0.5);
    answer = run("import time; time.sleep(60)");
  }
  ASSERT_TRUE(answer.is_object()) << answer;
  EXPECT_EQ(answer["status"], "error");
  EXPECT_EQ(answer["error"], "Soft time limit exceeded (0.5 s)");
  EXPECT_EQ(e2b_.kills(), 1u);
  // A kill still held by the expired limit would fail and be logged, even where its request had
  // reached the fake.
  EXPECT_EQ(logs.count("Error during sandbox shutdown"), 0u) << logs.text();
}

// The server stopping the request's work while the code runs (E2B not answering) is no error of
// the run: the stop goes on to the request's 503 instead of an error result, and the sandbox is
// still killed, on a short time-out (E2B not answering the kill either).
TEST_F(CodeInterpreterFlowTest, AStoppedRunKillsItsSandboxAndRaisesTheStop) {
  // Atomic because the fake's handler sets it while the test's own thread is blocked inside run().
  std::atomic<bool> stop{false};
  // Raising the flag from the handler makes sure that the sandbox exists and the code is under way
  // when the stop comes. The 30 s delay keeps the answer from ending the run first.
  e2b_.server.on("POST", "/execute", [&](const vaxo_test::RecordedRequest&) {
    stop = true;  // the server stops while the code runs
    return FakeResponse::text("", 200, "application/x-ndjson").with_delay(30s);
  });
  e2b_.server.on("DELETE", std::string("/sandboxes/") + kSandboxId, FakeResponse::status_only(204).with_delay(30s));
  const vaxo_core::ScopedStopFlag stoppable(&stop, "The server is stopping");
  const auto started = std::chrono::steady_clock::now();
  // Unlike a time limit, which becomes an error answer, the stop leaves run() as an exception.
  EXPECT_THROW(run("import time; time.sleep(60)"), vaxo_core::WorkStopped);
  // Both the execution and the kill are answered only after 30 s, so finishing within 10 s shows
  // that neither answer was waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(e2b_.kills(), 1u);
}

// E2B ends a sandbox created without "timeout" after 15 s: the creation asks for the whole
// request (installation, pre-load and run at their limit, downloads, set-up), and every envd
// call names the sandbox user.
TEST_F(CodeInterpreterFlowTest, SandboxIsAskedToLiveThroughTheWholeRequestAndEnvdCallsNameTheUser) {
  struct Case {
    std::optional<std::int64_t> run_timeout;
    const char* download_seconds;
    std::int64_t lifetime;
  };
  // The run's time-out counts twice, for the pre-load and for the code, and is 30 when none is
  // given. The sums are 300, 440 and 790 seconds; in the last one the download setting of 10
  // replaces the final 60.
  for (const Case& c : {Case{std::nullopt, "", 60 + 120 + 2 * 30 + 60}, Case{100, "", 60 + 120 + 2 * 100 + 60},
                        Case{300, "10", 60 + 120 + 2 * 300 + 10}}) {
    SCOPED_TRACE(c.lifetime);
    e2b_.server.clear_requests();
    config_->set_override("CODE_INTERPRETER_DOWNLOAD_SECONDS", c.download_seconds);
    const Json answer = run("print('ok')", std::nullopt, std::vector<std::string>{"/output"}, c.run_timeout);
    ASSERT_TRUE(answer.is_object()) << answer;
    const auto created = e2b_.server.requests_to("/sandboxes");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].json(), (Json{{"templateID", "code-interpreter-v1"}, {"timeout", c.lifetime}}));
  }
  // Looks at the requests of the last case only, since each round clears the earlier ones. The
  // output folder passed to run() is what brings about the watcher calls.
  for (const char* call : {"/filesystem.Filesystem/MakeDir", "/filesystem.Filesystem/CreateWatcher",
                           "/filesystem.Filesystem/GetWatcherEvents", "/filesystem.Filesystem/RemoveWatcher",
                           "/process.Process/Start"}) {
    SCOPED_TRACE(call);
    const auto calls = e2b_.server.requests_to(call);
    ASSERT_FALSE(calls.empty());
    for (const auto& r : calls) EXPECT_EQ(r.header("Authorization"), "Basic dXNlcjo=");  // "user:"
  }
}

// Each limit on what a run hands back cuts it and says so in "notes".
TEST_F(CodeInterpreterFlowTest, LimitsCutWhatARunHandsBackAndSaySo) {
  const std::string file_a(100, 'a'), file_b(100, 'b'), file_c(100, 'c');
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> settings;
    std::vector<std::string> lines;
    std::vector<std::string> dirs;
    std::string stdout_text;
    std::size_t artifacts;  // 0: the answer is the result map
    std::vector<std::string> notes;
  };
  // Each case sets one limit and expects exactly one note. Of 16 bytes of stdout 10 are kept and 6
  // dropped; a single message of 200000 bytes is dropped whole while the "ok" after it is kept.
  // With three files of 100 bytes and a total of 150, the first fits and the second would make
  // 200, so one is handed back and two are not.
  const std::vector<Case> cases = {
      {"stdout past its cap", {{"CODE_INTERPRETER_MAX_OUTPUT_BYTES", "10"}},
       {stdout_line("0123456789ABCDEF"), stderr_line("warn"), end_line()}, {}, "0123456789", 0,
       {"stdout cut: 10 bytes kept, 6 more dropped (CODE_INTERPRETER_MAX_OUTPUT_BYTES)"}},
      {"one message far past the cap", {{"CODE_INTERPRETER_MAX_OUTPUT_BYTES", "10"}},
       {stdout_line(std::string(200000, 'x')), stdout_line("ok"), end_line()}, {}, "ok", 0,
       {"1 output message(s) longer than 10 bytes were dropped (CODE_INTERPRETER_MAX_OUTPUT_BYTES)"}},
      {"more files than the cap", {{"CODE_INTERPRETER_MAX_FILES", "2"}}, {end_line()}, {"/out"}, "", 2,
       {"1 created file(s) after the first 2 were not downloaded (CODE_INTERPRETER_MAX_FILES)"}},
      {"files past their total", {{"CODE_INTERPRETER_MAX_FILE_BYTES", "150"}}, {end_line()}, {"/out"}, "", 1,
       {"2 created file(s) were not downloaded: the files together may hold at most 150 bytes "
        "(CODE_INTERPRETER_MAX_FILE_BYTES)"}},
      {"more folders than the cap", {{"CODE_INTERPRETER_MAX_OUTPUT_DIRS", "1"}}, {end_line()}, {"/out", "/more"}, "",
       3, {"1 output folder(s) after the first 1 were not watched (CODE_INTERPRETER_MAX_OUTPUT_DIRS)"}},
  };
  // The same folders and files stand ready for all the cases; those without output folders do not
  // touch them.
  e2b_.events_by_dir["/out"] = Json::array({create_event("a.txt"), create_event("b.txt"), create_event("c.txt")});
  e2b_.events_by_dir["/more"] = Json::array({create_event("d.txt")});
  e2b_.downloads["/out/a.txt"] = FakeResponse::text(file_a, 200, "application/octet-stream");
  e2b_.downloads["/out/b.txt"] = FakeResponse::text(file_b, 200, "application/octet-stream");
  e2b_.downloads["/out/c.txt"] = FakeResponse::text(file_c, 200, "application/octet-stream");
  e2b_.downloads["/more/d.txt"] = FakeResponse::text("d", 200, "application/octet-stream");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties all four limits first, so the one set by the previous case does not cut this run as
    // well.
    for (const char* key : {"CODE_INTERPRETER_MAX_OUTPUT_BYTES", "CODE_INTERPRETER_MAX_FILES",
                            "CODE_INTERPRETER_MAX_FILE_BYTES", "CODE_INTERPRETER_MAX_OUTPUT_DIRS"})
      config_->set_override(key, "");
    for (const auto& [key, value] : c.settings) config_->set_override(key, value);
    e2b_.execute_lines = c.lines;
    e2b_.server.clear_requests();
    const Json answer = run("print('x')", std::nullopt,
                            c.dirs.empty() ? std::nullopt : std::optional<std::vector<std::string>>(c.dirs));
    ASSERT_TRUE(answer.is_object()) << answer;
    // A missing "notes" becomes null and shows up as a mismatch instead of an exception. The whole
    // list is compared, so an unexpected second note fails too.
    EXPECT_EQ(answer.value("notes", Json()), Json(c.notes)) << answer.dump(2);
    // Files change the shape of the answer: without them it is the map with stdout and status,
    // with them it holds "result" and "artifacts", and the note must also stand in the result's
    // text.
    if (c.artifacts == 0) {
      EXPECT_EQ(answer.at("stdout"), c.stdout_text);
      EXPECT_EQ(answer.at("status"), "success");
    } else {
      EXPECT_EQ(answer.at("artifacts").size(), c.artifacts);
      EXPECT_NE(answer.at("result").get<std::string>().find("Notes:\n- " + c.notes.front()), std::string::npos);
    }
  }
  EXPECT_EQ(e2b_.server.requests_to("/filesystem.Filesystem/MakeDir").size(), 1u);  // the last case: one folder

  // An error too long to keep still fails the run.
  config_->set_override("CODE_INTERPRETER_MAX_OUTPUT_BYTES", "10");
  // The limit is set again just before because the last case emptied it. The message is too long
  // to keep, yet its loss must not turn the failed run into a success; a fixed text naming the
  // limit takes its place.
  e2b_.execute_lines = {error_line("ValueError", std::string(200000, 'v')), end_line()};
  const Json failed = run("raise ValueError('v' * 200000)");
  ASSERT_TRUE(failed.is_object()) << failed;
  EXPECT_EQ(failed.at("status"), "error");
  EXPECT_EQ(failed.at("error"), "Error: the code raised an error whose message is longer than 10 bytes");
}

TEST_F(CodeInterpreterFlowTest, DownloadsStopWhenTheirTimeIsUp) {
  config_->set_override("CODE_INTERPRETER_DOWNLOAD_SECONDS", "1");
  Json events = Json::array();
  for (int i = 0; i < 5; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    events.push_back(create_event(name));
    // Five files at 600 ms each would take 3 s one after another, against the 1 s allowed.
    e2b_.downloads["/out/" + name] = FakeResponse::text("data", 200, "text/plain").with_delay(600ms);
  }
  e2b_.events_by_dir["/out"] = events;
  const Json answer = run("print('x')", std::nullopt, std::vector<std::string>{"/out"});
  ASSERT_TRUE(answer.is_object()) << answer;
  ASSERT_TRUE(answer.contains("notes")) << answer.dump(2);
  // The number of files at the start of the note is left out of the search, because it depends on
  // timing.
  EXPECT_NE(answer.at("notes").dump().find("were not downloaded: the downloads took their 1 s "
                                            "(CODE_INTERPRETER_DOWNLOAD_SECONDS)"),
            std::string::npos)
      << answer.dump(2);
  // No data set is uploaded in this run, so the requests to /files are downloads only. Fewer than
  // five means that the remaining files were not even asked for.
  EXPECT_LT(e2b_.server.requests_to("/files").size(), 5u);
  EXPECT_EQ(e2b_.kills(), 1u);
}

}  // namespace
