#include "vaxo_server_plugins/common/callback.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "vaxo_core/cache_service.h"
#include "vaxo_core/config_service.h"
#include "vaxo_core/logging.h"
#include "vaxo_core/text.h"
#include "vaxo_http/url.h"
#include "vaxo_json/parse.h"
#include "vaxo_server_plugins/utils/request.h"

namespace vaxo_server_plugins::common {
namespace {

using Clock = std::chrono::steady_clock;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = vaxo_core::get_logger("vaxo_server_plugins.common.callback");
  return l;
}

std::string text_form(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// The process's settings: the environment, read at each use, and VAXO_SETTINGS_FILE.
const vaxo_core::ConfigService& process_settings() {
  static const std::shared_ptr<vaxo_core::ConfigService> settings = [] {
    try {
      return vaxo_core::ConfigService::load_default();
    } catch (const std::exception& e) {
      logger()->error("Cannot read the settings file for callbacks: {}", e.what());
      return std::make_shared<vaxo_core::ConfigService>();
    }
  }();
  return *settings;
}

// ---- addresses ---------------------------------------------------------------------------------

enum class AddressClass { public_address, private_range, loopback, link_local, metadata };

bool in_v4(std::uint32_t address, std::uint32_t network, int prefix) {
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (address & mask) == (network & mask);
}

constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }

AddressClass classify_v4(std::uint32_t a) {
  if (a == v4(169, 254, 169, 254) || a == v4(169, 254, 170, 2) || a == v4(100, 100, 100, 200)) {
    return AddressClass::metadata;
  }
  if (in_v4(a, v4(127, 0, 0, 0), 8) || in_v4(a, v4(0, 0, 0, 0), 8)) return AddressClass::loopback;
  if (in_v4(a, v4(169, 254, 0, 0), 16)) return AddressClass::link_local;
  if (in_v4(a, v4(10, 0, 0, 0), 8) || in_v4(a, v4(172, 16, 0, 0), 12) || in_v4(a, v4(192, 168, 0, 0), 16) ||
      in_v4(a, v4(100, 64, 0, 0), 10)) {
    return AddressClass::private_range;
  }
  return AddressClass::public_address;
}

AddressClass classify_v6(const unsigned char* b) {
  static constexpr unsigned char kAwsMetadata[16] = {0xfd, 0x00, 0x0e, 0xc2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x54};
  if (std::memcmp(b, kAwsMetadata, 16) == 0) return AddressClass::metadata;
  const bool zero_prefix = std::all_of(b, b + 10, [](unsigned char c) { return c == 0; });
  // IPv4-mapped (::ffff:a.b.c.d) and the well-known NAT64 prefix (64:ff9b::/96) reach an IPv4
  // address: it decides.
  const bool mapped = zero_prefix && b[10] == 0xff && b[11] == 0xff;
  static constexpr unsigned char kNat64[12] = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (mapped || std::memcmp(b, kNat64, 12) == 0) {
    return classify_v4((std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) | (std::uint32_t{b[14]} << 8) | b[15]);
  }
  const bool all_zero_but_last = zero_prefix && b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0;
  if (all_zero_but_last && (b[15] == 0 || b[15] == 1)) return AddressClass::loopback;  // :: and ::1
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return AddressClass::link_local;         // fe80::/10
  if ((b[0] & 0xfe) == 0xfc) return AddressClass::private_range;                      // fc00::/7
  return AddressClass::public_address;
}

std::optional<AddressClass> classify(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    return classify_v4(ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr));
  }
  if (address->sa_family == AF_INET6) {
    return classify_v6(reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr.s6_addr);
  }
  return std::nullopt;
}

const char* class_name(AddressClass c) {
  switch (c) {
    case AddressClass::public_address: return "public";
    case AddressClass::private_range: return "private";
    case AddressClass::loopback: return "loopback";
    case AddressClass::link_local: return "link-local";
    case AddressClass::metadata: return "metadata";
  }
  return "unknown";
}

bool allowed(const CallbackAddressPolicy& policy, AddressClass c) {
  switch (c) {
    case AddressClass::public_address: return true;
    case AddressClass::private_range: return policy.private_ranges;
    case AddressClass::loopback: return policy.loopback;
    case AddressClass::link_local: return policy.link_local;
    case AddressClass::metadata: return policy.metadata;
  }
  return false;
}

// ---- one POST ----------------------------------------------------------------------------------

struct Attempt {
  const CallbackAddressPolicy* policy = nullptr;
  std::string refused;  // the class of the last address refused, if any
};

curl_socket_t open_checked_socket(void* data, curlsocktype purpose, curl_sockaddr* address) {
  auto* attempt = static_cast<Attempt*>(data);
  if (purpose == CURLSOCKTYPE_IPCXN) {
    const auto c = classify(&address->addr);
    if (!c || !allowed(*attempt->policy, *c)) {
      attempt->refused = c ? class_name(*c) : "unknown";
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) { return size * count; }

struct PostOutcome {
  long status = 0;        // 0 when no answer came
  std::string error;      // why no answer came
  bool refused = false;   // every address was refused by the policy
};

PostOutcome post_once(const std::string& url, const std::string& body, std::chrono::milliseconds timeout,
                      const CallbackAddressPolicy& policy) {
  PostOutcome outcome;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) {
    outcome.error = "libcurl could not be started";
    return outcome;
  }
  CURL* h = handle.get();
  Attempt attempt{&policy, {}};
  char error[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  const long millis = static_cast<long>(std::max<long long>(1, timeout.count()));
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, millis);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, millis);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "vaxo-http/0.1");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard_body);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_checked_socket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &attempt);
  const CURLcode code = curl_easy_perform(h);
  curl_slist_free_all(headers);
  if (code == CURLE_OK) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &outcome.status);
    return outcome;
  }
  if (!attempt.refused.empty() && code == CURLE_COULDNT_CONNECT) {
    outcome.refused = true;
    outcome.error = "the address is " + attempt.refused + ", which callbacks may not reach";
    return outcome;
  }
  outcome.error = error[0] != '\0' ? error : curl_easy_strerror(code);
  return outcome;
}

// ---- the callback sender -----------------------------------------------------------------------

struct Delivery {
  std::string url;
  std::shared_ptr<const Json> payload;
  CallbackOptions options;
};

// A few threads that deliver what request paths hand them, so that no request waits for a
// receiver. Made once and never destroyed: its threads may still be sending at exit.
class CallbackSender {
 public:
  static constexpr int kThreads = 4;

  void submit(Delivery delivery) {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= MAX_PENDING_CALLBACKS) {
      logger()->error("Callback to {} dropped: {} deliveries are already waiting", redact_callback_url(delivery.url),
                      queue_.size());
      return;
    }
    if (!started_) {
      started_ = true;
      for (int i = 0; i < kThreads; ++i) std::thread([this] { run(); }).detach();
    }
    queue_.push_back(std::move(delivery));
    ready_.notify_one();
  }

  bool wait_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, timeout, [this] { return queue_.empty() && busy_ == 0; });
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      ready_.wait(lock, [this] { return !queue_.empty(); });
      Delivery delivery = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
      lock.unlock();
      send_callback(delivery.url, *delivery.payload, delivery.options);
      lock.lock();
      --busy_;
      if (queue_.empty() && busy_ == 0) idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_, idle_;
  std::deque<Delivery> queue_;
  std::size_t busy_ = 0;
  bool started_ = false;
};

CallbackSender& sender() {
  static auto* instance = new CallbackSender;
  return *instance;
}

}  // namespace

CallbackAddressPolicy CallbackAddressPolicy::from_config(const vaxo_core::ConfigService& config) {
  const auto value = config.get_optional(std::string(CALLBACK_ALLOWED_ADDRESSES_SETTING));
  const std::string text = value ? *value : std::string(DEFAULT_CALLBACK_ALLOWED_ADDRESSES);
  CallbackAddressPolicy policy;
  policy.private_ranges = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string name(vaxo_core::trim(std::string_view(text).substr(start, end - start)));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name == "private") {
      policy.private_ranges = true;
    } else if (name == "loopback") {
      policy.loopback = true;
    } else if (name == "link-local") {
      policy.link_local = true;
    } else if (name == "metadata") {
      policy.metadata = true;
    } else if (!name.empty() && name != "none") {
      logger()->error("{} names an unknown address class '{}': callbacks reach public addresses only",
                      CALLBACK_ALLOWED_ADDRESSES_SETTING, name);
      return CallbackAddressPolicy{false, false, false, false};
    }
    start = end + 1;
  }
  return policy;
}

bool CallbackAddressPolicy::allows(std::string_view address) const {
  const std::string text(address);
  sockaddr_in v4_address{};
  sockaddr_in6 v6_address{};
  if (::inet_pton(AF_INET, text.c_str(), &v4_address.sin_addr) == 1) {
    v4_address.sin_family = AF_INET;
    return allowed(*this, *classify(reinterpret_cast<const sockaddr*>(&v4_address)));
  }
  if (::inet_pton(AF_INET6, text.c_str(), &v6_address.sin6_addr) == 1) {
    v6_address.sin6_family = AF_INET6;
    return allowed(*this, *classify(reinterpret_cast<const sockaddr*>(&v6_address)));
  }
  return false;
}

std::string redact_callback_url(std::string_view url) {
  try {
    const auto parsed = vaxo_http::parse_url(url);
    const bool v6 = parsed.host.find(':') != std::string::npos;
    std::string out = parsed.scheme + "://" + (v6 ? "[" + parsed.host + "]" : parsed.host);
    const bool default_port = (parsed.scheme == "http" && parsed.port == 80) || (parsed.scheme == "https" && parsed.port == 443);
    if (!default_port && parsed.port != 0) out += ":" + std::to_string(parsed.port);
    out += parsed.path.empty() ? "/" : parsed.path;
    return out;
  } catch (const std::exception&) {
    return "<unparsable URL>";
  }
}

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
  const std::string shown = redact_callback_url(url);
  try {
    utils::validate_callback_url(url);
  } catch (const std::exception& e) {
    logger()->error("Callback to {} not sent: {}", shown, e.what());
    return false;
  }
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(options.delivery_timeout);
  std::string body;
  CallbackAddressPolicy policy;
  try {
    body = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
    policy = CallbackAddressPolicy::from_config(options.config ? *options.config : process_settings());
  } catch (const std::exception& e) {
    logger()->error("Callback to {} not sent: {}", shown, e.what());
    return false;
  }
  for (int attempt = 0; attempt < DEFAULT_MAX_RETRIES; ++attempt) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      logger()->error("Callback to {} failed: its delivery time of {} s ran out", shown,
                      vaxo_core::python_float_repr(options.delivery_timeout.count()));
      return false;
    }
    const auto attempt_timeout =
        std::min(left, std::chrono::duration_cast<std::chrono::milliseconds>(options.timeout));
    PostOutcome outcome = post_once(url, body, attempt_timeout, policy);
    if (outcome.refused) {
      logger()->error("Callback to {} refused: {}", shown, outcome.error);
      return false;
    }
    if (outcome.status != 0 && (outcome.status < 400 || outcome.status > 599)) {
      logger()->info("Successfully sent callback to {}", shown);
      return true;
    }
    const std::string error =
        outcome.status != 0 ? "the receiver answered " + std::to_string(outcome.status) : outcome.error;
    double delay = DEFAULT_BASE_DELAY * std::pow(2.0, attempt);
    if (attempt < DEFAULT_MAX_RETRIES - 1) {
      logger()->warn("Callback to {} failed (attempt {}/{}): {}. Retrying in {}s", shown, attempt + 1,
                     DEFAULT_MAX_RETRIES, error, vaxo_core::python_float_repr(delay));
      std::chrono::duration<double> wait(delay);
      if (Clock::now() + std::chrono::duration_cast<Clock::duration>(wait) >= deadline) {
        logger()->error("Callback to {} failed: its delivery time of {} s ran out", shown,
                        vaxo_core::python_float_repr(options.delivery_timeout.count()));
        return false;
      }
      if (options.sleep)
        options.sleep(wait);
      else
        std::this_thread::sleep_for(wait);
    } else {
      logger()->error("Callback to {} failed after {} attempts: {}", shown, DEFAULT_MAX_RETRIES, error);
    }
  }
  return false;
}

void process_callbacks(const Json& callback_urls, const Json& result, const CallbackOptions& options) {
  const char* what = options.parallel ? "async" : "sync";
  try {
    auto urls = parse_callback_urls(callback_urls);
    if (urls.empty()) return;
    if (urls.size() > MAX_CALLBACK_URLS) {
      logger()->warn("{} callback URLs given; only the first {} are delivered to", urls.size(), MAX_CALLBACK_URLS);
      urls.resize(MAX_CALLBACK_URLS);
    }
    if (options.background) {
      auto payload = std::make_shared<const Json>(prepare_callback_payload(result));
      for (auto& url : urls) sender().submit(Delivery{std::move(url), payload, options});
      return;
    }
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
        logger()->error("Error in async callback execution for {}: {}", redact_callback_url(url), e.what());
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

bool wait_for_background_callbacks(std::chrono::milliseconds timeout) { return sender().wait_idle(timeout); }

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
      if (utils::is_valid_callback_url(url))
        accepted.push_back(url);
      else
        logger()->warn("Ignoring a callback URL that is not an absolute http or https URL without user information");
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
