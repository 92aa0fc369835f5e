/*
 * Registers the six label routes and shapes the answer of the label statistics. Three of them go
 * through a shared template, while listing, statistics and modifying are written out because they
 * differ in arguments, in the services they need or in error handling. Each handler resolves the
 * caller's credential first and builds its service from it for that one request. The cache is the
 * state that outlives a request: the statistics handler holds its own shared pointer to it.
 */
#include "vaxo_server_plugins/google_mail/routes/labels.h"

#include <exception>
#include <utility>

#include "vaxo_core/exceptions.h"
#include "vaxo_model/route.h"
#include "vaxo_server_plugins/google/auth/auth.h"
#include "vaxo_server_plugins/google/services/user_info.h"
#include "vaxo_server_plugins/google_mail/helper/common.h"
#include "vaxo_server_plugins/google_mail/helper/labels.h"
#include "vaxo_server_plugins/google_mail/requests/labels.h"
#include "vaxo_server_plugins/google_mail/routes/doc.h"
#include "vaxo_server_plugins/google_mail/services/labels.h"
#include "vaxo_server_plugins/handler/header.h"

namespace vaxo_server_plugins::google_mail::routes {

namespace {

using vaxo_core::Json;
using services::GoogleMailLabelsService;

// For routes that take a request record and need nothing beyond a labels service. Unlike the draft
// and message templates, this one declares no result record.
template <class Request, class Operation>
void label_route(const std::shared_ptr<handler::Router>& router, const char* path, const char* name,
                 const char* summary, const google::GetAuthScheme& get_auth_scheme, Operation operation) {
  router->post(path)(vaxo_model::route(
      name, handler_doc(summary), {"request", "http_headers"},
      [get_auth_scheme, operation](const Request& request, const handler::ExposedDefaultHeaders& http_headers) {
        const auto credentials = get_auth_scheme(http_headers);
        return operation(request, GoogleMailLabelsService(*credentials));
      }));
}

// The answer of the label statistics: the pending mark, the summary, or the job's error as meta.
std::pair<Json, Json> label_stats_answer(const std::optional<helper::LabelStatsResult>& result) {
  // An empty result means the numbers are not ready yet, which is not an error: the meta half
  // stays null and the caller can ask again.
  if (!result) return {Json{{"is_processing", true}}, nullptr};
  Json meta = nullptr;
  // An empty error text counts as no error, so meta stays null in that case; a text such as
  // "quota" gives {"error": "quota"}.
  if (result->error && !result->error->empty()) meta = Json{{"error", *result->error}};
  return {result->stats, std::move(meta)};
}

}  // namespace

// The parameter is emptied by the move into the member. The different spelling matters, because
// `cache` in the body then means the filled member.
GoogleMailLabelsRoutes::GoogleMailLabelsRoutes(const std::shared_ptr<handler::Router>& router,
                                               const google::GetAuthScheme& get_auth_scheme,
                                               std::shared_ptr<vaxo_core::CacheService> cache_)
    : cache(std::move(cache_)) {
  using namespace requests;
  // This route has no request argument, so the name list holds the headers alone and the false
  // flag drops the request line from the docs.
  router->post("/list_labels")(vaxo_model::route(
      "list_labels", handler_doc("List all labels in the user's mailbox.", {}, false), {"http_headers"},
      [get_auth_scheme](const handler::ExposedDefaultHeaders& http_headers) {
        const auto credentials = get_auth_scheme(http_headers);
        return helper::list_labels(GoogleMailLabelsService(*credentials));
      }));

  // The path and the published name differ here, so clients of the two see different names. The
  // capture copies the shared pointer instead of `this`, which keeps the cache alive even if the
  // routes object is destroyed. The handler dereferences it, so the constructor needs a non-null
  // cache.
  router->post("/total_email_perlabel")(vaxo_model::route(
      "label_stats", handler_doc("Get total emails per label with optional waiting."), {"request", "http_headers"},
      [get_auth_scheme, cache = cache](const TotalEmailPerLabelRequest& request,
                                       const handler::ExposedDefaultHeaders& http_headers) {
        const auto credentials = get_auth_scheme(http_headers);
        const google::services::GoogleUserInfoService user_info_service(*credentials);
        return label_stats_answer(
            helper::handle_label_stats_request(*credentials, user_info_service, *cache, request.waiting));
      }));

  label_route<GetLabelDetailsRequest>(
      router, "/get_label_details", "get_label_details", "Get label details by ID.", get_auth_scheme,
      [](const GetLabelDetailsRequest& r, const GoogleMailLabelsService& s) { return helper::get_label_details(r, s); });
  label_route<CreateLabelsRequest>(
      router, "/create_labels", "create_labels", "Create a new label.", get_auth_scheme,
      [](const CreateLabelsRequest& r, const GoogleMailLabelsService& s) { return helper::create_labels(r, s); });

  router->post("/modify_labels")(vaxo_model::route(
      "modify_labels", handler_doc("Modify an existing label."), {"request", "http_headers"},
      [get_auth_scheme](const ModifyLabelsRequest& request, const handler::ExposedDefaultHeaders& http_headers) {
        // Outside the try block, so a failure to resolve the credential leaves with its own type
        // and text.
        const auto credentials = get_auth_scheme(http_headers);
        try {
          // The service is built inside the try block, so errors from its construction are handled
          // like those of the operation.
          return helper::modify_labels(request, GoogleMailLabelsService(*credentials));
        } catch (const std::exception& e) {
          // Every failure of this route keeps its own text; Gmail's keep their status.
          helper::rethrow_with_text(e, e.what());
        }
      }));

  label_route<DeleteLabelRequest>(
      router, "/delete_labels", "delete_labels", "Delete a label by ID.", get_auth_scheme,
      [](const DeleteLabelRequest& r, const GoogleMailLabelsService& s) { return helper::delete_labels(r, s); });
}

}  // namespace vaxo_server_plugins::google_mail::routes
