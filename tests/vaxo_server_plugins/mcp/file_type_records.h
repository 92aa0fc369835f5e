#pragma once
// Records whose module path holds the word "type" (this file: ...mcp.file_type_records), for the
// MCP argument-model tests. Their fields are plain text: only the module makes them file-like.
#include <string>

#include "vaxo_model/model.h"

namespace mcp_arguments_test {

struct FileTypeChoice : vaxo_model::Record {
  std::string label;
  VAXO_RECORD(FileTypeChoice, vaxo_model::Record, "A choice from a file_type module.", VAXO_FIELD(label, "Label"));
};

// A record made at run time by code of this module.
inline vaxo_model::RecordTypePtr make_choice_here() {
  return vaxo_model::make_record_type("RuntimeChoice", {{.name = "label", .type = vaxo_model::TypeDesc::string()}});
}

}  // namespace mcp_arguments_test
