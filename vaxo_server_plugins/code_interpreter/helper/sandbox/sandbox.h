#pragma once
// The handle on one E2B sandbox for the length of one request: making it creates the sandbox
// and installs the extra packages; execute_code uploads the input files to "/files/", pre-loads
// the data set as `df`, runs the code within the time limit while the output directories are
// watched, and answers an ExecutionResult; get_created_files and download_file hand over what
// the run created; terminate kills the sandbox. The owner must call terminate.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vaxo_server_plugins/code_interpreter/constant.h"
#include "vaxo_server_plugins/code_interpreter/entities/file.h"
#include "vaxo_server_plugins/code_interpreter/helper/sandbox/e2b_client.h"
#include "vaxo_server_plugins/code_interpreter/helper/sandbox/file_watcher.h"
#include "vaxo_server_plugins/code_interpreter/helper/sandbox/models.h"
#include "vaxo_server_plugins/code_interpreter/helper/sandbox/utils.h"

namespace vaxo_server_plugins::code_interpreter::helper::sandbox {

inline constexpr const char* SANDBOX_NOT_INITIALIZED_ERROR_MESSAGE = "Sandbox is not initialized";

class E2BRemoteSandbox {
 public:
  // Creates the sandbox (E2BSandboxClient::create's errors pass unchanged) and, for a Python
  // language ("python", "py", "python3", any case), runs "pip install " + the packages, each in
  // shell single quotes, joined by blanks (120 s); a failed installation is logged and
  // construction completes.
  E2BRemoteSandbox(const E2BSettings& settings, std::string language = DEFAULT_LANGUAGE,
                   std::vector<std::string> additional_packages = {});
  E2BRemoteSandbox(const E2BRemoteSandbox&) = delete;
  E2BRemoteSandbox& operator=(const E2BRemoteSandbox&) = delete;

  // Throws std::runtime_error(SANDBOX_NOT_INITIALIZED_ERROR_MESSAGE) once terminated; every
  // other failure answers an ERROR result carrying its text. Keeps at most
  // limits.max_output_bytes of stdout and of stderr and watches at most limits.max_output_dirs
  // folders; each limit reached adds a note to the result.
  ExecutionResult execute_code(const std::string& code, std::int64_t timeout = DEFAULT_TIMEOUT,
                               const std::optional<std::vector<entities::File>>& files = std::nullopt,
                               const std::optional<std::vector<std::string>>& output_dirs = std::nullopt,
                               const OutputLimits& limits = {});
  // Kills the sandbox, outside the thread's soft time limit (the call has its own time-out); a
  // failure is logged, never thrown. Afterwards the sandbox is gone.
  void terminate();
  std::vector<std::string> get_created_files() const { return file_watcher_.get_created_files(); }
  // The file at `file_path`, or nothing when the download failed (logged). Throws
  // std::runtime_error(SANDBOX_NOT_INITIALIZED_ERROR_MESSAGE) once terminated.
  std::optional<entities::File> download_file(const std::string& file_path) const;
  // The same within `timeout` and `max_bytes`; `too_large` tells a file refused for its size.
  struct Download {
    std::optional<entities::File> file;
    bool too_large = false;
  };
  Download download_file(const std::string& file_path, std::chrono::milliseconds timeout, std::size_t max_bytes) const;

  const std::string& language() const { return language_; }
  const std::vector<std::string>& additional_packages() const { return additional_packages_; }
  bool is_live() const { return live_; }
  const E2BSandboxClient& client() const { return *client_; }

 private:
  ExecutionResult execute_code_(const std::string& code, std::chrono::system_clock::time_point start_time,
                                std::int64_t timeout, const std::optional<std::vector<entities::File>>& files,
                                const OutputLimits& limits);
  void install_language_dependencies();
  void upload_files(const std::optional<std::vector<entities::File>>& files);

  std::string language_;
  std::vector<std::string> additional_packages_;
  std::unique_ptr<E2BSandboxClient> client_;
  bool live_ = false;
  E2BFileWatcher file_watcher_;
};

}  // namespace vaxo_server_plugins::code_interpreter::helper::sandbox
