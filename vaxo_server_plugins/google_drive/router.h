#pragma once
// The Drive plug-in's route set: builds its four route groups on the plug-in's route table and
// chooses the Google credential of every request.
//
// Route groups (_init_routes), in this order:
//   files        routes/files.h         11 routes (the two summaries among them)
//   permissions  routes/permissions.h   5 routes
//   download     routes/download.h      POST /download_file (no MCP tool)
//   convert      routes/convert.h       POST /get_markdown_content
// The base's POST "/userinfo" is not mounted.
//
// Credential of a request: google/router.h _get_auth_scheme, with the integrations of connector
// "google_drive": a master key gets the plug-in's default credential; any other caller the
// credential of its "google_drive" integration named in "x-vaxo-integration", or its default
// one. Integrations stored by other Google plug-ins are not used.
#include <string>

#include "vaxo_server_plugins/google/router.h"

namespace vaxo_server_plugins::google_drive {

class GoogleDriveApiRoutes : public google::GoogleApiRoutes {
 public:
  using google::GoogleApiRoutes::GoogleApiRoutes;

  // "google_drive".
  std::string integration_name() const override;

 protected:
  void _init_routes() override;
};

}  // namespace vaxo_server_plugins::google_drive
