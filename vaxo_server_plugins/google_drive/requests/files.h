#pragma once
// Bodies of the Drive file routes (routes/files.h), in the order of their routes. The upload
// records (CreateFileRequest, UpdateFileRequest) hold an InputFile and come as multipart forms;
// the others as JSON. Each field is handed to Drive by the operation of its route (helper/).
// Optional fields are null unless the caller sends them; an explicit null stays null, also
// where a field has another default.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vaxo_model/model.h"
#include "vaxo_server_plugins/handler/input.h"
#include "vaxo_server_plugins/handler/model.h"
#include "vaxo_server_plugins/utils/request.h"

namespace vaxo_server_plugins::google_drive::requests {

// Field descriptions shared by several records.
inline constexpr const char* OCR_LANGUAGE_DESCRIPTION =
    "A language hint for OCR processing during image import (ISO 639-1 code).";
inline constexpr const char* KEEP_REVISION_FOREVER_DESCRIPTION =
    "Whether to set the 'keepForever' field in the new head revision.             "
        "This is only applicable to files with binary content in Google Drive.             "
        "Only 200 revisions for the file can be kept forever.             "
        "If the limit is reached, try deleting pinned revisions.";
inline constexpr const char* PERMISSIONS_FOR_SUPPORT_ALL_DRIVES =
    "Indicates whether the requesting application supports both My Drives and shared drives.";
inline constexpr const char* PERMISSIONS_FOR_VIEW_DESCRIPTION =
    "Specifies which additional view's permissions to include in the response.             "
        "Only 'published' is supported.";
inline constexpr const char* PERMISSIONS_FOR_INCLUDE_LABELS =
    "A comma-separated list of IDs of labels to include in the `labelInfo` part of the response.";

// Enum for corpora.
enum class CorporaEnum { USER, DOMAIN, DRIVE, ALL_DRIVES };
VAXO_ENUM(CorporaEnum, "Enum for corpora.", {CorporaEnum::USER, "user"}, {CorporaEnum::DOMAIN, "domain"},
          {CorporaEnum::DRIVE, "drive"}, {CorporaEnum::ALL_DRIVES, "allDrives"});

// POST /search_files.
struct SearchFileRequest : handler::BaseRequestModel {
  std::optional<std::int64_t> page_size = 100;
  std::optional<std::string> page_token;
  std::optional<std::string> query;
  std::optional<std::string> order_by;
  std::optional<CorporaEnum> corpora;
  std::optional<std::string> drive_id;
  std::optional<bool> include_items_from_all_drives;
  std::optional<std::string> spaces;
  std::optional<bool> supports_all_drives;
  std::optional<std::string> include_permissions_for_view;
  std::optional<std::string> include_labels;

  VAXO_RECORD_DECL(SearchFileRequest, handler::BaseRequestModel, "Search file request model.",
              VAXO_FIELD(page_size, "The maximum number of files to return per page.             "
        "Acceptable values are 1 to 1000, inclusive.")
                  .default_value(100).ge(1).le(1000),
              VAXO_FIELD(page_token, "The token for continuing a previous list request on the next page.             "
        "This should be set to the value of 'nextPageToken' from the previous response."),
              VAXO_FIELD(query, "A query for filtering the file results.             "
        "See the 'Search for files and folders' guide for supported syntax:             "
        "https://developers.google.com/drive/api/v3/search-files"),
              VAXO_FIELD(order_by, "A comma-separated list of sort keys. Valid keys are:             "
        "* `createdTime`: When the file was created.             "
        "* `folder`: The folder ID. This field is sorted using alphabetical ordering.             "
        "* `modifiedByMeTime`: The last time the file was modified by the user.             "
        "* `modifiedTime`: The last time the file was modified by anyone.             "
        "* `name`: The name of the file. This field is sorted using alphabetical ordering, so 1, 12, 2, 22.             "
        "* `name_natural`: The name of the file. This field is sorted using natural sort ordering, so 1, 2, 12, 22.             "
        "* `quotaBytesUsed`: The number of storage quota bytes used by the file.             "
        "* `recency`: The most recent timestamp from the file's date-time fields.             "
        "* `sharedWithMeTime`: When the file was shared with the user, if applicable.             "
        "* `starred`: Whether the user has starred the file.             "
        "* `viewedByMeTime`: The last time the file was viewed by the user.             "
        "Each key sorts ascending by default, but can be reversed with the 'desc' modifier.             "
        "Example usage: `?orderBy=folder,modifiedTime desc,name`."),
              VAXO_FIELD(corpora, "Bodies of items (files/documents) to which the query applies.             "
        "Supported bodies are 'user', 'domain', 'drive', and 'allDrives'.             "
        "Prefer 'user' or 'drive' to 'allDrives' for efficiency.             "
        "By default, corpora is set to 'user'.             "
        "However, this can change depending on the filter set through the 'q' parameter."),
              VAXO_FIELD(drive_id, "ID of the shared drive to search."),
              VAXO_FIELD(include_items_from_all_drives, "Whether both My Drive and shared drive items should be included in results."),
              VAXO_FIELD(spaces, "A comma-separated list of spaces to query within the corpora.         "
        "Supported values are 'drive' and 'appDataFolder'."),
              VAXO_FIELD(supports_all_drives, "Whether the requesting application supports both My Drives and shared drives."),
              VAXO_FIELD(include_permissions_for_view, "Specifies which additional view's permissions to include in the response."),
              VAXO_FIELD(include_labels, "A comma-separated list of IDs of labels to include in the labelInfo part of the response."));
};

// POST /get_file.
struct GetFileRequest : handler::BaseRequestModel {
  std::string id;
  std::optional<bool> supports_all_drives;
  std::optional<std::string> include_permissions_for_view;
  std::optional<std::string> include_labels;

  VAXO_RECORD_DECL(GetFileRequest, handler::BaseRequestModel, "Get file request model.",
              VAXO_FIELD(id, "ID of the file to retrieve.").required(),
              VAXO_FIELD(supports_all_drives, "Whether the requesting application supports both My Drives and shared drives."),
              VAXO_FIELD(include_permissions_for_view, PERMISSIONS_FOR_VIEW_DESCRIPTION),
              VAXO_FIELD(include_labels, PERMISSIONS_FOR_INCLUDE_LABELS));
};

// POST /create_file (multipart form; the upload is the part named "file").
struct CreateFileRequest : handler::BaseRequestModel {
  handler::InputFile file;
  std::optional<bool> resumeable = false;
  std::optional<std::string> parent_folder_id;
  std::optional<std::string> description;
  std::optional<bool> use_content_as_indexable_text = false;
  std::optional<bool> ignore_default_visibility;
  std::optional<bool> keep_revision_forever;
  std::optional<std::string> ocr_language;
  std::optional<bool> supports_all_drives;
  std::optional<std::string> include_permissions_for_view;
  std::optional<std::string> include_labels;

  VAXO_RECORD_DECL(CreateFileRequest, handler::BaseRequestModel, "Create file request model from multipart/form-data.",
              VAXO_FIELD(file, "The file to upload.").required(),
              VAXO_FIELD(resumeable, "Whether to use resumable upload. Defaults to False.").default_value(false),
              VAXO_FIELD(parent_folder_id, "The ID of the parent folder where the file will be created."),
              VAXO_FIELD(description, "A description of the file."),
              VAXO_FIELD(use_content_as_indexable_text, "Whether to use the uploaded content as indexable text.")
                  .default_value(false),
              VAXO_FIELD(ignore_default_visibility,
                         "Indicates whether to ignore the domain's default visibility settings for the created file.             "
        "Domain administrators can choose to make all uploaded files visible to the domain by default;             "
        "this parameter bypasses that behavior for the request.             "
        "Permissions are still inherited from parent folders."),
              VAXO_FIELD(keep_revision_forever, KEEP_REVISION_FOREVER_DESCRIPTION),
              VAXO_FIELD(ocr_language, OCR_LANGUAGE_DESCRIPTION),
              VAXO_FIELD(supports_all_drives, PERMISSIONS_FOR_SUPPORT_ALL_DRIVES),
              VAXO_FIELD(include_permissions_for_view, PERMISSIONS_FOR_VIEW_DESCRIPTION),
              VAXO_FIELD(include_labels, PERMISSIONS_FOR_INCLUDE_LABELS));
};

// POST /create_folder.
struct CreateFolderRequest : handler::BaseRequestModel {
  std::string name;
  std::optional<std::string> parent_folder_id;
  std::optional<std::string> description;
  std::optional<bool> supports_all_drives;
  std::optional<std::string> include_permissions_for_view;
  std::optional<std::string> include_labels;

  VAXO_RECORD_DECL(CreateFolderRequest, handler::BaseRequestModel, "Create folder request model.",
              VAXO_FIELD(name, "The name of the folder.").required(),
              VAXO_FIELD(parent_folder_id, "The ID of the parent folder where the folder will be created."),
              VAXO_FIELD(description, "A description of the folder."),
              VAXO_FIELD(supports_all_drives, PERMISSIONS_FOR_SUPPORT_ALL_DRIVES),
              VAXO_FIELD(include_permissions_for_view, PERMISSIONS_FOR_VIEW_DESCRIPTION),
              VAXO_FIELD(include_labels, "A comma-separated list of IDs of labels to include in the labelInfo part of the response."));
};

// POST /update_file (multipart form; without a "file" part only the metadata changes).
// Made in code by the Docs Markdown import from `id` and `file` alone.
struct UpdateFileRequest : handler::BaseRequestModel {
  std::string id;
  std::optional<handler::InputFile> file;
  std::optional<bool> resumable = false;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> add_parents;
  std::optional<std::string> remove_parents;
  std::optional<bool> keep_revision_forever;
  std::optional<std::string> ocr_language;
  std::optional<bool> use_content_as_indexable_text;
  std::optional<bool> supports_all_drives;
  std::optional<std::string> include_permissions_for_view;
  std::optional<std::string> include_labels;

  VAXO_RECORD_DECL(UpdateFileRequest, handler::BaseRequestModel, "Update file request model from multipart/form-data.",
              VAXO_FIELD(id, "The ID of the file to update.").required(),
              VAXO_FIELD(file, "The file to upload. If not provided, only metadata will be updated."),
              VAXO_FIELD(resumable, "Whether to use resumable upload. Defaults to False.").default_value(false),
              VAXO_FIELD(name, "The new name for the file."),
              VAXO_FIELD(description, "The new description for the file."),
              VAXO_FIELD(add_parents, "A comma-separated list of parent IDs to add."),
              VAXO_FIELD(remove_parents, "A comma-separated list of parent IDs to remove."),
              VAXO_FIELD(keep_revision_forever, KEEP_REVISION_FOREVER_DESCRIPTION),
              VAXO_FIELD(ocr_language, OCR_LANGUAGE_DESCRIPTION),
              VAXO_FIELD(use_content_as_indexable_text, "Indicates whether to use the content of the file as indexable text."),
              VAXO_FIELD(supports_all_drives, PERMISSIONS_FOR_SUPPORT_ALL_DRIVES),
              VAXO_FIELD(include_permissions_for_view, PERMISSIONS_FOR_VIEW_DESCRIPTION),
              VAXO_FIELD(include_labels, PERMISSIONS_FOR_INCLUDE_LABELS));
};

// POST /update_folder.
struct UpdateFolderRequest : handler::BaseRequestModel {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> add_parents;
  std::optional<std::string> remove_parents;
  std::optional<bool> supports_all_drives;
  std::optional<std::string> include_permissions_for_view;
  std::optional<std::string> include_labels;

  VAXO_RECORD_DECL(UpdateFolderRequest, handler::BaseRequestModel, "Update folder request model.",
              VAXO_FIELD(id, "The ID of the folder to update.").required(),
              VAXO_FIELD(name, "The new name for the folder."),
              VAXO_FIELD(description, "The new description for the folder."),
              VAXO_FIELD(add_parents, "A comma-separated list of parent IDs to add."),
              VAXO_FIELD(remove_parents, "A comma-separated list of parent IDs to remove."),
              VAXO_FIELD(supports_all_drives, PERMISSIONS_FOR_SUPPORT_ALL_DRIVES),
              VAXO_FIELD(include_permissions_for_view, PERMISSIONS_FOR_VIEW_DESCRIPTION),
              VAXO_FIELD(include_labels, PERMISSIONS_FOR_INCLUDE_LABELS));
};

// POST /delete_file. A plain record: its answer is never narrowed by response_fields or
// response_filters (undeclared keys, ignored).
struct DeleteFileRequest : vaxo_model::Record {
  std::string id;
  std::optional<bool> supports_all_drives;

  VAXO_RECORD_DECL(DeleteFileRequest, vaxo_model::Record, "Delete file request model.",
              VAXO_FIELD(id, "The ID of the file to delete.").required(),
              VAXO_FIELD(supports_all_drives, PERMISSIONS_FOR_SUPPORT_ALL_DRIVES));
};

// POST /copy_file.
struct CopyFileRequest : handler::BaseRequestModel {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> parent_folder_id;
  std::optional<bool> keep_revision_forever;
  std::optional<bool> ignore_default_visibility;
  std::optional<std::string> ocr_language;
  std::optional<bool> supports_all_drives;
  std::optional<std::string> include_permissions_for_view;
  std::optional<std::string> include_labels;

  VAXO_RECORD_DECL(CopyFileRequest, handler::BaseRequestModel, "Copy file request model.",
              VAXO_FIELD(id, "The ID of the file to copy.").required(),
              VAXO_FIELD(name, "The name of the new file that will be created as a result of the copy operation."),
              VAXO_FIELD(description, "The description of the new file that will be copied from the source file."),
              VAXO_FIELD(parent_folder_id, "The ID of the parent folder that will be copied from the source file."),
              VAXO_FIELD(keep_revision_forever, KEEP_REVISION_FOREVER_DESCRIPTION),
              VAXO_FIELD(ignore_default_visibility,
                         "Indicates whether to ignore the domain's default visibility settings for the created file.             "
        "Domain administrators can choose to make all uploaded files visible to the domain by default;             "
        "this parameter bypasses that behavior for the request.             "
        "Permissions are still inherited from parent folders."),
              VAXO_FIELD(ocr_language, OCR_LANGUAGE_DESCRIPTION),
              VAXO_FIELD(supports_all_drives, PERMISSIONS_FOR_SUPPORT_ALL_DRIVES),
              VAXO_FIELD(include_permissions_for_view, PERMISSIONS_FOR_VIEW_DESCRIPTION),
              VAXO_FIELD(include_labels, PERMISSIONS_FOR_INCLUDE_LABELS));
};

// POST /summarize_folder_files_by_type.
struct GetFolderTotalFileByTypeSummaryRequest : handler::BaseRequestModel {
  std::string folder_id;
  std::optional<std::vector<std::string>> callback_urls;
  std::optional<bool> waiting;

  VAXO_RECORD_DECL(GetFolderTotalFileByTypeSummaryRequest, handler::BaseRequestModel,
              "Get total file by type summary request model.",
              VAXO_FIELD(folder_id, "The ID of the folder to get the summary for.").required(),
              VAXO_FIELD(callback_urls, "Optional list of URLs to be called back upon completion.")
                  .max_items(vaxo_server_plugins::utils::kMaxCallbackUrls)
                  .validator([](std::optional<std::vector<std::string>>& urls) {
                    if (urls) vaxo_server_plugins::utils::validate_callback_urls(*urls);
                  }),
              VAXO_FIELD(waiting, "Waiting mode. If True, wait for completion and return actual data (sync mode). If False or None, process in background and return immediately (background mode)."));
};

// POST /summarize_total_files_by_type.
struct GetAllFilesTotalByTypeSummaryRequest : handler::BaseRequestModel {
  std::optional<bool> waiting;

  VAXO_RECORD_DECL(GetAllFilesTotalByTypeSummaryRequest, handler::BaseRequestModel,
              "Get all files total by type summary request model.",
              VAXO_FIELD(waiting, "Waiting mode. If True, wait for completion and return actual data (sync mode). If False or None, process in background and return immediately (background mode)."));
};

}  // namespace vaxo_server_plugins::google_drive::requests
