#include "vaxo_server_plugins/google_docs/helper/list_document.h"

#include "vaxo_server_plugins/common/mimetypes.h"
#include "vaxo_server_plugins/google_drive/services/files.h"

namespace vaxo_server_plugins::google_docs::helper {

using vaxo_core::Json;

namespace {

template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json();
}

}  // namespace

const std::string& documents_mime_condition() {
  using vaxo_server_plugins::common::MimeTypes;
  static const std::string condition = "mimeType='" + std::string(MimeTypes::GOOGLE_DOCS) + "' or mimeType='" +
                                       std::string(MimeTypes::DOCX) + "'";
  return condition;
}

Json list_documents(const requests::GetListDocumentsRequest& request,
                    const google_drive::services::GoogleDriveFileService& service) {
  std::string q = documents_mime_condition();
  if (request.query && !request.query->empty()) q = "(" + q + ") and (" + *request.query + ")";
  Json params = Json::object();
  params["q"] = std::move(q);
  params["fields"] = "*";
  params["pageSize"] = or_null(request.page_size);
  params["pageToken"] = or_null(request.page_token);
  params["orderBy"] = or_null(request.order_by);
  return service.list_files(params);
}

}  // namespace vaxo_server_plugins::google_docs::helper
