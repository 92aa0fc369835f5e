#pragma once
// The road of the GitHub searches that hand their work to background jobs: the caller's
// credential kept encrypted in the host cache for the jobs as long as they run (one key per
// search), and one chord (a job per repository, then the merge) queued for a worker or run in
// the request.
//
//   auto& app = github_task_app();
//   JobCredential credential(app, cache, job_credential_key(GITHUB_ISSUES_CACHE_KEY, "search_issue_auth", digest),
//                            token, GITHUB_ISSUES_DEFAULT_TTL);
//   auto result = run_search_chord(app, group, merge, is_worker_available(app), waiting, credential);
//   if (!result) return processing_answer;   // queued, the caller does not wait
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vaxo_core/json.h"
#include "vaxo_server_plugins/background_task/job_credential.h"
#include "vaxo_tasks/task_app.h"

namespace vaxo_core {
class CacheService;
}

namespace vaxo_server_plugins::github::helper {

using vaxo_core::Json;

// The task application of this process, and the job credential kept encrypted in the host
// cache: the shared ones of background_task/job_credential.h.
inline vaxo_tasks::TaskApp& github_task_app() { return background_task::current_task_app(); }
using background_task::JobCredential;
using background_task::read_job_credential;
using background_task::store_job_credential;

// The key of one search's credential for its jobs: the family's key parts, the caller's token
// digest and a fresh id, so that the credential of one search is removed when its jobs end
// without taking that of another search of the same caller.
std::string job_credential_key(const std::string& family, const std::string& kind, const std::string& token_digest);

// Runs the chord, whose jobs read `credential`. With a worker it is queued with the credential's
// lease (the workers keep the credential while the jobs run and remove it after): a waiting
// caller gets the merge's value, waiting at most VAXO_TASK_WAIT_SECONDS
// (vaxo_tasks::TaskTimeoutError, 504, after that; a failed job raises
// vaxo_tasks::TaskFailedError with its message); a caller that does not wait gets none. Without
// a worker the members and then the merge run in this thread, all of them within one soft time
// limit (past it TaskFailedError 504 "Soft time limit exceeded (N s)"), the credential written
// again before each run, and the merge's value is answered; the first failure raises
// TaskFailedError with its message. With `places` (a search naming a repository many times runs
// its job once) the merge takes its inputs from there (vaxo_tasks::ChordPlaces).
std::optional<Json> run_search_chord(vaxo_tasks::TaskApp& app, const std::vector<vaxo_tasks::Signature>& group,
                                     const vaxo_tasks::Signature& merge, bool worker_available, bool waiting,
                                     JobCredential& credential, const vaxo_tasks::ChordPlaces& places = {});

// A merge's answer: its value, or the JSON text of it, unread (a caller that only hands it on
// never builds the value): the text a worker stored, or the text a merge in the request handed
// over (the issue search's merge writes its answer so).
struct MergeAnswer {
  Json value;
  std::optional<std::string> text;
  // The value, read from the text when that is what came (a malformed text:
  // ServiceUnavailableError, as a malformed stored result).
  Json take_value();
};

// run_search_chord, with the answer kept as its text where it came as text.
std::optional<MergeAnswer> run_search_chord_answer(vaxo_tasks::TaskApp& app,
                                                   const std::vector<vaxo_tasks::Signature>& group,
                                                   const vaxo_tasks::Signature& merge, bool worker_available,
                                                   bool waiting, JobCredential& credential,
                                                   const vaxo_tasks::ChordPlaces& places = {});

// The token a search stored for its jobs: the entry under `key`, decrypted and read back from
// its cache form (a text comes back as it was written). Throws what read_job_credential throws.
std::string read_job_token(vaxo_tasks::TaskApp& app, vaxo_core::CacheService& cache, const std::string& key);

// A repository entry the jobs left in the host cache, decoded; none when it is absent, empty or
// null. Throws what the cache throws.
std::optional<Json> read_search_entry(vaxo_core::CacheService& cache, const std::string& key);

// The "data" and "meta" of a merge job's answer. Throws vaxo_core::ValueError when the answer
// is no map.
std::pair<Json, Json> split_search_answer(Json answer);
// The same of a merge's answer, read when it came as text; none for none (queued, not waited for).
std::optional<std::pair<Json, Json>> split_search_answer(std::optional<MergeAnswer> answer);

}  // namespace vaxo_server_plugins::github::helper
