#pragma once
// copy_content: copies a range of one document's body to an index of another document's body
// (or of the same one), styles, lists, tables, images and footnotes kept.
//
//   Json data = copy_content(request, docs);  // the route's CopyRequest, the caller's Docs service
//   // {"document_id": destination, "paste_start_index": 12, "paste_end_index": 40}
//
// Docs API calls, in order: documents.get of the source; documents.get of the destination only
// when it is another document (ids compared exactly); one batchUpdate of the content; one more
// per footnote created. The whole source range is read before anything is written, so a bad
// range or a source the reader refuses leaves the destination untouched.
#include "vaxo_core/json.h"
#include "vaxo_server_plugins/google_docs/requests/copy.h"

namespace vaxo_server_plugins::google_docs::services {
class GoogleDocsDocumentsService;
}

namespace vaxo_server_plugins::google_docs::helper::copy_content {

// Returns {"document_id", "paste_start_index", "paste_end_index"}: the destination, the
// request's destination index, and that index plus the pasted elements' lengths. An absent
// start index copies from index 1, an absent (or 0) end index to the body's end. Throws
// vaxo_core::ValueError "start_index must be less than end_index" (after the source is read)
// and "Invalid paste location: <index>. Document index out of range." (before any write);
// Docs API errors pass through unchanged, and writes already applied stay.
vaxo_core::Json copy_content(const google_docs::requests::CopyRequest& request,
                             const services::GoogleDocsDocumentsService& service);

}  // namespace vaxo_server_plugins::google_docs::helper::copy_content
