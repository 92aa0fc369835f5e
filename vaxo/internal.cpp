#include <iostream>

#include "vaxo/arguments.h"
#include "vaxo/commands.h"
#include "vaxo_server_plugins/google_drive/services/markdown_converters/converters/converter_library/pptx_reader.h"

namespace vaxo {

namespace {
constexpr const char* kUsage = "usage: vaxo internal pptx-to-markdown";
}  // namespace

int run_internal(const std::vector<std::string>& args) {
  if (asks_for_help(args)) {
    std::cout << kUsage << "\n";
    return 0;
  }
  if (asks_for_version(args)) return print_version();
  try {
    const Arguments given(args, {});
    const auto& positional = given.positional();
    if (positional.empty()) throw ArgumentError("no command given");
    if (positional.front() != "pptx-to-markdown") throw ArgumentError("unknown command " + positional.front());
    if (positional.size() > 1) throw ArgumentError("unexpected argument " + positional[1]);
  } catch (const ArgumentError& e) {
    return refuse("internal", e.what(), kUsage);
  }
  return vaxo_server_plugins::google_drive::services::markdown_converters::converters::converter_library::
      run_pptx_to_markdown_command();
}

}  // namespace vaxo
