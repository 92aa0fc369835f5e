#include "vaxo_server_plugins/google_docs/helper/update_document.h"

namespace vaxo_server_plugins::google_docs::helper {

using vaxo_core::Json;

Json update_document(const requests::BatchUpdateDocumentRequest& request,
                     const services::GoogleDocsDocumentsService& service) {
  Json requests = Json::array();
  for (const auto& item : request.requests) requests.push_back(item.value);
  Json body = Json::object();
  body["requests"] = std::move(requests);
  if (request.write_control) body["writeControl"] = request.write_control->value;
  Json params = Json::object();
  params["body"] = std::move(body);
  params["documentId"] = request.document_id;
  return service.batch_update_document(params);
}

}  // namespace vaxo_server_plugins::google_docs::helper
