#include "vaxo_server_plugins/google_mail/router.h"

#include "vaxo_server_plugins/google_mail/constants.h"
#include "vaxo_server_plugins/google_mail/routes/attachments.h"
#include "vaxo_server_plugins/google_mail/routes/auto_reply.h"
#include "vaxo_server_plugins/google_mail/routes/drafts.h"
#include "vaxo_server_plugins/google_mail/routes/emails.h"
#include "vaxo_server_plugins/google_mail/routes/labels.h"
#include "vaxo_server_plugins/google_mail/routes/threads.h"

namespace vaxo_server_plugins::google_mail {

std::string GoogleMailApiRoutes::integration_name() const { return kGoogleMailPluginName; }

void GoogleMailApiRoutes::_init_routes() {
  // The groups register their handlers and are not kept: the handlers hold what they need.
  routes::GoogleMailDraftsRoutes(router, auth_scheme_function());
  routes::GoogleMailLabelsRoutes(router, auth_scheme_function(), cache);
  routes::GoogleMailEmailsRoutes(router, auth_scheme_function());
  routes::GoogleMailThreadsRoutes(router, auth_scheme_function());
  routes::GoogleMailAutoReplyRoutes(router, auth_scheme_function());
  routes::GoogleMailAttachmentsRoutes(router, auth_scheme_function());
}

}  // namespace vaxo_server_plugins::google_mail
