#pragma once
// copy_content: copies a range of one document's body to an index of another document's body
// (or of the same one), styles, lists, tables, images and footnotes kept.
//
//   Json data = copy_content(request, docs);  // a CopyRequest and the caller's Docs service
//   // {"document_id": destination, "paste_start_index": 12, "paste_end_index": 40}
//
// Docs API calls, in order: documents.get of the source; documents.get of the destination only
// when it is another document (ids compared exactly); one batchUpdate of the content; one more
// per footnote created. The whole source range is read before anything is written, so a bad
// range or a source the reader refuses leaves the destination untouched.
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "vaxo_core/json.h"

namespace vaxo_server_plugins::google_docs::services {
class GoogleDocsDocumentsService;
}

namespace vaxo_server_plugins::google_docs::helper::copy_content {

// The fields of a copy request that the copy reads.
struct CopyContentArgs {
  std::string source_document_id;
  std::optional<std::int64_t> start_index;  // absent: from index 1
  std::optional<std::int64_t> end_index;    // absent (or 0): to the end of the body
  std::string destination_document_id;
  std::int64_t destination_index = 0;
  bool add_ending_page_break = false;  // a page break pasted after the copied content
};

// Returns {"document_id", "paste_start_index", "paste_end_index"}: the destination, the
// request's destination index, and that index plus the pasted elements' lengths. Throws
// vaxo_core::ValueError "start_index must be less than end_index" (after the source is read)
// and "Invalid paste location: <index>. Document index out of range." (before any write);
// Docs API errors pass through unchanged, and writes already applied stay.
vaxo_core::Json copy_content(const CopyContentArgs& request, const services::GoogleDocsDocumentsService& service);

namespace copy_content_internal {
template <class T>
auto optional_of(const T& value) {
  if constexpr (requires { value.has_value(); }) {
    return value;
  } else {
    return std::optional<T>(value);
  }
}
}  // namespace copy_content_internal

// The same for a route's request record (fields named as in CopyContentArgs; the indexes and
// the page-break flag may be optional).
template <class Request>
  requires(!std::is_same_v<Request, CopyContentArgs>)
vaxo_core::Json copy_content(const Request& request, const services::GoogleDocsDocumentsService& service) {
  using copy_content_internal::optional_of;
  CopyContentArgs args;
  args.source_document_id = request.source_document_id;
  args.start_index = optional_of(request.start_index);
  args.end_index = optional_of(request.end_index);
  args.destination_document_id = request.destination_document_id;
  args.destination_index = request.destination_index;
  args.add_ending_page_break = optional_of(request.add_ending_page_break).value_or(false);
  return copy_content(args, service);
}

}  // namespace vaxo_server_plugins::google_docs::helper::copy_content
