#include "vaxo_server_plugins/google_mail/tasks/label_stats_task.h"

#include <exception>
#include <memory>

#include "vaxo_core/cache_service.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/logging.h"
#include "vaxo_json/object_builder.h"
#include "vaxo_server_plugins/background_task/arguments.h"
#include "vaxo_server_plugins/background_task/job_credential.h"
#include "vaxo_server_plugins/common/cache.h"
#include "vaxo_server_plugins/google/auth/auth.h"
#include "vaxo_server_plugins/google_mail/constants.h"
#include "vaxo_server_plugins/google_mail/services/labels.h"
#include "vaxo_tasks/task_app.h"

namespace vaxo_server_plugins::google_mail::tasks {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = vaxo_core::get_logger("vaxo_server_plugins.google_mail.tasks.label_stats_task");
  return l;
}

std::string with_email(std::string_view format, std::string_view email) {
  const auto at = format.find("{}");
  std::string key(format.substr(0, at));
  key += email;
  key += format.substr(at + 2);
  return key;
}

// Member `key` of a map when it is text, else "".
std::string text_of(const Json& map, const char* key) {
  if (!map.is_object()) return {};
  const auto it = map.find(key);
  return it != map.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Member `key` of a map when it is a whole number, else 0.
long long count_of(const Json& map, const char* key) {
  if (!map.is_object()) return 0;
  const auto it = map.find(key);
  return it != map.end() && it->is_number_integer() ? it->get<long long>() : 0;
}

// One label's record: its list entry and its details.
Json label_record(const Json& entry, const Json& details) {
  const long long messages_total = count_of(details, "messagesTotal");
  const long long messages_unread = count_of(details, "messagesUnread");
  const long long threads_total = count_of(details, "threadsTotal");
  const long long threads_unread = count_of(details, "threadsUnread");
  static const Json no_colour = Json::object();
  const auto colour = details.is_object() ? details.find("color") : details.end();
  const Json& colours = details.is_object() && colour != details.end() ? *colour : no_colour;
  return Json{{"id", text_of(entry, "id")},
              {"name", text_of(details, "name")},
              {"type", text_of(details, "type")},
              {"label_list_visibility", text_of(details, "labelListVisibility")},
              {"message_list_visibility", text_of(details, "messageListVisibility")},
              {"messages_total", messages_total},
              {"messages_unread", messages_unread},
              {"messages_read", messages_total - messages_unread},
              {"threads_total", threads_total},
              {"threads_unread", threads_unread},
              {"threads_read", threads_total - threads_unread},
              {"bg_color", text_of(colours, "backgroundColor")},
              {"text_color", text_of(colours, "textColor")}};
}

}  // namespace

std::string get_label_stats_cache_key(std::string_view email) { return with_email(GMAIL_LABEL_STATS_CACHE_KEY, email); }

std::string get_label_stats_auth_key(std::string_view email) {
  return with_email(GMAIL_LABEL_STATS_AUTH_KEY_FORMAT, email);
}

Json compute_label_stats_task(vaxo_tasks::TaskContext& ctx, const Json& args) {
  const std::string email = background_task::required_text_argument(args, 0, "email");
  if (!ctx.app.cache_service) throw vaxo_core::ServiceUnavailableError("The task queue has no cache service");
  if (!ctx.app.config_service) throw vaxo_core::ServiceUnavailableError("The task queue has no configuration service");
  auto& cache_service = *ctx.app.cache_service;
  const std::string result_key = get_label_stats_cache_key(email);
  const std::string auth_key = get_label_stats_auth_key(email);
  try {
    const std::string credential_json = background_task::read_job_credential(ctx.app, cache_service, auth_key);
    const auto credentials = google::auth::GoogleCredentials::from_json(credential_json, ctx.app.config_service);
    const services::GoogleMailLabelsService labels_service(*credentials);
    const Json listed = labels_service.list_labels();
    const auto labels = listed.is_object() ? listed.find("labels") : listed.end();
    vaxo_json::ObjectBuilder by_position;
    if (listed.is_object() && labels != listed.end() && labels->is_array()) {
      std::size_t position = 0;
      for (const Json& entry : *labels) {
        ctx.check_soft_time_limit();
        const Json details = labels_service.get_label_details(text_of(entry, "id"));
        by_position.set(std::to_string(position++), label_record(entry, details));
      }
    }
    Json summary = by_position.take();
    cache_service.set(result_key, common::serialize_cache_data(summary), GMAIL_LABEL_STATS_CACHE_TTL);
    return Json::array({std::move(summary), nullptr});
  } catch (const std::exception& error) {
    const std::string message = std::string("Failed to compute label stats: ") + error.what();
    logger()->info("[Label Stats Task] {}", message);
    return Json::array({nullptr, message});
  }
}

void register_label_stats_task(vaxo_tasks::TaskRegistry& registry) {
  registry.add(kComputeLabelStatsTaskName, compute_label_stats_task, vaxo_tasks::RetryPolicy{});
}

}  // namespace vaxo_server_plugins::google_mail::tasks
