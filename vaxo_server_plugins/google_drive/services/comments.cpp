/*
 * Lists the comments of a Drive file and the replies to one comment. Each operation filters the
 * caller's map, takes the ids for the path from the filtered copy, and sends what remains as the
 * query.
 */
#include "vaxo_server_plugins/google_drive/services/comments.h"

#include "vaxo_server_plugins/google/auth/auth.h"

namespace vaxo_server_plugins::google_drive::services {
namespace {

using vaxo_core::Json;

// The filtered map without the entries that went into the path.
Json query_of(const Json& filtered) {
  Json query = filtered;
  // Erasing a key that is absent does nothing, so this serves both listings; a stray "commentId"
  // given to a comments listing is dropped here too.
  query.erase("fileId");
  query.erase("commentId");
  return query;
}

}  // namespace

GoogleDriveCommentsService::GoogleDriveCommentsService(const google::auth::GoogleCredentials& credentials)
    : GoogleDriveServiceBase(credentials) {}

Json GoogleDriveCommentsService::list_comments(const Json& params) const {
  const Json filtered = filter_none_params(params);
  return service.get("/files/" + required_path_segment(filtered, "fileId") + "/comments", query_of(filtered));
}

DrivePageIterator GoogleDriveCommentsService::list_comments_iterate(const Json& params) const {
  // The path is fixed before the walk starts: the file's id is needed then.
  const Json filtered = filter_none_params(params);
  // The iterator filters these parameters once more on its first next(), which finds no null
  // entries left to drop.
  return DrivePageIterator(service, "/files/" + required_path_segment(filtered, "fileId") + "/comments",
                           query_of(filtered));
}

Json GoogleDriveCommentsService::list_replies(const Json& params) const {
  // A missing id throws while the path is being put together, before the request is sent.
  const Json filtered = filter_none_params(params);
  return service.get("/files/" + required_path_segment(filtered, "fileId") + "/comments/" +
                         required_path_segment(filtered, "commentId") + "/replies",
                     query_of(filtered));
}

}  // namespace vaxo_server_plugins::google_drive::services
