#pragma once
// A .docx package opened for the Markdown import's cleaning passes: its main document part
// (word/document.xml) and that part's relationships (word/_rels/document.xml.rels) as libxml2
// documents, with the WordprocessingML helpers the passes share.
//
//   DocxPackage docx = DocxPackage::open("temp.docx");
//   for (xmlNodePtr p : docx.xpath("/w:document/w:body/w:p")) ...
//   docx.save_as("temp.docx", "cleaned.docx");   // the two parts rewritten, every other entry as it was
//
// Parsing refuses DTDs' entity expansion and network access; a part that is not well-formed
// XML, or a package without the main part, throws std::runtime_error.
#include <libxml/tree.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vaxo_server_plugins::google_docs::helper::markdown {

inline constexpr const char* kWordprocessingNamespace = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
inline constexpr const char* kRelationshipsNamespace =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
inline constexpr const char* kPackageRelationshipsNamespace =
    "http://schemas.openxmlformats.org/package/2006/relationships";
inline constexpr const char* kHyperlinkRelationshipType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink";
inline constexpr const char* kDocumentPartName = "word/document.xml";
inline constexpr const char* kDocumentRelationshipsPartName = "word/_rels/document.xml.rels";

struct XmlDocDeleter {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using XmlDocPtr = std::unique_ptr<xmlDoc, XmlDocDeleter>;

class DocxPackage {
 public:
  // Reads the two parts of the package at `path`. A package without relationships for the
  // main part gets an empty relationship list.
  static DocxPackage open(const std::filesystem::path& path);

  xmlDocPtr document() const { return document_.get(); }
  xmlNodePtr document_root() const { return xmlDocGetRootElement(document_.get()); }

  // The nodes `expression` selects below `context` (the document root when null), with the
  // prefixes "w" and "r" bound. Throws std::runtime_error for an expression libxml2 refuses.
  std::vector<xmlNodePtr> xpath(const char* expression, xmlNodePtr context = nullptr) const;

  // A new relationship of the main part to the external `target` of relationship `type`;
  // answers its id ("rId" and a number no relationship of the part uses yet).
  std::string add_external_relationship(std::string_view type, std::string_view target);

  // Writes the package: a copy of `source` (the file this package was opened from) at `path`
  // with the main part and its relationships replaced, every other entry copied as it is.
  void save_as(const std::filesystem::path& source, const std::filesystem::path& path) const;

 private:
  XmlDocPtr document_;
  XmlDocPtr relationships_;
  long long next_relationship_number_ = 1;
};

// ---- WordprocessingML elements -------------------------------------------------------------
// `text` as libxml2 character text.
inline const xmlChar* xml(const char* text) { return reinterpret_cast<const xmlChar*>(text); }
// A new element "w:<name>" (main namespace) not yet placed in the tree.
xmlNodePtr new_w_element(xmlDocPtr doc, const char* name);
// Sets the attribute "w:<name>" of `element`.
void set_w_attribute(xmlNodePtr element, const char* name, std::string_view value);
// The value of the attribute "w:<name>", "" when absent.
std::string w_attribute(xmlNodePtr element, const char* name);
// Whether `node` is the element "w:<name>".
bool is_w_element(xmlNodePtr node, const char* name);
// The first child element "w:<name>" of `parent`, or null.
xmlNodePtr first_w_child(xmlNodePtr parent, const char* name);
// The child element "w:<name>" of `parent`, made when missing and placed before the first
// child whose local name is in `after` (the names the schema puts behind it), else last.
xmlNodePtr w_child_in_order(xmlNodePtr parent, const char* name, const std::vector<std::string_view>& after);
// Inserts `element` into `parent` before the first child element whose local name is in
// `after`, else as the last child; answers `element`.
xmlNodePtr insert_in_order(xmlNodePtr parent, xmlNodePtr element, const std::vector<std::string_view>& after);
// Removes `node` from its parent (when it has one) and frees it.
void remove_node(xmlNodePtr node);

}  // namespace vaxo_server_plugins::google_docs::helper::markdown
