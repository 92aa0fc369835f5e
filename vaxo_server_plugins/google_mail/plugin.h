#pragma once
// Google Mail API plugin ("google_mail"): a Google account plug-in (google/plugin.h) whose routes
// work on the connected account's mailbox: send mail (attachments, signature, reply headers),
// list, read, relabel, trash, restore and delete messages, create, change, list, read and send
// drafts, manage labels and read per-label counts computed in the background, list, read and
// relabel threads, read and set the vacation auto-reply, and download an attachment. Every
// route but "/get_attachment" (a file download) is also an MCP tool "google_mail_<handler>".
//
// Settings: those of the Google base (google/constants.h: GOOGLE_CLIENT_ID,
// GOOGLE_CLIENT_SECRET, VAXO_API_URL, the OAuth endpoints, GOOGLE_OAUTH2_API_BASE_URL,
// GOOGLE_API_TIMEOUT_SECONDS) and GOOGLE_GMAIL_API_BASE_URL (constants.h); the label statistics
// also use VAXO_TASK_WAIT_SECONDS.
//
// Routes, in registration order: the seven integration routes of the base (common/plugin.h),
// then (router.h), all POST:
//   drafts (routes/drafts.h)           /create_draft /list_drafts /send_draft /get_draft
//                                      /modify_draft
//   labels (routes/labels.h)           /list_labels /total_email_perlabel /get_label_details
//                                      /create_labels /modify_labels /delete_labels
//   emails (routes/emails.h)           /send_email /list_emails /get_email_details
//                                      /modify_email /delete_email /trash_email /untrash_email
//   threads (routes/threads.h)         /list_threads /thread_details /modify_thread
//   auto-reply (routes/auto_reply.h)   /get_auto_reply /set_auto_reply
//   attachments (routes/attachments.h) /get_attachment (no MCP tool)
// then the Google base's POST "/userinfo", which reads the caller's "google" integration.
#include <memory>
#include <string>
#include <vector>

#include "vaxo_core/host.h"
#include "vaxo_server_plugins/google/plugin.h"

namespace vaxo_server_plugins::google_mail {

// Google Mail API plugin.
class GoogleMailApiPlugin : public google::GoogleApiPlugin {
 public:
  // Declared for the plug-in's OAuth2 states, which the integration helper keys as
  // "google_mail-cache-state-<state>" instead.
  static constexpr const char* CACHE_STATE_PREFIX = "google-mail-cache-state-";

  explicit GoogleMailApiPlugin(const vaxo_core::HostServices& services);

  std::string name() const override;
  std::string version() const override { return "0.1.0"; }
  std::string description() const override { return "Google Mail API plugin"; }
  // "openid", Google's full-access Gmail scope, userinfo.email and userinfo.profile, then
  // gmail.readonly, gmail.modify, gmail.send, gmail.compose and gmail.settings.basic.
  std::vector<std::string> scope() const override;

  // The mail route set, once setup() has run (`routes` holds the base's "/userinfo" set).
  const google::GoogleApiRoutes& mail_routes() const { return *mail_routes_; }

 protected:
  // Builds the mail route set (router.h), then the base's, which adds POST "/userinfo".
  void _set_routes() override;

 private:
  // Held for the mail routes' credential function, which refers to it.
  std::unique_ptr<google::GoogleApiRoutes> mail_routes_;
};

// Makes the plug-in with the host's services and registers its routes.
std::shared_ptr<GoogleMailApiPlugin> make_google_mail_plugin(const vaxo_core::HostServices& services);

}  // namespace vaxo_server_plugins::google_mail
