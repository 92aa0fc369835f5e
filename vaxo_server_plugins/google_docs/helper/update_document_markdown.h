#pragma once
// "/update_document_markdown": replaces a Google document's whole content with Markdown.
//
// The Markdown is normalised and converted to a .docx by pandoc in a private temporary folder,
// in one run of the limited child-process runner (vaxo_core/child_process.h: under
// VAXO_CONVERT_MEMORY_BYTES plus 768 bytes per byte of Markdown, pandoc's heap bounded within
// it, and VAXO_CONVERT_TIMEOUT_SECONDS plus 60 s per MB, what pandoc needs for a large document)
// with "--standalone" and a Lua filter of ours: raw "{=format}" blocks are read as code, no raw
// block or inline is kept, and every image becomes its alternative text (so the caller's
// Markdown never makes the server read a local file or fetch a URL, nor writes raw OpenXML).
// The run writes only the file, so no output cap applies. Its memory is reserved from the
// process's conversion budget first (vaxo_core/memory_budget.h: a Markdown text needing more
// than the whole budget is refused before pandoc starts), and its time limit takes the place of
// the route's while it runs. The file is then cleaned (1-inch page margins, uniform
// thin borders on the body's tables, hyperlinks rebuilt from the Markdown's own links, bookmarks
// removed; markdown/cleaning.h, markdown/links.h; these passes stop at the thread's soft time
// limit, the route's), and uploaded over the document through Drive's
// files.update, which makes it the document's new content. The folder is removed before the
// import returns or fails; a run that fails or passes a limit fails the import and nothing is
// uploaded.
#include <string>
#include <string_view>

#include "vaxo_core/json.h"
#include "vaxo_server_plugins/google_docs/requests/documents.h"

namespace vaxo_core {
class ConfigService;
}
namespace vaxo_server_plugins::google_drive::services {
class GoogleDriveFileService;
}

namespace vaxo_server_plugins::google_docs::helper {

// Drive's answer to the upload (the updated file's resource, every field). Throws
// vaxo_core::MemoryLimitExceeded (413) when the Markdown needs more memory than the whole budget
// or pandoc runs out of the memory the text's size allows, vaxo_core::MemoryBudgetBusy (503)
// when the budget has no room within its wait, vaxo_core::ValueError (400, "Markdown conversion
// failed: pandoc ...") when pandoc exits with a status other than 0, crashes or passes its time
// limit, vaxo_core::ServiceUnavailableError (503) when someone else stops it (SIGKILL, SIGTERM,
// SIGINT, SIGHUP), std::runtime_error naming any other failed conversion step,
// std::system_error when pandoc cannot be started or the folder cannot be made, and Drive's
// errors from the upload.
// `config` gives the runner's limits (the environment's settings when null).
vaxo_core::Json update_document_markdown(const requests::UpdateDocumentMarkdownRequest& request,
                                         const google_drive::services::GoogleDriveFileService& drive_service,
                                         const vaxo_core::ConfigService* config = nullptr);

// The cleaned .docx of `markdown_content`, as uploaded. Throws as update_document_markdown
// does before the upload.
std::string _convert_markdown_to_docx(std::string_view markdown_content, const vaxo_core::ConfigService* config);

// The text pandoc converts: cut at every backslash-"n" pair (not at newlines), each piece
// trimmed of Unicode white space and followed by an empty line unless it is a table row ("|"
// at both ends), the pieces joined by newlines; then a line holding "* " and text gets an empty
// line after it when the next line is an indented "* " item.
std::string _normalize_whitespace(std::string_view content);

}  // namespace vaxo_server_plugins::google_docs::helper
