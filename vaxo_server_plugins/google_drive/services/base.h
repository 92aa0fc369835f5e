#pragma once
// Base of the Drive API v3 services, and the lazy walk over the pages of a Drive listing.
//
// A Drive service is made from one user's GoogleCredentials for one request or job. Its
// `service` client calls GOOGLE_DRIVE_API_BASE_URL + "/drive/v3"; uploads go to
// upload_base_url() (GOOGLE_DRIVE_UPLOAD_BASE_URL + "/upload/drive/v3") through the same
// credential, so a token refreshed by one call serves the next. Each operation filters its
// parameter map (filter_none_params), sends one request, catches nothing and answers Drive's
// decoded JSON unchanged.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "vaxo_core/json.h"
#include "vaxo_server_plugins/google/services/base.h"

namespace vaxo_server_plugins::google_drive::services {

class GoogleDriveServiceBase : public google::services::GoogleServiceBase {
 public:
  static constexpr std::string_view name = "drive";
  static constexpr std::string_view version = "v3";

  // The base's filter_none_params, refusing a `params` that is not an object with
  // std::invalid_argument before anything is sent.
  static vaxo_core::Json filter_none_params(const vaxo_core::Json& params);

  // GOOGLE_DRIVE_UPLOAD_BASE_URL + "/upload/drive/v3", as read when the service was made.
  const std::string& upload_base_url() const noexcept { return upload_base_url_; }

 protected:
  // Calls credentials.get_credentials() once and reads the Google and Drive settings from the
  // credential's configuration service (defaults without one). Throws get_credentials()'s
  // errors and vaxo_core::ConfigurationError for a malformed setting; nothing is sent.
  explicit GoogleDriveServiceBase(const google::auth::GoogleCredentials& credentials);

 private:
  std::string upload_base_url_;
};

// The value of a required parameter (e.g. "fileId") as one encoded path segment. Throws
// std::invalid_argument("Missing required parameter \"<name>\"") when `params` lacks it or it
// is null, and vaxo_core::ValueError for "", "." or "..".
std::string required_path_segment(const vaxo_core::Json& params, const char* name);

// A lazy walk over the pages of one Drive list method (GET `path` below the client's base).
// Nothing is sent until next() is first called; each call fetches one page with the filtered
// parameters, the later pages with "pageToken" set to the previous answer's "nextPageToken".
//
//   auto pages = file_service.list_files_iterate({{"q", "trashed = false"}, {"fields", "*"}});
//   while (auto page = pages.next()) for (const auto& file : (*page)["files"]) ...
//
// The iterator keeps its own copy of the client: it may outlive the service that made it.
class DrivePageIterator {
 public:
  DrivePageIterator(google::GoogleApiClient client, std::string path, vaxo_core::Json params);

  // The next page's whole answer, or std::nullopt once the walk has ended: after an answer
  // without "nextPageToken" (or with a null one), or at an empty answer (null or {}), which is
  // not handed out. A failing request ends the walk and throws Drive's error
  // (google::GoogleApiError, vaxo_http::HttpError); an answer whose "nextPageToken" is a token
  // the walk has already sent (the one that page was asked with, or any earlier one) ends it
  // with google::GoogleApiError 502, as the walk would never end otherwise. Called again after the end, it answers std::nullopt and sends nothing.
  std::optional<vaxo_core::Json> next();

 private:
  google::GoogleApiClient client_;
  std::string path_;
  vaxo_core::Json params_;
  bool started_ = false;
  bool ended_ = false;
  // Every page token sent so far, in its JSON form.
  std::unordered_set<std::string> sent_tokens_;
};

}  // namespace vaxo_server_plugins::google_drive::services
