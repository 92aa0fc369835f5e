#pragma once
// Request record of the user lookup.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vaxo_core/json.h"
#include "vaxo_server_plugins/handler/model.h"

namespace vaxo_server_plugins::twitter::requests {

inline constexpr std::array<std::string_view, 26> VALID_USER_FIELDS = {
    "affiliation",        "confirmed_email",   "connection_status",  "created_at",
    "description",        "entities",          "id",                 "is_identity_verified",
    "location",           "most_recent_tweet_id", "name",            "parody",
    "pinned_tweet_id",    "profile_banner_url", "profile_image_url", "protected",
    "public_metrics",     "receives_your_dm",  "subscription",       "subscription_type",
    "url",                "username",          "verified",           "verified_followers_count",
    "verified_type",      "withheld"};

inline constexpr std::array<std::string_view, 3> VALID_EXPANSIONS = {"affiliation.user_id", "most_recent_tweet_id",
                                                                     "pinned_tweet_id"};

inline constexpr std::array<std::string_view, 29> VALID_TWEET_FIELDS = {
    "article",         "attachments",        "author_id",        "card_uri",          "community_id",
    "context_annotations", "conversation_id", "created_at",      "display_text_range", "edit_controls",
    "edit_history_tweet_ids", "entities",    "geo",              "id",                "in_reply_to_user_id",
    "lang",            "media_metadata",     "non_public_metrics", "note_tweet",      "organic_metrics",
    "possibly_sensitive", "promoted_metrics", "public_metrics",  "referenced_tweets", "reply_settings",
    "scopes",          "source",             "text",             "withheld"};

inline constexpr const char* ONLY_ONE_IDENTIFIER_MESSAGE =
    "Only one of the four id(s) / username(s) fields must be provided.";

using NameList = std::optional<std::vector<std::string>>;

// Checks of the three name lists: null or empty gives null; otherwise duplicates are dropped
// and every name must be in the table, else ValueError(prefix + the whole table joined by ", ").
NameList validate_user_fields(NameList value);
NameList validate_expansions(NameList value);
NameList validate_tweet_fields(NameList value);

// Request model for looking up X users by ID(s) or username(s). Exactly one of `id`, `ids`,
// `username` and `usernames` is given (not null).
struct GetUsersRequest : handler::BaseRequestModel {
  std::optional<std::string> id;
  std::optional<std::vector<std::string>> ids;
  std::optional<std::string> username;
  std::optional<std::vector<std::string>> usernames;
  NameList user_fields;
  NameList expansions;
  NameList tweet_fields;

  VAXO_RECORD_DECL(GetUsersRequest, handler::BaseRequestModel,
              "Request model for looking up X users by ID(s) or username(s).",
              VAXO_FIELD(id, "User ID to retrieve; must be provided if username is absent."),
              VAXO_FIELD(ids, "User IDs to retrieve; must be provided if usernames are absent."),
              VAXO_FIELD(username, "Username to retrieve; must be provided if id is absent."),
              VAXO_FIELD(usernames, "Usernames to retrieve; must be provided if IDs are absent."),
              VAXO_FIELD(user_fields, "A comma separated list of User fields to display.")
                  .validator(validate_user_fields),
              VAXO_FIELD(expansions, "A comma separated list of fields to expand.").validator(validate_expansions),
              VAXO_FIELD(tweet_fields, "A comma separated list of Tweet fields to display.")
                  .validator(validate_tweet_fields));

  // The exactly-one rule, on the raw input before any field is read.
  static void validate_before(const vaxo_core::Json& raw);
};

}  // namespace vaxo_server_plugins::twitter::requests
