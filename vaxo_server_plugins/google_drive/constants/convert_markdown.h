#pragma once
// The time limit of the download behind a Markdown conversion, in seconds. It bounds the whole
// conversion call: what the download leaves of it is all the converter's child may use.
namespace vaxo_server_plugins::google_drive::constants {

inline constexpr double GOOGLE_DRIVE_CONVERT_MARKDOWN_DOWNLOAD_TIMEOUT_IN_SECONDS = 120.0;

}  // namespace vaxo_server_plugins::google_drive::constants
