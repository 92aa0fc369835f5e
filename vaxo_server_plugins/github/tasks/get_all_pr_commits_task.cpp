#include "vaxo_server_plugins/github/tasks/get_all_pr_commits_task.h"

#include <stdexcept>

#include "vaxo_server_plugins/github/tasks/tasks.h"

namespace vaxo_server_plugins::github::tasks {

namespace {

const Json& element(const Json& args, std::size_t index, bool (Json::*is_kind)() const noexcept, const char* what) {
  if (!(args.at(index).*is_kind)()) {
    throw std::invalid_argument(std::string("The commit job's ") + what + " has the wrong kind");
  }
  return args.at(index);
}

void require_array(const Json& args, std::size_t size, const char* job) {
  if (!args.is_array() || args.size() != size) {
    throw std::invalid_argument(std::string("The ") + job + " job takes " + std::to_string(size) + " arguments");
  }
}

}  // namespace

Json PrCommitsTaskArgs::to_json() const { return Json::array({context_id, repository, filters.to_json()}); }

PrCommitsTaskArgs PrCommitsTaskArgs::from_json(const Json& args) {
  require_array(args, 3, "commit collection");
  return {element(args, 0, &Json::is_string, "context id").get<std::string>(),
          element(args, 1, &Json::is_string, "repository").get<std::string>(),
          entities::SearchFilters::from_json(args.at(2))};
}

Json ChordResultArgs::to_json() const {
  return Json::array({resolved_repos, filters.to_json(), summarize, timeout});
}

ChordResultArgs ChordResultArgs::from_json(const Json& args) {
  require_array(args, 4, "commit merge");
  ChordResultArgs parsed;
  for (const Json& repository : element(args, 0, &Json::is_array, "repository list")) {
    if (!repository.is_string()) throw std::invalid_argument("The commit job's repository list holds a non-text");
    parsed.resolved_repos.push_back(repository.get<std::string>());
  }
  parsed.filters = entities::SearchFilters::from_json(args.at(1));
  parsed.summarize = element(args, 2, &Json::is_boolean, "summarize flag").get<bool>();
  parsed.timeout = element(args, 3, &Json::is_number_integer, "time-out").get<int>();
  return parsed;
}

vaxo_tasks::Signature get_all_pr_commits_task_signature(const std::string& context_id, const std::string& repository,
                                                        const entities::SearchFilters& filters) {
  return vaxo_tasks::signature(kGetAllPrCommitsTaskName, PrCommitsTaskArgs{context_id, repository, filters}.to_json());
}

vaxo_tasks::Signature handle_chord_result_signature(const std::vector<std::string>& resolved_repos,
                                                    const entities::SearchFilters& filters, bool summarize,
                                                    int timeout) {
  return vaxo_tasks::signature(kHandleChordResultTaskName,
                               ChordResultArgs{resolved_repos, filters, summarize, timeout}.to_json());
}

}  // namespace vaxo_server_plugins::github::tasks

namespace vaxo_server_plugins::github::tasks {
void register_get_all_pr_commits_tasks(vaxo_tasks::TaskRegistry&) {}
}  // namespace vaxo_server_plugins::github::tasks
