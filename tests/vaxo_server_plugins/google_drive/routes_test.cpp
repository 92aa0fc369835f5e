// The Drive routes over HTTP against the fake Drive: list answers and their paging meta, the
// answers that are passed on unchanged, the upload form, the download attachment and its
// headers, and the conversion route's failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vaxo_server_plugins/google_drive/plugin_fixture.h"
#include "vaxo_server_plugins/google_drive/routes/download.h"

namespace {

using vaxo_core::Json;
using vaxo_test::FakeResponse;
using vaxo_test::Match;
using vaxo_test::RecordedRequest;
using vaxo_test::google_drive::FakeDrive;
namespace routes = vaxo_server_plugins::google_drive::routes;

// Sends requests through the plug-in's real routes to a fake Drive. The base fixture supplies the
// client, headers, configuration and the fake; this class adds the export and revision answers
// that the download tests rely on.
class GoogleDriveRoutesTest : public vaxo_test::google_drive::GoogleDrivePluginFixture {
 protected:
  void SetUp() override {
    // The base set-up comes first, so the answers below are registered on a prepared fixture.
    GoogleDrivePluginFixture::SetUp();
    // The pattern takes one path segment as the file id and must end in /export, so requests for
    // the file itself do not match it.
    drive_.server.on("GET", "/drive/v3/files/[^/]+/export",
                     [](const RecordedRequest& r) {
                       // The requested type is echoed in both body and Content-Type, which lets a
                       // test see which export format the plug-in asked for.
                       const std::string type = r.query.count("mimeType") ? r.query.at("mimeType") : "";
                       return FakeResponse::text("exported as " + type, 200, type);
                     },
                     Match::regex);
    drive_.server.on("GET", "/drive/v3/files/[^/]+/revisions/[^/]+",
                     FakeResponse::text("revision bytes", 200, "application/octet-stream"), Match::regex);
  }
};

// Drive's list answer becomes the list as data and {"has_next", "forwards_cursor"} as meta;
// every other key of the answer is dropped.
TEST_F(GoogleDriveRoutesTest, ListRoutesAnswerOnePageAndItsCursor) {
  // The permission row with an empty nextPageToken gives has_next true: the key's presence
  // decides, not its text. Rows without the items key still answer an empty list, so callers can
  // loop over data without a null check.
  const struct {
    const char* path;
    const char* drive_path;
    const char* items;
    Json drive_answer;
    Json data;
    Json meta;
  } cases[] = {
      {"/search_files", "/drive/v3/files", "files",
       {{"kind", "drive#fileList"}, {"incompleteSearch", false}, {"nextPageToken", "tok 2"}, {"files", {{{"id", "a"}}}}},
       {{{"id", "a"}}}, {{"has_next", true}, {"forwards_cursor", "tok 2"}}},
      {"/search_files", "/drive/v3/files", "files", {{"files", Json::array()}}, Json::array(),
       {{"has_next", false}, {"forwards_cursor", nullptr}}},
      {"/search_files", "/drive/v3/files", "files", {{"kind", "drive#fileList"}}, Json::array(),
       {{"has_next", false}, {"forwards_cursor", nullptr}}},
      {"/list_permissions", "/drive/v3/files/txt-1/permissions", "permissions",
       {{"kind", "drive#permissionList"}, {"nextPageToken", ""}, {"permissions", {{{"id", "p1"}}}}},
       {{{"id", "p1"}}}, {{"has_next", true}, {"forwards_cursor", ""}}},
      {"/list_permissions", "/drive/v3/files/txt-1/permissions", "permissions", {{"kind", "drive#permissionList"}},
       Json::array(), {{"has_next", false}, {"forwards_cursor", nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.drive_answer.dump());
    // Several rows share a path; the answer registered last is the one in force, so each row sees
    // its own.
    drive_.server.on("GET", c.drive_path, FakeResponse::json(c.drive_answer));
    // A permission list needs its file_id, whereas a search accepts an empty body.
    const Json body = std::string(c.path) == "/search_files" ? Json::object() : Json{{"file_id", "txt-1"}};
    const auto answer = post(c.path, body);
    ASSERT_EQ(answer.status, 200) << answer.body;
    // The whole body is compared, so an extra key in data or meta fails the row too.
    EXPECT_EQ(answer.json_body(), (Json{{"data", c.data}, {"meta", c.meta}}));
  }
  // The cursor goes back to Drive as the next page's token.
  post("/search_files", Json{{"page_token", "tok 2"}, {"page_size", 5}});
  // The last recorded call is the one just made. Query values are text, so a page size sent as the
  // number 5 arrives as "5".
  const auto sent = drive_.calls("GET", "/drive/v3/files").back();
  EXPECT_EQ(sent.query.at("pageToken"), "tok 2");
  EXPECT_EQ(sent.query.at("pageSize"), "5");
}

TEST_F(GoogleDriveRoutesTest, OperationAnswersPassUnchangedAndNarrowOnlyWhereTheRecordAllows) {
  // The record for get_file has response_fields, so the answer is cut down to the two named keys,
  // and meta is null because there is no paging.
  auto answer = post("/get_file", Json{{"id", "txt-1"}, {"response_fields", {"id", "name"}}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json_body(), (Json{{"data", {{"id", "txt-1"}, {"name", "notes.txt"}}}, {"meta", nullptr}}));

  // The delete record has no response_fields: the key is ignored.
  answer = post("/delete_file", Json{{"id", "txt-1"}, {"response_fields", {"id"}}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json_body(), (Json{{"data", Json::object()}, {"meta", nullptr}}));
  // Looks in the fake itself, so a success answer without a real deletion would fail.
  EXPECT_FALSE(drive_.find("txt-1").has_value());

  // The recent files take an empty body and answer a plain list.
  answer = post("/list_recent_files_from_yesterday", Json::object());
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_TRUE(answer.json_body()["data"].is_array());
  EXPECT_TRUE(answer.json_body()["meta"].is_null());

  // A body that fails its record reaches no handler.
  const auto before = drive_.server.request_count();
  // The id is missing here, and the page size of 0 below is under the minimum of 1.
  EXPECT_EQ(post("/get_file", Json::object()).status, 422);
  EXPECT_EQ(post("/search_files", Json{{"page_size", 0}}).status, 422);
  // An unchanged request count shows that both bodies were turned away before anything was sent to
  // Google.
  EXPECT_EQ(drive_.server.request_count(), before);
}

// Google's refusal of the caller's request keeps its status; anything else Google answers
// (a server error, a status that says nothing about the caller's input, data the plug-in cannot
// read) is a bad gateway, never the server's own 500.
TEST_F(GoogleDriveRoutesTest, GoogleErrorsAnswerTheCallersStatusOrBadGateway) {
  // The status alone does not follow the 4xx class: 400, 403 and 414 pass through, but 405 becomes
  // 502, because the plug-in chose the method and the caller cannot mend it. The wording differs
  // as well: a refusal passed on shows Google's message or "Google answered", while a bad gateway
  // begins "Google Drive answered".
  const struct {
    FakeResponse google;
    int status;
    // Only the beginning is compared, as the rest may carry text from Google's own page.
    const char* detail_start;
  } cases[] = {
      {vaxo_test::google_drive::drive_error(400, "Invalid Value", "invalid"), 400, "Invalid Value"},
      {vaxo_test::google_drive::drive_error(403, "Rate Limit Exceeded", "rateLimitExceeded"), 403, "Rate Limit"},
      {FakeResponse::text("<html>URI Too Long</html>", 414, "text/html"), 414, "Google answered 414"},
      {FakeResponse::text("<html>Method Not Allowed</html>", 405, "text/html"), 502, "Google Drive answered 405: "},
      {vaxo_test::google_drive::drive_error(500, "Internal Error", "internalError"), 502,
       "Google Drive answered 500: Internal Error"},
      {FakeResponse::text("<html>Unavailable</html>", 503, "text/html"), 502, "Google Drive answered 503: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.google.status);
    drive_.server.on("GET", "/drive/v3/files/txt-1", c.google);
    const auto answer = post("/get_file", Json{{"id", "txt-1"}});
    EXPECT_EQ(answer.status, c.status) << answer.body;
    // rfind with position 0 can match only at the start, so a result of 0 means the detail begins
    // with the expected text.
    EXPECT_EQ(answer.json_body()["detail"].get<std::string>().rfind(c.detail_start, 0), 0u) << answer.body;
  }

  // A conversion whose file Drive describes without its type, downloaded without one either.
  drive_.server.on("GET", "/drive/v3/files/odd", FakeResponse::json({{"id", "odd"}, {"name", "odd"}}));
  // Conversion fetches content in two steps: this operation names an address, and the bytes are
  // then read from it. The address points back to the fake server.
  drive_.server.on("POST", "/drive/v3/files/odd/download",
                   FakeResponse::json({{"done", true}, {"response", {{"downloadUri", drive_.server.url("/blob/odd")}}}}));
  // Built by hand so that no content type is set. With the type missing from the file's
  // description as well, the plug-in has nothing to choose a converter by.
  FakeResponse untyped;
  untyped.body = "bytes";
  drive_.server.on("GET", "/blob/odd", untyped);
  auto answer = post("/get_markdown_content", Json{{"id", "odd"}});
  EXPECT_EQ(answer.status, 502) << answer.body;
  EXPECT_EQ(answer.json_body()["detail"].get<std::string>().rfind("Google Drive answered unreadable data: ", 0), 0u)
      << answer.body;

  // Drive's download operation without a download address.
  drive_.server.on("POST", "/drive/v3/files/odd/download", FakeResponse::json({{"done", false}}));
  // The operation is not done and names no address, so there is nothing to fetch. That is Google's
  // answer and not the caller's mistake, hence 502.
  answer = post("/get_markdown_content", Json{{"id", "odd"}});
  EXPECT_EQ(answer.status, 502) << answer.body;
}

TEST_F(GoogleDriveRoutesTest, CreateFileReadsAMultipartForm) {
  // A copy, so that changing the content type leaves the fixture's own headers alone.
  auto headers = headers_;
  // The boundary must be the same text that follows the two dashes in the forms below, or the
  // parts cannot be told apart.
  headers.set("Content-Type", "multipart/form-data; boundary=XyZ");
  const std::string form =
      "--XyZ\r\nContent-Disposition: form-data; name=\"parent_folder_id\"\r\n\r\nfolder-a\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"hello.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nhello upload\r\n--XyZ--\r\n";
  // Sent through the client directly, because the body is a form and post() is given JSON.
  const auto answer = client_->request("POST", "/connectors/google_drive/create_file", headers, form);
  ASSERT_EQ(answer.status, 200) << answer.body;
  // The form has no name field, so the uploaded file's own name becomes the name in Drive.
  EXPECT_EQ(answer.json_body()["data"]["name"], "hello.txt");
  ASSERT_EQ(drive_.uploads().size(), 1u);
  EXPECT_EQ(drive_.uploads()[0].content, "hello upload");
  // The single folder id of the form turns into a list of one, the shape Drive expects for
  // parents.
  EXPECT_EQ(drive_.uploads()[0].metadata["parents"], Json::array({"folder-a"}));

  const std::string no_file = "--XyZ\r\nContent-Disposition: form-data; name=\"description\"\r\n\r\nx\r\n--XyZ--\r\n";
  // The form is well formed but lacks the required file, so it fails like an incomplete JSON body.
  EXPECT_EQ(client_->request("POST", "/connectors/google_drive/create_file", headers, no_file).status, 422);
}

// Quotes, backslashes, line breaks and non-ASCII characters become underscores in the plain name.
// Only then is filename* added, with the original name percent-encoded as UTF-8. The underscore
// stands for a character, not a byte: the two bytes of an accented e give one. Blanks, semicolons
// and brackets stay as they are inside the quotes. A line break let through would start a new
// header.
TEST(GoogleDriveDownloadHeadersTest, ContentDispositionNamesTheFileSafely) {
  const struct {
    std::string name;
    std::string expected;
  } cases[] = {
      {"report.pdf", "attachment; filename=\"report.pdf\""},
      {"", "attachment; filename=\"\""},
      {"a b;c=d (1).txt", "attachment; filename=\"a b;c=d (1).txt\""},
      {"evil\r\nSet-Cookie: x=1.txt", "attachment; filename=\"evil__Set-Cookie: x=1.txt\"; "
                                      "filename*=UTF-8''evil%0D%0ASet-Cookie%3A%20x%3D1.txt"},
      {"say \"hi\".txt", "attachment; filename=\"say _hi_.txt\"; filename*=UTF-8''say%20%22hi%22.txt"},
      {"back\\slash", "attachment; filename=\"back_slash\"; filename*=UTF-8''back%5Cslash"},
      {"r\xC3\xA9sum\xC3\xA9 \xE6\x97\xA5.pdf",
       "attachment; filename=\"r_sum_ _.pdf\"; filename*=UTF-8''r%C3%A9sum%C3%A9%20%E6%97%A5.pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(routes::content_disposition(c.name), c.expected) << c.name;

  auto [headers, status] = routes::prepare_download_response_metadata("report.pdf", 512);
  EXPECT_EQ(status, 200);
  // Compared as a list, so the order of the headers counts: the disposition first, then the
  // length.
  EXPECT_EQ(headers, (std::vector<std::pair<std::string, std::string>>{
                         {"Content-Disposition", "attachment; filename=\"report.pdf\""}, {"Content-Length", "512"}}));
  // With a size of 0 the length is left out and the disposition is the only header.
  EXPECT_EQ(routes::prepare_download_response_metadata("empty", 0).first.size(), 1u);
}

TEST_F(GoogleDriveRoutesTest, DownloadAnswersAStreamedAttachment) {
  drive_.add(FakeDrive::file("pdf-512", "report.pdf", "application/pdf", "root", "2026-12-02T10:00:00.000Z"),
             std::string(512, 'x'));
  drive_.add(FakeDrive::file("empty-1", "empty.txt", "text/plain", "root", "2026-12-02T10:00:00.000Z"), "");
  // A quote and a line break in a stored name, to follow the cleaning of names through a whole
  // HTTP answer.
  drive_.add(FakeDrive::file("bad-1", "a\"b\r\nc.txt", "text/plain", "root", "2026-12-02T10:00:00.000Z"), "bad");
  // The Google document doc-1 is exported: as docx when no format is named, or as Markdown for
  // "md", and its name gains the matching extension. A revision is sent as stored, so the name
  // stays "Plan". For the ordinary text file txt-1 the requested "pdf" has no effect: its own
  // bytes, type and name come back.
  const struct {
    Json body;
    std::string content_type;
    std::string disposition;
    std::string content;
  } cases[] = {
      {{{"id", "pdf-512"}}, "application/pdf", "attachment; filename=\"report.pdf\"", std::string(512, 'x')},
      {{{"id", "empty-1"}}, "text/plain", "attachment; filename=\"empty.txt\"", ""},
      {{{"id", "doc-1"}},
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
       "attachment; filename=\"Plan.docx\"",
       "exported as application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {{{"id", "doc-1"}, {"export_format", "md"}}, "text/markdown", "attachment; filename=\"Plan.md\"",
       "exported as text/markdown"},
      {{{"id", "doc-1"}, {"revision_id", "r7"}}, "application/octet-stream", "attachment; filename=\"Plan\"",
       "revision bytes"},
      {{{"id", "txt-1"}, {"export_format", "pdf"}}, "text/plain", "attachment; filename=\"notes.txt\"",
       "hello drive"},
      {{{"id", "bad-1"}}, "text/plain", "attachment; filename=\"a_b__c.txt\"; filename*=UTF-8''a%22b%0D%0Ac.txt",
       "bad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    const auto answer = post("/download_file", c.body);
    ASSERT_EQ(answer.status, 200) << answer.body;
    // An absent header reads as an empty text, so it fails the comparison instead of throwing.
    EXPECT_EQ(answer.header("Content-Type").value_or(""), c.content_type);
    EXPECT_EQ(answer.header("Content-Disposition").value_or(""), c.disposition);
    // The size, but none for an empty file.
    const auto length = answer.header("Content-Length");
    if (c.content.empty()) {
      // Compared with an empty optional, so a Content-Length of "0" would fail here; the header
      // must be missing.
      EXPECT_EQ(length, std::nullopt);
    } else {
      EXPECT_EQ(length.value_or(""), std::to_string(c.content.size()));
    }
    EXPECT_EQ(answer.body, c.content);
  }
}

TEST_F(GoogleDriveRoutesTest, DownloadOverTheLimitAndUnknownFilesAnswerErrors) {
  // The limit is given as text and counts bytes. The content of txt-1, "hello drive", has 11 bytes
  // and so exceeds 4.
  config_->set_override("GOOGLE_DRIVE_MAX_DOWNLOAD_BYTES", "4");
  auto answer = post("/download_file", Json{{"id", "txt-1"}});
  EXPECT_EQ(answer.status, 413);
  EXPECT_EQ(answer.json_body()["detail"], "File txt-1 is larger than the download limit of 4 bytes") << answer.body;
  // An error must not carry the attachment header, or a browser would save the error text as a
  // file.
  EXPECT_EQ(answer.header("Content-Disposition"), std::nullopt);

  answer = post("/download_file", Json{{"id", "no-such-file"}});
  // The small limit is still in force, yet an unknown id answers 404: a missing file is not
  // reported as one that is too large.
  EXPECT_EQ(answer.status, 404) << answer.body;
  EXPECT_EQ(answer.header("Content-Disposition"), std::nullopt);
}

// An address Drive names that this server may not reach answers 502 on both content routes;
// nothing is fetched from it.
TEST_F(GoogleDriveRoutesTest, ContentFromARefusedAddressAnswers502) {
  // The handler below holds this by reference, so it has to live as long as requests are served.
  const std::string metadata = "http://169.254.169.254/latest/meta-data/iam/security-credentials/role";
  drive_.server.on("GET", "/drive/v3/files/txt-1", [&](const RecordedRequest& r) {
    // One path serves two requests. With `alt` in the query Drive is asked for the content and
    // redirects to the refused address; without it the plain description is returned, so the
    // plug-in gets as far as the fetch.
    if (r.query.count("alt")) return FakeResponse::redirect(metadata, 302);
    return FakeResponse::json({{"id", "txt-1"}, {"name", "notes.txt"}, {"mimeType", "text/plain"}});
  });
  // The conversion route takes its address from this answer. The host is the same one as above
  // written as a single decimal number, so comparing the dotted text alone would not catch it.
  drive_.server.on("POST", "/drive/v3/files/txt-1/download",
                   FakeResponse::json({{"done", true}, {"response", {{"downloadUri", "http://2852039166/role"}}}}));
  for (const char* path : {"/download_file", "/get_markdown_content"}) {
    const auto answer = post(path, Json{{"id", "txt-1"}});
    EXPECT_EQ(answer.status, 502) << path << answer.body;
    // The detail is the same for both routes and does not repeat the address, so the caller learns
    // nothing of where Drive pointed.
    EXPECT_EQ(answer.json_body()["detail"], "Bad gateway: the outside service named an address this server may not reach")
        << path << answer.body;
    EXPECT_EQ(answer.header("Content-Disposition"), std::nullopt);
  }
}

TEST_F(GoogleDriveRoutesTest, ConversionRefusesTypesWithoutConverter) {
  // The download succeeds up to the last step, so the refusal comes from the missing converter and
  // not from a failed fetch.
  drive_.server.on("POST", "/drive/v3/files/img-1/download",
                   FakeResponse::json({{"name", "operations/1"},
                                       {"done", true},
                                       {"response", {{"downloadUri", drive_.server.url("/blob/img-1")}}}}));
  drive_.server.on("GET", "/blob/img-1", FakeResponse::text("\x89PNG fake", 200, "image/png"));
  // The response_fields narrow a successful answer only; the error keeps its full detail.
  const auto answer = post("/get_markdown_content", Json{{"id", "img-1"}, {"response_fields", {"filename"}}});
  // A 400 and not a 502: Google answered properly, and it was the caller who chose a file that
  // cannot be converted.
  EXPECT_EQ(answer.status, 400) << answer.body;
  // The message lists the supported types in a fixed order and layout, so adding or reordering
  // converters changes this text.
  EXPECT_EQ(answer.json_body()["detail"],
            "Failed to convert image/png to markdown. Only ['application/pdf', "
            "'application/vnd.openxmlformats-officedocument.wordprocessingml.document', "
            "'application/vnd.openxmlformats-officedocument.presentationml.presentation'] are supported.")
      << answer.body;
}

}  // namespace
