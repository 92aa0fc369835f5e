#pragma once
// The contract shared by every Docs batch-update request that a copy writes: its length in
// document index units and the one request map that places it at an index of a segment.
//
// Index units are UTF-16 code units of one segment (the body or one footnote): a character
// outside the Basic Multilingual Plane counts 2; a page break, an inline image and a footnote
// reference count 1 each. A point is written as "location" {"index", "segmentId"}, a span as
// "range" {"startIndex", "endIndex", "segmentId"}; "segmentId" is always present, null for the
// document body.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vaxo_core/json.h"

namespace vaxo_server_plugins::google_docs::helper::copy_content::requests {

// Length of an element that occupies a single index unit: a page break, an inline image, a
// footnote reference; also a term of an empty table's length.
inline constexpr std::int64_t DEFAULT_ELEMENT_LENGTH = 1;
// Length of a request that neither inserts content nor covers any (table column properties).
inline constexpr std::int64_t NO_CONTENT_LENGTH = 0;

// The segment a request writes into: absent for the document body, a footnote's id inside that
// footnote.
using SegmentId = std::optional<std::string>;

// Request maps in the order in which they go into one batchUpdate.
using RequestList = std::vector<vaxo_core::Json>;

// One Docs API batch-update request. Neither operation changes the request, so one request can
// be pasted at several indexes and gives an independent map each time.
class BatchUpdateRequest {
 public:
  virtual ~BatchUpdateRequest() = default;

  // Index units of the request's content: what a running index moves by after an insertion,
  // and the extent of the span that a range request covers.
  virtual std::int64_t length() const = 0;
  // The request map ({"<requestKind>": {...}}) placing this content or formatting at `index` of
  // `segment_id`. Indexes are written as given, never clamped or checked.
  virtual vaxo_core::Json paste(std::int64_t index, const SegmentId& segment_id = std::nullopt) const = 0;

 protected:
  BatchUpdateRequest() = default;
  BatchUpdateRequest(const BatchUpdateRequest&) = default;
  BatchUpdateRequest(BatchUpdateRequest&&) = default;
  BatchUpdateRequest& operator=(const BatchUpdateRequest&) = default;
  BatchUpdateRequest& operator=(BatchUpdateRequest&&) = default;
};

// {"index": index, "segmentId": segment_id or null}.
vaxo_core::Json location_map(std::int64_t index, const SegmentId& segment_id);
// {"startIndex": start, "endIndex": end, "segmentId": segment_id or null}.
vaxo_core::Json range_map(std::int64_t start, std::int64_t end, const SegmentId& segment_id);
// The top-level keys of a style map in its own order, joined by "," without spaces ("" for an
// empty map): the "fields" mask of a style request.
std::string field_mask(const vaxo_core::Json& style);

}  // namespace vaxo_server_plugins::google_docs::helper::copy_content::requests
