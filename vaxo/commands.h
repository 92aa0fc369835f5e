#pragma once
// Subcommands of the `vaxo` program. Each takes the arguments after its name and returns the
// process exit code (2 for bad arguments, after one line naming what is wrong and the usage on
// stderr, arguments.h; "--help" or "-h" prints the usage to stdout and gives 0).
#include <string>
#include <vector>

namespace vaxo {

int run_serve(const std::vector<std::string>& args);   // vaxo serve [--host H] [--port P] [--data-dir D]
int run_worker(const std::vector<std::string>& args);  // vaxo worker [--concurrency N] [--data-dir D]
int run_admin(const std::vector<std::string>& args);   // vaxo admin create-client NAME | create-user --api-key KEY EMAIL
// Commands the server runs in its own child processes, not meant for people:
//   vaxo internal pptx-to-markdown   reads a presentation on stdin, writes its Markdown to stdout
int run_internal(const std::vector<std::string>& args);

// Whether the arguments ask for the command's usage ("--help" or "-h").
bool asks_for_help(const std::vector<std::string>& args);
// Whether they ask for the program's version ("--version"), which every command answers as
// `vaxo --version` does.
bool asks_for_version(const std::vector<std::string>& args);
// Prints "vaxo <version>" on standard output; gives the exit code 0.
int print_version();

// The program's version (the CMake project's), as `vaxo --version` prints it.
const char* version();

}  // namespace vaxo
