#pragma once
// The paste writer: writes a list of structural elements into a destination document at an
// index, all content in one documents.batchUpdate, then each new footnote's body in one more.
//
//   DocumentPasteWriter writer(service);
//   auto [start, end] = writer.execute(document_id, destination_body, 12, elements);
//
// Where the index falls decides the two seams. Inside a paragraph, or just before its newline,
// the first pasted paragraph joins that paragraph: it loses its paragraph style, and a first
// list item leaves its group so it gets no bullet. Anywhere but just before a newline, a last
// paragraph that the copy cut before its own newline (or that ends with an image, a page break
// or a footnote reference) joins what follows: it loses its paragraph style, and a last list
// item so cut leaves its group. A group that the seams leave empty is dropped. Tables keep
// both seams. The end index is computed from the elements' lengths, not read back.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vaxo_core/json.h"
#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/structural_element/base.h"

namespace vaxo_server_plugins::google_docs::services {
class GoogleDocsDocumentsService;
}

namespace vaxo_server_plugins::google_docs::helper::copy_content {

using requests::SegmentId;
using requests::structural_element::FootnoteBody;
using requests::structural_element::StructuralElementList;

// Where a paste index lies in the destination body.
enum class PasteLocationCategory {
  INSIDE_PARAGRAPH,  // inside a top-level element, before its last unit
  APPEND_PARAGRAPH,  // on an element's last unit: just before a paragraph's newline
  NEW_PARAGRAPH,     // on an element's end index: where the next one begins, or the body ends
};
// "inside_paragraph", "append_paragraph", "outside_paragraph".
std::string_view to_string(PasteLocationCategory category);

// The index at which a footnote's body is pasted in its own segment.
inline constexpr std::int64_t PASTE_LOCATION_START_DOCUMENT_INDEX = 1;

// ("startIndex", "endIndex") of a top-level element, 0 for a missing one.
std::pair<std::int64_t, std::int64_t> get_start_and_end_index(const vaxo_core::Json& item);

// The category of `paste_location` in the body's "content": the first element whose last unit,
// inside or end index it is. Throws vaxo_core::ValueError("Invalid paste location: <index>.
// Document index out of range.") when none.
PasteLocationCategory get_paste_location_category(const vaxo_core::Json& paste_destination_body,
                                                  std::int64_t paste_location);

// The "footnoteId" of every reply holding "createFootnote", in reply order. Throws nlohmann's
// out_of_range for such a reply without "footnoteId".
std::vector<std::string> get_footnote_id_replies(const vaxo_core::Json& replies);

// The seam rules (see above), changing the list and its elements in place.
void prevent_first_paragraph_style_and_numbering(StructuralElementList& batch_update_requests,
                                                 PasteLocationCategory paste_location_category);
void prevent_last_ignored_paragraph_style_and_numbering(StructuralElementList& batch_update_requests,
                                                        PasteLocationCategory paste_location_category);

// The requests that paste the list forward from `paste_location`, the footnote bodies of their
// "createFootnote" requests in order, and the index after the last element. Applies no seam
// rule.
struct PasteRequests {
  std::vector<vaxo_core::Json> requests;
  std::vector<FootnoteBody> footnotes;
  std::int64_t end_index = 0;
};
PasteRequests build_paste_requests(const StructuralElementList& batch_update_requests, std::int64_t paste_location,
                                   const SegmentId& segment_id = std::nullopt);

// Executes copy paste content operations in Google Docs.
class DocumentPasteWriter {
 public:
  // Keeps the service (which must outlive the writer); makes no call.
  explicit DocumentPasteWriter(const services::GoogleDocsDocumentsService& service) : service(service) {}

  // Pastes the list at `paste_location` of the destination body, then fills the new footnotes.
  // Returns (paste_location, index after the pasted content). Throws the location's ValueError
  // before anything is sent; Docs API failures pass through, and what was written stays. The
  // list is left changed.
  std::pair<std::int64_t, std::int64_t> execute(const std::string& document_id,
                                                const vaxo_core::Json& paste_document_body,
                                                std::int64_t paste_location,
                                                StructuralElementList& batch_update_requests) const;

  const services::GoogleDocsDocumentsService& service;

 private:
  struct Processed {
    vaxo_core::Json answer;
    std::vector<FootnoteBody> footnotes;
    std::int64_t start_index = 0;
    std::int64_t end_index = 0;
  };
  // The seam rules, then one batchUpdate of the whole list (sent even when it is empty).
  Processed _process_requests(const std::string& document_id, StructuralElementList& batch_update_requests,
                              std::int64_t paste_location, PasteLocationCategory paste_location_category,
                              const SegmentId& segment_id = std::nullopt) const;
  // One batchUpdate per footnote id: the i-th body at index 1 of the i-th footnote.
  void _post_process_footnote(const std::string& document_id, const std::vector<std::string>& footnote_ids,
                              const std::vector<FootnoteBody>& footnotes_post_requests) const;
};

}  // namespace vaxo_server_plugins::google_docs::helper::copy_content
