#pragma once
// Google Drive API plugin ("google_drive"): a Google account plug-in (google/plugin.h) whose
// routes search, read, upload, create, update, copy and delete the connected account's Drive
// files and folders, list its recent files, summarise its files by type, manage a file's
// permissions, download a file and read one as Markdown. Every route but "/create_file" (its
// body needs an upload) and "/download_file" (an attachment) is also an MCP tool
// "google_drive_<handler>".
//
// Settings: those of the Google base (google/constants.h: GOOGLE_CLIENT_ID,
// GOOGLE_CLIENT_SECRET, VAXO_API_URL, the OAuth endpoints, GOOGLE_API_TIMEOUT_SECONDS) and the
// Drive ones of constant.h (GOOGLE_DRIVE_API_BASE_URL, GOOGLE_DRIVE_UPLOAD_BASE_URL,
// GOOGLE_DRIVE_MAX_DOWNLOAD_BYTES, VAXO_CONVERT_TIMEOUT_SECONDS, VAXO_CONVERT_MEMORY_BYTES).
//
// Routes, in registration order: the seven integration routes of the base (common/plugin.h),
// then (router.h), all POST:
//   files (routes/files.h)             /search_files /get_file /create_file /create_folder
//                                      /update_file /update_folder /copy_file /delete_file
//                                      /summarize_folder_files_by_type
//                                      /summarize_total_files_by_type
//                                      /list_recent_files_from_yesterday
//   permissions (routes/permissions.h) /create_permission /list_permissions /get_permission
//                                      /update_permission /delete_permission
//   download (routes/download.h)       /download_file
//   convert (routes/convert.h)         /get_markdown_content
// There is no "/userinfo" route.
#include <memory>
#include <string>
#include <vector>

#include "vaxo_core/host.h"
#include "vaxo_server_plugins/google/plugin.h"

namespace vaxo_server_plugins::google_drive {

// Google Drive API plugin.
class GoogleDriveApiPlugin : public google::GoogleApiPlugin {
 public:
  // Declared for the plug-in's OAuth2 states, which are keyed by the integration helper as
  // "google_drive-cache-state-<state>" instead.
  static constexpr const char* CACHE_STATE_PREFIX = "google-drive-cache-state-";

  explicit GoogleDriveApiPlugin(const vaxo_core::HostServices& services);

  std::string name() const override;
  std::string version() const override { return "0.1.0"; }
  std::string description() const override { return "Google Drive API plugin"; }
  // The Google base's three scopes, then Google's drive, drive.file and
  // drive.metadata.readonly.
  std::vector<std::string> scope() const override;

 protected:
  // Builds the Drive route set (router.h) on this plug-in's route table.
  void _set_routes() override;
};

// Makes the plug-in with the host's services and registers its routes.
std::shared_ptr<GoogleDriveApiPlugin> make_google_drive_plugin(const vaxo_core::HostServices& services);

}  // namespace vaxo_server_plugins::google_drive
