#include "vaxo_server_plugins/google_mail/helper/threads.h"

#include <optional>

#include "vaxo_server_plugins/google_mail/constants.h"
#include "vaxo_server_plugins/google_mail/helper/common.h"
#include "vaxo_server_plugins/google_mail/requests/threads.h"
#include "vaxo_server_plugins/google_mail/services/threads.h"

namespace vaxo_server_plugins::google_mail::helper {
namespace {

template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

Json list_threads(const requests::ListThreadsRequest& request, const services::GoogleMailThreadsService& service) {
  const Json params = {{"userId", kGmailUserId},
                       {"includeSpamTrash", or_null(request.include_spam_trash)},
                       {"labelIds", or_null(request.label_ids)},
                       {"maxResults", or_null(request.max_results)},
                       {"pageToken", or_null(request.page_token)},
                       {"q", or_null(request.query)}};
  return service.list_threads(params);
}

Json thread_details(const requests::GetThreadDetailsRequest& request,
                    const services::GoogleMailThreadsService& service) {
  const bool headers = request.metadata_headers && !request.metadata_headers->empty();
  const Json params = {{"userId", kGmailUserId},
                       {"id", request.thread_id.empty() ? Json(nullptr) : Json(request.thread_id)},
                       {"format", request.format ? requests::format_text(*request.format) : std::string("full")},
                       {"metadataHeaders", headers ? Json(*request.metadata_headers) : Json(nullptr)}};
  Json answer = service.thread_details(params);
  if (request.decode.value_or(false) && answer.is_object() && !answer.empty()) return decode_email_body(answer);
  return answer;
}

Json modify_thread(const requests::ModifyThreadLabelsRequest& request,
                   const services::GoogleMailThreadsService& service) {
  const Json body = {{"addLabelIds", or_null(request.add_labels)}, {"removeLabelIds", or_null(request.remove_labels)}};
  return service.modify_thread(request.thread_id, body);
}

}  // namespace vaxo_server_plugins::google_mail::helper
