#pragma once
// The link pass of the Markdown import: the links written in the Markdown become real
// external hyperlinks of the converted document's body paragraphs, matched to the paragraphs
// by their text (the converter's own hyperlink elements are not read).
//
// Links are collected from the raw Markdown by three patterns (code spans and images
// included): Markdown links [text](http(s)://... or www....), then anchors
// <a href="url">text</a>; a paragraph's own URL is the first http(s)://\S+ or www.\S+ of its
// text, else the URL of the link whose display text is the paragraph's whole text. A display
// text with several URLs gives them, in Markdown order, to the paragraphs that consist of it,
// one each; once they are used up, later paragraphs keep getting the last one.
//
// Per body paragraph (tables, headers and footers are not visited):
//   - standalone: a paragraph without runs of its own whose text is a link's display text
//     becomes that one hyperlink (its paragraph properties kept);
//   - embedded: a paragraph with runs whose text stands on a Markdown line holding links is
//     rebuilt as plain runs and hyperlinks to its first URL (each display text's first
//     occurrence; character formatting dropped; a link starting inside one already placed is
//     skipped);
//   - otherwise its runs that hold a hyperlink are coloured blue and underlined.
// A hyperlink is w:hyperlink r:id=<new external relationship to the URL as written> around one
// run coloured 0000FF, underlined single, with the display text.
//
// The pass is linear in practice (link_index.h): the Markdown's lines are indexed once by the
// links they hold, and a paragraph tries only the lines holding a link whose display text it
// holds. It checks the thread's soft time limit (the route's) as it goes, so a document shaped
// to defeat the indexes ends at that limit (SoftTimeLimitExceeded) instead of holding a thread.
#include <string>
#include <string_view>
#include <vector>

#include "vaxo_server_plugins/google_docs/helper/markdown/docx_package.h"

namespace vaxo_server_plugins::google_docs::helper::markdown {

// One link of the Markdown: its whole text (the key) and what it shows and targets.
struct LinkPattern {
  std::string key;
  std::string display_text;
  std::string url;
};

// The link-pattern map: each whole link text once, at its first occurrence; Markdown links
// first, then anchors, each in order of appearance.
using LinkPatterns = std::vector<LinkPattern>;

LinkPatterns _extract_link_patterns(std::string_view markdown_content);

// The paragraph pass above, over the body's paragraphs in order.
void _process_paragraphs(DocxPackage& docx_doc, const LinkPatterns& link_patterns, std::string_view markdown_content);

// The first http(s)://\S+ or www.\S+ of `paragraph_text`, "" when none.
std::string _extract_url_from_text(std::string_view paragraph_text);

}  // namespace vaxo_server_plugins::google_docs::helper::markdown
