#include "vaxo_core/text.h"

#include "vaxo_json/parse.h"
#include "vaxo_server_plugins/common/callback.h"

#include <cmath>
#include <future>
#include <stdexcept>
#include <thread>

#include "vaxo_core/cache_service.h"
#include "vaxo_core/config_service.h"
#include "vaxo_core/logging.h"
#include "vaxo_http/client.h"
#include "vaxo_server_plugins/utils/request.h"

namespace vaxo_server_plugins::common {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = vaxo_core::get_logger("vaxo_server_plugins.common.callback");
  return l;
}

std::string text_form(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

const vaxo_http::Client& default_client() {
  static const vaxo_http::Client client;
  return client;
}

}  // namespace

std::vector<std::string> parse_callback_urls(const Json& callback_urls) {
  std::vector<std::string> urls;
  if (callback_urls.is_string()) {
    const auto& text = callback_urls.get_ref<const std::string&>();
    if (text.empty()) return urls;
    if (!vaxo_core::is_valid_utf8(text)) throw std::invalid_argument("'utf-8' codec can't decode the callback URLs");
    Json parsed = vaxo_json::parse_or_discarded(text);
    if (!parsed.is_discarded() && parsed.is_array()) {
      urls.reserve(parsed.size());
      for (const auto& item : parsed) urls.push_back(text_form(item));
    } else {
      urls.push_back(text);
    }
  } else if (callback_urls.is_array()) {
    urls.reserve(callback_urls.size());
    for (const auto& item : callback_urls) urls.push_back(text_form(item));
  }
  return urls;
}

Json prepare_callback_payload(const Json& result) {
  if (result.is_object()) return result;
  if (result.is_array()) return Json{{"data", result}};
  return Json{{"result", result}};
}

bool send_callback(const std::string& url, const Json& payload, const CallbackOptions& options) {
  const vaxo_http::Client& client = options.client ? *options.client : default_client();
  vaxo_http::Options http_options;
  http_options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(options.timeout);
  http_options.follow_redirects = false;
  std::optional<vaxo_http::Body> body;
  for (int attempt = 0; attempt < DEFAULT_MAX_RETRIES; ++attempt) {
    std::string error;
    try {
      if (!body) body = vaxo_http::Body::json(payload);
      auto response = client.post(url, *body, http_options);
      if (response.status >= 400 && response.status <= 599) response.raise_for_status();
      logger()->info("Successfully sent callback to {}", url);
      return true;
    } catch (const std::exception& e) {
      error = e.what();
    }
    double delay = DEFAULT_BASE_DELAY * std::pow(2.0, attempt);
    if (attempt < DEFAULT_MAX_RETRIES - 1) {
      logger()->warn("Callback to {} failed (attempt {}/{}): {}. Retrying in {}s", url, attempt + 1,
                     DEFAULT_MAX_RETRIES, error, vaxo_core::python_float_repr(delay));
      std::chrono::duration<double> wait(delay);
      if (options.sleep)
        options.sleep(wait);
      else
        std::this_thread::sleep_for(wait);
    } else {
      logger()->error("Callback to {} failed after {} attempts: {}", url, DEFAULT_MAX_RETRIES, error);
    }
  }
  return false;
}

void process_callbacks(const Json& callback_urls, const Json& result, const CallbackOptions& options) {
  const char* what = options.parallel ? "async" : "sync";
  try {
    auto urls = parse_callback_urls(callback_urls);
    if (urls.empty()) return;
    const Json payload = prepare_callback_payload(result);
    if (!options.parallel || urls.size() == 1) {
      for (const auto& url : urls) send_callback(url, payload, options);
      return;
    }
    std::vector<std::future<bool>> sends;
    sends.reserve(urls.size());
    for (const auto& url : urls) {
      try {
        sends.push_back(std::async(std::launch::async, [&payload, &options, url] {
          return send_callback(url, payload, options);
        }));
      } catch (const std::exception& e) {
        logger()->error("Error in async callback execution for {}: {}", url, e.what());
      }
    }
    for (auto& s : sends) {
      try {
        s.get();
      } catch (const std::exception& e) {
        logger()->error("Error in async callback execution: {}", e.what());
      }
    }
  } catch (const std::exception& e) {
    logger()->error("Error processing {} callbacks: {}", what, e.what());
  }
}

// ---- callback URL lists --------------------------------------------------------------------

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
    logger()->debug("No URLs provided to save");
    return;
  }
  try {
    std::vector<std::string> accepted;
    accepted.reserve(urls.size());
    for (const auto& url : urls) {
      if (utils::is_absolute_http_url(url))
        accepted.push_back(url);
      else
        logger()->warn("Ignoring a callback URL that is not an absolute http or https URL");
    }
    if (accepted.empty()) return;
    auto merged = cache_service.merge_into_list(generate_callback_cache_key(cache_key), accepted,
                                                ttl_seconds > 0 ? ttl_seconds : DEFAULT_CALLBACK_URLS_TTL);
    logger()->info("Successfully saved {} callback URLs to cache", merged.size());
  } catch (const std::exception& e) {
    logger()->error("Failed to save callback URLs to cache: {}", e.what());
  }
}

namespace {
// Reads a stored list through `read` (a plain read, or a read that also removes it); an
// unreadable list counts as none.
template <class Read>
std::vector<std::string> read_callback_urls(Read&& read) {
  try {
    auto value = read();
    auto urls = value ? parse_callback_urls(Json(*value)) : std::vector<std::string>{};
    logger()->debug("Retrieved {} callback URLs from cache", urls.size());
    return urls;
  } catch (const std::exception& e) {
    logger()->error("Failed to retrieve callback URLs from cache: {}", e.what());
    return {};
  }
}
}  // namespace

std::vector<std::string> get_callback_urls(vaxo_core::CacheService& cache_service, std::string_view cache_key) {
  return read_callback_urls([&] { return cache_service.get(generate_callback_cache_key(cache_key)); });
}

void delete_callback_urls(vaxo_core::CacheService& cache_service, std::string_view cache_key) {
  cache_service.delete_(generate_callback_cache_key(cache_key));
  logger()->info("Successfully deleted callback URLs from cache");
}

std::vector<std::string> take_callback_urls(vaxo_core::CacheService& cache_service, std::string_view cache_key) {
  return read_callback_urls([&] { return cache_service.get_and_delete(generate_callback_cache_key(cache_key)); });
}

}  // namespace vaxo_server_plugins::common
