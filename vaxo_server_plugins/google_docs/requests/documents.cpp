#include "vaxo_server_plugins/google_docs/requests/documents.h"

namespace vaxo_server_plugins::google_docs::requests {

const std::string& BatchUpdateDocumentRequest::requests_description() {
  static const std::string text =
      "List of Google Docs API requests to perform in batch.             It is a list of updates to apply to "
      "the document.             Docs: https://developers.google.com/docs/api/reference/rest/v1/documents/request";
  return text;
}

const std::string& BatchUpdateDocumentRequest::write_control_description() {
  static const std::string text =
      "Provides control over how write requests are executed.Docs: "
      "https://developers.google.com/docs/api/reference/rest/v1/documents/batchUpdate#writecontrol";
  return text;
}

const std::string& GetListDocumentsRequest::query_description() {
  static const std::string text =
      "Query string to filter documents. Docs: https://developers.google.com/drive/api/guides/search-files";
  return text;
}

const std::string& GetListDocumentsRequest::order_by_description() {
  static const std::string text =
      "A comma-separated list of sort keys. Docs: "
      "https://developers.google.com/drive/api/reference/rest/v3/files/list#query-parameters";
  return text;
}

}  // namespace vaxo_server_plugins::google_docs::requests
