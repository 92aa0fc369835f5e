#pragma once
// Drive's content downloads for one user: a file's bytes (files.get with alt=media), one
// revision's bytes (revisions.get with alt=media), a Google Workspace document's export
// (files.export), and download_file: Drive's files.download operation, then a GET of the
// download address it answers with a freshly refreshed access token.
//
//   GoogleDriveDownloadService downloads(credentials);   // std::shared_ptr<GoogleCredentials>
//   std::string pdf = downloads.export_file({{"fileId", id}, {"mimeType", "application/pdf"}});
//   auto [bytes, media_type] = downloads.download_file(id);
//
// Redirects of a content answer are followed. The access token goes only to Drive's own
// origins (those of GOOGLE_DRIVE_API_BASE_URL and GOOGLE_DRIVE_UPLOAD_BASE_URL): an address on
// any other origin, a download address or a redirect's target, is fetched without it, and only
// where VAXO_FOLLOW_ALLOWED_ADDRESSES allows (vaxo_http/address_policy.h: public addresses only by
// default, cloud metadata never unless named), checked on every hop; a refused one ends the
// download with vaxo_http::AddressRefusedError (answered 502) before anything is sent there. Every download holds the whole content in memory and reads at most
// GOOGLE_DRIVE_MAX_DOWNLOAD_BYTES (read when the service is made): a larger one stops and
// throws DownloadTooLargeError, answered 413. Nothing is retried; Drive's refusal throws
// google::GoogleApiError (a 401 is refreshed once by the client), a transport failure or
// time-out vaxo_http::HttpError (TimeoutError for a time-out).
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vaxo_core/exceptions.h"
#include "vaxo_core/json.h"
#include "vaxo_http/address_policy.h"
#include "vaxo_server_plugins/google_drive/services/base.h"

namespace vaxo_http {
class Client;
}

namespace vaxo_server_plugins::google_drive::services {

// A file whose content is larger than the download limit: answered 413 with
// "File <id> is larger than the download limit of <limit> bytes".
class DownloadTooLargeError : public vaxo_core::VaxoException {
 public:
  DownloadTooLargeError(std::string_view file_id, std::size_t limit);
};

// What a download address answered: the whole body and its media type (none when the answer
// named none).
struct DownloadedContent {
  std::string content;
  std::optional<std::string> media_type;
};

// The media type of a Content-Type value as a mail header parser reads it: the part before the
// first ";", trimmed and lower-cased; "text/plain" when that part does not hold exactly one "/".
// An empty value has none.
std::optional<std::string> media_type_of(std::string_view content_type);

// One GET of a download address, following up to 10 redirects itself, each request carrying
// "Authorization: Bearer <access_token>" only when its address lies on one of `token_origins`
// (URLs whose scheme, host and port count; their paths do not): an address elsewhere, given or
// reached by a redirect, never sees the token and is fetched only where `policy` allows it (each
// hop checked on connecting). `timeout` bounds the whole exchange, redirects included;
// at most `max_bytes` are read. Throws DownloadTooLargeError beyond `max_bytes`,
// vaxo_core::NotFoundException("File <id> not found on Google Drive") for a final 404,
// google::GoogleApiError carrying the status for any other final status from 400 (an error page
// is never answered as content) and with 502 for an address that is no absolute http(s) URL
// (file://, scheme-relative: Drive's fault), vaxo_http::TimeoutError past `timeout`, vaxo_http::HttpError
// for a transport failure or too many redirects (vaxo_http::AddressRefusedError for a refused
// address). Messages never hold the address's query.
DownloadedContent fetch_download_address(const vaxo_http::Client& http, std::string_view file_id,
                                         const std::string& address, const std::string& access_token,
                                         const std::vector<std::string>& token_origins,
                                         const vaxo_http::AddressPolicy& policy, std::chrono::milliseconds timeout,
                                         std::size_t max_bytes);

class GoogleDriveDownloadService : public GoogleDriveServiceBase {
 public:
  // Builds the Drive client and keeps `credentials` for download_file; sends nothing. Throws
  // std::invalid_argument for null credentials, else as GoogleDriveServiceBase.
  explicit GoogleDriveDownloadService(std::shared_ptr<const google::auth::GoogleCredentials> credentials);

  // files.export: GET /files/{fileId}/export with "mimeType" and the other non-null entries as
  // query parameters. The exported bytes.
  std::string export_file(const vaxo_core::Json& params) const;
  // revisions.get in its media form: GET /files/{fileId}/revisions/{revisionId}?alt=media with
  // the other non-null entries ("acknowledgeAbuse") as query parameters. The revision's bytes.
  std::string get_revision_media(const vaxo_core::Json& params) const;
  // files.get in its media form: GET /files/{fileId}?alt=media with the other non-null entries
  // ("acknowledgeAbuse", "supportsAllDrives"). The file's bytes.
  std::string get_file_media(const vaxo_core::Json& params) const;

  // The file's content through Drive's files.download: refreshes a new credential object made
  // from the stored credentials (every call, whatever the token's expiry; nothing is written
  // back), asks POST /files/{id}/download for the operation and GETs the answer's
  // "response"."downloadUri" as fetch_download_address does. The operation is read as it comes
  // back, not polled. GOOGLE_DRIVE_CONVERT_MARKDOWN_DOWNLOAD_TIMEOUT_IN_SECONDS bounds the whole
  // call. Throws the refresh's errors before anything is asked of Drive, google::GoogleApiError
  // 502 when the answer lacks "response"."downloadUri" (nothing is fetched), and
  // fetch_download_address's errors.
  DownloadedContent download_file(std::string_view file_id) const;

  // The credentials the service was made with.
  const std::shared_ptr<const google::auth::GoogleCredentials> credentials;

 private:
  std::string media(const std::string& path, vaxo_core::Json query, const std::string& file_id) const;

  std::size_t max_download_bytes_;
  std::vector<std::string> token_origins_;
  vaxo_http::AddressPolicy followed_policy_;  // VAXO_FOLLOW_ALLOWED_ADDRESSES when the service was made
};

}  // namespace vaxo_server_plugins::google_drive::services
