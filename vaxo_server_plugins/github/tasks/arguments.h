#pragma once
// Reading a GitHub job's arguments: the shared readers of background_task/arguments.h.
#include "vaxo_server_plugins/background_task/arguments.h"

namespace vaxo_server_plugins::github::tasks {

using background_task::flag_argument;
using background_task::job_argument;
using background_task::required_job_argument;
using background_task::required_text_argument;
using background_task::text_list_argument;

}  // namespace vaxo_server_plugins::github::tasks
