#pragma once
// The stored Google token text: the `auth_string` of every Google integration record.
//   {"access_token": "...", "refresh_token": "..." | null, "expiry": "2025-03-01T10:00:00[.250000]" | null}
// Exactly these three members in this order, one line with ", " and ": ", non-ASCII as \uXXXX;
// the expiry in UTC without zone designator, microseconds only when not zero.
//
// A text that does not parse fails every reader with a fixed message that quotes none of it
// (the text holds tokens).
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vaxo_server_plugins/google/client/credential.h"

namespace vaxo_core {
class ConfigService;
}

namespace vaxo_server_plugins::google {
namespace auth {
class GoogleCredentials;
}

// The fixed message of a stored token text that is not a JSON object.
inline constexpr const char* kStoredTokenUnreadableMessage = "Stored Google token is not a valid JSON object";

struct StoredGoogleToken {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<TimePoint> expiry;
};

// The text of the form above.
std::string write_stored_token(const StoredGoogleToken& token);
// The lenient reader of the refresh on read: a missing or null member counts as null (an absent
// access token is ""), "expiry" is parsed only when present and not empty. Throws
// vaxo_core::VaxoException(kStoredTokenUnreadableMessage, 500) for text that is not a JSON
// object, vaxo_core::ValueError for an expiry that is not ISO 8601.
StoredGoogleToken read_stored_token(std::string_view text);
// The token the removal revokes: the refresh token when one is stored as non-empty text, else
// "access_token" by plain lookup. Reads nothing else, so a damaged expiry never blocks a
// removal. Throws as stored_access_token.
std::string stored_revocable_token(std::string_view text);
// "access_token" by plain lookup. Throws as read_stored_token, and
// std::out_of_range naming 'access_token' when it is missing.
std::string stored_access_token(std::string_view text);
// The route set's reader: "access_token", "refresh_token" and "expiry" by plain lookup into a
// GoogleCredentials with `config`. Throws as read_stored_token, std::out_of_range naming a
// missing member, and GoogleCredentials' errors (a null expiry is refused).
std::unique_ptr<auth::GoogleCredentials> credentials_from_stored_token(
    std::string_view text, std::shared_ptr<const vaxo_core::ConfigService> config);

}  // namespace vaxo_server_plugins::google
