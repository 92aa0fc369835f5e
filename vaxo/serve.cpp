#include <iostream>

#include "vaxo/commands.h"

namespace vaxo {
int run_serve(const std::vector<std::string>&) {
  std::cerr << "vaxo serve: not available in this build\n";
  return 1;
}
}  // namespace vaxo
