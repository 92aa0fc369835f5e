#include <iostream>

#include "vaxo/commands.h"
#include "vaxo_server_plugins/google_drive/services/markdown_converters/converters/converter_library/pptx_reader.h"

namespace vaxo {

int run_internal(const std::vector<std::string>& args) {
  if (asks_for_help(args)) {
    std::cout << "usage: vaxo internal pptx-to-markdown\n";
    return 0;
  }
  if (args.size() == 1 && args.front() == "pptx-to-markdown") {
    return vaxo_server_plugins::google_drive::services::markdown_converters::converters::converter_library::
        run_pptx_to_markdown_command();
  }
  std::cerr << "usage: vaxo internal pptx-to-markdown\n";
  return 2;
}

}  // namespace vaxo
