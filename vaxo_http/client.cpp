#include "vaxo_http/client.h"

#include "vaxo_core/crypto.h"
#include "vaxo_core/time_limit.h"
#include "vaxo_http/secrets.h"
#include "vaxo_json/parse.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vaxo_http {

namespace {

// ---- libcurl handles -------------------------------------------------------------------

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw HttpError("libcurl could not be initialised");
  });
}

// An easy handle and the multi handle that runs its transfers, which holds the connection
// cache (and TLS sessions and DNS entries) between calls, as curl_easy_perform's own would.
struct Handles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};

void cleanup(Handles handles) noexcept {
  if (handles.multi != nullptr) curl_multi_cleanup(handles.multi);
  if (handles.easy != nullptr) curl_easy_cleanup(handles.easy);
}

// Handles kept per thread, so consecutive calls from one thread reuse connections. A pair in
// use is taken out of the pool, so a call made from inside a stream callback on the same thread
// gets a pair of its own.
class HandlePool {
 public:
  ~HandlePool() {
    for (Handles h : free_) cleanup(h);
  }
  Handles acquire() {
    if (!free_.empty()) {
      Handles h = free_.back();
      free_.pop_back();
      return h;
    }
    return fresh();
  }
  // A new pair, whose connection cache holds nothing yet.
  static Handles fresh() {
    global_init();
    Handles h{curl_easy_init(), curl_multi_init()};
    if (h.easy == nullptr || h.multi == nullptr) {
      cleanup(h);
      throw HttpError("libcurl could not create a handle");
    }
    return h;
  }
  void release(Handles h) {
    // Reset drops every option (and so every pointer into the finished call) but keeps the
    // pair's live connections.
    curl_easy_reset(h.easy);
    if (free_.size() < kMaxIdle) {
      free_.push_back(h);
    } else {
      cleanup(h);
    }
  }

 private:
  static constexpr std::size_t kMaxIdle = 4;
  std::vector<Handles> free_;
};

thread_local HandlePool t_pool;

struct HandleLease {
  Handles handles;
  CURL* h;
  // `fresh`: a pair of its own, so that the call reuses no connection another call opened.
  explicit HandleLease(bool fresh) : handles(fresh ? HandlePool::fresh() : t_pool.acquire()), h(handles.easy) {}
  ~HandleLease() { t_pool.release(handles); }
  HandleLease(const HandleLease&) = delete;
  HandleLease& operator=(const HandleLease&) = delete;
};

// How long one wait of a transfer lasts on a thread whose work cannot be stopped (libcurl's own
// easy loop waits as long).
constexpr int kIdleWaitMs = 1000;

// Runs the transfer set up on `handles`, as curl_easy_perform would, but looks at this thread's
// stop (vaxo_core::stop_requested) between waits of at most vaxo_core::kStopCheckInterval: the
// transfer of work that is stopped ends at once (CURLE_ABORTED_BY_CALLBACK, its connection
// closed), whatever the service is doing meanwhile.
CURLcode run_transfer(const Handles& handles) {
  if (curl_multi_add_handle(handles.multi, handles.easy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(handles.multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    bool done = false;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(handles.multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == handles.easy) {
        result = message->data.result;
        done = true;
      }
    }
    if (done) break;
    if (vaxo_core::stop_requested()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    const auto slice = vaxo_core::stop_check_point(now + std::chrono::milliseconds(kIdleWaitMs)) - now;
    const int wait_ms = static_cast<int>(std::max<long long>(1, std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
    if (curl_multi_poll(handles.multi, nullptr, 0, wait_ms, nullptr) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
  }
  curl_multi_remove_handle(handles.multi, handles.easy);
  return result;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct MimeDeleter {
  void operator()(curl_mime* m) const noexcept { curl_mime_free(m); }
};
using Mime = std::unique_ptr<curl_mime, MimeDeleter>;

void check_mime(CURLcode code) {
  if (code != CURLE_OK) throw HttpError(std::string("libcurl rejected a multipart part: ") + curl_easy_strerror(code));
}

// The multipart body on handle `h`; freed by the caller after the transfer.
Mime build_mime(CURL* h, const std::vector<MimePart>& parts) {
  Mime mime(curl_mime_init(h));
  if (!mime) throw HttpError("out of memory building a multipart body");
  for (const auto& part : parts) {
    curl_mimepart* p = curl_mime_addpart(mime.get());
    if (p == nullptr) throw HttpError("out of memory building a multipart body");
    check_mime(curl_mime_name(p, part.name.c_str()));
    check_mime(curl_mime_data(p, part.data.data(), part.data.size()));
    if (!part.filename.empty()) check_mime(curl_mime_filename(p, part.filename.c_str()));
    if (!part.content_type.empty()) check_mime(curl_mime_type(p, part.content_type.c_str()));
  }
  return mime;
}

void slist_append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) throw HttpError("out of memory building request headers");
  list.release();
  list.reset(next);
}

// ---- transfer state --------------------------------------------------------------------

struct Transfer {
  CURL* handle = nullptr;
  Response* response = nullptr;
  const ChunkHandler* sink = nullptr;  // set for streamed calls
  std::size_t cap = kDefaultMaxResponseBytes;  // applies to what is buffered or streamed
  std::size_t error_cap = kDefaultMaxResponseBytes;  // applies to a buffered error body of a stream
  std::size_t received = 0;
  int status = 0;           // status of the answer whose headers were read last
  bool decided = false;     // first body byte seen: streamed or buffered
  bool streaming = false;
  bool too_large = false;
  std::exception_ptr sink_error;
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new answer starts (an interim 1xx, or the target of a followed redirect): only the
    // headers of the last answer are kept.
    t->response->headers.clear();
    auto sp = line.find(' ');
    t->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;  // blank line ending the block
  t->response->headers.add(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t->decided) {
    t->decided = true;
    t->streaming = t->sink != nullptr && t->status >= 200 && t->status < 300;
    if (!t->streaming) t->cap = std::min(t->cap, t->error_cap);
    curl_off_t length = -1;
    if (curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0 &&
        static_cast<unsigned long long>(length) > t->cap) {
      t->too_large = true;
      return CURL_WRITEFUNC_ERROR;
    }
    // A buffered body of announced length grows once, not by doubling copies.
    if (!t->streaming && length > 0) t->response->body.reserve(static_cast<std::size_t>(length));
  }
  if (n > t->cap - t->received) {
    t->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->received += n;
  if (t->streaming) {
    try {
      (*t->sink)(std::string_view(data, n));
    } catch (...) {
      t->sink_error = std::current_exception();
      return CURL_WRITEFUNC_ERROR;
    }
  } else {
    t->response->body.append(data, n);
  }
  return n;
}

bool is_connection_failure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_QUIC_CONNECT_ERROR:
    case CURLE_PROXY:
    case CURLE_WEIRD_SERVER_REPLY:
      return true;
    default:
      return false;
  }
}

template <class T>
void set(CURL* h, CURLoption option, T value) {
  if (CURLcode code = curl_easy_setopt(h, option, value); code != CURLE_OK) {
    throw HttpError(std::string("libcurl rejected an option: ") + curl_easy_strerror(code));
  }
}

// A CR or LF in a header field would end the field early and let the rest of the text stand as
// further header lines (a stored token or a caller's text must not add headers), and a NUL would
// cut it short. Refused before anything is sent; the message names the field only when its name
// is clean, never the value.
void check_header_field(const std::string& name, const std::string& value) {
  if (!sendable_field_value(name)) throw std::invalid_argument("Refused header: its name holds a line break or NUL");
  if (!sendable_field_value(value)) {
    throw std::invalid_argument("Refused header " + name + ": its value holds a line break or NUL");
  }
}

std::string status_message(const Response& r, std::string_view method) {
  const char* kind = r.status >= 500 ? "Server error" : r.status >= 400 ? "Client error" : "Unexpected status";
  return std::string(kind) + " " + std::to_string(r.status) + " for " + std::string(method) + " " + shown_url(r.url);
}

}  // namespace

// ---- helpers ---------------------------------------------------------------------------

std::string basic_auth(std::string_view user, std::string_view password) {
  std::string credentials;
  credentials.reserve(user.size() + password.size() + 1);
  credentials.append(user).push_back(':');
  credentials.append(password);
  return "Basic " + vaxo_core::base64_encode(credentials);
}

std::string bearer_auth(std::string_view token) { return "Bearer " + std::string(token); }

Body Body::json(const Json& value) { return Body{value.dump(), "application/json", {}}; }

Body Body::form(const Params& fields) { return Body{form_encode(fields), "application/x-www-form-urlencoded", {}}; }

Body Body::raw(std::string bytes, std::string content_type) { return Body{std::move(bytes), std::move(content_type), {}}; }

Body Body::multipart(std::vector<MimePart> parts) { return Body{{}, {}, std::move(parts)}; }

Json Response::json() const {
  try {
    return vaxo_json::parse(body);
  } catch (const Json::parse_error& e) {
    throw JsonDecodeError("Response body is not valid JSON (status " + std::to_string(status) + "): " + e.what());
  }
}

const Response& Response::raise_for_status() const {
  if (!ok()) throw HttpStatusError(status_message(*this, "request to"), status, headers, body, secrets);
  return *this;
}

// ---- client ----------------------------------------------------------------------------

Response Client::request(const Request& request) const {
  return perform(request, request.method, request.url, request.body ? &*request.body : nullptr, nullptr);
}

Response Client::stream(const Request& request, const ChunkHandler& on_chunk) const {
  return perform(request, request.method, request.url, request.body ? &*request.body : nullptr, &on_chunk);
}

Response Client::call(std::string_view method, std::string_view url, const Body* body, const Options& options) const {
  return perform(options, method, url, body, nullptr);
}

Response Client::get(std::string_view url, const Options& options) const { return call("GET", url, nullptr, options); }
Response Client::delete_(std::string_view url, const Options& options) const {
  return call("DELETE", url, nullptr, options);
}
Response Client::delete_(std::string_view url, const Body& body, const Options& options) const {
  return call("DELETE", url, &body, options);
}
Response Client::post(std::string_view url, const Body& body, const Options& options) const {
  return call("POST", url, &body, options);
}
Response Client::put(std::string_view url, const Body& body, const Options& options) const {
  return call("PUT", url, &body, options);
}
Response Client::patch(std::string_view url, const Body& body, const Options& options) const {
  return call("PATCH", url, &body, options);
}

Response Client::perform(const Options& req, std::string_view method_in, std::string_view url_in, const Body* body,
                         const ChunkHandler* on_chunk) const {
  const std::string url = req.query.empty() ? std::string(url_in) : build_url(url_in, {}, req.query);
  const std::string method = method_in.empty() ? std::string("GET") : std::string(method_in);

  for (const auto& [name, value] : req.headers) check_header_field(name, value);
  if (body != nullptr) check_header_field("Content-Type", body->content_type);
  // What comes back may quote the request: its secrets leave neither in an answer nor in a
  // message of ours.
  auto collected = std::make_shared<SecretSet>(request_secrets(req.headers, url, body));
  const SecretSet& secrets = *collected;

  // Inside a background job past its soft limit nothing is sent, and a call started before it
  // ends at it: the whole call's time-out is cut to the time left.
  vaxo_core::check_soft_time_limit();
  std::chrono::milliseconds timeout = req.timeout;
  std::chrono::milliseconds connect_timeout = req.connect_timeout.value_or(req.timeout);
  const auto soft_deadline = vaxo_core::soft_time_limit_deadline();
  bool cut_to_soft_limit = false;
  if (soft_deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*soft_deadline - std::chrono::steady_clock::now());
    if (left < timeout) {
      timeout = std::max(left, std::chrono::milliseconds(1));
      cut_to_soft_limit = true;
    }
    connect_timeout = std::min(connect_timeout, timeout);
  }

  // A checked call's connections are all checked: it starts with no kept connection.
  HandleLease lease(req.address_policy.has_value());
  CURL* h = lease.h;
  Response response;
  Transfer t;
  t.handle = h;
  t.response = &response;
  t.sink = on_chunk;
  if (on_chunk != nullptr) {
    t.cap = req.max_response_bytes.value_or(std::numeric_limits<std::size_t>::max());
    t.error_cap = std::min(t.cap, kDefaultMaxResponseBytes);
  } else {
    t.cap = t.error_cap = req.max_response_bytes.value_or(kDefaultMaxResponseBytes);
  }
  char errbuf[CURL_ERROR_SIZE] = {0};

  set(h, CURLOPT_URL, url.c_str());
  set(h, CURLOPT_PROTOCOLS_STR, "http,https");
  set(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(h, CURLOPT_NOSIGNAL, 1L);
  set(h, CURLOPT_ERRORBUFFER, errbuf);
  set(h, CURLOPT_SSL_VERIFYPEER, 1L);
  set(h, CURLOPT_SSL_VERIFYHOST, 2L);
  set(h, CURLOPT_ACCEPT_ENCODING, "");  // every encoding libcurl can decode
  set(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, timeout.count())));
  set(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(1, connect_timeout.count())));
  set(h, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  if (req.follow_redirects) set(h, CURLOPT_MAXREDIRS, req.max_redirects);
  set(h, CURLOPT_HEADERFUNCTION, &on_header);
  set(h, CURLOPT_HEADERDATA, &t);
  set(h, CURLOPT_WRITEFUNCTION, &on_body);
  set(h, CURLOPT_WRITEDATA, &t);
  ConnectionGuard guard;
  if (req.address_policy) {
    guard.policy = *req.address_policy;
    guard_connections(h, guard);
  }

  Mime mime;
  const bool multipart = body != nullptr && !body->parts.empty();
  if (method == "HEAD") {
    set(h, CURLOPT_NOBODY, 1L);
  } else if (multipart) {
    mime = build_mime(h, body->parts);
    set(h, CURLOPT_MIMEPOST, mime.get());
    if (method != "POST") set(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (body != nullptr) {
    set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->data.size()));
    set(h, CURLOPT_POSTFIELDS, body->data.data());
    if (method != "POST") set(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "POST" || method == "PUT" || method == "PATCH") {
    set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    set(h, CURLOPT_POSTFIELDS, "");
    if (method != "POST") set(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    set(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  Slist header_list;
  bool has_content_type = false;
  bool has_user_agent = false;
  for (const auto& [name, value] : req.headers) {
    if (iequals(name, "Content-Type")) has_content_type = true;
    if (iequals(name, "User-Agent")) has_user_agent = true;
    // "Name;" is libcurl's way to send a header with an empty value.
    slist_append(header_list, value.empty() ? name + ";" : name + ": " + value);
  }
  if (!has_content_type && !multipart) {
    if (body != nullptr && !body->content_type.empty()) {
      slist_append(header_list, "Content-Type: " + body->content_type);
    } else {
      slist_append(header_list, "Content-Type:");  // no form type made up by libcurl
    }
  }
  if (!has_user_agent && !config_.user_agent.empty()) slist_append(header_list, "User-Agent: " + config_.user_agent);
  slist_append(header_list, "Expect:");  // no 100-continue round trip
  set(h, CURLOPT_HTTPHEADER, header_list.get());

  const CURLcode code = run_transfer(lease.handles);

  if (code != CURLE_OK) {
    // The work was stopped meanwhile: its error (vaxo_core::WorkStopped) is the call's.
    if (code == CURLE_ABORTED_BY_CALLBACK) vaxo_core::check_work_stopped();
    if (t.sink_error) std::rethrow_exception(t.sink_error);
    const std::string target = secrets.scrubbed(method + " " + shown_url(url));
    const std::string detail = secrets.scrubbed(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(code));
    if (t.too_large) {
      throw ResponseTooLargeError("Response exceeds " + std::to_string(t.cap) + " bytes: " + target);
    }
    if (code == CURLE_COULDNT_CONNECT && !guard.refused.empty()) {
      throw AddressRefusedError("Refused address: " + target + " (the address is " + guard.refused +
                                ", which this call may not reach)");
    }
    if (code == CURLE_OPERATION_TIMEDOUT && cut_to_soft_limit) {
      std::this_thread::sleep_until(*soft_deadline);  // at most a moment: libcurl ends on time
      vaxo_core::check_soft_time_limit();
    }
    if (code == CURLE_OPERATION_TIMEDOUT) throw TimeoutError("Timed out: " + target + " (" + detail + ")");
    if (is_connection_failure(code)) throw ConnectionError("Connection failed: " + target + " (" + detail + ")");
    if (code == CURLE_TOO_MANY_REDIRECTS) throw HttpError("Too many redirects: " + target);
    throw HttpError("Request failed: " + target + " (" + detail + ")");
  }

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  char* effective = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
    response.url = effective;
  } else {
    response.url = url;
  }
  // A refusal is what services quote requests in, and what becomes error texts; a 2xx answer
  // is the service's data and passes as it came.
  if (!secrets.empty()) response.secrets = std::move(collected);
  if (!secrets.empty() && !response.ok()) {
    secrets.scrub(response.body);
    Headers headers;
    headers.reserve(response.headers.size());
    for (const auto& [name, value] : response.headers) headers.add(name, secrets.scrubbed(value));
    response.headers = std::move(headers);
  }
  if (req.raise_for_status && !response.ok()) {
    throw HttpStatusError(secrets.scrubbed(status_message(response, method)), response.status,
                          std::move(response.headers), std::move(response.body), std::move(response.secrets));
  }
  return response;
}

}  // namespace vaxo_http
