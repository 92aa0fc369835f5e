// The Drive file service and the file operations against the fake Drive: which method, path,
// query parameters (in order) and body reach Drive for each request record, the uploads, the
// lazy page walk and the token refresh.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "fake_drive.h"
#include "vaxo_core/config_service.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_server_plugins/google/client/api.h"
#include "vaxo_server_plugins/google_drive/constant.h"
#include "vaxo_server_plugins/google_drive/helper/copy_file.h"
#include "vaxo_server_plugins/google_drive/helper/create_file.h"
#include "vaxo_server_plugins/google_drive/helper/delete_file.h"
#include "vaxo_server_plugins/google_drive/helper/get_file.h"
#include "vaxo_server_plugins/google_drive/helper/search_file.h"
#include "vaxo_server_plugins/google_drive/helper/update_file.h"
#include "vaxo_server_plugins/google_drive/requests/files.h"
#include "vaxo_server_plugins/google_drive/services/files.h"

namespace {

using vaxo_core::Json;
using vaxo_test::FakeResponse;
using vaxo_test::RecordedRequest;
namespace drive = vaxo_server_plugins::google_drive;
namespace helper = drive::helper;
namespace requests = drive::requests;
using drive::services::GoogleDriveFileService;
using Query = std::vector<std::pair<std::string, std::string>>;

// Sets the content type after building the file from memory, so the operation sees exactly the
// type a case names, the empty one included.
vaxo_server_plugins::handler::InputFile upload_of(const std::string& content, const std::string& filename,
                                                  const std::string& content_type) {
  auto file = vaxo_server_plugins::handler::InputFile::from_bytes(content, filename);
  file.content_type = content_type;
  return file;
}

// GoogleTest builds a new fixture for each test, so requests, uploads and tree changes do not
// carry over from one test to the next. Tests that loop over a table share one fixture between
// their cases and have to clear it themselves.
class GoogleDriveFilesTest : public ::testing::Test {
 protected:
  // Builds a new service on every call, all of them from the fixture's one credentials object.
  GoogleDriveFileService service() const { return GoogleDriveFileService(*credentials_); }

  // The one request the call made to Drive (the token endpoint aside).
  RecordedRequest only_request() const {
    std::vector<RecordedRequest> out;
    for (auto& r : drive_.server.requests()) {
      if (r.path != "/token") out.push_back(std::move(r));
    }
    // EXPECT_EQ and not ASSERT_EQ: the ASSERT macros return without a value on failure, which does
    // not compile in a function that returns a record.
    EXPECT_EQ(out.size(), 1u);
    // When nothing was sent, an empty record goes back, so the caller's own checks fail instead of
    // front() reading an empty vector. When several were sent, the first one is returned.
    return out.empty() ? RecordedRequest{} : out.front();
  }

  // Has to stay declared before credentials_, whose initializer calls into it. Members are
  // initialized in declaration order and destroyed in the reverse one, so the credentials also go
  // before the fake they came from.
  vaxo_test::google_drive::FakeDrive drive_;
  std::unique_ptr<vaxo_server_plugins::google::auth::GoogleCredentials> credentials_ = drive_.credentials();
};

// Each operation's Drive method, path, query parameters in order and JSON body.
TEST_F(GoogleDriveFilesTest, OperationsSendTheirParameterAndBodyTables) {
  struct Case {
    const char* name;
    // Builds the request record and runs the helper. The lambdas take the service as a parameter,
    // so the table can be written before any service exists and each case gets a new one.
    std::function<Json(const GoogleDriveFileService&)> call;
    const char* method;
    const char* path;
    // A vector of pairs and not a map, so a changed order or a repeated parameter fails the
    // comparison.
    Query query;
    const char* body;  // "" for no body
  };
  // An optional field left unset adds no parameter and no body key. In the search, file update,
  // folder and copy cases "fields" is sent as "*" even though no record sets it, and it comes
  // last; a search also sends its default page size of 100. A new request field needs its place in
  // the expected order here, because the lists are compared as a whole.
  const std::vector<Case> cases = {
      {"search at its defaults",
       [](const auto& s) { return helper::search_files(requests::SearchFileRequest{}, s); },
       "GET", "/drive/v3/files", {{"pageSize", "100"}, {"fields", "*"}}, ""},
      {"search with every field",
       [](const auto& s) {
         requests::SearchFileRequest r;
         r.page_size = 5;
         r.page_token = "page-1";
         r.query = "name contains 'report'";
         r.order_by = "modifiedTime desc";
         r.corpora = requests::CorporaEnum::ALL_DRIVES;
         r.drive_id = "d1";
         // A flag set to false is still sent, as "false". Being set decides whether a flag goes
         // out, not its value, so a check for truth in the helper would lose it.
         r.include_items_from_all_drives = false;
         r.spaces = "drive";
         // The order of assignment here does not matter. The helper fixes the order sent, and it
         // differs by operation: search puts includePermissionsForView before supportsAllDrives,
         // while get, create, update and copy send supportsAllDrives first.
         r.supports_all_drives = true;
         r.include_permissions_for_view = "published";
         r.include_labels = "l1,l2";
         return helper::search_files(r, s);
       },
       "GET", "/drive/v3/files",
       {{"pageSize", "5"}, {"pageToken", "page-1"}, {"q", "name contains 'report'"}, {"orderBy", "modifiedTime desc"},
        {"corpora", "allDrives"}, {"driveId", "d1"}, {"includeItemsFromAllDrives", "false"}, {"spaces", "drive"},
        {"includePermissionsForView", "published"}, {"supportsAllDrives", "true"}, {"includeLabels", "l1,l2"},
        {"fields", "*"}},
       ""},
      {"get with every field",
       [](const auto& s) {
         requests::GetFileRequest r;
         r.id = "txt-1";
         r.supports_all_drives = false;
         r.include_permissions_for_view = "published";
         r.include_labels = "l1";
         return helper::get_file(r, s);
       },
       "GET", "/drive/v3/files/txt-1",
       {{"supportsAllDrives", "false"}, {"includePermissionsForView", "published"}, {"includeLabels", "l1"},
        {"fields", "*"}},
       ""},
      {"folder with every field",
       [](const auto& s) {
         requests::CreateFolderRequest r;
         r.name = "New";
         // The single parent id becomes a one-element "parents" array in the body. Without it, as
         // in the next case, the key is left out altogether.
         r.parent_folder_id = "folder-a";
         r.description = "about";
         r.supports_all_drives = true;
         r.include_permissions_for_view = "published";
         r.include_labels = "l1";
         return helper::create_folder(r, s);
       },
       "POST", "/drive/v3/files",
       {{"supportsAllDrives", "true"}, {"includePermissionsForView", "published"}, {"includeLabels", "l1"},
        {"fields", "*"}},
       R"({"name":"New","mimeType":"application/vnd.google-apps.folder","parents":["folder-a"],"description":"about"})"},
      {"folder with an empty description",
       [](const auto& s) {
         requests::CreateFolderRequest r;
         r.name = "New";
         // An empty description counts as not given and leaves no key in the body, unlike a false
         // flag, which is still sent.
         r.description = "";
         return helper::create_folder(r, s);
       },
       "POST", "/drive/v3/files", {{"fields", "*"}},
       R"({"name":"New","mimeType":"application/vnd.google-apps.folder"})"},
      {"file update with only the id",
       [](const auto& s) {
         requests::UpdateFileRequest r;
         // With no metadata set, the request goes out with no body at all rather than with an
         // empty JSON object.
         r.id = "txt-1";
         return helper::update_file(r, s);
       },
       "PATCH", "/drive/v3/files/txt-1", {{"fields", "*"}}, ""},
      {"file update of metadata and parents",
       [](const auto& s) {
         requests::UpdateFileRequest r;
         r.id = "txt-1";
         r.name = "renamed.txt";
         r.description = "d";
         // Parents of an existing file change through query parameters, not through a "parents"
         // key in the body. The comma-separated list passes through as one value.
         r.add_parents = "folder-a,folder-b";
         r.remove_parents = "root";
         r.keep_revision_forever = false;
         r.ocr_language = "en";
         r.use_content_as_indexable_text = true;
         r.supports_all_drives = true;
         r.include_permissions_for_view = "published";
         r.include_labels = "l1";
         return helper::update_file(r, s);
       },
       "PATCH", "/drive/v3/files/txt-1",
       {{"addParents", "folder-a,folder-b"}, {"removeParents", "root"}, {"keepRevisionForever", "false"},
        {"ocrLanguage", "en"}, {"useContentAsIndexableText", "true"}, {"supportsAllDrives", "true"},
        {"includePermissionsForView", "published"}, {"includeLabels", "l1"}, {"fields", "*"}},
       R"({"name":"renamed.txt","description":"d"})"},
      {"folder update with a name and an empty description",
       [](const auto& s) {
         requests::UpdateFolderRequest r;
         r.id = "folder-b";
         r.name = "Old";
         // The empty description is dropped here too, so the body holds the name alone. This
         // operation therefore cannot clear a description that is already set.
         r.description = "";
         r.add_parents = "root";
         r.remove_parents = "folder-a";
         r.supports_all_drives = false;
         return helper::update_folder(r, s);
       },
       "PATCH", "/drive/v3/files/folder-b",
       {{"addParents", "root"}, {"removeParents", "folder-a"}, {"supportsAllDrives", "false"}, {"fields", "*"}},
       R"({"name":"Old"})"},
      {"copy with only the id",
       [](const auto& s) {
         requests::CopyFileRequest r;
         r.id = "txt-1";
         return helper::copy_file(r, s);
       },
       "POST", "/drive/v3/files/txt-1/copy", {{"fields", "*"}}, ""},
      {"copy with a parent holding a comma",
       [](const auto& s) {
         requests::CopyFileRequest r;
         r.id = "txt-1";
         // Unlike add_parents on an update, this value is one id and is not split at the comma:
         // "a,b" becomes the one-element array ["a,b"], not two parents.
         r.parent_folder_id = "a,b";
         return helper::copy_file(r, s);
       },
       "POST", "/drive/v3/files/txt-1/copy", {{"fields", "*"}}, R"({"parents":["a,b"]})"},
      {"copy with every field",
       [](const auto& s) {
         requests::CopyFileRequest r;
         r.id = "txt-1";
         r.name = "copy.txt";
         r.description = "d";
         r.parent_folder_id = "folder-a";
         r.keep_revision_forever = true;
         r.ignore_default_visibility = false;
         r.ocr_language = "de";
         r.supports_all_drives = true;
         r.include_permissions_for_view = "published";
         r.include_labels = "l1";
         return helper::copy_file(r, s);
       },
       "POST", "/drive/v3/files/txt-1/copy",
       {{"keepRevisionForever", "true"}, {"ignoreDefaultVisibility", "false"}, {"ocrLanguage", "de"},
        {"supportsAllDrives", "true"}, {"includePermissionsForView", "published"}, {"includeLabels", "l1"},
        {"fields", "*"}},
       R"({"name":"copy.txt","description":"d","parents":["folder-a"]})"},
      {"delete",
       [](const auto& s) {
         // Delete sends no "fields" parameter, so supportsAllDrives is the whole query.
         requests::DeleteFileRequest r;
         r.id = "txt-1";
         r.supports_all_drives = true;
         return helper::delete_file(r, s);
       },
       "DELETE", "/drive/v3/files/txt-1", {{"supportsAllDrives", "true"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases change the tree by creating, renaming and deleting files, so each one starts from the
    // same tree whatever ran before it.
    drive_.reset_tree();
    // only_request() looks at everything recorded since the last clear, so without this the second
    // case would already see two requests.
    drive_.server.clear_requests();
    const Json answer = c.call(service());
    EXPECT_TRUE(answer.is_object()) << answer.dump();
    const RecordedRequest sent = only_request();
    EXPECT_EQ(sent.method, c.method);
    EXPECT_EQ(sent.path, c.path);
    EXPECT_EQ(sent.query_params, c.query);
    EXPECT_EQ(sent.header("Authorization"), "Bearer drive-token");
    // A missing body is compared as raw text, since an empty string is not JSON and has nothing to
    // parse.
    if (std::string(c.body).empty()) {
      EXPECT_EQ(sent.body, "");
    } else {
      // Parsing and dumping again makes spacing in the sent body irrelevant. Key order still
      // counts: the expected texts list "name" before "mimeType", which is not alphabetical.
      EXPECT_EQ(sent.json().dump(), c.body);
    }
  }
}

TEST_F(GoogleDriveFilesTest, AnswersAreDrivesOwn) {
  requests::GetFileRequest get;
  get.id = "pdf-1";
  EXPECT_EQ(helper::get_file(get, service()), *drive_.find("pdf-1"));

  requests::DeleteFileRequest del;
  del.id = "pdf-1";
  // A successful delete gives back an empty object rather than null, which is why the table test
  // above can demand an object from the delete case as well.
  EXPECT_EQ(helper::delete_file(del, service()), Json::object());
  EXPECT_FALSE(drive_.find("pdf-1"));

  requests::CopyFileRequest copy;
  copy.id = "txt-1";
  const Json copied = helper::copy_file(copy, service());
  // No name was given in the request, so the name is Drive's choice. The helper neither makes one
  // up nor sends the old one.
  EXPECT_EQ(copied["name"], "Copy of notes.txt");
  EXPECT_EQ(drive_.content(copied["id"]), "hello drive");
}

// Only null entries are dropped, at the top level only; the caller's map stays as it was.
TEST_F(GoogleDriveFilesTest, ServiceSendsEveryValueButNull) {
  // One entry for each kind of value that a loose emptiness test would drop: false, "" and 0 all
  // have to arrive. The null "fields" disappears, and fileId goes into the path, which leaves
  // three query parameters.
  const Json params = {{"fileId", "txt-1"}, {"fields", nullptr}, {"supportsAllDrives", false},
                       {"includeLabels", ""}, {"pageSize", 0}};
  // Kept for the comparison after the call, which would show it if the service removed fileId or
  // the null entry from the caller's own object.
  const Json before = params;
  service().get_file(params);
  EXPECT_EQ(params, before);
  EXPECT_EQ(only_request().query_params,
            (Query{{"supportsAllDrives", "false"}, {"includeLabels", ""}, {"pageSize", "0"}}));

  drive_.server.clear_requests();
  // The null sits one level down, inside "body", so it is sent as it is. A caller who uses the
  // service directly can thus send an explicit null, while the helpers leave out fields that are
  // unset.
  service().update_file({{"fileId", "txt-1"}, {"body", {{"name", "n"}, {"description", nullptr}}}});
  EXPECT_EQ(only_request().body, R"({"name":"n","description":null})");
}

TEST_F(GoogleDriveFilesTest, IdsGoIntoThePathAsOneSegment) {
  requests::GetFileRequest get;
  // Holds characters that would change the URL if they were left as they are: "/" would start a
  // new segment and "?" would start the query. The space and the quote need escaping as well.
  get.id = "a/b c'?";
  try {
    helper::get_file(get, service());
    FAIL() << "expected Drive's 404";
  } catch (const vaxo_server_plugins::google::GoogleApiError& e) {
    EXPECT_EQ(e.status(), 404);
    // The id comes back whole in the message, which shows that the server decoded the segment to
    // the same text that was passed in.
    EXPECT_STREQ(e.what(), "File not found: a/b c'?.");
  }
  // Traced by character: "/" becomes %2F, the space %20, the quote %27 and "?" %3F. The recorded
  // path is compared in its encoded form.
  EXPECT_EQ(only_request().path, "/drive/v3/files/a%2Fb%20c%27%3F");

  // Percent-encoding cannot help here, because dots are unreserved characters and URL handling
  // treats ".." as a step up to the parent. The id has to be refused before a URL is built.
  get.id = "..";
  EXPECT_THROW(helper::get_file(get, service()), vaxo_core::ValueError);
  // The file id fills the path, so a map without it is an error of the caller. The next line
  // covers parameters that are null instead of an object.
  EXPECT_THROW(service().get_file({{"fields", "*"}}), std::invalid_argument);
  EXPECT_THROW(service().list_files(Json()), std::invalid_argument);
  // Still the one request from the 404 above: the three refused calls failed before anything was
  // sent.
  EXPECT_EQ(drive_.server.request_count(), 1u);
}

// Uploads: the protocol chosen by the flag and the metadata, the part's content type, and the
// file name that only create_file uses.
TEST_F(GoogleDriveFilesTest, UploadsPickDrivesProtocol) {
  // The metadata and content type are compared with what the fake took out of the upload, not with
  // the request record, so the table shows what arrived.
  struct Case {
    const char* name;
    std::function<Json(const GoogleDriveFileService&)> call;
    const char* kind;
    const char* method;
    const char* path;
    const char* metadata;  // "null" for none
    const char* content_type;
  };
  // The flag wins: when it is set the upload is resumable, with or without metadata. Otherwise
  // metadata selects multipart, and its absence selects media, which carries nothing but the
  // content. Create always has metadata in these cases, because the file name becomes "name"; an
  // update has some only when the record sets it.
  const std::vector<Case> cases = {
      {"create at its defaults",
       [](const auto& s) {
         requests::CreateFileRequest r;
         r.file = upload_of("line one\nline two", "a b.txt", "text/plain");
         return helper::create_file(r, s);
       },
       "multipart", "POST", "/upload/drive/v3/files", R"({"name":"a b.txt"})", "text/plain"},
      {"create in a folder, without a content type",
       [](const auto& s) {
         requests::CreateFileRequest r;
         // An empty content type falls back to application/octet-stream. The last case below shows
         // the same for an update.
         r.file = upload_of("line one\nline two", "raw.bin", "");
         r.parent_folder_id = "folder-a";
         r.description = "";
         return helper::create_file(r, s);
       },
       "multipart", "POST", "/upload/drive/v3/files", R"({"name":"raw.bin","parents":["folder-a"]})",
       "application/octet-stream"},
      {"create resumable",
       [](const auto& s) {
         requests::CreateFileRequest r;
         r.file = upload_of("line one\nline two", "big.csv", "text/csv");
         // The flag is spelled resumeable in this record and resumable in UpdateFileRequest.
         r.resumeable = true;
         r.description = "d";
         return helper::create_file(r, s);
       },
       "resumable", "POST", "/upload/drive/v3/files", R"({"name":"big.csv","description":"d"})", "text/csv"},
      {"content update without a name keeps the Drive name",
       [](const auto& s) {
         requests::UpdateFileRequest r;
         r.id = "txt-1";
         // The upload's own file name must not reach Drive on an update. If it were used as
         // metadata, replacing the content would rename notes.txt to temp_file.docx, and the
         // protocol would change from media to multipart.
         r.file = upload_of("line one\nline two", "temp_file.docx", "text/plain");
         return helper::update_file(r, s);
       },
       "media", "PATCH", "/upload/drive/v3/files/txt-1", "null", "text/plain"},
      {"content update with a name",
       [](const auto& s) {
         requests::UpdateFileRequest r;
         r.id = "txt-1";
         r.name = "renamed.txt";
         // With both names present, the record's name is sent and the upload's is left out.
         r.file = upload_of("line one\nline two", "ignored.txt", "text/plain");
         return helper::update_file(r, s);
       },
       "multipart", "PATCH", "/upload/drive/v3/files/txt-1", R"({"name":"renamed.txt"})", "text/plain"},
      {"content update resumable",
       [](const auto& s) {
         requests::UpdateFileRequest r;
         // The flag without a name: the protocol is resumable although there is no metadata to
         // send.
         r.id = "txt-1";
         r.resumable = true;
         r.file = upload_of("line one\nline two", "x.txt", "");
         return helper::update_file(r, s);
       },
       "resumable", "PATCH", "/upload/drive/v3/files/txt-1", "null", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    drive_.reset_tree();
    drive_.server.clear_requests();
    // Counting from here keeps the check right even if the fake still holds uploads from earlier
    // cases.
    const auto uploads_before = drive_.uploads().size();
    const Json answer = c.call(service());

    const auto uploads = drive_.uploads();
    // ASSERT and not EXPECT, because back() on an empty list would be undefined behaviour.
    ASSERT_EQ(uploads.size(), uploads_before + 1);
    const auto& received = uploads.back();
    EXPECT_EQ(received.kind, c.kind);
    EXPECT_EQ(received.method, c.method);
    EXPECT_EQ(received.metadata.dump(), c.metadata);
    EXPECT_EQ(received.content, "line one\nline two");
    EXPECT_EQ(received.content_type, c.content_type);
    // A resumable upload announces the content's type and length when it opens the session, before
    // any content is sent.
    if (received.kind == "resumable") {
      EXPECT_EQ(received.upload_content_type, c.content_type);
      // Eight characters, one newline and eight more: 8 + 1 + 8 = 17 bytes.
      EXPECT_EQ(received.upload_content_length, "17");
    }
    // only_request() does not fit here, since a resumable upload takes more than one request.
    // Selecting by method and path finds the one that opened the upload.
    const auto opened = drive_.calls(c.method, c.path);
    ASSERT_EQ(opened.size(), 1u);
    // uploadType is added after the operation's own parameters, so it comes last, and its value is
    // the name of the protocol.
    EXPECT_EQ(opened[0].query_params.back(), (std::pair<std::string, std::string>("uploadType", c.kind)));
    EXPECT_EQ(opened[0].header("Authorization"), "Bearer drive-token");

    // Drive's answer is the stored file, holding the content under the expected name.
    EXPECT_EQ(drive_.content(answer["id"]), "line one\nline two");
    // Only the update cases have a path ending in the file id. Their name is the new one when the
    // metadata carries it and otherwise the stored notes.txt.
    if (std::string(c.path).ends_with("txt-1")) {
      EXPECT_EQ(answer["name"], std::string(c.metadata).find("renamed") != std::string::npos ? "renamed.txt"
                                                                                              : "notes.txt");
    }
  }
}

TEST_F(GoogleDriveFilesTest, CreateSendsItsParametersBesideTheUpload) {
  requests::CreateFileRequest r;
  // Empty content is still a valid upload and has to create a file of zero bytes rather than count
  // as no file.
  r.file = upload_of("", "empty.txt", "text/plain");
  r.keep_revision_forever = true;
  r.ignore_default_visibility = false;
  r.ocr_language = "en";
  r.supports_all_drives = true;
  r.include_permissions_for_view = "published";
  r.include_labels = "l1";
  const Json answer = helper::create_file(r, service());
  EXPECT_EQ(answer["name"], "empty.txt");
  // useContentAsIndexableText is sent as "false" although the record never sets it, unlike the
  // unset options elsewhere, which are left out. The order is the helper's and not that of the
  // assignments above.
  EXPECT_EQ(only_request().query_params,
            (Query{{"supportsAllDrives", "true"}, {"keepRevisionForever", "true"}, {"ocrLanguage", "en"},
                   {"useContentAsIndexableText", "false"}, {"ignoreDefaultVisibility", "false"},
                   {"includePermissionsForView", "published"}, {"includeLabels", "l1"}, {"fields", "*"},
                   {"uploadType", "multipart"}}));
  EXPECT_EQ(drive_.content(answer["id"]), "");
}

// Calls go to the API origin, uploads to the upload origin; a trailing "/" is dropped.
TEST_F(GoogleDriveFilesTest, UploadsUseTheirOwnOrigin) {
  auto settings = drive_.config();
  // Points the API origin away from the fake server. An upload sent there by mistake would not
  // show up among the fake's requests.
  settings->set_override("GOOGLE_DRIVE_API_BASE_URL", "http://127.0.0.1:1");
  // The added slash would turn into "//upload/..." if it were joined as it stands. The path
  // checked at the end shows a single one.
  settings->set_override("GOOGLE_DRIVE_UPLOAD_BASE_URL", drive_.server.base_url() + "/");
  auto credentials = drive_.credentials("drive-token", settings);
  GoogleDriveFileService files(*credentials);
  // The API base already includes /drive/v3, while the upload path is built on the other origin.
  EXPECT_EQ(files.service.base_url(), "http://127.0.0.1:1/drive/v3");
  const Json answer =
      files.create_file({{"body", {{"name", "n.txt"}}}},
                        drive::services::MediaUpload{upload_of("x", "n.txt", "text/plain"), "text/plain", false});
  EXPECT_EQ(answer["name"], "n.txt");
  EXPECT_EQ(only_request().path, "/upload/drive/v3/files");
}

TEST(GoogleDriveSettingsTest, ReadsEachSettingWithItsDefault) {
  vaxo_core::ConfigService empty;
  const auto defaults = drive::GoogleDriveSettings::from_config(empty);
  EXPECT_EQ(defaults.api_base_url, "https://www.googleapis.com");
  EXPECT_EQ(defaults.upload_base_url, "https://www.googleapis.com");
  // 100 × 1024 × 1024 bytes, that is 100 MiB.
  EXPECT_EQ(defaults.max_download_bytes, 104857600u);

  vaxo_core::ConfigService set;
  set.set_override("GOOGLE_DRIVE_MAX_DOWNLOAD_BYTES", "10");
  // The conversion limits are the conversion runner's alone (0 there means none): Drive's
  // settings neither read nor refuse them.
  set.set_override("VAXO_CONVERT_TIMEOUT_SECONDS", "0");
  set.set_override("VAXO_CONVERT_MEMORY_BYTES", "0");
  const auto read = drive::GoogleDriveSettings::from_config(set);
  EXPECT_EQ(read.max_download_bytes, 10u);

  // A limit that must be at least 1 belongs in this list. Each key gets its own configuration, so
  // the error can only come from the key under test.
  for (const char* key : {"GOOGLE_DRIVE_MAX_DOWNLOAD_BYTES"}) {
    SCOPED_TRACE(key);
    vaxo_core::ConfigService bad;
    bad.set_override(key, "0");
    try {
      drive::GoogleDriveSettings::from_config(bad);
      FAIL() << "expected a configuration error";
    } catch (const vaxo_core::ConfigurationError& e) {
      // The message starts with the setting's name, which tells an operator what to change.
      EXPECT_EQ(std::string(e.what()), std::string(key) + " must be at least 1");
    }
  }
}

// An upload spooled to a temporary file, larger than one read, goes up whole.
TEST_F(GoogleDriveFilesTest, SpooledUploadGoesUpWhole) {
  std::string content;
  // Numbered rows make every part of the content different, so a chunk that is lost, repeated or
  // out of order changes the result. A run of one character would hide a swap.
  for (int i = 0; content.size() < 200'000; ++i) content += "row " + std::to_string(i) + "\n";
  // A form with one file part and the boundary "b": "--b" opens the part and "--b--" closes the
  // form.
  const std::string body = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"rows.txt\"\r\n"
                           "Content-Type: text/plain\r\n\r\n" + content + "\r\n--b--\r\n";
  vaxo_web::FormOptions options;
  // Far below the 200,000 bytes of content, so the parser moves the part to a temporary file.
  options.spool_threshold = 1024;
  const auto form = vaxo_web::parse_multipart(body, "b", options);
  requests::CreateFileRequest r;
  r.file = vaxo_server_plugins::handler::InputFile(form.files.at(0).second);
  // The precondition of the test: with the content still in memory, the rest would pass without
  // reading a spooled file at all.
  ASSERT_FALSE(r.file.in_memory());
  const Json answer = helper::create_file(r, service());
  // The type comes from the form part's own header, as nothing here sets it on the file.
  EXPECT_EQ(drive_.uploads().back().content_type, "text/plain");
  // A plain comparison, because EXPECT_EQ would print both texts of some 200 kB on failure.
  EXPECT_TRUE(drive_.content(answer["id"]) == content);
}

TEST_F(GoogleDriveFilesTest, RefusedUploadSessionIsDrivesError) {
  // The scripted answer meets the request that opens the session, so the upload is refused before
  // its content is due.
  drive_.server.on("POST", "/upload/drive/v3/files",
                   vaxo_test::google_drive::drive_error(403, "The user's Drive storage quota has been exceeded.",
                                                        "storageQuotaExceeded"));
  requests::CreateFileRequest r;
  r.file = upload_of("x", "x.txt", "text/plain");
  // Needed for the point of the test: a multipart upload would carry its content in the very
  // request that is refused.
  r.resumeable = true;
  try {
    helper::create_file(r, service());
    FAIL() << "expected Drive's refusal";
  } catch (const vaxo_server_plugins::google::GoogleApiError& e) {
    EXPECT_EQ(e.status(), 403);
    EXPECT_STREQ(e.what(), "The user's Drive storage quota has been exceeded.");
  }
  EXPECT_EQ(drive_.server.requests().size(), 1u);  // no content was sent
}

// A refused token is refreshed once, and the new one serves the calls that follow, uploads too.
TEST_F(GoogleDriveFilesTest, RefusedTokenIsRefreshedOnce) {
  // Set before the first call, so the stale token below is refused and forces a refresh.
  drive_.accepted_token = "fresh-token";
  auto stale = drive_.credentials("stale-token");
  GoogleDriveFileService files(*stale);
  EXPECT_EQ(files.get_file({{"fileId", "txt-1"}})["name"], "notes.txt");
  files.create_file({{"body", {{"name", "n.txt"}}}},
                    drive::services::MediaUpload{upload_of("x", "n.txt", "text/plain"), "text/plain", false});
  // Walked to its end so that the list requests checked below exist; a loop over none would pass
  // without testing anything.
  auto pages = files.list_files_iterate({{"pageSize", 3}});
  while (pages.next()) {
  }
  // One refresh covers the get, the upload and every page. A token kept only for the retried call
  // would make the later calls refresh again.
  EXPECT_EQ(drive_.server.requests_to("/token").size(), 1u);
  const auto gets = drive_.calls("GET", "/drive/v3/files/txt-1");
  // The refused attempt and its repeat with the new token. The caller sees only the second answer.
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[0].header("Authorization"), "Bearer stale-token");
  EXPECT_EQ(gets[1].header("Authorization"), "Bearer fresh-token");
  for (const auto& r : drive_.calls("GET", "/drive/v3/files")) {
    EXPECT_EQ(r.header("Authorization"), "Bearer fresh-token");
  }

  // A second refusal after the refresh is reported.
  drive_.accepted_token = "never";
  try {
    files.get_file({{"fileId", "txt-1"}});
    FAIL() << "expected a 401";
  } catch (const vaxo_server_plugins::google::GoogleApiError& e) {
    EXPECT_EQ(e.status(), 401);
  }
}

// The page walk fetches a page only when asked for, carries each answer's token into the next
// request, and ends at the last page, at an empty answer, at an error or at a repeated token.
TEST_F(GoogleDriveFilesTest, PageWalkIsLazy) {
  // Kept in a variable because three walks start from it.
  auto files = service();
  // The null token is dropped like any other null parameter, so the first request below has no
  // pageToken.
  auto pages = files.list_files_iterate({{"q", "trashed = false"}, {"pageSize", 3}, {"pageToken", nullptr}});
  EXPECT_EQ(drive_.server.request_count(), 0u);

  std::vector<Json> seen;
  while (auto page = pages.next()) {
    seen.push_back(*page);
    // One request for each page handed out: the walk does not fetch ahead.
    EXPECT_EQ(drive_.server.request_count(), seen.size());
  }
  // The pages hold 3, 3 and 1 files.
  ASSERT_EQ(seen.size(), 3u);  // 7 files, 3 per page
  EXPECT_EQ(seen[0]["nextPageToken"], "page-3");
  EXPECT_FALSE(seen[2].contains("nextPageToken"));
  const auto sent = drive_.calls("GET", "/drive/v3/files");
  EXPECT_EQ(sent[0].query_params, (Query{{"q", "trashed = false"}, {"pageSize", "3"}}));
  // The token is added to the original parameters. Drive expects the same query on every page of a
  // listing, so "q" and "pageSize" have to be repeated.
  EXPECT_EQ(sent[1].query_params, (Query{{"q", "trashed = false"}, {"pageSize", "3"}, {"pageToken", "page-3"}}));
  EXPECT_EQ(sent[2].query.at("pageToken"), "page-6");
  // Asking again after the last page gives nothing and, as the count below shows, does not start
  // the listing over.
  EXPECT_FALSE(pages.next());
  EXPECT_EQ(drive_.server.request_count(), 3u);

  // The caller's token applies to the first page only.
  drive_.server.clear_requests();
  // The first answer's token has to replace the caller's. If "page-3" were sent again, the walk
  // would fetch the same page a second time.
  auto from_second = files.list_files_iterate({{"pageSize", 3}, {"pageToken", "page-3"}});
  from_second.next();
  from_second.next();
  const auto later = drive_.calls("GET", "/drive/v3/files");
  EXPECT_EQ(later[0].query.at("pageToken"), "page-3");
  EXPECT_EQ(later[1].query.at("pageToken"), "page-6");

  // "fields" without nextPageToken: one page.
  drive_.server.clear_requests();
  // The walk finds its next token in the answer alone, so a field mask that leaves it out ends the
  // listing early and without an error. A caller who wants all pages has to include nextPageToken.
  auto narrow = files.list_files_iterate({{"pageSize", 3}, {"fields", "files(id)"}});
  EXPECT_TRUE(narrow.next());
  EXPECT_FALSE(narrow.next());
  EXPECT_EQ(drive_.server.request_count(), 1u);
}

TEST_F(GoogleDriveFilesTest, PageWalkEnds) {
  struct Case {
    const char* name;
    // Served in order, and the last one repeats when the list runs out: the case with one answer
    // still expects two requests.
    std::vector<FakeResponse> answers;
    std::size_t pages;     // handed out before the end
    const char* error;     // "" when the walk ends quietly
    std::size_t requests;
  };
  // An empty object is not handed out as a page, but an empty "files" array with a token is, since
  // later pages may hold files. In the cycle, request 1 gets A, request 2 sends A and gets B, and
  // request 3 sends B and gets A again. A was already sent, so the walk stops with two pages after
  // three requests. Comparing with the latest token alone would miss this, because A differs from
  // B, and the walk would never end.
  const std::vector<Case> cases = {
      {"empty first answer", {FakeResponse::json(Json::object())}, 0, "", 1},
      {"empty page with a token, then the last page",
       {FakeResponse::json({{"files", Json::array()}, {"nextPageToken", "t1"}}),
        FakeResponse::json({{"files", Json::array({{{"id", "x"}}})}})},
       2, "", 2},
      {"a failing second page",
       {FakeResponse::json({{"files", Json::array()}, {"nextPageToken", "t1"}}),
        vaxo_test::google_drive::drive_error(500, "Internal Error", "internalError")},
       1, "Internal Error", 2},
      {"the token it was sent",
       {FakeResponse::json({{"files", Json::array()}, {"nextPageToken", "same"}})},
       1, "Google Drive answered the page token it was sent; the listing stops", 2},
      {"tokens that cycle",
       {FakeResponse::json({{"files", Json::array()}, {"nextPageToken", "A"}}),
        FakeResponse::json({{"files", Json::array()}, {"nextPageToken", "B"}}),
        FakeResponse::json({{"files", Json::array()}, {"nextPageToken", "A"}}),
        FakeResponse::json({{"files", Json::array()}, {"nextPageToken", "B"}})},
       2, "Google Drive answered the page token it was sent; the listing stops", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    drive_.server.clear_requests();
    // Sets the answers for this case in place of the previous case's.
    drive_.server.on("GET", "/drive/v3/files", c.answers);
    // The service is a temporary that is gone after this statement, so the pages are fetched after
    // its end.
    auto pages = service().list_files_iterate(Json::object());
    std::size_t handed_out = 0;
    // Stays empty when the walk ends quietly, which matches the "" in the table.
    std::string error;
    try {
      while (pages.next()) ++handed_out;
    } catch (const vaxo_server_plugins::google::GoogleApiError& e) {
      error = e.what();
    }
    EXPECT_EQ(handed_out, c.pages);
    EXPECT_EQ(error, c.error);
    // After an error too, another call gives nothing instead of throwing again or trying the page
    // once more. The request count is checked after this call, so it also covers a request sent
    // here.
    EXPECT_FALSE(pages.next());  // ended for good
    EXPECT_EQ(drive_.server.request_count(), c.requests);
  }
}

}  // namespace
