#pragma once
// Subcommands of the `vaxo` program. Each takes the arguments after its name and returns the
// process exit code (2 for bad arguments, after printing a usage line to stderr).
#include <string>
#include <vector>

namespace vaxo {

int run_serve(const std::vector<std::string>& args);   // vaxo serve [--host H] [--port P] [--data-dir D]
int run_worker(const std::vector<std::string>& args);  // vaxo worker [--concurrency N] [--data-dir D]
int run_admin(const std::vector<std::string>& args);   // vaxo admin create-client NAME | create-user --api-key KEY EMAIL

}  // namespace vaxo
