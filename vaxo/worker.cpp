#include <iostream>

#include "vaxo/commands.h"

namespace vaxo {
int run_worker(const std::vector<std::string>&) {
  std::cerr << "vaxo worker: not available in this build\n";
  return 1;
}
}  // namespace vaxo
