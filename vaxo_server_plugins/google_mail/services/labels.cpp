#include "vaxo_server_plugins/google_mail/services/labels.h"

#include "vaxo_core/exceptions.h"
#include "vaxo_server_plugins/google_mail/constants.h"

namespace vaxo_server_plugins::google_mail::services {
namespace {

std::string label_path(const std::string& label_id) {
  return me_path(kGmailLabelsPath) + "/" + google::path_segment(label_id);
}

}  // namespace

using vaxo_core::Json;

GoogleMailLabelsService::GoogleMailLabelsService(const google::auth::GoogleCredentials& credentials)
    : GoogleMailServiceBase(credentials) {}

Json GoogleMailLabelsService::create_labels(const Json& params) const {
  return service.post(me_path(kGmailLabelsPath), Json::object(), filter_none_params(params));
}

Json GoogleMailLabelsService::modify_labels(const std::string& label_id, const Json& params) const {
  const Json body = filter_none_params(params);
  if (body.empty()) throw vaxo_core::ValueError("No valid fields provided for update.");
  return service.call("PUT", label_path(label_id), Json::object(), body);
}

Json GoogleMailLabelsService::delete_label(const std::string& label_id) const {
  service.call("DELETE", label_path(label_id), Json::object());
  return Json{{"status", "success"}, {"message", "Label " + label_id + " deleted."}};
}

Json GoogleMailLabelsService::list_labels() const { return service.get(me_path(kGmailLabelsPath)); }

Json GoogleMailLabelsService::get_label_details(const std::string& label_id) const {
  return service.get(label_path(label_id));
}

}  // namespace vaxo_server_plugins::google_mail::services
