#include <iostream>
#include <string>
#include <vector>

#include "vaxo/commands.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string command = args.empty() ? "" : args.front();
  std::vector<std::string> rest = args.empty() ? args : std::vector<std::string>(args.begin() + 1, args.end());
  try {
    if (command == "serve") return vaxo::run_serve(rest);
    if (command == "worker") return vaxo::run_worker(rest);
    if (command == "admin") return vaxo::run_admin(rest);
    if (command == "internal") return vaxo::run_internal(rest);
  } catch (const std::exception& e) {
    std::cerr << "vaxo " << command << ": " << e.what() << "\n";
    return 1;
  }
  std::cerr << "usage: vaxo {serve|worker|admin} [options]\n";
  return 2;
}
