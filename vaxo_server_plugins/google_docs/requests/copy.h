#pragma once
// Body of "/copy_content". Not a BaseRequestModel: the answer of the copy is never filtered.
#include <cstdint>
#include <optional>
#include <string>

#include "vaxo_model/model.h"

namespace vaxo_server_plugins::google_docs::requests {

// An absent start index means the body's first index (1), an absent or 0 end index the body's
// end; the indexes count UTF-16 code units as the Docs API does.
struct CopyRequest : vaxo_model::Record {
  std::string source_document_id;
  std::optional<std::int64_t> start_index;
  std::optional<std::int64_t> end_index;
  std::string destination_document_id;
  std::int64_t destination_index = 0;
  std::optional<bool> add_ending_page_break = false;

  VAXO_RECORD_DECL(CopyRequest, vaxo_model::Record, "Batch content document request model.",
              VAXO_FIELD(source_document_id, "ID of the source document for copying content").required(),
              VAXO_FIELD(start_index, "Start index of the content to copy"),
              VAXO_FIELD(end_index, "End index of the content to copy"),
              VAXO_FIELD(destination_document_id, "ID of the destination document for pasting content").required(),
              VAXO_FIELD(destination_index, "Index in the destination document to paste the content").required(),
              VAXO_FIELD(add_ending_page_break, "Whether to add a page break at the end of the pasted content")
                  .default_value(false));
};

}  // namespace vaxo_server_plugins::google_docs::requests
