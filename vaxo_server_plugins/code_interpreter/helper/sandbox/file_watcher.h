#pragma once
// Which files a run created in the output directories a request names: each directory is made
// and watched recursively in the sandbox before the run; afterwards every watch is drained once
// and only creations are kept, as paths in the sandbox (directory + "/" + the event's name).
// A directory that cannot be watched, or a watch that cannot be drained, is logged and passed over.
//
// One cycle: reset_created_files, setup_monitoring, the run, process_events, get_created_files.
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vaxo_server_plugins/code_interpreter/helper/sandbox/e2b_client.h"

namespace vaxo_server_plugins::code_interpreter::helper::sandbox {

class E2BFileWatcher {
 public:
  // `sandbox` must outlive the watcher; the watcher never kills it.
  explicit E2BFileWatcher(const E2BSandboxClient& sandbox) : sandbox_(&sandbox) {}

  // Makes and watches each entry that is neither "" nor "/" (as given, nothing trimmed), in
  // order, the first `max_dirs` of them. Never throws for a directory that fails: it logs
  // "Could not set up watcher for ...". Answers how many entries were left unwatched for the cap.
  std::size_t setup_monitoring(const std::optional<std::vector<std::string>>& output_dirs,
                               std::size_t max_dirs = OutputLimits{}.max_output_dirs);
  // Waits FILE_WATCHER_POLL_INTERVAL_SECONDS once, then drains and stops every watch in order.
  void process_events();
  void reset_created_files() {
    created_files_.clear();
    seen_.clear();
  }
  // The recorded paths, each once, in the order first seen.
  std::vector<std::string> get_created_files() const { return created_files_; }

 private:
  void process_watcher_events(const std::string& watcher_id, const std::string& output_dir);

  const E2BSandboxClient* sandbox_;
  std::vector<std::string> created_files_;
  std::unordered_set<std::string> seen_;  // the paths in created_files_
  std::vector<std::pair<std::string, std::string>> watchers_with_dirs_;  // (watcher id, directory)
};

// `dir` + "/" + `name` with every "//" then replaced by "/" in one left-to-right pass.
std::string join_event_path(const std::string& dir, const std::string& name);

}  // namespace vaxo_server_plugins::code_interpreter::helper::sandbox
