#pragma once
// The dotted module path of a source file, which records and enumerations carry (see
// RecordType::module()).
#include <string>
#include <string_view>

namespace vaxo_model::detail {

// `file` is a source file as the compiler was given it (__FILE__): absolute under `source_root` (as
// CMake names sources), relative to the source root, or relative to a build directory
// inside the tree (a compiler cache such as ccache with `base_dir` hands the compiler such a path:
// "../../../tests/vaxo_model/model_test.cpp"). The root, leading "./" and "../" steps and the
// extension are dropped and "/" becomes ".": "vaxo_server_plugins.github.requests.common".
std::string module_of_file(std::string_view file, std::string_view source_root);

}  // namespace vaxo_model::detail
