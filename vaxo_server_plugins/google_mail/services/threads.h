#pragma once
// The Gmail thread operations (users.threads) for one caller's account.
//
// list_threads and thread_details take the whole call in one map: "userId" (the helpers put
// "me") and, for the read, "id" go into the path as encoded segments; the other non-null
// entries go out as query parameters ("labelIds", "maxResults", "pageToken", "q",
// "includeSpamTrash", "format", "metadataHeaders"). The caller's map is never changed.
#include <string>

#include "vaxo_core/json.h"
#include "vaxo_server_plugins/google_mail/services/base.h"

namespace vaxo_server_plugins::google_mail::services {

class GoogleMailThreadsService : public GoogleMailServiceBase {
 public:
  // Builds the Gmail client (see GoogleMailServiceBase); sends nothing.
  explicit GoogleMailThreadsService(const google::auth::GoogleCredentials& credentials);

  // users.threads.list: GET /users/{userId}/threads; one page. Throws std::invalid_argument
  // when the filtered map lacks "userId"; nothing is sent.
  vaxo_core::Json list_threads(const vaxo_core::Json& params) const;
  // users.threads.get: GET /users/{userId}/threads/{id}. Throws std::invalid_argument when the
  // filtered map lacks "userId" or "id"; nothing is sent.
  vaxo_core::Json thread_details(const vaxo_core::Json& params) const;
  // users.threads.modify: POST /users/me/threads/{thread_id}/modify with `params` as the body,
  // unchanged (null members included); the thread after the change.
  vaxo_core::Json modify_thread(const std::string& thread_id, const vaxo_core::Json& params) const;
};

}  // namespace vaxo_server_plugins::google_mail::services
