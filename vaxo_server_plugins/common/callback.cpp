#include "vaxo_server_plugins/common/callback.h"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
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


// ---- one POST ----------------------------------------------------------------------------------

struct Attempt {
  const std::atomic<bool>* cancelled = nullptr;
};

bool is_cancelled(const std::atomic<bool>* cancelled) { return cancelled != nullptr && cancelled->load(); }

// libcurl's progress report, made often while a transfer waits: a cancelled delivery ends here.
int check_cancelled(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return is_cancelled(static_cast<Attempt*>(data)->cancelled) ? 1 : 0;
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
  Attempt attempt{cancelled};
  vaxo_http::ConnectionGuard guard{policy, {}};
  char error[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  const long millis = static_cast<long>(std::max<long long>(1, timeout.count()));
  const long connect_millis = std::min<long>(millis, DEFAULT_CONNECT_TIMEOUT * 1000L);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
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
  vaxo_http::guard_connections(h, guard);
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
  if (!guard.refused.empty() && code == CURLE_COULDNT_CONNECT) {
    outcome.refused = true;
    outcome.error = "the address is " + guard.refused + ", which callbacks may not reach";
    return outcome;
  }
  outcome.error = error[0] != '\0' ? error : curl_easy_strerror(code);
  return outcome;
}

}  // namespace

CallbackAddressPolicy CallbackAddressPolicy::from_config(const vaxo_core::ConfigService& config) {
  const auto value = config.get_optional(std::string(CALLBACK_ALLOWED_ADDRESSES_SETTING));
  std::vector<std::string> unknown;
  CallbackAddressPolicy policy(
      vaxo_http::AddressPolicy::parse(value ? *value : std::string(DEFAULT_CALLBACK_ALLOWED_ADDRESSES), &unknown));
  if (!unknown.empty()) {
    logger()->error("{} names '{}', which is no address class it can open: callbacks reach public addresses only",
                    CALLBACK_ALLOWED_ADDRESSES_SETTING, unknown.front());
  }
  return policy;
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

detail::CallbackAttempts::CallbackAttempts(std::string url, std::shared_ptr<const std::string> body, const Json* payload,
                                           CallbackOptions options)
    : url_(std::move(url)), shown_(redact_callback_url(url_)), body_(std::move(body)), options_(std::move(options)) {
  try {
    utils::validate_callback_url(url_);
  } catch (const std::exception& e) {
    logger()->error("Callback to {} not sent: {}", shown_, e.what());
    ended_ = true;
    return;
  }
  deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(options_.delivery_timeout);
  try {
    if (!body_) body_ = std::make_shared<const std::string>(payload->dump(-1, ' ', false, Json::error_handler_t::replace));
    policy_ = CallbackAddressPolicy::from_config(options_.config ? *options_.config : process_callback_settings());
  } catch (const std::exception& e) {
    logger()->error("Callback to {} not sent: {}", shown_, e.what());
    ended_ = true;
  }
}

bool detail::CallbackAttempts::cut_short() const {
  if (!is_cancelled(options_.cancelled)) return false;
  logger()->error("Callback to {} dropped: the callback sender stopped", shown_);
  return true;
}

void detail::CallbackAttempts::end_out_of_time() {
  logger()->error("Callback to {} failed: its delivery time of {} s ran out", shown_,
                  vaxo_core::python_float_repr(options_.delivery_timeout.count()));
  ended_ = true;
}

std::optional<std::chrono::duration<double>> detail::CallbackAttempts::attempt() {
  if (ended_ || made_ >= DEFAULT_MAX_RETRIES) return std::nullopt;
  ended_ = true;  // unless a wait for the next attempt is answered below
  if (cut_short()) return std::nullopt;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
  if (left.count() <= 0) {
    end_out_of_time();
    return std::nullopt;
  }
  const auto attempt_timeout = std::min(left, std::chrono::duration_cast<std::chrono::milliseconds>(options_.timeout));
  const int attempt = made_++;
  PostOutcome outcome = post_once(url_, *body_, attempt_timeout, policy_, options_.cancelled);
  if (cut_short()) return std::nullopt;
  if (outcome.refused) {
    logger()->error("Callback to {} refused: {}", shown_, outcome.error);
    return std::nullopt;
  }
  if (outcome.status != 0 && (outcome.status < 400 || outcome.status > 599)) {
    logger()->info("Successfully sent callback to {}", shown_);
    delivered_ = true;
    return std::nullopt;
  }
  const std::string error =
      outcome.status != 0 ? "the receiver answered " + std::to_string(outcome.status) : outcome.error;
  if (attempt == DEFAULT_MAX_RETRIES - 1) {
    logger()->error("Callback to {} failed after {} attempts: {}", shown_, DEFAULT_MAX_RETRIES, error);
    return std::nullopt;
  }
  const double delay = DEFAULT_BASE_DELAY * std::pow(2.0, attempt);
  logger()->warn("Callback to {} failed (attempt {}/{}): {}. Retrying in {}s", shown_, attempt + 1, DEFAULT_MAX_RETRIES,
                 error, vaxo_core::python_float_repr(delay));
  const std::chrono::duration<double> wait(delay);
  if (Clock::now() + std::chrono::duration_cast<Clock::duration>(wait) >= deadline_) {
    end_out_of_time();
    return std::nullopt;
  }
  ended_ = false;
  return wait;
}

namespace {

// Sends `body`, or `payload` written as the body when `body` is null (see send_callback), in
// this thread.
bool send_prepared(const std::string& url, const std::string* body, const Json* payload,
                   const CallbackOptions& options) {
  // The caller's body is borrowed for the call, not copied.
  std::shared_ptr<const std::string> borrowed;
  if (body != nullptr) borrowed = std::shared_ptr<const std::string>(std::shared_ptr<void>(), body);
  detail::CallbackAttempts attempts(url, std::move(borrowed), payload, options);
  while (const auto wait = attempts.attempt()) {
    if (options.sleep)
      options.sleep(*wait);
    else
      std::this_thread::sleep_for(*wait);
  }
  return attempts.delivered();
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

// Hands every URL to the callback sender in the share of `caller` and `user`, or, in a job run by
// a worker or without `background`, sends to each in this thread (side by side with `parallel`).
void deliver(std::vector<std::string> urls, Payload result, const CallbackOptions& options, const std::string& caller,
             const std::string& user) {
  if (urls.empty()) return;
  if (urls.size() > MAX_CALLBACK_URLS) {
    logger()->warn("{} callback URLs given; only the first {} are delivered to", urls.size(), MAX_CALLBACK_URLS);
    urls.resize(MAX_CALLBACK_URLS);
  }
  if (options.background && !vaxo_tasks::runs_on_worker()) {
    CallbackSender& sender = callback_sender();
    if (result.text != nullptr) {
      auto body = std::make_shared<const std::string>(prepare_callback_body(*result.text));
      for (auto& url : urls) sender.submit_body(caller, user, std::move(url), body, options);
      return;
    }
    auto payload = std::make_shared<const Json>(prepare_callback_payload(*result.value));
    for (auto& url : urls) sender.submit(caller, user, std::move(url), payload, options);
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
    // An explicit caller comes with its own user (none when not named).
    const std::string& caller = options.caller ? *options.caller : current_callback_caller();
    const std::string& user = options.caller ? options.user.value_or(std::string()) : current_callback_user();
    deliver(parse_callback_urls(callback_urls), result, options, caller, user);
  } catch (const std::exception& e) {
    logger()->error("Error processing {} callbacks: {}", options.parallel ? "async" : "sync", e.what());
  }
}

void process_waiting(const WaitingCallbacks& callbacks, Payload result, const CallbackOptions& options) {
  for (const auto& waiting : callbacks.callers) {
    try {
      deliver(waiting.urls, result, options, waiting.caller, std::string());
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

CallbackQueueFullError::CallbackQueueFullError()
    : vaxo_http::OutsideServiceError("Too many callbacks of this caller are waiting for delivery; try again in " +
                                         std::to_string(CALLBACK_RETRY_AFTER_SECONDS) + " seconds",
                                     429, 0, std::to_string(CALLBACK_RETRY_AFTER_SECONDS)) {}

namespace {

// An id standing for a credential without holding it: a digest of it, empty for none.
std::string opaque_id(std::string_view credential) {
  return credential.empty() ? std::string() : vaxo_core::sha256_hex(credential).substr(0, 32);
}

}  // namespace

CallbackCallerScope::CallbackCallerScope(std::string caller, std::string user) : previous_(std::move(current_)) {
  current_ = Caller{std::move(caller), std::move(user)};
}

CallbackCallerScope::CallbackCallerScope(OfCredentials, std::string api_key, std::string authorization)
    : previous_(std::move(current_)) {
  current_ = Caller{{}, {}, std::move(api_key), std::move(authorization), false};
}

CallbackCallerScope::~CallbackCallerScope() {
  reservation_.reset();  // before the caller it was taken for goes
  current_ = std::move(previous_);
}

void CallbackCallerScope::reserve(std::size_t count) {
  if (count == 0 || reservation_) return;
  const Caller& caller = current();
  reservation_ = std::make_unique<CallbackReservation>(callback_sender(), caller.caller, caller.user, count);
}

thread_local CallbackCallerScope::Caller CallbackCallerScope::current_;

CallbackCallerScope::Caller& CallbackCallerScope::current() {
  Caller& state = current_;
  if (!state.digested) {
    state.caller = opaque_id(state.api_key);
    state.user = opaque_id(state.authorization);
    state.api_key.clear();
    state.authorization.clear();
    state.digested = true;
  }
  return state;
}

const std::string& current_callback_caller() { return CallbackCallerScope::current().caller; }

const std::string& current_callback_user() { return CallbackCallerScope::current().user; }

std::string callback_caller_of_key(std::string_view api_key) { return opaque_id(api_key); }

std::string callback_user_of_token(std::string_view authorization) { return opaque_id(authorization); }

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
