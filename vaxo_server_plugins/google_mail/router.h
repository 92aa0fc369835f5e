#pragma once
// The mail plug-in's route set: builds its six route groups on the plug-in's route table and
// chooses the Google credential of every request.
//
// Route groups (_init_routes), in this order:
//   drafts       routes/drafts.h        5 routes
//   labels       routes/labels.h        6 routes (the label statistics among them)
//   emails       routes/emails.h        7 routes
//   threads      routes/threads.h       3 routes
//   auto-reply   routes/auto_reply.h    2 routes
//   attachments  routes/attachments.h   POST /get_attachment (no MCP tool)
// "/userinfo" is not mounted here: the plug-in adds it with the base's route set.
//
// Credential of a request: google/router.h _get_auth_scheme, with the integrations of connector
// "google_mail": a master key gets the plug-in's default credential; any other caller the
// credential of its "google_mail" integration named in "x-vaxo-integration", or its default
// one. Integrations stored by other Google plug-ins are not used.
#include <string>

#include "vaxo_server_plugins/google/router.h"

namespace vaxo_server_plugins::google_mail {

class GoogleMailApiRoutes : public google::GoogleApiRoutes {
 public:
  using google::GoogleApiRoutes::GoogleApiRoutes;

  // "google_mail".
  std::string integration_name() const override;

 protected:
  void _init_routes() override;
};

}  // namespace vaxo_server_plugins::google_mail
