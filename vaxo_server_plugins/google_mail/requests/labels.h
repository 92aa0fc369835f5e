#pragma once
// Bodies of the label routes (routes/labels.h), in the order of their routes ("/list_labels"
// takes none). Types are checked, nothing else: the value sets, the name length and the colour
// palette named in the descriptions inform callers and are not enforced. An explicit null stays
// null, also for the visibilities and the type, which otherwise default to "labelShow", "show"
// and "user".
#include <optional>
#include <string>

#include "vaxo_model/model.h"
#include "vaxo_server_plugins/handler/model.h"

namespace vaxo_server_plugins::google_mail::requests {

// The colour palette text that both colour fields append to their first sentence.
struct ColorField {
  // Gmail's 102 predefined label colours (1,019 characters, no final full stop).
  static constexpr const char* COLOR_DESCRIPTION =
    "Should be a hex color code (including the #). Use one of the predefined color values from these values: "
    "#000000, #434343, #666666, #999999, #cccccc, #efefef, #f3f3f3, #ffffff, #fb4c2f, #ffad47, "
    "#fad165, #16a766, #43d692, #4a86e8, #a479e2, #f691b3, #f6c5be, #ffe6c7, #fef1d1, #b9e4d0, "
    "#c6f3de, #c9daf8, #e4d7f5, #fcdee8, #efa093, #ffd6a2, #fce8b3, #89d3b2, #a0eac9, #a4c2f4, "
    "#d0bcf1, #fbc8d9, #e66550, #ffbc6b, #fcda83, #44b984, #68dfa9, #6d9eeb, #b694e8, #f7a7c0, "
    "#cc3a21, #eaa041, #f2c960, #149e60, #3dc789, #3c78d8, #8e63ce, #e07798, #ac2b16, #cf8933, "
    "#d5ae49, #0b804b, #2a9c68, #285bac, #653e9b, #b65775, #822111, #a46a21, #aa8831, #076239, "
    "#1a764d, #1c4587, #41236d, #83334c #464646, #e7e7e7, #0d3472, #b6cff5, #0d3b44, #98d7e4, "
    "#3d188e, #e3d7ff, #711a36, #fbd3e0, #8a1c0a, #f2b2a8, #7a2e0b, #ffc8af, #7a4706, #ffdeb5, "
    "#594c05, #fbe983, #684e07, #fdedc1, #0b4f30, #b3efd3, #04502e, #a2dcc1, #c2c2c2, #4986e7, "
    "#2da2bb, #b99aff, #994a64, #f691b2, #ff7537, #ffad46, #662e37, #ebdbde, #cca6ac, #094228, "
    "#42d692, #16a765";
};

inline constexpr const char* kLabelNameDescription =
    "Name of the label.             Must be between 1 and 255 characters long.             "
    "Cannot be empty or contain only whitespace characters.";

// The label options shared by the create and modify bodies.
struct BaseLabelRequestModel : handler::BaseRequestModel {
  std::optional<std::string> label_list_visibility = std::string("labelShow");
  std::optional<std::string> message_list_visibility = std::string("show");
  std::optional<std::string> type = std::string("user");
  std::optional<std::string> bgcolor;
  std::optional<std::string> textcolor;

  VAXO_RECORD_DECL(BaseLabelRequestModel, handler::BaseRequestModel, "Base Label request model.",
              VAXO_FIELD(label_list_visibility,
                         "Visibility of the label in the label list.             "
                         "Can be 'labelShow', 'labelShowIfUnread', or 'labelHide'.")
                  .default_value(std::string("labelShow")),
              VAXO_FIELD(message_list_visibility,
                         "Visibility of the label in the message list.             Can be 'show' or 'hide'.")
                  .default_value(std::string("show")),
              VAXO_FIELD(type,
                         "The owner type for the label.             "
                         "User labels are created by the user and can be modified and deleted by             "
                         "the user and can be applied to any message or thread.             "
                         "Can be 'user' or 'system'.")
                  .default_value(std::string("user")),
              VAXO_FIELD(bgcolor, std::string("Background color of the label. ") + ColorField::COLOR_DESCRIPTION),
              VAXO_FIELD(textcolor, std::string("Text color of the label. ") + ColorField::COLOR_DESCRIPTION));
};

// POST /get_label_details.
struct GetLabelDetailsRequest : handler::BaseRequestModel {
  std::string label_id;

  VAXO_RECORD_DECL(GetLabelDetailsRequest, handler::BaseRequestModel, "Get Label Details request model.",
              VAXO_FIELD(label_id, "ID of the label to retrieve details for.").required());
};

// POST /create_labels.
struct CreateLabelsRequest : BaseLabelRequestModel {
  std::string name;

  VAXO_RECORD_DECL(CreateLabelsRequest, BaseLabelRequestModel, "Create Labels request model.",
              VAXO_FIELD(name, kLabelNameDescription).required());
};

// POST /modify_labels.
struct ModifyLabelsRequest : BaseLabelRequestModel {
  std::string label_id;
  std::optional<std::string> name;

  VAXO_RECORD_DECL(ModifyLabelsRequest, BaseLabelRequestModel, "Modify Labels request model.",
              VAXO_FIELD(label_id, "ID of the label to modify.").required(),
              VAXO_FIELD(name, kLabelNameDescription));
};

// POST /delete_labels.
struct DeleteLabelRequest : handler::BaseRequestModel {
  std::string label_id;

  VAXO_RECORD_DECL(DeleteLabelRequest, handler::BaseRequestModel, "Delete Labels request model.",
              VAXO_FIELD(label_id, "ID of the label to delete.").required());
};

// POST /total_email_perlabel: null (the default) and false start the job in the background.
struct TotalEmailPerLabelRequest : handler::BaseRequestModel {
  std::optional<bool> waiting;

  VAXO_RECORD_DECL(TotalEmailPerLabelRequest, handler::BaseRequestModel, "Total Email Per Label request model.",
              VAXO_FIELD(waiting,
                         "Waiting mode. If True, wait for completion and return actual data (sync mode). If False or "
                         "None, process in background and return immediately (background mode)."));
};

}  // namespace vaxo_server_plugins::google_mail::requests
