/*
 * Builds the Drive API client and upload address from a user's credentials, checks the parameters
 * that the services pass on, and walks page listings lazily. Both addresses are fixed at
 * construction, so a later change of settings does not reach an existing service. The iterator is
 * a small state machine: the first next() filters the parameters, and later calls reuse that map
 * with a new page token until the walk ends.
 */
#include "vaxo_server_plugins/google_drive/services/base.h"

#include <stdexcept>
#include <utility>

#include "vaxo_server_plugins/google/auth/auth.h"
#include "vaxo_server_plugins/google/constants.h"
#include "vaxo_server_plugins/google_drive/constant.h"

namespace vaxo_server_plugins::google_drive::services {
namespace {

google::GoogleApiClient drive_client(const google::auth::GoogleCredentials& credentials) {
  const auto& config = credentials.config();
  const auto google = config ? google::GoogleSettings::from_config(*config) : google::GoogleSettings{};
  const auto drive = config ? GoogleDriveSettings::from_config(*config) : GoogleDriveSettings{};
  return google::GoogleApiClient(credentials.get_credentials(), drive.api_base_url + kDriveApiPath,
                                 google.api_timeout);
}

std::string upload_url(const google::auth::GoogleCredentials& credentials) {
  const auto& config = credentials.config();
  const auto drive = config ? GoogleDriveSettings::from_config(*config) : GoogleDriveSettings{};
  return drive.upload_base_url + kDriveUploadPath;
}

}  // namespace

GoogleDriveServiceBase::GoogleDriveServiceBase(const google::auth::GoogleCredentials& credentials)
    : GoogleServiceBase(drive_client(credentials)), upload_base_url_(upload_url(credentials)) {}

vaxo_core::Json GoogleDriveServiceBase::filter_none_params(const vaxo_core::Json& params) {
  // Also reached from DrivePageIterator::next(), so a listing given a non-object map throws at its
  // first page, not when the iterator is made.
  if (!params.is_object()) throw std::invalid_argument("Drive parameters must be a JSON object");
  return GoogleServiceBase::filter_none_params(params);
}

std::string required_path_segment(const vaxo_core::Json& params, const char* name) {
  const auto it = params.find(name);
  if (it == params.end() || it->is_null()) {
    throw std::invalid_argument(std::string("Missing required parameter \"") + name + "\"");
  }
  // A number is refused, not converted: {"fileId": 12} throws, {"fileId": "12"} passes.
  if (!it->is_string()) throw std::invalid_argument(std::string("Parameter \"") + name + "\" must be text");
  return google::path_segment(it->get<std::string>());
}

DrivePageIterator::DrivePageIterator(google::GoogleApiClient client, std::string path, vaxo_core::Json params)
    : client_(std::move(client)), path_(std::move(path)), params_(std::move(params)) {}

std::optional<vaxo_core::Json> DrivePageIterator::next() {
  if (ended_) return std::nullopt;
  if (!started_) {
    // Filtering may throw, so started_ is set after it: a repeated call then throws again instead
    // of sending unfiltered parameters.
    params_ = GoogleDriveServiceBase::filter_none_params(params_);
    started_ = true;
  }
  vaxo_core::Json answer;
  try {
    answer = client_.get(path_, params_);
  } catch (...) {
    ended_ = true;
    throw;
  }
  if (answer.is_null() || (answer.is_object() && answer.empty())) {
    ended_ = true;
    return std::nullopt;
  }
  const auto token = answer.is_object() ? answer.find("nextPageToken") : answer.end();
  // An answer that is not an object cannot carry a token, so it is handed out as the last page.
  if (token == answer.end() || token->is_null()) {
    ended_ = true;
    return answer;
  }
  // A token sent before (the last one, or any earlier one of a cycle) would walk the same pages
  // again, for ever.
  const auto sent = params_.find("pageToken");
  // With answers naming tokens A, B, A, the third request sends B and gets A back; A is already in
  // the set, so the walk stops there.
  if (sent != params_.end()) sent_tokens_.insert(sent->dump());
  if (sent_tokens_.contains(token->dump())) {
    ended_ = true;
    throw google::GoogleApiError(502, "Google Drive answered the page token it was sent; the listing stops");
  }
  params_["pageToken"] = *token;
  return answer;
}

}  // namespace vaxo_server_plugins::google_drive::services
