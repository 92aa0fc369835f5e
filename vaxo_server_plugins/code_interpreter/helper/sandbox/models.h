#pragma once
// The outcome of one run in a sandbox, and the timing of it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vaxo_server_plugins::code_interpreter::helper::sandbox {

enum class ExecutionStatus { SUCCESS, ERROR, TIMEOUT };

// "success", "error" or "timeout".
const char* status_value(ExecutionStatus status);

// The structured result of one run; made by create() and only read afterwards.
struct ExecutionResult {
  ExecutionStatus status = ExecutionStatus::ERROR;
  std::string code;
  std::string stdout_;
  std::string stderr_;
  std::string text;   // the error when there is one, else the standard output
  std::string error;  // empty unless the run failed
  std::int64_t exit_code = 0;  // 0 for SUCCESS, else 1
  std::optional<std::int64_t> duration_ms;
  // One text per limit the run reached (output cut, output folders not watched).
  std::vector<std::string> notes;

  static ExecutionResult create(ExecutionStatus status, std::string code, std::string stdout_text = {},
                                std::string stderr_text = {}, std::string error = {},
                                std::optional<std::int64_t> duration_ms = std::nullopt);
};

}  // namespace vaxo_server_plugins::code_interpreter::helper::sandbox
