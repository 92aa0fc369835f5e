// The values a run passes around and the texts the answer is built from: MIME detection through
// the real libmagic, the data set's CSV, the error result's JSON text, the result map, artifacts
// and the Markdown summary, and the request record's bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "vaxo_core/crypto.h"
#include "vaxo_model/model.h"
#include "vaxo_server_plugins/code_interpreter/entities/file.h"
#include "vaxo_server_plugins/code_interpreter/helper/execute_code.h"
#include "vaxo_server_plugins/code_interpreter/requests/execute_code.h"
#include "vaxo_server_plugins/code_interpreter/helper/sandbox/utils.h"
#include "vaxo_server_plugins/code_interpreter/service/sandbox_creator.h"

namespace {

using vaxo_core::Json;
namespace ci = vaxo_server_plugins::code_interpreter;
using ci::entities::File;
using ci::helper::sandbox::ExecutionResult;
using ci::helper::sandbox::ExecutionStatus;

// A 1x1 RGBA PNG.
const std::string kPng(
    "\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00\x00\x00\x1f\x15\xc4\x89"
    "\x00\x00\x00\x0aIDATx\x9c\x63\x00\x01\x00\x00\x05\x00\x01\x0d\x0a\x2d\xb4\x00\x00\x00\x00IEND\xae\x42\x60\x82",
    67);
const std::string kCsv = "name,score,city\nada,3,Paris\nbob,4,Rome\ncyd,5,Oslo\n";

ci::helper::DataSource rows(const Json& list) {
  ci::helper::DataSource out;
  for (const auto& item : list) out.push_back(ci::helper::DataRow{item});
  return out;
}

TEST(CodeInterpreterFileTest, MimeTypeFromLibmagicAndNameFromPath) {
  const File png = File::from_bytes(kPng, std::nullopt, std::string("/output/chart.png"));
  EXPECT_EQ(png.mime_type(), "image/png");
  EXPECT_EQ(png.filename(), "chart.png");
  EXPECT_EQ(png.filepath(), "/output/chart.png");
  EXPECT_EQ(png.size(), 67u);
  EXPECT_EQ(File::from_bytes(kCsv, std::string("data.csv")).mime_type(), "text/csv");

  const struct {
    std::optional<std::string> filename, filepath, expected;
  } names[] = {
      {std::nullopt, "/a/b.txt", "b.txt"},
      {std::nullopt, "/a/dir/", ""},
      {std::nullopt, "plain", "plain"},
      {"given.txt", "/a/b.txt", "given.txt"},
      {"", "/a/b.txt", "b.txt"},
      {"", std::nullopt, ""},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : names) {
    EXPECT_EQ(File::from_bytes("x", c.filename, c.filepath).filename(), c.expected) << c.filepath.value_or("-");
  }
  EXPECT_EQ(File::from_bytes("").size(), 0u);
}

TEST(CodeInterpreterRecordsTest, ExecutionResultDerivedFields) {
  auto ok = ExecutionResult::create(ExecutionStatus::SUCCESS, "print(1)");
  EXPECT_EQ(ok.exit_code, 0);
  EXPECT_EQ(ok.text, "");
  EXPECT_EQ(ok.duration_ms, std::nullopt);
  auto failed = ExecutionResult::create(ExecutionStatus::ERROR, "x", "out", "", "NameError: x", 5);
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.text, "NameError: x");
  EXPECT_EQ(ExecutionResult::create(ExecutionStatus::ERROR, "x", "out").text, "out");
  EXPECT_EQ(ExecutionResult::create(ExecutionStatus::TIMEOUT, "x").exit_code, 1);
  // Truncated toward zero, also for a start that lies ahead of the clock.
  // The clock moves on while the test runs, so each value is bounded by the whole milliseconds
  // that had passed before and after the call.
  const auto elapsed_ms = [](std::chrono::system_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - start).count();
  };
  const auto past = std::chrono::system_clock::now() - std::chrono::microseconds(1900);
  const auto past_duration = ci::helper::sandbox::calculate_duration_ms(past);
  EXPECT_GE(past_duration, 1);
  EXPECT_LE(past_duration, elapsed_ms(past));
  const auto now = std::chrono::system_clock::now();
  const auto ahead = ci::helper::sandbox::calculate_duration_ms(now + std::chrono::seconds(10));
  EXPECT_LE(ahead, -9000);
  EXPECT_GT(ahead, -10001);
  // A start half a millisecond ahead is 0, not -1.
  const auto soon = std::chrono::system_clock::now() + std::chrono::microseconds(500);
  const auto soon_duration = ci::helper::sandbox::calculate_duration_ms(soon);
  EXPECT_GE(soon_duration, 0);
  EXPECT_LE(soon_duration, std::max<long long>(0, elapsed_ms(soon)));
}

TEST(CodeInterpreterCsvTest, ColumnsAreTheUnionInFirstSeenOrder) {
  EXPECT_EQ(ci::helper::rows_to_csv(rows(Json::parse(R"([{"A": 1}, {"B": "x"}])"))), "A,B\n1,\n,x\n");
  // Nulls and missing keys are empty fields; quoting follows RFC 4180; Python's spelling of
  // floats and booleans.
  EXPECT_EQ(ci::helper::rows_to_csv(rows(Json::parse(
                R"([{"name": "a,b", "q": "say \"hi\"", "v": null, "f": 1.0, "t": true},
                    {"v": 2, "n": "line\nbreak", "l": [1, 2]}])"))),
            "name,q,v,f,t,n,l\n"
            "\"a,b\",\"say \"\"hi\"\"\",,1.0,True,,\n"
            ",,2,,,\"line\nbreak\",\"[1,2]\"\n");

  const auto files = ci::helper::_create_files(rows(Json::parse(R"([{"a": 1}])")));
  ASSERT_TRUE(files.has_value());
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ(files->at(0).filename(), "data.csv");
  EXPECT_EQ(files->at(0).filepath(), std::nullopt);
  EXPECT_EQ(files->at(0).data(), "a\n1\n");
  EXPECT_EQ(ci::helper::_create_files(std::nullopt), std::nullopt);
  EXPECT_EQ(ci::helper::_create_files(ci::helper::DataSource{}), std::nullopt);
}

TEST(CodeInterpreterAnswerTest, ErrorResultIsIndentedJsonWithEscapes) {
  EXPECT_EQ(ci::helper::_create_error_result("print('é')", "Fehler: 😀"),
            "{\n"
            "  \"status\": \"error\",\n"
            "  \"code\": \"print('\\u00e9')\",\n"
            "  \"stdout\": \"\",\n"
            "  \"stderr\": \"\",\n"
            "  \"error\": \"Fehler: \\ud83d\\ude00\",\n"
            "  \"duration_ms\": 0\n"
            "}");
}

TEST(CodeInterpreterAnswerTest, SummaryAndArtifactsOfTheWorkedExample) {
  const std::vector<File> files{File(kPng, "image/png", "chart.png", "/output/chart.png"),
                                File(kCsv, "text/csv", "summary.csv", "/output/summary.csv")};
  const auto dict = ci::helper::_convert_execution_result_to_dict(
      ExecutionResult::create(ExecutionStatus::SUCCESS, "code", "Done\n", "", "", 12));
  EXPECT_EQ(dict, (Json{{"status", "success"}, {"code", "code"}, {"stdout", "Done\n"}, {"stderr", ""}, {"error", ""},
                        {"duration_ms", 12}}));
  EXPECT_EQ(ci::helper::_create_execution_summary(dict, files),
            "Code executed successfully (status: success).\n"
            "Output: Done\n"
            "\n"
            "Downloaded 2 file(s) created during execution:\n"
            "\n"
            "- **chart.png** (Image): ![chart.png](chart.png)\n"
            "- **summary.csv** (text/csv): `/output/summary.csv`\n");
  EXPECT_EQ(ci::helper::_create_artifacts_from_files(files),
            Json::array({Json{{"artifact_type", "file"},
                          {"data", vaxo_core::base64_encode(kPng)},
                          {"name", "chart.png"},
                          {"description", "File created during execution: /output/chart.png"},
                          {"mime_type", "image/png"}},
                         Json{{"artifact_type", "file"},
                          {"data", vaxo_core::base64_encode(kCsv)},
                          {"name", "summary.csv"},
                          {"description", "File created during execution: /output/summary.csv"},
                          {"mime_type", "text/csv"}}}));

  // A failed run with files still opens with "successfully"; no output line without stdout;
  // "+xml" images count as images.
  auto failed = ci::helper::_convert_execution_result_to_dict(
      ExecutionResult::create(ExecutionStatus::ERROR, "c", "", "", "ValueError: v"));
  EXPECT_EQ(failed["duration_ms"], nullptr);
  EXPECT_EQ(ci::helper::_create_execution_summary(failed, {File("<svg/>", "image/svg+xml", "a.svg", "/o/a.svg")}),
            "Code executed successfully (status: error).\n"
            "Downloaded 1 file(s) created during execution:\n"
            "\n"
            "- **a.svg** (Image): ![a.svg](a.svg)\n");
}

TEST(CodeInterpreterRequestTest, BodiesAcceptedAndRefused) {
  using ci::requests::ExecuteCodeRequest;
  const auto bare = vaxo_model::parse<ExecuteCodeRequest>(Json{{"code", " "}}, "body");
  EXPECT_EQ(bare.timeout, 30);
  EXPECT_EQ(bare.data_source, std::nullopt);
  EXPECT_EQ(bare.output_dirs, std::nullopt);
  EXPECT_EQ(vaxo_model::parse<ExecuteCodeRequest>(Json{{"code", "x"}, {"timeout", nullptr}}, "body").timeout,
            std::nullopt);

  const struct {
    const char* body;
    bool accepted;
  } cases[] = {
      {R"({"code": ""})", false},
      {R"({})", false},
      {R"({"code": "x", "timeout": 0})", false},
      {R"({"code": "x", "timeout": 301})", false},
      {R"({"code": "x", "timeout": 1})", true},
      {R"({"code": "x", "timeout": 300})", true},
      {R"({"code": "x", "output_dirs": ["/out", "/"]})", false},
      {R"({"code": "x", "output_dirs": [""]})", false},
      {R"({"code": "x", "output_dirs": []})", true},
      {R"({"code": "x", "output_dirs": ["//", " "]})", true},
      {R"({"code": "x", "data_source": [{"a": 1}, {"b": [1]}]})", true},
      {R"({"code": "x", "data_source": [1]})", false},
      {R"({"code": "x", "additional_packages": ["a", "a"]})", true},
  };
  for (const auto& c : cases) {
    bool accepted = true;
    std::string message;
    try {
      vaxo_model::parse<ExecuteCodeRequest>(Json::parse(c.body), "body");
    } catch (const vaxo_model::ValidationError& e) {
      accepted = false;
      message = e.what();
    }
    EXPECT_EQ(accepted, c.accepted) << c.body << " " << message;
  }
  try {
    vaxo_model::parse<ExecuteCodeRequest>(Json{{"code", "x"}, {"output_dirs", {"/"}}}, "body");
    ADD_FAILURE() << "accepted the root";
  } catch (const vaxo_model::ValidationError& e) {
    EXPECT_NE(std::string(e.what()).find("output_dirs can't be the root ('/') or empty ('')"), std::string::npos)
        << e.what();
  }
  const Json schema = vaxo_model::json_schema<ExecuteCodeRequest>();
  EXPECT_EQ(schema["description"], "Request model for code execution.");
  EXPECT_EQ(schema["properties"]["timeout"]["description"], "Maximum execution time in seconds");
}

TEST(CodeInterpreterPackagesTest, PandasFirstThenEachNameOnce) {
  const struct {
    std::optional<std::vector<std::string>> extra;
    std::vector<std::string> expected;
  } cases[] = {
      {std::nullopt, {"pandas"}},
      {std::vector<std::string>{}, {"pandas"}},
      {std::vector<std::string>{"numpy", "pandas", "numpy"}, {"pandas", "numpy"}},
      {std::vector<std::string>{"seaborn", "numpy"}, {"pandas", "seaborn", "numpy"}},
      {std::vector<std::string>{"Pandas", "pandas==2.2.0"}, {"pandas", "Pandas", "pandas==2.2.0"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ci::service::prepare_packages(c.extra), c.expected);
  EXPECT_EQ(ci::service::SandboxCreatorService::DEFAULT_ADDITIONAL_PACKAGES(), std::vector<std::string>{"pandas"});
}

}  // namespace
