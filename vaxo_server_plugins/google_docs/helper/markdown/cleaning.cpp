#include "vaxo_server_plugins/google_docs/helper/markdown/cleaning.h"

#include <string_view>
#include <unordered_map>
#include <vector>

namespace vaxo_server_plugins::google_docs::helper::markdown {

namespace {

// Children of w:sectPr that the schema (ECMA-376 Part 1, CT_SectPr) puts after w:pgMar.
const std::vector<std::string_view> kAfterPageMargins = {
    "paperSrc", "pgBorders", "lnNumType", "pgNumType", "cols",    "formProt",         "vAlign",
    "noEndnote", "titlePg",  "textDirection", "bidi",   "rtlGutter", "docGrid", "printerSettings", "sectPrChange"};

// Children of w:tblPr that the schema (CT_TblPr) puts after w:tblBorders.
const std::vector<std::string_view> kAfterTableBorders = {"shd",        "tblLayout",      "tblCellMar",  "tblLook",
                                                          "tblCaption", "tblDescription", "tblPrChange"};

const char* const kBorderSides[] = {"top", "left", "bottom", "right", "insideH", "insideV"};

}  // namespace

void _adjust_document_margins(DocxPackage& docx_doc) {
  for (xmlNodePtr section : docx_doc.xpath("/w:document/w:body/w:p/w:pPr/w:sectPr | /w:document/w:body/w:sectPr")) {
    xmlNodePtr margins = w_child_in_order(section, "pgMar", kAfterPageMargins);
    for (const char* side : {"top", "bottom", "left", "right"}) set_w_attribute(margins, side, kPageMarginTwips);
  }
}

void _fix_table_borders(DocxPackage& docx_doc) {
  for (xmlNodePtr table : docx_doc.xpath("/w:document/w:body/w:tbl")) {
    xmlNodePtr properties = first_w_child(table, "tblPr");
    if (properties == nullptr) {
      properties = new_w_element(docx_doc.document(), "tblPr");
      if (table->children != nullptr) {
        xmlAddPrevSibling(table->children, properties);
      } else {
        xmlAddChild(table, properties);
      }
    }
    if (xmlNodePtr old = first_w_child(properties, "tblBorders")) remove_node(old);
    xmlNodePtr borders = new_w_element(docx_doc.document(), "tblBorders");
    for (const char* side : kBorderSides) {
      xmlNodePtr border = new_w_element(docx_doc.document(), side);
      set_w_attribute(border, "val", "single");
      set_w_attribute(border, "sz", "4");
      set_w_attribute(border, "space", "0");
      set_w_attribute(border, "color", "auto");
      xmlAddChild(borders, border);
    }
    insert_in_order(properties, borders, kAfterTableBorders);
  }
}

void _remove_all_bookmarks(DocxPackage& document) {
  const std::vector<xmlNodePtr> starts = document.xpath("//w:bookmarkStart");
  std::unordered_multimap<std::string, xmlNodePtr> ends;
  for (xmlNodePtr end : document.xpath("//w:bookmarkEnd")) ends.emplace(w_attribute(end, "id"), end);
  for (xmlNodePtr start : starts) {
    const std::string id = w_attribute(start, "id");
    remove_node(start);
    auto [first, last] = ends.equal_range(id);
    for (auto it = first; it != last; ++it) remove_node(it->second);
    ends.erase(id);
  }
}

}  // namespace vaxo_server_plugins::google_docs::helper::markdown
