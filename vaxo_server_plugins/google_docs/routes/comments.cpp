#include "vaxo_server_plugins/google_docs/routes/comments.h"

#include <string>
#include <utility>

#include "vaxo_model/route.h"
#include "vaxo_server_plugins/google/auth/auth.h"
#include "vaxo_server_plugins/google/services/user_info.h"
#include "vaxo_server_plugins/google_docs/helper/list_comment.h"
#include "vaxo_server_plugins/google_docs/helper/summarize_comment.h"
#include "vaxo_server_plugins/google_docs/requests/comments.h"
#include "vaxo_server_plugins/google_docs/routes/list_meta.h"
#include "vaxo_server_plugins/google_drive/services/comments.h"
#include "vaxo_server_plugins/google_drive/services/files.h"

namespace vaxo_server_plugins::google_docs::routes {

namespace {

using google_drive::services::GoogleDriveCommentsService;
using google_drive::services::GoogleDriveFileService;
using handler::ExposedDefaultHeaders;

// A handler's description: its first line, its "Args:" and "Returns:" sections, indented as written.
std::string comment_doc(const char* first_line, const char* returns) {
  return std::string(first_line) +
         "\n"
         "\n            Args:"
         "\n                request: The request object."
         "\n                http_headers: The HTTP headers."
         "\n"
         "\n            Returns:"
         "\n                " +
         returns + "\n            ";
}

}  // namespace

GoogleDocsCommentsRoutes::GoogleDocsCommentsRoutes(const std::shared_ptr<handler::Router>& router,
                                                   google::GetAuthScheme get_auth_scheme) {
  router->post("/list_comments")(vaxo_model::route(
      "list_comments", comment_doc("List comments in a Google Doc file.", "The list of comments in the document."),
      {"request", "http_headers"},
      [get_auth_scheme](const requests::ListCommentsRequest& request, const ExposedDefaultHeaders& http_headers) {
        const auto credentials = get_auth_scheme(http_headers);
        return split_list_answer(helper::list_comment(request, GoogleDriveCommentsService(*credentials)), "comments");
      }));

  router->post("/summarize_comments")(vaxo_model::route(
      "summarize_comments",
      comment_doc("Summarize comments in a Google Doc file.", "The summary of comments in the document."),
      {"request", "http_headers"},
      [get_auth_scheme](const requests::SummarizeCommentsRequest& request, const ExposedDefaultHeaders& http_headers) {
        const auto credentials = get_auth_scheme(http_headers);
        const GoogleDriveCommentsService comment_service(*credentials);
        const GoogleDriveFileService file_service(*credentials);
        const google::services::GoogleUserInfoService user_info_service(*credentials);
        return helper::summarize_comment(request, comment_service, file_service, user_info_service);
      }));
}

}  // namespace vaxo_server_plugins::google_docs::routes
