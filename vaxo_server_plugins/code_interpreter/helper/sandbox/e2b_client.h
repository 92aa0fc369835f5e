#pragma once
// A small blocking client of E2B (Debian has no C++ client): the control API that makes and
// kills sandboxes, and, inside one sandbox, envd (directories, watchers, processes, files) and
// the code-interpreter server (runs code).
//
//   Control API (header X-API-Key):       POST /sandboxes {"templateID", "timeout"};
//                                         DELETE /sandboxes/{id}
//   envd, port 49983 (X-Access-Token):    Connect JSON filesystem.Filesystem/MakeDir, CreateWatcher,
//                                         GetWatcherEvents, RemoveWatcher; process.Process/Start
//                                         (a Connect stream), each as the sandbox user "user"
//                                         ("Authorization: Basic" of "user:", as envd takes it);
//                                         POST /files (multipart) and GET /files ("username")
//   code interpreter, port 49999:         POST /execute {"code"}, answered as JSON lines
//
// Every call is bounded (constant.h). Neither the API key nor the sandbox's access token appears
// in an error message, a log line or a run's output, in any form; E2B's own words in a message are cut to
// vaxo_http::kMaxQuotedBytes; sandbox ids in paths and file paths in queries are
// percent-encoded.
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vaxo_core/json.h"
#include "vaxo_http/client.h"
#include "vaxo_http/secrets.h"
#include "vaxo_server_plugins/code_interpreter/constant.h"

namespace vaxo_server_plugins::code_interpreter::helper::sandbox {

// A refusal or failure of E2B; the message is E2B's (secrets removed) or a fixed text.
class E2BError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A filesystem event of a watcher: the entry's path relative to the watched directory and its
// kind (E2B's text, e.g. "EVENT_TYPE_CREATE").
struct FilesystemEvent {
  std::optional<std::string> name;
  std::optional<std::string> type;
};
inline constexpr const char* kCreateEventType = "EVENT_TYPE_CREATE";

// What one run of code gave: each stream's pieces joined in arrival order and cut at its cap (so
// what is held never passes the cap and kSecretLookaheadBytes, however many messages carried it),
// and the error it raised; each without the API key and the access token, in any form.
struct CodeExecution {
  std::string stdout_text;
  std::string stderr_text;
  std::optional<std::string> error;  // "Name: value"
  std::size_t stdout_bytes = 0, stderr_bytes = 0;                  // kept
  std::size_t stdout_dropped_bytes = 0, stderr_dropped_bytes = 0;  // beyond the cap
  std::size_t dropped_messages = 0;  // messages too long to read, skipped whole
};

// Bytes a message of the code-interpreter server may take beyond the output it carries.
inline constexpr std::size_t kMaxMessageOverhead = 64u << 10;

// Bytes of a stream's output held past its cap while it is read, so that a credential the cap
// cuts in two (in any of the forms the scrubber knows) is still found and replaced whole.
inline constexpr std::size_t kSecretLookaheadBytes = 64u << 10;

// Bytes of a command's stderr that run_command keeps, however many pieces carry it: enough for
// its error message, which quotes at most vaxo_http::kMaxQuotedBytes of them (scrubbed first).
inline constexpr std::size_t kMaxCommandStderrBytes = 64u << 10;

// What a command wrote to stderr: the first kMaxCommandStderrBytes, and how many more bytes came.
struct CommandOutput {
  std::string stderr_text;
  std::size_t stderr_dropped_bytes = 0;
};

// The value of envd's "Authorization" header that names the sandbox user (kSandboxUser).
std::string envd_user_authorization();

// A live E2B sandbox. Made by create(); kill() ends it.
class E2BSandboxClient {
 public:
  // POST /sandboxes with the settings' template and lifetime (sandbox_timeout, in seconds).
  // Throws E2BError (a refusal, or an answer without a sandbox id) or vaxo_http's errors.
  static std::unique_ptr<E2BSandboxClient> create(const E2BSettings& settings);

  E2BSandboxClient(E2BSettings settings, std::string sandbox_id, std::string access_token);

  const std::string& sandbox_id() const { return sandbox_id_; }

  void make_dir(const std::string& path) const;
  // A new watcher of `path` (and below it when `recursive`); its id.
  std::string create_watcher(const std::string& path, bool recursive) const;
  std::vector<FilesystemEvent> get_watcher_events(const std::string& watcher_id) const;
  void remove_watcher(const std::string& watcher_id) const;
  // Runs `command` with bash; answers its stderr as far as it is kept. Throws E2BError when it
  // cannot start, does not end within `timeout`, or exits with a status other than 0 (the
  // message quoting its error or stderr as quote() does).
  CommandOutput run_command(const std::string& command, std::chrono::seconds timeout) const;
  void write_file(const std::string& path, const std::string& data) const;
  // Runs `code` in the code-interpreter server; throws E2BError("Execution timed out after N
  // seconds") past `timeout`. An error the code raised is in the answer, not thrown. At most
  // `max_output_bytes` of stdout and of stderr are kept (the rest counted), and no more than
  // that plus kMaxMessageOverhead is ever held of one message. Its stdout, stderr and error come
  // without the API key and the access token, in any form (code that found either may print it).
  CodeExecution run_code(const std::string& code, std::chrono::seconds timeout,
                         std::size_t max_output_bytes = OutputLimits{}.max_output_bytes) const;
  // The URL of envd's GET /files for `path` (path and user in the query).
  std::string download_url(const std::string& path) const;
  // GET of a download URL with this sandbox's headers; the answer as it came (any status). The
  // body is capped by `max_bytes`, else vaxo_http's default cap (ResponseTooLargeError beyond).
  vaxo_http::Response download(const std::string& url, std::chrono::milliseconds timeout,
                               std::optional<std::size_t> max_bytes = std::nullopt) const;
  // DELETE /sandboxes/{id} within `timeout`; throws E2BError when E2B refuses.
  void kill(std::chrono::milliseconds timeout = kE2bCallTimeout) const;

 private:
  std::string base_url(int port) const;
  vaxo_http::Options options(int port, std::chrono::milliseconds timeout) const;
  vaxo_core::Json call_envd(const std::string& method, const vaxo_core::Json& body) const;
  // An outside text for a message: without the API key and the access token in any form, cut
  // to vaxo_http::kMaxQuotedBytes (vaxo_http::quoted_outside_text).
  std::string quote(std::string text) const;
  // "status N" of a refusal, and ": " with E2B's own message quoted when it gave one.
  std::string refusal(const vaxo_http::Response& response) const;

  E2BSettings settings_;
  std::string sandbox_id_;
  std::string access_token_;
  vaxo_http::SecretSet secrets_;  // the API key and the access token
  vaxo_http::Client http_;
};

// "https://example.com/files?path=x" -> "https://example.com/files".
std::string without_query(const std::string& url);

}  // namespace vaxo_server_plugins::code_interpreter::helper::sandbox
