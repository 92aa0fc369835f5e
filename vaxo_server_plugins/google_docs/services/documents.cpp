#include "vaxo_server_plugins/google_docs/services/documents.h"

#include <optional>
#include <stdexcept>
#include <string>

#include "vaxo_server_plugins/google/auth/auth.h"
#include "vaxo_server_plugins/google_docs/constant.h"

namespace vaxo_server_plugins::google_docs::services {

using vaxo_core::Json;

namespace {

// The non-null entries of `params` split into the document path, the body and the query.
struct DocsCall {
  std::string path = kDocumentsPath;
  std::optional<Json> body;
  Json query = Json::object();
};

DocsCall split(const Json& params, bool with_document, std::string_view suffix = {}) {
  DocsCall call;
  const Json kept = google::services::filter_none_params(params);
  if (with_document) {
    const auto id = kept.find("documentId");
    if (id == kept.end() || !id->is_string()) throw std::invalid_argument("documentId is required");
    call.path += "/" + google::path_segment(id->get_ref<const std::string&>());
    call.path += suffix;
  }
  for (auto it = kept.begin(); it != kept.end(); ++it) {
    if (it.key() == "body") {
      call.body = it.value();
    } else if (!(with_document && it.key() == "documentId")) {
      call.query[it.key()] = it.value();
    }
  }
  return call;
}

}  // namespace

GoogleDocsDocumentsService::GoogleDocsDocumentsService(const google::auth::GoogleCredentials& credentials)
    : GoogleDocsServiceBase(credentials) {}

Json GoogleDocsDocumentsService::create_document(const Json& params) const {
  DocsCall call = split(params, false);
  return service.call("POST", call.path, call.query, call.body.value_or(Json::object()));
}

Json GoogleDocsDocumentsService::get_document(const Json& params) const {
  DocsCall call = split(params, true);
  return service.call("GET", call.path, call.query, call.body);
}

Json GoogleDocsDocumentsService::batch_update_document(const Json& params) const {
  DocsCall call = split(params, true, ":batchUpdate");
  return service.call("POST", call.path, call.query, call.body.value_or(Json::object()));
}

}  // namespace vaxo_server_plugins::google_docs::services
