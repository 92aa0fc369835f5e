#pragma once
// A body paragraph of the converted document as the link pass reads and rebuilds it.
#include <libxml/tree.h>

#include <string>
#include <string_view>
#include <vector>

#include "vaxo_server_plugins/google_docs/helper/markdown/docx_package.h"

namespace vaxo_server_plugins::google_docs::helper::markdown {

// The w:r elements directly in the paragraph (runs inside a w:hyperlink are not among them).
std::vector<xmlNodePtr> direct_runs(xmlNodePtr paragraph);
// A run's text: w:t as written, tabs as "\t", breaks as "\n", non-breaking hyphens as "-".
std::string run_text(xmlNodePtr run);
// The text of the paragraph's direct runs and of its w:hyperlink elements, in order.
std::string paragraph_text(xmlNodePtr paragraph);
// Removes every child but the paragraph properties (w:pPr).
void clear_paragraph(xmlNodePtr paragraph);
// Appends a run without properties holding `text`; tabs become w:tab and line breaks w:br; a
// piece of text with a blank at either end keeps it (xml:space="preserve").
void add_plain_run(xmlNodePtr paragraph, std::string_view text);

}  // namespace vaxo_server_plugins::google_docs::helper::markdown
