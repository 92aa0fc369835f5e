// The per-pull-request steps of the commit collection job: the pull-request search query, the
// reading of one pull request, the listing of its commits, the author test and the commit
// records.
#include <functional>
#include <string_view>
#include <utility>

#include "vaxo_core/logging.h"
#include "vaxo_core/time_limit.h"
#include "vaxo_server_plugins/github/client/rest.h"
#include "vaxo_server_plugins/github/constant.h"
#include "vaxo_server_plugins/github/helper/connect.h"
#include "vaxo_server_plugins/github/tasks/get_all_pr_commits_task.h"

namespace vaxo_server_plugins::github::tasks::get_all_pr_commits_task_steps {

namespace {

const std::shared_ptr<spdlog::logger>& steps_logger() {
  static const auto l = vaxo_core::get_logger("vaxo_server_plugins.github.tasks.get_all_pr_commits_task");
  return l;
}

// The commit itself, which must be an object for any field to be read.
const Json& commit_object(const Json& raw) {
  if (!raw.is_object())
    throw std::invalid_argument(std::string("the commit is ") + raw.type_name() + ", not an object");
  return raw;
}

// The member `key` of `object` as an object: an absent member reads as an empty object; a
// member that is present but no object (null included) cannot be read.
const Json& object_member(const Json& object, const char* key) {
  static const Json empty = Json::object();
  const auto it = commit_object(object).find(key);
  if (it == object.end()) return empty;
  if (!it->is_object())
    throw std::invalid_argument(std::string("'") + key + "' is " + it->type_name() + ", not an object");
  return *it;
}

// The value under `key`; null when absent.
Json value_of(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? Json() : *it;
}

using Reader = Json (*)(const Json& raw, const std::string& repository);

Json read_git_author(const Json& raw, const char* key) {
  return value_of(object_member(object_member(raw, "commit"), "author"), key);
}

// The readers of the record's fields; "pr_number" and "pr_state" have none (the caller sets them).
Reader reader_of(std::string_view field) {
  if (field == "sha") return [](const Json& raw, const std::string&) { return value_of(commit_object(raw), "sha"); };
  if (field == "message")
    return [](const Json& raw, const std::string&) { return value_of(object_member(raw, "commit"), "message"); };
  if (field == "author_name") return [](const Json& raw, const std::string&) { return read_git_author(raw, "name"); };
  if (field == "author_email") return [](const Json& raw, const std::string&) { return read_git_author(raw, "email"); };
  if (field == "author_date") return [](const Json& raw, const std::string&) { return read_git_author(raw, "date"); };
  if (field == "html_url")
    return [](const Json& raw, const std::string&) { return value_of(commit_object(raw), "html_url"); };
  if (field == "repository") return [](const Json&, const std::string& repository) { return Json(repository); };
  return nullptr;
}

// The path of one pull request of the repository: "repos/{owner}/{name}/pulls/{number}".
std::string pull_request_path(const client::GithubRepository& repo, long long number, std::string_view tail = {}) {
  const std::string full_name = repo.full_name();
  const auto slash = full_name.find('/');
  if (slash == std::string::npos) throw std::invalid_argument("The repository has no full name \"owner/name\"");
  const std::string number_text = std::to_string(number);
  const std::string_view owner = std::string_view(full_name).substr(0, slash);
  const std::string_view name = std::string_view(full_name).substr(slash + 1);
  if (tail.empty()) return helper::github_path({"repos", owner, name, "pulls", number_text});
  return helper::github_path({"repos", owner, name, "pulls", number_text, tail});
}

}  // namespace

std::string _build_pr_search_query(const std::string& repository, const std::optional<std::string>& author,
                                   const std::optional<vaxo_core::DateTime>& since_date,
                                   const std::optional<vaxo_core::DateTime>& until_date) {
  std::string query = "repo:" + repository + " is:pr";
  if (author && !author->empty()) query += " author:" + *author;
  if (since_date) {
    const std::string since = vaxo_core::strftime(*since_date, GITHUB_DATE_FORMAT);
    if (until_date) {
      query += " created:" + since + ".." + vaxo_core::strftime(*until_date, GITHUB_DATE_FORMAT);
    } else {
      query += " created:>=" + since;
    }
  } else if (until_date) {
    query += " created:<=" + vaxo_core::strftime(*until_date, GITHUB_DATE_FORMAT);
  }
  return query;
}

long long _process_single_pr(const client::GithubRestClient& client, const client::GithubRepository& repo,
                             const Json& pr_issue, const std::string& pr_state, entities::CommitSearchContext& context,
                             long long commit_count) {
  try {
    const long long number = pr_issue.at("number").get<long long>();
    steps_logger()->debug("Processing {} PR #{} in {}", pr_state, number, context.repository);
    client.get_json(pull_request_path(repo, number));  // a pull request that cannot be read is skipped
    return _extract_pr_commits(client, repo, number, pr_state, context, commit_count);
  } catch (const vaxo_core::SoftTimeLimitExceeded&) {
    throw;
  } catch (const helper::WalkTooLargeError&) {
    throw;  // the run's byte budget is spent, not this pull request's
  } catch (const std::exception& error) {
    steps_logger()->error("Error processing PR: {}", error.what());
    return commit_count;
  }
}

long long _extract_pr_commits(const client::GithubRestClient& client, const client::GithubRepository& repo,
                              long long pr_number, const std::string& pr_state, entities::CommitSearchContext& context,
                              long long commit_count) {
  const std::optional<std::string>& author = context.filters.author;
  const bool by_author = author && !author->empty();
  try {
    client.for_each_item(pull_request_path(repo, pr_number, "commits"), Json::object(), [&](const Json& commit) {
      if (by_author && !_is_author_match(commit, *author)) return;
      const auto sha = commit.is_object() ? commit.find("sha") : commit.end();
      if (sha == commit.end() || !sha->is_string()) throw std::invalid_argument("GitHub listed a commit without a sha");
      const std::string& sha_text = sha->get_ref<const std::string&>();
      if (context.commit_sha_set.count(sha_text) != 0) return;
      Json record = _extract_commit_data(commit, context.repository, context.filters.fields);
      record["pr_number"] = pr_number;
      record["pr_state"] = pr_state;
      record["repository"] = context.repository;
      context.processed_commits.push_back(std::move(record));
      context.commit_sha_set.insert(sha_text);
      ++commit_count;
    });
  } catch (const vaxo_core::SoftTimeLimitExceeded&) {
    throw;
  } catch (const helper::WalkTooLargeError&) {
    throw;
  } catch (const std::exception& error) {
    steps_logger()->error("Error getting commits from PR #{}: {}", pr_number, error.what());
  }
  return commit_count;
}

bool _is_author_match(const Json& commit, const std::string& author) {
  if (!commit.is_object()) return false;
  // The linked GitHub account.
  if (const auto account = commit.find("author"); account != commit.end() && account->is_object()) {
    const auto login = account->find("login");
    if (login != account->end() && login->is_string() && login->get_ref<const std::string&>() == author) return true;
  }
  // The git author's name.
  const auto details = commit.find("commit");
  if (details == commit.end() || !details->is_object()) return false;
  const auto git_author = details->find("author");
  if (git_author == details->end() || !git_author->is_object()) return false;
  const auto name = git_author->find("name");
  return name != git_author->end() && name->is_string() && name->get_ref<const std::string&>() == author;
}

Json _extract_commit_data(const Json& commit_raw, const std::string& repository,
                          const std::optional<std::vector<std::string>>& fields) {
  static const std::vector<std::string> kAllFields = [] {
    std::vector<std::string> all;
    for (auto field : FIELDS) all.emplace_back(vaxo_model::enum_text(field));
    return all;
  }();
  const std::vector<std::string>& wanted = fields && !fields->empty() ? *fields : kAllFields;
  Json record = Json::object();
  for (const auto& field : wanted) {
    const Reader reader = reader_of(field);
    if (reader == nullptr) continue;
    try {
      Json value = reader(commit_raw, repository);
      if (!value.is_null()) record[field] = std::move(value);
    } catch (const std::exception& error) {
      spdlog::warn("Could not extract field {}: {}", field, error.what());
    }
  }
  return record;
}

}  // namespace vaxo_server_plugins::github::tasks::get_all_pr_commits_task_steps
