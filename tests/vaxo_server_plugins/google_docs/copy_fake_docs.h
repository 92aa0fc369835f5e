#pragma once
// The Docs API's documents.get and documents.batchUpdate as the copy tests fake them on
// loopback, a Docs service of a test user pointed at them, and a builder of document bodies
// whose indexes it counts itself.
//
//   CopyFakeDocs docs;
//   docs.documents["src"] = DocBody().paragraph({run("Hello\n")}).document();
//   Json data = copy_content(args, docs.service());
//   docs.batch_requests(0)  // the request list of the first batchUpdate
//
// batchUpdate answers one reply per request ({} or, for "createFootnote", a new footnote id
// "fn.new.N" counted over the whole test) and refuses, as Docs does, a batch with a style
// request whose "fields" is empty or a "createParagraphBullets" over an empty range.
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_server.h"
#include "vaxo_core/config_service.h"
#include "vaxo_core/json.h"
#include "vaxo_core/text.h"
#include "vaxo_server_plugins/google/auth/auth.h"
#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/insert_text.h"
#include "vaxo_server_plugins/google_docs/services/documents.h"

namespace vaxo_test::google_docs {

using vaxo_core::Json;

inline FakeResponse google_error(int code, const std::string& message, const std::string& status) {
  return FakeResponse::json(Json{{"error", {{"code", code}, {"message", message}, {"status", status}}}}, code);
}

// The first request of the list that Docs would refuse, with Docs's message; "" when none.
inline std::string refusal(const Json& requests) {
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& request = requests[i];
    const std::string kind = request.begin().key();
    const Json& body = request.begin().value();
    const std::string where = "Invalid requests[" + std::to_string(i) + "]." + kind + ": ";
    if ((kind == "updateTextStyle" || kind == "updateParagraphStyle") && body.value("fields", std::string()).empty()) {
      return where + "At least one field must be listed in 'fields'. (Use '*' to indicate all fields.)";
    }
    if (kind == "createParagraphBullets" && body["range"]["startIndex"] == body["range"]["endIndex"]) {
      return where + "The range should not be empty.";
    }
  }
  return {};
}

class CopyFakeDocs {
 public:
  CopyFakeDocs() {
    config_->set_override("GOOGLE_DOCS_API_BASE_URL", server.base_url());
    credentials_ = std::make_unique<vaxo_server_plugins::google::auth::GoogleCredentials>(
        "docs-token", "docs-refresh", "2099-01-01T00:00:00", config_);
    server.on("GET", "/v1/documents/[^/]+", [this](const RecordedRequest& r) {
      const std::string id = vaxo_core::percent_decode(r.path.substr(std::string("/v1/documents/").size()));
      std::lock_guard lock(mutex_);
      auto found = documents.find(id);
      if (found == documents.end()) return google_error(404, "Requested entity was not found.", "NOT_FOUND");
      return FakeResponse::json(found.value());
    }, Match::regex);
    server.on("POST", "/v1/documents/[^/]+:batchUpdate", [this](const RecordedRequest& r) {
      const Json body = r.json();
      const Json& requests = body.at("requests");
      if (const std::string refused = refusal(requests); !refused.empty()) {
        return google_error(400, refused, "INVALID_ARGUMENT");
      }
      Json replies = Json::array();
      std::lock_guard lock(mutex_);
      for (const auto& request : requests) {
        if (request.contains("createFootnote")) {
          replies.push_back({{"createFootnote", {{"footnoteId", "fn.new." + std::to_string(++footnotes_)}}}});
        } else {
          replies.push_back(Json::object());
        }
      }
      const std::string path = r.path.substr(std::string("/v1/documents/").size());
      const std::string id = vaxo_core::percent_decode(path.substr(0, path.size() - std::string(":batchUpdate").size()));
      return FakeResponse::json(
          Json{{"documentId", id}, {"replies", replies}, {"writeControl", {{"requiredRevisionId", "rev-2"}}}});
    }, Match::regex);
  }

  const vaxo_server_plugins::google_docs::services::GoogleDocsDocumentsService& service() {
    if (!service_) service_ = std::make_unique<vaxo_server_plugins::google_docs::services::GoogleDocsDocumentsService>(*credentials_);
    return *service_;
  }

  std::vector<RecordedRequest> gets() const { return of_method("GET"); }
  std::vector<RecordedRequest> batches() const { return of_method("POST"); }
  // The "requests" list of the i-th batchUpdate.
  Json batch_requests(std::size_t i) const { return batches().at(i).json().at("requests"); }

  FakeServer server;
  Json documents = Json::object();  // document id -> documents.get answer

 private:
  std::vector<RecordedRequest> of_method(const std::string& method) const {
    std::vector<RecordedRequest> out;
    for (auto& r : server.requests()) {
      if (r.method == method) out.push_back(r);
    }
    return out;
  }

  std::shared_ptr<vaxo_core::ConfigService> config_ = std::make_shared<vaxo_core::ConfigService>();
  std::unique_ptr<vaxo_server_plugins::google::auth::GoogleCredentials> credentials_;
  std::unique_ptr<vaxo_server_plugins::google_docs::services::GoogleDocsDocumentsService> service_;
  std::mutex mutex_;
  int footnotes_ = 0;
};

// One line per request, for golden lists: the kind, where it lands ("@index", "[start,end)"),
// then what it carries (text, fields, preset, column), and " seg=<id>" outside the body.
inline std::string describe(const Json& request) {
  const std::string kind = request.begin().key();
  const Json& body = request.begin().value();
  std::string out = kind;
  const Json* segment = nullptr;
  if (body.contains("location")) {
    out += "@" + body["location"]["index"].dump();
    segment = &body["location"]["segmentId"];
  } else if (body.contains("range")) {
    out += "[" + body["range"]["startIndex"].dump() + "," + body["range"]["endIndex"].dump() + ")";
    segment = &body["range"]["segmentId"];
  } else if (body.contains("tableStartLocation")) {
    out += "@" + body["tableStartLocation"]["index"].dump();
    segment = &body["tableStartLocation"]["segmentId"];
  }
  if (kind == "insertText") out += " " + body["text"].dump();
  if (kind == "insertInlineImage") out += " " + body["uri"].get<std::string>();
  if (kind == "insertTable") out += " " + body["rows"].dump() + "x" + body["columns"].dump();
  if (kind == "createParagraphBullets") out += " " + body["bulletPreset"].get<std::string>();
  if (kind == "updateTableColumnProperties") out += " " + body["columnIndices"].dump();
  if (body.contains("fields")) out += " " + body["fields"].get<std::string>();
  if (segment != nullptr && !segment->is_null()) out += " seg=" + segment->get<std::string>();
  return out;
}

inline std::vector<std::string> describe_all(const Json& requests) {
  std::vector<std::string> out;
  for (const auto& request : requests) out.push_back(describe(request));
  return out;
}

// Paragraph element builders; indexes are filled in by DocBody.
inline Json run(const std::string& text, Json style = Json::object()) {
  return Json{{"textRun", {{"content", text}, {"textStyle", std::move(style)}}}};
}
inline Json page_break() { return Json{{"pageBreak", {{"textStyle", Json::object()}}}}; }
inline Json inline_object(const std::string& id) {
  return Json{{"inlineObjectElement", {{"inlineObjectId", id}, {"textStyle", Json::object()}}}};
}
inline Json footnote_reference(const std::string& id) {
  return Json{{"footnoteReference", {{"footnoteId", id}, {"footnoteNumber", "1"}, {"textStyle", Json::object()}}}};
}

// The units an element takes in the source document.
inline std::int64_t source_length(const Json& element) {
  if (element.contains("textRun")) {
    return vaxo_server_plugins::google_docs::helper::copy_content::requests::utf16_length(
        element["textRun"]["content"].get<std::string>());
  }
  if (element.contains("richLink")) {
    return vaxo_server_plugins::google_docs::helper::copy_content::requests::utf16_length(
        element["richLink"]["richLinkProperties"]["title"].get<std::string>());
  }
  if (element.contains("person")) {
    const Json& p = element["person"]["personProperties"];
    return vaxo_server_plugins::google_docs::helper::copy_content::requests::utf16_length(
        p.value("name", p["email"].get<std::string>()));
  }
  return 1;
}

// A content list ("content" of a body, a footnote or a cell) built forward from `start`.
class DocBody {
 public:
  explicit DocBody(std::int64_t start = 0, bool section_break = true) : index_(start) {
    if (section_break) {
      content_.push_back({{"endIndex", index_ + 1}, {"sectionBreak", {{"sectionStyle", {{"columnSeparatorStyle", "NONE"}}}}}});
      ++index_;
    }
  }

  // A paragraph of `elements`; `style` is its "paragraphStyle" (NORMAL_TEXT when empty);
  // `list_id` makes it a list item at `level`.
  DocBody& paragraph(std::vector<Json> elements, Json style = Json::object(), const std::string& list_id = "",
                     int level = 0) {
    if (!style.contains("namedStyleType")) style["namedStyleType"] = "NORMAL_TEXT";
    const std::int64_t start = index_;
    Json placed = Json::array();
    for (auto& element : elements) {
      const std::int64_t length = source_length(element);
      Json e = Json{{"startIndex", index_}, {"endIndex", index_ + length}};
      e.update(element);
      placed.push_back(std::move(e));
      index_ += length;
    }
    Json paragraph = {{"elements", placed}, {"paragraphStyle", style}};
    if (!list_id.empty()) {
      paragraph["bullet"] = {{"listId", list_id}};
      if (level > 0) paragraph["bullet"]["nestingLevel"] = level;
    }
    content_.push_back({{"startIndex", start}, {"endIndex", index_}, {"paragraph", paragraph}});
    return *this;
  }

  // A table whose cells each hold one paragraph of the given text (ending in "\n").
  DocBody& table(const std::vector<std::vector<std::string>>& cells, Json column_properties = Json::array()) {
    const std::int64_t start = index_++;
    Json rows = Json::array();
    for (const auto& row : cells) {
      Json row_json = {{"startIndex", index_++}, {"tableCells", Json::array()}};
      for (const auto& text : row) {
        const std::int64_t cell_start = index_++;
        DocBody cell(index_, false);
        cell.paragraph({run(text)});
        index_ = cell.index();
        row_json["tableCells"].push_back({{"startIndex", cell_start}, {"endIndex", index_}, {"content", cell.content()}});
      }
      row_json["endIndex"] = index_;
      rows.push_back(std::move(row_json));
    }
    Json table = {{"rows", cells.size()}, {"columns", cells.empty() ? 0 : cells[0].size()}, {"tableRows", rows}};
    if (!column_properties.empty()) table["tableStyle"] = {{"tableColumnProperties", column_properties}};
    content_.push_back({{"startIndex", start}, {"endIndex", index_}, {"table", table}});
    return *this;
  }

  std::int64_t index() const { return index_; }
  const Json& content() const { return content_; }
  // A documents.get answer with this body and the given other members.
  Json document(Json members = Json::object()) const {
    Json doc = {{"documentId", "doc"}, {"title", "Doc"}, {"body", {{"content", content_}}}};
    doc.update(members);
    return doc;
  }

 private:
  std::int64_t index_;
  Json content_ = Json::array();
};

}  // namespace vaxo_test::google_docs
