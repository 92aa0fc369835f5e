#pragma once
// "/list_comments": one page of a Drive file's comments.
#include "vaxo_core/json.h"
#include "vaxo_server_plugins/google_docs/requests/comments.h"

namespace vaxo_server_plugins::google_drive::services {
class GoogleDriveCommentsService;
}

namespace vaxo_server_plugins::google_docs::helper {

// Drive's answer to one comments.list with "fileId", then "pageSize", "pageToken",
// "includeDeleted" (false is sent) and "startModifiedTime" (the caller's text) when not null,
// and "fields" "*" (each comment with its replies). `end_modified_time` is only validated by the
// request record: Drive's comments.list has no upper bound of modification time. Throws Drive's
// errors.
vaxo_core::Json list_comment(const requests::ListCommentsRequest& request,
                             const google_drive::services::GoogleDriveCommentsService& service);

}  // namespace vaxo_server_plugins::google_docs::helper
