#include "vaxo_server_plugins/google_docs/helper/list_comment.h"

#include "vaxo_server_plugins/google_drive/services/comments.h"

namespace vaxo_server_plugins::google_docs::helper {

using vaxo_core::Json;

namespace {

template <class T>
Json json_or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json();
}

}  // namespace

Json list_comment(const requests::ListCommentsRequest& request,
                  const google_drive::services::GoogleDriveCommentsService& service) {
  Json params = Json::object();
  params["fileId"] = request.document_id;
  params["pageSize"] = json_or_null(request.page_size);
  params["pageToken"] = json_or_null(request.page_token);
  params["includeDeleted"] = json_or_null(request.include_deleted);
  params["startModifiedTime"] = json_or_null(request.start_modified_time);
  params["fields"] = "*";
  return service.list_comments(params);
}

}  // namespace vaxo_server_plugins::google_docs::helper
