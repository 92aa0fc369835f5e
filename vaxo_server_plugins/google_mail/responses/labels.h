#pragma once
// One label's entry in the label statistics (the job of tasks/label_stats_task.h writes these
// thirteen keys, in this order, as plain maps). Declared by no route; documents the shape.
#include <cstdint>
#include <string>

#include "vaxo_model/model.h"

namespace vaxo_server_plugins::google_mail::responses {

struct LabelStatsResponse : vaxo_model::Record {
  std::string id;
  std::string name;
  std::string type;
  std::string label_list_visibility;
  std::string message_list_visibility;
  std::int64_t messages_total = 0;
  std::int64_t messages_unread = 0;
  std::int64_t messages_read = 0;
  std::int64_t threads_total = 0;
  std::int64_t threads_unread = 0;
  std::int64_t threads_read = 0;
  std::string bg_color;
  std::string text_color;

  VAXO_RECORD_DECL(LabelStatsResponse, vaxo_model::Record, "Google Mail Labels Response.",
              VAXO_FIELD(id, "The unique identifier for the label.").required(),
              VAXO_FIELD(name, "The display name of the label.").required(),
              VAXO_FIELD(type, "The type of the label (e.g., system).").required(),
              VAXO_FIELD(label_list_visibility, "Visibility in the label list.").default_value(std::string()),
              VAXO_FIELD(message_list_visibility, "Visibility in messages list.").default_value(std::string()),
              VAXO_FIELD(messages_total, "Total number of messages with this label.").default_value(0),
              VAXO_FIELD(messages_unread, "Number of unread messages with this label.").default_value(0),
              VAXO_FIELD(messages_read, "Number of read messages with this label.").default_value(0),
              VAXO_FIELD(threads_total, "Total number of threads with this label.").default_value(0),
              VAXO_FIELD(threads_unread, "Number of unread threads with this label.").default_value(0),
              VAXO_FIELD(threads_read, "Number of read threads with this label.").default_value(0),
              VAXO_FIELD(bg_color, "Background color of the label.").default_value(std::string()),
              VAXO_FIELD(text_color, "Text color of the label.").default_value(std::string()));
};

}  // namespace vaxo_server_plugins::google_mail::responses
