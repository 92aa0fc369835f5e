#pragma once
// Waiting for a `vaxo serve` child process to listen.
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

namespace vaxo_test {

// The text of a file ("" when it cannot be read).
inline std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The port of the "listening on http://127.0.0.1:PORT" line that the process `pid` writes to
// `log`; 0 when the process ends first or no such line comes within `deadline`.
inline int wait_for_listening_port(pid_t pid, const std::filesystem::path& log, std::chrono::seconds deadline) {
  static const std::regex listening(R"(listening on http://127\.0\.0\.1:(\d+))");
  for (auto until = std::chrono::steady_clock::now() + deadline; std::chrono::steady_clock::now() < until;) {
    std::smatch m;
    const std::string text = file_text(log);
    if (std::regex_search(text, m, listening)) return std::stoi(m[1]);
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

}  // namespace vaxo_test
