#pragma once
// Bodies of the document routes, in route order: "/create_document", "/get_document",
// "/update_document", "/list_documents", "/update_document_markdown". The descriptions are
// what the route catalogue and the MCP tool schemas publish.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vaxo_model/model.h"
#include "vaxo_server_plugins/handler/model.h"

namespace vaxo_server_plugins::google_docs::requests {

// A JSON object passed on as it came (key order kept); its content is the Docs API's to judge.
struct JsonObject {
  vaxo_model::Json value = vaxo_model::Json::object();
};

struct CreateDocumentRequest : handler::BaseRequestModel {
  std::string title;
  std::optional<std::string> folder_parent_id;

  VAXO_RECORD_DECL(CreateDocumentRequest, handler::BaseRequestModel, "Create document request model.",
              VAXO_FIELD(title, "Title of the document.").required(),
              VAXO_FIELD(folder_parent_id,
                         "ID of the parent folder. If not provided, the document will be created in the root folder."));
};

struct GetDocumentRequest : handler::BaseRequestModel {
  std::string document_id;
  std::optional<std::string> suggestions_view_mode;

  VAXO_RECORD_DECL(GetDocumentRequest, handler::BaseRequestModel, "Get document request model.",
              VAXO_FIELD(document_id, "ID of the document.").required(),
              VAXO_FIELD(suggestions_view_mode, "View mode for suggestions."));
};

struct BatchUpdateDocumentRequest : handler::BaseRequestModel {
  std::string document_id;
  std::vector<JsonObject> requests;
  std::optional<JsonObject> write_control;

  static const std::string& requests_description();
  static const std::string& write_control_description();

  VAXO_RECORD_DECL(BatchUpdateDocumentRequest, handler::BaseRequestModel, "Batch update document request model.",
              VAXO_FIELD(document_id, "ID of the document.").required(),
              VAXO_FIELD(requests, requests_description()).required(),
              VAXO_FIELD(write_control, write_control_description()));
};

struct GetListDocumentsRequest : handler::BaseRequestModel {
  std::optional<std::string> query;
  std::optional<std::int64_t> page_size;
  std::optional<std::string> page_token;
  std::optional<std::string> order_by;

  static const std::string& query_description();
  static const std::string& order_by_description();

  VAXO_RECORD_DECL(GetListDocumentsRequest, handler::BaseRequestModel, "Get document list request model.",
              VAXO_FIELD(query, query_description()), VAXO_FIELD(page_size, "Number of documents to return."),
              VAXO_FIELD(page_token, "Token for pagination."), VAXO_FIELD(order_by, order_by_description()));
};

struct UpdateDocumentMarkdownRequest : handler::BaseRequestModel {
  std::string document_id;
  std::string markdown_content;

  VAXO_RECORD_DECL(UpdateDocumentMarkdownRequest, handler::BaseRequestModel, "Update document request model.",
              VAXO_FIELD(document_id, "ID of the document.").required(),
              VAXO_FIELD(markdown_content, "Markdown content in string format to update the document with.")
                  .required());
};

}  // namespace vaxo_server_plugins::google_docs::requests

namespace vaxo_model {

template <>
struct CustomCodec<vaxo_server_plugins::google_docs::requests::JsonObject> {
  static constexpr const char* name = "Dict[str, Any]";
  static Json schema() { return {{"type", "object"}, {"additionalProperties", true}}; }
  // Any JSON object; anything else is refused.
  static bool parse(const Json& in, vaxo_server_plugins::google_docs::requests::JsonObject& out, ParseContext& ctx) {
    if (!in.is_object()) {
      ctx.add("dict_type", "Input should be a valid dictionary");
      return false;
    }
    out.value = in;
    return true;
  }
  static Json dump(const vaxo_server_plugins::google_docs::requests::JsonObject& v) { return v.value; }
};

}  // namespace vaxo_model
