/*
 * Serves a mailbox kept in memory as JSON through HTTP handlers registered on a test server when
 * the object is built. A request first passes the bearer check in `guarded` (the token endpoint
 * skips it), then its handler takes `mutex_`, reads or changes the stored messages, drafts and
 * labels, and answers a cut-down copy of what is stored. Messages are kept whole, with both
 * payload and raw form, and `formatted`, `reference` and `short_form` choose what a client sees.
 * Helpers ending in `_locked` expect the handler to hold the mutex already. Test code reaches the
 * same state through the public accessors, which take the lock themselves, and gets clients aimed
 * at the server from `config()` and `credentials()`.
 */
#pragma once
// The Gmail API v1 as the mail tests fake it: a FakeServer holding one small mailbox, with
// Google's token endpoint and the OAuth2 userinfo beside it, answering in the shapes the Gmail
// API documents.
//
//   vaxo_test::google_mail::FakeGmail gmail;
//   auto credentials = gmail.credentials();            // a user's GoogleCredentials on the fake
//   services::GoogleMailEmailsService emails(*credentials);
//   emails.list_emails({{"labelIds", "INBOX"}});
//   gmail.calls("GET", "/gmail/v1/users/me/messages").at(0).query.at("labelIds");
//
// Routes (all under one server; config()/apply() point the Google and Gmail settings at it):
//   GET    /gmail/v1/users/me/profile                    users.getProfile
//   GET    /gmail/v1/users/me/settings/sendAs            users.settings.sendAs.list (send_as)
//   GET|PUT /gmail/v1/users/me/settings/vacation         getVacation / updateVacation (the PUT
//                                                        body replaces the settings)
//   GET    /gmail/v1/users/me/messages                   messages.list: labelIds (all must
//                                                        match), includeSpamTrash, maxResults
//                                                        (default 100), pageToken ("page-<n>");
//                                                        q is recorded, not evaluated
//   POST   /gmail/v1/users/me/messages/send              messages.send {"raw", "threadId"}
//   GET    /gmail/v1/users/me/messages/{id}              messages.get: format full (default),
//                                                        metadata (metadataHeaders), minimal, raw
//   POST   /gmail/v1/users/me/messages/{id}/modify       addLabelIds / removeLabelIds
//   POST   /gmail/v1/users/me/messages/{id}/trash|untrash
//   DELETE /gmail/v1/users/me/messages/{id}              204
//   GET    /gmail/v1/users/me/messages/{id}/attachments/{a}  {"size", "data"} (padded base64url)
//   POST|GET /gmail/v1/users/me/drafts, GET|PUT /drafts/{id}, POST /drafts/send
//   GET|POST /gmail/v1/users/me/labels, GET|PUT|PATCH|DELETE /labels/{id} (counts computed
//                                                        from the mailbox)
//   GET    /gmail/v1/users/{userId}/threads, GET /threads/{id}, POST /threads/{id}/modify
//   GET    /oauth2/v2/userinfo                           {"id", "email", ...} ("email" left out
//                                                        when `userinfo_email` is empty)
//   POST   /token                                        the refresh-token grant: access_token
//                                                        "fresh-token"
// An unknown id answers Gmail's 404 "Requested entity was not found.". When `accepted_token` is
// set, a call carrying another bearer token answers 401 UNAUTHENTICATED. Every request is
// recorded (gmail.server.requests()); fail() or gmail.server.on(...) script other answers (the
// route registered last wins).
//
// The mailbox: msg-1 (thread-1; INBOX, UNREAD; text/plain "Hello from the fake"), msg-2
// (thread-1; INBOX, Label_1; multipart/mixed: text/html "<p>Quarterly report</p>" and
// report.pdf, attachment att-1 "%PDF-1.4 fake"), msg-3 (thread-2; SENT), msg-4 (thread-3;
// TRASH); labels INBOX, SENT, TRASH, SPAM, DRAFT, UNREAD (system) and Label_1 "Work" (user, with
// colours); draft r-1 holding msg-5.
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_server.h"
#include "vaxo_core/config_service.h"
#include "vaxo_core/crypto.h"
#include "vaxo_http/url.h"
#include "vaxo_server_plugins/google/auth/auth.h"

namespace vaxo_test::google_mail {

using Json = nlohmann::ordered_json;

// Covers the user "me" only. It is a plain C string, so the install methods copy it into a
// std::string before appending a path to it.
inline constexpr const char* kGmailPrefix = "/gmail/v1/users/me";

// Gmail's error answer.
inline FakeResponse gmail_error(int status, const std::string& message, const std::string& reason = "notFound") {
  // Statuses outside this table are answered with "UNKNOWN". 401 is not listed because it has its
  // own answer in `unauthenticated`, with extra members.
  static const std::map<int, std::string> statuses = {{400, "INVALID_ARGUMENT"}, {403, "PERMISSION_DENIED"},
                                                      {404, "NOT_FOUND"},        {409, "ALREADY_EXISTS"},
                                                      {429, "RESOURCE_EXHAUSTED"}, {500, "INTERNAL"}};
  const auto status_text = statuses.count(status) ? statuses.at(status) : std::string("UNKNOWN");
  // Json::array makes "errors" a list holding one object, while the other brace lists become
  // objects because each of their entries is a pair starting with a string.
  return FakeResponse::json(
      {{"error",
        {{"code", status},
         {"message", message},
         {"errors", Json::array({{{"message", message}, {"domain", "global"}, {"reason", reason}}})},
         {"status", status_text}}}},
      status);
}

inline FakeResponse not_found() { return gmail_error(404, "Requested entity was not found."); }

// Gmail's body data: URL-safe base64 with padding.
inline std::string gmail_data(const std::string& bytes) { return vaxo_core::base64url_encode(bytes, true); }

// The registered handlers capture `this`, so the object has to stay where it was built; the mutex
// member already rules out copying and moving it.
class FakeGmail {
 public:
  // The mailbox is filled before the first route is registered, so a request that finds a route
  // also finds the messages.
  FakeGmail() {
    reset_mailbox();
    install();
  }

  FakeServer server;
  // When not empty, only "Bearer <accepted_token>" is let in.
  std::string accepted_token;
  // The account's address: profile, message headers and the default send-as alias (call
  // reset_mailbox() after changing it).
  std::string email = "user@example.com";
  // The "email" of the userinfo answer; empty leaves the member out.
  std::string userinfo_email = "user@example.com";

  // Brings back messages, attachments, drafts, labels, vacation settings, aliases and the id
  // counter. Routes, answers scripted with `fail`, recorded requests and the public strings are
  // left as they are.
  void reset_mailbox() {
    std::lock_guard lock(mutex_);
    messages_.clear();
    attachments_.clear();
    drafts_.clear();
    // The counter is raised before use, so the first message created after a reset is msg-101,
    // clear of the seeded msg-1 to msg-5 and Label_1.
    next_ = 100;
    // One payload serves four messages: `message` takes it by value and puts that message's own
    // From, To and Subject headers into the copy.
    Json plain = part("", "text/plain", {{"Content-Type", "text/plain; charset=\"utf-8\""}}, "Hello from the fake");
    messages_.push_back(message("msg-1", "thread-1", {"INBOX", "UNREAD"}, "Hello", "alice@example.com", plain,
                                "1700000000000"));
    Json html = part("0", "text/html", {{"Content-Type", "text/html; charset=\"utf-8\""}}, "<p>Quarterly report</p>");
    // The empty text makes `part` leave out "data". The two assignments below then turn the part
    // into an attachment reference, whose bytes have to be fetched by id; 13 is the length of
    // "%PDF-1.4 fake".
    Json pdf = part("1", "application/pdf",
                    {{"Content-Type", "application/pdf"}, {"Content-Disposition", "attachment; filename=\"report.pdf\""}},
                    "");
    pdf["filename"] = "report.pdf";
    pdf["body"] = {{"attachmentId", "att-1"}, {"size", 13}};
    // "headers" is an empty list and not missing because `message` walks it and appends its
    // entries after the common ones.
    Json mixed = {{"partId", ""},
                  {"mimeType", "multipart/mixed"},
                  {"filename", ""},
                  {"headers", Json::array()},
                  {"body", {{"size", 0}}},
                  {"parts", Json::array({html, pdf})}};
    messages_.push_back(message("msg-2", "thread-1", {"INBOX", "Label_1"}, "Report", "bob@example.com", mixed,
                                "1700000100000"));
    // The key is message id, slash, attachment id, which is how the attachments route puts it
    // together again from the request path.
    attachments_["msg-2/att-1"] = "%PDF-1.4 fake";
    messages_.push_back(message("msg-3", "thread-2", {"SENT"}, "Sent before", email, plain, "1700000200000"));
    messages_.push_back(message("msg-4", "thread-3", {"TRASH"}, "Old", "carol@example.com", plain, "1700000300000"));
    // A draft is two records: an ordinary message labelled DRAFT, and an entry in `drafts_` naming
    // it. The message therefore also shows up in messages.list.
    messages_.push_back(message("msg-5", "thread-4", {"DRAFT"}, "Draft", email, plain, "1700000400000"));
    drafts_["r-1"] = "msg-5";
    labels_ = Json::array();
    for (const char* id : {"INBOX", "SENT", "TRASH", "SPAM", "DRAFT", "UNREAD"}) {
      labels_.push_back({{"id", id},
                         {"name", id},
                         {"messageListVisibility", "hide"},
                         {"labelListVisibility", "labelShow"},
                         {"type", "system"}});
    }
    // The only seeded label whose type is not "system", hence the only one the update and delete
    // routes accept before a test creates others.
    labels_.push_back({{"id", "Label_1"},
                       {"name", "Work"},
                       {"messageListVisibility", "show"},
                       {"labelListVisibility", "labelShow"},
                       {"type", "user"},
                       {"color", {{"textColor", "#ffffff"}, {"backgroundColor", "#4a86e8"}}}});
    vacation_ = {{"enableAutoReply", false},
                 {"responseSubject", ""},
                 {"responseBodyPlainText", ""},
                 {"restrictToContacts", false},
                 {"restrictToDomain", false}};
    send_as_ = Json::array({{{"sendAsEmail", email},
                             {"displayName", "Test User"},
                             {"replyToAddress", ""},
                             {"signature", ""},
                             {"isPrimary", true},
                             {"isDefault", true},
                             {"verificationStatus", "accepted"}}});
  }

  // The send-as aliases sendAs.list answers (replaces the default one).
  void set_send_as(Json aliases) {
    std::lock_guard lock(mutex_);
    send_as_ = std::move(aliases);
  }
  // The labels labels.list answers, in order (replaces the mailbox's).
  void set_labels(Json labels) {
    std::lock_guard lock(mutex_);
    labels_ = std::move(labels);
  }
  // Hands out a copy made under the lock, so a later PUT does not change what the test is looking
  // at.
  Json vacation() const {
    std::lock_guard lock(mutex_);
    return vacation_;
  }
  // The stored message resource, or nullopt.
  std::optional<Json> find_message(const std::string& id) const {
    std::lock_guard lock(mutex_);
    // The copy carries both "payload" and "raw", whereas the GET route gives one or the other
    // depending on the format.
    for (const auto& m : messages_) {
      if (m["id"] == id) return m;
    }
    return std::nullopt;
  }
  // The label as stored, without the message and thread counts that the single-label GET adds to
  // its answer.
  std::optional<Json> find_label(const std::string& id) const {
    std::lock_guard lock(mutex_);
    for (const auto& l : labels_) {
      if (l["id"] == id) return l;
    }
    return std::nullopt;
  }
  // The message id a draft holds, or nullopt.
  std::optional<std::string> draft_message(const std::string& draft_id) const {
    std::lock_guard lock(mutex_);
    auto it = drafts_.find(draft_id);
    if (it == drafts_.end()) return std::nullopt;
    return it->second;
  }
  // Adds an attachment to a stored message (its bytes answered by attachments.get).
  void add_attachment(const std::string& message_id, const std::string& attachment_id, const std::string& bytes) {
    // Bytes stored under an existing key are replaced. The message's payload is not touched, so no
    // new part refers to the attachment, and the route answers 404 for it unless a message with
    // that id is stored.
    std::lock_guard lock(mutex_);
    attachments_[message_id + "/" + attachment_id] = bytes;
  }

  // Answers `response` to `method` on the paths matching the whole-path regex `path_regex`.
  void fail(const std::string& method, const std::string& path_regex, FakeResponse response) {
    // Registered on the server directly and not through `guarded`, so the scripted answer is given
    // whatever bearer token the call carries. The handler it hides does not run, so the mailbox
    // stays unchanged.
    server.on(method, path_regex, std::move(response), Match::regex);
  }

  // The requests received with that method and exact path (still percent-encoded).
  std::vector<RecordedRequest> calls(const std::string& method, const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : server.requests_to(path)) {
      if (r.method == method) out.push_back(std::move(r));
    }
    return out;
  }
  // Every request but those to the token endpoint, in arrival order.
  std::vector<RecordedRequest> api_calls() const {
    std::vector<RecordedRequest> out;
    for (auto& r : server.requests()) {
      if (r.path != "/token") out.push_back(std::move(r));
    }
    return out;
  }
  // The MIME bytes of a recorded send or draft request ("raw" or "message.raw", base64url).
  static std::string raw_bytes(const RecordedRequest& r) {
    const Json body = r.json();
    // Draft requests wrap the MIME data in "message", a send has it at the top level. `at` throws
    // when "raw" is missing, so a test on the wrong request stops here and does not compare empty
    // bytes.
    const Json& holder = body.contains("message") ? body["message"] : body;
    return vaxo_core::base64url_decode(holder.at("raw").get<std::string>());
  }

  // Points the Google and Gmail settings of `config` at the fake.
  void apply(vaxo_core::ConfigService& config) const {
    // The OAuth2 base URL includes its path, but the Gmail one is the bare server root, since the
    // routes registered here start with /gmail/v1 themselves.
    config.set_override("GOOGLE_CLIENT_ID", "cid.apps.googleusercontent.com");
    config.set_override("GOOGLE_CLIENT_SECRET", "google-client-secret");
    config.set_override("GOOGLE_TOKEN_URI", server.url("/token"));
    config.set_override("GOOGLE_OAUTH2_API_BASE_URL", server.url("/oauth2/v2"));
    config.set_override("GOOGLE_GMAIL_API_BASE_URL", server.base_url());
  }
  // Each call builds a new ConfigService. The local variable hides the method's name, so `apply`
  // below works on that new object.
  std::shared_ptr<vaxo_core::ConfigService> config() const {
    auto config = std::make_shared<vaxo_core::ConfigService>();
    apply(*config);
    return config;
  }
  // A user's credentials on the fake, valid for years (or with the given expiry).
  std::unique_ptr<vaxo_server_plugins::google::auth::GoogleCredentials> credentials(
      const std::string& token = "gmail-token", std::shared_ptr<vaxo_core::ConfigService> settings = nullptr,
      const std::string& expiry = "2099-01-01T00:00:00") const {
    // Settings passed in are used as they are. `apply` must have been called on them if a token
    // refresh is to reach this server.
    if (!settings) settings = config();
    return std::make_unique<vaxo_server_plugins::google::auth::GoogleCredentials>(
        token, std::string("refresh-token"), std::string_view(expiry), std::move(settings));
  }

 private:
  // Builds one MIME part in the API's JSON shape. `headers` comes in as a name-to-value object and
  // leaves as a list of name/value objects in the same order. "size" counts the plain bytes, not
  // the encoded ones: "Hello from the fake" gives 19. Empty text gives size 0 and no "data"
  // member.
  static Json part(const std::string& part_id, const std::string& mime_type, const Json& headers,
                   const std::string& text) {
    Json header_list = Json::array();
    for (const auto& [name, value] : headers.items()) header_list.push_back({{"name", name}, {"value", value}});
    Json body = {{"size", text.size()}};
    if (!text.empty()) body["data"] = gmail_data(text);
    return {{"partId", part_id}, {"mimeType", mime_type}, {"filename", ""}, {"headers", header_list}, {"body", body}};
  }

  // Builds the full stored resource. The common headers come first, then those the payload brought
  // along. "raw" is put together separately with the text "body of <id>", so it is not a MIME
  // rendering of the payload. "sizeEstimate" is the length before encoding: 78 bytes for msg-1,
  // with Alice's address, the default recipient and the subject "Hello". Not static because the To
  // header reads `email`.
  Json message(const std::string& id, const std::string& thread, std::vector<std::string> labels,
               const std::string& subject, const std::string& from, Json payload, const std::string& date) const {
    Json headers = Json::array({{{"name", "From"}, {"value", from}},
                                {{"name", "To"}, {"value", email}},
                                {{"name", "Subject"}, {"value", subject}},
                                {{"name", "Message-ID"}, {"value", "<" + id + "@mail.example.com>"}}});
    // The merged list is built on the side and assigned afterwards, so the loop does not write to
    // the list it is reading.
    for (const auto& h : payload["headers"]) headers.push_back(h);
    payload["headers"] = headers;
    const std::string raw = "From: " + from + "\r\nTo: " + email + "\r\nSubject: " + subject + "\r\n\r\nbody of " + id;
    return {{"id", id},
            {"threadId", thread},
            {"labelIds", labels},
            {"snippet", subject + " snippet"},
            {"payload", payload},
            {"sizeEstimate", raw.size()},
            {"historyId", "1000"},
            {"internalDate", date},
            {"raw", gmail_data(raw)}};
  }

  // The message in the asked format (Gmail's messages.get and threads.get).
  static Json formatted(const Json& m, const std::string& format, const std::vector<std::string>& headers) {
    // These members are given in every format. The branches below add to them: "raw" the encoded
    // message, "metadata" a payload without body or parts, "minimal" nothing. Any other value, not
    // just "full", gets the complete payload.
    Json out = {{"id", m["id"]},         {"threadId", m["threadId"]},       {"labelIds", m["labelIds"]},
                {"snippet", m["snippet"]}, {"sizeEstimate", m["sizeEstimate"]}, {"historyId", m["historyId"]},
                {"internalDate", m["internalDate"]}};
    if (format == "raw") {
      out["raw"] = m["raw"];
    } else if (format == "metadata") {
      Json picked = Json::array();
      for (const auto& h : m["payload"]["headers"]) {
        // With no names asked for, all headers pass. Names are compared exactly, so "Subject"
        // picks the subject header and "subject" picks none.
        if (headers.empty() || std::find(headers.begin(), headers.end(), h["name"].get<std::string>()) != headers.end())
          picked.push_back(h);
      }
      out["payload"] = {{"mimeType", m["payload"]["mimeType"]}, {"headers", picked}};
    } else if (format != "minimal") {
      out["payload"] = m["payload"];
    }
    return out;
  }

  // The bare pair of ids that the message and draft lists give for each entry; a client needs a
  // second call to get the content.
  static Json reference(const Json& m) { return {{"id", m["id"]}, {"threadId", m["threadId"]}}; }
  // The answer to calls that create or change a message: the ids plus the labels as they stand
  // after the change.
  static Json short_form(const Json& m) {
    return {{"id", m["id"]}, {"threadId", m["threadId"]}, {"labelIds", m["labelIds"]}};
  }

  static bool has_label(const Json& m, const std::string& label) {
    for (const auto& l : m["labelIds"]) {
      if (l == label) return true;
    }
    return false;
  }
  // Adds first and removes second, so a label named in both lists ends up removed. Labels already
  // present are not doubled, and the order of the others is kept. Example: INBOX, UNREAD with add
  // [Label_1, INBOX] and remove [UNREAD] becomes INBOX, Label_1. An argument that is not an array,
  // such as the null passed for a missing member, changes nothing.
  static void relabel(Json& m, const Json& add, const Json& remove) {
    std::vector<std::string> labels = m["labelIds"].get<std::vector<std::string>>();
    if (add.is_array()) {
      for (const auto& l : add) {
        if (std::find(labels.begin(), labels.end(), l.get<std::string>()) == labels.end()) labels.push_back(l);
      }
    }
    if (remove.is_array()) {
      for (const auto& l : remove) labels.erase(std::remove(labels.begin(), labels.end(), l.get<std::string>()), labels.end());
    }
    m["labelIds"] = labels;
  }

  // The path's segment after `prefix` (up to the next "/"), percent-decoded.
  static std::string segment_after(const std::string& path, const std::string& prefix) {
    // Only the length of `prefix` is used, so the caller's route must have ensured that the path
    // begins with it; `substr` throws on a shorter path. For ".../messages/msg-1/modify" and the
    // prefix ending in "/messages/" the result is "msg-1".
    std::string rest = path.substr(prefix.size());
    const std::size_t slash = rest.find('/');
    if (slash != std::string::npos) rest.resize(slash);
    // Decoding comes after the cut at the slash, so an id containing an encoded slash (%2F) stays
    // in one piece.
    return vaxo_http::url_decode(rest);
  }
  // Reads the list of pairs and not the `query` map, because parameters such as labelIds and
  // metadataHeaders may be repeated and each occurrence counts.
  static std::vector<std::string> all_values(const RecordedRequest& r, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& [k, v] : r.query_params) {
      if (k == name) out.push_back(v);
    }
    return out;
  }
  static std::string query_or(const RecordedRequest& r, const std::string& name, const std::string& fallback) {
    return r.query.count(name) ? r.query.at(name) : fallback;
  }

  // A page of `items` per maxResults/pageToken, under `key`, with "resultSizeEstimate".
  static FakeResponse paged(const RecordedRequest& r, const std::vector<Json>& items, const char* key) {
    // A page token is the index of the first item to give. With five items and maxResults=2 the
    // first page holds items 0 and 1 and names "page-2", the second holds 2 and 3 and names
    // "page-4", and the last holds item 4 and names no further page.
    std::size_t size = 100;
    std::size_t offset = 0;
    try {
      if (r.query.count("maxResults")) size = std::stoul(r.query.at("maxResults"));
      if (r.query.count("pageToken")) {
        const std::string token = r.query.at("pageToken");
        if (!token.starts_with("page-")) return gmail_error(400, "Invalid pageToken", "invalidArgument");
        // `stoul` throws on text that does not start with a number, here and for maxResults; the
        // catch below turns that into a 400 answer.
        offset = std::stoul(token.substr(5));
      }
    } catch (const std::exception&) {
      return gmail_error(400, "Invalid value", "invalidArgument");
    }
    Json page = Json::object();
    Json list = Json::array();
    for (std::size_t i = offset; i < items.size() && i < offset + size; ++i) list.push_back(items[i]);
    // An empty page leaves the list member out altogether, so clients have to cope with its
    // absence.
    if (!list.empty()) page[key] = list;
    if (offset + size < items.size()) page["nextPageToken"] = "page-" + std::to_string(offset + size);
    // Counts the items on this page, not those in the whole result.
    page["resultSizeEstimate"] = list.size();
    return FakeResponse::json(page);
  }

  // The messages the list filters let through.
  std::vector<Json> listed(const RecordedRequest& r) const {
    // The caller must hold `mutex_`, though the name does not say so. Messages come back in stored
    // order. On the seeded mailbox, no filter gives msg-1, msg-2, msg-3 and msg-5, and labelIds
    // INBOX together with UNREAD gives msg-1 alone.
    const auto wanted = all_values(r, "labelIds");
    const bool spam_trash = query_or(r, "includeSpamTrash", "false") == "true";
    std::vector<Json> out;
    for (const auto& m : messages_) {
      // Comes before the label filter, so asking for labelIds=TRASH finds nothing unless
      // includeSpamTrash=true is sent as well.
      if (!spam_trash && (has_label(m, "SPAM") || has_label(m, "TRASH"))) continue;
      bool ok = true;
      for (const auto& l : wanted) ok = ok && has_label(m, l);
      if (ok) out.push_back(m);
    }
    return out;
  }

  // The pointer leads into `messages_`. It is good only while the caller holds the lock and until
  // a message is added or erased. Handlers use this and not `find_message`, which would try to
  // lock the same non-recursive mutex again.
  Json* message_locked(const std::string& id) {
    for (auto& m : messages_) {
      if (m["id"] == id) return &m;
    }
    return nullptr;
  }

  // Stores a message made of `raw` (base64url) and answers it.
  Json store_raw_locked(const Json& raw, const std::string& thread, std::vector<std::string> labels) {
    // Without a thread the message starts its own, numbered like itself: the first one after a
    // reset is msg-101 in thread-101. A given thread id is taken as it is.
    const std::string id = "msg-" + std::to_string(++next_);
    const std::string bytes = vaxo_core::base64url_decode(raw.get<std::string>());
    Json m = message(id, thread.empty() ? "thread-" + std::to_string(next_) : thread, std::move(labels), "", email,
                     part("", "text/plain", Json::object(), ""), "1700001000000");
    // The MIME data is not parsed. The payload keeps the placeholder headers from `message`, with
    // an empty subject and `email` as sender, and only "raw" and the size reflect what the client
    // sent. Tests that look at the sent content should decode "raw".
    m["raw"] = raw;
    m["sizeEstimate"] = bytes.size();
    messages_.push_back(m);
    return m;
  }

  // Counts afresh on each call and writes only to the copy, so the stored label cannot go stale.
  // The sets count a thread once however many of its messages carry the label: seeded INBOX has
  // msg-1 and msg-2, both in thread-1, giving 2 messages with 1 unread, and 1 thread with 1
  // unread.
  Json label_with_counts_locked(const Json& label) const {
    Json out = label;
    const std::string id = label["id"];
    std::size_t total = 0, unread = 0;
    std::set<std::string> threads, unread_threads;
    for (const auto& m : messages_) {
      if (!has_label(m, id)) continue;
      ++total;
      threads.insert(m["threadId"].get<std::string>());
      if (has_label(m, "UNREAD")) {
        ++unread;
        unread_threads.insert(m["threadId"].get<std::string>());
      }
    }
    out["messagesTotal"] = total;
    out["messagesUnread"] = unread;
    out["threadsTotal"] = threads.size();
    out["threadsUnread"] = unread_threads.size();
    return out;
  }

  // `at` throws for an unknown draft, so callers check the id first. If the draft's message has
  // been deleted through the messages route, the answer holds the draft id alone.
  Json draft_locked(const std::string& draft_id, const std::string& format) const {
    const std::string message_id = drafts_.at(draft_id);
    for (const auto& m : messages_) {
      if (m["id"] == message_id) return {{"id", draft_id}, {"message", formatted(m, format, {})}};
    }
    return {{"id", draft_id}};
  }

  // Read anew for each request, so setting or clearing `accepted_token` takes effect from the next
  // call. The header must match the whole string, "Bearer " included.
  bool let_in(const RecordedRequest& r) const {
    return accepted_token.empty() || r.header("Authorization") == "Bearer " + accepted_token;
  }
  static FakeResponse unauthenticated() {
    return FakeResponse::json({{"error",
                                {{"code", 401},
                                 {"message", "Request had invalid authentication credentials."},
                                 {"errors", Json::array({{{"message", "Invalid Credentials"},
                                                          {"domain", "global"},
                                                          {"reason", "authError"},
                                                          {"location", "Authorization"},
                                                          {"locationType", "header"}}})},
                                 {"status", "UNAUTHENTICATED"}}}},
                              401);
  }
  // Three outcomes: an empty body becomes {}, unparsable text becomes null, and the rest is given
  // as parsed. Handlers can thus reject bad JSON with a single `is_object` test, while an empty
  // body passes it as an object without members.
  static Json body_of(const RecordedRequest& r) {
    if (r.body.empty()) return Json::object();
    Json body = Json::parse(r.body, nullptr, false);
    return body.is_discarded() ? Json(nullptr) : body;
  }

  // Puts the token check ahead of a handler, so a refused call cannot change the mailbox. The
  // handler is copied into the returned lambda, which is not mutable, so it must be callable as
  // const. No lock is taken here; handlers lock for themselves.
  template <class F>
  FakeHandler guarded(F f) {
    return [this, f](const RecordedRequest& r) -> FakeResponse {
      if (!let_in(r)) return unauthenticated();
      return f(r);
    };
  }

  // Registers a handler behind the token check. Paths without an id pass Match::exact; those
  // containing "[^/]+" rely on the regex default.
  void on(const std::string& method, const std::string& path, FakeHandler handler, Match match = Match::regex) {
    server.on(method, path, guarded(std::move(handler)), match);
  }

  void install_settings() {
    const std::string p = kGmailPrefix;
    // "messagesTotal" follows the mailbox and counts trash and drafts too, 5 when freshly seeded.
    // "threadsTotal" is the number of seeded threads, thread-1 to thread-4, and is not recomputed.
    on("GET", p + "/profile", [this](const RecordedRequest&) {
      std::lock_guard lock(mutex_);
      return FakeResponse::json(
          {{"emailAddress", email}, {"messagesTotal", messages_.size()}, {"threadsTotal", 4}, {"historyId", "1000"}});
    }, Match::exact);
    on("GET", p + "/settings/sendAs", [this](const RecordedRequest&) {
      std::lock_guard lock(mutex_);
      return FakeResponse::json({{"sendAs", send_as_}});
    }, Match::exact);
    on("GET", p + "/settings/vacation", [this](const RecordedRequest&) {
      std::lock_guard lock(mutex_);
      return FakeResponse::json(vacation_);
    }, Match::exact);
    on("PUT", p + "/settings/vacation", [this](const RecordedRequest& r) {
      const Json body = body_of(r);
      // Only unparsable text or JSON that is not an object is refused. An empty body counts as {}
      // and leaves the settings without members.
      if (!body.is_object()) return gmail_error(400, "Invalid JSON payload received.", "parseError");
      std::lock_guard lock(mutex_);
      vacation_ = body;
      return FakeResponse::json(vacation_);
    }, Match::exact);
    server.on("GET", "/oauth2/v2/userinfo", guarded([this](const RecordedRequest&) {
      Json info = {{"id", "1234567890"}};
      // "verified_email" goes together with the address, so with an empty `userinfo_email` neither
      // is present.
      if (!userinfo_email.empty()) {
        info["email"] = userinfo_email;
        info["verified_email"] = true;
      }
      info["name"] = "Test User";
      info["picture"] = "https://example.com/photo.png";
      return FakeResponse::json(info);
    }));
    // Left outside `guarded`, since a client asks for a new token just when its old one is
    // refused. With `accepted_token` set to "fresh-token", default credentials first get a 401,
    // and the token handed out here is then let in. Only the presence of refresh_token is checked.
    server.on("POST", "/token", [](const RecordedRequest& r) {
      if (r.form().count("refresh_token") == 0) return FakeResponse::json({{"error", "invalid_request"}}, 400);
      return FakeResponse::json({{"access_token", "fresh-token"}, {"expires_in", 3599}, {"token_type", "Bearer"}});
    });
  }

  void install_messages() {
    const std::string p = kGmailPrefix;
    // One path segment without a slash, so the routes for a plain id do not also catch /modify,
    // /trash or /attachments below it.
    const std::string id = "/messages/[^/]+";
    on("GET", p + "/messages", [this](const RecordedRequest& r) {
      std::lock_guard lock(mutex_);
      std::vector<Json> refs;
      // Filtering comes before paging, so a page token is a position in the filtered list and is
      // meaningful only with the same filters.
      for (const auto& m : listed(r)) refs.push_back(reference(m));
      return paged(r, refs, "messages");
    }, Match::exact);
    on("POST", p + "/messages/send", [this](const RecordedRequest& r) {
      const Json body = body_of(r);
      if (!body.is_object() || !body.contains("raw") || !body["raw"].is_string())
        return gmail_error(400, "Recipient address required", "invalidArgument");
      std::lock_guard lock(mutex_);
      // A missing "threadId", or one that is not a string, ends up as an empty string, which makes
      // `store_raw_locked` open a new thread.
      const Json thread_id = body.value("threadId", Json());
      const std::string thread = thread_id.is_string() ? thread_id.get<std::string>() : "";
      return FakeResponse::json(short_form(store_raw_locked(body["raw"], thread, {"SENT"})));
    }, Match::exact);
    on("GET", p + id, [this, p](const RecordedRequest& r) {
      std::lock_guard lock(mutex_);
      const Json* m = message_locked(segment_after(r.path, p + "/messages/"));
      if (!m) return not_found();
      return FakeResponse::json(formatted(*m, query_or(r, "format", "full"), all_values(r, "metadataHeaders")));
    });
    on("POST", p + id + "/modify", [this, p](const RecordedRequest& r) {
      const Json body = body_of(r);
      std::lock_guard lock(mutex_);
      Json* m = message_locked(segment_after(r.path, p + "/messages/"));
      if (!m) return not_found();
      // Checked after the lookup, so an unknown id gives 404 even when the body is bad as well.
      // The thread version of this call checks in the opposite order.
      if (!body.is_object()) return gmail_error(400, "Invalid JSON payload received.", "parseError");
      relabel(*m, body.value("addLabelIds", Json()), body.value("removeLabelIds", Json()));
      return FakeResponse::json(short_form(*m));
    });
    for (const char* action : {"trash", "untrash"}) {
      // Worked out here and captured by value, so each of the two handlers keeps its own choice
      // after the loop has moved on.
      const bool trash = std::string(action) == "trash";
      on("POST", p + id + "/" + action, [this, p, trash](const RecordedRequest& r) {
        std::lock_guard lock(mutex_);
        Json* m = message_locked(segment_after(r.path, p + "/messages/"));
        if (!m) return not_found();
        // Trashing only adds a label: msg-1 becomes INBOX, UNREAD, TRASH. Untrashing takes TRASH
        // away again, which puts it back where it was. The null in the other argument makes
        // `relabel` skip that half.
        relabel(*m, trash ? Json::array({"TRASH"}) : Json(), trash ? Json() : Json::array({"TRASH"}));
        return FakeResponse::json(short_form(*m));
      });
    }
    on("DELETE", p + id, [this, p](const RecordedRequest& r) {
      const std::string wanted = segment_after(r.path, p + "/messages/");
      std::lock_guard lock(mutex_);
      for (auto it = messages_.begin(); it != messages_.end(); ++it) {
        if ((*it)["id"] == wanted) {
          // `erase` invalidates the iterator, so the handler returns at once and does not go on
          // with the loop.
          messages_.erase(it);
          return FakeResponse::status_only(204);
        }
      }
      return not_found();
    });
    on("GET", p + id + "/attachments/[^/]+", [this, p](const RecordedRequest& r) {
      const std::string message_id = segment_after(r.path, p + "/messages/");
      // The attachment id is the last segment; it is cut out before decoding for the same reason
      // as in `segment_after`.
      const std::string attachment = vaxo_http::url_decode(r.path.substr(r.path.rfind('/') + 1));
      std::lock_guard lock(mutex_);
      // Entries in `attachments_` outlive a deleted message, and this check is what makes them
      // unreachable. An unknown message gives 404, an unknown attachment of a known message gives
      // 400.
      if (!message_locked(message_id)) return not_found();
      auto it = attachments_.find(message_id + "/" + attachment);
      if (it == attachments_.end()) return gmail_error(400, "Invalid attachment token", "invalidArgument");
      return FakeResponse::json({{"size", it->second.size()}, {"data", gmail_data(it->second)}});
    });
  }

  void install_drafts() {
    const std::string p = kGmailPrefix;
    // Takes the encoded MIME text from a draft body, or gives nullopt when the body is not an
    // object, "message" is not an object or "raw" is not a string. Handlers capture it by value
    // because it is a local of this method.
    auto raw_of = [](const Json& body) -> std::optional<Json> {
      if (!body.is_object() || !body.contains("message") || !body["message"].is_object()) return std::nullopt;
      const Json& raw = body["message"].value("raw", Json());
      if (!raw.is_string()) return std::nullopt;
      return raw;
    };
    on("POST", p + "/drafts", [this, raw_of](const RecordedRequest& r) {
      const auto raw = raw_of(body_of(r));
      if (!raw) return gmail_error(400, "Missing draft message", "invalidArgument");
      std::lock_guard lock(mutex_);
      const Json m = store_raw_locked(*raw, "", {"DRAFT"});
      // Must follow the store, which raises `next_`: draft and message then share a number, such
      // as r-101 holding msg-101.
      const std::string draft_id = "r-" + std::to_string(next_);
      drafts_[draft_id] = m["id"];
      return FakeResponse::json({{"id", draft_id}, {"message", short_form(m)}});
    }, Match::exact);
    on("GET", p + "/drafts", [this](const RecordedRequest& r) {
      std::lock_guard lock(mutex_);
      std::vector<Json> items;
      // The map sorts ids as text, so r-1 comes before r-101. Drafts whose message was deleted are
      // skipped, which keeps them out of the page count too.
      for (const auto& [draft_id, message_id] : drafts_) {
        const Json* m = message_locked(message_id);
        if (m) items.push_back({{"id", draft_id}, {"message", reference(*m)}});
      }
      return paged(r, items, "drafts");
    }, Match::exact);
    on("POST", p + "/drafts/send", [this](const RecordedRequest& r) {
      const Json body = body_of(r);
      if (!body.is_object() || !body.contains("id") || !body["id"].is_string())
        return gmail_error(400, "Invalid draft", "invalidArgument");
      std::lock_guard lock(mutex_);
      auto it = drafts_.find(body["id"].get<std::string>());
      if (it == drafts_.end()) return not_found();
      // The message is looked up before the erase, because `it` is invalid afterwards. The pointer
      // stays good, as it leads into `messages_` and not `drafts_`.
      Json* m = message_locked(it->second);
      drafts_.erase(it);
      // The draft entry is already gone at this point, so repeating the call for a deleted message
      // gives 404 from the draft lookup.
      if (!m) return not_found();
      (*m)["labelIds"] = Json::array({"SENT"});
      // Sending reuses the draft's message and swaps its labels for SENT alone, so id and thread
      // stay the same: sending r-1 answers msg-5 in thread-4.
      return FakeResponse::json(short_form(*m));
    }, Match::exact);
    on("GET", p + "/drafts/[^/]+", [this, p](const RecordedRequest& r) {
      const std::string draft_id = segment_after(r.path, p + "/drafts/");
      std::lock_guard lock(mutex_);
      // Needed before `draft_locked`, which throws on an id it does not know.
      if (!drafts_.count(draft_id)) return not_found();
      return FakeResponse::json(draft_locked(draft_id, query_or(r, "format", "full")));
    });
    on("PUT", p + "/drafts/[^/]+", [this, p, raw_of](const RecordedRequest& r) {
      const std::string draft_id = segment_after(r.path, p + "/drafts/");
      const auto raw = raw_of(body_of(r));
      std::lock_guard lock(mutex_);
      if (!drafts_.count(draft_id)) return not_found();
      if (!raw) return gmail_error(400, "Missing draft message", "invalidArgument");
      const Json m = store_raw_locked(*raw, "", {"DRAFT"});
      // The draft keeps its id but gets a new message: after a reset, updating r-1 moves it from
      // msg-5 to msg-101, in a thread of its own. Clients must not hold on to the old message id.
      drafts_[draft_id] = m["id"];
      return FakeResponse::json({{"id", draft_id}, {"message", short_form(m)}});
    });
  }

  void install_labels() {
    const std::string p = kGmailPrefix;
    on("GET", p + "/labels", [this](const RecordedRequest&) {
      std::lock_guard lock(mutex_);
      // The list gives labels as stored, without counts; those come only from the route for a
      // single label.
      return FakeResponse::json({{"labels", labels_}});
    }, Match::exact);
    on("POST", p + "/labels", [this](const RecordedRequest& r) {
      Json body = body_of(r);
      if (!body.is_object() || !body.contains("name") || !body["name"].is_string() || body["name"] == "")
        return gmail_error(400, "Invalid label name", "invalidArgument");
      std::lock_guard lock(mutex_);
      // The comparison covers system labels too, so creating a label named "INBOX" gives 409 just
      // as "Work" does.
      for (const auto& l : labels_) {
        if (l["name"] == body["name"]) return gmail_error(409, "Label name exists or conflicts", "duplicate");
      }
      // The id comes from the counter shared with messages and drafts, and an "id" in the body is
      // dropped. Everything else the client sent is stored unchecked, and nothing is filled in for
      // members it left out.
      Json label = {{"id", "Label_" + std::to_string(++next_)}};
      for (const auto& [k, v] : body.items()) {
        if (k != "id") label[k] = v;
      }
      labels_.push_back(label);
      return FakeResponse::json(label);
    }, Match::exact);
    // Serves PUT (`replace` true) and PATCH (`replace` false). The checks run in a fixed order:
    // unknown label 404, then system label, bad body and, for PUT, missing name, each 400.
    auto change = [this, p](const RecordedRequest& r, bool replace) {
      const std::string label_id = segment_after(r.path, p + "/labels/");
      const Json body = body_of(r);
      std::lock_guard lock(mutex_);
      for (auto& l : labels_) {
        if (l["id"] != label_id) continue;
        // A label that has no "type", such as one created without it, does not count as a system
        // label and can be changed.
        if (l["type"] == "system") return gmail_error(400, "Invalid update request", "invalidArgument");
        if (!body.is_object()) return gmail_error(400, "Invalid JSON payload received.", "parseError");
        if (replace && !body.contains("name")) return gmail_error(400, "Invalid label name", "invalidArgument");
        // PUT starts from the id alone, so members not sent disappear; PATCH starts from the
        // stored label. Sending {"name": "Jobs"} for Label_1 leaves just id and name with PUT, but
        // keeps the colours and visibility with PATCH. The merge is one level deep, so a patched
        // "color" replaces the whole object.
        Json updated = replace ? Json{{"id", label_id}} : l;
        for (const auto& [k, v] : body.items()) {
          if (k != "id") updated[k] = v;
        }
        l = updated;
        return FakeResponse::json(l);
      }
      return not_found();
    };
    on("PUT", p + "/labels/[^/]+", [change](const RecordedRequest& r) { return change(r, true); });
    on("PATCH", p + "/labels/[^/]+", [change](const RecordedRequest& r) { return change(r, false); });
    on("GET", p + "/labels/[^/]+", [this, p](const RecordedRequest& r) {
      const std::string label_id = segment_after(r.path, p + "/labels/");
      std::lock_guard lock(mutex_);
      for (const auto& l : labels_) {
        if (l["id"] == label_id) return FakeResponse::json(label_with_counts_locked(l));
      }
      return not_found();
    });
    on("DELETE", p + "/labels/[^/]+", [this, p](const RecordedRequest& r) {
      const std::string label_id = segment_after(r.path, p + "/labels/");
      std::lock_guard lock(mutex_);
      for (auto it = labels_.begin(); it != labels_.end(); ++it) {
        if ((*it)["id"] != label_id) continue;
        if ((*it)["type"] == "system") return gmail_error(400, "Invalid delete request", "invalidArgument");
        labels_.erase(it);
        return FakeResponse::status_only(204);
      }
      return not_found();
    });
  }

  void install_threads() {
    // users.threads names the user in the path; only "me" is this mailbox.
    const std::string users = "/gmail/v1/users/";
    auto user_ok = [users](const RecordedRequest& r) { return segment_after(r.path, users) == "me"; };
    on("GET", users + "[^/]+/threads", [this, user_ok](const RecordedRequest& r) {
      if (!user_ok(r)) return gmail_error(400, "Invalid user id specified in request/Delegation denied",
                                          "invalidArgument");
      std::lock_guard lock(mutex_);
      std::vector<Json> items;
      std::set<std::string> seen;
      // There is no thread record; threads are gathered from the messages let through, each
      // represented by the first one met. Unfiltered, the seeded mailbox gives thread-1 with the
      // snippet of msg-1, then thread-2 and thread-4; thread-3 holds only a trashed message.
      // Gathering before paging makes maxResults count threads.
      for (const auto& m : listed(r)) {
        const std::string thread = m["threadId"];
        if (seen.insert(thread).second)
          items.push_back({{"id", thread}, {"snippet", m["snippet"]}, {"historyId", m["historyId"]}});
      }
      return paged(r, items, "threads");
    });
    on("GET", users + "[^/]+/threads/[^/]+", [this, user_ok](const RecordedRequest& r) {
      if (!user_ok(r)) return gmail_error(400, "Invalid user id specified in request/Delegation denied",
                                          "invalidArgument");
      const std::string thread = vaxo_http::url_decode(r.path.substr(r.path.rfind('/') + 1));
      const std::string format = query_or(r, "format", "full");
      const auto headers = all_values(r, "metadataHeaders");
      std::lock_guard lock(mutex_);
      Json found = Json::array();
      for (const auto& m : messages_) {
        // All of the thread's messages are given, trashed ones included, since `listed` is not
        // used here. The raw format is answered as full.
        if (m["threadId"] == thread) found.push_back(formatted(m, format == "raw" ? "full" : format, headers));
      }
      if (found.empty()) return not_found();
      return FakeResponse::json({{"id", thread}, {"historyId", "1000"}, {"messages", found}});
    });
    // The path is fixed to "me", so no user check is needed, unlike the two GET routes above.
    on("POST", std::string(kGmailPrefix) + "/threads/[^/]+/modify", [this](const RecordedRequest& r) {
      const std::string thread = segment_after(r.path, std::string(kGmailPrefix) + "/threads/");
      const Json body = body_of(r);
      if (!body.is_object()) return gmail_error(400, "Invalid JSON payload received.", "parseError");
      std::lock_guard lock(mutex_);
      Json changed = Json::array();
      for (auto& m : messages_) {
        if (m["threadId"] != thread) continue;
        relabel(m, body.value("addLabelIds", Json()), body.value("removeLabelIds", Json()));
        changed.push_back(short_form(m));
      }
      // A thread exists only through its messages, so no match means an unknown thread. Nothing
      // has been changed in that case.
      if (changed.empty()) return not_found();
      return FakeResponse::json({{"id", thread}, {"historyId", "1001"}, {"messages", changed}});
    });
  }

  // The groups have no method and path in common, so their order is free. Routes a test adds later
  // are registered after all of these and so take precedence.
  void install() {
    install_settings();
    install_messages();
    install_drafts();
    install_labels();
    install_threads();
  }

  // Guards the members below it. Mutable so that the const accessors can lock it.
  mutable std::mutex mutex_;
  // Full resources in the order they were added, which is also the order of listings.
  std::vector<Json> messages_;
  // From "message id/attachment id" to the plain bytes; encoding happens when they are answered.
  std::map<std::string, std::string> attachments_;
  // From draft id to message id. The message itself lives in `messages_` and may have been deleted
  // from there.
  std::map<std::string, std::string> drafts_;
  Json labels_ = Json::array();
  Json vacation_ = Json::object();
  Json send_as_ = Json::array();
  // The last number given out, shared by messages and labels: a label created right after msg-101
  // is Label_102.
  int next_ = 100;
};

}  // namespace vaxo_test::google_mail
