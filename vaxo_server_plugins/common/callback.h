#pragma once
// Delivery of results to caller-supplied callback URLs, and the lists of callback URLs that
// a background operation keeps in the host cache for its callers.
//
//   auto search = with_callbacks([&](const Json& args) -> std::pair<Json, Json> {
//     ... return {result, callback_urls};   // urls: list, JSON array text or one bare URL
//   });
//   Json result = search(args);                         // POSTs the result, then returns it
//   Json result = search.with_timeout(10s)(args);       // each attempt may take 10 s
//
//   CallbackOptions options;
//   options.background = true;                          // hand the POSTs to the callback sender
//   auto answer = with_callbacks(op, options);          // and return at once (request paths)
//
// Delivery is best effort: every URL gets up to DEFAULT_MAX_RETRIES POSTs with waits of
// 0.5, 1, 2 and 4 s between them, each connection is given DEFAULT_CONNECT_TIMEOUT to open, and
// the whole delivery of one URL ends after DEFAULT_DELIVERY_TIMEOUT; failures are only logged,
// the result is always returned. Redirects are not followed (a 3xx answer counts as delivered).
// Proxies are not used.
//
// Where the POSTs are made: in the calling thread, one URL after the other, unless
// `background` is set; then they go to the callback sender (callback_sender.h), in the share of
// the client and user the request authenticated as (CallbackCallerScope), in the room the
// request took for them before its work. A job run by a worker always
// delivers in its own thread, before it returns: the worker acknowledges the job only then, so a
// worker that stops (or dies) loses no delivery.
//
// Which URLs are delivered to:
//   - at most MAX_CALLBACK_URLS of one caller's list (the rest are dropped and logged; requests
//     and stored lists refuse more);
//   - only absolute http or https URLs without user information (utils::validate_callback_url);
//   - only to addresses the address policy allows, checked on every address the host name
//     resolves to, right before connecting to that very address (so that a name resolving to
//     another address later cannot slip through). Public addresses are always allowed; the
//     setting VAXO_CALLBACK_ALLOWED_ADDRESSES names the other classes that are:
//     private (the default), loopback, link-local and metadata, as vaxo_http/address_class.h
//     describes them, in a comma-separated list ("private,loopback"); "none" (or empty) allows
//     public addresses only. Reserved and unplaced-ipv4 addresses are never reached. A name
//     that is no class the list can open refuses every non-public address (and is logged).
// Logs name a URL by scheme, host and path only (never its user information, path parameters,
// query or fragment).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vaxo_core/json.h"
#include "vaxo_http/address_policy.h"
#include "vaxo_http/errors.h"
#include "vaxo_model/model.h"
#include "vaxo_server_plugins/utils/request.h"

namespace spdlog {
class logger;
}

namespace vaxo_core {
class CacheService;
class ConfigService;
}  // namespace vaxo_core

namespace vaxo_server_plugins::common {

using vaxo_core::Json;

inline constexpr int DEFAULT_TIMEOUT = 5;             // seconds per POST attempt
inline constexpr int DEFAULT_MAX_RETRIES = 5;         // attempts per URL in all
inline constexpr double DEFAULT_BASE_DELAY = 0.5;     // seconds; wait after attempt k is this * 2^k
inline constexpr int DEFAULT_DELIVERY_TIMEOUT = 30;   // seconds for all attempts and waits of one URL
inline constexpr int DEFAULT_CONNECT_TIMEOUT = 3;     // seconds to resolve and connect, per attempt
// The most callback URLs of one caller that one result is delivered to (request models and
// stored lists refuse more).
inline constexpr std::size_t MAX_CALLBACK_URLS = vaxo_server_plugins::utils::kMaxCallbackUrls;
// The deliveries the callback sender holds for requests, all callers together: a request that
// would need room beyond them is refused (CallbackCallerScope::reserve).
inline constexpr std::size_t MAX_PENDING_CALLBACKS = 1000;
inline constexpr std::string_view CALLBACK_ALLOWED_ADDRESSES_SETTING = "VAXO_CALLBACK_ALLOWED_ADDRESSES";
inline constexpr std::string_view DEFAULT_CALLBACK_ALLOWED_ADDRESSES = "private";
inline constexpr std::string_view CALLBACK_URL_CACHE_KEY_FORMAT = "CALLBACK_URLS:{cache_key}";
// Lifetime of a stored callback URL list, so that the list of an abandoned operation does not
// stay forever; the setting VAXO_CALLBACK_URLS_TTL (seconds) overrides it.
inline constexpr long long DEFAULT_CALLBACK_URLS_TTL = 86400;
inline constexpr std::string_view CALLBACK_URLS_TTL_SETTING = "VAXO_CALLBACK_URLS_TTL";

struct CallbackOptions {
  std::chrono::duration<double> timeout{DEFAULT_TIMEOUT};
  // Bound of the whole delivery of one URL, attempts and waits included.
  std::chrono::duration<double> delivery_timeout{DEFAULT_DELIVERY_TIMEOUT};
  // Send to every URL at once (one thread each) instead of one after the other.
  bool parallel = false;
  // Hand the delivery to the process's callback sender and return at once, so that no caller
  // waits for a receiver (every request path delivers so). Not in a job run by a worker, which
  // delivers before it returns.
  bool background = false;
  // Whose share of the callback sender the deliveries take: the client, and the user within it
  // (none: ""); the thread's CallbackCallerScope when `caller` is none.
  std::optional<std::string> caller;
  std::optional<std::string> user;
  // The wait between attempts; std::this_thread::sleep_for when empty (tests pass a fake).
  std::function<void(std::chrono::duration<double>)> sleep;
  // The settings the address policy is read from; the process's settings (environment and
  // VAXO_SETTINGS_FILE) when null.
  std::shared_ptr<const vaxo_core::ConfigService> config;
  // Set by the callback sender: once true, the delivery ends at once, failed (its POST is cut
  // short, and no further attempt is made).
  const std::atomic<bool>* cancelled = nullptr;
};

// A request whose callback deliveries would not fit in the callback sender's room for its caller
// (CallbackCallerScope::reserve): answered 429 with "Retry-After" before the request's work runs.
class CallbackQueueFullError : public vaxo_http::OutsideServiceError {
 public:
  CallbackQueueFullError();
};
// Seconds a refused caller is asked to wait: every delivery under way ends within them.
inline constexpr int CALLBACK_RETRY_AFTER_SECONDS = DEFAULT_DELIVERY_TIMEOUT;

class CallbackReservation;

// The caller whose callbacks the work on this thread hands over: an opaque id of the client the
// request authenticated as (callback_caller_of_key) and one of the user it acts for
// (callback_user_of_token). The plug-ins' call wrapper sets it around every route and tool call;
// elsewhere (a worker's job, a test) both are empty, which is one caller of its own. Scopes nest;
// each restores the one before.
class CallbackCallerScope {
 public:
  explicit CallbackCallerScope(std::string caller, std::string user = {});
  // The caller and user of a request's credentials (callback_caller_of_key and
  // callback_user_of_token of them), their digests made only once something asks for them:
  // most requests hand over no callback.
  struct OfCredentials {};
  CallbackCallerScope(OfCredentials, std::string api_key, std::string authorization);
  ~CallbackCallerScope();
  CallbackCallerScope(const CallbackCallerScope&) = delete;
  CallbackCallerScope& operator=(const CallbackCallerScope&) = delete;

  // Takes room in the process's callback sender for `count` deliveries of this caller and user
  // (at most MAX_CALLBACK_URLS are ever needed): what this thread hands over for them until the
  // scope ends takes that room, and the room left goes back when it ends. Throws
  // CallbackQueueFullError, taking nothing, when the caller has no room for them (see
  // callback_sender.h), so that a request is refused before its work rather than its callbacks
  // dropped after. Once per scope; 0 takes nothing.
  void reserve(std::size_t count);

 private:
  struct Caller {
    std::string caller;
    std::string user;
    // Credentials whose digests become `caller` and `user` at first use (both empty once made).
    std::string api_key;
    std::string authorization;
    bool digested = true;
  };
  // This thread's caller, its digests made first.
  static Caller& current();
  static thread_local Caller current_;

  Caller previous_;
  std::unique_ptr<CallbackReservation> reservation_;

  friend const std::string& current_callback_caller();
  friend const std::string& current_callback_user();
};
// The caller and user set on this thread ("" when none).
const std::string& current_callback_caller();
const std::string& current_callback_user();
// The caller id of a client's API key: a digest of it (empty for an empty key), so that neither
// the callback sender nor the host cache keeps the key itself.
std::string callback_caller_of_key(std::string_view api_key);
// The user id of a request's user credentials (its "Authorization" value): a digest of them, empty
// for none.
std::string callback_user_of_token(std::string_view authorization);

// Stored callback URLs of one operation, by the caller that saved them (take_callback_urls).
// Returned as an operation's second element to with_callbacks, each caller's URLs are delivered
// in that caller's share.
struct CallerCallbackUrls {
  std::string caller;
  std::vector<std::string> urls;
};
struct WaitingCallbacks {
  std::vector<CallerCallbackUrls> callers;
  bool empty() const;
  std::size_t size() const;  // URLs, all callers together
  std::vector<std::string> urls() const;  // all callers' URLs, in order
};

// The classes of addresses a callback may reach besides public ones (vaxo_http/address_policy.h):
// private ranges by default.
struct CallbackAddressPolicy : vaxo_http::AddressPolicy {
  CallbackAddressPolicy() { private_ranges = true; }
  explicit CallbackAddressPolicy(const vaxo_http::AddressPolicy& policy) : vaxo_http::AddressPolicy(policy) {}

  // VAXO_CALLBACK_ALLOWED_ADDRESSES as described above (the default when unset).
  static CallbackAddressPolicy from_config(const vaxo_core::ConfigService& config);
};

// The URL as logs show it: scheme, host, port and path, without user information, query or
// fragment ("<unparsable URL>" when it cannot be read).
std::string redact_callback_url(std::string_view url);

// The callback URLs of a value: an empty value gives none; text holding a JSON array gives its
// elements; any other text is one URL as written; a list gives its elements' texts; anything
// else (object, number, boolean) gives none. Throws std::invalid_argument for text that is not
// valid UTF-8.
std::vector<std::string> parse_callback_urls(const Json& callback_urls);
// The POST body for a result: a map as it is, a list as {"data": list}, anything else as
// {"result": value}.
Json prepare_callback_payload(const Json& result);

// A result already written as its JSON text, compact as nlohmann writes it (dump() without
// indent, non-ASCII kept), which an operation wrapped by with_callbacks may return instead of
// its value: the POST body is then made from the text (the text itself for a map) without
// reading it, the same bytes as the value's body.
struct JsonText {
  std::string text;
};
// The POST body of such a result.
std::string prepare_callback_body(const JsonText& result);
// POSTs `payload` to `url` with retries; true once an attempt got a status below 400 (or above
// 599), false when every attempt failed, the URL is not a valid callback URL, or an address it
// resolves to is refused by the address policy (not retried). Never throws.
bool send_callback(const std::string& url, const Json& payload, const CallbackOptions& options = {});
// The same with the POST body already written.
bool send_callback_body(const std::string& url, const std::string& body, const CallbackOptions& options = {});
// Parses the URLs, builds the payload and sends it to each of the first MAX_CALLBACK_URLS, in
// this thread, or with `options.background` (outside a worker's job) through the callback
// sender. Never throws (errors are logged).
void process_callbacks(const Json& callback_urls, const Json& result, const CallbackOptions& options = {});
// The same for stored lists: each caller's URLs in that caller's share.
void process_callbacks(const WaitingCallbacks& callbacks, const Json& result, const CallbackOptions& options = {});
// The same for a result given as its text; the body is written once for every URL.
void process_callbacks(const Json& callback_urls, const JsonText& result, const CallbackOptions& options = {});
void process_callbacks(const WaitingCallbacks& callbacks, const JsonText& result, const CallbackOptions& options = {});
// Waits until the callback sender has no delivery queued or under way and no thread left, at
// most `timeout`; true when it is idle (for tests).
bool wait_for_background_callbacks(std::chrono::milliseconds timeout);

namespace detail {
// One URL's delivery, attempt by attempt, as send_callback makes it: the callback sender makes
// one attempt on a thread and lets the thread go during the wait before the next.
class CallbackAttempts {
 public:
  // `body` is the POST body, or `payload` (when `body` is null) is written as it here. Checks the
  // URL and reads the address policy; the delivery has ended (failed, logged) when either fails.
  CallbackAttempts(std::string url, std::shared_ptr<const std::string> body, const Json* payload,
                   CallbackOptions options);
  // Makes the next attempt, logged as send_callback logs it. The wait before the attempt after,
  // or none once the delivery has ended (delivered, failed, refused, out of time or cancelled).
  std::optional<std::chrono::duration<double>> attempt();
  bool delivered() const noexcept { return delivered_; }

 private:
  bool cut_short() const;
  void end_out_of_time();

  std::string url_;
  std::string shown_;
  std::shared_ptr<const std::string> body_;
  CallbackOptions options_;
  CallbackAddressPolicy policy_;
  std::chrono::steady_clock::time_point deadline_;
  int made_ = 0;  // attempts made
  bool ended_ = false;
  bool delivered_ = false;
};

// The process's settings as callbacks read them: the environment, read at each use, and
// VAXO_SETTINGS_FILE.
const vaxo_core::ConfigService& process_callback_settings();
// The logger of callback delivery and of the stored lists, "vaxo_server_plugins.common.callback".
const std::shared_ptr<spdlog::logger>& callback_logger();
}  // namespace detail

namespace detail {
template <class T>
decltype(auto) to_callback_json(const T& value) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, Json> || std::is_same_v<D, JsonText>) {
    return (value);
  } else if constexpr (std::is_same_v<D, std::monostate> || std::is_same_v<D, std::nullptr_t>) {
    return Json(nullptr);
  } else if constexpr (std::is_constructible_v<Json, const D&>) {
    return Json(value);
  } else {
    static_assert(vaxo_model::is_supported_v<D>, "the result of a wrapped operation must have a JSON form");
    return Json(vaxo_model::dump(value));
  }
}
}  // namespace detail

// The wrapper made by with_callbacks: calls the operation, which returns (result, callback
// URLs), delivers the result and returns it.
template <class F>
class CallbackWrapper {
 public:
  CallbackWrapper(F op, CallbackOptions options) : op_(std::move(op)), options_(std::move(options)) {}

  template <class... Args>
  auto operator()(Args&&... args) const {
    auto returned = op_(std::forward<Args>(args)...);
    static_assert(vaxo_model::detail::is_pair<std::decay_t<decltype(returned)>>::value,
                  "an operation wrapped by with_callbacks returns a (result, callback URLs) pair");
    auto& [result, urls] = returned;
    if constexpr (std::is_same_v<std::decay_t<decltype(urls)>, WaitingCallbacks>) {
      if (!urls.empty()) process_callbacks(urls, detail::to_callback_json(result), options_);
    } else {
      Json url_value = detail::to_callback_json(urls);
      if (!is_empty(url_value)) process_callbacks(url_value, detail::to_callback_json(result), options_);
    }
    return std::move(result);
  }

  // The same wrapper with another time-out per POST attempt.
  CallbackWrapper with_timeout(std::chrono::duration<double> timeout) const {
    CallbackWrapper copy = *this;
    copy.options_.timeout = timeout;
    return copy;
  }
  const CallbackOptions& options() const { return options_; }

 private:
  static bool is_empty(const Json& v) {
    if (v.is_null()) return true;
    if (v.is_string() || v.is_array() || v.is_object()) return v.empty();
    if (v.is_boolean()) return !v.get<bool>();
    if (v.is_number()) return v.get<double>() == 0;
    return false;
  }
  F op_;
  CallbackOptions options_;
};

template <class F>
CallbackWrapper<F> with_callbacks(F op, CallbackOptions options = {}) {
  return CallbackWrapper<F>(std::move(op), std::move(options));
}

// ---- callback URL lists in the host cache --------------------------------------------------
//
// Every caller of an operation keeps a list of its own (the caller of the thread's
// CallbackCallerScope), so that no caller's request pushes another caller's URLs out, and each
// list holds at most MAX_CALLBACK_URLS. The list of operation key K is a JSON array of URL texts
// under "CALLBACK_URLS:" + K for the empty caller, and under "CALLBACK_URLS:" +
// CacheService::build_key(K, "caller", id) for a caller id; the callers that keep a list for K
// are listed (JSON array of ids) under "CALLBACK_URL_CALLERS:" + K. All three live for the
// list's lifetime.

// "CALLBACK_URLS:" + cache_key.
std::string generate_callback_cache_key(std::string_view cache_key);
// The lifetime of stored lists: VAXO_CALLBACK_URLS_TTL, default one day.
long long callback_urls_ttl(const vaxo_core::ConfigService& config);
// Adds `urls` to the calling caller's stored list of the operation, atomically (concurrent saves
// lose no URL), keeping first occurrences in order, and (re)sets the list's lifetime. URLs that
// are not absolute http or https URLs are left out. Throws vaxo_model::ValidationError (422, at
// ["body", "callback_urls"]) and stores nothing when the list would then hold more than
// MAX_CALLBACK_URLS; never throws for cache failures (logged).
void save_callback_urls(vaxo_core::CacheService& cache_service, std::string_view cache_key,
                        const std::vector<std::string>& urls, long long ttl_seconds = DEFAULT_CALLBACK_URLS_TTL);
// The calling caller's stored list; empty when none or on a cache failure (logged).
std::vector<std::string> get_callback_urls(vaxo_core::CacheService& cache_service, std::string_view cache_key);
// Removes the calling caller's stored list; a cache failure reaches the caller.
void delete_callback_urls(vaxo_core::CacheService& cache_service, std::string_view cache_key);
// Reads and removes every caller's stored list of the operation, each in one atomic step, so
// that of two final steps only one gets a list's URLs. Cache failures are logged (that list is
// then none).
WaitingCallbacks take_callback_urls(vaxo_core::CacheService& cache_service, std::string_view cache_key);

}  // namespace vaxo_server_plugins::common
