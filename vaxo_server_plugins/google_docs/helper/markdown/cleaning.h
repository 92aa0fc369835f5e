#pragma once
// The layout passes of the Markdown import over the converted document's main part.
#include "vaxo_server_plugins/google_docs/helper/markdown/docx_package.h"

namespace vaxo_server_plugins::google_docs::helper::markdown {

// Page margins of 1 inch.
inline constexpr const char* kPageMarginTwips = "1440";

// Every section (the sectPr of each body paragraph ending one, then the body's own) gets
// w:top, w:bottom, w:left and w:right of its w:pgMar set to 1440 (a missing w:pgMar is made
// at its schema place); header, footer and gutter distances are kept.
void _adjust_document_margins(DocxPackage& docx_doc);

// Each table directly in the body gets, in its w:tblPr (made as the first child when
// missing), one new w:tblBorders in place of the first existing one, at its schema place in
// the table properties: top, left, bottom, right, insideH, insideV, each single, size 4,
// space 0, colour auto. Nested tables keep their borders.
void _fix_table_borders(DocxPackage& docx_doc);

// Every w:bookmarkStart of the main part (in document order) is removed with every
// w:bookmarkEnd of the same w:id; an end without a start stays.
void _remove_all_bookmarks(DocxPackage& document);

}  // namespace vaxo_server_plugins::google_docs::helper::markdown
