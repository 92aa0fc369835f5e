#pragma once
// Timing of a run.
#include <chrono>
#include <cstdint>

namespace vaxo_server_plugins::code_interpreter::helper::sandbox {

// Whole milliseconds (truncated toward zero) from `start_time` to now, both on the wall clock.
std::int64_t calculate_duration_ms(std::chrono::system_clock::time_point start_time);

}  // namespace vaxo_server_plugins::code_interpreter::helper::sandbox
