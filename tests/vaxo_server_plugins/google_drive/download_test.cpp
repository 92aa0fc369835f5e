// Downloads from Drive: the three roads of the download operation (export, revision, plain)
// with the parameters Drive received, and Drive's files.download with the GET of its address
// (fresh token, content types, redirects, error statuses, time-out, size limit).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake_drive.h"
#include "support/refused_addresses.h"
#include "support/stand_in.h"
#include "vaxo_server_plugins/google/fake_google.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_http/address_policy.h"
#include "vaxo_http/client.h"
#include "vaxo_server_plugins/google/client/api.h"
#include "vaxo_server_plugins/google_drive/helper/download_file.h"
#include "vaxo_server_plugins/google_drive/requests/download.h"
#include "vaxo_server_plugins/google_drive/services/download.h"
#include "vaxo_server_plugins/google_drive/services/files.h"
#include "vaxo_web/app.h"
#include "vaxo_web/test_client.h"

namespace {

using vaxo_test::FakeResponse;
using vaxo_test::Match;
using vaxo_test::RecordedRequest;
using vaxo_test::google_drive::FakeDrive;
using Json = nlohmann::ordered_json;
using Params = std::vector<std::pair<std::string, std::string>>;
namespace drive = vaxo_server_plugins::google_drive;
namespace google = vaxo_server_plugins::google;

constexpr const char* kDocxType = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";

// The query parameters a request carried, in order.
Params query_of(const RecordedRequest& r) { return Params(r.query_params.begin(), r.query_params.end()); }

class GoogleDriveDownloadTest : public ::testing::Test {
 protected:
  // Both handlers put what they were asked for into the body, so a test can read from the
  // downloaded content which road was taken and with which value, without looking at the request
  // log.
  void SetUp() override {
    // files.export and revisions.get as Drive answers them: the bytes, typed as asked.
    fake_.server.on("GET", "/drive/v3/files/[^/]+/export",
                    [](const RecordedRequest& r) {
                      // The lookup is guarded because at() throws on a missing key. A request
                      // without the parameter gets an answer that fails the comparison in the
                      // test.
                      const std::string type = r.query.count("mimeType") ? r.query.at("mimeType") : "";
                      return FakeResponse::text("exported as " + type, 200, type);
                    },
                    Match::regex);
    fake_.server.on("GET", "/drive/v3/files/[^/]+/revisions/[^/]+",
                    [](const RecordedRequest& r) {
                      // Takes the last path segment: for ".../revisions/r7" the text after the
                      // final slash is "r7" and the body becomes "revision r7".
                      return FakeResponse::text("revision " + r.path.substr(r.path.rfind('/') + 1), 200,
                                                "application/octet-stream");
                    },
                    Match::regex);
  }

  std::shared_ptr<const google::auth::GoogleCredentials> credentials(
      std::shared_ptr<vaxo_core::ConfigService> config = nullptr) {
    return std::shared_ptr<const google::auth::GoogleCredentials>(fake_.credentials("drive-token", std::move(config)));
  }

  // Drive's files.download answer for a file: a finished operation naming `address`.
  void answer_download_with(const std::string& address) {
    // The pattern matches any file id, so one call covers whichever file the test downloads.
    // Calling it again puts the new address in place of the old one, which the loops over several
    // addresses rely on.
    fake_.server.on("POST", "/drive/v3/files/[^/]+/download",
                    FakeResponse::json({{"name", "operations/dl-1"},
                                        {"done", true},
                                        {"response",
                                         {{"@type", "type.googleapis.com/google.apps.drive.v3.DownloadFileResponse"},
                                          {"downloadUri", address}}}}),
                    Match::regex);
  }

  // The fake's settings with VAXO_FOLLOW_ALLOWED_ADDRESSES set to `classes`.
  std::shared_ptr<vaxo_core::ConfigService> following(const std::string& classes) {
    // Starts from the fake's own config so that the addresses of the fake services stay in force,
    // and changes this one setting on top. The value may be a list separated by commas, such as
    // "loopback,link-local".
    auto config = fake_.config();
    config->set_override(std::string(vaxo_http::kFollowAllowedAddressesSetting), classes);
    return config;
  }

  // Goes through the helper that picks the road and names the result. Tests about a single road
  // call the download service directly. The credentials stay in a local because the file service
  // is given only a reference to them.
  drive::helper::DownloadFileResult download(const drive::requests::DownloadFileRequest& request) {
    auto creds = credentials();
    const drive::services::GoogleDriveFileService files(*creds);
    const drive::services::GoogleDriveDownloadService downloads(creds);
    return drive::helper::download_file(request, files, downloads);
  }

  FakeDrive fake_;
};

// Everything except the id stays unset, which differs from set to false: an unset option is left
// out of the query, while false is sent.
drive::requests::DownloadFileRequest request_for(std::string id) {
  drive::requests::DownloadFileRequest request;
  request.id = std::move(id);
  return request;
}

TEST_F(GoogleDriveDownloadTest, EachRoadSendsItsParametersAndNamesTheResult) {
  fake_.add(FakeDrive::file("form-1", "Survey", "application/vnd.google-apps.form", "root", "2026-12-08T10:00:00.000Z"));
  // A file whose metadata names no MIME type.
  fake_.server.on("GET", "/drive/v3/files/raw-1", [](const RecordedRequest& r) {
    // Metadata and content share one path and differ only in the alt parameter, so this handler
    // has to serve both. The metadata answer leaves out mimeType, which must lead to the plain
    // road and a result typed application/octet-stream.
    if (r.query.count("alt")) return FakeResponse::text("raw bytes", 200, "application/octet-stream");
    return FakeResponse::json({{"id", "raw-1"}, {"name", "blob"}});
  });
  // Without a name the helper falls back to "file" and still adds the extension of the export,
  // giving "file.docx".
  Json unnamed = FakeDrive::file("doc-2", "x", "application/vnd.google-apps.document", "root", "2026-12-08T10:00:00.000Z");
  unnamed.erase("name");
  fake_.add(unnamed);

  struct Case {
    const char* name;
    const char* id;
    std::optional<std::string> export_format;
    std::optional<std::string> revision_id;
    std::optional<bool> acknowledge_abuse;
    std::optional<bool> supports_all_drives;
    const char* filename;
    const char* mimetype;
    const char* content;
    const char* content_path;  // the content request's path
    Params content_query;
  };
  // A revision id decides the road first, even for a document with an export format: the "doc
  // revision" case keeps the name "Plan" and ignores "pdf". Otherwise Google's own types are
  // exported and the rest is fetched as it is. An unknown format such as "rdt" or "PDF" is
  // exported as PDF, yet the file name keeps the extension as it was asked for. Exports never
  // carry acknowledgeAbuse, and revisions never carry supportsAllDrives.
  const Case cases[] = {
      {"doc exports to its default", "doc-1", {}, {}, true, {}, "Plan.docx", kDocxType, "exported as ", "/drive/v3/files/doc-1/export",
       {{"mimeType", kDocxType}}},
      {"sheet to csv", "sheet-1", "csv", {}, {}, false, "Budget.csv", "text/csv", "exported as text/csv",
       "/drive/v3/files/sheet-1/export", {{"mimeType", "text/csv"}, {"supportsAllDrives", "false"}}},
      {"form without a row of its own", "form-1", {}, {}, {}, {}, "Survey.pdf", "application/pdf",
       "exported as application/pdf", "/drive/v3/files/form-1/export", {{"mimeType", "application/pdf"}}},
      {"markdown", "doc-1", "md", {}, {}, {}, "Plan.md", "text/markdown", "exported as text/markdown",
       "/drive/v3/files/doc-1/export", {{"mimeType", "text/markdown"}}},
      {"capitals match no row", "doc-1", "PDF", {}, {}, {}, "Plan.PDF", "application/pdf",
       "exported as application/pdf", "/drive/v3/files/doc-1/export", {{"mimeType", "application/pdf"}}},
      {"unknown format", "doc-1", "rdt", {}, {}, {}, "Plan.rdt", "application/pdf", "exported as application/pdf",
       "/drive/v3/files/doc-1/export", {{"mimeType", "application/pdf"}}},
      {"empty format takes the default", "doc-1", "", "", {}, {}, "Plan.docx", kDocxType, "exported as ",
       "/drive/v3/files/doc-1/export", {{"mimeType", kDocxType}}},
      {"unnamed doc", "doc-2", {}, {}, {}, {}, "file.docx", kDocxType, "exported as ", "/drive/v3/files/doc-2/export",
       {{"mimeType", kDocxType}}},
      {"doc revision", "doc-1", "pdf", "r7", true, true, "Plan", "application/octet-stream", "revision r7",
       "/drive/v3/files/doc-1/revisions/r7", {{"acknowledgeAbuse", "true"}, {"alt", "media"}}},
      {"pdf revision", "pdf-1", {}, "r2", {}, {}, "report.pdf", "application/octet-stream", "revision r2",
       "/drive/v3/files/pdf-1/revisions/r2", {{"alt", "media"}}},
      {"pdf with a format is not converted", "pdf-1", "docx", {}, true, true, "report.pdf", "application/pdf",
       "%PDF-1.4 fake", "/drive/v3/files/pdf-1", {{"acknowledgeAbuse", "true"}, {"supportsAllDrives", "true"}, {"alt", "media"}}},
      {"no mimeType", "raw-1", {}, {}, {}, {}, "blob", "application/octet-stream", "raw bytes", "/drive/v3/files/raw-1",
       {{"alt", "media"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is emptied for each case so that index 0 is this case's metadata request and index 1
    // its content request.
    fake_.server.clear_requests();
    auto request = request_for(c.id);
    request.export_format = c.export_format;
    request.revision_id = c.revision_id;
    request.acknowledge_abuse = c.acknowledge_abuse;
    request.supports_all_drives = c.supports_all_drives;

    const auto result = download(request);

    EXPECT_EQ(result.filename, c.filename);
    EXPECT_EQ(result.mimetype, c.mimetype);
    // Only the start is compared. The DOCX cases stop at "exported as " because the type that was
    // asked for is checked through the query further down.
    EXPECT_EQ(result.content.rfind(c.content, 0), 0u) << result.content;
    EXPECT_EQ(result.size, result.content.size());
    const auto requests = fake_.server.requests();
    ASSERT_EQ(requests.size(), 2u);
    Params metadata_query = {{"fields", "id,name,mimeType,size"}};
    // The option goes to the metadata request as well, since a file on a shared drive may not be
    // found without it. It is added whenever it has a value, so an explicit false appears as
    // "false".
    if (c.supports_all_drives) metadata_query.emplace_back("supportsAllDrives", *c.supports_all_drives ? "true" : "false");
    EXPECT_EQ(requests[0].path, std::string("/drive/v3/files/") + c.id);
    EXPECT_EQ(query_of(requests[0]), metadata_query);
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].path, c.content_path);
    // Parameters are compared in the order in which they were sent, so a change that only reorders
    // them fails here too.
    EXPECT_EQ(query_of(requests[1]), c.content_query);
  }
}

TEST_F(GoogleDriveDownloadTest, EmptyFileIsEmptyContentAndIdsArePathSegments) {
  fake_.add(FakeDrive::file("a/b c", "empty.txt", "text/plain", "root", "2026-12-08T10:00:00.000Z"), "");
  const auto result = download(request_for("a/b c"));
  EXPECT_EQ(result.content, "");
  EXPECT_EQ(result.size, 0u);
  EXPECT_EQ(result.filename, "empty.txt");
  const auto requests = fake_.server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The slash in the id has to be sent as %2F: left as it is, it would split the id into two path
  // segments and address something else. The space becomes %20, not a plus sign, which stands for
  // a space only in queries.
  EXPECT_EQ(requests[1].path, "/drive/v3/files/a%2Fb%20c");
}

TEST(GoogleDriveFilenameTest, LastDottedPieceIsTheExtension) {
  // Everything after the last dot is replaced, whether or not it looks like an extension: "Notes
  // 1.2" loses its "2" and becomes "Notes 1.docx", and ".profile" is all extension and becomes
  // ".pdf". A name without a dot gets the extension appended.
  const struct {
    const char* name;
    const char* extension;
    const char* expected;
  } cases[] = {
      {"Budget 2024", "xlsx", "Budget 2024.xlsx"}, {"report.docx", "pdf", "report.pdf"},
      {"archive.tar.gz", "zip", "archive.tar.zip"}, {"Notes 1.2", "docx", "Notes 1.docx"},
      {"report.", "pdf", "report.pdf"},            {".profile", "pdf", ".pdf"},
      {"", "pdf", ".pdf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(drive::helper::change_filename_extension(c.name, c.extension), c.expected) << c.name;
  }
}

TEST_F(GoogleDriveDownloadTest, ContentOverTheLimitStopsWith413OnEveryRoad) {
  auto config = fake_.config();
  // All three bodies are longer than 8 bytes: the fake's PDF has 13, the revision text 11 and the
  // export text 27. The setting is made before the credentials and the service are created from
  // this config.
  config->set_override("GOOGLE_DRIVE_MAX_DOWNLOAD_BYTES", "8");
  auto creds = credentials(config);
  const drive::services::GoogleDriveDownloadService downloads(creds);
  const struct {
    const char* name;
    std::function<std::string()> call;
  } cases[] = {
      {"media", [&] { return downloads.get_file_media({{"fileId", "pdf-1"}}); }},
      {"export", [&] { return downloads.export_file({{"fileId", "doc-1"}, {"mimeType", "application/pdf"}}); }},
      {"revision", [&] { return downloads.get_revision_media({{"fileId", "pdf-1"}, {"revisionId", "r1"}}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const drive::services::DownloadTooLargeError& e) {
      EXPECT_EQ(e.status_code(), 413);
      // The conversion to std::string makes this compare text, because comparing two const char*
      // values would compare addresses. The message must name the file of the road in question,
      // doc-1 for the export and pdf-1 for the others.
      EXPECT_STREQ(e.what(), c.name == std::string("export") ? "File doc-1 is larger than the download limit of 8 bytes"
                                                             : "File pdf-1 is larger than the download limit of 8 bytes");
    }
  }
  // At the limit exactly, the content comes whole.
  fake_.add(FakeDrive::file("small", "s.txt", "text/plain", "root", "2026-12-08T10:00:00.000Z"), "12345678");
  // Eight bytes pass a limit of eight, so the check has to be "more than" and not "at least".
  EXPECT_EQ(downloads.get_file_media({{"fileId", "small"}}), "12345678");
}

// The host answers the limit error 413 with its message.
TEST(GoogleDriveDownloadLimitTest, HostAnswers413) {
  auto app = std::make_shared<vaxo_web::App>();
  app->post("/download", [](vaxo_web::Request&) -> vaxo_web::Response {
    // Thrown from a plain route with no handler of its own, so the status and the JSON body both
    // come from the way the host turns the exception into an answer. The number is 100 MiB written
    // out in bytes.
    throw drive::services::DownloadTooLargeError("f-1", 104857600);
  });
  const auto answer = vaxo_web::TestClient(app).post("/download", Json::object());
  EXPECT_EQ(answer.status, 413);
  EXPECT_EQ(answer.json_body().dump(), R"({"detail":"File f-1 is larger than the download limit of 104857600 bytes"})");
}

TEST_F(GoogleDriveDownloadTest, DriveRefusalPassesThroughWithItsStatus) {
  auto creds = credentials();
  const drive::services::GoogleDriveDownloadService downloads(creds);
  try {
    // A null parameter stands for "not given" and must be dropped. The query check at the end
    // shows that it reaches Drive neither as an empty value nor as the word null.
    downloads.get_file_media({{"fileId", "missing"}, {"acknowledgeAbuse", nullptr}});
    ADD_FAILURE() << "no error";
  } catch (const google::GoogleApiError& e) {
    EXPECT_EQ(e.status(), 404);
    EXPECT_STREQ(e.what(), "File not found: missing.");
  }
  EXPECT_EQ(query_of(fake_.server.requests().at(0)), (Params{{"alt", "media"}}));
}

TEST_F(GoogleDriveDownloadTest, ContentSentFromElsewhereGetsNoToken) {
  // A second server listens on another port, which makes it another origin although the host is
  // the same.
  vaxo_test::FakeServer storage;
  storage.on("GET", "/blob/pdf-1", FakeResponse::text("stored bytes", 200, "application/pdf"));
  fake_.server.on("GET", "/drive/v3/files/pdf-1", FakeResponse::redirect(storage.url("/blob/pdf-1"), 307));
  // Loopback has to be allowed here, or the redirect would be refused before the question of the
  // token could come up.
  auto creds = credentials(following("loopback"));
  const drive::services::GoogleDriveDownloadService downloads(creds);
  EXPECT_EQ(downloads.get_file_media({{"fileId", "pdf-1"}}), "stored bytes");
  EXPECT_EQ(fake_.calls("GET", "/drive/v3/files/pdf-1").at(0).header("Authorization"), "Bearer drive-token");
  // Drive itself saw the bearer token on the first hop. The storage host must not, since a token
  // sent there would give that host access to the user's files.
  EXPECT_FALSE(storage.requests_to("/blob/pdf-1").at(0).headers.contains("Authorization"));
}

// files.download, then the address it names.

TEST_F(GoogleDriveDownloadTest, DownloadFileRefreshesEveryCallAndSendsTheFreshToken) {
  auto& storage = fake_.server;  // a download address on Drive's own origin
  // The type is sent with capitals and a parameter on purpose, and the result below has to be the
  // bare, lower-case form.
  storage.on("GET", "/content/pdf-1", FakeResponse::text("%PDF bytes", 200, "Application/PDF; charset=binary"));
  answer_download_with(storage.url("/content/pdf-1?sig=s3cret"));
  // The fake now accepts only the token that a refresh returns. A download that used the stored
  // one, in either of its two requests, would be turned away.
  fake_.accepted_token = "fresh-token";  // the stored token is refused: only the refreshed one passes
  auto creds = credentials();
  const drive::services::GoogleDriveDownloadService downloads(creds);

  for (int call = 1; call <= 2; ++call) {
    const auto got = downloads.download_file("pdf-1");
    EXPECT_EQ(got.content, "%PDF bytes");
    EXPECT_EQ(got.media_type, "application/pdf");
  }
  // Two downloads give two refreshes, so the refreshed token is neither reused for the next call
  // nor stored in the credentials, whose own token is still the old one at the end.
  EXPECT_EQ(fake_.calls("POST", "/token").size(), 2u);
  const auto operations = fake_.calls("POST", "/drive/v3/files/pdf-1/download");
  ASSERT_EQ(operations.size(), 2u);
  EXPECT_EQ(operations[0].header("Authorization"), "Bearer fresh-token");
  EXPECT_EQ(operations[0].body, "");
  const auto gets = storage.requests_to("/content/pdf-1");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[0].header("Authorization"), "Bearer fresh-token");
  EXPECT_EQ(gets[0].query_string, "sig=s3cret");
  EXPECT_EQ(creds->token(), "drive-token");  // nothing written back
}

TEST_F(GoogleDriveDownloadTest, ADownloadAddressOffDrivesOriginsGetsNoToken) {
  vaxo_test::FakeServer elsewhere;
  elsewhere.on("GET", "/content/pdf-1", FakeResponse::text("%PDF bytes", 200, "application/pdf"));
  // The signature in the query is what opens such an address, so it has to arrive unchanged even
  // though the bearer token is held back.
  answer_download_with(elsewhere.url("/content/pdf-1?sig=s3cret"));
  auto creds = credentials(following("loopback"));
  const drive::services::GoogleDriveDownloadService downloads(creds);
  EXPECT_EQ(downloads.download_file("pdf-1").content, "%PDF bytes");
  const auto gets = elsewhere.requests_to("/content/pdf-1");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_FALSE(gets[0].headers.contains("Authorization"));
  EXPECT_EQ(gets[0].query_string, "sig=s3cret");
}

// An address that Drive's answer names off Drive's own origins (a redirect's target, a download
// address) is fetched only where the operator allows its class: loopback and private addresses
// not by default, cloud metadata never; each hop is checked, and a refused one is never reached.
TEST_F(GoogleDriveDownloadTest, AddressesDrivesAnswersNameAreCheckedOnEveryHop) {
  vaxo_test::FakeServer storage;  // another origin on loopback
  storage.on("GET", "/blob", FakeResponse::text("stored bytes", 200, "application/pdf"));
  storage.on("GET", "/to-metadata",
             FakeResponse::redirect("http://169.254.169.254/latest/meta-data/iam/security-credentials/role"));
  // Both helpers build a service for each call because the address policy comes from the config.
  // The same two roads can then be tried under different settings.
  const auto media = [&](const std::shared_ptr<vaxo_core::ConfigService>& config) {
    const drive::services::GoogleDriveDownloadService downloads(credentials(config));
    return downloads.get_file_media({{"fileId", "pdf-1"}});
  };
  const auto download_file = [&](const std::shared_ptr<vaxo_core::ConfigService>& config) {
    const drive::services::GoogleDriveDownloadService downloads(credentials(config));
    return downloads.download_file("pdf-1").content;
  };

  // Another loopback port: refused by default, fetched when the operator allows loopback.
  fake_.server.on("GET", "/drive/v3/files/pdf-1", FakeResponse::redirect(storage.url("/blob"), 302));
  answer_download_with(storage.url("/blob"));
  EXPECT_THROW(media(fake_.config()), vaxo_http::AddressRefusedError);
  EXPECT_THROW(download_file(fake_.config()), vaxo_http::AddressRefusedError);
  // Checked before the permitted fetches below, which do reach this server. An error raised only
  // after connecting would leave a request in the log.
  EXPECT_TRUE(storage.requests().empty());
  EXPECT_EQ(media(following("loopback")), "stored bytes");
  EXPECT_EQ(download_file(following("loopback")), "stored bytes");

  // Metadata addresses in every spelling, and a private address the operator did not allow:
  // refused as a redirect's target of either road, as a download address, and as the second hop
  // of a download address that is allowed.
  const auto allowed = following("loopback,link-local");
  for (const std::string& target : {std::string("http://169.254.169.254/latest/meta-data/iam/security-credentials/role"),
                                    std::string("http://[::ffff:169.254.169.254]/"), std::string("http://2852039166/"),
                                    std::string("http://0xA9FEA9FE/"), std::string("http://10.1.2.3:8080/")}) {
    SCOPED_TRACE(target);
    fake_.server.on("GET", "/drive/v3/files/pdf-1", FakeResponse::redirect(target, 302));
    EXPECT_THROW(media(allowed), vaxo_http::AddressRefusedError);
    fake_.server.on("GET", "/drive/v3/files/[^/]+/export", FakeResponse::redirect(target, 307), Match::regex);
    const drive::services::GoogleDriveDownloadService downloads(credentials(allowed));
    EXPECT_THROW(downloads.export_file({{"fileId", "doc-1"}, {"mimeType", "application/pdf"}}),
                 vaxo_http::AddressRefusedError);
    answer_download_with(target);
    EXPECT_THROW(download_file(allowed), vaxo_http::AddressRefusedError);
    // The first address is on Drive's own origin and passes, so a check made only on the address
    // in Drive's answer would miss the target. The refusal has to come when the redirect is
    // followed.
    fake_.server.on("GET", "/content/hop", FakeResponse::redirect(target, 308));
    answer_download_with(fake_.server.url("/content/hop"));  // Drive's own origin, then elsewhere
    EXPECT_THROW(download_file(allowed), vaxo_http::AddressRefusedError);
  }
  // Same idea with a first hop on another origin that the operator allowed: permission for one hop
  // does not carry over to the next.
  answer_download_with(storage.url("/to-metadata"));
  EXPECT_THROW(download_file(allowed), vaxo_http::AddressRefusedError);
  EXPECT_EQ(storage.requests_to("/to-metadata").size(), 1u);  // the first hop was allowed
}

// With VAXO_FOLLOW_ALLOWED_ADDRESSES=private, a redirect's target or a download address in a
// form of a reserved, unplaced-ipv4 or metadata address is refused unfetched (the stand-in,
// which takes every connection off this host, sees none), while private ones are fetched.
TEST_F(GoogleDriveDownloadTest, WithPrivateAllowedRefusedFormsAreNeverConnectedTo) {
  vaxo_test::FakeServer stand_in_server;
  stand_in_server.on("GET", "/latest/meta-data/", FakeResponse::text("stand-in credentials", 200, "application/pdf"));
  vaxo_test::StandIn stand_in(stand_in_server.port());
  const auto allowed = following("private");
  const drive::services::GoogleDriveDownloadService downloads(credentials(allowed));
  // Cuts the address class out of the error text. The 16 is the length of "(the address is ", and
  // the class runs up to the next comma, so "(the address is reserved, ..." gives "reserved". Text
  // without that phrase is returned whole, and a call that succeeds gives "fetched", so either one
  // shows up in the comparison.
  const auto refused_as = [](const std::function<void()>& call) -> std::string {
    try {
      call();
    } catch (const vaxo_http::AddressRefusedError& e) {
      const std::string text = e.what();
      const auto at = text.find("(the address is ");
      return at == std::string::npos ? text : text.substr(at + 16, text.find(',', at) - at - 16);
    }
    return "fetched";
  };
  // Each form is tried on both roads, as the target of a redirect and as the address of the
  // download operation, because each road has to apply the policy.
  for (const auto& form : vaxo_test::kRefusedWithPrivateAllowed) {
    const std::string target = std::string("http://") + form.host + "/latest/meta-data/";
    SCOPED_TRACE(target);
    fake_.server.on("GET", "/drive/v3/files/pdf-1", FakeResponse::redirect(target, 302));
    EXPECT_EQ(refused_as([&] { downloads.get_file_media({{"fileId", "pdf-1"}}); }), form.refused_as);
    answer_download_with(target);
    EXPECT_EQ(refused_as([&] { downloads.download_file("pdf-1"); }), form.refused_as);
  }
  // This has to come before the loop over private addresses, which are meant to connect and would
  // fill the list.
  EXPECT_EQ(stand_in.reached(), std::vector<std::string>{});
  EXPECT_TRUE(stand_in_server.requests().empty());

  for (const char* host : vaxo_test::kPrivateForms) {
    const std::string target = std::string("http://") + host + "/latest/meta-data/";
    fake_.server.on("GET", "/drive/v3/files/pdf-1", FakeResponse::redirect(target, 302));
    EXPECT_EQ(downloads.get_file_media({{"fileId", "pdf-1"}}), "stand-in credentials") << host;
  }
  EXPECT_EQ(stand_in.reached(), (std::vector<std::string>{"10.1.2.3", "::ffff:192.168.1.1", "64:ff9b::a00:1", "fd12:3456::1"}));
}

TEST_F(GoogleDriveDownloadTest, DownloadFileFailuresStopBeforeTheContent) {
  auto creds = credentials();
  const drive::services::GoogleDriveDownloadService downloads(creds);

  // An operation without "response" sends no GET.
  fake_.server.on("POST", "/drive/v3/files/[^/]+/download", FakeResponse::json({{"name", "operations/x"}, {"done", false}}),
                  Match::regex);
  try {
    downloads.download_file("pdf-1");
    ADD_FAILURE() << "no error";
  } catch (const google::GoogleApiError& e) {
    EXPECT_EQ(e.status(), 502);
  }

  // A download address or a redirect's target that is no absolute http(s) URL is Drive's fault
  // (502), never the caller's, on both roads.
  fake_.server.on("GET", "/content/to-file", FakeResponse::redirect("file:///etc/passwd", 302));
  fake_.server.on("GET", "/drive/v3/files/pdf-2", FakeResponse::redirect("file:///etc/passwd", 302));
  // `what` is the address under test and is printed with each failure, as the loop below would
  // otherwise not say which one went wrong.
  const auto expect_502 = [](const auto& call, const std::string& what) {
    try {
      call();
      ADD_FAILURE() << "no error: " << what;
    } catch (const google::GoogleApiError& e) {
      EXPECT_EQ(e.status(), 502) << what;
      EXPECT_EQ(e.status_code(), 502) << what;
    }
  };
  // The first four are unusable as they stand: a scheme other than http(s), no scheme, or no URL
  // at all. The last is a proper address on Drive's origin that redirects to a file URL, so it
  // passes the first check and has to fail at the hop.
  for (const std::string& address : {std::string("file:///etc/passwd"), std::string("//drive.example/content"),
                                     std::string("ftp://drive.example/x"), std::string("no address"),
                                     fake_.server.url("/content/to-file")}) {
    answer_download_with(address);
    expect_502([&] { downloads.download_file("pdf-1"); }, address);
  }
  expect_502([&] { downloads.get_file_media({{"fileId", "pdf-2"}}); }, "a redirect of files.get to file://");

  // A refused refresh asks nothing of Drive.
  fake_.server.clear_requests();
  fake_.server.on("POST", "/token", vaxo_test::google::invalid_grant());
  EXPECT_THROW(downloads.download_file("pdf-1"), google::GoogleApiError);
  EXPECT_TRUE(fake_.calls("POST", "/drive/v3/files/pdf-1/download").empty());
}

TEST(GoogleDriveMediaTypeTest, ContentTypeIsReadAsAMailParserReadsIt) {
  // Parameters and surrounding spaces go and capitals are lowered. A value without exactly one
  // slash is no valid type and reads as text/plain, the default for mail, which is why both "pdf"
  // and "a/b/c" end up there. A caller must therefore not take text/plain as proof that the server
  // said so.
  const struct {
    const char* header;
    std::optional<std::string> expected;
  } cases[] = {
      {"application/pdf; charset=utf-8", "application/pdf"},
      {"APPLICATION/PDF", "application/pdf"},
      {"  text/html ;q=1", "text/html"},
      {"pdf", "text/plain"},
      {"a/b/c", "text/plain"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(drive::services::media_type_of(c.header), c.expected) << c.header;
}

// Calls the fetch function directly, without credentials or a download operation. The token is
// fixed to "tok" and only origin_ counts as entitled to it. Defaults of 10 s and 1 MiB keep the
// limits out of the way of tests that are not about them.
class GoogleDriveDownloadAddressTest : public ::testing::Test {
 protected:
  drive::services::DownloadedContent fetch(const std::string& address,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                           std::size_t max_bytes = 1 << 20) {
    return drive::services::fetch_download_address(http_, "file-1", address, "tok", {origin_.url("/")}, policy_,
                                                   timeout, max_bytes);
  }

  vaxo_http::AddressPolicy policy_ = vaxo_http::AddressPolicy::parse("loopback");  // `elsewhere_` is on loopback
  vaxo_http::Client http_;
  vaxo_test::FakeServer origin_;
  vaxo_test::FakeServer elsewhere_;  // another port: another origin
};

TEST_F(GoogleDriveDownloadAddressTest, TheTokenNeverFollowsARedirectOffItsOrigin) {
  // The chain goes /first, /second, then /blob on the other server, then back to /last. The first
  // target is relative, so it has to be resolved against the current address, and its query has to
  // survive.
  origin_.on("GET", "/first", FakeResponse::redirect("/second?x=1"));
  origin_.on("GET", "/second", FakeResponse::redirect(elsewhere_.url("/blob")));
  elsewhere_.on("GET", "/blob", FakeResponse::redirect(origin_.url("/last"), 307));
  // A response without a Content-Type must give no media type at all, so that callers can tell
  // "not stated" from a real type.
  FakeResponse untyped;
  untyped.body = "bytes";
  origin_.on("GET", "/last", untyped);

  const auto got = fetch(origin_.url("/first"));

  EXPECT_EQ(got.content, "bytes");
  EXPECT_EQ(got.media_type, std::nullopt);
  EXPECT_EQ(origin_.requests_to("/first").at(0).header("Authorization"), "Bearer tok");
  EXPECT_EQ(origin_.requests_to("/second").at(0).header("Authorization"), "Bearer tok");
  EXPECT_EQ(origin_.requests_to("/second").at(0).query_string, "x=1");
  EXPECT_FALSE(elsewhere_.requests_to("/blob").at(0).headers.contains("Authorization"));
  // The token is decided anew at each hop from that hop's origin: sent, sent, withheld, sent.
  // Leaving the origin does not switch it off for good.
  EXPECT_EQ(origin_.requests_to("/last").at(0).header("Authorization"), "Bearer tok");

  // An address off the token's origins gets none, also when it leads back to them.
  elsewhere_.on("GET", "/start", FakeResponse::redirect(origin_.url("/last")));
  // /last was already requested in the first chain, so without clearing the log at(0) would return
  // that older request and the check on it would prove nothing.
  origin_.clear_requests();
  EXPECT_EQ(fetch(elsewhere_.url("/start")).content, "bytes");
  EXPECT_FALSE(elsewhere_.requests_to("/start").at(0).headers.contains("Authorization"));
  EXPECT_EQ(origin_.requests_to("/last").at(0).header("Authorization"), "Bearer tok");
}

TEST_F(GoogleDriveDownloadAddressTest, ErrorStatusesAreErrorsNeverContent) {
  origin_.on("GET", "/gone", FakeResponse::text("<html>Not Found</html>", 404, "text/html"));
  origin_.on("GET", "/broken", FakeResponse::text("<html>oops</html>", 500, "text/html"));
  origin_.on("GET", "/denied", FakeResponse::redirect(elsewhere_.url("/denied")));
  elsewhere_.on("GET", "/denied", FakeResponse::text("denied", 403));
  try {
    // The address has a query, and the expected message is compared in full, so a signature in a
    // download address must not find its way into the error text.
    fetch(origin_.url("/gone?sig=abc"));
    ADD_FAILURE() << "no error";
  } catch (const vaxo_core::NotFoundException& e) {
    EXPECT_STREQ(e.what(), "File file-1 not found on Google Drive");
  }
  // The /denied path is redirected to the other server first, so the status that counts is the one
  // of the last answer. Statuses other than 404 keep their number in both the error and its
  // message.
  for (const auto& [path, status] : {std::pair{"/broken", 500}, std::pair{"/denied", 403}}) {
    try {
      fetch(origin_.url(path));
      ADD_FAILURE() << path;
    } catch (const google::GoogleApiError& e) {
      EXPECT_EQ(e.status(), status);
      EXPECT_EQ(std::string(e.what()), "Download of file file-1 failed: Drive answered " + std::to_string(status));
    }
  }
}

TEST_F(GoogleDriveDownloadAddressTest, SlowOrLargeAnswersStop) {
  origin_.on("GET", "/slow", FakeResponse::text("late", 200).with_delay(std::chrono::seconds(3)));
  // The redirect is answered at once and the target is slow, which shows that the time limit still
  // holds after a hop.
  origin_.on("GET", "/slow-hop", FakeResponse::redirect("/slow"));
  for (const char* path : {"/slow", "/slow-hop"}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(fetch(origin_.url(path), std::chrono::milliseconds(300)), vaxo_http::TimeoutError) << path;
    // Two seconds lie between the 300 ms limit and the 3 s delay, so passing means that the call
    // gave up early and did not first wait for the whole answer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << path;
  }

  // The body is twice the limit passed below, which takes the place of the fixture's default of 1
  // MiB.
  origin_.on("GET", "/big", FakeResponse::text(std::string(2048, 'x'), 200));
  try {
    fetch(origin_.url("/big"), std::chrono::seconds(10), 1024);
    ADD_FAILURE() << "no error";
  } catch (const drive::services::DownloadTooLargeError& e) {
    EXPECT_EQ(e.status_code(), 413);
    EXPECT_STREQ(e.what(), "File file-1 is larger than the download limit of 1024 bytes");
  }
}

TEST_F(GoogleDriveDownloadAddressTest, EndlessRedirectsStop) {
  origin_.on("GET", "/loop", FakeResponse::redirect("/loop"));
  EXPECT_THROW(fetch(origin_.url("/loop")), vaxo_http::HttpError);
  // Eleven requests are the first one and ten followed redirects. The count is exact, so raising
  // or lowering the redirect limit breaks this test.
  EXPECT_EQ(origin_.requests_to("/loop").size(), 11u);
}

}  // namespace
