#pragma once
// Giving a job family up: the outcome a revoked family reads as.
//
// A revocation (TaskApp::revoke, and a waiting request that gives up) deletes the family's
// waiter mark, records its result as given up, marks it revoked, unregisters its lease and bars
// a chord's merge (RedisBroker::revoke); then the lease's entry is removed from the host cache.
// When Redis cannot take it, nothing is kept for later: a waited family's mark, no longer
// renewed, runs out by itself (waiter_marks.h), and the request answers once it has.
#include <string>

#include "vaxo_tasks/task_app.h"

namespace vaxo_tasks {

// "The background job <family> was given up by its caller": the error of a revoked family's
// result and of the stop of its running jobs.
std::string given_up_text(const std::string& family);
// The failed outcome (504) a revoked family's result holds.
TaskOutcome given_up_outcome(const std::string& family);

}  // namespace vaxo_tasks
