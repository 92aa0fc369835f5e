#pragma once
// Google as the Docs plug-in's surface tests fake it: the fake Drive (google_drive/fake_drive.h)
// with the Docs API's documents.create, get and batchUpdate and the OAuth2 API's userinfo on the
// same loopback server, and a user's credentials whose settings point every Google client at it.
//
//   DocsFake google;
//   google.documents["doc-1"] = Json{{"documentId", "doc-1"}, {"title", "Plan"}};
//   services::GoogleDocsDocumentsService docs(*google.credentials());
//   google.calls("POST", "/v1/documents/doc-1:batchUpdate").at(0).json();
#include <memory>
#include <mutex>
#include <string>

#include "vaxo_server_plugins/google_drive/fake_drive.h"
#include "vaxo_core/text.h"

namespace vaxo_test::google_docs {

using Json = nlohmann::ordered_json;

class DocsFake : public google_drive::FakeDrive {
 public:
  DocsFake() {
    server.on("POST", "/v1/documents", [this](const RecordedRequest& r) {
      std::lock_guard lock(docs_mutex_);
      const Json body = r.json();
      const std::string id = "new-doc-" + std::to_string(++created_);
      Json document = {{"title", body.value("title", std::string("Untitled document"))},
                       {"body", {{"content", Json::array()}}},
                       {"revisionId", "rev-1"},
                       {"documentId", id}};
      documents[id] = document;
      return FakeResponse::json(document);
    });
    server.on("GET", "/v1/documents/[^/:]+", [this](const RecordedRequest& r) {
      std::lock_guard lock(docs_mutex_);
      const std::string id = vaxo_core::percent_decode(r.path.substr(std::string("/v1/documents/").size()));
      if (!documents.contains(id)) return not_found_document(id);
      return FakeResponse::json(documents[id]);
    }, Match::regex);
    server.on("POST", "/v1/documents/[^/]+:batchUpdate", [this](const RecordedRequest& r) {
      const std::string path = r.path.substr(std::string("/v1/documents/").size());
      const std::string id = vaxo_core::percent_decode(path.substr(0, path.size() - std::string(":batchUpdate").size()));
      Json replies = Json::array();
      for (std::size_t i = 0; i < r.json().at("requests").size(); ++i) replies.push_back(Json::object());
      return FakeResponse::json(Json{{"replies", replies}, {"writeControl", {{"requiredRevisionId", "rev-2"}}},
                                     {"documentId", id}});
    }, Match::regex);
    server.on("GET", "/oauth2/v2/userinfo", [this](const RecordedRequest&) { return FakeResponse::json(user_info); });
  }

  static FakeResponse not_found_document(const std::string& id) {
    return FakeResponse::json(
        Json{{"error", {{"code", 404}, {"message", "Requested entity was not found: " + id}, {"status", "NOT_FOUND"}}}},
        404);
  }

  // Settings of the fake Drive plus the Docs API and userinfo on the same server.
  std::shared_ptr<vaxo_core::ConfigService> docs_config() const {
    auto settings = config();
    settings->set_override("GOOGLE_DOCS_API_BASE_URL", server.base_url());
    settings->set_override("GOOGLE_OAUTH2_API_BASE_URL", server.url("/oauth2/v2"));
    return settings;
  }
  std::unique_ptr<vaxo_server_plugins::google::auth::GoogleCredentials> docs_credentials(
      const std::string& token = "docs-token", const std::string& expiry = "2099-01-01T00:00:00") const {
    return std::make_unique<vaxo_server_plugins::google::auth::GoogleCredentials>(
        token, std::string("refresh-token"), std::string_view(expiry), docs_config());
  }

  Json documents = Json::object();  // document id -> documents.get answer
  Json user_info = {{"id", "42"}, {"email", "me@example.com"}, {"verified_email", true}, {"name", "Me"}};

 private:
  std::mutex docs_mutex_;
  int created_ = 0;
};

}  // namespace vaxo_test::google_docs
