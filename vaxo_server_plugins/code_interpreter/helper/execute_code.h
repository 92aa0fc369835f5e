#pragma once
// The code execution flow and the answer it builds.
//
// execute_code: a fresh sandbox (with "pandas" and the extra packages) asked to live long
// enough for all of it (sandbox_lifetime), the data set as "data.csv" pre-loaded as `df`, the run
// within the time limit while the output directories are watched, then the answer: the result
// map {"status", "code", "stdout", "stderr", "error", "duration_ms"} (+ "message" when no file
// was fetched), or {"result": Markdown summary, "artifacts": [...]} with each created file in
// base64. What comes back is bounded by OutputLimits (constant.h): kept output bytes, watched
// folders, the number of files, their total bytes and the time all downloads take; each limit
// reached adds a text to "notes" (a list, present only then; the summary lists them too). The
// whole flow runs under a soft time limit of its own, the sandbox's life (in place of a route's
// limit), and the sandbox is killed on every path, past any limit too. Any failure answers the
// error result: the result map as JSON text (2-space indent, \u escapes).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vaxo_core/json.h"
#include "vaxo_model/codec.h"
#include "vaxo_server_plugins/code_interpreter/constant.h"
#include "vaxo_server_plugins/code_interpreter/entities/file.h"
#include "vaxo_server_plugins/code_interpreter/helper/sandbox/models.h"
#include "vaxo_server_plugins/code_interpreter/helper/sandbox/sandbox.h"

namespace vaxo_server_plugins::code_interpreter::service {
class SandboxCreatorService;
}

namespace vaxo_server_plugins::code_interpreter::helper {

// One row of a data set: a JSON object, its keys in the order they arrived.
struct DataRow {
  vaxo_core::Json values = vaxo_core::Json::object();
};
using DataSource = std::vector<DataRow>;

// The flow. `timeout` none: DEFAULT_TIMEOUT; `language` none: DEFAULT_LANGUAGE. Answers a map
// when the run was processed, else the error result's JSON text (a JSON string). Never throws
// for a failure of the run.
vaxo_core::Json execute_code(const service::SandboxCreatorService& create_sandbox_service, const std::string& code,
                             const std::optional<DataSource>& data_source = std::nullopt,
                             std::optional<std::int64_t> timeout = std::nullopt,
                             const std::optional<std::string>& language = std::nullopt,
                             const std::optional<std::vector<std::string>>& additional_packages = std::nullopt,
                             const std::optional<std::vector<std::string>>& output_dirs = std::nullopt);

// The data set as the one file "data.csv", or nothing (none or empty: logged at info level).
std::optional<std::vector<entities::File>> _create_files(const std::optional<DataSource>& data_source);
// RFC 4180 CSV of the rows: header of every key in first-seen order, a missing or null value an
// empty field, texts as they are, numbers as Python writes them, booleans True/False, lists and
// maps as JSON; every line ends with LF.
std::string rows_to_csv(const DataSource& rows);
// The error result: the result map of a failed flow as JSON text.
std::string _create_error_result(const std::string& code, const std::string& error_message,
                                 std::int64_t duration_ms = 0);

// The answer of a finished run: downloads the created files within `limits`.
vaxo_core::Json _process_execution_result(const sandbox::E2BRemoteSandbox& sandbox,
                                          const sandbox::ExecutionResult& result, const OutputLimits& limits = {});
// The first limits.max_files created files, one after another, while their total stays within
// limits.max_file_bytes and limits.download_time lasts; one note per limit that left files out.
std::vector<entities::File> _download_created_files(const sandbox::E2BRemoteSandbox& sandbox,
                                                    const OutputLimits& limits, std::vector<std::string>& notes);
vaxo_core::Json _convert_execution_result_to_dict(const sandbox::ExecutionResult& result);
vaxo_core::Json _create_artifacts_from_files(const std::vector<entities::File>& created_files);
std::optional<vaxo_core::Json> _create_artifact(const entities::File& file);
vaxo_core::Json _create_artifact_response(std::string result, const entities::File& artifact,
                                          std::string artifact_description = {});
std::string _encode_to_base64(const std::string& data);
vaxo_core::Json _build_artifact_payload(std::string b64_data, std::string name, std::string description,
                                        std::string mime_type);
vaxo_core::Json create_multiple_artifacts_response(std::string result, vaxo_core::Json artifacts);
std::string _create_execution_summary(const vaxo_core::Json& result_dict,
                                      const std::vector<entities::File>& created_files);

}  // namespace vaxo_server_plugins::code_interpreter::helper

// A data-set row is any JSON object ({"type": "object", "additionalProperties": true}).
template <>
struct vaxo_model::CustomCodec<vaxo_server_plugins::code_interpreter::helper::DataRow> {
  static constexpr const char* name = "DataRow";
  static Json schema() { return Json{{"type", "object"}, {"additionalProperties", true}}; }
  static bool parse(const Json& in, vaxo_server_plugins::code_interpreter::helper::DataRow& out, ParseContext& ctx) {
    if (!in.is_object()) {
      ctx.add("dict_type", "Input should be a valid dictionary");
      return false;
    }
    out.values = in;
    return true;
  }
  static Json dump(const vaxo_server_plugins::code_interpreter::helper::DataRow& value) { return value.values; }
};
