// The file-type summaries' category table and the keys of their host-cache entries.
#include <gtest/gtest.h>

#include <string>

#include "vaxo_server_plugins/google_drive/helper/summary_jobs.h"
#include "vaxo_server_plugins/google_drive/utils/file_type_mapping.h"
#include "vaxo_server_plugins/google_drive/utils/summarize_files.h"

namespace {

namespace utils = vaxo_server_plugins::google_drive::utils;

// Pins the lookup from MIME type to summary category and the exact text of the cache keys. Both
// are checked through direct calls, so no Drive, cache or server is set up. A type outside the
// table falls to "others", and so does one that differs from an entry only by case, a parameter or
// a leading blank.
TEST(GoogleDriveSummaryCategoriesTest, MimeTypesMapToTheirCategoryAndEverythingElseToOthers) {
  const struct {
    const char* mime_type;
    const char* category;
  } cases[] = {
      {"application/vnd.google-apps.document", "documents"},
      {"text/markdown", "documents"},
      {"application/pdf", "documents"},
      {"text/plain", "documents"},
      {"text/csv", "spreadsheets"},
      {"application/vnd.google-apps.spreadsheet", "spreadsheets"},
      {"application/vnd.ms-powerpoint", "presentations"},
      {"application/vnd.oasis.opendocument.presentation", "presentations"},
      {"application/vnd.google-apps.form", "forms_and_templates"},
      {"application/vnd.openxmlformats-officedocument.spreadsheetml.template", "forms_and_templates"},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.template", "forms_and_templates"},
      // Exact lookup: case, parameters and blanks count.
      {"APPLICATION/PDF", "others"},
      {"text/plain; charset=utf-8", "others"},
      {" application/pdf", "others"},
      {"application/vnd.google-apps.drawing", "others"},
      {"application/vnd.google-apps.folder", "others"},
      {"image/png", "others"},
      {"text/html", "others"},
      {"", "others"},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::get_file_type_category(c.mime_type), c.category) << c.mime_type;
  // The count guards the table itself: an added or dropped entry fails here even when none of the
  // cases above names its type.
  EXPECT_EQ(utils::MIMETYPE_TO_FILE_TYPE().size(), 20u);
}

TEST(GoogleDriveSummaryCategoriesTest, CacheKeysJoinTheirPartsAsGiven) {
  EXPECT_EQ(utils::get_summarize_all_files_cache_key("ana@example.com"),
            "google_drive_summarize_all_files_ana@example.com");
  // The folder ID follows an underscore without any escaping, so the colon in F:1 stays as it is.
  EXPECT_EQ(utils::get_summarize_files_cache_key("ana@example.com", "F:1"),
            "google_drive_summarize_folder_total_files_ana@example.com_F:1");
  EXPECT_NE(utils::get_summarize_files_cache_key("ana@example.com", "F1"),
            utils::get_summarize_files_cache_key("ana@example.com", "F2"));
  EXPECT_EQ(vaxo_server_plugins::google_drive::helper::google_auth_cache_key("Ana@Example.com"),
            "google_drive::auth:Ana@Example.com");
}

}  // namespace
