#include "vaxo_server_plugins/common/callback.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <future>
#include <stdexcept>
#include <thread>

#include "vaxo_core/config_service.h"
#include "vaxo_core/crypto.h"
#include "vaxo_core/logging.h"
#include "vaxo_core/text.h"
#include "vaxo_http/url.h"
#include "vaxo_json/parse.h"
#include "vaxo_server_plugins/common/callback_sender.h"
#include "vaxo_server_plugins/utils/request.h"
#include "vaxo_tasks/task_app.h"

namespace vaxo_server_plugins::common {
namespace {

using Clock = std::chrono::steady_clock;

const std::shared_ptr<spdlog::logger>& logger() { return detail::callback_logger(); }

std::string text_form(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

thread_local std::string t_caller;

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
  const std::atomic<bool>* cancelled = nullptr;
  std::string refused;  // the class of the last address refused, if any
};

bool is_cancelled(const std::atomic<bool>* cancelled) { return cancelled != nullptr && cancelled->load(); }

// libcurl's progress report, made often while a transfer waits: a cancelled delivery ends here.
int check_cancelled(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return is_cancelled(static_cast<Attempt*>(data)->cancelled) ? 1 : 0;
}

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
                      const CallbackAddressPolicy& policy, const std::atomic<bool>* cancelled) {
  PostOutcome outcome;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) {
    outcome.error = "libcurl could not be started";
    return outcome;
  }
  CURL* h = handle.get();
  Attempt attempt{&policy, cancelled, {}};
  char error[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  const long millis = static_cast<long>(std::max<long long>(1, timeout.count()));
  const long connect_millis = std::min<long>(millis, DEFAULT_CONNECT_TIMEOUT * 1000L);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, millis);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connect_millis);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "vaxo-http/0.1");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard_body);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_checked_socket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &attempt);
  if (cancelled != nullptr) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &check_cancelled);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &attempt);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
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
    if (parsed.path.empty()) return out + "/";
    // Each segment without its parameters (";jsessionid=...").
    std::size_t at = 0;
    while (at < parsed.path.size()) {
      const std::size_t end = std::min(parsed.path.find('/', at + 1), parsed.path.size());
      const std::string_view segment = std::string_view(parsed.path).substr(at, end - at);
      out += segment.substr(0, segment.find(';'));
      at = end;
    }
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

namespace {

// The first character of a JSON text after its blanks ('\0' for none).
char first_character(const std::string& text) {
  const auto at = text.find_first_not_of(" \t\n\r");
  return at == std::string::npos ? '\0' : text[at];
}

}  // namespace

std::string prepare_callback_body(const JsonText& result) {
  const char first = first_character(result.text);
  if (first == '{') return result.text;
  return (first == '[' ? R"({"data":)" : R"({"result":)") + result.text + "}";
}

namespace {

// Sends `body`, or `payload` written as the body when `body` is null (see send_callback).
bool send_prepared(const std::string& url, const std::string* body, const Json* payload,
                   const CallbackOptions& options) {
  const std::string shown = redact_callback_url(url);
  try {
    utils::validate_callback_url(url);
  } catch (const std::exception& e) {
    logger()->error("Callback to {} not sent: {}", shown, e.what());
    return false;
  }
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(options.delivery_timeout);
  std::string written;
  CallbackAddressPolicy policy;
  try {
    if (body == nullptr) {
      written = payload->dump(-1, ' ', false, Json::error_handler_t::replace);
      body = &written;
    }
    policy = CallbackAddressPolicy::from_config(options.config ? *options.config : detail::process_callback_settings());
  } catch (const std::exception& e) {
    logger()->error("Callback to {} not sent: {}", shown, e.what());
    return false;
  }
  const auto cut_short = [&] {
    if (!is_cancelled(options.cancelled)) return false;
    logger()->error("Callback to {} dropped: the callback sender stopped", shown);
    return true;
  };
  for (int attempt = 0; attempt < DEFAULT_MAX_RETRIES; ++attempt) {
    if (cut_short()) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      logger()->error("Callback to {} failed: its delivery time of {} s ran out", shown,
                      vaxo_core::python_float_repr(options.delivery_timeout.count()));
      return false;
    }
    const auto attempt_timeout =
        std::min(left, std::chrono::duration_cast<std::chrono::milliseconds>(options.timeout));
    PostOutcome outcome = post_once(url, *body, attempt_timeout, policy, options.cancelled);
    if (cut_short()) return false;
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

}  // namespace

bool send_callback(const std::string& url, const Json& payload, const CallbackOptions& options) {
  return send_prepared(url, nullptr, &payload, options);
}

bool send_callback_body(const std::string& url, const std::string& body, const CallbackOptions& options) {
  return send_prepared(url, &body, nullptr, options);
}

namespace {

// What one delivery POSTs: a payload, or a body already written.
struct Payload {
  const Json* value = nullptr;
  const JsonText* text = nullptr;
};

// Hands every URL to the callback sender in `caller`'s share, or, in a job run by a worker or
// without `background`, sends to each in this thread (side by side with `parallel`).
void deliver(std::vector<std::string> urls, Payload result, const CallbackOptions& options,
             const std::string& caller) {
  if (urls.empty()) return;
  if (urls.size() > MAX_CALLBACK_URLS) {
    logger()->warn("{} callback URLs given; only the first {} are delivered to", urls.size(), MAX_CALLBACK_URLS);
    urls.resize(MAX_CALLBACK_URLS);
  }
  if (options.background && !vaxo_tasks::runs_on_worker()) {
    CallbackSender& sender = callback_sender();
    if (result.text != nullptr) {
      auto body = std::make_shared<const std::string>(prepare_callback_body(*result.text));
      for (auto& url : urls) sender.submit_body(caller, std::move(url), body, options);
      return;
    }
    auto payload = std::make_shared<const Json>(prepare_callback_payload(*result.value));
    for (auto& url : urls) sender.submit(caller, std::move(url), payload, options);
    return;
  }
  // In this thread the body is written once for every URL.
  std::string wrapped;
  const std::string* body = nullptr;
  Json payload;
  if (result.text != nullptr) {
    if (first_character(result.text->text) == '{') {
      body = &result.text->text;  // a map's text is its body as it stands
    } else {
      wrapped = prepare_callback_body(*result.text);
      body = &wrapped;
    }
  } else {
    payload = prepare_callback_payload(*result.value);
  }
  const auto send = [&](const std::string& url) {
    return body != nullptr ? send_callback_body(url, *body, options) : send_callback(url, payload, options);
  };
  if (!options.parallel || urls.size() == 1) {
    for (const auto& url : urls) send(url);
    return;
  }
  std::vector<std::future<bool>> sends;
  sends.reserve(urls.size());
  for (const auto& url : urls) {
    try {
      sends.push_back(std::async(std::launch::async, [&send, url] { return send(url); }));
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
}

void process_urls(const Json& callback_urls, Payload result, const CallbackOptions& options) {
  try {
    deliver(parse_callback_urls(callback_urls), result, options, options.caller.value_or(current_callback_caller()));
  } catch (const std::exception& e) {
    logger()->error("Error processing {} callbacks: {}", options.parallel ? "async" : "sync", e.what());
  }
}

void process_waiting(const WaitingCallbacks& callbacks, Payload result, const CallbackOptions& options) {
  for (const auto& waiting : callbacks.callers) {
    try {
      deliver(waiting.urls, result, options, waiting.caller);
    } catch (const std::exception& e) {
      logger()->error("Error processing {} callbacks: {}", options.parallel ? "async" : "sync", e.what());
    }
  }
}

}  // namespace

void process_callbacks(const Json& callback_urls, const Json& result, const CallbackOptions& options) {
  process_urls(callback_urls, Payload{&result, nullptr}, options);
}

void process_callbacks(const WaitingCallbacks& callbacks, const Json& result, const CallbackOptions& options) {
  process_waiting(callbacks, Payload{&result, nullptr}, options);
}

void process_callbacks(const Json& callback_urls, const JsonText& result, const CallbackOptions& options) {
  process_urls(callback_urls, Payload{nullptr, &result}, options);
}

void process_callbacks(const WaitingCallbacks& callbacks, const JsonText& result, const CallbackOptions& options) {
  process_waiting(callbacks, Payload{nullptr, &result}, options);
}

bool wait_for_background_callbacks(std::chrono::milliseconds timeout) {
  return callback_sender().wait_idle(timeout);
}

CallbackCallerScope::CallbackCallerScope(std::string caller) : previous_(std::move(t_caller)) {
  t_caller = std::move(caller);
}

CallbackCallerScope::~CallbackCallerScope() { t_caller = std::move(previous_); }

const std::string& current_callback_caller() noexcept { return t_caller; }

std::string callback_caller_of_key(std::string_view api_key) {
  return api_key.empty() ? std::string() : vaxo_core::sha256_hex(api_key).substr(0, 32);
}

bool WaitingCallbacks::empty() const { return size() == 0; }

std::size_t WaitingCallbacks::size() const {
  std::size_t n = 0;
  for (const auto& waiting : callers) n += waiting.urls.size();
  return n;
}

std::vector<std::string> WaitingCallbacks::urls() const {
  std::vector<std::string> out;
  for (const auto& waiting : callers) out.insert(out.end(), waiting.urls.begin(), waiting.urls.end());
  return out;
}

const std::shared_ptr<spdlog::logger>& detail::callback_logger() {
  static const auto l = vaxo_core::get_logger("vaxo_server_plugins.common.callback");
  return l;
}

const vaxo_core::ConfigService& detail::process_callback_settings() {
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

}  // namespace vaxo_server_plugins::common
