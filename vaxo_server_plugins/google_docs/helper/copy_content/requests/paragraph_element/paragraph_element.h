#pragma once
// ParagraphElement: one inline piece of a pasted paragraph (a text run, an inline image, a page
// break or a footnote reference) as its insertion request, beside the text style it carries.
#include <variant>

#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/create_footnote.h"
#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/insert_inline_image.h"
#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/insert_page_break.h"
#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/insert_text.h"
#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/update_text_style.h"

namespace vaxo_server_plugins::google_docs::helper::copy_content::requests::paragraph_element {

// The kinds of insertion a paragraph element holds (a closed set). Recognise one with
// std::get_if (a CreateFootnote for its contents, an InsertText for its text).
using ParagraphElementType = std::variant<InsertText, InsertInlineImage, InsertPageBreak, CreateFootnote>;

// The builder keeps `style.length()` equal to the element's length, so that the text style
// covers exactly the inserted piece; the class neither tests nor derives it. The containers
// paste all insertions first and the text styles later, each at its piece's first index.
class ParagraphElement {
 public:
  ParagraphElement(ParagraphElementType element, UpdateTextStyle style);

  // The insertion request, for its length() and paste().
  const BatchUpdateRequest& get_element() const;
  const UpdateTextStyle& get_style() const { return style; }
  UpdateTextStyle& get_style() { return style; }

  ParagraphElementType element;
  UpdateTextStyle style;
};

}  // namespace vaxo_server_plugins::google_docs::helper::copy_content::requests::paragraph_element
