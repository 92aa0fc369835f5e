// The comment listing and the comment summary against Drive and the user information faked on
// loopback: the parameters sent, the counting rules of the summary, and its refusals.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "vaxo_model/model.h"
#include "vaxo_server_plugins/google/client/api.h"
#include "vaxo_server_plugins/google/services/user_info.h"
#include "vaxo_server_plugins/google_docs/docs_fixture.h"
#include "vaxo_server_plugins/google_docs/helper/list_comment.h"
#include "vaxo_server_plugins/google_docs/helper/summarize_comment.h"
#include "vaxo_server_plugins/google_drive/services/comments.h"
#include "vaxo_server_plugins/google_drive/services/files.h"

namespace {

using vaxo_core::Json;
using vaxo_test::FakeResponse;
using vaxo_test::RecordedRequest;
namespace docs = vaxo_server_plugins::google_docs;
using vaxo_server_plugins::google_drive::services::GoogleDriveCommentsService;
using vaxo_server_plugins::google_drive::services::GoogleDriveFileService;

constexpr const char* kDoc = "doc-9";
constexpr const char* kCommentsPath = "/drive/v3/files/doc-9/comments";

// An empty address leaves "emailAddress" out altogether, which is how the tests build an author
// whose address is hidden.
Json author(const std::string& name, const std::string& email = "") {
  Json out = {{"kind", "drive#user"}, {"displayName", name}};
  if (!email.empty()) out["emailAddress"] = email;
  return out;
}

Json reply(const Json& who, const std::string& content) {
  return {{"kind", "drive#reply"}, {"author", who}, {"content", content}};
}

// A null `resolved` leaves the member out, so a thread can have it true, false or missing. The
// summary counts the last two as unresolved.
Json thread(const Json& who, const std::string& content, Json replies = Json::array(), Json resolved = nullptr) {
  Json out = {{"kind", "drive#comment"}, {"author", who}, {"content", content}, {"replies", std::move(replies)}};
  if (!resolved.is_null()) out["resolved"] = resolved;
  return out;
}

class GoogleDocsCommentsTest : public ::testing::Test {
 protected:
  // Also called by hand in the test of refusals, to put the document back after the tree is reset.
  void SetUp() override {
    google_.add(vaxo_test::google_drive::FakeDrive::file(kDoc, "Plan", "application/vnd.google-apps.document", "root",
                                                         "2026-12-10T10:00:00.000Z"));
  }

  // Drive answers the pages in order: page n carries "nextPageToken" "t<n+1>" unless it is the last.
  void serve_pages(std::vector<Json> pages) {
    // The pages are captured by value because the handler runs on later requests, after this
    // function has returned.
    google_.server.on("GET", kCommentsPath, [pages](const RecordedRequest& r) {
      std::size_t n = 0;
      // The number follows the one-letter prefix: "t1" gives 1, the second page. A request without
      // a token gets page 0, and with two pages that one carries "t1" and the next carries none.
      if (auto it = r.query.find("pageToken"); it != r.query.end()) n = std::stoul(it->second.substr(1));
      Json page = {{"kind", "drive#commentList"}, {"comments", pages.at(n)}};
      if (n + 1 < pages.size()) page["nextPageToken"] = "t" + std::to_string(n + 1);
      return FakeResponse::json(page);
    });
  }

  // Runs the whole summary for the one document, with three services that share the fixture's
  // credentials, so a test only has to arrange what the fake answers.
  Json summarize() {
    const GoogleDriveCommentsService comments(*credentials_);
    const GoogleDriveFileService files(*credentials_);
    const vaxo_server_plugins::google::services::GoogleUserInfoService user_info(*credentials_);
    return docs::helper::summarize_comment(
        vaxo_model::parse<docs::requests::SummarizeCommentsRequest>({{"document_id", kDoc}}, "body"), comments, files,
        user_info);
  }

  vaxo_test::google_docs::DocsFake google_;
  // Built from the fake, so it must be declared after it: members are initialised in the order of
  // their declaration.
  std::unique_ptr<vaxo_server_plugins::google::auth::GoogleCredentials> credentials_ = google_.docs_credentials();
};

TEST_F(GoogleDocsCommentsTest, ListCommentSendsTheRequestsFields) {
  // Two pages, because the last row asks for "t1"; with a single page the handler's bounds check
  // would throw.
  serve_pages({Json::array(), Json::array()});
  const GoogleDriveCommentsService service(*credentials_);
  // A "page_size" left out is sent as 30, while an explicit null sends no "pageSize". "fields" is
  // "*" in every row. The pairs are compared as a list, so their order counts as well.
  const struct {
    Json body;
    std::vector<std::pair<std::string, std::string>> sent;
  } cases[] = {
      {{{"document_id", kDoc}}, {{"pageSize", "30"}, {"fields", "*"}}},
      {{{"document_id", kDoc}, {"page_size", nullptr}, {"include_deleted", false}},
       {{"includeDeleted", "false"}, {"fields", "*"}}},
      {{{"document_id", kDoc},
        {"page_size", 5},
        {"page_token", "t1"},
        {"include_deleted", true},
        {"start_modified_time", "2022-01-01 08:30"},
        {"end_modified_time", "2023-01-01"}},
       {{"pageSize", "5"},
        {"pageToken", "t1"},
        {"includeDeleted", "true"},
        {"startModifiedTime", "2022-01-01 08:30"},
        {"fields", "*"}}},
  };
  for (const auto& c : cases) {
    // Requests pile up in the fake; without clearing, the second row would find two calls.
    google_.server.clear_requests();
    docs::helper::list_comment(vaxo_model::parse<docs::requests::ListCommentsRequest>(c.body, "body"), service);
    const auto calls = google_.calls("GET", kCommentsPath);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].query_params, c.sent) << c.body.dump();
  }
}

TEST_F(GoogleDocsCommentsTest, SummaryOfTwoThreads) {
  const Json a = author("Ann", "ann@example.com");
  const Json b = author("Bob", "bob@example.com");
  // Contributors are counted by the threads they take part in: Bob replies in Ann's and starts his
  // own, which makes 2, and Ann has 1. The mention stands only in a reply, yet it counts for the
  // whole unresolved thread.
  serve_pages({Json::array({thread(a, "first", Json::array({reply(b, "cc @me@example.com")})),
                            thread(b, "second", Json::array(), true)})});
  const Json summary = summarize();
  // Parsing and dumping the expected text removes its line breaks and blanks, so it can be
  // compared with the summary's dump.
  EXPECT_EQ(summary.dump(),
            Json::parse(R"({"all_comments": {"resolved": 1, "unresolved": 1},
                            "for_you_comments": {"resolved": 0, "unresolved": 1},
                            "summarized_contributors": {
                              "by_email": [{"email": "ann@example.com", "count": 1}, {"email": "bob@example.com", "count": 2}],
                              "by_name": [{"name": "Ann", "count": 1}, {"name": "Bob", "count": 2}]}})")
                .dump());
  // One files.get (default fields), one userinfo, one page of 100 with every field.
  const auto gets = google_.calls("GET", "/drive/v3/files/doc-9");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_TRUE(gets[0].query.empty());
  EXPECT_EQ(google_.server.requests_to("/oauth2/v2/userinfo").size(), 1u);
  const auto pages = google_.calls("GET", kCommentsPath);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].query_params, (std::vector<std::pair<std::string, std::string>>{{"pageSize", "100"}, {"fields", "*"}}));
}

// Totals have to be carried over the page boundary: Ann appears in the first thread of page one
// and the second of page two.
TEST_F(GoogleDocsCommentsTest, CountingRulesAcrossPages) {
  const Json a = author("Ann", "ann@example.com");
  const Json b = author("Bob", "bob@example.com");
  const Json hidden1 = author("Anonymous 1");
  const Json hidden2 = author("Anonymous 2");
  const Json c = author("Cat", "cat@example.com");
  serve_pages({
      Json::array({
          // A, B, A again: each once; the mention in the second reply counts for a resolved thread.
          thread(a, "x", Json::array({reply(b, "no"), reply(a, "see @me@example.com")}), true),
          // Two authors without address: "Hidden" once; a differently cased mention does not count.
          thread(hidden1, "@ME@example.com", Json::array({reply(hidden2, "y")})),
      }),
      Json::array({
          // A longer address beginning with the caller's counts; Cat first seen on page two.
          thread(c, "@me@example.com.au"),
          thread(a, "z", Json::array(), false),
      }),
  });
  const Json summary = summarize();
  // A missing "resolved" and an explicit false count alike: two threads without the member and one
  // with false make 3.
  EXPECT_EQ(summary["all_comments"], (Json{{"resolved", 1}, {"unresolved", 3}}));
  // The resolved one is the first thread, through its second reply; the unresolved one is Cat's,
  // through the longer address.
  EXPECT_EQ(summary["for_you_comments"], (Json{{"resolved", 1}, {"unresolved", 1}}));
  // Entries stand in the order in which they are first seen, not by count or alphabet. Ann has 2
  // from two threads, although she wrote twice in the first.
  EXPECT_EQ(summary["summarized_contributors"]["by_email"].dump(),
            Json::parse(R"([{"email":"ann@example.com","count":2},{"email":"bob@example.com","count":1},
                            {"email":"Hidden","count":1},{"email":"cat@example.com","count":1}])")
                .dump());
  // The two authors who share "Hidden" above have different names, so here each has an entry of
  // their own.
  EXPECT_EQ(summary["summarized_contributors"]["by_name"].dump(),
            Json::parse(R"([{"name":"Ann","count":2},{"name":"Bob","count":1},{"name":"Anonymous 1","count":1},
                            {"name":"Anonymous 2","count":1},{"name":"Cat","count":1}])")
                .dump());
  const auto pages = google_.calls("GET", kCommentsPath);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[1].query.at("pageToken"), "t1");
}

TEST_F(GoogleDocsCommentsTest, EmptyDocumentAndDocxFile) {
  // Takes the place of the document that SetUp added under the same id. A .docx file is accepted
  // for the summary just like a Google document.
  google_.add(vaxo_test::google_drive::FakeDrive::file(
      kDoc, "Plan.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "root",
      "2026-12-10T10:00:00.000Z"));
  // The answer has no "comments" member at all, which must be read as an empty page and not as an
  // error.
  google_.server.on("GET", kCommentsPath, FakeResponse::json(Json{{"kind", "drive#commentList"}}));
  EXPECT_EQ(summarize().dump(),
            R"({"all_comments":{"resolved":0,"unresolved":0},"for_you_comments":{"resolved":0,"unresolved":0},)"
            R"("summarized_contributors":{"by_email":[],"by_name":[]}})");
}

// Each row changes one thing in an otherwise working setup. The number of comment pages requested
// shows how far the summary got: 0 means that it stopped before reading any comments.
TEST_F(GoogleDocsCommentsTest, RefusalsEndTheSummary) {
  const struct {
    const char* name;
    std::function<void()> arrange;
    std::string expected;  // the error's message
    std::size_t comment_pages;
  } cases[] = {
      {"spreadsheet",
       [&] {
         google_.add(vaxo_test::google_drive::FakeDrive::file(kDoc, "Budget", "application/vnd.google-apps.spreadsheet",
                                                              "root", "2026-12-10T10:00:00.000Z"));
       },
       "Unsupported file type. Only Google Docs files are supported.", 0},
      {"no mimeType",
       [&] { google_.server.on("GET", "/drive/v3/files/doc-9", FakeResponse::json(Json{{"id", kDoc}})); },
       "Unsupported file type. Only Google Docs files are supported.", 0},
      {"user information without e-mail", [&] { google_.user_info = Json{{"id", "42"}}; },
       docs::helper::kMissingRequesterEmailMessage, 0},
      {"author without display name",
       [&] { serve_pages({Json::array({thread(Json{{"emailAddress", "x@example.com"}}, "x")})}); },
       "key 'displayName' not found", 1},
      {"Drive repeats its page token",
       [&] {
         // The answer is the same for each request. The first, without a token, receives "same";
         // the second sends it and receives it again, and there the reading must stop, or it would
         // never end.
         google_.server.on("GET", kCommentsPath,
                           FakeResponse::json(Json{{"comments", Json::array()}, {"nextPageToken", "same"}}));
       },
       "Google Drive answered the page token it was sent", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The setup is rebuilt in full for each row, since the row before may have replaced the file,
    // the user information or either route.
    google_.reset_tree();
    SetUp();
    google_.user_info = Json{{"email", "me@example.com"}};
    serve_pages({Json::array()});
    // Looks the file up when the request arrives, so a file that a row adds later is the one
    // served. Setting the route again also removes the fixed answer of the row without "mimeType".
    google_.server.on("GET", "/drive/v3/files/doc-9", [this](const RecordedRequest&) {
      auto file = google_.find(kDoc);
      return file ? FakeResponse::json(*file) : FakeResponse::status_only(404);
    });
    // Must follow the defaults above, which would otherwise overwrite what the row arranges.
    c.arrange();
    google_.server.clear_requests();
    try {
      summarize();
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      // Only part of the message is compared, because the JSON library puts its own prefix before
      // the text about the missing key.
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
    EXPECT_EQ(google_.calls("GET", kCommentsPath).size(), c.comment_pages);
  }
}

}  // namespace
