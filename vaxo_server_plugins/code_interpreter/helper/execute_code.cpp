#include "vaxo_server_plugins/code_interpreter/helper/execute_code.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <unordered_map>
#include <utility>

#include "vaxo_core/crypto.h"
#include "vaxo_core/time_limit.h"
#include "vaxo_server_plugins/code_interpreter/constant.h"
#include "vaxo_server_plugins/code_interpreter/service/sandbox_creator.h"

namespace vaxo_server_plugins::code_interpreter::helper {

using vaxo_core::Json;

namespace {

bool needs_quotes(std::string_view field) { return field.find_first_of(",\"\r\n") != std::string_view::npos; }

void append_field(std::string& out, std::string_view field) {
  if (!needs_quotes(field)) {
    out.append(field);
    return;
  }
  out.push_back('"');
  for (char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

void append_value(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return;
    case Json::value_t::string: append_field(out, value.get_ref<const std::string&>()); return;
    case Json::value_t::boolean: out += value.get<bool>() ? "True" : "False"; return;
    case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
    case Json::value_t::number_float: out += vaxo_core::python_float_repr(value.get<double>()); return;
    default: append_field(out, value.dump()); return;
  }
}

// Kills the held sandbox when the flow leaves, however it leaves.
struct SandboxGuard {
  std::unique_ptr<sandbox::E2BRemoteSandbox> sandbox;
  ~SandboxGuard() {
    if (sandbox) sandbox->terminate();
  }
};

}  // namespace

std::string rows_to_csv(const DataSource& rows) {
  std::vector<const std::string*> columns;
  std::unordered_map<std::string_view, std::size_t> index;
  for (const auto& row : rows) {
    for (auto it = row.values.begin(); it != row.values.end(); ++it) {
      if (index.emplace(it.key(), columns.size()).second) columns.push_back(&it.key());
    }
  }
  std::string out;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_field(out, *columns[i]);
  }
  out.push_back('\n');
  std::vector<const Json*> line(columns.size());
  for (const auto& row : rows) {
    std::fill(line.begin(), line.end(), nullptr);
    for (auto it = row.values.begin(); it != row.values.end(); ++it) line[index.find(it.key())->second] = &it.value();
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (i > 0) out.push_back(',');
      if (line[i] != nullptr) append_value(out, *line[i]);
    }
    out.push_back('\n');
  }
  return out;
}

std::optional<std::vector<entities::File>> _create_files(const std::optional<DataSource>& data_source) {
  if (!data_source || data_source->empty()) {
    spdlog::info("No data source provided. Ignoring the data source.");
    return std::nullopt;
  }
  try {
    spdlog::info("Creating files from data source to upload to the sandbox...");
    std::vector<entities::File> files;
    files.push_back(entities::File::from_bytes(rows_to_csv(*data_source), std::string(DATA_FILE_NAME)));
    return files;
  } catch (const std::exception& e) {
    spdlog::warn("Error creating files from data source: {}. Ignoring the data source.", e.what());
    return std::nullopt;
  }
}

std::string _create_error_result(const std::string& code, const std::string& error_message, std::int64_t duration_ms) {
  const Json result = {{"status", "error"}, {"code", code},         {"stdout", ""},
                       {"stderr", ""},      {"error", error_message}, {"duration_ms", duration_ms}};
  return vaxo_core::python_json_dumps(result, {.indent = 2});
}

Json execute_code(const service::SandboxCreatorService& create_sandbox_service, const std::string& code,
                  const std::optional<DataSource>& data_source, std::optional<std::int64_t> timeout,
                  const std::optional<std::string>& language,
                  const std::optional<std::vector<std::string>>& additional_packages,
                  const std::optional<std::vector<std::string>>& output_dirs) {
  const std::string run_language = language.value_or(DEFAULT_LANGUAGE);
  const std::int64_t run_timeout = timeout.value_or(DEFAULT_TIMEOUT);
  SandboxGuard guard;
  try {
    const OutputLimits limits = create_sandbox_service.output_limits();
    const std::chrono::seconds lifetime = sandbox_lifetime(run_timeout, limits);
    // The run's own limit is the sandbox's life, whatever the route's limit: past it the sandbox
    // is gone anyway. The kill (the guard) runs outside any limit, on its own call time-out.
    vaxo_core::ScopedSoftTimeLimit run_limit(static_cast<double>(lifetime.count()));
    guard.sandbox = create_sandbox_service.create_sandbox(run_language, additional_packages, lifetime);
    const auto files = _create_files(data_source);
    const auto result = guard.sandbox->execute_code(code, run_timeout, files, output_dirs, limits);
    return _process_execution_result(*guard.sandbox, result, limits);
  } catch (const std::exception& e) {
    // The server stopping the request's work is no error of the run: it goes on to the 503.
    if (vaxo_core::stop_requested()) throw;
    spdlog::warn("Error executing code in E2B sandbox: {}", e.what());
    return _create_error_result(code, e.what());
  }
}

Json _convert_execution_result_to_dict(const sandbox::ExecutionResult& result) {
  Json map = vaxo_core::object_with_capacity(7);
  map["status"] = sandbox::status_value(result.status);
  map["code"] = result.code;
  map["stdout"] = result.stdout_;
  map["stderr"] = result.stderr_;
  map["error"] = result.error;
  map["duration_ms"] = result.duration_ms ? Json(*result.duration_ms) : Json(nullptr);
  return map;
}

Json _process_execution_result(const sandbox::E2BRemoteSandbox& sandbox, const sandbox::ExecutionResult& result,
                               const OutputLimits& limits) {
  Json result_dict = _convert_execution_result_to_dict(result);
  std::vector<std::string> notes = result.notes;
  std::vector<entities::File> created_files = _download_created_files(sandbox, limits, notes);
  if (created_files.empty()) {
    result_dict["message"] = "No new files were created during execution";
    if (!notes.empty()) result_dict["notes"] = notes;
    return result_dict;
  }
  Json artifacts = _create_artifacts_from_files(created_files);
  if (!artifacts.empty()) {
    std::string summary = _create_execution_summary(result_dict, created_files);
    Json response = create_multiple_artifacts_response(std::move(summary), std::move(artifacts));
    if (!notes.empty()) {
      std::string& text = response["result"].get_ref<std::string&>();
      text += "\nNotes:\n";
      for (const auto& note : notes) text += "- " + note + "\n";
      response["notes"] = notes;
    }
    return response;
  }
  spdlog::warn("Files were detected but could not be downloaded");
  if (!notes.empty()) result_dict["notes"] = notes;
  return result_dict;
}

std::vector<entities::File> _download_created_files(const sandbox::E2BRemoteSandbox& sandbox,
                                                    const OutputLimits& limits, std::vector<std::string>& notes) {
  using Clock = std::chrono::steady_clock;
  const std::vector<std::string> paths = sandbox.get_created_files();
  const std::size_t wanted = std::min(paths.size(), limits.max_files);
  const Clock::time_point end = Clock::now() + limits.download_time;
  std::vector<entities::File> files;
  std::size_t bytes_left = limits.max_file_bytes;
  std::size_t refused_for_size = 0;
  std::size_t next = 0;
  bool out_of_time = false;
  for (; next < wanted && bytes_left > 0; ++next) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) {
      out_of_time = true;
      break;
    }
    auto download = sandbox.download_file(paths[next], std::min<std::chrono::milliseconds>(kDownloadTimeout, left),
                                          bytes_left);
    if (download.too_large) ++refused_for_size;
    if (!download.file) continue;
    bytes_left -= std::min(bytes_left, download.file->size());
    files.push_back(std::move(*download.file));
  }
  const std::size_t not_tried = wanted - next;
  if (out_of_time && not_tried > 0) {
    notes.push_back(std::to_string(not_tried) + " created file(s) were not downloaded: the downloads took their " +
                    std::to_string(limits.download_time.count()) + " s (" + kDownloadSecondsSetting + ")");
  } else if (refused_for_size + not_tried > 0) {
    notes.push_back(std::to_string(refused_for_size + not_tried) +
                    " created file(s) were not downloaded: the files together may hold at most " +
                    std::to_string(limits.max_file_bytes) + " bytes (" + kMaxFileBytesSetting + ")");
  }
  if (paths.size() > wanted) {
    notes.push_back(std::to_string(paths.size() - wanted) + " created file(s) after the first " +
                    std::to_string(limits.max_files) + " were not downloaded (" + kMaxFilesSetting + ")");
  }
  return files;
}

Json _create_artifacts_from_files(const std::vector<entities::File>& created_files) {
  Json artifacts = Json::array();
  try {
    for (const auto& file : created_files) {
      spdlog::debug("Processing newly created file: {}", file.filepath().value_or(""));
      if (auto artifact = _create_artifact(file)) artifacts.push_back(std::move(*artifact));
    }
  } catch (const std::exception& e) {
    spdlog::warn("Error creating artifacts from files: {}", e.what());
  }
  return artifacts;
}

std::optional<Json> _create_artifact(const entities::File& file) {
  const std::string path = file.filepath().value_or("");
  try {
    std::string description = "File created during execution: " + path;
    Json response = _create_artifact_response(description, file, description);
    spdlog::info("Successfully created artifact: {} ({} bytes)", path, file.size());
    return std::move(response["artifact"]);
  } catch (const std::exception& e) {
    spdlog::warn("Failed to create artifact: {}: {}", path, e.what());
    return std::nullopt;
  }
}

Json _create_artifact_response(std::string result, const entities::File& artifact, std::string artifact_description) {
  Json payload = _build_artifact_payload(_encode_to_base64(artifact.data()), artifact.filename().value_or(""),
                                         std::move(artifact_description), artifact.mime_type());
  Json response = vaxo_core::object_with_capacity(2);
  response["result"] = std::move(result);
  response["artifact"] = std::move(payload);
  return response;
}

std::string _encode_to_base64(const std::string& data) { return vaxo_core::base64_encode(data); }

Json _build_artifact_payload(std::string b64_data, std::string name, std::string description, std::string mime_type) {
  Json payload = vaxo_core::object_with_capacity(5);
  payload["artifact_type"] = "file";
  payload["data"] = std::move(b64_data);
  payload["name"] = std::move(name);
  payload["description"] = std::move(description);
  payload["mime_type"] = std::move(mime_type);
  return payload;
}

Json create_multiple_artifacts_response(std::string result, Json artifacts) {
  Json response = vaxo_core::object_with_capacity(2);
  response["result"] = std::move(result);
  response["artifacts"] = std::move(artifacts);
  return response;
}

std::string _create_execution_summary(const Json& result_dict, const std::vector<entities::File>& created_files) {
  std::string summary = "Code executed successfully (status: " + result_dict.at("status").get<std::string>() + ").\n";
  const std::string& output = result_dict.at("stdout").get_ref<const std::string&>();
  if (!output.empty()) summary += "Output: " + output + "\n";
  summary += "Downloaded " + std::to_string(created_files.size()) + " file(s) created during execution:\n\n";
  for (const auto& file : created_files) {
    const std::string name = file.filename().value_or("");
    if (file.mime_type().starts_with("image/")) {
      summary += "- **" + name + "** (Image): ![" + name + "](" + name + ")\n";
    } else {
      summary += "- **" + name + "** (" + file.mime_type() + "): `" + file.filepath().value_or("") + "`\n";
    }
  }
  return summary;
}

}  // namespace vaxo_server_plugins::code_interpreter::helper
