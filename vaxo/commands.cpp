#include "vaxo/commands.h"

#include <algorithm>

namespace vaxo {

bool asks_for_help(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "--help" || a == "-h"; });
}

const char* version() { return VAXO_VERSION; }

}  // namespace vaxo
