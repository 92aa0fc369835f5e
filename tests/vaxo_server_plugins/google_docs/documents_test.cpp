// The Docs documents service and the document operations against Google faked on loopback:
// what each call sends (path, query, body) and what it answers.
#include <gtest/gtest.h>

#include <string>

#include "vaxo_server_plugins/google_docs/docs_fixture.h"
#include "vaxo_model/model.h"
#include "vaxo_server_plugins/google/client/api.h"
#include "vaxo_server_plugins/google_docs/common/mimetype.h"
#include "vaxo_server_plugins/google_docs/helper/create_document.h"
#include "vaxo_server_plugins/google_docs/helper/get_document.h"
#include "vaxo_server_plugins/google_docs/helper/list_document.h"
#include "vaxo_server_plugins/google_docs/helper/update_document.h"
#include "vaxo_server_plugins/google_docs/services/documents.h"
#include "vaxo_server_plugins/google_drive/services/files.h"

namespace {

using vaxo_core::Json;
using vaxo_test::FakeResponse;
using vaxo_test::RecordedRequest;
namespace docs = vaxo_server_plugins::google_docs;
using docs::services::GoogleDocsDocumentsService;
using vaxo_server_plugins::google_drive::services::GoogleDriveFileService;

// Written out in full instead of being joined from the supported types, so that a change in their
// order or in the wording of the filter makes the list test fail.
constexpr const char* kMimeCondition =
    "mimeType='application/vnd.google-apps.document' or "
    "mimeType='application/vnd.openxmlformats-officedocument.wordprocessingml.document'";

class GoogleDocsDocumentsTest : public ::testing::Test {
 protected:
  // Builds a request record by parsing JSON, so the helpers get their input through the model's
  // own rules for absent and null fields. T appears only in the return type, so each caller has to
  // name it.
  template <class T>
  static T record(const Json& body) {
    return vaxo_model::parse<T>(body, "body");
  }
  std::vector<RecordedRequest> calls(const std::string& method, const std::string& path) const {
    return google_.calls(method, path);
  }

  // Must stay declared before credentials_: members are initialised in declaration order and the
  // credentials take their settings from this server. Destruction runs the other way round, so the
  // server also outlives them.
  vaxo_test::google_docs::DocsFake google_;
  std::unique_ptr<vaxo_server_plugins::google::auth::GoogleCredentials> credentials_ = google_.docs_credentials();
};

TEST_F(GoogleDocsDocumentsTest, ServiceSendsOnlyNonNullParametersAndEncodesTheId) {
  // Stored under the plain id, because the fake decodes the path before it looks the document up.
  google_.documents["a/b c"] = Json{{"documentId", "a/b c"}, {"title", "Odd"}};
  const GoogleDocsDocumentsService service(*credentials_);

  const Json got = service.get_document(
      {{"documentId", "a/b c"}, {"suggestionsViewMode", nullptr}, {"includeTabsContent", false}, {"fields", ""}});
  EXPECT_EQ(got["title"], "Odd");
  // The slash has to arrive as %2F. Sent as it is, it would start another path segment, which the
  // fake's GET pattern does not match.
  const auto gets = google_.server.requests_to("/v1/documents/a%2Fb%20c");
  ASSERT_EQ(gets.size(), 1u);
  // Null dropped; false and "" sent as they are.
  EXPECT_EQ(gets[0].query_string, "includeTabsContent=false&fields=");
  EXPECT_EQ(gets[0].header("Authorization"), "Bearer docs-token");

  // The null is placed inside the body on purpose: dropping nulls applies to the parameters and
  // must not reach into the payload.
  const Json body = {{"requests", Json::array({{{"insertText", {{"text", "x"}, {"location", {{"index", 1}}}}}}})},
                     {"writeControl", {{"requiredRevisionId", nullptr}}}};
  service.batch_update_document({{"documentId", "a/b c"}, {"body", body}});
  const auto batches = google_.server.requests_to("/v1/documents/a%2Fb%20c:batchUpdate");
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].json(), body) << "a null inside the body stays";

  // Without an id no path can be built, so the call fails with invalid_argument instead of sending
  // a request.
  EXPECT_THROW(service.get_document({{"documentId", nullptr}}), std::invalid_argument);
}

// Follows one refused call through the refresh and its repeat, then checks how an error answer
// that is not about the token reaches the caller.
TEST_F(GoogleDocsDocumentsTest, ServiceRefreshesARefusedTokenOnceAndReportsDocsErrors) {
  google_.accepted_token = "fresh-token";
  google_.documents["doc-1"] = Json{{"documentId", "doc-1"}};
  // Docs routes of the fake do not check the token: refuse the first call like Google does.
  int seen = 0;
  // Catches doc-1 only; "missing" further down still goes to the general pattern route. The count
  // of 2 relies on this exact path being matched ahead of that pattern. The handler holds a
  // reference to seen, so no request may reach it after the test body ends.
  google_.server.on("GET", "/v1/documents/doc-1", [&](const RecordedRequest& r) {
    ++seen;
    if (r.header("Authorization") != "Bearer fresh-token") {
      return FakeResponse::json(Json{{"error", {{"code", 401}, {"message", "Invalid Credentials"},
                                                 {"status", "UNAUTHENTICATED"}}}},
                                401);
    }
    return FakeResponse::json(Json{{"documentId", "doc-1"}});
  });
  const GoogleDocsDocumentsService service(*credentials_);
  EXPECT_EQ(service.get_document({{"documentId", "doc-1"}})["documentId"], "doc-1");
  // The first call carries docs-token and gets 401, the second carries the refreshed token and
  // succeeds. Together with the single /token request this shows one refresh and one repeat.
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(google_.server.requests_to("/token").size(), 1u);

  // Caught by hand because status and text are both checked. FAIL covers the case where nothing is
  // thrown, and the expected text is the message member of the fake's error answer.
  try {
    service.get_document({{"documentId", "missing"}});
    FAIL() << "no error";
  } catch (const vaxo_server_plugins::google::GoogleApiError& e) {
    EXPECT_EQ(e.status(), 404);
    EXPECT_EQ(std::string(e.what()), "Requested entity was not found: missing");
  }
}

TEST_F(GoogleDocsDocumentsTest, CreateDocumentMovesIntoAFolderOnlyWhenOneIsNamed) {
  const GoogleDocsDocumentsService documents(*credentials_);
  const GoogleDriveFileService files(*credentials_);
  // An absent, a null and an empty folder id must all mean "no folder".
  for (const Json& body : {Json{{"title", "Plan"}}, Json{{"title", "Plan"}, {"folder_parent_id", nullptr}},
                           Json{{"title", "Plan"}, {"folder_parent_id", ""}}}) {
    // Cleared in each round so that the count below belongs to one body only.
    google_.server.clear_requests();
    const Json created = docs::helper::create_document(record<docs::requests::CreateDocumentRequest>(body), documents, files);
    EXPECT_EQ(created["title"], "Plan");
    // A single request in total proves that Drive was not called, neither to look up parents nor
    // to move.
    ASSERT_EQ(google_.server.requests().size(), 1u) << body.dump();
    // The folder id is a matter for Drive and must not slip into the body of documents.create.
    EXPECT_EQ(google_.server.requests()[0].json(), (Json{{"title", "Plan"}}));
  }

  google_.server.clear_requests();
  // The loop above has used new-doc-1 to new-doc-3, so the next document is new-doc-4; another
  // body in the loop would shift this id. Drive must know the file beforehand, since the fake's
  // Docs route does not add created documents to it.
  google_.add(vaxo_test::google_drive::FakeDrive::file("new-doc-4", "Plan", "application/vnd.google-apps.document",
                                                       "root", "2026-12-10T10:00:00.000Z"));
  const Json created = docs::helper::create_document(
      record<docs::requests::CreateDocumentRequest>({{"title", "Plan"}, {"folder_parent_id", "folder-a"}}), documents,
      files);
  EXPECT_EQ(created, google_.documents["new-doc-4"]) << "documents.create's answer, not Drive's";
  const auto moves = calls("PATCH", "/drive/v3/files/new-doc-4");
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].query.at("addParents"), "folder-a");
  // "root" is the parent the file was registered with above, so the move takes the document out of
  // its old place as well as adding the new one.
  EXPECT_EQ(moves[0].query.at("removeParents"), "root");
  EXPECT_EQ(moves[0].query.size(), 2u);
  // The move is expressed by the two query parameters alone; a body would be a change of metadata.
  EXPECT_TRUE(moves[0].body.empty());
}

TEST_F(GoogleDocsDocumentsTest, GetAndUpdatePassFieldsThrough) {
  google_.documents["doc-1"] = Json{{"documentId", "doc-1"}, {"title", "Plan"}};
  const GoogleDocsDocumentsService service(*credentials_);
  EXPECT_EQ(docs::helper::get_document(record<docs::requests::GetDocumentRequest>({{"document_id", "doc-1"}}), service),
            google_.documents["doc-1"]);
  docs::helper::get_document(
      record<docs::requests::GetDocumentRequest>({{"document_id", "doc-1"}, {"suggestions_view_mode", "PREVIEW"}}),
      service);
  const auto gets = calls("GET", "/v1/documents/doc-1");
  ASSERT_EQ(gets.size(), 2u);
  // An unset suggestions_view_mode sends no parameter at all, not an empty one.
  EXPECT_TRUE(gets[0].query.empty());
  EXPECT_EQ(gets[1].query_string, "suggestionsViewMode=PREVIEW");

  // The caller's requests go out in their order and key order, empty list included.
  const Json requests = Json::parse(
      R"([{"updateTextStyle": {"textStyle": {"bold": true}, "range": {"startIndex": 1, "endIndex": 3}, "fields": "bold"}},
          {"insertText": {"text": "a", "location": {"index": 1}}}])");
  // Each body uses the record's field names and each sent value the API's: write_control becomes
  // writeControl, while the keys inside it pass unchanged. Without write_control the member is
  // left out and not sent as null.
  const struct {
    Json body;
    Json sent;
  } cases[] = {
      {{{"document_id", "doc-1"}, {"requests", requests}}, {{"requests", requests}}},
      {{{"document_id", "doc-1"}, {"requests", Json::array()}}, {{"requests", Json::array()}}},
      {{{"document_id", "doc-1"}, {"requests", requests}, {"write_control", {{"targetRevisionId", "r9"}}}},
       {{"requests", requests}, {"writeControl", {{"targetRevisionId", "r9"}}}}},
  };
  for (const auto& c : cases) {
    google_.server.clear_requests();
    const Json answer = docs::helper::update_document(
        record<docs::requests::BatchUpdateDocumentRequest>(c.body), service);
    EXPECT_EQ(answer["documentId"], "doc-1");
    const auto batches = calls("POST", "/v1/documents/doc-1:batchUpdate");
    ASSERT_EQ(batches.size(), 1u);
    // Compared as text so that the order of the requests and the order of keys within each one
    // both count.
    EXPECT_EQ(batches[0].json().dump(), c.sent.dump());
  }
}

TEST_F(GoogleDocsDocumentsTest, ListDocumentsQueryAndParameters) {
  const GoogleDriveFileService files(*credentials_);
  // The expected parameters are a list of pairs, so their order is checked too: q and fields
  // first, then the optional ones that were given.
  const struct {
    Json body;
    std::vector<std::pair<std::string, std::string>> sent;
  } cases[] = {
      {Json::object(), {{"q", kMimeCondition}, {"fields", "*"}}},
      {{{"query", ""}}, {{"q", kMimeCondition}, {"fields", "*"}}},
      {{{"page_size", 10}}, {{"q", kMimeCondition}, {"fields", "*"}, {"pageSize", "10"}}},
      {{{"query", "name contains 'Plan'"}, {"page_token", "page-1"}, {"order_by", "name desc"}},
       {{"q", std::string("(") + kMimeCondition + ") and (name contains 'Plan')"},
        {"fields", "*"},
        {"pageToken", "page-1"},
        {"orderBy", "name desc"}}},
  };
  for (const auto& c : cases) {
    google_.server.clear_requests();
    docs::helper::list_documents(vaxo_model::parse<docs::requests::GetListDocumentsRequest>(c.body, "body"), files);
    const auto lists = calls("GET", "/drive/v3/files");
    ASSERT_EQ(lists.size(), 1u);
    // An empty query must give the same filter as none, without an empty "and ()". A given one
    // puts parentheses round both parts, so that the caller's condition narrows both document
    // types and an "or" inside it cannot widen the list.
    EXPECT_EQ(lists[0].query_params, c.sent) << c.body.dump();
  }
}

// The order of the two types matters because the filter lists them in the same order. The refused
// ones include application/msword, so the older Word format does not count as a document here.
TEST(GoogleDocsMimeTypes, GoogleDocsThenDocxOnly) {
  using docs::common::GOOGLE_DOCS_SUPPORTED_MIME_TYPES;
  // ASSERT and not EXPECT, because the two index accesses below need both elements to be there.
  ASSERT_EQ(GOOGLE_DOCS_SUPPORTED_MIME_TYPES.size(), 2u);
  EXPECT_EQ(GOOGLE_DOCS_SUPPORTED_MIME_TYPES[0], "application/vnd.google-apps.document");
  EXPECT_EQ(GOOGLE_DOCS_SUPPORTED_MIME_TYPES[1],
            "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  for (const char* other : {"application/vnd.google-apps.spreadsheet", "application/pdf", "application/msword"}) {
    EXPECT_FALSE(docs::common::is_supported_mime_type(other)) << other;
  }
}

}  // namespace
