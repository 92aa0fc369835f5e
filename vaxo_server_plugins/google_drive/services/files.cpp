/*
 * Reads, lists, creates, changes, copies and deletes Drive files. Parameters are filtered and,
 * where an id or a body may be present, split into path, query and body. Creating and updating
 * take one of two routes: metadata alone goes to the API address through the service client, while
 * content goes through upload(), which picks one of Drive's three upload types and sends to the
 * upload address.
 */
#include "vaxo_server_plugins/google_drive/services/files.h"

#include <utility>

#include "vaxo_core/crypto.h"
#include "vaxo_json/parse.h"
#include "vaxo_server_plugins/google/auth/auth.h"

namespace vaxo_server_plugins::google_drive::services {
namespace {

using vaxo_core::Json;

constexpr const char* kOctetStream = "application/octet-stream";

// A filtered parameter map split into what goes into the path, the query and the body.
struct Parts {
  Json query = Json::object();
  // Unset when the caller gave no "body", which differs from an empty object: {} still counts as
  // metadata and makes an upload "multipart".
  std::optional<Json> body;
};

Parts split(const Json& filtered) {
  Parts parts;
  for (auto it = filtered.begin(); it != filtered.end(); ++it) {
    // Dropped here because callers that need the id put it into the path themselves; left in, it
    // would be sent a second time as a query parameter.
    if (it.key() == "fileId") continue;
    if (it.key() == "body") {
      parts.body = it.value();
      continue;
    }
    parts.query[it.key()] = it.value();
  }
  return parts;
}

Json decode(const vaxo_http::Response& response) {
  // The status is tested before the body, so an error page that is not JSON is still reported with
  // Drive's own status.
  if (!response.ok()) throw google::GoogleApiError::from_response(response);
  if (response.body.empty()) return nullptr;
  Json answer = vaxo_json::parse_or_discarded(response.body);
  if (answer.is_discarded()) throw google::GoogleApiError(502, "Google answered with a body that is not JSON");
  return answer;
}

// metadata and the upload's content as one multipart/related body (Drive's "multipart" upload),
// the content read straight into it.
vaxo_http::Body related_body(const Json& metadata, const vaxo_web::UploadFile& content, const std::string& mimetype) {
  // Random, so that the content is very unlikely to contain it; a boundary line inside the content
  // would cut the part short.
  const std::string boundary = "vaxo-" + vaxo_core::hex_encode(vaxo_core::random_bytes(16));
  const std::string json = metadata.dump();
  std::string data;
  // Avoids regrowing a large string. The boundary is written three times and the fixed text takes
  // 85 bytes, so four boundaries and 128 bytes leave room to spare.
  data.reserve(content.size + json.size() + mimetype.size() + 4 * boundary.size() + 128);
  data += "--" + boundary + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" + json + "\r\n";
  data += "--" + boundary + "\r\nContent-Type: " + mimetype + "\r\n\r\n";
  const auto stream = content.open();
  char buffer[1 << 16];
  // The last read usually comes up short and sets the stream's fail state, yet still delivers
  // bytes; the gcount() test keeps them. A 70000-byte file gives 65536, then 4464, then 0, which
  // ends the loop.
  while (stream->read(buffer, sizeof buffer) || stream->gcount() > 0) {
    data.append(buffer, static_cast<std::size_t>(stream->gcount()));
  }
  data += "\r\n--" + boundary + "--\r\n";
  return vaxo_http::Body::raw(std::move(data), "multipart/related; boundary=" + boundary);
}

}  // namespace

GoogleDriveFileService::GoogleDriveFileService(const google::auth::GoogleCredentials& credentials)
    : GoogleDriveServiceBase(credentials) {}

Json GoogleDriveFileService::get_file(const Json& params) const {
  const Json filtered = filter_none_params(params);
  return service.get("/files/" + required_path_segment(filtered, "fileId"), split(filtered).query);
}

Json GoogleDriveFileService::list_files(const Json& params) const {
  return service.get("/files", filter_none_params(params));
}

DrivePageIterator GoogleDriveFileService::list_files_iterate(const Json& params) const {
  // The parameters go in unfiltered, as the iterator filters them on its first next(); a map that
  // is not an object is therefore refused then, not here.
  return DrivePageIterator(service, "/files", params);
}

Json GoogleDriveFileService::create_file(const Json& params, const std::optional<MediaUpload>& media_body) const {
  const Json filtered = filter_none_params(params);
  if (media_body) return upload("POST", "/files", filtered, *media_body);
  Parts parts = split(filtered);
  return service.call("POST", "/files", parts.query, parts.body);
}

Json GoogleDriveFileService::update_file(const Json& params, const std::optional<MediaUpload>& media_body) const {
  const Json filtered = filter_none_params(params);
  const std::string path = "/files/" + required_path_segment(filtered, "fileId");
  if (media_body) return upload("PATCH", path, filtered, *media_body);
  Parts parts = split(filtered);
  return service.call("PATCH", path, parts.query, parts.body);
}

Json GoogleDriveFileService::delete_file(const Json& params) const {
  const Json filtered = filter_none_params(params);
  Json answer = service.call("DELETE", "/files/" + required_path_segment(filtered, "fileId"), split(filtered).query);
  // A deletion answered without content arrives as null and becomes {}, so callers get an object.
  return answer.is_null() ? Json::object() : answer;
}

Json GoogleDriveFileService::copy_file(const Json& params) const {
  const Json filtered = filter_none_params(params);
  Parts parts = split(filtered);
  return service.call("POST", "/files/" + required_path_segment(filtered, "fileId") + "/copy", parts.query,
                      parts.body);
}

Json GoogleDriveFileService::upload(const std::string& method, const std::string& path, const Json& filtered,
                                    const MediaUpload& media) const {
  Parts parts = split(filtered);
  const std::string mimetype = media.mimetype.empty() ? kOctetStream : media.mimetype;
  // Resumable wins over the others, with or without metadata. Otherwise metadata plus content is
  // "multipart", and content alone is "media".
  const char* kind = media.resumable ? "resumable" : parts.body ? "multipart" : "media";
  // Replaces an "uploadType" from the caller, since the value has to agree with the body built
  // below. It must be set before the URL is built from the query.
  parts.query["uploadType"] = kind;

  vaxo_http::Request request;
  request.method = method;
  request.url = vaxo_http::build_url(upload_base_url(), path, google::query_params(parts.query));
  request.timeout = service.timeout();
  request.header("Accept", "application/json");
  if (media.resumable) {
    // Drive's resumable protocol: the metadata opens a session, whose address takes the content.
    request.header("X-Upload-Content-Type", mimetype);
    request.header("X-Upload-Content-Length", std::to_string(media.content.size));
    // Metadata is optional here; without it the session is opened with no body.
    if (parts.body) request.body = vaxo_http::Body::json(*parts.body);
    const vaxo_http::Response opened = service.exchange(std::move(request));
    if (!opened.ok()) throw google::GoogleApiError::from_response(opened);
    const std::string session = opened.header("Location");
    // Without a session address there is nowhere to send the content, so the upload stops before
    // the content is read.
    if (session.empty()) throw google::GoogleApiError(502, "Google Drive opened no upload session");
    vaxo_http::Request put;
    put.method = "PUT";
    put.url = session;
    put.timeout = service.timeout();
    put.header("Accept", "application/json");
    // The whole content is read into memory and sent in a single PUT, not in chunks.
    put.body = vaxo_http::Body::raw(media.content.read(), mimetype);
    return decode(service.exchange(std::move(put)));
  }
  if (parts.body) {
    request.body = related_body(*parts.body, media.content, mimetype);
  } else {
    request.body = vaxo_http::Body::raw(media.content.read(), mimetype);
  }
  return decode(service.exchange(std::move(request)));
}

}  // namespace vaxo_server_plugins::google_drive::services
