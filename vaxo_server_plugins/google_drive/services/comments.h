#pragma once
// Drive's comments and replies (comments.list, replies.list) for one user. Parameter maps and
// answers as in services/files.h: "fileId" (and "commentId") go into the path, every other
// non-null entry ("pageSize", "pageToken", "includeDeleted", "startModifiedTime", "fields", ...)
// into the query.
#include "vaxo_core/json.h"
#include "vaxo_server_plugins/google_drive/services/base.h"

namespace vaxo_server_plugins::google_drive::services {

class GoogleDriveCommentsService : public GoogleDriveServiceBase {
 public:
  // Builds the Drive client; sends nothing.
  explicit GoogleDriveCommentsService(const google::auth::GoogleCredentials& credentials);

  // comments.list: GET /files/{fileId}/comments; one page ("comments", "nextPageToken").
  vaxo_core::Json list_comments(const vaxo_core::Json& params) const;
  // comments.list page after page, fetched only as asked for (see DrivePageIterator).
  DrivePageIterator list_comments_iterate(const vaxo_core::Json& params) const;
  // replies.list: GET /files/{fileId}/comments/{commentId}/replies; one page.
  vaxo_core::Json list_replies(const vaxo_core::Json& params) const;
};

}  // namespace vaxo_server_plugins::google_drive::services
