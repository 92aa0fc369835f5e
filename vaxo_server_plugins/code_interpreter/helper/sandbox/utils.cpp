#include "vaxo_server_plugins/code_interpreter/helper/sandbox/utils.h"

namespace vaxo_server_plugins::code_interpreter::helper::sandbox {

std::int64_t calculate_duration_ms(std::chrono::system_clock::time_point start_time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - start_time).count();
}

}  // namespace vaxo_server_plugins::code_interpreter::helper::sandbox
