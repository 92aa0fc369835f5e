#pragma once
// Time limit of the download that precedes a Markdown conversion.
namespace vaxo_server_plugins::google_drive::constants {

// Seconds the whole download of a file to convert may take: the token refresh, Drive's
// files.download call and the GET of the download address with its redirects. The convert
// route's time-out message quotes it.
inline constexpr double GOOGLE_DRIVE_CONVERT_MARKDOWN_DOWNLOAD_TIMEOUT_IN_SECONDS = 120.0;

}  // namespace vaxo_server_plugins::google_drive::constants
