#pragma once
// Our own reader of PowerPoint (Office Open XML) presentations, built on libzip and pugixml, as
// pandoc reads no presentations. It runs in a child process (`vaxo internal pptx-to-markdown`,
// under the conversion limits), never in the server itself.
//
// The Markdown it writes, slide after slide in the order of the presentation's slide list
// (ppt/presentation.xml through its relationships, not the part names):
//   ## <slide title>            (the title or centred-title placeholder; "## Slide N" without one)
//   <paragraph>                 (each other text paragraph, blank line between; list levels as
//                                "- " items indented two blanks per level when the paragraph is
//                                bulleted)
//   | a | b |                   (tables as pipe tables, the first row as the header; "|" in a
//   |---|---|                    cell is escaped, line breaks inside a cell become blanks)
//   > Notes: <text>             (the slide's speaker notes, when it has any)
// Slides are separated by a blank line. A slide part the list names again is not read again.
#include <string>

namespace vaxo_server_plugins::google_drive::services::markdown_converters::converters::converter_library {

// The Markdown of the presentation in `bytes`. Throws std::runtime_error when the bytes are not
// a readable presentation ("Not a PowerPoint presentation: <reason>").
std::string pptx_to_markdown(const std::string& bytes);

// The internal command: reads the presentation from standard input, writes its Markdown to
// standard output. Returns the exit status: 0; vaxo_core::kOutOfMemoryExitStatus (3) when an
// allocation failed, which its runner reads as running out of its memory limit; or 1 after
// writing the error to standard error.
int run_pptx_to_markdown_command();

}  // namespace vaxo_server_plugins::google_drive::services::markdown_converters::converters::converter_library
