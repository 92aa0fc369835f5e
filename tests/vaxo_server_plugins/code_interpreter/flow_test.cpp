// The whole execute-code flow against a fake E2B: a full run with a data set, two created files
// and one failed download against the exact answer, the sandbox killed exactly once on every
// path (never when creation failed), and the error result of a failed flow.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "vaxo_core/config_service.h"
#include "vaxo_core/crypto.h"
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

const std::string kPng(
    "\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00\x00\x00\x1f\x15\xc4\x89"
    "\x00\x00\x00\x0aIDATx\x9c\x63\x00\x01\x00\x00\x05\x00\x01\x0d\x0a\x2d\xb4\x00\x00\x00\x00IEND\xae\x42\x60\x82",
    67);
const std::string kSummaryCsv = "region,total\nnorth,10\nsouth,32\n";

class CodeInterpreterFlowTest : public ::testing::Test {
 public:  // the table of cases arranges the fake through the fixture
  void SetUp() override { e2b_.configure(*config_); }

  Json run(const std::string& code, const std::optional<ci::helper::DataSource>& data = std::nullopt,
           const std::optional<std::vector<std::string>>& output_dirs = std::nullopt,
           std::optional<std::int64_t> timeout = std::nullopt) {
    const ci::service::SandboxCreatorService creator(
        std::make_shared<vaxo_server_plugins::auth::BearerTokenAuthentication>(key_), config_);
    return ci::helper::execute_code(creator, code, data, timeout, std::nullopt, std::nullopt, output_dirs);
  }

  FakeE2B e2b_;
  std::shared_ptr<vaxo_core::ConfigService> config_ = std::make_shared<vaxo_core::ConfigService>();
  std::string key_ = kE2bApiKey;
};

TEST_F(CodeInterpreterFlowTest, FullRunAnswersArtifactsAndSummary) {
  vaxo_test::LogCapture logs;
  e2b_.execute_lines = {stdout_line("Do"), stdout_line("ne\n"), end_line()};
  e2b_.events_by_dir["/output"] =
      Json::array({create_event("chart.png"), create_event("summary.csv"), create_event("gone.txt")});
  e2b_.downloads["/output/chart.png"] = FakeResponse::text(kPng, 200, "application/octet-stream");
  e2b_.downloads["/output/summary.csv"] = FakeResponse::text(kSummaryCsv, 200, "application/octet-stream");

  const Json answer = run("df.groupby('region').sum().to_csv('/output/summary.csv')",
                          ci::helper::DataSource{{Json{{"region", "north"}, {"total", 10}}},
                                                 {Json{{"region", "south"}, {"total", 32}, {"note", "a,b"}}}},
                          std::vector<std::string>{"/output"});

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
  EXPECT_NE(upload.body.find("region,total,note\nnorth,10,\nsouth,32,\"a,b\"\n"), std::string::npos) << upload.body;
  const auto runs = e2b_.server.requests_to("/execute");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].json()["code"], "import pandas as pd; df = pd.read_csv('/files/data.csv')");
  EXPECT_EQ(Json::parse(e2b_.server.requests_to("/process.Process/Start").at(0).body.substr(5))["process"]["args"][2],
            "pip install pandas");
  EXPECT_EQ(logs.count("URL download failed with status 404"), 1u);
  EXPECT_EQ(e2b_.kills(), 1u);
  // The kill comes after the downloads.
  const auto all = e2b_.server.requests();
  EXPECT_EQ(all.back().method, "DELETE");
  // Neither secret reaches the log.
  EXPECT_EQ(logs.text().find(kE2bApiKey), std::string::npos);
  EXPECT_EQ(logs.text().find(kEnvdToken), std::string::npos);
}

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
    e2b_.server.clear_requests();
    e2b_.execute_lines = {stdout_line("ok\n"), end_line()};
    e2b_.server.on("DELETE", std::string("/sandboxes/") + kSandboxId, FakeResponse::status_only(204));
    key_ = kE2bApiKey;
    e2b_.configure(*config_);
    c.arrange(*this);

    const Json answer = run("print('ok')");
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

TEST_F(CodeInterpreterFlowTest, TimeLimitReachesTheRun) {
  e2b_.execute_delay = 2500ms;
  const Json answer = run("import time; time.sleep(60)", std::nullopt, std::nullopt, 1);
  ASSERT_TRUE(answer.is_object()) << answer;
  EXPECT_EQ(answer["status"], "error");
  EXPECT_EQ(answer["error"], "Execution timed out after 1 seconds");
  EXPECT_EQ(e2b_.kills(), 1u);
}

}  // namespace
