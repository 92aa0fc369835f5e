/*
 * Turns structural elements into Docs batch-update requests and sends them, first for the body and
 * then for each footnote. The category of the paste index is worked out first, because it decides
 * how the seam functions edit the list before any request is built. A running index then places
 * each element after the one before it. Footnote bodies are collected along the way and matched by
 * position with the ids in the first answer, so element order, request order and reply order must
 * agree. The same processing step serves the body and the footnotes, differing in segment, index
 * and category.
 */
#include "vaxo_server_plugins/google_docs/helper/copy_content/paste_writer.h"

#include <algorithm>
#include <memory>

#include "vaxo_core/exceptions.h"
#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/structural_element/bullet_group_paragraph.h"
#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/structural_element/paragraph.h"
#include "vaxo_server_plugins/google_docs/services/documents.h"

namespace vaxo_server_plugins::google_docs::helper::copy_content {
namespace {

using vaxo_core::Json;
using requests::InsertText;
using requests::structural_element::BulletGroupParagraph;
using requests::structural_element::Paragraph;

std::int64_t int_or_zero(const Json& object, std::string_view key) {
  auto found = object.find(key);
  // Only an absent key gives 0; a key that is present but null or not a number makes get throw.
  return found == object.end() ? 0 : found->get<std::int64_t>();
}

// Whether the paragraph does not end with its own newline: the copy cut it before its end, or
// its last piece is not text.
bool is_ignored(const Paragraph& paragraph) {
  // A paragraph with no elements has no newline either, and this test must come first because
  // back() needs an element. For text, "abc" counts as cut and "abc\n" does not.
  if (paragraph.elements.empty()) return true;
  const auto* text = std::get_if<InsertText>(&paragraph.elements.back().element);
  return text == nullptr || text->text.empty() || text->text.back() != '\n';
}

// A group whose paragraphs the seams took out pastes nothing and is dropped.
void drop_empty_groups(StructuralElementList& list) {
  // Paragraphs and other kinds fail the cast and stay in the list.
  std::erase_if(list, [](const auto& element) {
    const auto* group = dynamic_cast<const BulletGroupParagraph*>(element.get());
    return group != nullptr && group->elements.empty();
  });
}

}  // namespace

std::string_view to_string(PasteLocationCategory category) {
  switch (category) {
    case PasteLocationCategory::INSIDE_PARAGRAPH:
      return "inside_paragraph";
    case PasteLocationCategory::APPEND_PARAGRAPH:
      return "append_paragraph";
    case PasteLocationCategory::NEW_PARAGRAPH:
      // Leaves the switch for the shared return below, which any value outside the enumerators
      // reaches too.
      break;
  }
  return "outside_paragraph";
}

std::pair<std::int64_t, std::int64_t> get_start_and_end_index(const Json& item) {
  return {int_or_zero(item, "startIndex"), int_or_zero(item, "endIndex")};
}

PasteLocationCategory get_paste_location_category(const Json& paste_destination_body, std::int64_t paste_location) {
  if (auto content = paste_destination_body.find("content"); content != paste_destination_body.end()) {
    for (const Json& item : *content) {
      const auto [start, end] = get_start_and_end_index(item);
      // The order of the tests matters. For an element [1, 13), index 12 appends, 1 to 11 are
      // inside and 13 is a new paragraph. When the next element starts at 13, this one still
      // answers first, so a boundary index is never taken as inside the following element.
      if (paste_location == end - 1) return PasteLocationCategory::APPEND_PARAGRAPH;
      if (start <= paste_location && paste_location < end - 1) return PasteLocationCategory::INSIDE_PARAGRAPH;
      if (paste_location == end) return PasteLocationCategory::NEW_PARAGRAPH;
    }
  }
  throw vaxo_core::ValueError("Invalid paste location: " + std::to_string(paste_location) +
                              ". Document index out of range.");
}

std::vector<std::string> get_footnote_id_replies(const Json& replies) {
  std::vector<std::string> ids;
  for (const Json& reply : replies) {
    auto footnote = reply.find("createFootnote");
    // Replies of other request kinds are skipped, so an id's position counts footnotes, not
    // requests.
    if (footnote != reply.end()) ids.push_back(footnote->at("footnoteId").get<std::string>());
  }
  return ids;
}

void prevent_first_paragraph_style_and_numbering(StructuralElementList& list, PasteLocationCategory category) {
  if (list.empty() || category == PasteLocationCategory::NEW_PARAGRAPH) return;
  if (auto* group = dynamic_cast<BulletGroupParagraph*>(list.front().get())) {
    // The first item moves out in front of its group: a group of A, B, C becomes paragraph A
    // followed by a group of B, C. A one-item group stays behind empty, and the caller has to drop
    // it.
    Paragraph first = group->remove_first_paragraph();
    first.prevent_update_paragraph_style();
    list.insert(list.begin(), std::make_unique<Paragraph>(std::move(first)));
  } else if (auto* paragraph = dynamic_cast<Paragraph*>(list.front().get())) {
    paragraph->prevent_update_paragraph_style();
  }
}

void prevent_last_ignored_paragraph_style_and_numbering(StructuralElementList& list, PasteLocationCategory category) {
  if (list.empty() || category == PasteLocationCategory::APPEND_PARAGRAPH) return;
  if (auto* group = dynamic_cast<BulletGroupParagraph*>(list.back().get())) {
    // A last item that ends with its own newline stays in the group and keeps its bullet. The
    // empty check protects back() when this is called on a list whose empty groups were not
    // dropped.
    if (group->elements.empty() || !is_ignored(group->elements.back().first)) return;
    Paragraph last = group->remove_last_paragraph();
    last.prevent_update_paragraph_style();
    list.push_back(std::make_unique<Paragraph>(std::move(last)));
  } else if (auto* paragraph = dynamic_cast<Paragraph*>(list.back().get())) {
    if (is_ignored(*paragraph)) paragraph->prevent_update_paragraph_style();
  }
}

PasteRequests build_paste_requests(const StructuralElementList& list, std::int64_t paste_location,
                                   const SegmentId& segment_id) {
  PasteRequests out;
  out.end_index = paste_location;
  for (const auto& element : list) {
    // Each element is placed where the previous one ended: from index 12, elements of lengths 5
    // and 3 go to 12 and 17, and the end index becomes 20. A wrong length would therefore shift
    // everything after it.
    auto requests = element->paste(out.end_index, segment_id);
    out.requests.insert(out.requests.end(), std::make_move_iterator(requests.begin()),
                        std::make_move_iterator(requests.end()));
    out.end_index += element->length();
    auto footnotes = element->get_footnotes_post_requests();
    // Appended in element order, since the i-th body is later paired with the i-th created
    // footnote.
    out.footnotes.insert(out.footnotes.end(), footnotes.begin(), footnotes.end());
  }
  return out;
}

std::pair<std::int64_t, std::int64_t> DocumentPasteWriter::execute(const std::string& document_id,
                                                                   const Json& paste_document_body,
                                                                   std::int64_t paste_location,
                                                                   StructuralElementList& batch_update_requests) const {
  const PasteLocationCategory category = get_paste_location_category(paste_document_body, paste_location);
  Processed processed = _process_requests(document_id, batch_update_requests, paste_location, category);
  static const Json kNoReplies = Json::array();
  // Points at the shared empty array or into processed.answer, so processed must outlive its use.
  // An answer without replies yields no ids, and then no footnote request is sent.
  const Json* replies = &kNoReplies;
  if (processed.answer.is_object()) {
    if (auto found = processed.answer.find("replies"); found != processed.answer.end()) replies = &*found;
  }
  _post_process_footnote(document_id, get_footnote_id_replies(*replies), processed.footnotes);
  return {processed.start_index, processed.end_index};
}

DocumentPasteWriter::Processed DocumentPasteWriter::_process_requests(const std::string& document_id,
                                                                      StructuralElementList& batch_update_requests,
                                                                      std::int64_t paste_location,
                                                                      PasteLocationCategory paste_location_category,
                                                                      const SegmentId& segment_id) const {
  prevent_first_paragraph_style_and_numbering(batch_update_requests, paste_location_category);
  // Must run between the two seam steps: taking the first item out of a one-item group leaves an
  // empty group at the back, which would hide the real last paragraph from the next step.
  drop_empty_groups(batch_update_requests);
  prevent_last_ignored_paragraph_style_and_numbering(batch_update_requests, paste_location_category);
  drop_empty_groups(batch_update_requests);
  PasteRequests built = build_paste_requests(batch_update_requests, paste_location, segment_id);
  Json requests = Json::array();
  // Moves the built vector in as the array's storage, so the request maps are not copied one by
  // one.
  requests.get_ref<Json::array_t&>() = std::move(built.requests);
  Json params = Json::object();
  params["documentId"] = document_id;
  params["body"] = Json::object();
  params["body"]["requests"] = std::move(requests);
  Processed out;
  out.answer = service.batch_update_document(params);
  out.footnotes = std::move(built.footnotes);
  out.start_index = paste_location;
  // Still valid after the moves above, which took only the requests and footnotes members.
  out.end_index = built.end_index;
  return out;
}

void DocumentPasteWriter::_post_process_footnote(const std::string& document_id,
                                                 const std::vector<std::string>& footnote_ids,
                                                 const std::vector<FootnoteBody>& footnotes_post_requests) const {
  for (std::size_t i = 0; i < footnote_ids.size(); ++i) {
    // The new-paragraph category leaves the first paragraph's style and bullet alone, while a cut
    // last paragraph still loses its own. The seams edit the stored body itself. at() throws if
    // there are more ids than bodies.
    _process_requests(document_id, *footnotes_post_requests.at(i), PASTE_LOCATION_START_DOCUMENT_INDEX,
                      PasteLocationCategory::NEW_PARAGRAPH, footnote_ids[i]);
  }
}

}  // namespace vaxo_server_plugins::google_docs::helper::copy_content
