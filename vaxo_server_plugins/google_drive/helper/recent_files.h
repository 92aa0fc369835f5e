#pragma once
// Files the user modified or viewed during the 24 hours before the call, newest first.
#include <chrono>
#include <string>

#include "vaxo_core/json.h"

namespace vaxo_server_plugins::google_drive {
namespace services {
class GoogleDriveFileService;
}

namespace helper {

// Enum for timestamp fields used in Google Drive file metadata.
enum class TimestampField { MODIFIED_BY_ME_TIME, VIEWED_BY_ME_TIME };

// "modifiedByMeTime" / "viewedByMeTime": the file field and the "orderBy" key.
const char* timestamp_field_text(TimestampField field);

// `now` less 24 hours in UTC as Drive writes times: "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string get_yesterday_date(std::chrono::system_clock::time_point now);

// Two listings through list_files_iterate, each with {"orderBy": "<field> desc", "q":
// "trashed = false and mimeType != 'application/vnd.google-apps.folder'", "fields": "*"}: first
// by modifiedByMeTime, then by viewedByMeTime. Each keeps the files whose field (compared as
// text) is at or after the threshold and stops at the first that is not, fetching no further
// page. The two are merged by id (a file of both keeps its modified-listing place and takes its
// viewed-listing resource; viewed-only files follow) and sorted stably by the later of the two
// times, newest first. Answers a JSON array of the file resources; throws Drive's errors.
vaxo_core::Json recent_files(const services::GoogleDriveFileService& service);

}  // namespace helper
}  // namespace vaxo_server_plugins::google_drive
