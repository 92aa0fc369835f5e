#include "vaxo_server_plugins/google_docs/helper/copy_content/copy_reader.h"

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>
#include <vector>

#include "vaxo_core/exceptions.h"
#include "vaxo_server_plugins/common/dict.h"
#include "vaxo_server_plugins/google_docs/helper/copy_content/paste_writer.h"
#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/structural_element/bullet_group_paragraph.h"
#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/structural_element/paragraph.h"
#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/structural_element/table.h"

namespace vaxo_server_plugins::google_docs::helper::copy_content {
namespace {

using vaxo_core::Json;
using requests::CreateFootnote;
using requests::InsertInlineImage;
using requests::InsertPageBreak;
using requests::InsertText;
using requests::UpdateTextStyle;
using requests::paragraph_element::ParagraphElement;
using requests::paragraph_element::ParagraphElementType;
using requests::structural_element::BulletGroupEntry;
using requests::structural_element::BulletGroupParagraph;
using requests::structural_element::Paragraph;
using requests::structural_element::StructuralElementList;
using requests::structural_element::Table;
using requests::structural_element::TableContents;

const Json& empty_object() {
  static const Json value = Json::object();
  return value;
}

const Json& member_or(const Json& object, std::string_view key, const Json& fallback) {
  auto found = object.find(key);
  return found == object.end() ? fallback : *found;
}

std::int64_t number_or_zero(const Json& object, std::string_view key) {
  auto found = object.find(key);
  return found == object.end() ? 0 : found->get<std::int64_t>();
}

// Linked text: the link, the underline and the blue always win over the template.
Json link_style(const std::string& url) {
  return Json{{"link", {{"url", url}}},
              {"underline", true},
              {"foregroundColor", {{"color", {{"rgbColor", {{"red", 0}, {"green", 0}, {"blue", 1}}}}}}}};
}

ParagraphElement styled(ParagraphElementType element, const Json& own_style, const Json& template_text_style) {
  const std::int64_t length = std::visit([](const auto& request) { return request.length(); }, element);
  return ParagraphElement(std::move(element),
                          UpdateTextStyle(common::combine_dict_recursive(own_style, template_text_style), length));
}

ParagraphElement create_linked_text_requests(std::string title, const std::string& url, const Json& template_text_style) {
  return styled(InsertText(std::move(title)), link_style(url), template_text_style);
}

// What one structural element of a content list gives: a paragraph (with its bullet) or a
// table, or nothing.
struct ContentResult {
  std::optional<Paragraph> paragraph;
  std::unique_ptr<Table> table;
  std::optional<std::string> list_id;
  std::int64_t nesting_level = 0;
};

class Walk {
 public:
  Walk(const DocumentCopyReader& reader, const DocumentResources& resources) : reader_(reader), resources_(resources) {}

  StructuralElementList process_body(const Json& body, const CopyIndex& copy_index) const {
    StructuralElementList body_structure;
    auto content = body.find("content");
    if (content == body.end()) return body_structure;
    std::vector<BulletGroupEntry> group;
    std::optional<std::string> current_bullet_id;
    auto close_group = [&] {
      std::optional<std::string> preset;
      if (current_bullet_id) {
        if (const Json* found = resources_.list_bullet_format(*current_bullet_id)) preset = found->get<std::string>();
      }
      body_structure.push_back(std::make_unique<BulletGroupParagraph>(std::move(group), std::move(preset)));
      group = {};
    };
    for (const Json& element : *content) {
      const auto [start, end] = get_start_and_end_index(element);
      if (end <= copy_index.start_index) continue;
      if (copy_index.has_end() && start >= *copy_index.end_index) break;
      ContentResult result = process_content(element, copy_index);
      if (!result.paragraph && !result.table) continue;
      if (result.list_id != current_bullet_id && !group.empty()) close_group();
      if (!result.list_id) {
        if (result.table) {
          body_structure.push_back(std::move(result.table));
        } else {
          body_structure.push_back(std::make_unique<Paragraph>(std::move(*result.paragraph)));
        }
      } else {
        group.emplace_back(std::move(*result.paragraph), result.nesting_level);
      }
      current_bullet_id = std::move(result.list_id);
    }
    if (!group.empty()) close_group();
    return body_structure;
  }

 private:
  ContentResult process_content(const Json& content, const CopyIndex& copy_index) const {
    if (auto paragraph = content.find("paragraph"); paragraph != content.end()) {
      return process_paragraph(*paragraph, copy_index);
    }
    if (auto table = content.find("table"); table != content.end()) {
      const auto [start, end] = get_start_and_end_index(content);
      // A table that the range cuts at either end is not copied at all.
      if (copy_index.start_index > start || (copy_index.has_end() && *copy_index.end_index < end)) return {};
      ContentResult result;
      result.table = process_table(*table, copy_index);
      return result;
    }
    return {};  // section break, table of contents
  }

  ContentResult process_paragraph(const Json& paragraph, const CopyIndex& copy_index) const {
    const Json& paragraph_style = member_or(paragraph, "paragraphStyle", empty_object());
    const Json* template_style = &empty_object();
    if (auto name = paragraph_style.find("namedStyleType"); name != paragraph_style.end() && name->is_string()) {
      const Json* named = resources_.style(name->get_ref<const std::string&>());
      template_style = named != nullptr ? named : &empty_object();
    }
    const Json& template_text_style = member_or(*template_style, "text_style", empty_object());
    const Json& template_paragraph_style = member_or(*template_style, "paragraph_style", empty_object());

    std::vector<ParagraphElement> elements =
        process_paragraph_elements(paragraph.at("elements"), template_text_style, copy_index);
    if (elements.empty()) return {};
    ContentResult result;
    result.paragraph.emplace(std::move(elements), common::combine_dict_recursive(paragraph_style, template_paragraph_style));
    if (auto bullet = paragraph.find("bullet"); bullet != paragraph.end()) {
      result.list_id = bullet->at("listId").get<std::string>();
      result.nesting_level = number_or_zero(*bullet, "nestingLevel");
    }
    return result;
  }

  std::unique_ptr<Table> process_table(const Json& table, const CopyIndex& copy_index) const {
    const Json& table_style = member_or(table, "tableStyle", empty_object());
    static const Json kNoColumns = Json::array();
    const Json& column_properties = member_or(table_style, "tableColumnProperties", kNoColumns);
    TableContents rows;
    for (const Json& row : table.at("tableRows")) {
      std::vector<StructuralElementList> cells;
      for (const Json& cell : row.at("tableCells")) {
        // The cell's last newline stays: the new table's cell already ends with one.
        StructuralElementList cell_data =
            process_body(cell, CopyIndex(copy_index.start_index, number_or_zero(cell, "endIndex") - 1));
        remove_page_break_befores_from_update_paragraph_style(cell_data);
        cells.push_back(std::move(cell_data));
      }
      rows.push_back(std::move(cells));
    }
    return std::make_unique<Table>(number_or_zero(table, "rows"), number_or_zero(table, "columns"), column_properties,
                                   std::move(rows));
  }

  std::vector<ParagraphElement> process_paragraph_elements(const Json& elements, const Json& template_text_style,
                                                           const CopyIndex& copy_index) const {
    std::vector<ParagraphElement> paragraph_elements;
    paragraph_elements.reserve(elements.size());
    for (const Json& element : elements) {
      const auto [start, end] = get_start_and_end_index(element);
      if (end <= copy_index.start_index) continue;
      if (copy_index.has_end() && start >= *copy_index.end_index) break;
      const auto [offset, length] = calculate_offset_start_index_and_length(start, end, copy_index);
      if (auto result = reader_.process_element(element, template_text_style, offset, length, resources_)) {
        paragraph_elements.push_back(std::move(*result));
      }
    }
    return paragraph_elements;
  }

  const DocumentCopyReader& reader_;
  const DocumentResources& resources_;
};

std::optional<ParagraphElement> create_element(std::string_view kind, const Json& value,
                                               const Json& template_text_style, std::int64_t offset_start_index,
                                               std::int64_t content_length, const DocumentResources& resources,
                                               const DocumentCopyReader& reader) {
  if (kind == "textRun") {
    const auto& content = value.at("content").get_ref<const std::string&>();
    std::string text = requests::utf16_slice(content, offset_start_index, content_length);
    // A range inside one surrogate pair cuts no whole character: nothing to insert or style.
    if (text.empty()) return std::nullopt;
    return styled(InsertText(std::move(text)), value.at("textStyle"), template_text_style);
  }
  if (kind == "richLink") {
    const Json& properties = value.at("richLinkProperties");
    return create_linked_text_requests(properties.at("title").get<std::string>(),
                                       properties.at("uri").get<std::string>(), template_text_style);
  }
  if (kind == "person") {
    const Json& properties = value.at("personProperties");
    const std::string email = properties.at("email").get<std::string>();
    // A person chip without a name shows its e-mail address.
    auto name = properties.find("name");
    return create_linked_text_requests(name == properties.end() ? email : name->get<std::string>(), "mailto:" + email,
                                       template_text_style);
  }
  if (kind == "pageBreak") {
    return styled(InsertPageBreak(), value.at("textStyle"), template_text_style);
  }
  if (kind == "inlineObjectElement") {
    const Json& own_style = value.at("textStyle");
    const Json* image = resources.inline_image(value.at("inlineObjectId").get<std::string>());
    // Drawings, charts and other objects that are not images are left out.
    if (image == nullptr) return std::nullopt;
    return styled(InsertInlineImage(image->at("uri").get<std::string>(), image->at("size")), own_style,
                  template_text_style);
  }
  // "footnoteReference": the footnote's whole body, read now like a document body.
  const Json& own_style = value.at("textStyle");
  const std::string id = value.at("footnoteId").get<std::string>();
  const Json* found = resources.footnote(id);
  const Json& footnote = found != nullptr ? *found : resources.footnotes.at(id);  // (which throws)
  auto contents = std::make_shared<StructuralElementList>(reader.process_body(footnote, CopyIndex(), resources));
  remove_page_break_befores_from_update_paragraph_style(*contents);
  return styled(CreateFootnote(std::move(contents)), own_style, template_text_style);
}

void remove_page_break_before(Paragraph& paragraph) {
  if (paragraph.style) paragraph.style->style.erase("pageBreakBefore");
}

}  // namespace

CopyIndex::CopyIndex(std::optional<std::int64_t> start, std::optional<std::int64_t> end)
    : start_index(start.value_or(1)), end_index(end) {
  if (end_index && start_index >= *end_index) {
    throw vaxo_core::ValueError("start_index must be less than end_index");
  }
}

std::pair<std::int64_t, std::int64_t> calculate_offset_start_index_and_length(std::int64_t element_start_index,
                                                                              std::int64_t element_end_index,
                                                                              const CopyIndex& copy_index) {
  const std::int64_t offset = std::max<std::int64_t>(copy_index.start_index - element_start_index, 0);
  std::int64_t length = element_end_index - element_start_index;
  if (copy_index.has_end()) length -= std::max<std::int64_t>(element_end_index - *copy_index.end_index, 0);
  return {offset, length - offset};
}

std::pair<DocumentCopyReader::StructuralElementList, DocumentResources> DocumentCopyReader::read(
    const Json& document_data, const CopyIndex& copy_index) const {
  DocumentResources resources = get_document_resources(document_data);
  StructuralElementList elements = process_body(member_or(document_data, "body", empty_object()), copy_index, resources);
  return {std::move(elements), std::move(resources)};
}

DocumentCopyReader::StructuralElementList DocumentCopyReader::process_body(
    const Json& body, const CopyIndex& copy_index, const DocumentResources& document_resources) const {
  return Walk(*this, document_resources).process_body(body, copy_index);
}

std::optional<ParagraphElement> DocumentCopyReader::process_element(const Json& element,
                                                                    const Json& template_text_style,
                                                                    std::int64_t offset_start_index,
                                                                    std::int64_t content_length,
                                                                    const DocumentResources& document_resources) const {
  // Tested in this order; when an element holds several kinds, the last one decides.
  static constexpr std::array<std::string_view, 6> kKinds{"textRun",     "richLink",           "person",
                                                          "pageBreak",   "inlineObjectElement", "footnoteReference"};
  std::optional<ParagraphElement> result;
  for (std::string_view kind : kKinds) {
    auto value = element.find(kind);
    if (value == element.end()) continue;
    result = create_element(kind, *value, template_text_style, offset_start_index, content_length, document_resources,
                            *this);
  }
  return result;
}

void remove_page_break_befores_from_update_paragraph_style(StructuralElementList& structural_elements) {
  for (auto& element : structural_elements) {
    if (auto* paragraph = dynamic_cast<Paragraph*>(element.get())) {
      remove_page_break_before(*paragraph);
    } else if (auto* group = dynamic_cast<BulletGroupParagraph*>(element.get())) {
      for (auto& entry : group->elements) remove_page_break_before(entry.first);
    } else if (auto* table = dynamic_cast<Table*>(element.get())) {
      for (auto& row : table->contents) {
        for (auto& cell : row) remove_page_break_befores_from_update_paragraph_style(cell);
      }
    }
  }
}

}  // namespace vaxo_server_plugins::google_docs::helper::copy_content
