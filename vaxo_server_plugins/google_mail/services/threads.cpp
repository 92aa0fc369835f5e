#include "vaxo_server_plugins/google_mail/services/threads.h"

#include "vaxo_server_plugins/google_mail/constants.h"

namespace vaxo_server_plugins::google_mail::services {
namespace {

std::string threads_of(const vaxo_core::Json& params) {
  return "/users/" + required_path_segment(params, "userId") + kGmailThreadsPath;
}

}  // namespace

using vaxo_core::Json;

GoogleMailThreadsService::GoogleMailThreadsService(const google::auth::GoogleCredentials& credentials)
    : GoogleMailServiceBase(credentials) {}

Json GoogleMailThreadsService::list_threads(const Json& params) const {
  const Json filtered = filter_none_params(params);
  const std::string path = threads_of(filtered);
  return service.get(path, without(filtered, {"userId"}));
}

Json GoogleMailThreadsService::thread_details(const Json& params) const {
  const Json filtered = filter_none_params(params);
  const std::string path = threads_of(filtered) + "/" + required_path_segment(filtered, "id");
  return service.get(path, without(filtered, {"userId", "id"}));
}

Json GoogleMailThreadsService::modify_thread(const std::string& thread_id, const Json& params) const {
  return service.post(me_path(kGmailThreadsPath) + "/" + google::path_segment(thread_id) + "/modify",
                      Json::object(), params);
}

}  // namespace vaxo_server_plugins::google_mail::services
