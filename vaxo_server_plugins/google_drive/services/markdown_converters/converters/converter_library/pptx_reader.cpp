/*
 * Turns a PowerPoint package held in memory into Markdown, one "##" section per slide, and wraps
 * that as a command reading standard input and writing standard output. The presentation part
 * gives the slide order, and its relationships turn each entry into a part name. Each slide's
 * shape tree is then gathered into a title and text blocks, with speaker notes fetched through the
 * slide's own relationships. Bad input is thrown as std::runtime_error and lack of memory as
 * std::bad_alloc; the two stay apart all the way up, because the command gives them different exit
 * statuses.
 */
#include "vaxo_server_plugins/google_drive/services/markdown_converters/converters/converter_library/pptx_reader.h"

#include <zip.h>

#include <pugixml.hpp>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <algorithm>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "vaxo_core/child_process.h"
#include "vaxo_server_plugins/google_drive/services/markdown_converters/converters/converter_library/zip_archive.h"

namespace vaxo_server_plugins::google_drive::services::markdown_converters::converters::converter_library {
namespace {

constexpr std::string_view kNotesRelationship =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/notesSlide";

[[noreturn]] void fail(const std::string& reason) { throw std::runtime_error("Not a PowerPoint presentation: " + reason); }

// The package: a zip archive read from memory.
class Package {
 public:
  // Lack of memory also leaves the archive null, so it is checked first; otherwise it would be
  // reported as a fault of the document.
  explicit Package(const std::string& bytes) : zip_(bytes) {
    if (zip_.get() == nullptr) {
      if (zip_.out_of_memory()) throw std::bad_alloc();
      fail(zip_.error());
    }
  }

  bool has(const std::string& name) const { return zip_name_locate(zip_.get(), name.c_str(), 0) >= 0; }

  std::string read(const std::string& name) const {
    zip_file_t* file = zip_fopen(zip_.get(), name.c_str(), 0);
    if (file == nullptr) {
      if (is_memory_error(zip_get_error(zip_.get()))) throw std::bad_alloc();
      fail("missing part " + name);
    }
    // Closes the part on every way out, including the throws below and a bad_alloc from append.
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> open_file(file, zip_fclose);
    std::string content;
    char buffer[65536];
    zip_int64_t n;
    while ((n = zip_fread(file, buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<std::size_t>(n));
    if (n < 0) {
      // A read error is kept on the open part, not on the archive, hence a different call from the
      // one used after zip_fopen.
      if (is_memory_error(zip_file_get_error(file))) throw std::bad_alloc();
      fail("unreadable part " + name);
    }
    return content;
  }

  pugi::xml_document xml(const std::string& name) const {
    std::string content = read(name);
    pugi::xml_document document;
    // load_buffer parses its own copy, so the tree stays valid after content is freed on return.
    // The bytes are read as UTF-8 whatever the XML declaration says.
    auto parsed = document.load_buffer(content.data(), content.size(), pugi::parse_default, pugi::encoding_utf8);
    // Running out of memory is no fault of the part's: told as such (the runner's memory limit).
    if (parsed.status == pugi::status_out_of_memory) throw std::bad_alloc();
    if (!parsed) fail("malformed part " + name + ": " + parsed.description());
    return document;
  }

 private:
  ZipArchive zip_;
};

// The folder of a part ("ppt/slides/slide1.xml" -> "ppt/slides").
std::string folder_of(const std::string& part) {
  auto slash = part.rfind('/');
  // A part at the root gives "", which resolve and relationships_of take as the package root.
  return slash == std::string::npos ? "" : part.substr(0, slash);
}

// A relationship target resolved against the folder of its source part: "../notesSlides/x.xml"
// from "ppt/slides" is "ppt/notesSlides/x.xml"; a target starting with "/" is from the root.
std::string resolve(const std::string& folder, const std::string& target) {
  // Used as a stack of segments. For folder "ppt/slides" and target "../media/a.xml" it grows to
  // [ppt, slides], ".." pops slides, and the result is "ppt/media/a.xml".
  std::vector<std::string> parts;
  auto push_path = [&parts](const std::string& path) {
    std::size_t start = 0;
    // A path without a further slash sets end to its size, so start becomes size + 1 and the loop
    // ends after the last segment.
    while (start <= path.size()) {
      auto end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      std::string segment = path.substr(start, end - start);
      if (segment == "..") {
        // At the root ".." is dropped, so a target cannot climb out of the package.
        if (!parts.empty()) parts.pop_back();
      } else if (!segment.empty() && segment != ".") {
        parts.push_back(segment);
      }
      start = end + 1;
    }
  };
  if (target.empty() || target.front() != '/') push_path(folder);
  push_path(target);
  std::string joined;
  for (const auto& part : parts) joined += (joined.empty() ? "" : "/") + part;
  return joined;
}

// The relationships of `part`: id -> (type, resolved target).
struct Relationship {
  std::string id, type, target;
};

std::vector<Relationship> relationships_of(const Package& package, const std::string& part) {
  std::string folder = folder_of(part);
  auto slash = part.rfind('/');
  std::string name = slash == std::string::npos ? part : part.substr(slash + 1);
  // The relationships of "ppt/slides/slide1.xml" are in "ppt/slides/_rels/slide1.xml.rels". A part
  // without that file simply has none, which is no error.
  std::string rels = (folder.empty() ? "" : folder + "/") + "_rels/" + name + ".rels";
  std::vector<Relationship> result;
  if (!package.has(rels)) return result;
  auto document = package.xml(rels);
  for (auto node : document.document_element().children()) {
    if (std::strcmp(node.name(), "Relationship") != 0) continue;
    // An external target is an address outside the package, so resolving it as a part name would
    // make no sense.
    if (std::string_view(node.attribute("TargetMode").value()) == "External") continue;
    result.push_back({node.attribute("Id").value(), node.attribute("Type").value(),
                      resolve(folder, node.attribute("Target").value())});
  }
  return result;
}

// The element name without its namespace prefix ("p:sp" -> "sp").
std::string_view local_name(const pugi::xml_node& node) {
  // The view points into the node's document and must not outlive it.
  std::string_view name = node.name();
  auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Looks at direct children only and returns the first match, or a null node. pugixml lets a null
// node be queried like an empty one, so callers chain these lookups and test only the last result.
pugi::xml_node child_named(const pugi::xml_node& node, std::string_view name) {
  for (auto child : node.children()) {
    if (local_name(child) == name) return child;
  }
  return {};
}

// The text of one a:p: its runs, fields and line breaks (as blanks).
std::string paragraph_text(const pugi::xml_node& paragraph) {
  std::string text;
  for (auto child : paragraph.children()) {
    auto name = local_name(child);
    if (name == "r" || name == "fld") {
      text += child_named(child, "t").text().get();
    } else if (name == "br") {
      // A real line end here would split a heading or list item, as each paragraph becomes one
      // line.
      text += ' ';
    }
  }
  return text;
}

std::string trimmed(const std::string& text) {
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The placeholder type of a p:sp ("title", "body", ...): "" when it is no placeholder; a
// placeholder without a type is a body ("obj").
std::string placeholder_type(const pugi::xml_node& shape) {
  auto placeholder = child_named(child_named(child_named(shape, "nvSpPr"), "nvPr"), "ph");
  if (!placeholder) return "";
  std::string type = placeholder.attribute("type").value();
  // The made-up "obj" keeps an untyped placeholder distinct from a shape that is no placeholder;
  // read_shapes bullets the former by default.
  return type.empty() ? "obj" : type;
}

struct Slide {
  std::string title;
  std::vector<std::string> blocks;
};

// item records that the text already carries a "- " marker, so read_shapes can tell list
// neighbours from paragraphs.
struct Line {
  std::string text;
  bool item = false;
};

// Appends to lines without clearing it, so notes_text can collect several shapes. Paragraphs empty
// after trimming are left out.
void read_text_body(const pugi::xml_node& body, bool bulleted_by_default, std::vector<Line>& lines) {
  for (auto paragraph : body.children()) {
    if (local_name(paragraph) != "p") continue;
    std::string text = trimmed(paragraph_text(paragraph));
    if (text.empty()) continue;
    auto properties = child_named(paragraph, "pPr");
    bool bulleted = bulleted_by_default;
    if (child_named(properties, "buNone")) bulleted = false;
    // The paragraph's own setting overrides the default. Automatic numbering also becomes "- ", so
    // the numbers are not kept.
    if (child_named(properties, "buChar") || child_named(properties, "buAutoNum")) bulleted = true;
    if (bulleted) {
      // Level 2 gives four blanks before the dash. The lower bound matters for the cast: a
      // negative level would become a huge indent.
      int level = std::clamp(properties.attribute("lvl").as_int(0), 0, 8);
      text = std::string(static_cast<std::size_t>(level) * 2, ' ') + "- " + text;
    }
    lines.push_back({std::move(text), bulleted});
  }
}

std::string table_cell(const pugi::xml_node& cell) {
  std::string text;
  for (auto paragraph : child_named(cell, "txBody").children()) {
    if (local_name(paragraph) != "p") continue;
    std::string part = trimmed(paragraph_text(paragraph));
    if (part.empty()) continue;
    text += (text.empty() ? "" : " ") + part;
  }
  std::string escaped;
  for (char c : text) {
    // A bare pipe would end the cell and a line end would end the row, so the first is escaped and
    // the second becomes a blank.
    if (c == '|') escaped += '\\';
    escaped += (c == '\n' || c == '\r') ? ' ' : c;
  }
  return escaped;
}

std::string pipe_table(const pugi::xml_node& table) {
  std::vector<std::vector<std::string>> rows;
  std::size_t columns = 0;
  for (auto row : table.children()) {
    if (local_name(row) != "tr") continue;
    std::vector<std::string> cells;
    for (auto cell : row.children()) {
      if (local_name(cell) == "tc") cells.push_back(table_cell(cell));
    }
    // The widest row sets the width and write_row pads the others: with a three-cell row
    // elsewhere, a row of a and b is written as "| a | b |  |".
    columns = std::max(columns, cells.size());
    rows.push_back(std::move(cells));
  }
  if (rows.empty() || columns == 0) return "";
  std::string out;
  auto write_row = [&out, columns](const std::vector<std::string>& cells) {
    out += "|";
    for (std::size_t i = 0; i < columns; ++i) out += " " + (i < cells.size() ? cells[i] : std::string()) + " |";
    out += "\n";
  };
  // A Markdown table needs a header, so the first row always serves as one.
  write_row(rows.front());
  out += "|";
  for (std::size_t i = 0; i < columns; ++i) out += "---|";
  out += "\n";
  for (std::size_t i = 1; i < rows.size(); ++i) write_row(rows[i]);
  // Drops the last line end, because blocks are stored without one and pptx_to_markdown adds it.
  out.pop_back();
  return out;
}

// Shapes of a shape tree in document order; groups are read in place.
void read_shapes(const pugi::xml_node& tree, Slide& slide) {
  for (auto shape : tree.children()) {
    auto name = local_name(shape);
    if (name == "grpSp") {
      read_shapes(shape, slide);
    } else if (name == "sp") {
      std::string type = placeholder_type(shape);
      auto body = child_named(shape, "txBody");
      if (!body) continue;
      std::vector<Line> lines;
      // Only the first title with text becomes the heading. An empty one leaves slide.title empty
      // for a later one to fill, and a further title is read as an ordinary block.
      if ((type == "title" || type == "ctrTitle") && slide.title.empty()) {
        read_text_body(body, false, lines);
        for (const auto& line : lines) slide.title += (slide.title.empty() ? "" : " ") + line.text;
        continue;
      }
      // Body placeholders usually inherit their bullets from the layout, which is not read here,
      // so they are assumed; other shapes need an explicit bullet.
      read_text_body(body, type == "body" || type == "obj", lines);
      if (lines.empty()) continue;
      // Items of one list stay together; paragraphs are set apart by a blank line.
      std::string block = lines.front().text;
      for (std::size_t i = 1; i < lines.size(); ++i) {
        // Two items followed by a plain paragraph give "- a", "- b", a blank line, then "c".
        block += (lines[i - 1].item && lines[i].item ? "\n" : "\n\n") + lines[i].text;
      }
      slide.blocks.push_back(block);
    } else if (name == "graphicFrame") {
      auto data = child_named(child_named(shape, "graphic"), "graphicData");
      // Frames holding something else, such as a chart, have no tbl and add nothing.
      auto table = child_named(data, "tbl");
      if (table) {
        std::string text = pipe_table(table);
        if (!text.empty()) slide.blocks.push_back(text);
      }
    }
  }
}

std::string notes_text(const Package& package, const std::string& notes_part) {
  auto document = package.xml(notes_part);
  auto tree = child_named(child_named(document.document_element(), "cSld"), "spTree");
  std::vector<Line> lines;
  for (auto shape : tree.children()) {
    // Other shapes of a notes page, such as the slide number, are not the speaker's text.
    if (local_name(shape) != "sp" || placeholder_type(shape) != "body") continue;
    read_text_body(child_named(shape, "txBody"), false, lines);
  }
  std::string text;
  for (const auto& line : lines) text += (text.empty() ? "> Notes: " : "\n> ") + line.text;
  return text;
}

}  // namespace

std::string pptx_to_markdown(const std::string& bytes) {
  Package package(bytes);
  const std::string presentation_part = "ppt/presentation.xml";
  if (!package.has(presentation_part)) fail("no ppt/presentation.xml");
  auto presentation = package.xml(presentation_part);
  auto relationships = relationships_of(package, presentation_part);

  std::string markdown;
  int number = 0;
  // Each slide part is read once: a slide list naming one part many times would otherwise
  // multiply its text.
  std::unordered_set<std::string> read_parts;
  // This list sets the slide order; part names and archive order play no role.
  for (auto id : child_named(presentation.document_element(), "sldIdLst").children()) {
    if (local_name(id) != "sldId") continue;
    // The relationship id: the "id" attribute of the relationships namespace, whatever its prefix.
    std::string relationship_id;
    for (auto attribute : id.attributes()) {
      std::string_view name = attribute.name();
      // A sldId also has a plain "id" with a number of its own. Requiring a prefix before ":id"
      // passes over it and accepts "r:id".
      if (name.size() > 3 && name.substr(name.size() - 3) == ":id") relationship_id = attribute.value();
    }
    std::string part;
    for (const auto& relationship : relationships) {
      if (relationship.id == relationship_id) part = relationship.target;
    }
    // One unresolved slide fails the whole conversion, so text is not lost silently. External
    // relationships were dropped earlier and end here too.
    if (part.empty() || !package.has(part)) fail("slide " + relationship_id + " has no part");
    // Skipped before counting, so a repeated part uses up no slide number.
    if (!read_parts.insert(part).second) continue;
    ++number;

    Slide slide;
    // Lives for one turn of the loop, so slide trees do not pile up in memory.
    auto document = package.xml(part);
    read_shapes(child_named(child_named(document.document_element(), "cSld"), "spTree"), slide);
    std::string notes;
    for (const auto& relationship : relationships_of(package, part)) {
      if (relationship.type == kNotesRelationship && package.has(relationship.target)) {
        notes = notes_text(package, relationship.target);
      }
    }

    // The previous section ends with one line end; this second one makes the blank line before the
    // next heading.
    if (!markdown.empty()) markdown += "\n";
    markdown += "## " + (slide.title.empty() ? "Slide " + std::to_string(number) : slide.title) + "\n";
    for (const auto& block : slide.blocks) markdown += "\n" + block + "\n";
    if (!notes.empty()) markdown += "\n" + notes + "\n";
  }
  return markdown;
}

int run_pptx_to_markdown_command() {
  std::ios::sync_with_stdio(false);
  try {
    // Read by hand: a stream that cannot grow its buffer only stops, as if the input ended.
    std::string bytes;
    char buffer[65536];
    while (true) {
      const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        std::cerr << "Cannot read the presentation: " << std::strerror(errno) << "\n";
        return 1;
      }
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
    // The text is complete before any of it is written, so a failed conversion leaves standard
    // output empty.
    std::cout << pptx_to_markdown(bytes);
    std::cout.flush();
    // Checked after the flush, so that output which could not be written gives status 1 instead of
    // passing as success.
    return std::cout ? 0 : 1;
  } catch (const std::bad_alloc&) {
    // Told by the exit status, which the runner reads; these words are for people only.
    std::cerr << "out of memory\n";
    // This handler must stay ahead of the std::exception one, which would also catch bad_alloc and
    // return 1; run_tool turns this status into MemoryLimitExceeded.
    return vaxo_core::kOutOfMemoryExitStatus;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}

}  // namespace vaxo_server_plugins::google_drive::services::markdown_converters::converters::converter_library
