#pragma once
// A host cache that records the job credentials written to it (keys holding a given text), so
// that a test can read what was stored and see that a search's credential is gone once the
// search has ended.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "support/forwarding_cache.h"

namespace vaxo_test::github {

class CredentialWatchingCache : public vaxo_test::ForwardingCache {
 public:
  // `marker`: the text every credential key of the family holds ("auth:", "search_pr_auth").
  CredentialWatchingCache(std::shared_ptr<vaxo_core::CacheService> inner, std::string marker)
      : ForwardingCache(std::move(inner)), marker_(std::move(marker)) {}

  void set(const std::string& key, const std::string& value, std::optional<long long> ttl) override {
    if (key.find(marker_) != std::string::npos) {
      std::lock_guard lock(mutex_);
      written_[key] = value;
    }
    ForwardingCache::set(key, value, ttl);
  }

  // Every credential key written so far, with the last value written under it.
  std::map<std::string, std::string> written() {
    std::lock_guard lock(mutex_);
    return written_;
  }

  // The credential keys written so far that still hold an entry, after waiting up to 5 s for them
  // to go (a worker removes a family's credential right after recording its outcome).
  std::set<std::string> left() {
    const auto keys = written();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      std::set<std::string> there;
      for (const auto& [key, value] : keys)
        if (inner_->get(key)) there.insert(key);
      if (there.empty() || std::chrono::steady_clock::now() > deadline) return there;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  std::string marker_;
  std::mutex mutex_;
  std::map<std::string, std::string> written_;
};

}  // namespace vaxo_test::github
