#include "vaxo_server_plugins/google_docs/helper/markdown/links.h"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "vaxo_core/time_limit.h"
#include "vaxo_server_plugins/google_docs/helper/markdown/link_index.h"
#include "vaxo_server_plugins/google_docs/helper/markdown/paragraph.h"

namespace vaxo_server_plugins::google_docs::helper::markdown {

namespace {

// ---- regular expressions (ICU: \s and \S are Unicode classes) ------------------------------

std::unique_ptr<icu::RegexPattern> compile(const char* pattern) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parse_error;
  std::unique_ptr<icu::RegexPattern> compiled(
      icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, parse_error, status));
  if (U_FAILURE(status)) throw std::logic_error(std::string("Bad link pattern: ") + pattern);
  return compiled;
}

const icu::RegexPattern& anchor_pattern() {
  static const auto pattern = compile(R"re(<a href="([^"]+)">([^<]*)</a>)re");
  return *pattern;
}
const icu::RegexPattern& url_in_text_pattern() {
  static const auto pattern = compile(R"(https?://\S+|www\.\S+)");
  return *pattern;
}

std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Every non-overlapping match of `pattern` in `text`, left to right: group 0 then each group.
std::vector<std::vector<std::string>> find_all(const icu::RegexPattern& pattern, std::string_view text,
                                               std::size_t limit = SIZE_MAX) {
  const icu::UnicodeString input = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(input, status));
  if (U_FAILURE(status)) throw std::runtime_error("Cannot search the Markdown for links");
  std::vector<std::vector<std::string>> matches;
  while (matches.size() < limit && matcher->find(status) && U_SUCCESS(status)) {
    std::vector<std::string> groups;
    for (int32_t g = 0; g <= matcher->groupCount(); ++g) groups.push_back(utf8(matcher->group(g, status)));
    matches.push_back(std::move(groups));
  }
  if (U_FAILURE(status)) throw std::runtime_error("Cannot search the Markdown for links");
  return matches;
}

// ---- Markdown links, by hand ----------------------------------------------------------------

// Every match of \[([^\]]*)\]\((https?://[^\s)]+|www\.[^\s)]+)\), left to right and without
// overlap, as {whole, text, url}; one linear pass. "[^\]]*" can only end at the first "]" after
// the "[", and "[^\s)]+" only at the end of its run, so every "[" before the same "]" fails or
// matches alike: a failed "[" lets the search go on after that "]".
std::vector<std::vector<std::string>> find_markdown_links(std::string_view text) {
  std::vector<std::vector<std::string>> matches;
  // The last run scanned: a later start inside it ends at the same place.
  std::size_t run_from = std::string_view::npos;
  std::size_t run_to = 0;
  std::size_t search = 0;
  while (search < text.size()) {
    const std::size_t open = text.find('[', search);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find(']', open + 1);
    if (close == std::string_view::npos) break;  // no "]" left: no later "[" can match either
    search = close + 1;
    if (close + 1 >= text.size() || text[close + 1] != '(') continue;
    const std::size_t target = close + 2;
    const std::string_view rest = text.substr(target);
    std::size_t prefix = 0;
    if (rest.starts_with("https://")) {
      prefix = 8;
    } else if (rest.starts_with("http://")) {
      prefix = 7;
    } else if (rest.starts_with("www.")) {
      prefix = 4;
    } else {
      continue;
    }
    const std::size_t from = target + prefix;
    std::size_t end;
    if (run_from != std::string_view::npos && from >= run_from && from <= run_to) {
      end = run_to;
    } else {
      end = url_run_end(text, from);
      run_from = from;
      run_to = end;
    }
    if (end == from || end >= text.size() || text[end] != ')') continue;
    matches.push_back({std::string(text.substr(open, end + 1 - open)), std::string(text.substr(open + 1, close - open - 1)),
                       std::string(text.substr(target, end - target))});
    search = end + 1;
  }
  return matches;
}

xmlNodePtr w_val_element(xmlDocPtr doc, const char* name, const char* value) {
  xmlNodePtr element = new_w_element(doc, name);
  set_w_attribute(element, "val", value);
  return element;
}

void _add_hyperlink(DocxPackage& docx, xmlNodePtr paragraph, const std::string& display_text, const std::string& url) {
  const std::string id = docx.add_external_relationship(kHyperlinkRelationshipType, url);
  xmlDocPtr doc = paragraph->doc;
  xmlNodePtr root = xmlDocGetRootElement(doc);
  xmlNsPtr r = xmlSearchNsByHref(doc, root, xml(kRelationshipsNamespace));
  if (r == nullptr) r = xmlNewNs(root, xml(kRelationshipsNamespace), xml("r"));
  xmlNodePtr hyperlink = new_w_element(doc, "hyperlink");
  xmlSetNsProp(hyperlink, r, xml("id"), xml(id.c_str()));
  xmlNodePtr run = new_w_element(doc, "r");
  xmlNodePtr properties = new_w_element(doc, "rPr");
  xmlAddChild(properties, w_val_element(doc, "color", "0000FF"));
  xmlAddChild(properties, w_val_element(doc, "u", "single"));
  xmlAddChild(run, properties);
  xmlNodePtr t = new_w_element(doc, "t");
  xmlNodeAddContentLen(t, reinterpret_cast<const xmlChar*>(display_text.data()), static_cast<int>(display_text.size()));
  xmlAddChild(run, t);
  xmlAddChild(hyperlink, run);
  xmlAddChild(paragraph, hyperlink);
}

// Children of w:rPr that the schema (CT_RPr) puts after w:color and after w:u.
const std::vector<std::string_view> kAfterUnderline = {"effect", "bdr",  "shd", "fitText", "vertAlign",
                                                       "rtl",    "cs",   "em",  "lang",    "eastAsianLayout",
                                                       "specVanish", "oMath"};
const std::vector<std::string_view> kAfterColor = [] {
  std::vector<std::string_view> after = {"spacing", "w", "kern", "position", "sz", "szCs", "highlight", "u"};
  after.insert(after.end(), kAfterUnderline.begin(), kAfterUnderline.end());
  return after;
}();

void _style_existing_hyperlinks(DocxPackage& docx, xmlNodePtr paragraph) {
  for (xmlNodePtr run : direct_runs(paragraph)) {
    if (docx.xpath(".//w:hyperlink", run).empty()) continue;
    xmlNodePtr properties = first_w_child(run, "rPr");
    if (properties == nullptr) {
      properties = new_w_element(run->doc, "rPr");
      if (run->children != nullptr) {
        xmlAddPrevSibling(run->children, properties);
      } else {
        xmlAddChild(run, properties);
      }
    }
    set_w_attribute(w_child_in_order(properties, "color", kAfterColor), "val", "0000FF");
    set_w_attribute(w_child_in_order(properties, "u", kAfterUnderline), "val", "single");
  }
}

// The URL the paragraph is taken to link to ("" when none); `repeats` counts, per display
// text with several URLs, the paragraphs that already took one.
std::string _extract_original_url_from_paragraph(const std::string& text, const LinkIndex& index,
                                                 std::unordered_map<std::string, std::size_t>& repeats) {
  std::string url = _extract_url_from_text(text);
  if (!url.empty()) return url;
  const auto display = index.display_number(text);
  if (!display) return {};
  const std::vector<std::size_t>& links = index.links_of_display(*display);
  if (links.size() == 1) return index.patterns()[links.front()].url;
  std::size_t& used = repeats[text];
  const std::size_t chosen = std::min(used, links.size() - 1);
  ++used;
  return index.patterns()[links[chosen]].url;
}

bool _process_standalone_links(DocxPackage& docx, xmlNodePtr paragraph, const std::string& text,
                               const LinkIndex& index, const std::string& original_url) {
  if (!direct_runs(paragraph).empty()) return false;
  const auto display = index.display_number(text);
  if (!display) return false;
  for (std::size_t link : index.links_of_display(*display)) {
    const LinkPattern& pattern = index.patterns()[link];
    if (!original_url.empty() && original_url != pattern.url) continue;
    clear_paragraph(paragraph);
    _add_hyperlink(docx, paragraph, pattern.display_text, pattern.url);
    return true;
  }
  return false;
}

// `found`: the display texts the paragraph's text holds, each with its first position.
void _process_paragraph_with_embedded_links(DocxPackage& docx, xmlNodePtr paragraph, const std::string& original_text,
                                            const LinkIndex& index,
                                            const std::vector<std::pair<std::size_t, std::size_t>>& found,
                                            const std::string& original_url) {
  clear_paragraph(paragraph);
  // Only the links to the chosen URL are placed: one entry per link showing a display text the
  // paragraph holds, at that text's first position, ordered by position, then display text.
  std::vector<std::pair<std::size_t, std::string_view>> embedded_links;
  for (const auto& [display, position] : found) {
    const std::size_t count = index.links_showing(display, original_url);
    for (std::size_t i = 0; i < count; ++i) embedded_links.emplace_back(position, index.display(display));
  }
  std::sort(embedded_links.begin(), embedded_links.end());
  std::size_t last_end = 0;
  for (const auto& [start_pos, display_text] : embedded_links) {
    // A link starting inside one already placed would repeat its text.
    if (start_pos < last_end) continue;
    if (start_pos > last_end) add_plain_run(paragraph, std::string_view(original_text).substr(last_end, start_pos - last_end));
    _add_hyperlink(docx, paragraph, std::string(display_text), original_url);
    last_end = start_pos + display_text.size();
  }
  if (last_end < original_text.size()) add_plain_run(paragraph, std::string_view(original_text).substr(last_end));
}

// The paragraph's link: of the Markdown lines that hold its text or the text of one of its runs,
// the first holding a link whose display text the paragraph's text holds; of that line's links
// the first such. Two sorted walks meet there: the lines holding the paragraph's text or a run's
// (from the pieces index) and the lines holding a link that shows one of its display texts,
// each jumping to the other's line until both stand on the same.
bool _process_embedded_links(DocxPackage& docx, xmlNodePtr paragraph, const std::string& text, const LinkIndex& index) {
  const std::vector<xmlNodePtr> runs = direct_runs(paragraph);
  if (runs.empty()) return false;
  const auto found = index.displays_in(text);
  if (found.empty()) return false;
  std::unordered_set<std::size_t> shown;
  struct Walk {
    const std::vector<std::size_t>* lines;
    std::size_t at;
  };
  std::vector<Walk> showing;
  for (const auto& entry : found) {
    shown.insert(entry.first);
    const auto& lines = index.lines_of_display(entry.first);
    if (!lines.empty()) showing.push_back(Walk{&lines, 0});
  }
  if (showing.empty()) return false;
  std::vector<std::string> run_texts;
  for (xmlNodePtr run : runs) run_texts.push_back(run_text(run));
  std::vector<LinkIndex::LinesHolding> holding{index.lines_holding(text)};
  for (const auto& run : run_texts) holding.push_back(index.lines_holding(run));

  std::size_t from = 0;
  for (std::size_t step = 1;; ++step) {
    if (step % 256 == 0) vaxo_core::check_soft_time_limit();
    std::optional<std::size_t> holds;
    for (auto& walk : holding) {
      const auto line = walk.next(from);
      if (line && (!holds || *line < *holds)) holds = line;
    }
    if (!holds) return false;
    std::optional<std::size_t> shows;
    for (auto& walk : showing) {
      const auto& lines = *walk.lines;
      walk.at = static_cast<std::size_t>(
          std::lower_bound(lines.begin() + static_cast<std::ptrdiff_t>(walk.at), lines.end(), *holds) - lines.begin());
      if (walk.at < lines.size() && (!shows || lines[walk.at] < *shows)) shows = lines[walk.at];
    }
    if (!shows) return false;
    if (*shows == *holds) {
      for (std::size_t link : index.links_of_line(*shows)) {
        if (!shown.contains(index.display_of_link(link))) continue;
        _process_paragraph_with_embedded_links(docx, paragraph, text, index, found, index.patterns()[link].url);
        return true;
      }
    }
    from = *shows;
  }
}

}  // namespace

std::string _extract_url_from_text(std::string_view paragraph_text) {
  auto matches = find_all(url_in_text_pattern(), paragraph_text, 1);
  return matches.empty() ? std::string() : std::move(matches.front().front());
}

LinkPatterns _extract_link_patterns(std::string_view markdown_content) {
  LinkPatterns patterns;
  std::unordered_set<std::string> keys;
  for (auto& match : find_markdown_links(markdown_content)) {
    if (keys.insert(match[0]).second) patterns.push_back({std::move(match[0]), std::move(match[1]), std::move(match[2])});
  }
  for (auto& match : find_all(anchor_pattern(), markdown_content)) {
    if (keys.insert(match[0]).second) patterns.push_back({std::move(match[0]), std::move(match[2]), std::move(match[1])});
  }
  return patterns;
}

void _process_paragraphs(DocxPackage& docx_doc, const LinkPatterns& link_patterns, std::string_view markdown_content) {
  const LinkIndex index(markdown_content, link_patterns);
  std::unordered_map<std::string, std::size_t> repeats;
  for (xmlNodePtr paragraph : docx_doc.xpath("/w:document/w:body/w:p")) {
    vaxo_core::check_soft_time_limit();
    const std::string text = paragraph_text(paragraph);
    const std::string original_url = _extract_original_url_from_paragraph(text, index, repeats);
    if (_process_standalone_links(docx_doc, paragraph, text, index, original_url)) continue;
    if (_process_embedded_links(docx_doc, paragraph, text, index)) continue;
    _style_existing_hyperlinks(docx_doc, paragraph);
  }
}

}  // namespace vaxo_server_plugins::google_docs::helper::markdown
