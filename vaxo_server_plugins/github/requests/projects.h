#pragma once
// Request vocabulary of the organisation Project routes: the order of a project list. Both
// enumerations read and write JSON as their texts and accept only a member's exact text.
#include "vaxo_model/model.h"

namespace vaxo_server_plugins::github::requests {

// Field a project list is sorted by; the list routes use NUMBER when the request names none.
enum class OrderByField { CREATED_AT, NUMBER, TITLE, UPDATED_AT };
VAXO_ENUM(OrderByField, "Order by field.", {OrderByField::CREATED_AT, "created_at"}, {OrderByField::NUMBER, "number"},
          {OrderByField::TITLE, "title"}, {OrderByField::UPDATED_AT, "updated_at"});

// Direction of a project list; the list routes use DESC when the request names none.
enum class OrderByDirection { ASC, DESC };
VAXO_ENUM(OrderByDirection, "Order by direction.", {OrderByDirection::ASC, "asc"}, {OrderByDirection::DESC, "desc"});

}  // namespace vaxo_server_plugins::github::requests
