#pragma once
// MIME types by file-name suffix and suffixes by MIME type, from the system's table
// /etc/mime.types (Debian package media-types), read once on first use. Without the file both
// lookups find nothing.
#include <optional>
#include <string>
#include <string_view>

namespace vaxo_server_plugins::google_mail::utils {

// The table read by the lookups below.
inline constexpr const char* kMimeTypesPath = "/etc/mime.types";

// The MIME type of `filename` by its last suffix, matched exactly first and then in lower case.
// A trailing compression suffix (.gz, .Z, .bz2, .xz, .br) names an encoding, not a type: it is
// set aside and the suffix before it decides ("logs.tar.gz" is application/x-tar). Nothing when
// no type is registered (no suffix, an unknown one, or only a compression suffix).
std::optional<std::string> guess_type(std::string_view filename);

// The first suffix registered for `mime_type` (compared in lower case), with its leading dot
// (".pdf"); nothing when the type has none.
std::optional<std::string> guess_extension(std::string_view mime_type);

}  // namespace vaxo_server_plugins::google_mail::utils
