#pragma once
// Bodies of the thread routes (routes/threads.h), in the order of their routes. Types are
// checked, nothing else; an explicit null stays null, also where a field has another default.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vaxo_model/model.h"
#include "vaxo_server_plugins/google_mail/requests/formats.h"
#include "vaxo_server_plugins/handler/model.h"

namespace vaxo_server_plugins::google_mail::requests {

// POST /list_threads. `label_ids` is one label id, not a list.
struct ListThreadsRequest : handler::BaseRequestModel {
  std::optional<bool> include_spam_trash = false;
  std::optional<std::string> label_ids;
  std::optional<std::int64_t> max_results;
  std::optional<std::string> page_token;
  std::optional<std::string> query;

  VAXO_RECORD_DECL(ListThreadsRequest, handler::BaseRequestModel, "List Threads request model.",
              VAXO_FIELD(include_spam_trash, "Include threads in spam and trash.").default_value(false),
              VAXO_FIELD(label_ids, "Only return threads with these label IDs."),
              VAXO_FIELD(max_results, "Maximum number of threads to return."),
              VAXO_FIELD(page_token, "Page token to retrieve the next page of results."),
              VAXO_FIELD(query,
                         "Only return threads matching the specified query.             "
                         "For more information, see the Gmail API documentation."));
};

// POST /thread_details.
struct GetThreadDetailsRequest : handler::BaseRequestModel {
  std::string thread_id;
  std::optional<ThreadFormat> format = ThreadFormat::FULL;
  std::optional<std::vector<std::string>> metadata_headers;
  std::optional<bool> decode = false;

  VAXO_RECORD_DECL(GetThreadDetailsRequest, handler::BaseRequestModel, "Get Thread Details request model.",
              VAXO_FIELD(thread_id, "ID of the thread to retrieve.").required(),
              VAXO_FIELD(format, "Format of the thread. Can be 'full', 'metadata', or 'minimal'.")
                  .default_value(ThreadFormat::FULL),
              VAXO_FIELD(metadata_headers, "List of headers to return in the metadata format."),
              VAXO_FIELD(decode,
                         "Decode the thread body.             If set to True, the thread body will be decoded from "
                         "base64url encoding,                 you will get the thread body as a string.")
                  .default_value(false));
};

// POST /modify_thread.
struct ModifyThreadLabelsRequest : handler::BaseRequestModel {
  std::string thread_id;
  std::optional<std::vector<std::string>> add_labels;
  std::optional<std::vector<std::string>> remove_labels;

  VAXO_RECORD_DECL(ModifyThreadLabelsRequest, handler::BaseRequestModel, "Modify Thread Labels request model.",
              VAXO_FIELD(thread_id, "ID of the thread to modify.").required(),
              VAXO_FIELD(add_labels, "List of labels to add to the thread."),
              VAXO_FIELD(remove_labels, "List of labels to remove from the thread."));
};

// "full", "metadata" or "minimal".
inline std::string format_text(ThreadFormat format) { return std::string(vaxo_model::enum_text(format)); }

}  // namespace vaxo_server_plugins::google_mail::requests
