#include "vaxo_server_plugins/code_interpreter/helper/sandbox/file_watcher.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <thread>

#include "vaxo_server_plugins/code_interpreter/constant.h"

namespace vaxo_server_plugins::code_interpreter::helper::sandbox {

std::string join_event_path(const std::string& dir, const std::string& name) {
  const std::string joined = dir + "/" + name;
  std::string out;
  out.reserve(joined.size());
  for (std::size_t i = 0; i < joined.size(); ++i) {
    out.push_back(joined[i]);
    if (joined[i] == '/' && i + 1 < joined.size() && joined[i + 1] == '/') ++i;
  }
  return out;
}

std::size_t E2BFileWatcher::setup_monitoring(const std::optional<std::vector<std::string>>& output_dirs,
                                             std::size_t max_dirs) {
  if (!output_dirs) return 0;
  std::vector<std::string> valid;
  for (const auto& dir : *output_dirs) {
    if (!dir.empty() && dir != "/") valid.push_back(dir);
  }
  if (valid.size() < output_dirs->size()) {
    spdlog::debug("Filtered out {} invalid directory path(s) (root or empty)", output_dirs->size() - valid.size());
  }
  // Every folder costs sandbox calls before and after the run: the cap bounds them.
  std::size_t left_out = 0;
  if (valid.size() > max_dirs) {
    left_out = valid.size() - max_dirs;
    valid.resize(max_dirs);
    spdlog::info("Watching the first {} output folder(s); {} more left unwatched", max_dirs, left_out);
  }
  for (const auto& dir : valid) {
    try {
      sandbox_->make_dir(dir);
      watchers_with_dirs_.emplace_back(sandbox_->create_watcher(dir, true), dir);
      spdlog::info("Set up file watcher for directory: {}", dir);
    } catch (const std::exception& e) {
      spdlog::info("Could not set up watcher for {}: {}", dir, e.what());
    }
  }
  return left_out;
}

void E2BFileWatcher::process_events() {
  std::this_thread::sleep_for(FILE_WATCHER_POLL_INTERVAL_SECONDS);
  for (const auto& [watcher_id, dir] : watchers_with_dirs_) {
    try {
      process_watcher_events(watcher_id, dir);
      sandbox_->remove_watcher(watcher_id);
    } catch (const std::exception& e) {
      spdlog::debug("Error processing watcher events: {}", e.what());
    }
  }
}

void E2BFileWatcher::process_watcher_events(const std::string& watcher_id, const std::string& output_dir) {
  for (const auto& event : sandbox_->get_watcher_events(watcher_id)) {
    spdlog::debug("Event: {} {}", event.type.value_or("None"), event.name.value_or("None"));
    if (!event.name || !event.type) continue;
    if (*event.type != kCreateEventType) continue;
    std::string path = join_event_path(output_dir, *event.name);
    spdlog::info("New file created: {}", path);
    if (seen_.insert(path).second) created_files_.push_back(std::move(path));
  }
}

}  // namespace vaxo_server_plugins::code_interpreter::helper::sandbox
