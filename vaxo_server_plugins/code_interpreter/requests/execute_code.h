#pragma once
// Body of POST "/execute_code" (and the arguments of the MCP tool).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vaxo_model/model.h"
#include "vaxo_server_plugins/code_interpreter/constant.h"
#include "vaxo_server_plugins/code_interpreter/helper/execute_code.h"

namespace vaxo_server_plugins::code_interpreter::requests {

// Entries of `output_dirs` are compared with "/" and "" exactly, never trimmed or normalised.
struct ExecuteCodeRequest : vaxo_model::Record {
  std::string code;
  std::optional<helper::DataSource> data_source;
  std::optional<std::int64_t> timeout = DEFAULT_TIMEOUT;
  std::optional<std::vector<std::string>> additional_packages;
  std::optional<std::vector<std::string>> output_dirs;

  VAXO_RECORD_DECL(ExecuteCodeRequest, vaxo_model::Record, "Request model for code execution.",
              VAXO_FIELD(code,
                         "Python code to execute in the sandbox. If `data_source` is provided, the data will be "
                         "automatically pre-loaded into the sandbox as a Pandas DataFrame. You can access the data "
                         "directly via a variable named `df`. The final result must be printed to stdout.")
                  .required()
                  .min_length(1),
              VAXO_FIELD(data_source,
                         "The data source used during code execution. If the code requires a data source, this "
                         "field should not be left empty. "),
              VAXO_FIELD(timeout, "Maximum execution time in seconds").default_value(DEFAULT_TIMEOUT).ge(1).le(300),
              VAXO_FIELD(additional_packages, "Additional Python packages to install before execution"),
              VAXO_FIELD(output_dirs,
                         "List of output directories to monitor for file creation. Files created in these "
                         "directories during code execution will be captured and returned as artifacts. "
                         "Directories can't be the root ('/') or empty (''), only supports subdirectories of the "
                         "sandbox root. If not specified, no directories will be monitored."));

  // Refuses an `output_dirs` entry that is "/" or "".
  void validate_after() const;
};

}  // namespace vaxo_server_plugins::code_interpreter::requests
