#include "vaxo_server_plugins/google_drive/helper/recent_files.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

#include "vaxo_json/object_builder.h"
#include "vaxo_server_plugins/google_drive/services/files.h"

namespace vaxo_server_plugins::google_drive::helper {
namespace {

using vaxo_core::Json;

constexpr const char* kRecentFilesQuery = "trashed = false and mimeType != 'application/vnd.google-apps.folder'";

Json create_file_query_params(TimestampField order_by) {
  Json params = Json::object();
  params["orderBy"] = std::string(timestamp_field_text(order_by)) + " desc";
  params["q"] = kRecentFilesQuery;
  params["fields"] = "*";
  return params;
}

// The file's time text in `field`, "" when absent, null or not text.
std::string time_of(const Json& file, const char* field) {
  const auto it = file.find(field);
  if (it == file.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool is_file_timestamp_after(const Json& file, TimestampField field, const std::string& time) {
  const std::string value = time_of(file, timestamp_field_text(field));
  return !value.empty() && value >= time;
}

std::string sort_key(const Json& file) {
  const std::string m = time_of(file, "modifiedByMeTime");
  const std::string v = time_of(file, "viewedByMeTime");
  return std::max(m, v);
}

// Adds the files of one listing at or after `time` to `by_id` (a file met again keeps its first
// place and takes the new record). The listing is newest first by `field`, so the first older
// file ends it and no further page is fetched.
void add_files(const services::GoogleDriveFileService& service, TimestampField field, const std::string& time,
               vaxo_json::ObjectBuilder& by_id) {
  auto pages = service.list_files_iterate(create_file_query_params(field));
  while (auto page = pages.next()) {
    const auto files = page->find("files");
    if (files == page->end() || !files->is_array()) continue;
    for (const auto& file : *files) {
      if (!is_file_timestamp_after(file, field, time)) return;
      by_id.set(file.value("id", std::string()), file);
    }
  }
}

}  // namespace

const char* timestamp_field_text(TimestampField field) {
  return field == TimestampField::MODIFIED_BY_ME_TIME ? "modifiedByMeTime" : "viewedByMeTime";
}

std::string get_yesterday_date(std::chrono::system_clock::time_point now) {
  const auto then = std::chrono::time_point_cast<std::chrono::milliseconds>(now - std::chrono::hours(24));
  const auto seconds = std::chrono::floor<std::chrono::seconds>(then);
  const auto millis = (then - seconds).count();
  const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis));
  return text;
}

Json recent_files(const services::GoogleDriveFileService& service) {
  const std::string threshold = get_yesterday_date(std::chrono::system_clock::now());
  // The files of both listings by id, those modified first.
  vaxo_json::ObjectBuilder by_id;
  add_files(service, TimestampField::MODIFIED_BY_ME_TIME, threshold, by_id);
  add_files(service, TimestampField::VIEWED_BY_ME_TIME, threshold, by_id);
  Json merged = by_id.take();

  std::vector<Json> files;
  files.reserve(merged.size());
  for (auto& file : merged) files.push_back(std::move(file));
  std::stable_sort(files.begin(), files.end(),
                   [](const Json& a, const Json& b) { return sort_key(a) > sort_key(b); });
  Json out = Json::array();
  for (auto& file : files) out.push_back(std::move(file));
  return out;
}

}  // namespace vaxo_server_plugins::google_drive::helper
