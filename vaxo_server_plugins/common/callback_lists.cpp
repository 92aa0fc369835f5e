// The callback URL lists that operations keep in the host cache for their callers (callback.h).
#include <optional>
#include <stdexcept>

#include "vaxo_core/cache_service.h"
#include "vaxo_core/config_service.h"
#include "vaxo_core/logging.h"
#include "vaxo_model/errors.h"
#include "vaxo_server_plugins/common/callback.h"
#include "vaxo_server_plugins/utils/request.h"

namespace vaxo_server_plugins::common {
namespace {

// The key of `caller`'s list of the operation.
std::string caller_list_key(std::string_view cache_key, const std::string& caller) {
  if (caller.empty()) return generate_callback_cache_key(cache_key);
  return generate_callback_cache_key(vaxo_core::CacheService::build_key(std::string(cache_key), "caller", caller));
}

// The key of the list of callers that keep a list for the operation.
std::string callers_key(std::string_view cache_key) {
  std::string key = "CALLBACK_URL_CALLERS:";
  key.append(cache_key);
  return key;
}

// Reads a stored list through `read` (a plain read, or a read that also removes it); an
// unreadable list counts as none.
template <class Read>
std::vector<std::string> read_callback_urls(Read&& read) {
  try {
    auto value = read();
    auto urls = value ? parse_callback_urls(Json(*value)) : std::vector<std::string>{};
    detail::callback_logger()->debug("Retrieved {} callback URLs from cache", urls.size());
    return urls;
  } catch (const std::exception& e) {
    detail::callback_logger()->error("Failed to retrieve callback URLs from cache: {}", e.what());
    return {};
  }
}

[[noreturn]] void refuse_over_limit() {
  throw vaxo_model::ValidationError({vaxo_model::ErrorDetail{
      Json::array({"body", "callback_urls"}),
      "Value error, at most " + std::to_string(MAX_CALLBACK_URLS) +
          " callback URLs of one client can wait for the same result; this request would add more",
      "value_error"}});
}

}  // namespace

std::string generate_callback_cache_key(std::string_view cache_key) {
  std::string key = "CALLBACK_URLS:";
  key.append(cache_key);
  return key;
}

long long callback_urls_ttl(const vaxo_core::ConfigService& config) {
  long long ttl = config.get_int(std::string(CALLBACK_URLS_TTL_SETTING), DEFAULT_CALLBACK_URLS_TTL);
  return ttl > 0 ? ttl : DEFAULT_CALLBACK_URLS_TTL;
}

void save_callback_urls(vaxo_core::CacheService& cache_service, std::string_view cache_key,
                        const std::vector<std::string>& urls, long long ttl_seconds) {
  if (urls.empty()) {
    detail::callback_logger()->debug("No URLs provided to save");
    return;
  }
  std::vector<std::string> accepted;
  accepted.reserve(urls.size());
  for (const auto& url : urls) {
    if (utils::is_valid_callback_url(url))
      accepted.push_back(url);
    else
      detail::callback_logger()->warn("Ignoring a callback URL that is not an absolute http or https URL without user information");
  }
  if (accepted.empty()) return;
  const std::string& caller = current_callback_caller();
  const long long ttl = ttl_seconds > 0 ? ttl_seconds : DEFAULT_CALLBACK_URLS_TTL;
  std::optional<std::vector<std::string>> merged;
  try {
    merged = cache_service.merge_into_bounded_list(caller_list_key(cache_key, caller), accepted, MAX_CALLBACK_URLS, ttl);
    // Listed after the URLs are stored: a final step that takes the callers' list before this
    // leaves the new list for the next one.
    if (merged && !caller.empty()) cache_service.merge_into_list(callers_key(cache_key), {caller}, ttl);
  } catch (const std::exception& e) {
    detail::callback_logger()->error("Failed to save callback URLs to cache: {}", e.what());
    return;
  }
  if (!merged) refuse_over_limit();
  detail::callback_logger()->info("Successfully saved {} callback URLs to cache", merged->size());
}

std::vector<std::string> get_callback_urls(vaxo_core::CacheService& cache_service, std::string_view cache_key) {
  return read_callback_urls(
      [&] { return cache_service.get(caller_list_key(cache_key, current_callback_caller())); });
}

void delete_callback_urls(vaxo_core::CacheService& cache_service, std::string_view cache_key) {
  cache_service.delete_(caller_list_key(cache_key, current_callback_caller()));
  detail::callback_logger()->info("Successfully deleted callback URLs from cache");
}

WaitingCallbacks take_callback_urls(vaxo_core::CacheService& cache_service, std::string_view cache_key) {
  WaitingCallbacks waiting;
  std::vector<std::string> callers{""};  // the list kept without a caller, first
  try {
    if (auto listed = cache_service.get_and_delete(callers_key(cache_key))) {
      for (auto& caller : parse_callback_urls(Json(*listed))) {
        if (!caller.empty()) callers.push_back(std::move(caller));
      }
    }
  } catch (const std::exception& e) {
    detail::callback_logger()->error("Failed to retrieve callback URLs from cache: {}", e.what());
  }
  for (auto& caller : callers) {
    auto urls = read_callback_urls([&] { return cache_service.get_and_delete(caller_list_key(cache_key, caller)); });
    if (!urls.empty()) waiting.callers.push_back(CallerCallbackUrls{std::move(caller), std::move(urls)});
  }
  return waiting;
}

}  // namespace vaxo_server_plugins::common
