// The Drive comments service: one page, the lazy walk over all pages, and the replies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_drive.h"
#include "vaxo_server_plugins/google/client/api.h"
#include "vaxo_server_plugins/google_drive/services/comments.h"

namespace {

using vaxo_core::Json;
using vaxo_server_plugins::google_drive::services::GoogleDriveCommentsService;
using Query = std::vector<std::pair<std::string, std::string>>;

// Runs the Drive comments service against a fake Drive server and checks both what it returns and
// the requests that reached the server. The test framework builds a new fixture for each test, so
// request counts start from zero and replies set up in one test do not leak into another. The
// paging tests depend on call order: each step of the walk is followed by a look at what has been
// sent so far.
class GoogleDriveCommentsTest : public ::testing::Test {
 protected:
  vaxo_test::google_drive::FakeDrive drive_;
  std::unique_ptr<vaxo_server_plugins::google::auth::GoogleCredentials> credentials_ = drive_.credentials();
  // Must stay last: members are built in declaration order, and the service needs the credentials,
  // which in turn come from the fake.
  GoogleDriveCommentsService comments_{*credentials_};
};

TEST_F(GoogleDriveCommentsTest, OnePageWithTheCallersParameters) {
  const Json params = {{"fileId", "doc-1"},          {"pageSize", 2},  {"pageToken", nullptr},
                       {"includeDeleted", false},     {"startModifiedTime", "2026-12-01T00:00:00Z"},
                       {"fields", "*"}};
  // A copy to compare with afterwards, since the call must leave the caller's parameters untouched
  // even though fileId goes into the path and not the query.
  const Json before = params;
  const Json page = comments_.list_comments(params);
  EXPECT_EQ(params, before);
  EXPECT_EQ(page["comments"].size(), 2u);
  EXPECT_EQ(page["nextPageToken"], "page-2");
  const auto sent = drive_.calls("GET", "/drive/v3/files/doc-1/comments");
  ASSERT_EQ(sent.size(), 1u);
  // The null pageToken is left out, while false is sent as text. The list is ordered, so the order
  // of the parameters is checked too.
  EXPECT_EQ(sent[0].query_params, (Query{{"pageSize", "2"},
                                         {"includeDeleted", "false"},
                                         {"startModifiedTime", "2026-12-01T00:00:00Z"},
                                         {"fields", "*"}}));
}

TEST_F(GoogleDriveCommentsTest, WalkFetchesPagesAsAskedFor) {
  auto pages = comments_.list_comments_iterate({{"fileId", "doc-1"}, {"pageSize", 2}, {"fields", "*"}});
  // Creating the walk sends nothing; the first request goes out with the first next().
  EXPECT_EQ(drive_.server.request_count(), 0u);
  auto first = pages.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(drive_.server.request_count(), 1u);
  auto second = pages.next();
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["comments"][0]["id"], "c3");
  EXPECT_FALSE(pages.next());
  const auto sent = drive_.calls("GET", "/drive/v3/files/doc-1/comments");
  ASSERT_EQ(sent.size(), 2u);
  // The second request repeats the caller's parameters and adds the token from the first page at
  // the end.
  EXPECT_EQ(sent[1].query_params, (Query{{"pageSize", "2"}, {"fields", "*"}, {"pageToken", "page-2"}}));

  // A file whose comments fit one page: one request, one page.
  drive_.server.clear_requests();
  auto one = comments_.list_comments_iterate({{"fileId", "doc-1"}, {"pageSize", 100}});
  EXPECT_TRUE(one.next());
  EXPECT_FALSE(one.next());
  EXPECT_EQ(drive_.server.request_count(), 1u);
}

TEST_F(GoogleDriveCommentsTest, FailingSecondPageEndsTheWalk) {
  // Replies are given in sequence: a page with no comments but with a token, then a 403. The empty
  // page still counts as a page, and its token makes the walk go on.
  drive_.server.on("GET", "/drive/v3/files/doc-1/comments",
                   std::vector<vaxo_test::FakeResponse>{
                       vaxo_test::FakeResponse::json({{"comments", Json::array()}, {"nextPageToken", "t"}}),
                       vaxo_test::google_drive::drive_error(403, "The user does not have sufficient permissions.",
                                                            "insufficientFilePermissions")});
  auto pages = comments_.list_comments_iterate({{"fileId", "doc-1"}});
  EXPECT_TRUE(pages.next());
  EXPECT_THROW(pages.next(), vaxo_server_plugins::google::GoogleApiError);
  // After the error the walk is over: next() yields nothing and does not retry, so the count stays
  // at 2.
  EXPECT_FALSE(pages.next());
  EXPECT_EQ(drive_.server.request_count(), 2u);
}

TEST_F(GoogleDriveCommentsTest, RepliesOfOneComment) {
  const Json page = comments_.list_replies({{"fileId", "doc-1"}, {"commentId", "c1"}, {"fields", "*"}});
  EXPECT_EQ(page["replies"].size(), 2u);
  const auto sent = drive_.calls("GET", "/drive/v3/files/doc-1/comments/c1/replies");
  ASSERT_EQ(sent.size(), 1u);
  // Both ids are used up by the path, leaving only fields in the query.
  EXPECT_EQ(sent[0].query_params, (Query{{"fields", "*"}}));
  // Without a commentId the path cannot be filled, which is reported as an invalid argument and
  // not as an API error.
  EXPECT_THROW(comments_.list_replies({{"fileId", "doc-1"}}), std::invalid_argument);
}

}  // namespace
