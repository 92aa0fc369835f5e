#pragma once
// Bodies of the comment routes ("/list_comments", "/summarize_comments"), and the date check
// of their times, also used by the Drive permission requests.
#include <cstdint>
#include <optional>
#include <string>

#include "vaxo_core/datetime.h"
#include "vaxo_model/model.h"
#include "vaxo_server_plugins/handler/model.h"

namespace vaxo_server_plugins::google_docs::requests {

// Null for a null or empty `date` (no check). Otherwise the date-time that `date` denotes as an
// ISO 8601 date or date-time (vaxo_core/iso8601.h: a calendar or week date, optionally one
// separator and a time of day with an optional fraction and "Z" or numeric offset; every
// RFC 3339 date-time but a leap second), aware when the text has an offset. No range check
// (past and future dates pass). Throws vaxo_core::ValueError("Date must be in RFC 3339
// format") for any other text.
std::optional<vaxo_core::DateTime> validate_date_format(const std::optional<std::string>& date);

struct BaseCommentsRequestModel : handler::BaseRequestModel {
  std::string document_id;

  VAXO_RECORD_DECL(BaseCommentsRequestModel, handler::BaseRequestModel, "Base request model for Google Docs comments.",
              VAXO_FIELD(document_id, "ID of the document.").required());
};

// The times keep the caller's text: validate_after only checks them.
struct ListCommentsRequest : BaseCommentsRequestModel {
  static constexpr std::int64_t kDefaultPageSize = 30;

  std::optional<std::int64_t> page_size = kDefaultPageSize;
  std::optional<std::string> page_token;
  std::optional<bool> include_deleted;
  std::optional<std::string> start_modified_time;
  std::optional<std::string> end_modified_time;

  VAXO_RECORD_DECL(ListCommentsRequest, BaseCommentsRequestModel, "List comment request model.",
              VAXO_FIELD(page_size,
                         "The maximum number of replies to return per page.            Default value is 30.      "
                         "      Minimum value is 1.            Maximum value is 100.")
                  .default_value(kDefaultPageSize)
                  .ge(1)
                  .le(100),
              VAXO_FIELD(page_token,
                         "The token for continuing a previous list request on the next page.             This "
                         "should be set to the value of 'nextPageToken' from the previous response."),
              VAXO_FIELD(include_deleted,
                         "Whether to include deleted replies. Deleted replies will not include their original "
                         "content."),
              VAXO_FIELD(start_modified_time,
                         "Filter the comments after when the last time the reply was modified             (RFC "
                         "3339 date-time) example: 2022-01-01T00:00:00Z"),
              VAXO_FIELD(end_modified_time,
                         "Filter time end by the last time the reply was modified             (RFC 3339 "
                         "date-time) example: 2022-01-01T00:00:00Z"));

  // validate_dates: start_modified_time, then end_modified_time, through validate_date_format;
  // the first bad one throws vaxo_model::ValueError("Invalid date format for <field>: Date must
  // be in RFC 3339 format").
  void validate_after() const;
};

struct SummarizeCommentsRequest : BaseCommentsRequestModel {
  VAXO_RECORD_DECL(SummarizeCommentsRequest, BaseCommentsRequestModel, "Summarize comments request model.");
};

}  // namespace vaxo_server_plugins::google_docs::requests
