#include "vaxo_server_plugins/google_docs/routes/documents.h"

#include <string>
#include <utility>

#include "vaxo_model/route.h"
#include "vaxo_server_plugins/google/auth/auth.h"
#include "vaxo_server_plugins/google/response/pagination.h"
#include "vaxo_server_plugins/google_docs/helper/copy_content/copy_content.h"
#include "vaxo_server_plugins/google_docs/helper/create_document.h"
#include "vaxo_server_plugins/google_docs/helper/get_document.h"
#include "vaxo_server_plugins/google_docs/helper/list_document.h"
#include "vaxo_server_plugins/google_docs/helper/update_document.h"
#include "vaxo_server_plugins/google_docs/helper/update_document_markdown.h"
#include "vaxo_server_plugins/google_docs/requests/copy.h"
#include "vaxo_server_plugins/google_docs/requests/documents.h"
#include "vaxo_server_plugins/google_docs/routes/list_meta.h"
#include "vaxo_server_plugins/google_docs/services/documents.h"
#include "vaxo_server_plugins/google_drive/services/files.h"

namespace vaxo_server_plugins::google_docs::routes {

namespace {

using handler::ExposedDefaultHeaders;
using services::GoogleDocsDocumentsService;
using google_drive::services::GoogleDriveFileService;

// A handler's description: its first line, then its "Args:" section, indented as written.
std::string args_doc(const char* first_line, const char* args_heading = "Args:") {
  return std::string(first_line) + "\n\n            " + args_heading +
         "\n                request: The request object."
         "\n                http_headers: The HTTP headers."
         "\n            ";
}

}  // namespace

GoogleDocsDocumentsRoutes::GoogleDocsDocumentsRoutes(const std::shared_ptr<handler::Router>& router,
                                                     google::GetAuthScheme get_auth_scheme) {
  router->post("/get_document")(vaxo_model::route(
      "get_document", args_doc("Get a Google Doc by ID."), {"request", "http_headers"},
      [get_auth_scheme](const requests::GetDocumentRequest& request, const ExposedDefaultHeaders& http_headers) {
        const auto credentials = get_auth_scheme(http_headers);
        return helper::get_document(request, GoogleDocsDocumentsService(*credentials));
      }));

  router->post("/list_documents")(vaxo_model::route(
      "list_documents", args_doc("List Google Docs in Google Drive.", "\"Args:"), {"request", "http_headers"},
      [get_auth_scheme](const requests::GetListDocumentsRequest& request,
                        const ExposedDefaultHeaders& http_headers) {
        const auto credentials = get_auth_scheme(http_headers);
        return split_list_answer(helper::list_documents(request, GoogleDriveFileService(*credentials)), "files");
      }));

  router->post("/create_document")(vaxo_model::route(
      "create_document", args_doc("Create a new Google Doc."), {"request", "http_headers"},
      [get_auth_scheme](const requests::CreateDocumentRequest& request, const ExposedDefaultHeaders& http_headers) {
        const auto credentials = get_auth_scheme(http_headers);
        const GoogleDocsDocumentsService documents_service(*credentials);
        const GoogleDriveFileService file_service(*credentials);
        return helper::create_document(request, documents_service, file_service);
      }));

  router->post("/update_document")(vaxo_model::route(
      "update_document", args_doc("Update a Google Doc."), {"request", "http_headers"},
      [get_auth_scheme](const requests::BatchUpdateDocumentRequest& request,
                        const ExposedDefaultHeaders& http_headers) {
        const auto credentials = get_auth_scheme(http_headers);
        return helper::update_document(request, GoogleDocsDocumentsService(*credentials));
      }));

  router->post("/copy_content")(vaxo_model::route(
      "copy_content", args_doc("Copy content from one Google Doc to another."), {"request", "http_headers"},
      [get_auth_scheme](const requests::CopyRequest& request, const ExposedDefaultHeaders& http_headers) {
        const auto credentials = get_auth_scheme(http_headers);
        return helper::copy_content::copy_content(request, GoogleDocsDocumentsService(*credentials));
      }));

  router->post("/update_document_markdown")(vaxo_model::route(
      "update_document_markdown", args_doc("Update a Google Doc with markdown content."), {"request", "http_headers"},
      [get_auth_scheme](const requests::UpdateDocumentMarkdownRequest& request,
                        const ExposedDefaultHeaders& http_headers) {
        const auto credentials = get_auth_scheme(http_headers);
        return helper::update_document_markdown(request, GoogleDriveFileService(*credentials), credentials->config().get());
      }));
}

}  // namespace vaxo_server_plugins::google_docs::routes
