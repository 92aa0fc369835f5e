/*
 * Pairs an insertion with its text style and lets callers use the insertion through the common
 * request interface, whichever kind the variant holds.
 */
#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/paragraph_element/paragraph_element.h"

#include <utility>

namespace vaxo_server_plugins::google_docs::helper::copy_content::requests::paragraph_element {

ParagraphElement::ParagraphElement(ParagraphElementType element, UpdateTextStyle style)
    : element(std::move(element)), style(std::move(style)) {}

const BatchUpdateRequest& ParagraphElement::get_element() const {
  // The explicit return type gives all alternatives one type and avoids a copy; the reference
  // points into `element`.
  return std::visit([](const auto& request) -> const BatchUpdateRequest& { return request; }, element);
}

}  // namespace vaxo_server_plugins::google_docs::helper::copy_content::requests::paragraph_element
