// Files modified or viewed in the last 24 hours: the two listings, where each stops, the merge
// and the order; the threshold's text.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fake_drive.h"
#include "vaxo_server_plugins/google_drive/helper/query.h"
#include "vaxo_server_plugins/google_drive/helper/recent_files.h"
#include "vaxo_server_plugins/google_drive/services/files.h"

namespace {

using vaxo_core::Json;
namespace helper = vaxo_server_plugins::google_drive::helper;
using vaxo_server_plugins::google_drive::services::GoogleDriveFileService;

// Drive's time text of `now` less `ago`, with three fraction digits.
std::string drive_time(std::chrono::minutes ago) {
  // get_yesterday_date takes 24 hours off its argument, so the 24 hours added here cancel out: for
  // an `ago` of 10 minutes the text is the time 10 minutes before now.
  return helper::get_yesterday_date(std::chrono::system_clock::now() - ago + std::chrono::hours(24));
}

class GoogleDriveRecentFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drive_.clear_files();
    // With two files to a page, a handful of files is enough to force paging and show where a
    // listing stops.
    drive_.default_page_size = 2;
  }
  // An empty optional leaves its key out of the file altogether, which is how a file the user has
  // not modified or not viewed looks here.
  void add(const std::string& id, std::optional<std::chrono::minutes> modified,
           std::optional<std::chrono::minutes> viewed, const std::string& mime = "text/plain") {
    Json f = vaxo_test::google_drive::FakeDrive::file(id, id + ".txt", mime, "root", "2026-01-01T00:00:00.000Z");
    if (modified) f["modifiedByMeTime"] = drive_time(*modified);
    if (viewed) f["viewedByMeTime"] = drive_time(*viewed);
    drive_.add(f);
  }
  static std::vector<std::string> ids(const Json& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f["id"]);
    return out;
  }

  vaxo_test::google_drive::FakeDrive drive_;
};

using std::chrono::hours;
using std::chrono::minutes;

TEST_F(GoogleDriveRecentFilesTest, MergesBothListingsNewestFirst) {
  // The view 30 hours ago is past the limit, but the change one hour ago is enough to keep the
  // file.
  add("modified-1h", hours(1), hours(30) + minutes(0));
  // Recent in both listings, yet expected once in the result. The newer time decides its place: 10
  // minutes puts it first, while its change 3 hours ago would put it last.
  add("both", hours(3), minutes(10));
  add("viewed-2h", std::nullopt, hours(2));
  add("old", hours(25), hours(26));
  add("never", std::nullopt, std::nullopt);
  // At one minute old this would head the result if the query did not shut out folders. The
  // trashed file below, at five minutes, would come next.
  add("folder", minutes(1), minutes(1), vaxo_test::google_drive::kFolderType);
  Json trashed = vaxo_test::google_drive::FakeDrive::file("trashed", "t", "text/plain", "root", "");
  trashed["trashed"] = true;
  trashed["modifiedByMeTime"] = drive_time(minutes(5));
  drive_.add(trashed);

  auto credentials = drive_.credentials();
  const Json recent = helper::recent_files(GoogleDriveFileService(*credentials));
  EXPECT_EQ(ids(recent), (std::vector<std::string>{"both", "modified-1h", "viewed-2h"}));

  // Two pages of two per listing: each stops at its first older file, the second page.
  const auto lists = drive_.calls("GET", "/drive/v3/files");
  // Five files pass the query, so a listing read to its end takes three pages and both together
  // six requests, not four. The check is fatal because the lines below index all four calls.
  ASSERT_EQ(lists.size(), 4u);
  // Compared as an ordered list of pairs, so the first request must carry exactly these parameters
  // in this order, with no page token and no page size.
  const std::vector<std::pair<std::string, std::string>> first = {
      {"orderBy", "modifiedByMeTime desc"},
      {"q", "trashed = false and mimeType != 'application/vnd.google-apps.folder'"},
      {"fields", "*"}};
  EXPECT_EQ(lists[0].query_params, first);
  EXPECT_EQ(lists[1].query.at("pageToken"), "page-2");
  EXPECT_EQ(lists[2].query.at("orderBy"), "viewedByMeTime desc");
  // The second listing starts afresh; a token left over from the first would skip its newest
  // files.
  EXPECT_FALSE(lists[2].query.count("pageToken"));
  EXPECT_EQ(lists[3].query.at("pageToken"), "page-2");
}

// Three files at two to a page leave a second page in both listings. `old` leads them at 25 and 48
// hours, so neither listing asks for it.
TEST_F(GoogleDriveRecentFilesTest, NothingRecentReadsOnePagePerListing) {
  add("old", hours(25), hours(48));
  add("older", hours(50), std::nullopt);
  add("oldest", hours(70), hours(71));
  auto credentials = drive_.credentials();
  EXPECT_EQ(helper::recent_files(GoogleDriveFileService(*credentials)), Json::array());
  EXPECT_EQ(drive_.calls("GET", "/drive/v3/files").size(), 2u);
}

// A page without "files", or with none, is passed over and the next page read.
TEST_F(GoogleDriveRecentFilesTest, PagesWithoutFilesArePassedOver) {
  // One answer serves one request, in order. The first three belong to the first listing, which
  // ends at the page without nextPageToken; the fourth is the whole second listing.
  drive_.server.on("GET", "/drive/v3/files",
                   std::vector<vaxo_test::FakeResponse>{
                       vaxo_test::FakeResponse::json({{"nextPageToken", "p1"}}),
                       vaxo_test::FakeResponse::json({{"files", Json::array()}, {"nextPageToken", "p2"}}),
                       vaxo_test::FakeResponse::json(
                           {{"files", Json::array({{{"id", "a"}, {"modifiedByMeTime", drive_time(minutes(3))}}})}}),
                       vaxo_test::FakeResponse::json({{"files", Json::array()}})});
  auto credentials = drive_.credentials();
  EXPECT_EQ(ids(helper::recent_files(GoogleDriveFileService(*credentials))), (std::vector<std::string>{"a"}));
  EXPECT_EQ(drive_.calls("GET", "/drive/v3/files").size(), 4u);
}

TEST(GoogleDriveRecentFilesThreshold, WritesDrivesTimeLayout) {
  using namespace std::chrono;
  // The first case needs its 7 milliseconds padded to 007. The second steps back over a month's
  // end: 1 March 2025 gives 28 February, as 2025 is no leap year.
  const struct {
    sys_time<milliseconds> now;
    const char* threshold;
  } cases[] = {
      {sys_days{2026y / 12 / 17} + hours(14) + minutes(5) + seconds(9) + milliseconds(7), "2026-12-16T14:05:09.007Z"},
      {sys_days{2025y / 3 / 1} + milliseconds(999), "2025-02-28T00:00:00.999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(helper::get_yesterday_date(time_point_cast<system_clock::duration>(c.now)), c.threshold);
  }
}

TEST(GoogleDriveQueryTest, EscapesQuoteAndBackslash) {
  // Both characters get a backslash in front. The backslash already in the text must be doubled
  // too, or it would be read as the start of an escape.
  EXPECT_EQ(helper::escape_query_value(R"(it's a\b)"), R"(it\'s a\\b)");
  EXPECT_EQ(helper::escape_query_value("folder-1"), "folder-1");
  // The fake reads the escaped value back whole.
  Json f = vaxo_test::google_drive::FakeDrive::file("x", "x", "text/plain", R"(o'k\)", "");
  // Unescaped, the quote after the o would end the value early and the final backslash would
  // swallow the closing quote, so the clause could not match this parent.
  EXPECT_TRUE(vaxo_test::google_drive::FakeDrive::matches(
      f, "'" + helper::escape_query_value(R"(o'k\)") + "' in parents and trashed = false"));
}

}  // namespace
