#pragma once
// Drive's files collection (files.get, list, create, update, delete, copy) for one user.
//
// Every operation takes one parameter map keyed by Drive's own parameter names ("fileId",
// "fields", "q", "pageSize", "supportsAllDrives", ...), drops its top-level null entries (false,
// 0 and "" are sent), sends "fileId" as one encoded path segment, "body" as the JSON request
// body and every other entry as a query parameter in map order, and answers Drive's decoded
// JSON unchanged. Nothing is caught or retried: Drive's refusal throws google::GoogleApiError
// (a 401 is refreshed once by the client), a transport failure vaxo_http::HttpError.
#include <optional>
#include <string>

#include "vaxo_core/json.h"
#include "vaxo_server_plugins/google_drive/services/base.h"
#include "vaxo_web/form.h"

namespace vaxo_server_plugins::google_drive::services {

// Content uploaded with a file's metadata: an uploaded file's content (shared, not copied),
// its MIME type ("" goes as application/octet-stream) and whether Drive's resumable protocol
// carries it.
struct MediaUpload {
  vaxo_web::UploadFile content;
  std::string mimetype;
  bool resumable = false;
};

class GoogleDriveFileService : public GoogleDriveServiceBase {
 public:
  // Builds the Drive client; sends nothing.
  explicit GoogleDriveFileService(const google::auth::GoogleCredentials& credentials);

  // files.get: GET /files/{fileId}; the file's metadata.
  vaxo_core::Json get_file(const vaxo_core::Json& params) const;
  // files.list: GET /files; one page ("files" and, while more follow, "nextPageToken").
  vaxo_core::Json list_files(const vaxo_core::Json& params) const;
  // files.list page after page, fetched only as asked for (see DrivePageIterator).
  DrivePageIterator list_files_iterate(const vaxo_core::Json& params) const;
  // files.create: POST /files with "body" as the metadata; with `media_body`, an upload to
  // POST /upload/drive/v3/files instead: resumable when asked (the metadata opens the session,
  // the content follows in one PUT to the session address), otherwise "multipart" (metadata and
  // content as multipart/related) when there is a "body", else "media" (the content alone).
  // Answers the new file's metadata.
  vaxo_core::Json create_file(const vaxo_core::Json& params,
                              const std::optional<MediaUpload>& media_body = std::nullopt) const;
  // files.update: PATCH /files/{fileId}, or with `media_body` an upload to
  // PATCH /upload/drive/v3/files/{fileId} chosen as in create_file. Answers the file's metadata.
  vaxo_core::Json update_file(const vaxo_core::Json& params,
                              const std::optional<MediaUpload>& media_body = std::nullopt) const;
  // files.delete: DELETE /files/{fileId}. Drive answers 204 with no body; that is {} here.
  vaxo_core::Json delete_file(const vaxo_core::Json& params) const;
  // files.copy: POST /files/{fileId}/copy; the copy's metadata.
  vaxo_core::Json copy_file(const vaxo_core::Json& params) const;

 private:
  vaxo_core::Json upload(const std::string& method, const std::string& path, const vaxo_core::Json& filtered,
                         const MediaUpload& media) const;
};

}  // namespace vaxo_server_plugins::google_drive::services
