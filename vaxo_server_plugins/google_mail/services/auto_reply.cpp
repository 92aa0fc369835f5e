/*
 * Reads and writes the vacation settings by passing both calls to a settings resource built on the
 * base class's client.
 */
#include "vaxo_server_plugins/google_mail/services/auto_reply.h"

namespace vaxo_server_plugins::google_mail::services {

// The base is initialised first, so `service` is ready when the settings resource takes it.
GoogleMailAutoReplyService::GoogleMailAutoReplyService(const google::auth::GoogleCredentials& credentials)
    : GoogleMailServiceBase(credentials), auto_reply_service(service) {}

vaxo_core::Json GoogleMailAutoReplyService::get_auto_reply() const { return auto_reply_service.get_vacation(); }

vaxo_core::Json GoogleMailAutoReplyService::set_auto_reply(const vaxo_core::Json& params) const {
  return auto_reply_service.update_vacation(filter_none_params(params));
}

}  // namespace vaxo_server_plugins::google_mail::services
