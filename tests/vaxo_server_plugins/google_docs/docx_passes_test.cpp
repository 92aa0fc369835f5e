// The cleaning passes of the Markdown import on small hand-made .docx packages: table borders
// at their schema place, section margins, bookmark removal, the link pass's edge cases, and a
// save that leaves every other entry of the package as it was.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "vaxo_core/time_limit.h"
#include "vaxo_server_plugins/google_docs/helper/markdown/cleaning.h"
#include "vaxo_server_plugins/google_docs/helper/markdown/docx_package.h"
#include "vaxo_server_plugins/google_docs/helper/markdown/links.h"

namespace {

namespace md = vaxo_server_plugins::google_docs::helper::markdown;

// Compared byte for byte after a save. Parsing and writing this part again could change it, for
// example by the line break libxml2 puts after the XML declaration.
const std::string kStyles = "<?xml version=\"1.0\"?><w:styles xmlns:w=\"w-ns\"><!-- kept as it is --></w:styles>";

// A package whose main part holds `body` (WordprocessingML inside w:body), one relationship and
// a styles part.
class DocxFixture {
 public:
  // Writes a package with three entries to a directory of its own and opens it. The body is pasted
  // in unescaped, so callers must pass well-formed XML and may use only the w and r prefixes
  // declared here.
  explicit DocxFixture(const std::string& body) {
    // mkdtemp replaces the X's in place, so the pattern has to be a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "vaxo-docx-pass-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    source = dir / "in.docx";
    document_ = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document xmlns:w=\"") +
                md::kWordprocessingNamespace + "\" xmlns:r=\"" + md::kRelationshipsNamespace + "\"><w:body>" + body +
                "</w:body></w:document>";
    // rId7 is the only relationship and leads to styles.xml. Test links written with it therefore
    // show up as "->styles.xml" for as long as the link pass has left them alone.
    relationships_ = std::string("<?xml version=\"1.0\"?><Relationships xmlns=\"") + md::kPackageRelationshipsNamespace +
                     "\"><Relationship Id=\"rId7\" Type=\"t\" Target=\"styles.xml\"/></Relationships>";
    int error = 0;
    zip_t* archive = zip_open(source.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    add(archive, md::kDocumentPartName, document_);
    add(archive, md::kDocumentRelationshipsPartName, relationships_);
    add(archive, "word/styles.xml", kStyles);
    // libzip reads the buffers and writes the file only on this call, so the package can be opened
    // only after it.
    zip_close(archive);
    package.emplace(md::DocxPackage::open(source));
  }
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
  ~DocxFixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Saves, reopens and answers the saved package.
  md::DocxPackage saved() {
    package->save_as(source, dir / "out.docx");
    return md::DocxPackage::open(dir / "out.docx");
  }
  // Reads the unpacked bytes of one entry from out.docx, so saved() has to run first. The bytes
  // come straight from the archive and not through DocxPackage, which lets a test see exactly what
  // was written.
  std::string entry(const char* name) {
    int error = 0;
    zip_t* archive = zip_open((dir / "out.docx").c_str(), ZIP_RDONLY, &error);
    zip_stat_t stat;
    zip_stat_init(&stat);
    zip_stat(archive, name, 0, &stat);
    std::string content(stat.size, '\0');
    zip_file_t* file = zip_fopen(archive, name, 0);
    zip_fread(file, content.data(), stat.size);
    zip_fclose(file);
    // Closes the archive without writing anything, which suits one opened only for reading.
    zip_discard(archive);
    return content;
  }

  std::filesystem::path dir, source;
  // Optional because the package can be opened only once the constructor's body has written the
  // file.
  std::optional<md::DocxPackage> package;

 private:
  void add(zip_t* archive, const char* name, const std::string& content) {
    // The final 0 of zip_source_buffer tells libzip not to free the data, and libzip does not copy
    // it either. The content must stay alive until zip_close, which is why the two built parts are
    // members and the styles a constant.
    zip_file_add(archive, name, zip_source_buffer(archive, content.data(), content.size(), 0), 0);
  }
  std::string document_, relationships_;
};

// Lists only elements, leaving out text and comments. libxml2 keeps the prefix apart from the
// name, so <w:tblPr> gives "tblPr".
std::vector<std::string> child_names(xmlNodePtr node) {
  std::vector<std::string> names;
  for (xmlNodePtr child = node->children; child; child = child->next) {
    if (child->type == XML_ELEMENT_NODE) names.push_back(reinterpret_cast<const char*>(child->name));
  }
  return names;
}

// Joins the text of all descendants, so a hyperlink gives the text of the runs inside it. libxml2
// returns a copy that the caller has to free.
std::string text(xmlNodePtr node) {
  xmlChar* content = xmlNodeGetContent(node);
  std::string out = content ? reinterpret_cast<const char*>(content) : "";
  xmlFree(content);
  return out;
}

TEST(GoogleDocsDocxPassesTest, TableBordersAtTheirSchemaPlace) {
  // Three situations in one body: a table whose borders have a single side and stand between other
  // properties, a table nested in its cell, and a table with no tblPr at all.
  DocxFixture docx(
      "<w:tbl><w:tblPr><w:tblStyle w:val=\"T\"/><w:tblW w:w=\"0\"/><w:tblBorders><w:top w:val=\"double\"/></w:tblBorders>"
      "<w:shd w:val=\"clear\"/><w:tblLook w:val=\"0020\"/></w:tblPr><w:tr><w:tc><w:p/>"
      "<w:tbl><w:tblPr><w:tblBorders><w:top w:val=\"double\"/></w:tblBorders></w:tblPr></w:tbl></w:tc></w:tr></w:tbl>"
      "<w:tbl><w:tblGrid/><w:tr/></w:tbl>");
  md::_fix_table_borders(*docx.package);
  md::DocxPackage saved = docx.saved();
  // The absolute path takes only tables directly in the body; with // the nested one would be
  // counted as a third.
  const auto tables = saved.xpath("/w:document/w:body/w:tbl");
  ASSERT_EQ(tables.size(), 2u);
  // The schema fixes the order of a table's properties, so tblBorders has to stay after tblW and
  // before shd and must not be appended at the end.
  EXPECT_EQ(child_names(md::first_w_child(tables[0], "tblPr")),
            (std::vector<std::string>{"tblStyle", "tblW", "tblBorders", "shd", "tblLook"}));
  // All six sides are written although the input had only a top one.
  EXPECT_EQ(child_names(saved.xpath("w:tblPr/w:tblBorders", tables[0]).at(0)),
            (std::vector<std::string>{"top", "left", "bottom", "right", "insideH", "insideV"}));
  EXPECT_EQ(md::w_attribute(saved.xpath("w:tblPr/w:tblBorders/w:top", tables[0]).at(0), "val"), "single");
  // A missing tblPr is created as the first child, ahead of tblGrid, because the schema puts the
  // properties first.
  EXPECT_EQ(child_names(tables[1]), (std::vector<std::string>{"tblPr", "tblGrid", "tr"}));
  EXPECT_EQ(child_names(md::first_w_child(tables[1], "tblPr")), (std::vector<std::string>{"tblBorders"}));
  // The nested table keeps the converter's borders.
  const auto nested = saved.xpath("//w:tc/w:tbl/w:tblPr/w:tblBorders/*");
  // Still one child: the nested table gained no sides, and its top border stays double.
  ASSERT_EQ(nested.size(), 1u);
  EXPECT_EQ(md::w_attribute(nested[0], "val"), "double");
  // Every other entry is copied as it was.
  EXPECT_EQ(docx.entry("word/styles.xml"), kStyles);
}

TEST(GoogleDocsDocxPassesTest, MarginsOfEverySectionAndBookmarksRemoved) {
  // The first section sits in a paragraph's properties and has a margin element with only top and
  // header; the last one closes the body and has none. Bookmark 1 spans body level, bookmark 2
  // starts in a paragraph and ends in a table cell, and the end with id 99 has no start.
  DocxFixture docx(
      "<w:bookmarkStart w:id=\"1\" w:name=\"a\"/><w:p><w:pPr><w:sectPr><w:pgMar w:top=\"720\" w:header=\"360\"/>"
      "</w:sectPr></w:pPr><w:bookmarkStart w:id=\"2\" w:name=\"b\"/><w:r><w:t>x</w:t></w:r></w:p>"
      "<w:bookmarkEnd w:id=\"1\"/><w:tbl><w:tr><w:tc><w:p><w:bookmarkEnd w:id=\"2\"/></w:p></w:tc></w:tr></w:tbl>"
      "<w:bookmarkEnd w:id=\"99\"/><w:sectPr><w:pgSz w:w=\"12240\"/><w:cols w:space=\"720\"/></w:sectPr>");
  md::_adjust_document_margins(*docx.package);
  md::_remove_all_bookmarks(*docx.package);
  md::DocxPackage saved = docx.saved();
  const auto sections = saved.xpath("//w:sectPr");
  ASSERT_EQ(sections.size(), 2u);
  for (xmlNodePtr section : sections) {
    xmlNodePtr margins = md::first_w_child(section, "pgMar");
    // Margins are counted in twentieths of a point: 1440 / 20 = 72 points, which is one inch. For
    // the first section this also shows that the given top of 720 is overwritten.
    for (const char* side : {"top", "bottom", "left", "right"}) EXPECT_EQ(md::w_attribute(margins, side), "1440");
  }
  // Only the four sides are set; the header distance of the existing element survives.
  EXPECT_EQ(md::w_attribute(md::first_w_child(sections[0], "pgMar"), "header"), "360");
  // The added pgMar goes between pgSz and cols, its place in the schema's order.
  EXPECT_EQ(child_names(sections[1]), (std::vector<std::string>{"pgSz", "pgMar", "cols"}));
  EXPECT_TRUE(saved.xpath("//w:bookmarkStart").empty());
  // Ends are matched to starts by id and not by position, so the end of bookmark 2 goes even
  // though it lies inside a table cell.
  const auto ends = saved.xpath("//w:bookmarkEnd");
  ASSERT_EQ(ends.size(), 1u) << "an end without a start stays";
  EXPECT_EQ(md::w_attribute(ends[0], "id"), "99");
}

// The paragraphs of a one-line-per-paragraph Markdown after the link pass: "run:" and "link:"
// parts in order, a link with its relationship's target.
std::vector<std::vector<std::string>> linked(const std::string& markdown, const std::string& body) {
  // Runs the pass, saves and reopens, so the parts come from the written file. The relationships
  // are read from the raw entry, because a hyperlink holds only an id and its address stands in
  // that part.
  DocxFixture docx(body);
  md::_process_paragraphs(*docx.package, md::_extract_link_patterns(markdown), markdown);
  md::DocxPackage saved = docx.saved();
  std::map<std::string, std::string> targets;
  const std::string rels = docx.entry(md::kDocumentRelationshipsPartName);
  xmlDocPtr doc = xmlReadMemory(rels.data(), static_cast<int>(rels.size()), "rels", nullptr, XML_PARSE_NONET);
  for (xmlNodePtr r = xmlDocGetRootElement(doc)->children; r; r = r->next) {
    xmlChar* id = xmlGetProp(r, reinterpret_cast<const xmlChar*>("Id"));
    xmlChar* target = xmlGetProp(r, reinterpret_cast<const xmlChar*>("Target"));
    targets[reinterpret_cast<const char*>(id)] = reinterpret_cast<const char*>(target);
    xmlFree(id);
    xmlFree(target);
  }
  xmlFreeDoc(doc);
  std::vector<std::vector<std::string>> out;
  for (xmlNodePtr p : saved.xpath("/w:document/w:body/w:p")) {
    std::vector<std::string> parts;
    for (xmlNodePtr child = p->children; child; child = child->next) {
      // Other children, such as the paragraph's properties, give no part; a test that needs to see
      // them has to look at the XML itself.
      if (md::is_w_element(child, "r")) parts.push_back("run:" + text(child));
      if (md::is_w_element(child, "hyperlink")) {
        // The id is looked up by namespace, so the result does not depend on the prefix the saved
        // file uses. A hyperlink without one ends in "->" with nothing after it.
        xmlChar* id = xmlGetNsProp(child, reinterpret_cast<const xmlChar*>("id"),
                                   reinterpret_cast<const xmlChar*>(md::kRelationshipsNamespace));
        const std::string rid = id ? reinterpret_cast<const char*>(id) : "";
        xmlFree(id);
        parts.push_back("link:" + text(child) + "->" + targets[rid]);
      }
    }
    out.push_back(parts);
  }
  return out;
}

// The preserve attribute marks blanks at the ends of a run, as in "Go ", as part of the text. The
// text is not escaped, so it must hold no "&" or "<".
std::string run(const std::string& t) { return "<w:r><w:t xml:space=\"preserve\">" + t + "</w:t></w:r>"; }
// Stands for a link as the converter leaves it: no run properties, and in these tests always the
// id rId7.
std::string converter_link(const std::string& rid, const std::string& t) {
  return "<w:hyperlink r:id=\"" + rid + "\">" + run(t) + "</w:hyperlink>";
}

// In the first case the paragraph reads "Go A or B now". A is found at 3 and ends at 4, so "Go "
// stays a run, A becomes the link, and everything from 4 on is one run in which B is plain text
// again.
TEST(GoogleDocsDocxPassesTest, LinkPassEdgeCases) {
  using Parts = std::vector<std::vector<std::string>>;
  // Two links with different targets: only the first URL's link is rebuilt.
  EXPECT_EQ(linked("Go [A](https://a.example) or [B](https://b.example) now",
                   "<w:p><w:pPr><w:pStyle w:val=\"Body\"/></w:pPr>" + run("Go ") + converter_link("rId7", "A") +
                       run(" or ") + converter_link("rId7", "B") + run(" now") + "</w:p>"),
            (Parts{{"run:Go ", "link:A->https://a.example", "run: or B now"}}));
  // An anchor's text alone on its line becomes that one hyperlink.
  EXPECT_EQ(linked("<a href=\"https://s.example\">Site</a>", "<w:p>" + run("Site") + "</w:p>"),
            (Parts{{"link:Site->https://s.example"}}));
  // A display text that is itself another address keeps the converter's hyperlink.
  EXPECT_EQ(linked("[https://shown.example](https://target.example)",
                   "<w:p>" + converter_link("rId7", "https://shown.example") + "</w:p>"),
            (Parts{{"link:https://shown.example->styles.xml"}}));
  // A link starting inside one already placed is skipped, so no text is written twice.
  EXPECT_EQ(linked("A [big link](https://u.example) here [link](https://u.example)",
                   "<w:p>" + run("A ") + converter_link("rId7", "big link") + run(" here ") +
                       converter_link("rId7", "link") + "</w:p>"),
            (Parts{{"run:A ", "link:big link->https://u.example", "run: here link"}}));
  // One link written twice: both paragraphs link to its one URL.
  EXPECT_EQ(linked("[Docs](https://d.example)\n\n[Docs](https://d.example)",
                   "<w:p>" + converter_link("rId7", "Docs") + "</w:p><w:p>" + converter_link("rId7", "Docs") + "</w:p>"),
            (Parts{{"link:Docs->https://d.example"}, {"link:Docs->https://d.example"}}));
  // No link in the Markdown: nothing is rebuilt.
  EXPECT_EQ(linked("plain text", "<w:p>" + run("plain text") + "</w:p>"), (Parts{{"run:plain text"}}));
}

// The link pass as it reads plainly (every Markdown line tried for every paragraph, every link
// for every line), giving the parts each paragraph must end with; compared below with the
// indexed pass on many small documents.
struct PlainParagraph {
  std::vector<std::pair<bool, std::string>> children;  // (is a converter hyperlink, text)
};

// Tries two ways for each paragraph. One without plain runs may become a single link when its
// whole text is a display text. One with runs is matched to a Markdown line, takes the address of
// the first link found there, and is cut up around the links to that address. If neither applies,
// it keeps its children.
std::vector<std::vector<std::string>> plainly_linked(const std::string& markdown,
                                                     const std::vector<PlainParagraph>& paragraphs) {
  // Uses the same extraction as the real pass, so the comparison covers where links are placed and
  // not how they are recognised.
  const auto patterns = md::_extract_link_patterns(markdown);
  std::vector<std::string> lines;
  // Keeps the piece after the last line break even when it is empty: "a\n" gives "a" and "".
  for (std::size_t start = 0;;) {
    const std::size_t end = markdown.find('\n', start);
    lines.push_back(markdown.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // An empty part is found in any text, at position 0. The random documents contain empty display
  // texts, so this case does occur.
  const auto holds = [](const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; };
  // Lives outside the loop because it counts how often the same text has come up in earlier
  // paragraphs.
  std::map<std::string, std::size_t> repeats;
  std::vector<std::vector<std::string>> out;
  for (const auto& paragraph : paragraphs) {
    std::string text;
    std::vector<std::string> runs, parts;
    for (const auto& [is_link, t] : paragraph.children) {
      text += t;
      if (!is_link) runs.push_back(t);
      // Describes the paragraph as it stands; this remains the answer unless one of the two ways
      // below replaces it.
      parts.push_back(is_link ? "link:" + t + "->styles.xml" : "run:" + t);
    }
    // An address readable in the paragraph itself takes precedence over one found through the
    // display text.
    std::string url = md::_extract_url_from_text(text);
    if (url.empty()) {
      std::vector<std::string> urls;
      for (const auto& p : patterns) {
        if (p.display_text == text) urls.push_back(p.url);
      }
      if (urls.size() == 1) url = urls[0];
      // Paragraphs with the same text take the addresses in turn, and the last address serves any
      // that are left. With two addresses, the first paragraph gets index min(0, 1) = 0, the
      // second min(1, 1) = 1 and the third min(2, 1) = 1.
      if (urls.size() > 1) url = urls[std::min(repeats[text]++, urls.size() - 1)];
    }
    bool done = false;
    for (const auto& p : patterns) {
      // If the text is itself an address and the link leads elsewhere, url differs from p.url for
      // that link and the converter's hyperlink stays.
      if (!runs.empty() || done || p.display_text != text || (!url.empty() && url != p.url)) continue;
      parts = {"link:" + p.display_text + "->" + p.url};
      done = true;
    }
    if (!done && !runs.empty()) {
      std::string first_url;
      bool found = false;
      for (const auto& line : lines) {
        bool matches = holds(line, text);
        // One run on the line is enough. The whole text rarely stands in the Markdown once a link
        // is in it: "Go A or B now" is not part of "Go [A](…) or [B](…) now", but its run "Go "
        // is.
        for (const auto& r : runs) matches = matches || holds(line, r);
        if (!matches) continue;
        for (const auto& p : patterns) {
          // The link must be written on this line and its display text must occur in the
          // paragraph. The found flag keeps the first such link; a matching line without one lets
          // the search go on to the next line.
          if (!found && holds(line, p.key) && holds(text, p.display_text)) {
            first_url = p.url;
            found = true;
          }
        }
        if (found) break;
      }
      if (found) {
        // Gathers links from the whole Markdown and not just the matched line, each at the first
        // place its display text occurs in the paragraph.
        std::vector<std::tuple<std::size_t, std::string, std::string>> triples;
        for (const auto& p : patterns) {
          if (holds(text, p.display_text)) triples.emplace_back(text.find(p.display_text), p.display_text, p.url);
        }
        // Sorted by start, then display text, then address. With "a" and "ab" both at 0, "a" comes
        // first and is placed, and "ab" is then skipped because it starts before 1.
        std::sort(triples.begin(), triples.end());
        parts.clear();
        std::size_t last_end = 0;
        for (const auto& [start, display, link_url] : triples) {
          // In "A big link here link", "big link" takes 2 to 10. "link" is first found at 6,
          // inside that range, so it is skipped, and the later "link" stays in the closing run.
          if (link_url != first_url || start < last_end) continue;
          if (start > last_end) parts.push_back("run:" + text.substr(last_end, start - last_end));
          parts.push_back("link:" + display + "->" + link_url);
          last_end = start + display.size();
        }
        if (last_end < text.size()) parts.push_back("run:" + text.substr(last_end));
      }
    }
    out.push_back(parts);
  }
  return out;
}

TEST(GoogleDocsDocxPassesTest, IndexedLinkPassGivesWhatThePlainPassGives) {
  // The word lists are small and overlap on purpose: "a" begins "ab", several words equal display
  // texts, and one display text is empty. This makes repeated texts, overlapping links and false
  // line matches frequent.
  const std::vector<std::string> displays = {"a", "ab", "Docs", "b c", "", "x", "see a"};
  const std::vector<std::string> urls = {"https://a.example", "https://b.example", "www.c.example"};
  const std::vector<std::string> words = {"a", "b", "see", "Docs", "x", "https://z.example/q", ".", "b c", "ab"};
  // A fixed seed lets a failing round be run again with the same build.
  std::mt19937 random(20251218);
  const auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
  for (int round = 0; round < 400; ++round) {
    std::string markdown;
    // Gives 3 to 12 lines of 0 to 4 tokens each, so blank lines occur as well.
    for (int line = 0, lines = 3 + random() % 10; line < lines; ++line) {
      for (int token = 0, tokens = random() % 5; token < tokens; ++token) {
        if (token > 0) markdown += ' ';
        switch (random() % 5) {
          case 0: markdown += "[" + pick(displays) + "](" + pick(urls) + ")"; break;
          case 1: markdown += "<a href=\"" + pick(urls) + "\">" + pick(displays) + "</a>"; break;
          // Puts an unclosed "[" in front of a link. As the display text runs from the first "["
          // to the next "]", the word before the link becomes part of it.
          case 2: markdown += "[" + pick(words) + " [" + pick(displays) + "](" + pick(urls) + ")"; break;
          default: markdown += pick(words);
        }
      }
      markdown += '\n';
    }
    std::vector<PlainParagraph> paragraphs;
    std::string body;
    for (int i = 0, count = 2 + random() % 8; i < count; ++i) {
      PlainParagraph paragraph;
      // Kind 0 is an empty paragraph, kind 1 a lone hyperlink, and kinds 2 and 3 a mix of one to
      // four runs and links. Together they reach both ways of placing links as well as paragraphs
      // that stay untouched.
      const int kind = random() % 4;
      if (kind == 1) paragraph.children.emplace_back(true, pick(displays));
      for (int c = 0, children = kind >= 2 ? 1 + random() % 4 : 0; c < children; ++c) {
        const bool is_link = random() % 3 == 0;
        paragraph.children.emplace_back(is_link, is_link ? pick(displays) : pick(words) + (random() % 2 ? " " : ""));
      }
      body += "<w:p>";
      for (const auto& [is_link, t] : paragraph.children) body += is_link ? converter_link("rId7", t) : run(t);
      body += "</w:p>";
      paragraphs.push_back(std::move(paragraph));
    }
    const auto expected = plainly_linked(markdown, paragraphs);
    // Stops at the first round that differs and prints its Markdown and body, which are enough to
    // turn the round into an edge case of its own.
    ASSERT_EQ(linked(markdown, body), expected) << "round " << round << ", Markdown:\n" << markdown << "\nbody: " << body;
  }
}

// Large documents: 80,000 times "a" and a rule (no link at all), and 40,000 paragraphs whose
// links all show "here" but lead each to its own address. The pass is linear, so it ends far
// within a generous limit.
TEST(GoogleDocsDocxPassesTest, LinkPassOverLargeDocumentsEndsWithinAGenerousLimit) {
  struct Case {
    const char* name;
    std::string markdown, body;
    std::size_t hyperlinks;  // made by the pass
  };
  // The two elements are value-initialised, so hyperlinks is 0 for the first case without being
  // set.
  std::vector<Case> cases(2);
  cases[0].name = "rules";
  for (int i = 0; i < 80'000; ++i) {
    cases[0].markdown += "a\n\n***\n\n";
    // Four Markdown lines and two paragraphs a round. Trying each of the 320,000 lines for each of
    // the 80,000 paragraphs with text would take 25.6 billion tests, and with no link to find the
    // search would never end early.
    cases[0].body += "<w:p>" + run("a") + "</w:p><w:p/>";
  }
  cases[1].name = "links";
  cases[1].hyperlinks = 40'000;
  for (int i = 0; i < 40'000; ++i) {
    const std::string n = std::to_string(i);
    // The display text is the same everywhere, so only the runs around it, such as "Item 7 is ",
    // lead a paragraph to its own line and address.
    cases[1].markdown += "Item " + n + " is [here](https://x.example/" + n + ") for " + n + "\n\n";
    cases[1].body += "<w:p>" + run("Item " + n + " is ") + converter_link("rId7", "here") + run(" for " + n) + "</w:p>";
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DocxFixture docx(c.body);
    // The pass throws once this limit is exceeded, so the ASSERT_NO_THROW below is what checks the
    // time.
    vaxo_core::ScopedSoftTimeLimit generous(120.0);
    ASSERT_NO_THROW(md::_process_paragraphs(*docx.package, md::_extract_link_patterns(c.markdown), c.markdown));
    const auto paragraphs = docx.package->xpath("/w:document/w:body/w:p");
    // Counts only hyperlinks whose run has a colour. The converter's links in the body have no run
    // properties, so one that was not rebuilt would be missing from the count.
    EXPECT_EQ(docx.package->xpath("/w:document/w:body/w:p/w:hyperlink[w:r/w:rPr/w:color]").size(), c.hyperlinks);
    if (c.hyperlinks > 0) {
      // The last paragraph shows that text is neither lost nor doubled and that the link still
      // stands between its two runs.
      EXPECT_EQ(text(paragraphs.back()), "Item 39999 is here for 39999");
      EXPECT_EQ(child_names(paragraphs.back()), (std::vector<std::string>{"r", "hyperlink", "r"}));
    }
  }
}

// Past the thread's soft time limit (the route's) the pass stops, with links or without.
TEST(GoogleDocsDocxPassesTest, LinkPassStopsAtTheTimeLimit) {
  for (const std::string markdown : {"plain text\n", "See [here](https://x.example) now\n"}) {
    DocxFixture docx("<w:p>" + run("See ") + converter_link("rId7", "here") + run(" now") + "</w:p>");
    // A limit of zero has already passed when the pass starts. It is set after the fixture is
    // built, so writing and opening the package do not fall under it.
    vaxo_core::ScopedSoftTimeLimit passed(0.0);
    // The extraction is inside the macro as well, so the exception may come from it or from the
    // pass itself.
    EXPECT_THROW(md::_process_paragraphs(*docx.package, md::_extract_link_patterns(markdown), markdown),
                 vaxo_core::SoftTimeLimitExceeded);
  }
}

TEST(GoogleDocsDocxPassesTest, LinkPatternsOfTheMarkdown) {
  // Inline links come first and anchors after them, and a repeated link is kept once. The address
  // stops at the first ")", so "p(1))" gives "p(1". Images and links in code count too; a title, a
  // mailto or relative address, single quotes and an upper-case A do not match.
  const auto patterns = md::_extract_link_patterns(
      "[a](https://x.example/p(1)) [b](www.y.example \"t\") [c](mailto:c@example.com) [d](./rel)\n"
      "<a href=\"https://z.example\">z</a> <a href='https://q.example'>q</a> <A HREF=\"https://u.example\">u</A>\n"
      "![alt](https://img.example/i.png) [a](https://x.example/p(1)) `[e](http://e.example)`");
  std::vector<std::string> got;
  for (const auto& p : patterns) got.push_back(p.key + " | " + p.display_text + " | " + p.url);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "[a](https://x.example/p(1) | a | https://x.example/p(1",
                     "[alt](https://img.example/i.png) | alt | https://img.example/i.png",
                     "[e](http://e.example) | e | http://e.example",
                     "<a href=\"https://z.example\">z</a> | z | https://z.example",
                 }));
  // A "[" takes the text up to the first "]", line breaks and "[" included; the URL runs to
  // the first blank or ")" and must end at a ")".
  got.clear();
  for (const auto& p : md::_extract_link_patterns("[x [f](https://f.example) [g](https://) [h] (https://h.example)\n"
                                                  "[i\nj](www.i.example) [k](https://k.example x) [[l](http://l.example)")) {
    got.push_back(p.key + " | " + p.display_text + " | " + p.url);
  }
  // The missing ones each break one condition: [g] has nothing after the scheme, [h] has a blank
  // before its "(", and [k] has a blank before its ")".
  EXPECT_EQ(got, (std::vector<std::string>{
                     "[x [f](https://f.example) | x [f | https://f.example",
                     "[i\nj](www.i.example) | i\nj | www.i.example",
                     "[[l](http://l.example) | [l | http://l.example",
                 }));
  // The address runs to the next blank, so the comma stays with it, and the first address in the
  // text wins over the later one.
  EXPECT_EQ(md::_extract_url_from_text("see www.a.example, then https://b.example"), "www.a.example,");
  // An empty answer means that no address was found, which is what plainly_linked tests for before
  // it looks at display texts.
  EXPECT_EQ(md::_extract_url_from_text("nothing here"), "");
}

}  // namespace
