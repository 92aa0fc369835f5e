#include "vaxo_server_plugins/google_docs/helper/copy_content/copy_content.h"

#include <memory>
#include <vector>

#include "vaxo_server_plugins/google_docs/helper/copy_content/copy_reader.h"
#include "vaxo_server_plugins/google_docs/helper/copy_content/paste_writer.h"
#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/structural_element/paragraph.h"
#include "vaxo_server_plugins/google_docs/services/documents.h"

namespace vaxo_server_plugins::google_docs::helper::copy_content {
namespace {

using vaxo_core::Json;
using requests::InsertPageBreak;
using requests::UpdateTextStyle;
using requests::paragraph_element::ParagraphElement;
using requests::structural_element::Paragraph;

// The ending page break: its text style covers the one unit of the break.
std::unique_ptr<Paragraph> ending_page_break() {
  static const Json kPageBreakTextStyle = Json{{"baselineOffset", "BASELINE_OFFSET_UNSPECIFIED"}};
  std::vector<ParagraphElement> elements;
  elements.emplace_back(InsertPageBreak(), UpdateTextStyle(kPageBreakTextStyle));
  return std::make_unique<Paragraph>(std::move(elements), Json::object());
}

Json body_of(Json&& document) {
  if (document.is_object()) {
    if (auto body = document.find("body"); body != document.end()) return std::move(*body);
  }
  return Json::object();
}

}  // namespace

Json copy_content(const google_docs::requests::CopyRequest& request, const services::GoogleDocsDocumentsService& service) {
  DocumentPasteWriter writer(service);
  DocumentCopyReader reader;
  Json source = service.get_document(Json{{"documentId", request.source_document_id}});
  const CopyIndex copy_index(request.start_index, request.end_index);
  auto elements = reader.read(source, copy_index).first;
  if (request.add_ending_page_break.value_or(false)) elements.push_back(ending_page_break());
  // Within one document the body read for the copy serves as the destination's too.
  const Json destination_body =
      request.destination_document_id == request.source_document_id
          ? body_of(std::move(source))
          : body_of(service.get_document(Json{{"documentId", request.destination_document_id}}));
  const auto [start, end] =
      writer.execute(request.destination_document_id, destination_body, request.destination_index, elements);
  Json out = Json::object();
  out["document_id"] = request.destination_document_id;
  out["paste_start_index"] = start;
  out["paste_end_index"] = end;
  return out;
}

}  // namespace vaxo_server_plugins::google_docs::helper::copy_content
