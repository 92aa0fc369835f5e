#include "vaxo_server_plugins/code_interpreter/requests/execute_code.h"

#include "vaxo_model/types.h"

namespace vaxo_server_plugins::code_interpreter::requests {

void ExecuteCodeRequest::validate_after() const {
  if (!output_dirs) return;
  for (const auto& dir : *output_dirs) {
    if (dir == "/" || dir.empty()) throw vaxo_model::ValueError("output_dirs can't be the root ('/') or empty ('')");
  }
}

}  // namespace vaxo_server_plugins::code_interpreter::requests
