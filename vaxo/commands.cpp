#include "vaxo/commands.h"

#include <algorithm>
#include <iostream>

namespace vaxo {

bool asks_for_help(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "--help" || a == "-h"; });
}

bool asks_for_version(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "--version"; });
}

int print_version() {
  std::cout << "vaxo " << version() << "\n";
  return 0;
}

const char* version() { return VAXO_VERSION; }

}  // namespace vaxo
