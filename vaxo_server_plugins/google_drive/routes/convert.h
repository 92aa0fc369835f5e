#pragma once
// The Drive Markdown conversion route:
//   POST /get_markdown_content   get_markdown_content   (MCP tool google_drive_get_markdown_content)
// Answers {"filename", "markdown"} of one Drive file (helper/convert_markdown.h), never
// filtered. Nothing is caught.
#include <memory>

#include "vaxo_server_plugins/google/router.h"
#include "vaxo_server_plugins/handler/router.h"

namespace vaxo_server_plugins::google_drive::routes {

class GoogleDriveConvertRoutes {
 public:
  // Registers the route on `router`.
  GoogleDriveConvertRoutes(const std::shared_ptr<handler::Router>& router,
                           const google::GetAuthScheme& get_auth_scheme);
};

}  // namespace vaxo_server_plugins::google_drive::routes
