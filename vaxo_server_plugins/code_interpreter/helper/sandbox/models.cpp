#include "vaxo_server_plugins/code_interpreter/helper/sandbox/models.h"

#include <utility>

namespace vaxo_server_plugins::code_interpreter::helper::sandbox {

const char* status_value(ExecutionStatus status) {
  switch (status) {
    case ExecutionStatus::SUCCESS: return "success";
    case ExecutionStatus::ERROR: return "error";
    case ExecutionStatus::TIMEOUT: return "timeout";
  }
  return "error";
}

ExecutionResult ExecutionResult::create(ExecutionStatus status, std::string code, std::string stdout_text,
                                        std::string stderr_text, std::string error,
                                        std::optional<std::int64_t> duration_ms) {
  ExecutionResult result;
  result.status = status;
  result.code = std::move(code);
  result.text = error.empty() ? stdout_text : error;
  result.stdout_ = std::move(stdout_text);
  result.stderr_ = std::move(stderr_text);
  result.error = std::move(error);
  result.exit_code = status == ExecutionStatus::SUCCESS ? 0 : 1;
  result.duration_ms = duration_ms;
  return result;
}

}  // namespace vaxo_server_plugins::code_interpreter::helper::sandbox
