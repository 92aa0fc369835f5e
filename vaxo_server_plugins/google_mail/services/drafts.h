#pragma once
// The Gmail draft operations (users.drafts) for one caller's account, with the account's
// profile (`me`) that the draft helpers read for the sender's address.
//
// Parameter maps are keyed by Gmail's own names ("id", "format", "includeSpamTrash",
// "maxResults", "pageToken", "q", "message", "raw"). Where an operation filters its map, only
// top-level null entries are dropped (a null inside "message" stays); the caller's map is never
// changed.
#include <string>

#include "vaxo_core/json.h"
#include "vaxo_server_plugins/google_mail/services/base.h"

namespace vaxo_server_plugins::google_mail::services {

class GoogleMailDraftsService : public GoogleMailServiceBase {
 public:
  // Builds the Gmail client (see GoogleMailServiceBase); sends nothing.
  explicit GoogleMailDraftsService(const google::auth::GoogleCredentials& credentials);

  // users of the account (get_profile()).
  const GmailUsersResource me;

  // users.drafts.create: POST /users/me/drafts with the filtered `params` as the body
  // ({"message": {"raw": ...}}); the new draft. Pass the map as a temporary (or moved) to spare
  // a copy of a large message.
  vaxo_core::Json create_draft(vaxo_core::Json params) const;
  // users.drafts.get: GET /users/me/drafts/{params.id} with the other entries (e.g. "format")
  // as query parameters; not filtered. Throws std::invalid_argument when `params` holds
  // "userId" or lacks "id" (see required_path_segment); nothing is sent.
  vaxo_core::Json get_draft(const vaxo_core::Json& params) const;
  // users.drafts.update: PUT /users/me/drafts/{id} with the filtered `params` as the body.
  vaxo_core::Json modify_draft(const std::string& id, vaxo_core::Json params) const;
  // users.drafts.list: GET /users/me/drafts with the filtered `params` as query parameters.
  // Throws std::invalid_argument when the filtered map holds "userId"; nothing is sent.
  vaxo_core::Json list_drafts(const vaxo_core::Json& params) const;
  // users.drafts.send: POST /users/me/drafts/send with `params` ({"id": ...}) as the body,
  // unchanged; the sent message.
  vaxo_core::Json send_draft(const vaxo_core::Json& params) const;
};

}  // namespace vaxo_server_plugins::google_mail::services
