#pragma once
// The pagination meta entity.
#include <cstdint>

#include "vaxo_model/model.h"

namespace vaxo_server_plugins::handler::response {

// The pagination meta entity: one page of a paged list answer. Nothing checks the values; it
// dumps as {"page": ..., "limit": ..., "total": ...}.
struct PaginationMeta : vaxo_model::Record {
  std::int64_t page = 0;
  std::int64_t limit = 0;
  std::int64_t total = 0;

  PaginationMeta() = default;
  // Constructor.
  PaginationMeta(std::int64_t page_, std::int64_t limit_, std::int64_t total_)
      : page(page_), limit(limit_), total(total_) {}

  friend bool operator==(const PaginationMeta& a, const PaginationMeta& b) {
    return a.page == b.page && a.limit == b.limit && a.total == b.total;
  }

  VAXO_RECORD_DECL(PaginationMeta, vaxo_model::Record, "The pagination meta entity.", VAXO_FIELD(page),
              VAXO_FIELD(limit), VAXO_FIELD(total));
};

}  // namespace vaxo_server_plugins::handler::response
