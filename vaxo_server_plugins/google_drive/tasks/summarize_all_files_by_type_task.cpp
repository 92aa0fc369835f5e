#include "vaxo_server_plugins/google_drive/tasks/summarize_all_files_by_type_task.h"

#include <deque>
#include <exception>

#include "vaxo_core/cache_service.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/logging.h"
#include "vaxo_core/time_limit.h"
#include "vaxo_http/errors.h"
#include "vaxo_server_plugins/background_task/arguments.h"
#include "vaxo_server_plugins/common/cache.h"
#include "vaxo_server_plugins/google/auth/auth.h"
#include "vaxo_server_plugins/google_drive/constants/summarize_all_files.h"
#include "vaxo_server_plugins/google_drive/helper/query.h"
#include "vaxo_server_plugins/google_drive/helper/summary_jobs.h"
#include "vaxo_server_plugins/google_drive/services/files.h"
#include "vaxo_server_plugins/google_drive/utils/file_type_mapping.h"
#include "vaxo_server_plugins/google_drive/utils/summarize_files.h"

namespace vaxo_server_plugins::google_drive::tasks {

namespace {

namespace settings = constants::summarize_all_files;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l =
      vaxo_core::get_logger("vaxo_server_plugins.google_drive.tasks.summarize_all_files_by_type_task");
  return l;
}

// The "files" list of a page answer; an answer without one lists nothing.
const Json& files_of(const Json& page) {
  static const Json none = Json::array();
  if (!page.is_object()) return none;
  const auto it = page.find("files");
  return it == page.end() || it->is_null() ? none : *it;
}

void add_one(Json& counts, std::string_view category) {
  const std::string key(category);
  auto it = counts.find(key);
  if (it == counts.end()) {
    counts[key] = 1;
  } else {
    *it = it->get<long long>() + 1;
  }
}

}  // namespace

Json summarize_all_files_by_type_task(vaxo_tasks::TaskContext& ctx, const Json& args) {
  const std::string email = background_task::required_text_argument(args, 0, "email");
  if (!ctx.app.cache_service) throw vaxo_core::ServiceUnavailableError("The task queue has no cache service");
  auto& cache_service = *ctx.app.cache_service;
  logger()->info("Start processing all files for email: {}", email);
  const auto credential = helper::read_auth_scheme(ctx.app, cache_service, email);
  const services::GoogleDriveFileService file_service(*credential);
  Json summary;
  try {
    summary = _process_all_files_summary(email, cache_service, file_service);
  } catch (const vaxo_http::HttpError& error) {
    // A failed call that no status mapping took: a gateway failure naming no address.
    const vaxo_http::GatewayFailure failure = vaxo_http::gateway_failure(error);
    throw vaxo_core::VaxoException(failure.detail, failure.status);
  }
  logger()->info("Finish processing all files for email: {}", email);
  return summary;
}

Json _process_all_files_summary(const std::string& email, vaxo_core::CacheService& cache_service,
                                const services::GoogleDriveFileService& file_service) {
  const std::string key = utils::get_summarize_all_files_cache_key(email);
  try {
    const auto my_drive_folders = _get_user_drive_folder_ids(file_service);
    const Json params = {{"q", "trashed = false and mimeType != 'application/vnd.google-apps.folder'"},
                         {"spaces", "drive"},
                         {"pageSize", 100},
                         {"fields", "nextPageToken, kind, incompleteSearch, files(mimeType, parents)"}};
    Json all = Json::object(), shared = Json::object(), mine = Json::object();
    auto pages = file_service.list_files_iterate(params);
    while (auto page = pages.next()) {
      for (const Json& file : files_of(*page)) {
        const std::string_view category =
            utils::get_file_type_category(file.at("mimeType").get_ref<const std::string&>());
        add_one(all, category);
        const auto parents = file.find("parents");
        const bool in_my_drive = parents != file.end() && parents->is_array() && !parents->empty() &&
                                 (*parents)[0].is_string() &&
                                 my_drive_folders.contains((*parents)[0].get_ref<const std::string&>());
        add_one(in_my_drive ? mine : shared, category);
      }
    }
    Json summary = {{"total_all_files", std::move(all)},
                    {"total_shared_with_me_files", std::move(shared)},
                    {"total_my_drive_files", std::move(mine)}};
    // A run past its soft limit must not store a count it may not have finished.
    vaxo_core::check_soft_time_limit();
    cache_service.set(key, common::serialize_cache_data(summary), settings::GOOGLE_DRIVE_SUMMARIZE_ALL_FILES_CACHE_TTL);
    return summary;
  } catch (const std::exception& error) {
    // A failed count is no result: the job fails with the error, and nothing is cached.
    logger()->info("Error processing all files summary for email {}: {}", email, error.what());
    throw;
  }
}

std::unordered_set<std::string> _get_user_drive_folder_ids(const services::GoogleDriveFileService& file_service) {
  std::unordered_set<std::string> folder_ids;
  const auto root = _get_root_folder_id(file_service);
  if (!root || root->empty()) return folder_ids;
  folder_ids.insert(*root);
  std::deque<std::string> queue{*root};
  while (!queue.empty()) {
    const std::string folder_id = std::move(queue.front());
    queue.pop_front();
    for (auto& child : _get_all_folders_children_ids(folder_id, file_service)) {
      // A folder met again (folders that list each other) is not walked again.
      if (folder_ids.insert(child).second) queue.push_back(std::move(child));
    }
  }
  return folder_ids;
}

std::optional<std::string> _get_root_folder_id(const services::GoogleDriveFileService& file_service) {
  const Json answer =
      file_service.list_files({{"q", "'root' in parents"}, {"spaces", "drive"}, {"fields", "files(parents)"}});
  const Json& files = files_of(answer);
  if (!files.is_array() || files.empty() || !files[0].is_object()) return std::nullopt;
  const auto parents = files[0].find("parents");
  if (parents == files[0].end() || !parents->is_array() || parents->empty() || !(*parents)[0].is_string()) {
    return std::nullopt;
  }
  return (*parents)[0].get<std::string>();
}

std::vector<std::string> _get_all_folders_children_ids(const std::string& parent_folder_id,
                                                       const services::GoogleDriveFileService& file_service) {
  const Json params = {{"q", "'" + helper::escape_query_value(parent_folder_id) +
                                 "' in parents and mimeType = 'application/vnd.google-apps.folder' and trashed = false"},
                       {"spaces", "drive"},
                       {"fields", "nextPageToken, kind, incompleteSearch, files(id)"}};
  std::vector<std::string> ids;
  auto pages = file_service.list_files_iterate(params);
  while (auto page = pages.next()) {
    for (const Json& folder : files_of(*page)) ids.push_back(folder.at("id").get<std::string>());
  }
  return ids;
}

void register_summarize_all_files_tasks(vaxo_tasks::TaskRegistry& registry) {
  registry.add(kSummarizeAllFilesByTypeTaskName, summarize_all_files_by_type_task,
               vaxo_tasks::RetryPolicy{
                   .max_retries = settings::GOOGLE_DRIVE_SUMMARIZE_ALL_FILES_TASK_MAX_RETRY,
                   .default_retry_delay = settings::GOOGLE_DRIVE_SUMMARIZE_ALL_FILES_CACHE_RETRY_DELAY_SECONDS});
}

}  // namespace vaxo_server_plugins::google_drive::tasks
