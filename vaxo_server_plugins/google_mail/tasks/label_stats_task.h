#pragma once
// The label statistics job: for one account (named by its e-mail address), the message and
// thread counts of every Gmail label, read with one users.labels.list and one users.labels.get
// per label, cached for GMAIL_LABEL_STATS_CACHE_TTL seconds.
//
// Summary: {"0": record, "1": record, ...} by position in Gmail's label list; each record has
// "id", "name", "type", "label_list_visibility", "message_list_visibility", "messages_total",
// "messages_unread", "messages_read", "threads_total", "threads_unread", "threads_read",
// "bg_color", "text_color" (missing texts "", missing counts 0).
//
// The job takes the address only; the credential comes from the entry the request stored
// encrypted under get_label_stats_auth_key(email). It answers [summary, null] after storing the
// summary under get_label_stats_cache_key(email), or [null, "Failed to compute label stats: " +
// the error's text] when anything from reading the credential on fails (logged at info level,
// nothing stored).
#include <string>
#include <string_view>

#include "vaxo_core/json.h"

namespace vaxo_tasks {
class TaskContext;
class TaskRegistry;
}  // namespace vaxo_tasks

namespace vaxo_server_plugins::google_mail::tasks {

using vaxo_core::Json;

// Registered name of the job.
inline constexpr const char* kComputeLabelStatsTaskName =
    "vaxo_server_plugins.google_mail.tasks.label_stats_task.compute_label_stats_task";

// GMAIL_LABEL_STATS_CACHE_KEY / GMAIL_LABEL_STATS_AUTH_KEY_FORMAT with the address in place of
// "{}", unchanged.
std::string get_label_stats_cache_key(std::string_view email);
std::string get_label_stats_auth_key(std::string_view email);

// The job: argument `email` (a list [email] or {"email": ...}). Throws std::invalid_argument for
// arguments that do not fit and vaxo_core::ServiceUnavailableError when the task application has
// no cache or configuration service; every later failure is answered as the failure pair.
Json compute_label_stats_task(vaxo_tasks::TaskContext& ctx, const Json& args);

// Registers the job under kComputeLabelStatsTaskName: no retries, no time limit of its own.
void register_label_stats_task(vaxo_tasks::TaskRegistry& registry);

}  // namespace vaxo_server_plugins::google_mail::tasks
