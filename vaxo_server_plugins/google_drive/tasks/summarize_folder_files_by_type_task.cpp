#include "vaxo_server_plugins/google_drive/tasks/summarize_folder_files_by_type_task.h"

#include <exception>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vaxo_core/cache_service.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/logging.h"
#include "vaxo_core/time_limit.h"
#include "vaxo_http/errors.h"
#include "vaxo_server_plugins/background_task/arguments.h"
#include "vaxo_server_plugins/common/cache.h"
#include "vaxo_server_plugins/common/callback.h"
#include "vaxo_server_plugins/google/auth/auth.h"
#include "vaxo_server_plugins/google_drive/constant.h"
#include "vaxo_server_plugins/google_drive/constants/summarize_folder_files.h"
#include "vaxo_server_plugins/google_drive/helper/query.h"
#include "vaxo_server_plugins/google_drive/helper/summary_jobs.h"
#include "vaxo_server_plugins/google_drive/services/files.h"
#include "vaxo_server_plugins/google_drive/utils/file_type_mapping.h"
#include "vaxo_server_plugins/google_drive/utils/summarize_files.h"

namespace vaxo_server_plugins::google_drive::tasks {

namespace {

namespace folder_settings = constants::summarize_folder_files;

const std::shared_ptr<spdlog::logger>& folder_logger() {
  static const auto l =
      vaxo_core::get_logger("vaxo_server_plugins.google_drive.tasks.summarize_folder_files_by_type_task");
  return l;
}

bool has_urls(const Json& callback_urls) {
  return !callback_urls.is_null() && !common::parse_callback_urls(callback_urls).empty();
}

// On a worker the job makes its deliveries before it returns; run in the request (no worker),
// it hands them to the callback sender, so that no caller waits for a receiver.
common::CallbackOptions background_delivery() {
  common::CallbackOptions options;
  options.background = true;
  return options;
}

// The wrapped step of return_folder_summary: the job result and the URLs it goes to.
const auto& folder_summary_delivery() {
  static const auto wrapped = common::with_callbacks(
      [](const Json& summary, const std::string& folder_id, const Json& callback_urls) -> std::pair<Json, Json> {
        const bool deliver = has_urls(callback_urls);
        if (deliver) folder_logger()->info("Sending folder summary for folder ID: {}", folder_id);
        return {Json{{"folder_id", folder_id}, {"summary", summary}}, deliver ? callback_urls : Json::array()};
      },
      background_delivery());
  return wrapped;
}

Json listing_params(const std::string& folder_id) {
  return Json{{"q", "trashed = false and '" + helper::escape_query_value(folder_id) + "' in parents"},
              {"spaces", "drive"},
              {"pageSize", 100},
              {"fields", "nextPageToken, kind, incompleteSearch, files(id, mimeType)"}};
}

// Adds the counts of `sub` to `counts`, in sub's order.
void add_counts(Json& counts, const Json& sub) {
  for (const auto& [category, total] : sub.items()) {
    if (!total.is_number_integer()) throw vaxo_core::ValueError("A cached folder summary holds a count that is no integer");
    auto it = counts.find(category);
    if (it == counts.end()) {
      counts[category] = total.get<long long>();
    } else {
      *it = it->get<long long>() + total.get<long long>();
    }
  }
}

// The cached counts of one folder; none when the entry is absent or empty.
std::optional<Json> cached_counts(vaxo_core::CacheService& cache_service, const std::string& key) {
  const auto stored = cache_service.get(key);
  if (!stored || stored->empty()) return std::nullopt;
  Json counts = common::deserialize_cache_data(*stored);
  if (!counts.is_object()) throw vaxo_core::ValueError("A cached folder summary is no map of counts");
  return counts;
}

// One folder being walked: its listing, the page in hand and the counts so far.
struct Frame {
  std::string folder_id;
  services::DrivePageIterator pages;
  Json page = Json::array();
  std::size_t next_file = 0;
  Json counts = Json::object();
};

}  // namespace

Json return_folder_summary(const Json& summary, const std::string& folder_id, const Json& callback_urls) {
  return folder_summary_delivery()(summary, folder_id, callback_urls);
}

Json _process_folder_summary(const std::string& email, const std::string& folder_id,
                             vaxo_core::CacheService& cache_service,
                             const services::GoogleDriveFileService& file_service) {
  std::vector<Frame> stack;
  // The folders being walked, the current path: a folder that lists one of them (or itself) as
  // a child would lead round in a circle and is passed over. A folder met again elsewhere (it
  // has several parents) counts each time, from the entry its first walk wrote.
  std::unordered_set<std::string> on_path{folder_id};
  stack.push_back(Frame{folder_id, file_service.list_files_iterate(listing_params(folder_id))});
  try {
    while (true) {
      Frame& frame = stack.back();
      if (frame.next_file >= frame.page.size()) {
        if (auto page = frame.pages.next()) {
          auto files = page->find("files");
          frame.page = files == page->end() || files->is_null() ? Json::array() : std::move(*files);
          frame.next_file = 0;
          continue;
        }
        // The folder's tree is complete: cache its counts, then hand them to its parent.
        vaxo_core::check_soft_time_limit();
        cache_service.set(utils::get_summarize_files_cache_key(email, frame.folder_id),
                          common::serialize_cache_data(frame.counts),
                          folder_settings::GOOGLE_DRIVE_SUMMARIZE_FOLDER_TOTAL_FILES_CACHE_TTL);
        Json done = std::move(frame.counts);
        on_path.erase(frame.folder_id);
        stack.pop_back();
        if (stack.empty()) return done;
        add_counts(stack.back().counts, done);
        continue;
      }
      const Json& file = frame.page.at(frame.next_file++);
      const std::string& mime_type = file.at("mimeType").get_ref<const std::string&>();
      if (mime_type != kFolderMimeType) {
        const std::string category(utils::get_file_type_category(mime_type));
        auto it = frame.counts.find(category);
        if (it == frame.counts.end()) {
          frame.counts[category] = 1;
        } else {
          *it = it->get<long long>() + 1;
        }
        continue;
      }
      std::string subfolder_id = file.at("id").get<std::string>();
      if (on_path.contains(subfolder_id)) continue;
      if (auto cached = cached_counts(cache_service, utils::get_summarize_files_cache_key(email, subfolder_id))) {
        add_counts(frame.counts, *cached);
        continue;
      }
      auto pages = file_service.list_files_iterate(listing_params(subfolder_id));
      on_path.insert(subfolder_id);
      stack.push_back(Frame{std::move(subfolder_id), std::move(pages)});  // `frame` is not used after this
    }
  } catch (const std::exception& error) {
    folder_logger()->info("Error processing folder summary on folder ID {} and email {}: {}", stack.back().folder_id, email,
                          error.what());
    throw;
  }
}

Json summarize_folder_files_by_type_task(vaxo_tasks::TaskContext& ctx, const Json& args) {
  const std::string folder_id = background_task::required_text_argument(args, 0, "folder_id");
  const std::string email = background_task::required_text_argument(args, 1, "email");
  const Json* urls = background_task::job_argument(args, 2, "callback_urls");
  const Json callback_urls = urls == nullptr ? Json() : *urls;
  if (!ctx.app.cache_service) throw vaxo_core::ServiceUnavailableError("The task queue has no cache service");
  auto& cache_service = *ctx.app.cache_service;
  folder_logger()->info("Start processing folder files ID: {}", folder_id);
  const auto credential = helper::read_auth_scheme(ctx.app, cache_service, email);
  const services::GoogleDriveFileService file_service(*credential);
  Json summary;
  try {
    try {
      summary = _process_folder_summary(email, folder_id, cache_service, file_service);
    } catch (const vaxo_http::HttpError& error) {
      // A failed call that no status mapping took (no connection, a time-out): the job fails as
      // a gateway failure, not as an error of this server, and names no address.
      const vaxo_http::GatewayFailure failure = vaxo_http::gateway_failure(error);
      throw vaxo_core::VaxoException(failure.detail, failure.status);
    }
  } catch (const std::exception& error) {
    // The callers that wait for a delivery learn that this walk ended without a result.
    if (has_urls(callback_urls)) {
      folder_logger()->info("Sending folder summary error for folder ID: {}", folder_id);
      common::process_callbacks(callback_urls,
                                Json{{"folder_id", folder_id}, {"summary", Json::object()}, {"error", error.what()}},
                                background_delivery());
    }
    throw;
  }
  folder_logger()->info("Finish processing folder files ID: {}", folder_id);
  return return_folder_summary(summary, folder_id, callback_urls);
}

void register_summarize_folder_files_tasks(vaxo_tasks::TaskRegistry& registry) {
  registry.add(kSummarizeFolderFilesByTypeTaskName, summarize_folder_files_by_type_task,
               vaxo_tasks::RetryPolicy{
                   .max_retries = folder_settings::GOOGLE_DRIVE_SUMMARIZE_FOLDER_TASK_MAX_RETRY,
                   .default_retry_delay = folder_settings::GOOGLE_DRIVE_SUMMARIZE_FOLDER_CACHE_RETRY_DELAY_SECONDS});
}

}  // namespace vaxo_server_plugins::google_drive::tasks
