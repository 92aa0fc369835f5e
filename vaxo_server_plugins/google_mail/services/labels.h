#pragma once
// The Gmail label operations (users.labels) for one caller's account.
//
// Bodies are label resources keyed by Gmail's names ("name", "labelListVisibility",
// "messageListVisibility", "type", "color" with "backgroundColor" and "textColor"); their
// top-level null entries are dropped (a null inside "color" is sent as null).
#include <string>

#include "vaxo_core/json.h"
#include "vaxo_server_plugins/google_mail/services/base.h"

namespace vaxo_server_plugins::google_mail::services {

class GoogleMailLabelsService : public GoogleMailServiceBase {
 public:
  // Builds the Gmail client (see GoogleMailServiceBase); sends nothing.
  explicit GoogleMailLabelsService(const google::auth::GoogleCredentials& credentials);

  // users.labels.create: POST /users/me/labels; the created label.
  vaxo_core::Json create_labels(const vaxo_core::Json& params) const;
  // users.labels.update (the full update): PUT /users/me/labels/{label_id}; the updated label.
  // Throws vaxo_core::ValueError("No valid fields provided for update.") when no entry of
  // `params` has a value; nothing is sent then.
  vaxo_core::Json modify_labels(const std::string& label_id, const vaxo_core::Json& params) const;
  // users.labels.delete: DELETE /users/me/labels/{label_id}. Answers {"status": "success",
  // "message": "Label <label_id> deleted."} once Gmail has deleted it.
  vaxo_core::Json delete_label(const std::string& label_id) const;
  // users.labels.list: GET /users/me/labels, no paging; "labels" lists the account's labels.
  vaxo_core::Json list_labels() const;
  // users.labels.get: GET /users/me/labels/{label_id}; the label with its message and thread
  // counts.
  vaxo_core::Json get_label_details(const std::string& label_id) const;
};

}  // namespace vaxo_server_plugins::google_mail::services
