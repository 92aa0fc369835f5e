#include "vaxo_server_plugins/google_docs/helper/markdown/docx_package.h"

#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>
#include <zip.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <stdexcept>

namespace vaxo_server_plugins::google_docs::helper::markdown {

namespace {

std::string text_of(const xmlChar* text) { return text == nullptr ? std::string() : reinterpret_cast<const char*>(text); }

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

ZipPtr open_zip(const std::filesystem::path& path, int flags) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), flags, &error);
  if (archive == nullptr) {
    zip_error_t zip_error;
    zip_error_init_with_code(&zip_error, error);
    std::string message = "Cannot open the converted document: " + std::string(zip_error_strerror(&zip_error));
    zip_error_fini(&zip_error);
    throw std::runtime_error(message);
  }
  return ZipPtr(archive);
}

// The whole entry `name`, or nullopt when the package has none.
std::optional<std::string> read_entry(zip_t* archive, const char* name) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat(archive, name, 0, &stat) != 0) return std::nullopt;
  zip_file_t* file = zip_fopen(archive, name, 0);
  if (file == nullptr) throw std::runtime_error(std::string("Cannot read ") + name + " of the converted document");
  std::string content(static_cast<std::size_t>(stat.size), '\0');
  const zip_int64_t read = zip_fread(file, content.data(), stat.size);
  zip_fclose(file);
  if (read < 0 || static_cast<zip_uint64_t>(read) != stat.size) {
    throw std::runtime_error(std::string("Cannot read ") + name + " of the converted document");
  }
  return content;
}

XmlDocPtr parse_part(const std::string& content, const char* name) {
  // No entity substitution, no DTD loading, no network: the text is the converter's output.
  xmlDocPtr doc = xmlReadMemory(content.data(), static_cast<int>(content.size()), name, "UTF-8",
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc == nullptr || xmlDocGetRootElement(doc) == nullptr) {
    if (doc != nullptr) xmlFreeDoc(doc);
    throw std::runtime_error(std::string(name) + " of the converted document is not well-formed XML");
  }
  return XmlDocPtr(doc);
}

std::string serialize(xmlDocPtr doc) {
  xmlChar* buffer = nullptr;
  int size = 0;
  xmlDocDumpMemoryEnc(doc, &buffer, &size, "UTF-8");
  if (buffer == nullptr) throw std::runtime_error("Cannot write the cleaned document");
  std::string out(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(size));
  xmlFree(buffer);
  return out;
}

void replace_entry(zip_t* archive, const char* name, const std::string& content) {
  zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
  if (source == nullptr) throw std::runtime_error("Cannot write the cleaned document");
  const zip_int64_t index = zip_name_locate(archive, name, 0);
  const bool ok = index >= 0 ? zip_file_replace(archive, static_cast<zip_uint64_t>(index), source, 0) == 0
                             : zip_file_add(archive, name, source, 0) >= 0;
  if (!ok) {
    zip_source_free(source);
    throw std::runtime_error("Cannot write the cleaned document: " + std::string(zip_strerror(archive)));
  }
}

}  // namespace

DocxPackage DocxPackage::open(const std::filesystem::path& path) {
  ZipPtr archive = open_zip(path, ZIP_RDONLY);
  auto document = read_entry(archive.get(), kDocumentPartName);
  if (!document) throw std::runtime_error("The converted document has no word/document.xml");
  DocxPackage package;
  package.document_ = parse_part(*document, kDocumentPartName);
  auto relationships = read_entry(archive.get(), kDocumentRelationshipsPartName);
  package.relationships_ = parse_part(
      relationships.value_or("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<Relationships xmlns=\"" +
                             std::string(kPackageRelationshipsNamespace) + "\"/>"),
      kDocumentRelationshipsPartName);
  for (xmlNodePtr node = xmlDocGetRootElement(package.relationships_.get())->children; node; node = node->next) {
    if (node->type != XML_ELEMENT_NODE) continue;
    xmlChar* id = xmlGetProp(node, xml("Id"));
    const std::string value = text_of(id);
    xmlFree(id);
    long long number = 0;
    if (value.size() > 3 && value.compare(0, 3, "rId") == 0) {
      auto [end, error] = std::from_chars(value.data() + 3, value.data() + value.size(), number);
      if (error == std::errc() && end == value.data() + value.size()) {
        package.next_relationship_number_ = std::max(package.next_relationship_number_, number + 1);
      }
    }
  }
  return package;
}

std::vector<xmlNodePtr> DocxPackage::xpath(const char* expression, xmlNodePtr context) const {
  std::unique_ptr<xmlXPathContext, decltype(&xmlXPathFreeContext)> ctx(xmlXPathNewContext(document_.get()),
                                                                        xmlXPathFreeContext);
  if (!ctx) throw std::runtime_error("Cannot search the converted document");
  xmlXPathRegisterNs(ctx.get(), xml("w"), xml(kWordprocessingNamespace));
  xmlXPathRegisterNs(ctx.get(), xml("r"), xml(kRelationshipsNamespace));
  ctx->node = context != nullptr ? context : document_root();
  std::unique_ptr<xmlXPathObject, decltype(&xmlXPathFreeObject)> result(
      xmlXPathEvalExpression(xml(expression), ctx.get()), xmlXPathFreeObject);
  if (!result) throw std::runtime_error(std::string("Bad XPath expression: ") + expression);
  std::vector<xmlNodePtr> nodes;
  if (result->nodesetval != nullptr) {
    for (int i = 0; i < result->nodesetval->nodeNr; ++i) nodes.push_back(result->nodesetval->nodeTab[i]);
  }
  return nodes;
}

std::string DocxPackage::add_external_relationship(std::string_view type, std::string_view target) {
  const std::string id = "rId" + std::to_string(next_relationship_number_++);
  xmlNodePtr root = xmlDocGetRootElement(relationships_.get());
  xmlNodePtr relationship = xmlNewChild(root, root->ns, xml("Relationship"), nullptr);
  xmlNewProp(relationship, xml("Id"), xml(id.c_str()));
  xmlNewProp(relationship, xml("Type"), xml(std::string(type).c_str()));
  xmlNewProp(relationship, xml("Target"), xml(std::string(target).c_str()));
  xmlNewProp(relationship, xml("TargetMode"), xml("External"));
  return id;
}

void DocxPackage::save_as(const std::filesystem::path& source, const std::filesystem::path& path) const {
  std::filesystem::copy_file(source, path, std::filesystem::copy_options::overwrite_existing);
  ZipPtr archive = open_zip(path, 0);
  // The buffers must live until zip_close has written them.
  const std::string document = serialize(document_.get());
  const std::string relationships = serialize(relationships_.get());
  replace_entry(archive.get(), kDocumentPartName, document);
  replace_entry(archive.get(), kDocumentRelationshipsPartName, relationships);
  if (zip_close(archive.get()) != 0) {
    throw std::runtime_error("Cannot write the cleaned document: " + std::string(zip_strerror(archive.get())));
  }
  archive.release();
}



// The main namespace as declared on the document element (declared there when missing), so that
// it also serves elements not yet placed in the tree.
static xmlNsPtr w_namespace(xmlDocPtr doc) {
  xmlNodePtr root = xmlDocGetRootElement(doc);
  xmlNsPtr ns = xmlSearchNsByHref(doc, root, xml(kWordprocessingNamespace));
  if (ns == nullptr) ns = xmlNewNs(root, xml(kWordprocessingNamespace), xml("w"));
  if (ns == nullptr) throw std::runtime_error("Cannot declare the WordprocessingML namespace");
  return ns;
}

void set_w_attribute(xmlNodePtr element, const char* name, std::string_view value) {
  xmlSetNsProp(element, w_namespace(element->doc), xml(name), xml(std::string(value).c_str()));
}

xmlNodePtr new_w_element(xmlDocPtr doc, const char* name) { return xmlNewDocNode(doc, w_namespace(doc), xml(name), nullptr); }

std::string w_attribute(xmlNodePtr element, const char* name) {
  xmlChar* value = xmlGetNsProp(element, xml(name), xml(kWordprocessingNamespace));
  std::string out = text_of(value);
  xmlFree(value);
  return out;
}

bool is_w_element(xmlNodePtr node, const char* name) {
  return node != nullptr && node->type == XML_ELEMENT_NODE && node->ns != nullptr &&
         xmlStrEqual(node->ns->href, xml(kWordprocessingNamespace)) && xmlStrEqual(node->name, xml(name));
}

xmlNodePtr first_w_child(xmlNodePtr parent, const char* name) {
  for (xmlNodePtr child = parent->children; child; child = child->next) {
    if (is_w_element(child, name)) return child;
  }
  return nullptr;
}

xmlNodePtr w_child_in_order(xmlNodePtr parent, const char* name, const std::vector<std::string_view>& after) {
  if (xmlNodePtr existing = first_w_child(parent, name)) return existing;
  return insert_in_order(parent, new_w_element(parent->doc, name), after);
}

xmlNodePtr insert_in_order(xmlNodePtr parent, xmlNodePtr element, const std::vector<std::string_view>& after) {
  for (xmlNodePtr child = parent->children; child; child = child->next) {
    if (child->type != XML_ELEMENT_NODE) continue;
    const std::string_view local = reinterpret_cast<const char*>(child->name);
    if (std::find(after.begin(), after.end(), local) != after.end()) return xmlAddPrevSibling(child, element);
  }
  return xmlAddChild(parent, element);
}

void remove_node(xmlNodePtr node) {
  xmlUnlinkNode(node);
  xmlFreeNode(node);
}

}  // namespace vaxo_server_plugins::google_docs::helper::markdown
