/*
 * Picks a command by the first argument, passes it the remaining arguments and turns its result,
 * or an exception that escapes it, into the process's exit code.
 */
#include <iostream>
#include <string>
#include <vector>

#include "vaxo/commands.h"

namespace {

constexpr const char* kUsage =
    "usage: vaxo {serve|worker|admin|internal} [options]\n"
    "  vaxo --version\n"
    "  vaxo serve [--host 127.0.0.1] [--port 8000] [--data-dir ./var]\n"
    "  vaxo worker [--concurrency N] [--data-dir ./var]\n"
    "  vaxo admin create-client NAME [--can-get-integrations] [--data-dir ./var]\n"
    "  vaxo admin create-user --api-key KEY EMAIL [--data-dir ./var]\n"
    "  vaxo admin rotate-token-secret [--data-dir ./var]\n"
    "  vaxo internal pptx-to-markdown   (run by the server itself)\n";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string command = args.empty() ? "" : args.front();
  // With `vaxo serve --port 9000`, command is "serve" and rest holds "--port" and "9000"; with no
  // arguments both stay empty.
  std::vector<std::string> rest = args.empty() ? args : std::vector<std::string>(args.begin() + 1, args.end());
  // Only the first argument is looked at, so `vaxo serve --help` goes on to run_serve, which
  // prints its own help.
  if (command == "--help" || command == "-h" || command == "help") {
    std::cout << kUsage;
    return 0;
  }
  if (command == "--version") return vaxo::print_version();
  try {
    if (command == "serve") return vaxo::run_serve(rest);
    if (command == "worker") return vaxo::run_worker(rest);
    if (command == "admin") return vaxo::run_admin(rest);
    if (command == "internal") return vaxo::run_internal(rest);
  } catch (const std::exception& e) {
    std::cerr << "vaxo " << command << ": " << e.what() << "\n";
    return 1;
  }
  std::cerr << "vaxo: " << (command.empty() ? std::string("no command given") : "unknown command " + command) << "\n"
            << kUsage;
  // 2 sets a missing or unknown command apart from the 1 of one that threw.
  return 2;
}
