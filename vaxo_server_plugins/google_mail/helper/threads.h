#pragma once
// The thread operations behind the thread routes: listing, reading (optionally with readable
// bodies) and relabelling whole conversations. Each takes the validated request record and a
// Gmail thread service built for the request, builds Gmail's parameter map (user id "me") and
// answers Gmail's JSON answer. Nothing is caught: Gmail's refusal reaches the caller as
// google::GoogleApiError.
#include "vaxo_core/json.h"

namespace vaxo_server_plugins::google_mail {
namespace requests {
struct ListThreadsRequest;
struct GetThreadDetailsRequest;
struct ModifyThreadLabelsRequest;
}  // namespace requests
namespace services {
class GoogleMailThreadsService;
}

namespace helper {

using vaxo_core::Json;

// users.threads.list with {"userId": "me", "includeSpamTrash", "labelIds", "maxResults",
// "pageToken", "q"}, each field copied as it is; the service leaves out the null ones only (an
// empty query is sent).
Json list_threads(const requests::ListThreadsRequest& request, const services::GoogleMailThreadsService& service);

// users.threads.get with {"userId": "me", "id": `thread_id` (left out when empty), "format":
// `format` ("full" when null), "metadataHeaders": `metadata_headers` (left out when null or
// empty)}. When `decode` is true and the answer is a non-empty map, answers
// decode_email_body of it. An empty `thread_id` is refused by the service
// (std::invalid_argument) before anything is sent.
Json thread_details(const requests::GetThreadDetailsRequest& request,
                    const services::GoogleMailThreadsService& service);

// users.threads.modify of `thread_id` with the body {"addLabelIds": `add_labels`,
// "removeLabelIds": `remove_labels`}, both always present (null when not given).
Json modify_thread(const requests::ModifyThreadLabelsRequest& request,
                   const services::GoogleMailThreadsService& service);

}  // namespace helper
}  // namespace vaxo_server_plugins::google_mail
