// The Drive request records as callers and tools see them: published descriptions, defaults
// against explicit nulls, bounds, enumerations, uploads, and the permission date check.
#include <gtest/gtest.h>

#include <any>
#include <string>
#include <vector>

#include "vaxo_model/model.h"
#include "vaxo_server_plugins/google_docs/requests/comments.h"
#include "vaxo_server_plugins/google_drive/requests/download.h"
#include "vaxo_server_plugins/google_drive/requests/files.h"
#include "vaxo_server_plugins/google_drive/requests/permissions.h"
#include "vaxo_server_plugins/handler/input.h"

namespace {

using vaxo_model::Json;
using namespace vaxo_server_plugins::google_drive::requests;
using vaxo_server_plugins::handler::attachment_ref;
using vaxo_server_plugins::handler::InputFile;

// The run of 13 blanks that separates sentences in many of the published descriptions. Named
// because a miscounted run in a literal is hard to see.
const std::string k13(13, ' ');

template <class T>
Json schema_property(const std::string& field) {
  // Returns a copy, since the schema it is read from is a temporary. A field the record lacks
  // makes at() throw, which fails the test that asked.
  return vaxo_model::json_schema<T>().at("properties").at(field);
}

template <class T>
std::vector<std::string> schema_fields() {
  // Held in a local because the loop below walks a part of it; looping over a part of a temporary
  // would leave the loop reading a destroyed object.
  const Json schema = vaxo_model::json_schema<T>();
  std::vector<std::string> names;
  // The names come out in the order the schema holds them, and the tests compare whole lists, so
  // moving a field in a record changes the expected list as well.
  for (const auto& [name, value] : schema.at("properties").items()) names.push_back(name);
  return names;
}

// Takes the body by value and returns the changed copy, so a base body shared by several checks
// stays as it was.
Json with(Json body, const std::string& key, Json value) {
  body[key] = std::move(value);
  return body;
}

template <class T>
bool refused(const Json& body) {
  // Only a ValidationError counts as a refusal. Another exception leaves this function and fails
  // the test, so a crash in parsing is not mistaken for a refusal.
  try {
    vaxo_model::parse<T>(body, "body");
    return false;
  } catch (const vaxo_model::ValidationError&) {
    return true;
  }
}

TEST(GoogleDriveRecordsTest, PublishedDescriptionsKeepTheirRunsOfBlanks) {
  struct Case {
    Json property;
    std::string expected;
  };
  // The texts are compared to the last character, as tools see them. The separator is 9 blanks for
  // `spaces`, 13 in most others and 17 before the role items, and labelInfo stands in backticks
  // for GetFileRequest but not for CreateFolderRequest. Tidying a description in a record breaks
  // its row here.
  const std::vector<Case> cases = {
      {schema_property<SearchFileRequest>("spaces"),
       "A comma-separated list of spaces to query within the corpora." + std::string(9, ' ') +
           "Supported values are 'drive' and 'appDataFolder'."},
      {schema_property<SearchFileRequest>("query"),
       "A query for filtering the file results." + k13 +
           "See the 'Search for files and folders' guide for supported syntax:" + k13 +
           "https://developers.google.com/drive/api/v3/search-files"},
      {schema_property<CopyFileRequest>("keep_revision_forever"),
       "Whether to set the 'keepForever' field in the new head revision." + k13 +
           "This is only applicable to files with binary content in Google Drive." + k13 +
           "Only 200 revisions for the file can be kept forever." + k13 +
           "If the limit is reached, try deleting pinned revisions."},
      {schema_property<CreateFolderRequest>("include_labels"),
       "A comma-separated list of IDs of labels to include in the labelInfo part of the response."},
      {schema_property<GetFileRequest>("include_labels"),
       "A comma-separated list of IDs of labels to include in the `labelInfo` part of the response."},
      {schema_property<UpdatePermissionRequest>("role"),
       "The role granted by this permission." + k13 + "While new values may be supported in the future," + k13 +
           "the following are currently allowed:" + std::string(17, ' ') + "- `owner`" + std::string(17, ' ') +
           "- `organizer`" + std::string(17, ' ') + "- `fileOrganizer`" + std::string(17, ' ') + "- `writer`" +
           std::string(17, ' ') + "- `commenter`" + std::string(17, ' ') + "- `reader`."},
      {schema_property<UpdatePermissionRequest>("expiration_time"),
       "The time at which this permission will expire (RFC 3339 date-time)." + k13 +
           "Expiration times have the following restrictions:" + k13 +
           "- They can only be set on user and group permissions" + k13 + "- The time must be in the future" + k13 +
           "- The time cannot be more than a year in the future."},
      {schema_property<DownloadFileRequest>("export_format"),
       "File export format as a filename extension (without dot `.`)." + k13 + "e.g., `pdf`, `md`, `rdt`, etc."},
      {schema_property<DeletePermissionRequest>("file_id"), "The ID of the file to which the permission belongs."},
  };
  // A missing description reads as an empty text, so it shows up as a mismatch in its row instead
  // of an exception that ends the loop.
  for (const auto& c : cases) EXPECT_EQ(c.property.value("description", ""), c.expected);
  // A field without a description must leave the key out, not publish an empty text.
  EXPECT_FALSE(schema_property<CreatePermissionRequest>("file_id").contains("description"));
}

TEST(GoogleDriveRecordsTest, SchemasCarryTitlesBaseFieldsFirstAndTheBounds) {
  const Json search = vaxo_model::json_schema<SearchFileRequest>();
  EXPECT_EQ(search.at("title"), "SearchFileRequest");
  EXPECT_EQ(search.at("description"), "Search file request model.");
  const Json page_size = search.at("properties").at("page_size");
  EXPECT_EQ(page_size.at("default"), 100);
  // The bounds are looked for in the dumped text, not by key, so the check does not depend on how
  // deep in the property they are nested.
  EXPECT_NE(page_size.dump().find("\"minimum\":1"), std::string::npos) << page_size.dump();
  EXPECT_NE(page_size.dump().find("\"maximum\":1000"), std::string::npos) << page_size.dump();
  // The enumeration is published with the values Drive uses, in this order, not with the C++
  // enumerator names.
  EXPECT_NE(search.dump().find("[\"user\",\"domain\",\"drive\",\"allDrives\"]"), std::string::npos);

  // The two response-shaping fields come from the shared base and must stand ahead of the record's
  // own fields.
  EXPECT_EQ(schema_fields<CreatePermissionRequest>(),
            (std::vector<std::string>{"response_fields", "response_filters", "file_id", "supports_all_drives",
                                      "use_domain_admin_access", "role", "type", "email_address", "expiration_time",
                                      "allow_file_discovery", "view", "email_message", "move_to_new_owners_root",
                                      "send_notification_email", "transfer_ownership"}));
  // The plain records have no response-shaping fields.
  EXPECT_EQ(schema_fields<DeletePermissionRequest>(),
            (std::vector<std::string>{"file_id", "supports_all_drives", "use_domain_admin_access", "permission_id",
                                      "enforce_expensive_access"}));
  EXPECT_EQ(schema_fields<DeleteFileRequest>(), (std::vector<std::string>{"id", "supports_all_drives"}));
  // With "id" in front, no response-shaping field precedes it; a download answers bytes, which
  // have no fields to narrow.
  EXPECT_EQ(schema_fields<DownloadFileRequest>().front(), "id");
  EXPECT_EQ(schema_fields<ConvertMarkdownRequest>(), (std::vector<std::string>{"id"}));
  // An upload is published as a binary string, though the parsed record holds a file object.
  const Json file = schema_property<CreateFileRequest>("file");
  EXPECT_EQ(file.at("type"), "string");
  EXPECT_EQ(file.at("format"), "binary");
}

TEST(GoogleDriveRecordsTest, PageSizeBoundsDefaultsAndExplicitNull) {
  // An absent key takes the default of 100, while an explicit null in the next check clears the
  // value. The two must stay apart: null means the caller wants no page size set.
  EXPECT_EQ(vaxo_model::parse<SearchFileRequest>(Json::object(), "body").page_size, 100);
  EXPECT_EQ(vaxo_model::parse<SearchFileRequest>(Json{{"page_size", nullptr}}, "body").page_size, std::nullopt);
  // Both ends of the range belong to it: 1 and 1000 pass, while 0 and 1001 fail.
  for (int accepted : {1, 1000}) EXPECT_FALSE(refused<SearchFileRequest>(Json{{"page_size", accepted}})) << accepted;
  for (int bad : {0, 1001}) EXPECT_TRUE(refused<SearchFileRequest>(Json{{"page_size", bad}})) << bad;
  // The permission list puts no bound on its page size.
  for (int any : {0, -5, 1000000}) {
    EXPECT_EQ(vaxo_model::parse<ListPermissionRequest>(Json{{"file_id", "f"}, {"page_size", any}}, "body").page_size,
              any);
  }
}

TEST(GoogleDriveRecordsTest, EnumerationsTakeTheirValuesOnly) {
  // The text is matched against the published value, so "allDrives" passes and the enumerator's
  // own name, ALL_DRIVES, is refused below.
  EXPECT_EQ(vaxo_model::parse<SearchFileRequest>(Json{{"corpora", "allDrives"}}, "body").corpora,
            CorporaEnum::ALL_DRIVES);
  EXPECT_TRUE(refused<SearchFileRequest>(Json{{"corpora", "ALL_DRIVES"}}));
  const Json create = {{"file_id", "f"}, {"type", "user"}};
  EXPECT_EQ(vaxo_model::parse<CreatePermissionRequest>(with(create, "role", "fileOrganizer"),
                                                       "body")
                .role,
            RoleEnum::FILE_ORGANIZER);
  // "Owner" fails on its capital letter alone, as matching is case-sensitive; "published_reader"
  // is not among the roles.
  for (const char* bad : {"Owner", "published_reader"}) {
    Json body = create;
    body["role"] = bad;
    EXPECT_TRUE(refused<CreatePermissionRequest>(body)) << bad;
  }
  // Role and type have no defaults here, so leaving out either one refuses the body. An update,
  // checked at the end, may leave the role out.
  EXPECT_TRUE(refused<CreatePermissionRequest>(create));  // no role
  EXPECT_TRUE(refused<CreatePermissionRequest>(Json{{"file_id", "f"}, {"role", "reader"}}));  // no type
  // An "anyone" grant without an address passes the record; the operation judges the rest.
  EXPECT_FALSE(refused<CreatePermissionRequest>(Json{{"file_id", "f"}, {"role", "reader"}, {"type", "anyone"}}));
  const auto update = vaxo_model::parse<UpdatePermissionRequest>(Json{{"file_id", "f"}, {"permission_id", "p"}}, "body");
  EXPECT_EQ(update.role, std::nullopt);
}

TEST(GoogleDriveRecordsTest, UploadRecordsTakeTheFileAndTheirDefaults) {
  // Uploaded files travel beside the JSON body: attachment_ref(0) stands in the body for the first
  // entry of this list, and parse needs the list's address to put the file into the record.
  std::vector<std::any> files{InputFile::from_bytes("hello", "a.txt")};
  const auto create = vaxo_model::parse<CreateFileRequest>(Json{{"file", attachment_ref(0)}}, "body", &files);
  EXPECT_EQ(create.file.filename, "a.txt");
  // These two default to false when absent, while keep_revision_forever stays unset. The null case
  // below shows that false is a default and not the only empty state.
  EXPECT_EQ(create.resumeable, false);
  EXPECT_EQ(create.use_content_as_indexable_text, false);
  EXPECT_EQ(create.parent_folder_id, std::nullopt);
  EXPECT_EQ(create.keep_revision_forever, std::nullopt);
  EXPECT_EQ(vaxo_model::parse<CreateFileRequest>(Json{{"file", attachment_ref(0)}, {"resumeable", nullptr}}, "body",
                                                 &files)
                .resumeable,
            std::nullopt);
  EXPECT_TRUE(refused<CreateFileRequest>(Json::object()));
  // A plain text is no upload. Only a reference to an attached file satisfies the field.
  EXPECT_TRUE(refused<CreateFileRequest>(Json{{"file", "a.txt"}}));

  const auto update = vaxo_model::parse<UpdateFileRequest>(Json{{"id", "f1"}, {"file", attachment_ref(0)}}, "body",
                                                           &files);
  // The file is optional on an update, so a change of metadata alone is a valid request. Its
  // use_content_as_indexable_text starts unset, unlike the false it has on a create.
  EXPECT_TRUE(update.file.has_value());
  EXPECT_EQ(update.resumable, false);
  EXPECT_EQ(update.name, std::nullopt);
  EXPECT_EQ(update.use_content_as_indexable_text, std::nullopt);
  EXPECT_FALSE(vaxo_model::parse<UpdateFileRequest>(Json{{"id", "f1"}}, "body").file.has_value());
}

TEST(GoogleDriveRecordsTest, SummaryRecords) {
  const auto all = vaxo_model::parse<GetAllFilesTotalByTypeSummaryRequest>(Json::object(), "body");
  EXPECT_EQ(all.waiting, std::nullopt);
  EXPECT_EQ(all.response_fields, std::nullopt);
  EXPECT_EQ(all.response_filters, std::nullopt);
  // The folder summary cannot do without its folder_id, whereas the summary over all files accepts
  // an empty body.
  EXPECT_TRUE(refused<GetFolderTotalFileByTypeSummaryRequest>(Json::object()));
  // The folder is given here, so the refusal comes from callback_urls being a single text.
  EXPECT_TRUE(refused<GetFolderTotalFileByTypeSummaryRequest>(Json{{"folder_id", "d"}, {"callback_urls", "http://x"}}));
}

// The date check: absent and empty pass; ISO 8601 dates and date-times parse; other texts fail.
TEST(GoogleDriveRecordsTest, DateFormatTable) {
  using vaxo_server_plugins::google_docs::requests::validate_date_format;
  // Absent and empty both give no date and no error, so a caller must not take an empty result for
  // a failure.
  EXPECT_EQ(validate_date_format(std::nullopt), std::nullopt);
  EXPECT_EQ(validate_date_format(""), std::nullopt);
  // Wider than the error text suggests: compact dates, ISO weeks, a blank in place of the T, a
  // bare hour, a comma before the fraction and a seven-digit fraction all pass.
  for (const char* ok : {"2022-01-01", "20220101", "2022-W01", "2022-W01-1", "2022-01-01T00:00:00Z",
                         "2022-01-01T00:00:00+07:00", "2022-01-01 10:30", "2022-01-01T10:30:15.1234567-0530",
                         "2022-01-01T10", "1999-12-31T23:59:59,5Z"}) {
    EXPECT_TRUE(validate_date_format(std::string(ok)).has_value()) << ok;
  }
  const auto aware = validate_date_format(std::string("2022-01-01T00:00:00+07:00"));
  ASSERT_TRUE(aware && aware->offset);
  // The offset is kept in seconds: +07:00 gives 25200.
  EXPECT_EQ(aware->offset->count(), 7 * 3600);
  // The refusals cover several kinds: other layouts, a day that does not exist (30 February), a
  // year or year and month alone, a day-of-year date, hour 24, second 60, an offset of a full day,
  // a five-digit year, and a T with no time after it.
  for (const char* bad : {"01/01/2022", "tomorrow", "2022-02-30T00:00:00Z", "2022", "2022-01", "2022-001",
                          "2022-01-01T24:00:00", "2022-01-01T00:00:60Z", "2022-01-01T00:00:00+24:00",
                          "12022-01-01", "2022-01-01T"}) {
    // A text that wrongly passes is recorded as a failure and the loop goes on, so one run reports
    // all such texts.
    try {
      validate_date_format(std::string(bad));
      ADD_FAILURE() << bad << " passed";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Date must be in RFC 3339 format") << bad;
    }
  }
}

TEST(GoogleDriveRecordsTest, ExpirationTimeIsCheckedAndKeptAsSent) {
  const Json base = {{"file_id", "f"}, {"role", "reader"}, {"type", "user"}};
  // The record keeps the caller's own text and does not rewrite it in one layout. The check looks
  // at the format only: a time in 2001 passes, and an empty text stays empty instead of becoming
  // null.
  for (const char* kept : {"2022-01-01", "2022-01-01T00:00:00+07:00", "2001-01-01T00:00:00Z", ""}) {
    Json body = base;
    body["expiration_time"] = kept;
    EXPECT_EQ(vaxo_model::parse<CreatePermissionRequest>(body, "body").expiration_time, kept);
  }
  Json null_body = base;
  null_body["expiration_time"] = nullptr;
  EXPECT_EQ(vaxo_model::parse<CreatePermissionRequest>(null_body, "body").expiration_time, std::nullopt);

  // One body for each record that carries the field, so that both are shown to run the check. The
  // index in the loop picks the type to parse.
  const std::vector<Json> bodies = {with(base, "expiration_time", "tomorrow"),
                                    Json{{"file_id", "f"}, {"permission_id", "p"}, {"expiration_time", "01/01/2022"}}};
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    try {
      if (i == 0) vaxo_model::parse<CreatePermissionRequest>(bodies[i], "body");
      else vaxo_model::parse<UpdatePermissionRequest>(bodies[i], "body");
      ADD_FAILURE() << bodies[i].dump();
    } catch (const vaxo_model::ValidationError& e) {
      // Fatal, because the next check reads the first error.
      ASSERT_EQ(e.errors().size(), 1u);
      // Three layers make up the message: the model's "Value error, " prefix, the record's naming
      // of the field, and the date check's own text. A change to any of them reaches callers.
      EXPECT_EQ(e.errors()[0].msg,
                "Value error, Invalid date format for expiration_time: Date must be in RFC 3339 format");
    }
  }
}

}  // namespace
