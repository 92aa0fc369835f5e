#pragma once
// Label routes, in registration order (all POST, all MCP tools):
//   /list_labels            list_labels         no body
//   /total_email_perlabel   label_stats         TotalEmailPerLabelRequest   answers (summary, meta)
//   /get_label_details      get_label_details   GetLabelDetailsRequest
//   /create_labels          create_labels       CreateLabelsRequest
//   /modify_labels          modify_labels       ModifyLabelsRequest
//   /delete_labels          delete_labels       DeleteLabelRequest
// The five plain handlers build a GoogleMailLabelsService on the request's credential and answer
// the label operation's result (helper/labels.h) unchanged; only "/modify_labels" turns every
// error of building the service or of the operation into a value error with the same text.
//
// The label statistics (handle_label_stats_request, helper/labels.h) answer:
//   job queued, not waited for (or the wait bound passed)   data {"is_processing": true}, meta null
//   summary (cached, computed in the request, or waited for) data the summary, meta null
//   the job failed                                          data null, meta {"error": text}
#include <memory>

#include "vaxo_core/cache_service.h"
#include "vaxo_server_plugins/google/router.h"
#include "vaxo_server_plugins/handler/router.h"

namespace vaxo_server_plugins::google_mail::routes {

class GoogleMailLabelsRoutes {
 public:
  // Registers the routes on `router`; the handlers keep `get_auth_scheme` and `cache`.
  GoogleMailLabelsRoutes(const std::shared_ptr<handler::Router>& router, const google::GetAuthScheme& get_auth_scheme,
                         std::shared_ptr<vaxo_core::CacheService> cache);

  // The host cache, where the label statistics live.
  const std::shared_ptr<vaxo_core::CacheService> cache;
};

}  // namespace vaxo_server_plugins::google_mail::routes
