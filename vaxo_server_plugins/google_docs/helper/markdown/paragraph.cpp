#include "vaxo_server_plugins/google_docs/helper/markdown/paragraph.h"

namespace vaxo_server_plugins::google_docs::helper::markdown {

namespace {

void append_text(xmlNodePtr run, std::string_view text) {
  xmlNodePtr t = new_w_element(run->doc, "t");
  xmlNodeAddContentLen(t, reinterpret_cast<const xmlChar*>(text.data()), static_cast<int>(text.size()));
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  if (!text.empty() && (is_space(text.front()) || is_space(text.back()))) {
    xmlNsPtr ns = xmlSearchNsByHref(run->doc, run, xml("http://www.w3.org/XML/1998/namespace"));
    xmlSetNsProp(t, ns, xml("space"), xml("preserve"));
  }
  xmlAddChild(run, t);
}

}  // namespace

std::vector<xmlNodePtr> direct_runs(xmlNodePtr paragraph) {
  std::vector<xmlNodePtr> runs;
  for (xmlNodePtr child = paragraph->children; child; child = child->next) {
    if (is_w_element(child, "r")) runs.push_back(child);
  }
  return runs;
}

// A run's text: w:t as written, tabs as "\t", breaks as "\n", non-breaking hyphens as "-".
std::string run_text(xmlNodePtr run) {
  std::string text;
  for (xmlNodePtr child = run->children; child; child = child->next) {
    if (is_w_element(child, "t")) {
      xmlChar* content = xmlNodeGetContent(child);
      if (content != nullptr) text += reinterpret_cast<const char*>(content);
      xmlFree(content);
    } else if (is_w_element(child, "tab") || is_w_element(child, "ptab")) {
      text += '\t';
    } else if (is_w_element(child, "br") || is_w_element(child, "cr")) {
      text += '\n';
    } else if (is_w_element(child, "noBreakHyphen")) {
      text += '-';
    }
  }
  return text;
}

// The text of the paragraph's direct runs and of its w:hyperlink elements, in order.
std::string paragraph_text(xmlNodePtr paragraph) {
  std::string text;
  for (xmlNodePtr child = paragraph->children; child; child = child->next) {
    if (is_w_element(child, "r")) {
      text += run_text(child);
    } else if (is_w_element(child, "hyperlink")) {
      for (xmlNodePtr run = child->children; run; run = run->next) {
        if (is_w_element(run, "r")) text += run_text(run);
      }
    }
  }
  return text;
}

// Removes every child but the paragraph properties.
void clear_paragraph(xmlNodePtr paragraph) {
  xmlNodePtr child = paragraph->children;
  while (child != nullptr) {
    xmlNodePtr next = child->next;
    if (!is_w_element(child, "pPr")) remove_node(child);
    child = next;
  }
}

// A run without properties holding `text`; tabs become w:tab and line breaks w:br.
void add_plain_run(xmlNodePtr paragraph, std::string_view text) {
  xmlNodePtr run = new_w_element(paragraph->doc, "r");
  xmlAddChild(paragraph, run);
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '\t' && text[i] != '\n' && text[i] != '\r') continue;
    if (i > start) append_text(run, text.substr(start, i - start));
    if (i < text.size()) xmlAddChild(run, new_w_element(paragraph->doc, text[i] == '\t' ? "tab" : "br"));
    start = i + 1;
  }
}

}  // namespace vaxo_server_plugins::google_docs::helper::markdown
