/*
 * Fetches file content from Drive into memory under a byte limit and a deadline. The media calls
 * go through the service's client and then follow redirects by hand; download_file instead
 * refreshes a separate credential, asks Drive for a download address and fetches that. Both paths
 * meet in follow_redirects and get_once, which decide anew for each address whether it gets the
 * access token or the address policy. The deadline is one fixed point in time handed down the
 * chain, so a slow hop leaves less time for the next.
 */
#include "vaxo_server_plugins/google_drive/services/download.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <utility>
#include <vector>

#include "vaxo_core/config_service.h"
#include "vaxo_http/client.h"
#include "vaxo_http/url.h"
#include "vaxo_server_plugins/google/auth/auth.h"
#include "vaxo_server_plugins/google_drive/constant.h"
#include "vaxo_server_plugins/google_drive/constants/convert_markdown.h"

namespace vaxo_server_plugins::google_drive::services {
namespace {

using Clock = std::chrono::steady_clock;

// Ten redirects are followed; an eleventh one throws.
constexpr long kMaxRedirects = 10;

std::chrono::milliseconds time_left(Clock::time_point deadline, std::string_view file_id) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) throw vaxo_http::TimeoutError("Timed out: download of file " + vaxo_http::shown_text(file_id));
  return left;
}

// Other 3xx answers, such as 300 or 304, are not followed and come back to the caller as the final
// response.
bool is_followed_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Whether `reference` starts with a URL scheme ("https:", "http:", ...).
bool has_scheme(std::string_view reference) {
  const auto colon = reference.find(':');
  // A colon alone proves nothing: in "a/b:c" the slash before it is no scheme character, so the
  // text is taken as a relative path.
  if (colon == std::string_view::npos || colon == 0) return false;
  if (std::isalpha(static_cast<unsigned char>(reference[0])) == 0) return false;
  return std::all_of(reference.begin(), reference.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
  });
}

// The target of a Location header, resolved against the URL that answered it (RFC 3986 section
// 5.2, without dot-segment removal).
std::string resolve_location(const std::string& current, const std::string& location) {
  // The cases run from the most complete reference to the least. The "//" test has to precede the
  // "/" test, since "//host/x" also starts with "/" and would otherwise be glued to the current
  // host.
  if (has_scheme(location)) return location;
  const vaxo_http::Url base = vaxo_http::parse_url(current);
  if (location.starts_with("//")) return base.scheme + ":" + location;
  if (location.starts_with("/")) return base.origin() + location;
  std::string path = base.path.empty() ? "/" : base.path;
  // An empty reference means the current address again, its query included; a reference such as
  // "?p=2" keeps the path and replaces the query.
  if (location.empty()) return base.origin() + path + (base.query.empty() ? "" : "?" + base.query);
  if (location.starts_with("?")) return base.origin() + path + location;
  // Cuts the path after its last slash: from "/a/b", the reference "c" gives "/a/c". Without any
  // slash, rfind gives npos, and npos + 1 wraps to 0, so the whole path is erased.
  path.erase(path.rfind('/') + 1);
  return base.origin() + path + location;
}

}  // namespace

DownloadTooLargeError::DownloadTooLargeError(std::string_view file_id, std::size_t limit)
    : vaxo_core::VaxoException("File " + vaxo_http::shown_text(file_id) + " is larger than the download limit of " +
                                   std::to_string(limit) + " bytes",
                               413) {}

// "Text/HTML; charset=utf-8" gives "text/html", while "pdf" has no slash and gives "text/plain". A
// value such as "; charset=utf-8" is not empty but its first part is, so it also gives
// "text/plain".
std::optional<std::string> media_type_of(std::string_view content_type) {
  if (content_type.empty()) return std::nullopt;
  std::string_view main = content_type.substr(0, content_type.find(';'));
  while (!main.empty() && std::isspace(static_cast<unsigned char>(main.front())) != 0) main.remove_prefix(1);
  while (!main.empty() && std::isspace(static_cast<unsigned char>(main.back())) != 0) main.remove_suffix(1);
  std::string type(main);
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (std::count(type.begin(), type.end(), '/') != 1) return std::string("text/plain");
  return type;
}

namespace {

// An address Drive's answer names (a download address, a redirect's target) must be an absolute
// http(s) URL; another (file://, scheme-relative, no URL at all) is Drive's fault, not the
// caller's.
void check_named_address(const std::string& url, std::string_view file_id) {
  // Stays false when parse_url throws, so text that cannot be parsed and a URL of the wrong kind
  // end in the same 502 below.
  bool usable = false;
  try {
    const vaxo_http::Url parsed = vaxo_http::parse_url(url);
    usable = (parsed.scheme == "http" || parsed.scheme == "https") && !parsed.host.empty();
  } catch (const std::invalid_argument&) {
  }
  if (!usable) {
    throw google::GoogleApiError(502, "Download of file " + vaxo_http::shown_text(file_id) +
                                          " failed: Drive named an address that is not an http(s) URL");
  }
}

// Whether `url` lies on one of `origins` (each as vaxo_http::Url::origin() writes it).
bool on_origin(const std::string& url, const std::vector<std::string>& origins) {
  // Compares whole origins, not prefixes, so a host that merely begins like Drive's does not
  // match. The url must already have passed check_named_address, as parse_url throws on text it
  // cannot parse.
  const std::string origin = vaxo_http::parse_url(url).origin();
  return std::find(origins.begin(), origins.end(), origin) != origins.end();
}

// Where one content download may go: Drive's own origins, which get the token and are the
// operator's, and every other address as the policy for addresses taken from answers allows.
struct Destinations {
  // Both members are references: the origins and the policy must outlive the object, so it is
  // built on the stack beside them and passed down by reference.
  const std::vector<std::string>& origins;
  const vaxo_http::AddressPolicy& policy;
};

// One GET of `url` for the content of `file_id`, carrying the token only on Drive's origins and
// checked against the policy everywhere else.
vaxo_http::Response get_once(const vaxo_http::Client& http, const std::string& url, const Destinations& to,
                             const std::string& access_token, Clock::time_point deadline, std::size_t max_bytes,
                             std::string_view file_id) {
  // Must come first: on_origin parses the same address, and a parse failure there would surface as
  // std::invalid_argument, which reads as the caller's mistake.
  check_named_address(url, file_id);
  vaxo_http::Request request;
  request.url = url;
  // Computed per request from the common deadline, so the redirects share one time budget instead
  // of each getting a full one.
  request.timeout = time_left(deadline, file_id);
  request.max_response_bytes = max_bytes;
  // An address gets either the token or the policy, not both: Drive's configured origins are
  // exempt from the policy, so an operator may point them at an address the policy would refuse.
  if (on_origin(url, to.origins)) {
    request.bearer_auth(access_token);
  } else {
    request.address_policy = to.policy;
  }
  try {
    return http.request(request);
  } catch (const vaxo_http::ResponseTooLargeError&) {
    // Translated here because the client's error does not know which file was being read.
    throw DownloadTooLargeError(file_id, max_bytes);
  }
}

// Follows the redirects that `response`, the answer to `url`, starts, up to kMaxRedirects.
vaxo_http::Response follow_redirects(const vaxo_http::Client& http, vaxo_http::Response response, std::string url,
                                     const Destinations& to, const std::string& access_token,
                                     Clock::time_point deadline, std::size_t max_bytes, std::string_view file_id) {
  // A redirect status without a Location header ends the loop, and that response is returned as it
  // is. The url is the function's own copy, updated on every hop, so that a relative Location
  // resolves against the address that sent it and not against the first one.
  for (long redirects = 0; is_followed_redirect(response.status) && response.headers.contains("Location");
       ++redirects) {
    // Checked before the next request: after ten hops the counter is 10, and one more redirect
    // throws without being fetched.
    if (redirects == kMaxRedirects) {
      throw vaxo_http::HttpError("Too many redirects: download of file " + vaxo_http::shown_text(file_id));
    }
    try {
      url = resolve_location(url, response.header("Location"));
    } catch (const std::invalid_argument&) {
      url.clear();  // a Location that resolves to no URL: refused as one below
    }
    // Going through get_once again repeats the address check and the token decision for the new
    // target. A chain that leaves Drive's origins loses the token on that hop, and regains it if
    // it comes back.
    response = get_once(http, url, to, access_token, deadline, max_bytes, file_id);
  }
  return response;
}

}  // namespace

DownloadedContent fetch_download_address(const vaxo_http::Client& http, std::string_view file_id,
                                         const std::string& address, const std::string& access_token,
                                         const std::vector<std::string>& token_origins,
                                         const vaxo_http::AddressPolicy& policy, std::chrono::milliseconds timeout,
                                         std::size_t max_bytes) {
  // Fixed before the first request, so that one and the redirects after it draw on the same
  // timeout.
  const auto deadline = Clock::now() + timeout;
  std::vector<std::string> origins;
  origins.reserve(token_origins.size());
  // Reduces each entry to the form on_origin compares with. A full address with a path would
  // otherwise match nothing, and the token would be withheld from Drive itself.
  for (const auto& origin : token_origins) origins.push_back(vaxo_http::parse_url(origin).origin());
  const Destinations to{origins, policy};
  vaxo_http::Response response =
      follow_redirects(http, get_once(http, address, to, access_token, deadline, max_bytes, file_id), address, to,
                       access_token, deadline, max_bytes, file_id);
  // Judged after the redirects, so the status is that of the last address reached. A 404 gets its
  // own exception type, and must be tested before the general branch, which would take it as well.
  if (response.status == 404) {
    throw vaxo_core::NotFoundException("File " + vaxo_http::shown_text(file_id) + " not found on Google Drive");
  }
  if (response.status >= 400) {
    throw google::GoogleApiError(response.status, "Download of file " + vaxo_http::shown_text(file_id) +
                                                      " failed: Drive answered " + std::to_string(response.status));
  }
  return DownloadedContent{std::move(response.body), media_type_of(response.header("Content-Type"))};
}

namespace {

// Lets the null check run inside the constructor's initializer list, before the base class
// dereferences the pointer.
const google::auth::GoogleCredentials& checked(const std::shared_ptr<const google::auth::GoogleCredentials>& c) {
  if (!c) throw std::invalid_argument("GoogleDriveDownloadService needs credentials");
  return *c;
}

// The limit is copied into the service at construction, so later setting changes do not affect an
// existing one.
std::size_t max_download_bytes_of(const google::auth::GoogleCredentials& credentials) {
  const auto& config = credentials.config();
  return config ? GoogleDriveSettings::from_config(*config).max_download_bytes
                : GoogleDriveSettings{}.max_download_bytes;
}

// The policy for the addresses Drive's answers name (VAXO_FOLLOW_ALLOWED_ADDRESSES), from the
// credentials' settings, else the process's environment.
vaxo_http::AddressPolicy followed_policy_of(const google::auth::GoogleCredentials& credentials) {
  const auto& config = credentials.config();
  if (config) return vaxo_http::followed_address_policy(*config);
  return vaxo_http::followed_address_policy(vaxo_core::ConfigService());
}

// The origins of Drive's API and upload addresses: the only ones the access token goes to.
std::vector<std::string> token_origins_of(const google::auth::GoogleCredentials& credentials) {
  const auto& config = credentials.config();
  const auto drive = config ? GoogleDriveSettings::from_config(*config) : GoogleDriveSettings{};
  // The two origins may be the same; a duplicate does no harm, as the list is only searched.
  return {vaxo_http::parse_url(drive.api_base_url).origin(), vaxo_http::parse_url(drive.upload_base_url).origin()};
}

}  // namespace

// The order matters. The base is initialised first, while the parameter still holds the pointer;
// then `credentials` takes it over. The remaining members are declared after it in the class and
// must read *credentials, because the moved-from parameter is null by then.
GoogleDriveDownloadService::GoogleDriveDownloadService(
    std::shared_ptr<const google::auth::GoogleCredentials> given)
    : GoogleDriveServiceBase(checked(given)),
      credentials(std::move(given)),
      max_download_bytes_(max_download_bytes_of(*credentials)),
      token_origins_(token_origins_of(*credentials)),
      followed_policy_(followed_policy_of(*credentials)) {}

std::string GoogleDriveDownloadService::media(const std::string& path, vaxo_core::Json query,
                                              const std::string& file_id) const {
  // Starts before the first exchange, so redirects get what that exchange left over: with a 60 s
  // time-out and 20 s spent, 40 s remain for them together.
  const auto deadline = Clock::now() + service.timeout();
  vaxo_http::Request request;
  request.url = vaxo_http::build_url(service.base_url(), path, google::query_params(query));
  request.timeout = service.timeout();
  request.max_response_bytes = max_download_bytes_;
  // Kept because the request is moved away below, and a relative redirect needs the address it
  // answers.
  const std::string url = request.url;
  vaxo_http::Response response;
  try {
    response = service.exchange(std::move(request));
  } catch (const vaxo_http::ResponseTooLargeError&) {
    throw DownloadTooLargeError(file_id, max_download_bytes_);
  }
  // Drive may send the content from another address; the token stays with Drive's own origin.
  const Destinations to{token_origins_, followed_policy_};
  // The token is read after the first exchange, so if that exchange refreshed the credential, the
  // redirects carry the new token.
  response = follow_redirects(vaxo_http::Client(), std::move(response), url, to, service.credential().token(), deadline,
                              max_download_bytes_, file_id);
  // Tested on the final response, so error pages and unfollowed 3xx answers throw instead of being
  // returned as file content.
  if (!response.ok()) throw google::GoogleApiError::from_response(response);
  return std::move(response.body);
}

std::string GoogleDriveDownloadService::export_file(const vaxo_core::Json& params) const {
  vaxo_core::Json query = filter_none_params(params);
  // Two forms of the id are kept: the encoded segment for the path and the plain text for error
  // messages. The check here also guarantees that the get<std::string>() below finds text.
  const std::string file = required_path_segment(query, "fileId");
  const std::string file_id = query["fileId"].get<std::string>();
  query.erase("fileId");
  return media("/files/" + file + "/export", std::move(query), file_id);
}

std::string GoogleDriveDownloadService::get_revision_media(const vaxo_core::Json& params) const {
  vaxo_core::Json query = filter_none_params(params);
  const std::string file = required_path_segment(query, "fileId");
  const std::string revision = required_path_segment(query, "revisionId");
  const std::string file_id = query["fileId"].get<std::string>();
  query.erase("fileId");
  query.erase("revisionId");
  // Set after filtering, so it replaces an "alt" given by the caller; with another value Drive
  // would answer metadata instead of bytes.
  query["alt"] = "media";
  return media("/files/" + file + "/revisions/" + revision, std::move(query), file_id);
}

std::string GoogleDriveDownloadService::get_file_media(const vaxo_core::Json& params) const {
  vaxo_core::Json query = filter_none_params(params);
  const std::string file = required_path_segment(query, "fileId");
  const std::string file_id = query["fileId"].get<std::string>();
  query.erase("fileId");
  // As for revisions, this overrides the caller's "alt" and is what selects the content over the
  // file's metadata.
  query["alt"] = "media";
  return media("/files/" + file, std::move(query), file_id);
}

DownloadedContent GoogleDriveDownloadService::download_file(std::string_view file_id) const {
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                         constants::GOOGLE_DRIVE_CONVERT_MARKDOWN_DOWNLOAD_TIMEOUT_IN_SECONDS));
  // Encoded before the refresh, so an unusable id fails without a request being sent.
  const std::string segment = google::path_segment(file_id);

  // A credential object of its own, refreshed now: the stored credentials and the service's
  // client keep their token.
  std::shared_ptr<google::GoogleAccessCredential> credential = credentials->get_credentials();
  const vaxo_http::Client http;
  credential->refresh(http);

  // The POST gets the smaller of the service's time-out and the time left. If the refresh used up
  // the whole budget, time_left throws here and Drive is not asked.
  const google::GoogleApiClient drive(credential, service.base_url(),
                                      std::min(service.timeout(), time_left(deadline, file_id)), http);
  const vaxo_core::Json operation = drive.call("POST", "/files/" + segment + "/download", vaxo_core::Json::object());
  // Points into `operation`, which therefore has to stay alive and unchanged until the address is
  // copied out in the last statement.
  const vaxo_core::Json* uri = nullptr;
  if (operation.is_object()) {
    auto response = operation.find("response");
    if (response != operation.end() && response->is_object()) {
      auto found = response->find("downloadUri");
      // Stays null unless each level has the expected type, so an answer of another shape ends in
      // the 502 below and not in a JSON type error.
      if (found != response->end() && found->is_string()) uri = &*found;
    }
  }
  if (uri == nullptr) throw google::GoogleApiError(502, "Google Drive's download operation has no response.downloadUri");

  // Uses the token of the credential refreshed above, and whatever time the refresh and the POST
  // have left.
  return fetch_download_address(http, file_id, uri->get<std::string>(), credential->token(), token_origins_,
                                followed_policy_, time_left(deadline, file_id), max_download_bytes_);
}

}  // namespace vaxo_server_plugins::google_drive::services
