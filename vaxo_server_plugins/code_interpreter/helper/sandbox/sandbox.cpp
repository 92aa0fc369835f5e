#include "vaxo_server_plugins/code_interpreter/helper/sandbox/sandbox.h"

#include <spdlog/spdlog.h>

#include <exception>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "vaxo_core/time_limit.h"

namespace vaxo_server_plugins::code_interpreter::helper::sandbox {

namespace {

// `text` as one word of a POSIX shell line: in single quotes, each quote written as '\''.
std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

bool is_python(std::string language) {
  for (auto& c : language) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return language == "python" || language == "py" || language == "python3";
}

}  // namespace

E2BRemoteSandbox::E2BRemoteSandbox(const E2BSettings& settings, std::string language,
                                   std::vector<std::string> additional_packages)
    : language_(std::move(language)),
      additional_packages_(std::move(additional_packages)),
      client_(E2BSandboxClient::create(settings)),
      live_(true),
      file_watcher_(*client_) {
  install_language_dependencies();
}

void E2BRemoteSandbox::install_language_dependencies() {
  try {
    if (!is_python(language_) || additional_packages_.empty()) return;
    std::string command = "pip install";
    for (const auto& package : additional_packages_) command += " " + shell_quoted(package);
    client_->run_command(command, kPackageInstallTimeout);
  } catch (const std::exception& e) {
    spdlog::warn("Failed to install dependencies: {}", e.what());
  }
}

ExecutionResult E2BRemoteSandbox::execute_code(const std::string& code, std::int64_t timeout,
                                               const std::optional<std::vector<entities::File>>& files,
                                               const std::optional<std::vector<std::string>>& output_dirs,
                                               const OutputLimits& limits) {
  if (!live_) throw std::runtime_error(SANDBOX_NOT_INITIALIZED_ERROR_MESSAGE);
  const auto start_time = std::chrono::system_clock::now();
  try {
    file_watcher_.reset_created_files();
    const std::size_t unwatched = file_watcher_.setup_monitoring(output_dirs, limits.max_output_dirs);
    ExecutionResult result = execute_code_(code, start_time, timeout, files, limits);
    if (unwatched > 0) {
      result.notes.push_back(std::to_string(unwatched) + " output folder(s) after the first " +
                             std::to_string(limits.max_output_dirs) + " were not watched (" + kMaxOutputDirsSetting +
                             ")");
    }
    file_watcher_.process_events();
    spdlog::info("File monitoring detected {} newly created files", file_watcher_.get_created_files().size());
    return result;
  } catch (const std::exception& e) {
    // The server stopping the request's work is no error of the run: it goes on to the 503.
    if (vaxo_core::stop_requested()) throw;
    spdlog::warn("Error executing code in {} sandbox: {}", language_, e.what());
    return ExecutionResult::create(ExecutionStatus::ERROR, code, {}, {}, e.what(), calculate_duration_ms(start_time));
  }
}

ExecutionResult E2BRemoteSandbox::execute_code_(const std::string& code, std::chrono::system_clock::time_point start_time,
                                                std::int64_t timeout,
                                                const std::optional<std::vector<entities::File>>& files,
                                                const OutputLimits& limits) {
  upload_files(files);
  const std::chrono::seconds limit(timeout);
  if (files && !files->empty()) {
    spdlog::info("Pre-populating the variable `df` with the data from the file.");
    client_->run_code(std::string("import pandas as pd; df = pd.read_csv('") + DATA_FILE_PATH + "')", limit,
                      limits.max_output_bytes);
  }
  CodeExecution execution = client_->run_code(code, limit, limits.max_output_bytes);
  const std::int64_t duration_ms = calculate_duration_ms(start_time);
  const bool failed = execution.error && !execution.error->empty();
  ExecutionResult result = ExecutionResult::create(failed ? ExecutionStatus::ERROR : ExecutionStatus::SUCCESS, code,
                                                   std::move(execution.stdout_text), std::move(execution.stderr_text),
                                                   failed ? *execution.error : std::string(), duration_ms);
  const auto cut_note = [&](const char* stream, std::size_t kept, std::size_t dropped) {
    if (dropped == 0) return;
    result.notes.push_back(stream + std::string(" cut: ") + std::to_string(kept) + " bytes kept, " +
                           std::to_string(dropped) + " more dropped (" + kMaxOutputBytesSetting + ")");
  };
  cut_note("stdout", execution.stdout_bytes, execution.stdout_dropped_bytes);
  cut_note("stderr", execution.stderr_bytes, execution.stderr_dropped_bytes);
  if (execution.dropped_messages > 0) {
    result.notes.push_back(std::to_string(execution.dropped_messages) + " output message(s) longer than " +
                           std::to_string(limits.max_output_bytes) + " bytes were dropped (" + kMaxOutputBytesSetting +
                           ")");
  }
  return result;
}

void E2BRemoteSandbox::upload_files(const std::optional<std::vector<entities::File>>& files) {
  if (!files) return;
  for (const auto& file : *files) {
    const std::string name = file.filename().value_or("");
    try {
      client_->write_file(kInputFilesDir + name, file.data());
    } catch (const std::exception& e) {
      spdlog::warn("Failed to upload file {}: {}", name, e.what());
    }
  }
}

void E2BRemoteSandbox::terminate() {
  // The kill is made whatever time the work that used the sandbox had left, even once that work
  // was stopped: its own call time-out bounds it, a short one when the server stops.
  const auto timeout = vaxo_core::stop_requested() ? std::chrono::milliseconds(kStoppedKillTimeout)
                                                 : std::chrono::milliseconds(kE2bCallTimeout);
  vaxo_core::ScopedNoSoftTimeLimit unlimited;
  try {
    if (!live_) throw std::runtime_error(SANDBOX_NOT_INITIALIZED_ERROR_MESSAGE);
    live_ = false;
    client_->kill(timeout);
  } catch (const std::exception& e) {
    spdlog::warn("Error during sandbox shutdown: {}", e.what());
  }
  live_ = false;
}

std::optional<entities::File> E2BRemoteSandbox::download_file(const std::string& file_path) const {
  return download_file(file_path, kDownloadTimeout, vaxo_http::kDefaultMaxResponseBytes).file;
}

E2BRemoteSandbox::Download E2BRemoteSandbox::download_file(const std::string& file_path,
                                                           std::chrono::milliseconds timeout,
                                                           std::size_t max_bytes) const {
  if (!live_) throw std::runtime_error(SANDBOX_NOT_INITIALIZED_ERROR_MESSAGE);
  Download out;
  try {
    spdlog::info("Downloading {} via download_url method", file_path);
    const std::string url = client_->download_url(file_path);
    spdlog::debug("Got download URL: {}", without_query(url));
    auto response = client_->download(url, timeout, max_bytes);
    if (response.status != 200) {
      spdlog::warn("URL download failed with status {}", response.status);
      return out;
    }
    spdlog::info("Successfully downloaded {} bytes via URL", response.body.size());
    out.file = entities::File::from_bytes(std::move(response.body), std::nullopt, file_path);
  } catch (const vaxo_http::ResponseTooLargeError&) {
    spdlog::warn("Failed to download file {}: larger than the {} bytes left for downloads", file_path, max_bytes);
    out.too_large = true;
  } catch (const std::exception& e) {
    spdlog::warn("Failed to download file {}: {}", file_path, e.what());
  }
  return out;
}

}  // namespace vaxo_server_plugins::code_interpreter::helper::sandbox
