#pragma once
// The fixture of the pull-request job tests: the real jobs registered in a registry of the test,
// a task application on the in-process cache or on Redis under a prefix of the test (with an
// in-process worker when asked), the caller's stored credential, the jobs' cache keys, and a log
// capture of the search's logger.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fake_github.h"
#include "fake_pull_requests.h"
#include "support/forwarding_cache.h"
#include "support/log_capture.h"
#include "support/redis_keys.h"
#include "support/services.h"
#include "support/task_worker.h"
#include "vaxo_core/config_service.h"
#include "vaxo_core/crypto.h"
#include "vaxo_core/encryption.h"
#include "vaxo_core/in_process_cache.h"
#include "vaxo_core/logging.h"
#include "vaxo_core/redis.h"
#include "vaxo_core/redis_cache.h"
#include "vaxo_core/time_limit.h"
#include "vaxo_server_plugins/auth/bearer.h"
#include "vaxo_server_plugins/common/cache.h"
#include "vaxo_server_plugins/github/client/rest.h"
#include "vaxo_server_plugins/github/helper/jobs.h"
#include "vaxo_server_plugins/github/helper/pull_requests.h"
#include "vaxo_server_plugins/github/tasks/search_pull_requests_records.h"
#include "vaxo_tasks/worker.h"

namespace vaxo_test::github {

using namespace std::chrono_literals;
namespace common = vaxo_server_plugins::common;
namespace tasks = vaxo_server_plugins::github::tasks;
namespace helper = vaxo_server_plugins::github::helper;

inline const std::string kToken = "gh-token";

// octo/api with three pull requests on one page.
inline void serve_three(FakeGithub& github) {
  vaxo_test::github::serve_pull_request_pages(github.server, "octo/api", 1, 3, [](const std::string& repo, int n) {
    return vaxo_test::github::rest_pull_request(repo, n);
  });
}

// The host cache, except that the search's credential is never kept: a credential that has
// run out before its jobs read it.
class CredentialLosingCache : public vaxo_test::ForwardingCache {
 public:
  using ForwardingCache::ForwardingCache;
  void set(const std::string& key, const std::string& value, std::optional<long long> ttl) override {
    if (key.find("search_pr_auth") == std::string::npos) inner_->set(key, value, ttl);
  }
};

class GithubPullRequestJobsFixture : public ::testing::Test {
 protected:
  // `redis`: cache and queue on Redis under a prefix of this test (skipped without Redis);
  // otherwise the in-process cache and no queue.
  void start(bool redis) {
    vaxo_tasks::TaskQueueOptions options;
    options.wait_seconds = 30;
    options.ping_timeout_seconds = 0.3;
    auto made = vaxo_test::make_test_task_app(redis, "prs-jobs", registry_, options);
    if (!made) GTEST_SKIP() << "Redis not started (run scripts/test)";
    cache_ = made->cache;
    app_ = made->app;
    redis_url_ = made->redis_url;
    prefix_ = made->prefix;
    tasks::register_search_pull_requests_tasks(registry_);
    vaxo_tasks::set_current_app(app_);
  }

  void start_worker() {
    worker_ = vaxo_test::start_worker(*app_, 3);
  }

  void TearDown() override {
    worker_.reset();  // stops and joins
    vaxo_tasks::set_current_app(nullptr);
    if (!prefix_.empty()) vaxo_test::delete_redis_keys(redis_url_, prefix_);
  }

  std::string digest() const { return vaxo_core::sha512_hex(kToken); }
  std::string auth_key() const {
    return vaxo_core::CacheService::build_key("github::pull_requests", "search_pr_auth", digest());
  }
  void store_credential() {
    helper::store_job_credential(*app_, *cache_, auth_key(), common::serialize_cache_data(kToken), 60);
  }
  // The fetch job run in this thread, as the in-request road runs it.
  Json fetch(const std::string& repository, const Json& parameters, bool details = false) {
    const auto job = tasks::fetch_repo_pull_requests_data_signature({auth_key(), digest(), repository, parameters, details});
    return app_->run_inline(job.task, job.args);
  }
  std::string list_key(const std::string& repository, const Json& parameters) const {
    return tasks::create_search_pull_request_key(digest(), repository, parameters);
  }
  std::string details_key(const std::string& repository) const {
    return tasks::create_search_pull_request_project_details_key(digest(), repository);
  }
  // The cache keys under this test's prefix, without the prefix.
  std::set<std::string> redis_cache_keys(const std::string& cache_prefix) const {
    std::set<std::string> keys;
    for (const auto& key : vaxo_test::redis_keys(redis_url_, cache_prefix)) keys.insert(key.substr(cache_prefix.size()));
    return keys;
  }

  FakeGithub github_;
  vaxo_tasks::TaskRegistry registry_;
  std::shared_ptr<vaxo_core::CacheService> cache_;
  std::shared_ptr<vaxo_tasks::TaskApp> app_;
  std::unique_ptr<vaxo_tasks::Worker> worker_;
  std::string redis_url_, prefix_;
};

// What the pull-request jobs log, each line with its level.
struct LogCapture : vaxo_test::LogCapture {
  LogCapture() : vaxo_test::LogCapture("vaxo_server_plugins.github.tasks.search_pull_requests_task", "%l %v") {}
};


}  // namespace vaxo_test::github
