/*
 * Builds the failure a revoked family's result holds, with the same text that stops its running
 * jobs.
 */
#include "vaxo_tasks/revocation.h"

namespace vaxo_tasks {

std::string given_up_text(const std::string& family) {
  return "The background job " + family + " was given up by its caller";
}

TaskOutcome given_up_outcome(const std::string& family) {
  TaskOutcome o;
  o.state = TaskState::Failure;
  o.error = given_up_text(family);
  o.status_code = 504;
  return o;
}

}  // namespace vaxo_tasks
