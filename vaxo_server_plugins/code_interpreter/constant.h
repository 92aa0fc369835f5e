#pragma once
// Values the code-interpreter modules share: the plug-in's name, the data-set file, the run's
// default time limit and language, the watcher's wait, the E2B end points and time-outs, and the
// settings.
//
// Settings (read from the host's ConfigService at each use, see E2BSettings):
//   E2B_API_KEY          the platform's E2B API key (required; read once by the plug-in)
//   E2B_DOMAIN           the E2B service's domain, e.g. "e2b.app" (required)
//   E2B_TEMPLATE_PYTHON  template of new sandboxes (default "code-interpreter-v1")
//   E2B_API_URL          base of E2B's control API (default "https://api." + E2B_DOMAIN)
//   E2B_SANDBOX_URL      one base for every call into a sandbox, which then names the sandbox and
//                        port in the E2b-Sandbox-Id and E2b-Sandbox-Port headers (E2B's gateway
//                        form); default: each sandbox's own https://<port>-<sandboxID>.<domain>
// What one run may hand back (read at each request, see OutputLimits; a value that is not a
// positive whole number counts as unset):
//   CODE_INTERPRETER_MAX_OUTPUT_BYTES   bytes kept of the run's stdout, and of its stderr (1 MiB)
//   CODE_INTERPRETER_MAX_FILES          created files downloaded (20)
//   CODE_INTERPRETER_MAX_FILE_BYTES     bytes of all downloaded files together (32 MiB)
//   CODE_INTERPRETER_MAX_OUTPUT_DIRS    output folders watched (10)
//   CODE_INTERPRETER_DOWNLOAD_SECONDS   seconds all downloads of one run may take together (60)
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vaxo_core {
class ConfigService;
}

namespace vaxo_server_plugins::code_interpreter {

// The plug-in's name: its routes' and tools' prefix.
inline constexpr const char* kCodeInterpreterPluginName = "code_interpreter";

// File name of an uploaded data set.
inline constexpr const char* DATA_FILE_NAME = "data.csv";
// Where input files are written in the sandbox.
inline constexpr const char* kInputFilesDir = "/files/";
// Path of the data set in the sandbox, from which it is pre-loaded as `df`.
inline constexpr const char* DATA_FILE_PATH = "/files/data.csv";
// Default time limit of a run, whole seconds.
inline constexpr long long DEFAULT_TIMEOUT = 30;
// Default language of a sandbox.
inline constexpr const char* DEFAULT_LANGUAGE = "python";
// The wait with which the file watcher's processing pass begins.
inline constexpr std::chrono::milliseconds FILE_WATCHER_POLL_INTERVAL_SECONDS{500};

inline constexpr const char* E2B_API_KEY_ENV = "E2B_API_KEY";
inline constexpr const char* E2B_DOMAIN_ENV = "E2B_DOMAIN";
inline constexpr const char* E2B_TEMPLATE_PYTHON_ENV = "E2B_TEMPLATE_PYTHON";
inline constexpr const char* kE2bApiUrlSetting = "E2B_API_URL";
inline constexpr const char* kE2bSandboxUrlSetting = "E2B_SANDBOX_URL";

// Template of new sandboxes when E2B_TEMPLATE_PYTHON is not set.
inline constexpr const char* kDefaultE2bTemplate = "code-interpreter-v1";

// Ports inside a sandbox: envd (files, directories, watchers, processes) and the
// code-interpreter server (runs code).
inline constexpr int kEnvdPort = 49983;
inline constexpr int kCodeInterpreterPort = 49999;
// The user that owns the files written and read through envd.
inline constexpr const char* kSandboxUser = "user";

// Time-outs: each call that makes or kills a sandbox, makes a directory, handles a watcher or
// uploads a file; the package installation; each download of a created file.
inline constexpr std::chrono::seconds kE2bCallTimeout{30};
// The kill's time-out once the server has stopped the request's work: its answer is due within
// the stop margin, and a sandbox left alive ends at its own time-out at E2B.
inline constexpr std::chrono::milliseconds kStoppedKillTimeout{1000};
inline constexpr std::chrono::seconds kPackageInstallTimeout{120};
inline constexpr std::chrono::seconds kDownloadTimeout{30};
// Time left in a sandbox's life for what is neither the installation, a run nor a download:
// making it, its folders and watchers, the upload, draining the watchers.
inline constexpr std::chrono::seconds kSandboxSetupAllowance{60};

inline constexpr const char* kMaxOutputBytesSetting = "CODE_INTERPRETER_MAX_OUTPUT_BYTES";
inline constexpr const char* kMaxFilesSetting = "CODE_INTERPRETER_MAX_FILES";
inline constexpr const char* kMaxFileBytesSetting = "CODE_INTERPRETER_MAX_FILE_BYTES";
inline constexpr const char* kMaxOutputDirsSetting = "CODE_INTERPRETER_MAX_OUTPUT_DIRS";
inline constexpr const char* kDownloadSecondsSetting = "CODE_INTERPRETER_DOWNLOAD_SECONDS";

// What one run may hand back; a limit reached leaves a note in the answer.
struct OutputLimits {
  std::size_t max_output_bytes = 1u << 20;  // of stdout, and of stderr
  std::size_t max_files = 20;
  std::size_t max_file_bytes = 32u << 20;  // all downloaded files together
  std::size_t max_output_dirs = 10;
  std::chrono::seconds download_time{60};  // all downloads together

  // The limits the settings give now.
  static OutputLimits from_config(const vaxo_core::ConfigService& config);
};

// The life asked for a new sandbox (E2B ends one without a "timeout" after 15 s): the package
// installation, the data set's pre-load and the run each at their limit, the downloads, and
// kSandboxSetupAllowance.
std::chrono::seconds sandbox_lifetime(std::int64_t run_timeout_seconds, const OutputLimits& limits);

// The E2B settings of one request.
struct E2BSettings {
  std::string api_key;
  std::string domain;
  std::string template_id;                 // E2B_TEMPLATE_PYTHON, else kDefaultE2bTemplate
  std::string api_url;                     // no trailing "/"
  std::optional<std::string> sandbox_url;  // E2B_SANDBOX_URL when set, no trailing "/"
  std::chrono::seconds sandbox_timeout{kSandboxSetupAllowance + kPackageInstallTimeout};  // sent as "timeout"
};

// `api_key` with the other settings read from `config` now; an empty template falls back to the
// default and an empty API URL to "https://api." + domain.
E2BSettings e2b_settings(const vaxo_core::ConfigService& config, std::string api_key,
                         const std::optional<std::string>& template_id, const std::optional<std::string>& domain);

}  // namespace vaxo_server_plugins::code_interpreter
