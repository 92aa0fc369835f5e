#include "vaxo_server_plugins/google_mail/services/drafts.h"

#include <utility>

#include "vaxo_server_plugins/google_mail/constants.h"

namespace vaxo_server_plugins::google_mail::services {

using vaxo_core::Json;

GoogleMailDraftsService::GoogleMailDraftsService(const google::auth::GoogleCredentials& credentials)
    : GoogleMailServiceBase(credentials), me(service) {}

Json GoogleMailDraftsService::create_draft(Json params) const {
  return send_body(service, "POST", me_path(kGmailDraftsPath), std::move(params));
}

Json GoogleMailDraftsService::get_draft(const Json& params) const {
  refuse_fixed_parameter(params, "userId");
  const std::string id = required_path_segment(params, "id");
  return service.get(me_path(kGmailDraftsPath) + "/" + id, without(params, {"id"}));
}

Json GoogleMailDraftsService::modify_draft(const std::string& id, Json params) const {
  return send_body(service, "PUT", me_path(kGmailDraftsPath) + "/" + google::path_segment(id), std::move(params));
}

Json GoogleMailDraftsService::list_drafts(const Json& params) const {
  const Json filtered = filter_none_params(params);
  refuse_fixed_parameter(filtered, "userId");
  return service.get(me_path(kGmailDraftsPath), filtered);
}

Json GoogleMailDraftsService::send_draft(const Json& params) const {
  return service.post(me_path(kGmailDraftsPath) + "/send", Json::object(), params);
}

}  // namespace vaxo_server_plugins::google_mail::services
