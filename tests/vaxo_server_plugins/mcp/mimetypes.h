#pragma once
// An enumeration declared in a module whose path holds "type" (...mcp.mimetypes), for the MCP
// argument-model tests.
#include "vaxo_model/model.h"

namespace mcp_arguments_test {

enum class MimeKind { PDF, CSV };
VAXO_ENUM(MimeKind, "A MIME kind.", {MimeKind::PDF, "application/pdf"}, {MimeKind::CSV, "text/csv"});

}  // namespace mcp_arguments_test
