#pragma once
// Tasks that the queue tests run, both in the test worker program and in the test process.
#include "vaxo_tasks/task_app.h"

namespace vaxo_tasks_test {

// test.echo      {"value", "sleep_ms"?, "mark_file"?} -> {"value", "pid"}; appends "<pid>\n" to
//                mark_file when it starts
// test.flaky     {"fail_times"} -> {"attempts"}; asks for a retry while fewer than fail_times
//                retries were made (at most 3 retries, 50 ms apart)
// test.fail      {"message", "unavailable"?} -> fails with NotFoundException(message), or with
//                vaxo_core::InfrastructureError(message) when "unavailable"
// test.sum       [results, {"mark_file"?}] -> {"sum", "values", "pids"}; results are echo results
//                or numbers; appends "merge\n" to mark_file
// test.sum_each [null, ...] -> the members' results one at a time (members_one_by_one), read as
//                test.sum reads them; hands over {"sum", "values", "forms"} as text, "forms" saying
//                how each member came ("text", "checked text" or "value")
// test.text      {"bytes", "room"?} -> hands over {"value": "abc..."} of `bytes` bytes as text, with
//                spare room for the stored record unless "room" is false
// test.stuck     {"sleep_ms", "mark_file"?} -> {"value": "late"}; sleeps without checking its
//                limits (soft 0.2 s, hard 0.4 s); appends "<pid>\n" to mark_file when it starts
//                and "end\n" when it ends
// test.items     {"items", "item_ms", "mark_file"?} -> {"done"}; checks the soft limit before each
//                item inside a guard that swallows every error, then once more at the end (3
//                retries); appends "item\n" to mark_file after each item
// test.abort     {"mark_file"} -> appends "<pid>\n" to mark_file, then aborts its process
// test.services  {"key", "value", "setting"} -> {"cached", "setting"}: writes and reads the key
//                through the app's cache service and reads the setting through its config service
// test.lease     {"key", "sleep_ms"?, "fail"?} -> {"value": the entry}: reads the key through the
//                app's cache service (absent: fails "The lease entry is gone") as a job reads its
//                credential, then sleeps; with "fail" it fails after that
// test.calls     {"url", "calls", "gap_ms", "mark_file"?} -> {"calls"}: GETs the URL `calls` times,
//                `gap_ms` apart, as a search calls GitHub (a stop ends it at the next call or
//                during one); appends "<pid>\n" to mark_file when it starts
void register_test_tasks(vaxo_tasks::TaskRegistry& registry);

}  // namespace vaxo_tasks_test
