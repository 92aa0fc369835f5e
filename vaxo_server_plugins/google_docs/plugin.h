#pragma once
// Google Docs API plugin ("google_docs"): reads, lists, creates and batch-updates a user's
// Google Docs, copies a range of one document into another, replaces a document's content with
// Markdown, and lists and summarises its comments. The account connection (OAuth2 with the
// scopes below, stored tokens, refresh, revocation) is GoogleApiPlugin's, under the connector
// "google_docs".
//
// Settings:
//   GOOGLE_DOCS_API_BASE_URL   the Docs API (constant.h)
//   GOOGLE_DRIVE_API_BASE_URL, GOOGLE_DRIVE_UPLOAD_BASE_URL   Drive (google_drive/constant.h)
//   VAXO_CONVERT_TIMEOUT_SECONDS, VAXO_CONVERT_MEMORY_BYTES   limits of each pandoc run of the
//                              Markdown import (vaxo_core/child_process.h)
//   GOOGLE_CLIENT_ID, GOOGLE_CLIENT_SECRET, GOOGLE_TOKEN_URI, GOOGLE_OAUTH2_API_BASE_URL,
//   GOOGLE_API_TIMEOUT_SECONDS ... the Google account's (google/constants.h)
//
// Routes, in registration order: the seven integration routes of the base (common/plugin.h),
// then POST "/get_document", "/list_documents", "/create_document", "/update_document",
// "/copy_content", "/update_document_markdown", "/list_comments", "/summarize_comments"
// (router.h). No "/userinfo".
#include <memory>
#include <string>
#include <vector>

#include "vaxo_core/host.h"
#include "vaxo_server_plugins/google/plugin.h"

namespace vaxo_server_plugins::google_docs {

// Google Docs API Plugin.
class GoogleDocsApiPlugin : public google::GoogleApiPlugin {
 public:
  // Not read by the plug-in: the base keeps OAuth2 states under keys formed from name().
  static constexpr const char* CACHE_STATE_PREFIX = "google-docs-cache-state-";

  // Initializes the plugin; setup() registers its routes.
  explicit GoogleDocsApiPlugin(const vaxo_core::HostServices& services);

  std::string name() const override;
  std::string version() const override { return "0.1.0"; }
  std::string description() const override { return "Google Docs API plugin"; }
  // "openid", the user's e-mail and profile, Docs documents, Drive and Drive file scopes.
  std::vector<std::string> scope() const override;

 protected:
  // Set routes for Google Docs API.
  void _set_routes() override;
};

// Makes the plug-in with the host's services and registers its routes.
std::shared_ptr<GoogleDocsApiPlugin> make_google_docs_plugin(const vaxo_core::HostServices& services);

}  // namespace vaxo_server_plugins::google_docs
