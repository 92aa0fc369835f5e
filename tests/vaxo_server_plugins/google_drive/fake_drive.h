/*
 * Serves a small in-memory file tree over fake HTTP routes, so that a Drive client can list,
 * change, upload and download without the real service. The constructor fills the tree and then
 * registers the routes. A Drive request first passes the bearer check in guarded(), then a handler
 * reads the query, path and body and changes the shared state under one mutex. Uploads of all
 * kinds end in created() or updated(), a resumable one after a second request that finds its
 * stored session. The mutex is not recursive, so a handler must release it before calling a helper
 * that locks for itself.
 */
#pragma once
// Google Drive API v3 as the Drive tests fake it: a FakeServer holding a small file tree, with
// Google's token endpoint beside it, answering in the shapes Drive documents.
//
//   vaxo_test::google_drive::FakeDrive drive;
//   auto credentials = drive.credentials();             // a user's GoogleCredentials on the fake
//   services::GoogleDriveFileService files(*credentials);
//   files.list_files({{"q", "'root' in parents"}});
//   drive.calls("GET", "/drive/v3/files").at(0).query.at("q");
//
// Routes (all under the one server; both Drive settings point at it):
//   GET    /drive/v3/files                         files.list: q, pageSize (default
//                                                  default_page_size, 100),
//                                                  pageToken ("page-<offset>"), orderBy
//                                                  ("<field>[ desc]", first key only), fields
//                                                  (nextPageToken left out when "fields" names
//                                                  neither it nor "*")
//   GET    /drive/v3/files/{id}                    files.get; with alt=media the content
//   PATCH  /drive/v3/files/{id}                    files.update (JSON metadata, addParents,
//                                                  removeParents)
//   POST   /drive/v3/files                         files.create without content
//   POST   /drive/v3/files/{id}/copy               files.copy
//   DELETE /drive/v3/files/{id}                    files.delete (204)
//   POST   /upload/drive/v3/files                  uploadType media, multipart or resumable
//   PATCH  /upload/drive/v3/files/{id}             the same for a file's content
//   PUT    /upload/drive/v3/session/{n}            the content of a resumable session
//   GET    /drive/v3/files/{id}/comments           comments.list (pages of comments_page_size)
//   GET    /drive/v3/files/{id}/comments/{c}/replies  replies.list
//   POST   /token                                  the refresh-token grant: access_token
//                                                  "fresh-token"
// An unknown file id answers Drive's 404 "File not found: <id>.". When `accepted_token` is set,
// a call carrying another bearer token answers 401 UNAUTHENTICATED. Every request is recorded
// (drive.server.requests()). Tests script other answers with drive.server.on(...): the route
// registered last wins.
//
// The query evaluator knows the clauses the plug-in writes, joined by " and ": "'<id>' in
// parents", "trashed = false|true", "mimeType = '<t>'", "mimeType != '<t>'", "name = '<n>'",
// "name contains '<n>'" (values with \' and \\ escapes); any other clause matches every file.
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_server.h"
#include "vaxo_core/config_service.h"
#include "vaxo_http/url.h"
#include "vaxo_server_plugins/google/auth/auth.h"

namespace vaxo_test::google_drive {

using Json = nlohmann::ordered_json;

// A folder is an ordinary entry of this type without content; its children point to it through
// their "parents".
inline constexpr const char* kFolderType = "application/vnd.google-apps.folder";

// Drive's error answer.
inline FakeResponse drive_error(int status, const std::string& message, const std::string& reason = "notFound") {
  // Json::array keeps "errors" a list although it holds a single entry.
  return FakeResponse::json(
      {{"error",
        {{"code", status},
         {"message", message},
         {"errors", Json::array({{{"message", message}, {"domain", "global"}, {"reason", reason}}})}}}},
      status);
}

// One upload as the fake read it.
struct ReceivedUpload {
  // The uploadType of the request as sent, recorded once the content has arrived.
  std::string kind;  // "media", "multipart" or "resumable"
  // For a resumable upload this stays the method that opened the session, POST or PATCH, not the
  // PUT that brought the content.
  std::string method;
  Json metadata;               // the JSON part or session body; null when none
  // Taken from the request header for media, from the second part's headers for multipart, and
  // from the PUT for a resumable upload.
  std::string content_type;    // of the content
  std::string content;
  std::string upload_content_type;  // X-Upload-Content-Type of a resumable session
  // Kept as the header text; it is not compared with the length of the content that follows.
  std::string upload_content_length;
};

// The routes hold `this` in their lambdas, so an object must stay at one address; the mutex member
// makes the class neither copyable nor movable, which ensures that.
class FakeDrive {
 public:
  FakeDrive() {
    // The tree is filled before the routes exist, so the first request already finds it complete.
    reset_tree();
    install();
  }

  FakeServer server;
  // When not empty, only "Bearer <accepted_token>" is let in.
  std::string accepted_token;
  // Files per page of files.list when the call names no pageSize (Drive's default is 100).
  std::size_t default_page_size = 100;
  // Comments per page of comments.list when the call names no pageSize.
  std::size_t comments_page_size = 20;

  // The tree: root ("root") holds "Projects" (folder-a) and "report.pdf" (pdf-1) and
  // "notes.txt" (txt-1); folder-a holds "Plan" (a Google Doc, doc-1), "Budget" (a Google Sheet,
  // sheet-1) and "Archive" (folder-b); folder-b holds "photo.png" (img-1). "old.txt" (trash-1)
  // lies trashed in root. doc-1 has three comments, the first with two replies.
  void reset_tree() {
    // Held for the whole rebuild, so no request sees half a tree. This is why the calls below use
    // add_locked: add() would lock the same mutex again and hang. Recorded uploads, open sessions
    // and next_id_ are not reset, so ids of created files go on counting after a second reset.
    std::lock_guard lock(mutex_);
    files_ = Json::array();
    contents_.clear();
    // "root" serves just as a parent id here. No entry has that id, so files.get on "root" answers
    // 404 unless a test adds one.
    add_locked(file("folder-a", "Projects", kFolderType, "root", "2026-12-01T10:00:00.000Z"));
    add_locked(file("pdf-1", "report.pdf", "application/pdf", "root", "2026-12-02T10:00:00.000Z"), "%PDF-1.4 fake");
    add_locked(file("txt-1", "notes.txt", "text/plain", "root", "2026-12-03T10:00:00.000Z"), "hello drive");
    add_locked(file("doc-1", "Plan", "application/vnd.google-apps.document", "folder-a", "2026-12-04T10:00:00.000Z"));
    add_locked(file("sheet-1", "Budget", "application/vnd.google-apps.spreadsheet", "folder-a",
                    "2026-12-05T10:00:00.000Z"));
    add_locked(file("folder-b", "Archive", kFolderType, "folder-a", "2026-12-06T10:00:00.000Z"));
    // P is no hex digit, so the escape ends after 89. The byte is not valid UTF-8, which is fine
    // in contents_ but would make nlohmann's dump() throw if it were put in the JSON resource.
    add_locked(file("img-1", "photo.png", "image/png", "folder-b", "2026-12-07T10:00:00.000Z"), "\x89PNG fake");
    Json trashed = file("trash-1", "old.txt", "text/plain", "root", "2026-11-01T10:00:00.000Z");
    trashed["trashed"] = true;
    add_locked(trashed, "old");
    comments_.clear();
    for (int i = 1; i <= 3; ++i) {
      // The first push creates the list for doc-1. Ids run c1 to c3 and the dates from 2026-12-01
      // to 2026-12-03, so the list is in order of creation.
      comments_["doc-1"].push_back({{"kind", "drive#comment"},
                                    {"id", "c" + std::to_string(i)},
                                    {"content", "comment " + std::to_string(i)},
                                    {"createdTime", "2026-12-0" + std::to_string(i) + "T08:00:00.000Z"},
                                    {"deleted", false},
                                    {"resolved", false}});
    }
    replies_["c1"] = Json::array({{{"kind", "drive#reply"}, {"id", "r1"}, {"content", "reply 1"}},
                                  {{"kind", "drive#reply"}, {"id", "r2"}, {"content", "reply 2"}}});
  }

  // A file resource of the tree's shape.
  static Json file(const std::string& id, const std::string& name, const std::string& mime_type,
                   const std::string& parent, const std::string& modified_time) {
    // Builds the resource without storing it; pass it to add() for that. {parent} becomes a
    // one-element array, the form in which the "in parents" clause and apply_parents read it. No
    // "size" is set here, since it depends on the content.
    return Json{{"kind", "drive#file"},   {"id", id},
                {"name", name},           {"mimeType", mime_type},
                {"parents", {parent}},    {"trashed", false},
                {"createdTime", modified_time}, {"modifiedTime", modified_time}};
  }

  // Adds (or replaces, by id) a file and its content.
  void add(Json resource, std::optional<std::string> content = std::nullopt) {
    // The resource needs a string "id", because add_locked converts it to std::string and the
    // conversion throws on anything else.
    std::lock_guard lock(mutex_);
    add_locked(std::move(resource), std::move(content));
  }
  // Drops every file (the tree's own included).
  void clear_files() {
    // Comments and replies stay stored, but the comments route looks for the file first and
    // answers 404 until a file with that id is added again.
    std::lock_guard lock(mutex_);
    files_ = Json::array();
    contents_.clear();
  }
  // Returns a copy, which stays valid after the lock is released and does not follow later
  // changes. It locks for itself, so it must not be called with mutex_ held.
  std::optional<Json> find(const std::string& id) const {
    std::lock_guard lock(mutex_);
    for (const auto& f : files_) {
      if (f["id"] == id) return f;
    }
    return std::nullopt;
  }
  // No value means the file has no binary content, as with folders and Google Docs; an empty
  // string is a real file of zero bytes. Locks for itself, like find().
  std::optional<std::string> content(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = contents_.find(id);
    if (it == contents_.end()) return std::nullopt;
    return it->second;
  }
  // In order of arrival. A resumable upload appears after its PUT, not when the session is opened,
  // and a malformed multipart body or unknown uploadType leaves no entry.
  std::vector<ReceivedUpload> uploads() const {
    std::lock_guard lock(mutex_);
    return uploads_;
  }

  // The requests received with that method and exact path.
  std::vector<RecordedRequest> calls(const std::string& method, const std::string& path) const {
    // Filters by method here because requests_to() is asked by path alone, and a path such as
    // /drive/v3/files serves both GET and POST.
    std::vector<RecordedRequest> out;
    for (auto& r : server.requests_to(path)) {
      if (r.method == method) out.push_back(std::move(r));
    }
    return out;
  }

  // Settings pointing the Google and Drive clients at the fake (the environment still wins).
  std::shared_ptr<vaxo_core::ConfigService> config() const {
    // Each call builds a new object, so an override set on one result does not reach credentials
    // made from another.
    auto config = std::make_shared<vaxo_core::ConfigService>();
    config->set_override("GOOGLE_CLIENT_ID", "cid.apps.googleusercontent.com");
    config->set_override("GOOGLE_CLIENT_SECRET", "google-client-secret");
    config->set_override("GOOGLE_TOKEN_URI", server.url("/token"));
    // Both bases can be the same server because the upload routes carry their own "/upload"
    // prefix.
    config->set_override("GOOGLE_DRIVE_API_BASE_URL", server.base_url());
    config->set_override("GOOGLE_DRIVE_UPLOAD_BASE_URL", server.base_url());
    return config;
  }
  // A user's credentials on the fake, valid for years.
  std::unique_ptr<vaxo_server_plugins::google::auth::GoogleCredentials> credentials(
      const std::string& token = "drive-token",
      std::shared_ptr<vaxo_core::ConfigService> settings = nullptr) const {
    // Settings passed in are used as they are, without the fake's addresses being added. A test
    // that needs an extra setting should start from config() and pass that object.
    if (!settings) settings = config();
    return std::make_unique<vaxo_server_plugins::google::auth::GoogleCredentials>(
        token, std::string("refresh-token"), std::string_view("2099-01-01T00:00:00"), std::move(settings));
  }

  // The text of a query value inside '...': \' and \\ read back.
  static std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\\' && i + 1 < text.size()) ++i;
      out += text[i];
    }
    return out;
  }

  // Whether `resource` satisfies the Drive query `q` (clauses above).
  static bool matches(const Json& resource, const std::string& q) {
    // Without a query every file matches, the trashed ones included; a caller that wants them left
    // out must say "trashed = false".
    if (q.empty()) return true;
    for (const auto& clause : split_and(q)) {
      if (!clause_matches(resource, clause)) return false;
    }
    return true;
  }

 private:
  // The caller must hold mutex_. The id is copied first because the resource is moved away below.
  void add_locked(Json resource, std::optional<std::string> content = std::nullopt) {
    const std::string id = resource["id"];
    for (auto& f : files_) {
      if (f["id"] == id) {
        // Replacing in place keeps the file's position, and so its rank in an unsorted listing.
        // When no content is passed, the content stored earlier stays.
        f = std::move(resource);
        if (content) contents_[id] = *content;
        return;
      }
    }
    if (content) {
      // Drive sends sizes as strings, so "hello drive" gives "11", not the number 11.
      resource["size"] = std::to_string(content->size());
      contents_[id] = *content;
    }
    files_.push_back(std::move(resource));
  }

  // Cuts only at an " and " outside quotes: name = 'a and b' and trashed = false gives two
  // clauses, not three. A query without a separator gives one clause.
  static std::vector<std::string> split_and(const std::string& q) {
    std::vector<std::string> out;
    std::string current;
    bool quoted = false;
    for (std::size_t i = 0; i < q.size(); ++i) {
      const char c = q[i];
      // Tested before the quote toggle, so \' inside a value does not end it. The backslash is
      // copied too, because quoted_value still needs it to tell an escaped quote from the closing
      // one.
      if (c == '\\' && quoted && i + 1 < q.size()) {
        current += c;
        current += q[++i];
        continue;
      }
      if (c == '\'') quoted = !quoted;
      if (!quoted && q.compare(i, 5, " and ") == 0) {
        out.push_back(current);
        current.clear();
        // The separator is five characters long; four are skipped here and the loop's ++i takes
        // the fifth.
        i += 4;
        continue;
      }
      current += c;
    }
    out.push_back(current);
    return out;
  }

  // The quoted value of a clause "'v' ..." or "... 'v'", unescaped.
  static std::string quoted_value(const std::string& clause, std::size_t from) {
    // Returns an empty string when there is no quote at or after `from`; without a closing quote
    // the value runs to the end of the clause.
    const std::size_t open = clause.find('\'', from);
    if (open == std::string::npos) return {};
    std::string raw;
    for (std::size_t i = open + 1; i < clause.size(); ++i) {
      if (clause[i] == '\\' && i + 1 < clause.size()) {
        // Escape pairs are copied unchanged and resolved once, by unescape() at the end. Resolving
        // them here as well would strip a doubled backslash twice.
        raw += clause[i];
        raw += clause[++i];
        continue;
      }
      if (clause[i] == '\'') break;
      raw += clause[i];
    }
    return unescape(raw);
  }

  // The clause is taken by value because the blanks around it are trimmed in place.
  static bool clause_matches(const Json& f, std::string clause) {
    while (!clause.empty() && clause.front() == ' ') clause.erase(0, 1);
    while (!clause.empty() && clause.back() == ' ') clause.pop_back();
    // A missing or non-string field reads as "", so a resource without a mimeType satisfies
    // "mimeType != ..." instead of throwing.
    auto text = [&](const char* key) { return f.contains(key) && f[key].is_string() ? f[key].get<std::string>() : ""; };
    // Both ends are tested: the leading quote tells this clause from one that starts with a field
    // name.
    if (!clause.empty() && clause.front() == '\'' && clause.ends_with(" in parents")) {
      const std::string parent = quoted_value(clause, 0);
      if (!f.contains("parents")) return false;
      for (const auto& p : f["parents"]) {
        if (p == parent) return true;
      }
      return false;
    }
    // Compared as whole text, single spaces included; a resource without "trashed" counts as not
    // trashed.
    if (clause == "trashed = false") return !f.value("trashed", false);
    if (clause == "trashed = true") return f.value("trashed", false);
    if (clause.starts_with("mimeType != ")) return text("mimeType") != quoted_value(clause, 0);
    if (clause.starts_with("mimeType = ")) return text("mimeType") == quoted_value(clause, 0);
    if (clause.starts_with("name = ")) return text("name") == quoted_value(clause, 0);
    // A case-sensitive search anywhere in the name: 'port' finds "report.pdf", 'Port' does not.
    if (clause.starts_with("name contains ")) return text("name").find(quoted_value(clause, 0)) != std::string::npos;
    return true;
  }

  // With accepted_token empty, even a call without an Authorization header passes. To exercise a
  // refresh, set it to "fresh-token" and use the default credentials: "drive-token" gets 401, and
  // the token route, which is not guarded, hands out the token that is let in.
  bool let_in(const RecordedRequest& r) const {
    return accepted_token.empty() || r.header("Authorization") == "Bearer " + accepted_token;
  }
  static FakeResponse unauthenticated() {
    return FakeResponse::json({{"error",
                                {{"code", 401},
                                 {"message", "Request had invalid authentication credentials."},
                                 {"status", "UNAUTHENTICATED"}}}},
                              401);
  }
  static FakeResponse not_found(const std::string& id) { return drive_error(404, "File not found: " + id + "."); }

  // The id in "/<prefix>/<id>[/...]", percent-decoded.
  static std::string id_after(const std::string& path, const std::string& prefix) {
    // The path must start with `prefix`; the route patterns see to that.
    // "/drive/v3/files/doc-1/comments" gives "doc-1". The cut at the slash comes before decoding,
    // so an encoded %2F stays part of the id.
    std::string rest = path.substr(prefix.size());
    const std::size_t slash = rest.find('/');
    if (slash != std::string::npos) rest.resize(slash);
    return vaxo_http::url_decode(rest);
  }

  FakeResponse list(const RecordedRequest& r) {
    // Held until the answer is built, so matching, sorting and paging see the same tree. Handlers
    // called from here must not lock; matches() is static and does not.
    std::lock_guard lock(mutex_);
    const auto q = r.query.count("q") ? r.query.at("q") : std::string();
    std::vector<Json> hits;
    for (const auto& f : files_) {
      if (matches(f, q)) hits.push_back(f);
    }
    if (r.query.count("orderBy")) {
      std::string order = r.query.at("orderBy");
      // "modifiedTime desc,name" is reduced to "modifiedTime desc", which gives the key
      // "modifiedTime" and descending order.
      order = order.substr(0, order.find(','));
      const bool desc = order.ends_with(" desc");
      const std::string key = order.substr(0, order.find(' '));
      // Values compare as text, which suits the ISO timestamps. Missing and non-string fields
      // count as "", so an unknown key leaves all files equal, and the stable sort then keeps tree
      // order, in both directions.
      std::stable_sort(hits.begin(), hits.end(), [&](const Json& a, const Json& b) {
        const std::string x = a.contains(key) && a[key].is_string() ? a[key].get<std::string>() : "";
        const std::string y = b.contains(key) && b[key].is_string() ? b[key].get<std::string>() : "";
        return desc ? x > y : x < y;
      });
    }
    std::size_t size = default_page_size;
    if (r.query.count("pageSize")) size = std::stoul(r.query.at("pageSize"));
    std::size_t offset = 0;
    if (r.query.count("pageToken")) {
      const std::string token = r.query.at("pageToken");
      if (!token.starts_with("page-")) return drive_error(400, "Invalid Value", "invalid");
      // Skips the five characters of "page-". An offset past the last hit gives an empty page
      // without a token.
      offset = std::stoul(token.substr(5));
    }
    Json page = {{"kind", "drive#fileList"}, {"incompleteSearch", false}};
    Json listed = Json::array();
    for (std::size_t i = offset; i < hits.size() && i < offset + size; ++i) listed.push_back(hits[i]);
    const std::string fields = r.query.count("fields") ? r.query.at("fields") : "";
    const bool token_asked = fields.empty() || fields == "*" || fields.find("nextPageToken") != std::string::npos;
    // With 250 hits and a size of 100, the pages start at 0, 100 and 200; the first two carry
    // "page-100" and "page-200", the third holds 50 files and no token. Sorting and filtering run
    // again for each page, so a change to the tree between calls shifts the pages.
    if (offset + size < hits.size() && token_asked) page["nextPageToken"] = "page-" + std::to_string(offset + size);
    page["files"] = std::move(listed);
    return FakeResponse::json(page);
  }

  // Takes no lock itself, since find() and content() each do.
  FakeResponse get(const RecordedRequest& r) {
    const std::string id = id_after(r.path, "/drive/v3/files/");
    auto found = find(id);
    if (!found) return not_found(id);
    if (r.query.count("alt") && r.query.at("alt") == "media") {
      auto bytes = content(id);
      // The file exists but has no entry in contents_, as with a Google Doc, so the answer is 403
      // and not 404.
      if (!bytes) return drive_error(403, "Only files with binary content can be downloaded.", "fileNotDownloadable");
      return FakeResponse::text(*bytes, 200, (*found)["mimeType"].get<std::string>());
    }
    return FakeResponse::json(*found);
  }

  // Works on an entry of files_, so the caller must hold mutex_.
  static void apply_parents(Json& f, const RecordedRequest& r) {
    auto list_of = [](const std::string& text) {
      std::vector<std::string> out;
      std::size_t start = 0;
      while (start <= text.size()) {
        const std::size_t comma = text.find(',', start);
        out.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      return out;
    };
    // Removal runs before addition, so an id named in both parameters ends up as a parent. Moving
    // "Plan" takes removeParents=folder-a and addParents=folder-b and leaves ["folder-b"].
    if (r.query.count("removeParents")) {
      Json kept = Json::array();
      const auto removed = list_of(r.query.at("removeParents"));
      for (const auto& p : f.value("parents", Json::array())) {
        if (std::find(removed.begin(), removed.end(), p.get<std::string>()) == removed.end()) kept.push_back(p);
      }
      f["parents"] = kept;
    }
    if (r.query.count("addParents")) {
      // When the file has no "parents" yet, f["parents"] starts as null and push_back turns it
      // into an array.
      for (const auto& p : list_of(r.query.at("addParents"))) f["parents"].push_back(p);
    }
  }

  // A new file from metadata (and content).
  FakeResponse created(Json metadata, std::optional<std::string> bytes, const std::string& content_type) {
    // Locks for itself; call it without holding mutex_.
    std::lock_guard lock(mutex_);
    Json f = {{"kind", "drive#file"}, {"id", "new-" + std::to_string(++next_id_)}};
    // A media upload arrives with null metadata; it is treated as an empty object, so the defaults
    // below apply.
    if (!metadata.is_object()) metadata = Json::object();
    f["name"] = metadata.value("name", "Untitled");
    // The metadata's type wins over the content's, and application/octet-stream is used when
    // neither is given.
    f["mimeType"] = metadata.contains("mimeType") ? metadata["mimeType"]
                    : content_type.empty()        ? Json("application/octet-stream")
                                                  : Json(content_type);
    f["parents"] = metadata.value("parents", Json::array({"root"}));
    // Apart from name, mimeType, parents and description, metadata keys are not copied into the
    // new file.
    if (metadata.contains("description")) f["description"] = metadata["description"];
    f["trashed"] = false;
    // A fixed time keeps answers repeatable. It is later than every date in the starting tree, so
    // a new file comes first there under "modifiedTime desc".
    f["createdTime"] = f["modifiedTime"] = "2026-12-17T12:00:00.000Z";
    add_locked(f, std::move(bytes));
    // Answers with the stored entry and not `f`, because add_locked sets "size" on its own copy.
    // The fresh id makes add_locked append, so the last entry is the new file.
    return FakeResponse::json(files_.back());
  }

  // Metadata (and content) laid over file `id`.
  FakeResponse updated(const std::string& id, const Json& metadata, std::optional<std::string> bytes,
                       const RecordedRequest& r) {
    // Locks for itself; call it without holding mutex_.
    std::lock_guard lock(mutex_);
    for (auto& f : files_) {
      if (f["id"] != id) continue;
      if (metadata.is_object()) {
        // A shallow overlay: a value given replaces the old one whole, and fields not named stay.
        // The mimeType therefore survives a content upload unless the metadata changes it.
        for (const auto& [key, value] : metadata.items()) f[key] = value;
      }
      // Runs after the overlay, so the query's parent changes apply on top of the metadata. `r`
      // must be the request whose query carries them, which for a resumable upload is the opening
      // one.
      apply_parents(f, r);
      if (bytes) {
        contents_[id] = *bytes;
        f["size"] = std::to_string(bytes->size());
      }
      f["modifiedTime"] = "2026-12-17T12:00:00.000Z";
      return FakeResponse::json(f);
    }
    return not_found(id);
  }

  // Reads a multipart/related body: the JSON part, then the content part.
  static bool read_related(const RecordedRequest& r, ReceivedUpload& out) {
    const std::string type = r.header("Content-Type");
    const std::size_t b = type.find("boundary=");
    if (!type.starts_with("multipart/related") || b == std::string::npos) return false;
    // Nine is the length of "boundary=". Everything after it is taken, so the boundary has to be
    // the last parameter of the header.
    std::string boundary = type.substr(b + 9);
    if (!boundary.empty() && boundary.front() == '"') boundary = boundary.substr(1, boundary.size() - 2);
    const std::string delimiter = "--" + boundary;
    std::vector<std::string> parts;
    std::size_t pos = r.body.find(delimiter);
    while (pos != std::string::npos) {
      pos += delimiter.size();
      // A delimiter followed by "--" closes the body; any other one opens a part.
      if (r.body.compare(pos, 2, "--") == 0) break;
      if (r.body.compare(pos, 2, "\r\n") == 0) pos += 2;
      // The line break before a delimiter belongs to the delimiter, so content "hi" is read back
      // without a trailing CRLF. A body whose closing delimiter is missing is refused.
      const std::size_t next = r.body.find("\r\n" + delimiter, pos);
      if (next == std::string::npos) return false;
      parts.push_back(r.body.substr(pos, next - pos));
      // Steps over the CRLF alone, leaving pos on the "--" of the next delimiter, where the top of
      // the loop expects it.
      pos = next + 2;
    }
    if (parts.size() != 2) return false;
    auto split = [](const std::string& part, std::string& headers, std::string& body) {
      // The first blank line ends the headers; later ones belong to the content, which may hold
      // any bytes.
      const std::size_t end = part.find("\r\n\r\n");
      if (end == std::string::npos) return false;
      headers = part.substr(0, end);
      body = part.substr(end + 4);
      return true;
    };
    auto header_value = [](const std::string& headers, const std::string& name) {
      // Only the search runs on the lowered copy; the value is cut from the original text and
      // keeps its case. `name` must be passed in lower case.
      std::string lower = headers;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      const std::size_t at = lower.find(name + ":");
      if (at == std::string::npos) return std::string();
      std::size_t start = at + name.size() + 1;
      while (start < headers.size() && headers[start] == ' ') ++start;
      const std::size_t end = headers.find("\r\n", start);
      return headers.substr(start, end == std::string::npos ? std::string::npos : end - start);
    };
    std::string h1, b1, h2, b2;
    if (!split(parts[0], h1, b1) || !split(parts[1], h2, b2)) return false;
    if (!header_value(h1, "content-type").starts_with("application/json")) return false;
    // Exceptions are turned off, so broken JSON gives a discarded value and the caller can answer
    // 400.
    out.metadata = Json::parse(b1, nullptr, false);
    if (out.metadata.is_discarded()) return false;
    out.content_type = header_value(h2, "content-type");
    out.content = b2;
    return true;
  }

  // POST /upload/drive/v3/files and PATCH /upload/drive/v3/files/{id}.
  FakeResponse upload(const RecordedRequest& r, const std::optional<std::string>& id) {
    // Checked before anything is recorded, so an upload to an unknown file leaves neither an
    // upload nor a session. A missing `id` means a new file is to be created.
    if (id && !find(*id)) return not_found(*id);
    const std::string kind = r.query.count("uploadType") ? r.query.at("uploadType") : "";
    ReceivedUpload received;
    received.kind = kind;
    received.method = r.method;
    if (kind == "media") {
      received.content_type = r.header("Content-Type");
      received.content = r.body;
    } else if (kind == "multipart") {
      if (!read_related(r, received)) return drive_error(400, "Malformed multipart body.", "badContent");
    } else if (kind == "resumable") {
      // A body that does not parse gives a discarded value; it is not an object, so created() and
      // updated() treat it as no metadata.
      received.metadata = r.body.empty() ? Json(nullptr) : Json::parse(r.body, nullptr, false);
      received.upload_content_type = r.header("X-Upload-Content-Type");
      received.upload_content_length = r.header("X-Upload-Content-Length");
      std::lock_guard lock(mutex_);
      const std::size_t session = sessions_.size();
      // The file is not touched yet. The session keeps the metadata, the target id and the opening
      // request until the PUT arrives, and its index becomes the number in the Location URL.
      sessions_.push_back({received, id, r});
      return FakeResponse::status_only(200).with_header(
          "Location", server.url("/upload/drive/v3/session/" + std::to_string(session) + "?upload_id=xyz"));
    } else {
      return drive_error(400, "Invalid upload type.", "invalid");
    }
    {
      // The inner block ends the lock before updated() or created() takes it again; a wider scope
      // would hang the request.
      std::lock_guard lock(mutex_);
      uploads_.push_back(received);
    }
    if (id) return updated(*id, received.metadata, received.content, r);
    return created(received.metadata, received.content, received.content_type);
  }

  // PUT /upload/drive/v3/session/{n}: the content of a resumable upload.
  FakeResponse finish_session(const RecordedRequest& r) {
    Session session;
    {
      std::lock_guard lock(mutex_);
      // The route lets just digits through as the session number.
      const std::size_t n = std::stoul(id_after(r.path, "/upload/drive/v3/session/"));
      if (n >= sessions_.size()) return drive_error(404, "No such upload session.");
      // Copied so that the lock can end before the file is written. The stored session remains, so
      // its number stays valid and later sessions keep theirs.
      session = sessions_[n];
      session.upload.content_type = r.header("Content-Type");
      // The body of this one PUT is taken as the whole content; no range header is read.
      session.upload.content = r.body;
      uploads_.push_back(session.upload);
    }
    // Passes the opening request, because addParents and removeParents stand in its query, not in
    // the session URL's.
    if (session.id) return updated(*session.id, session.upload.metadata, session.upload.content, session.opened);
    // The type announced when the session was opened takes precedence over the PUT's own
    // Content-Type.
    return created(session.upload.metadata, session.upload.content,
                   session.upload.upload_content_type.empty() ? session.upload.content_type
                                                              : session.upload.upload_content_type);
  }

  FakeResponse comments(const RecordedRequest& r) {
    const std::string id = id_after(r.path, "/drive/v3/files/");
    // Must come before the lock, since find() locks too.
    if (!find(id)) return not_found(id);
    std::lock_guard lock(mutex_);
    // A known file without comments answers an empty list, not an error.
    const Json all = comments_.count(id) ? Json(comments_.at(id)) : Json::array();
    return paged(r, all, "drive#commentList", "comments", comments_page_size);
  }

  FakeResponse replies(const RecordedRequest& r) {
    const std::string rest = r.path.substr(std::string("/drive/v3/files/").size());
    // Ten is the length of "/comments/". For "doc-1/comments/c1/replies" the marks are at 5 and
    // 17, so two characters are taken from position 15: "c1".
    const std::string comment = vaxo_http::url_decode(rest.substr(rest.find("/comments/") + 10, rest.rfind("/replies") -
                                                                                                    rest.find("/comments/") - 10));
    std::lock_guard lock(mutex_);
    if (!replies_.count(comment)) return drive_error(404, "Comment not found: " + comment + ".");
    return paged(r, replies_.at(comment), "drive#replyList", "replies", 20);
  }

  static FakeResponse paged(const RecordedRequest& r, const Json& all, const char* kind, const char* key,
                            std::size_t default_size) {
    std::size_t size = r.query.count("pageSize") ? std::stoul(r.query.at("pageSize")) : default_size;
    std::size_t offset = 0;
    // Skips "page-" as list() does. With three comments and a size of 2, the first page holds c1
    // and c2 with the token "page-2", the second c3 and no token.
    if (r.query.count("pageToken")) offset = std::stoul(r.query.at("pageToken").substr(5));
    Json page = {{"kind", kind}};
    Json items = Json::array();
    for (std::size_t i = offset; i < all.size() && i < offset + size; ++i) items.push_back(all[i]);
    if (offset + size < all.size()) page["nextPageToken"] = "page-" + std::to_string(offset + size);
    page[key] = std::move(items);
    return FakeResponse::json(page);
  }

  template <class F>
  FakeHandler guarded(F f) {
    // The check runs on each request, so a test can change accepted_token after the routes are
    // registered. `f` is copied into the handler, which outlives this call.
    return [this, f](const RecordedRequest& r) -> FakeResponse {
      if (!let_in(r)) return unauthenticated();
      return f(r);
    };
  }

  void install() {
    // Registered without guarded(), so a client whose token is refused can still fetch a new one.
    // The presence of refresh_token is checked, not its value.
    server.on("POST", "/token", [](const RecordedRequest& r) {
      if (r.form().count("refresh_token") == 0) return FakeResponse::json({{"error", "invalid_request"}}, 400);
      return FakeResponse::json({{"access_token", "fresh-token"}, {"expires_in", 3599}, {"token_type", "Bearer"}});
    });
    server.on("GET", "/drive/v3/files", guarded([this](const RecordedRequest& r) { return list(r); }));
    server.on("POST", "/drive/v3/files", guarded([this](const RecordedRequest& r) {
                const Json body = r.body.empty() ? Json::object() : r.json();
                // No content is passed, so the new file has no "size" and a download of it answers
                // 403.
                return created(body, std::nullopt, "");
              }));
    server.on("GET", "/drive/v3/files/[^/]+", guarded([this](const RecordedRequest& r) { return get(r); }),
              Match::regex);
    server.on("PATCH", "/drive/v3/files/[^/]+", guarded([this](const RecordedRequest& r) {
                // An empty body means no metadata, which still allows a call that just moves the
                // file through its query.
                const Json body = r.body.empty() ? Json(nullptr) : r.json();
                return updated(id_after(r.path, "/drive/v3/files/"), body, std::nullopt, r);
              }),
              Match::regex);
    server.on("DELETE", "/drive/v3/files/[^/]+", guarded([this](const RecordedRequest& r) {
                const std::string id = id_after(r.path, "/drive/v3/files/");
                std::lock_guard lock(mutex_);
                for (auto it = files_.begin(); it != files_.end(); ++it) {
                  if ((*it)["id"] == id) {
                    // erase() invalidates the iterator, so the handler returns right after it.
                    // Children of a deleted folder stay in the tree and keep its id as parent.
                    files_.erase(it);
                    contents_.erase(id);
                    return FakeResponse::status_only(204);
                  }
                }
                return not_found(id);
              }),
              Match::regex);
    server.on("POST", "/drive/v3/files/[^/]+/copy", guarded([this](const RecordedRequest& r) {
                const std::string id = id_after(r.path, "/drive/v3/files/");
                // No lock is taken here because find(), content() and created() each lock for
                // themselves.
                auto source = find(id);
                if (!source) return not_found(id);
                Json metadata = r.body.empty() ? Json::object() : r.json();
                if (!metadata.contains("name")) metadata["name"] = "Copy of " + (*source)["name"].get<std::string>();
                if (!metadata.contains("parents")) metadata["parents"] = (*source)["parents"];
                // Set unconditionally, so a mimeType in the request body is ignored; name and
                // parents from the body are respected.
                metadata["mimeType"] = (*source)["mimeType"];
                // A source without content gives a copy without content. Copying pdf-1 with an
                // empty body makes "Copy of report.pdf" in root.
                return created(metadata, content(id), "");
              }),
              Match::regex);
    server.on("POST", "/upload/drive/v3/files",
              guarded([this](const RecordedRequest& r) { return upload(r, std::nullopt); }));
    server.on("PATCH", "/upload/drive/v3/files/[^/]+", guarded([this](const RecordedRequest& r) {
                return upload(r, id_after(r.path, "/upload/drive/v3/files/"));
              }),
              Match::regex);
    server.on("PUT", "/upload/drive/v3/session/[0-9]+",
              guarded([this](const RecordedRequest& r) { return finish_session(r); }), Match::regex);
    server.on("GET", "/drive/v3/files/[^/]+/comments",
              guarded([this](const RecordedRequest& r) { return comments(r); }), Match::regex);
    server.on("GET", "/drive/v3/files/[^/]+/comments/[^/]+/replies",
              guarded([this](const RecordedRequest& r) { return replies(r); }), Match::regex);
  }

  struct Session {
    ReceivedUpload upload;
    // No value when the session creates a file instead of updating one.
    std::optional<std::string> id;
    // Kept whole for its query, which updated() reads when the content arrives.
    RecordedRequest opened;
  };

  // Guards the fields below. It is mutable so that const readers such as find() and uploads() can
  // lock it.
  mutable std::mutex mutex_;
  // The order is that of adding, and an unsorted listing follows it.
  Json files_ = Json::array();
  // By file id; a missing entry means the file cannot be downloaded.
  std::map<std::string, std::string> contents_;
  std::map<std::string, std::vector<Json>> comments_;
  // Keyed by comment id alone, so comment ids must be unique across files.
  std::map<std::string, Json> replies_;
  std::vector<ReceivedUpload> uploads_;
  // The position is the session number in the upload URL, so entries must not be removed or
  // reordered.
  std::vector<Session> sessions_;
  // Raised before use, so the first created file is "new-1".
  int next_id_ = 0;
};

}  // namespace vaxo_test::google_drive
