#pragma once
// "/summarize_comments": how a Google document's comment threads stand, for the caller.
//
// A thread is one top-level comment with its replies. The summary:
//   {"all_comments": {"resolved": n, "unresolved": n},       every thread, by its "resolved"
//    "for_you_comments": {"resolved": n, "unresolved": n},   threads whose comment or a reply
//                                                            holds "@" + the caller's e-mail
//    "summarized_contributors": {
//      "by_email": [{"email": address, "count": threads}, ...],   authors without an address
//      "by_name": [{"name": display name, "count": threads}, ...]}}   count as "Hidden"
// Contributors stand in the order they were first seen (threads in listing order); a person
// counts once per thread however often they wrote in it. The mention test is case-sensitive.
#include <string_view>

#include "vaxo_core/json.h"
#include "vaxo_server_plugins/google_docs/requests/comments.h"

namespace vaxo_server_plugins::google::services {
class GoogleUserInfoService;
}
namespace vaxo_server_plugins::google_drive::services {
class GoogleDriveCommentsService;
class GoogleDriveFileService;
}  // namespace vaxo_server_plugins::google_drive::services

namespace vaxo_server_plugins::google_docs::helper {

inline constexpr const char* kUnsupportedFileTypeMessage = "Unsupported file type. Only Google Docs files are supported.";
inline constexpr const char* kMissingRequesterEmailMessage =
    "Google's user information carries no e-mail address, so the comments addressed to the caller cannot be "
    "counted";
// Comments asked for per page.
inline constexpr int kSummaryPageSize = 100;

// One files.get of the document (its type must be a Google document or a .docx), one userinfo
// request, then every comments.list page ({"fileId", "pageSize": 100, "fields": "*"}), each
// asked only once the one before is counted. Throws std::invalid_argument
// (kUnsupportedFileTypeMessage) for another file type or an answer without "mimeType", before
// anything else is asked; vaxo_core::VaxoException 502 (kMissingRequesterEmailMessage) when
// the user information has no text "email"; nlohmann's out_of_range error (500) for a comment
// or reply without "author" or an author without "displayName"; Google's errors unchanged; google::GoogleApiError
// 502 when Drive answers the page token it was asked with (the walk would not end). No partial
// summary is ever answered.
vaxo_core::Json summarize_comment(const requests::SummarizeCommentsRequest& request,
                                  const google_drive::services::GoogleDriveCommentsService& comment_service,
                                  const google_drive::services::GoogleDriveFileService& file_service,
                                  const google::services::GoogleUserInfoService& user_info_service);

// Whether "@" + `email` occurs in `comment_content` (exact text).
bool _is_mentioned_email_inside_the_comment_content(std::string_view email, std::string_view comment_content);

}  // namespace vaxo_server_plugins::google_docs::helper
