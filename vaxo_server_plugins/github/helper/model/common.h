#pragma once
// Ordering enumerations of the GitHub REST operations. Both read and write JSON as their texts
// and accept only a member's exact text.
#include "vaxo_model/model.h"

namespace vaxo_server_plugins::github::helper::model {

// Sort direction of REST lists: the texts "asc" and "desc".
enum class Direction { ASC, DESC };
VAXO_ENUM(Direction, "Direction for ordering results in REST API.", {Direction::ASC, "asc"},
          {Direction::DESC, "desc"});

// Field by which issue comments are sorted.
enum class IssueCommentOrderField { CREATED_AT, UPDATED_AT };
VAXO_ENUM(IssueCommentOrderField, "Issue comment order field model.", {IssueCommentOrderField::CREATED_AT, "created_at"},
          {IssueCommentOrderField::UPDATED_AT, "updated_at"});

}  // namespace vaxo_server_plugins::github::helper::model
