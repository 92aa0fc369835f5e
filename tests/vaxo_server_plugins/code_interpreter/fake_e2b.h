#pragma once
// All of E2B on one loopback FakeServer: the control API (POST /sandboxes, DELETE
// /sandboxes/{id}) and, through the gateway form (E2B_SANDBOX_URL with the E2b-Sandbox-Id and
// E2b-Sandbox-Port headers), envd's filesystem and process calls, its /files upload and download,
// and the code-interpreter server's POST /execute, answered in the shapes of E2B's API.
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/fake_server.h"
#include "vaxo_core/config_service.h"
#include "vaxo_core/crypto.h"
#include "vaxo_core/json.h"
#include "vaxo_server_plugins/code_interpreter/constant.h"
#include "vaxo_server_plugins/code_interpreter/helper/sandbox/connect.h"

namespace vaxo_test::code_interpreter {

using vaxo_core::Json;

inline constexpr const char* kE2bApiKey = "e2b_key_secret_123";
inline constexpr const char* kEnvdToken = "envd-token-secret-456";
inline constexpr const char* kSandboxId = "sbx-1";

// One JSON line of the code-interpreter server's answer.
inline std::string stdout_line(const std::string& text) { return Json{{"type", "stdout"}, {"text", text}}.dump(); }
inline std::string stderr_line(const std::string& text) { return Json{{"type", "stderr"}, {"text", text}}.dump(); }
inline std::string error_line(const std::string& name, const std::string& value) {
  return Json{{"type", "error"}, {"name", name}, {"value", value}, {"traceback", "Traceback ..."}}.dump();
}
inline std::string end_line() { return Json{{"type", "end_of_execution"}}.dump(); }

// process.Process/Start's stream: start, `pieces` stderr pieces of `stderr_text` when given, end
// with `exit_code`, and the end-of-stream frame.
inline FakeResponse process_answer(int exit_code, const std::string& stderr_text = {}, std::size_t pieces = 1) {
  namespace sb = vaxo_server_plugins::code_interpreter::helper::sandbox;
  std::string body = sb::connect_envelope(Json{{"event", {{"start", {{"pid", 7}}}}}}.dump());
  if (!stderr_text.empty()) {
    const std::string piece =
        sb::connect_envelope(Json{{"event", {{"data", {{"stderr", vaxo_core::base64_encode(stderr_text)}}}}}}.dump());
    body.reserve(body.size() + pieces * piece.size() + 256);
    for (std::size_t i = 0; i < pieces; ++i) body += piece;
  }
  body += sb::connect_envelope(
      Json{{"event", {{"end", {{"exitCode", exit_code}, {"exited", true}, {"status", "exit status " + std::to_string(exit_code)}}}}}}
          .dump());
  body += sb::connect_envelope("{}", sb::kConnectEndStreamFlag);
  return FakeResponse::text(body, 200, "application/connect+json");
}

class FakeE2B {
 public:
  // Scripts the happy path; a test changes what it needs before the run.
  FakeE2B() {
    server.on("POST", "/sandboxes", [this](const RecordedRequest& r) {
      if (r.header("X-API-Key") != kE2bApiKey) {
        return FakeResponse::json({{"code", 401}, {"message", "Invalid API key"}}, 401);
      }
      return FakeResponse::json({{"templateID", r.json().value("templateID", "")},
                                 {"sandboxID", kSandboxId},
                                 {"clientID", "c1"},
                                 {"envdVersion", "0.2.0"},
                                 {"envdAccessToken", kEnvdToken}},
                                201);
    });
    server.on("DELETE", std::string("/sandboxes/") + kSandboxId, FakeResponse::status_only(204));
    server.on("POST", "/filesystem.Filesystem/MakeDir", [this](const RecordedRequest& r) {
      const std::string path = r.json().value("path", "");
      std::lock_guard lock(mutex);
      if (unmakeable_dirs.count(path)) {
        return FakeResponse::json({{"code", "permission_denied"}, {"message", "cannot create " + path}}, 403);
      }
      return FakeResponse::json({{"entry", {{"name", path}, {"type", "FILE_TYPE_DIRECTORY"}, {"path", path}}}});
    });
    server.on("POST", "/filesystem.Filesystem/CreateWatcher", [](const RecordedRequest& r) {
      return FakeResponse::json({{"watcherId", "w:" + r.json().value("path", "")}});
    });
    server.on("POST", "/filesystem.Filesystem/GetWatcherEvents", [this](const RecordedRequest& r) {
      const std::string dir = r.json().value("watcherId", "").substr(2);
      std::lock_guard lock(mutex);
      Json events = Json::array();
      if (auto it = events_by_dir.find(dir); it != events_by_dir.end()) events = it->second;
      return FakeResponse::json({{"events", events}});
    });
    server.on("POST", "/filesystem.Filesystem/RemoveWatcher", FakeResponse::json(Json::object()));
    server.on("POST", "/process.Process/Start", process_answer(0));
    server.on("POST", "/files", FakeResponse::json(Json::array({{{"name", "data.csv"}, {"type", "file"}}})));
    server.on("GET", "/files", [this](const RecordedRequest& r) {
      std::lock_guard lock(mutex);
      auto it = downloads.find(r.query.count("path") ? r.query.at("path") : "");
      if (it == downloads.end()) return FakeResponse::json({{"code", 404}, {"message", "file not found"}}, 404);
      return it->second;
    });
    server.on("POST", "/execute", [this](const RecordedRequest&) {
      std::lock_guard lock(mutex);
      std::string body;
      for (const auto& line : execute_lines) body += line + "\n";
      auto answer = FakeResponse::text(body, 200, "application/x-ndjson");
      answer.chunked = true;
      answer.delay = execute_delay;
      return answer;
    });
  }

  // Points `config` at this server (both URLs), with the domain and, unless `with_key` is false,
  // no key in the settings: the key travels in the credential.
  void configure(vaxo_core::ConfigService& config) const {
    config.set_override("E2B_DOMAIN", "e2b.test");
    config.set_override("E2B_API_URL", server.base_url());
    config.set_override("E2B_SANDBOX_URL", server.base_url());
  }

  std::size_t kills() const { return server.requests_to(std::string("/sandboxes/") + kSandboxId).size(); }
  std::size_t creations() const { return server.requests_to("/sandboxes").size(); }

  FakeServer server;
  std::mutex mutex;
  std::set<std::string> unmakeable_dirs;
  std::map<std::string, Json> events_by_dir;            // watched directory -> its events
  std::map<std::string, FakeResponse> downloads;        // sandbox path -> GET /files answer
  std::vector<std::string> execute_lines{stdout_line("ok\n"), end_line()};
  std::chrono::milliseconds execute_delay{0};
};

inline Json create_event(const std::string& name) { return Json{{"name", name}, {"type", "EVENT_TYPE_CREATE"}}; }

}  // namespace vaxo_test::code_interpreter
